/*
 * Turns the text of source directives into typed settings and merges whole records. One macro list
 * in the header drives everything: it is expanded here into the directive table, the defaults of
 * the constructor and the member-wise inheritFrom, so the three cannot drift apart. set finds the
 * table entry by name, and the entry runs the parse function of its syntax and stores the result
 * in its member. A new syntax therefore needs a matching parse function here, while a new setting
 * of an existing syntax needs only a line in the list.
 */
#include "config/SourceSettings.h"

#include "config/ConfigValues.h"
#include "config/DirectiveTable.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

// The value parsers, one per syntax of the settings table. Each returns the
// value to store or throws; nothing is stored on failure.

bool parseBoolean(const StringDsc& value, CfgChecker*)
{
    StringParser parser(value);
    return parser.scanBoolean();
}

uint32_t parseCount(const StringDsc& value, CfgChecker*)
{
    return cfgvalue::unsignedValue(value);  // refuses values above 4294967295
}

uint32_t parseCountOrUnlimited(const StringDsc& value, CfgChecker* checker)
{
    // Unlimited is stored as 0, so a configured "0" means the same as "unlimited".
    if (value.equalsIgnoreCase("unlimited"))
        return 0;
    return parseCount(value, checker);
}

String parseText(const StringDsc& value, CfgChecker*)
{
    return String(value);
}

// The name is only reported to the checker under its kind; whether it exists is not decided here,
// and without a checker it is stored unreported.
String parseName(const StringDsc& value, CfgChecker* checker, const char* kind)
{
    if (checker)
        checker->check(CString(kind), value);
    return String(value);
}

String parseVmtaOrPoolName(const StringDsc& value, CfgChecker* checker)
{
    // This keyword is not the name of a block, so it must not reach the checker as a reference.
    if (value.equalsIgnoreCase("by-smtp-source-ip"))
        return String(value);
    return parseName(value, checker, "vmtaOrPool");
}

String parsePatternListName(const StringDsc& value, CfgChecker* checker)
{
    return parseName(value, checker, "patternList");
}

String parseRewriteListName(const StringDsc& value, CfgChecker* checker)
{
    return parseName(value, checker, "rewriteList");
}

String parseSourceGroupName(const StringDsc& value, CfgChecker* checker)
{
    return parseName(value, checker, "sourceGroup");
}

String parseEmailAddressText(const StringDsc& value, CfgChecker*)
{
    // Called only for its exceptions; the text is stored as written, not in a parsed form.
    cfgvalue::mailAddressValue(value);
    return String(value);
}

// "headers" gives 0x81 and "full" gives 0x80, both with the requested bit. "system" gives plain 1:
// headers only, but not marked as asked for by the sender, which is also the default of the
// setting.
int32_t parseDsnReturn(const StringDsc& value, CfgChecker*)
{
    if (value.equalsIgnoreCase("headers"))
        return SourceSettings::DSN_RETURN_REQUESTED | SourceSettings::DSN_RETURN_HEADERS;
    if (value.equalsIgnoreCase("full"))
        return SourceSettings::DSN_RETURN_REQUESTED | SourceSettings::DSN_RETURN_FULL;
    if (value.equalsIgnoreCase("system"))
        return SourceSettings::DSN_RETURN_HEADERS;
    throw ConfigurationException(SSTR("invalid value"));
}

SourceSettings::DateHeaderAction parseAddDateHeader(const StringDsc& value, CfgChecker* checker)
{
    // The third state is tested first because everything else is handed to the boolean parser,
    // which has no notion of it.
    if (value.equalsIgnoreCase("override"))
        return SourceSettings::DATE_HEADER_OVERRIDE;
    return parseBoolean(value, checker) ? SourceSettings::DATE_HEADER_YES : SourceSettings::DATE_HEADER_NO;
}

SourceSettings::DateHeaderTime parseDateHeaderTimeValue(const StringDsc& value, CfgChecker*)
{
    if (value.equalsIgnoreCase("reception"))
        return SourceSettings::DATE_HEADER_TIME_RECEPTION;
    if (value.equalsIgnoreCase("delivery"))
        return SourceSettings::DATE_HEADER_TIME_DELIVERY;
    throw ConfigurationException(SSTR("invalid date-header-time value, use 'reception' or 'delivery'"));
}

using Directive = NamedDirective<void (*)(SourceSettings& settings, const StringDsc& value, CfgChecker* checker)>;

// The syntax column is pasted onto "parse", so Boolean selects parseBoolean. The parse call is an
// argument of the member's set and finishes first; if it throws, the member keeps its old value
// and its default state.
#define OV_SOURCE_SETTINGS_DIRECTIVE(type_, member_, default_, directive_, syntax_)          \
    {directive_, [](SourceSettings& settings, const StringDsc& value, CfgChecker* checker) { \
         settings.member_.set(parse##syntax_(value, checker));                                 \
     }},

const Directive directives[] = {OV_SOURCE_SETTINGS(OV_SOURCE_SETTINGS_DIRECTIVE)};

#undef OV_SOURCE_SETTINGS_DIRECTIVE

}  // namespace

// Assigns a fresh SettingValue built from the default alone, which leaves the member in the
// default state that inheritFrom relies on.
#define OV_SOURCE_SETTINGS_INIT(type_, member_, default_, directive_, syntax_) \
    member_ = SettingValue<type_>(default_);

SourceSettings::SourceSettings()
{
    OV_SOURCE_SETTINGS(OV_SOURCE_SETTINGS_INIT)
}

#undef OV_SOURCE_SETTINGS_INIT

void SourceSettings::set(const StringDsc& name, const StringDsc& value, Ptr<CfgChecker> checker,
                         Ptr<TraceSink> /*warnings*/)
{
    const Directive* directive = findDirective(directives, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    directive->apply(*this, value, checker.get());
}

std::vector<std::string_view> SourceSettings::directiveNames()
{
    return directiveNamesOf(directives);
}

#define OV_SOURCE_SETTINGS_INHERIT(type_, member_, default_, directive_, syntax_) \
    member_.inheritFrom(other.member_);

// Works setting by setting, so one record can end up with values from several others; the order of
// the calls sets their precedence.
void SourceSettings::inheritFrom(const SourceSettings& other)
{
    OV_SOURCE_SETTINGS(OV_SOURCE_SETTINGS_INHERIT)
}

#undef OV_SOURCE_SETTINGS_INHERIT

String SourceSettings::dateHeaderAction2String(DateHeaderAction action)
{
    switch (action) {
    case DATE_HEADER_NO:
        return String("no");
    case DATE_HEADER_YES:
        return String("yes");
    case DATE_HEADER_OVERRIDE:
        return String("override");
    }
    // Reached only when the argument holds a number outside the enumerators, for example through a
    // cast.
    return String("?");
}

String SourceSettings::dateHeaderTime2String(DateHeaderTime time)
{
    switch (time) {
    case DATE_HEADER_TIME_RECEPTION:
        return String("reception");
    case DATE_HEADER_TIME_DELIVERY:
        return String("delivery");
    }
    return String("?");
}
