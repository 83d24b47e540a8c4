/*
 * Applies directives to a user record through a name table and compares a given password with the
 * stored one.
 */
#include "config/SmtpUser.h"

#include "config/DirectiveTable.h"

struct SmtpUser::Directives {
    using Entry = NamedDirective<void (*)(SmtpUser& user, const StringDsc& value, CfgChecker* checker)>;
    static const Entry table[];
};

const SmtpUser::Directives::Entry SmtpUser::Directives::table[] = {
    {"password", [](SmtpUser& user, const StringDsc& value, CfgChecker*) { user._password = value; }},
    {"source",
     [](SmtpUser& user, const StringDsc& value, CfgChecker* checker) {
         user._source = value;
         if (checker)
             checker->check(SSTR("source"), value);
     }},
};

void SmtpUser::set(const StringDsc& name, const StringDsc& value, Ptr<CfgChecker> checker)
{
    if (const Directives::Entry* directive = findDirective(Directives::table, name))
        directive->apply(*this, value, checker.get());
}

std::vector<std::string_view> SmtpUser::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

bool SmtpUser::checkPassword(const StringDsc& given) const
{
    // Equal lengths are also what keeps the loop below inside both buffers.
    if (!canLogIn() || given.length != _password.length)
        return false;
    unsigned char difference = 0;
    // Each XOR is zero only for equal bytes, and the OR keeps a bit once it is set, so later equal
    // bytes cannot hide an earlier mismatch.
    for (int32_t i = 0; i < given.length; ++i)
        difference |= static_cast<unsigned char>(given.pointer[i] ^ _password.pointer[i]);
    return difference == 0;
}
