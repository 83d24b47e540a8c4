// The outcome of one sender-authentication check of one message, and its
// Authentication-Results header field.
#pragma once

#include <vector>

#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"

class AuthResult : public Object {
public:
    enum Code : int { Pass = 0, Fail = 1, SoftFail = 2, Neutral = 3, TempError = 4, PermError = 5 };
    enum PType : int { Smtp = 0, Header = 1 };

    struct Property {
        PType type;
        String name;
        String value;
    };

    AuthResult(const CString& method, Code code, const CString& comment);
    ~AuthResult() override;

    void addProperty(PType type, const CString& name, const CString& value);
    void setTraceInfo(Ptr<StringObject> trace) { _trace = trace; }
    Ptr<StringObject> getTraceInfo() const { return _trace; }

    const String& getMethod() const { return _method; }
    Code getCode() const { return _code; }
    const std::vector<Property>& getProperties() const { return _properties; }
    virtual String getComment() const;

    // The result: method "=" code, the comment in parentheses, the
    // properties, then the trace folded as a comment on lines of its own.
    // Text from outside is made safe for a header field.
    String toString() const;
    // "Authentication-Results: " id "; " toString(), without the line end.
    String makeHeader(const CString& authservId) const;

    static String code2String(Code code);

    // Longest comment written; longer ones are cut and end in "...".
    static constexpr int maxCommentLength = 200;

    // Helpers for safe header text: control and non-ASCII bytes become "?".
    static void appendComment(String& out, const StringDsc& text);
    // A token as it is, anything else as a quoted string.
    static void appendValue(String& out, const StringDsc& text);

private:
    String _method;
    Code _code;
    String _comment;
    std::vector<Property> _properties;
    Ptr<StringObject> _trace;
};
