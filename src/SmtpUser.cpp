/*
 * Takes the password and source settings by case-insensitive name; a checker, when given, sees
 * only source values.
 */
#include "SmtpUser.h"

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
