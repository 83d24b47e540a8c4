// An SMTP-AUTH user: password and the source whose settings apply after login.
#pragma once

#include <string_view>
#include <vector>

#include "config/CfgChecker.h"
#include "lang/Object.h"
#include "lang/String.h"

class SmtpUser : public Object {
public:
    SmtpUser(const StringDsc& password, const StringDsc& source) : _password(password), _source(source) {}

    const String& getPassword() const { return _password; }
    const String& getSource() const { return _source; }

    // False for an empty password: such a user can never log in.
    bool canLogIn() const { return _password.length != 0; }
    // True when given is the password, byte for byte; compared in time that
    // does not depend on where they differ. Always false when the user
    // cannot log in.
    bool checkPassword(const StringDsc& given) const;

    // "password" or "source" (recorded as a reference of kind "source" when
    // a checker is given);
    // other names are ignored.
    void set(const StringDsc& name, const StringDsc& value, Ptr<CfgChecker> checker);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

private:
    struct Directives;

    String _password;
    String _source;
};
