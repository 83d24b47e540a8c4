// Helpers shared by the directive tests: directive lines built from plain
// strings, a checker and a sink that record what they get, and the
// exception of one directive as text.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "config/CfgChecker.h"
#include "config/EmailAddress.h"
#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "lang/String.h"
#include "support/RecordingSink.h"
#include "util/ArgList.h"

namespace argfix {

using ::RecordingSink;

inline std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Appends each value as a positional argument (no name), in order.
inline void appendValues(ArgList& args, std::initializer_list<const char*> values)
{
    for (const char* value : values)
        args.append(StringDsc(), value);
}

// Every reference as (kind, name), in the order reported.
class RecordingChecker : public CfgChecker {
public:
    void check(const CString& kind, const StringDsc& name) override { seen.emplace_back(str(kind), str(name)); }
    std::vector<std::pair<std::string, std::string>> seen;
};

// Runs apply and returns its exception as "<kind>: <message>" (kinds
// Unqualified, Domain, Address, Parse, Config, most derived first); empty
// when it throws nothing.
template <class Apply>
std::string errorText(Apply&& apply)
{
    try {
        apply();
    } catch (const UnqualifiedDomainException& e) {
        return "Unqualified: " + str(e.getMessage());
    } catch (const EmailDomainException& e) {
        return "Domain: " + str(e.getMessage());
    } catch (const EmailAddressException& e) {
        return "Address: " + str(e.getMessage());
    } catch (const ParseException& e) {
        return "Parse: " + str(e.getMessage());
    } catch (const ConfigurationException& e) {
        return "Config: " + str(e.getMessage());
    }
    return "";
}

}  // namespace argfix
