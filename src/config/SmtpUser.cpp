#include "config/SmtpUser.h"

void SmtpUser::set(const StringDsc& name, const StringDsc& value, Ptr<CfgChecker> checker)
{
    if (name.equalsIgnoreCase("password")) {
        _password = value;
    } else if (name.equalsIgnoreCase("source")) {
        _source = value;
        if (checker)
            checker->check(SSTR("source"), value);
    }
}

bool SmtpUser::checkPassword(const StringDsc& given) const
{
    if (!canLogIn() || given.length != _password.length)
        return false;
    unsigned char difference = 0;
    for (int32_t i = 0; i < given.length; ++i)
        difference |= static_cast<unsigned char>(given.pointer[i] ^ _password.pointer[i]);
    return difference == 0;
}
