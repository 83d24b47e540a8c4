#include "bounce/ReportFields.h"

#include "bounce/MimeParser.h"
#include "config/EmailAddress.h"
#include "lang/CharSet.h"
#include "spool/AbstractHeaderFilter.h"

namespace reportfields {

String typedValue(StringParser& p)
{
    String value = MimeParser::Handler::scanToken(p);
    if (p.skipChar(';'))
        value.append(';');
    value.append(MimeParser::Handler::trimWhiteSpace(p.remaining()));
    return value;
}

String mtaValue(StringParser& p)
{
    String value = typedValue(p);
    if (value.startsWithIgnoreCase(SSTR("dns;")))
        return String(value.substring(4));
    return value;
}

String restAfterBlanks(StringParser& p)
{
    static constexpr CharSet blanks(" \t");
    p.skip(blanks);
    return String(p.remaining());
}

String addressOrText(const StringDsc& text)
{
    try {
        return AbstractHeaderFilter::extractAddress(text).toString();
    } catch (const EmailAddressException&) {
        return String(text);
    }
}

}  // namespace reportfields
