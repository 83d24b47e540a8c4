/*
 * Holds the outcome of one authentication check and renders it as the text of an
 * Authentication-Results header. The text is built from the method and code, an optional comment,
 * the properties in the order they were added, and an optional encoded trace. Outside text passes
 * through one of two helpers, one for values and one for comments, which replace or escape the
 * bytes that would break the header's syntax.
 */
#include "dk/AuthResult.h"

#include "net/Base64Encoder.h"

namespace {

// Printable ASCII including the blank; CR and LF are excluded, so text cannot start a new header
// line.
bool isSafeByte(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// RFC 2045 token characters, with "@" for addresses.
bool isValueChar(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7F)
        return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
        return false;
    default:
        return true;
    }
}

}  // namespace

AuthResult::AuthResult(const CString& method, Code code, const CString& comment)
    : _method(method), _code(code), _comment(comment)
{
}

AuthResult::~AuthResult() = default;

void AuthResult::addProperty(PType type, const CString& name, const CString& value)
{
    _properties.push_back(Property{type, String(name), String(value)});
}

String AuthResult::getComment() const { return _comment; }

String AuthResult::code2String(Code code)
{
    switch (code) {
    case Pass: return String("pass");
    case Fail: return String("fail");
    case SoftFail: return String("softfail");
    case Neutral: return String("neutral");
    case TempError: return String("temperror");
    case PermError: return String("permerror");
    }
    // Reached only for a value that matches none of the cases.
    return String();
}

void AuthResult::appendComment(String& out, const StringDsc& text)
{
    // The limit counts input bytes, so escapes and the final "..." can make the output longer.
    int n = text.length > maxCommentLength ? maxCommentLength : text.length;
    for (int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (!isSafeByte(c)) {
            out.append('?');
            continue;
        }
        // A bare parenthesis would nest or close the comment; "a(b)" is written as "a\(b\)".
        if (c == '(' || c == ')' || c == '\\')
            out.append('\\');
        out.append(static_cast<char>(c));
    }
    if (n < text.length)
        out.append("...");
}

void AuthResult::appendValue(String& out, const StringDsc& text)
{
    // Text made up of token characters is written bare, anything else in quotes. Empty text is no
    // token and comes out as "", so a value is always present after the "=".
    bool token = !text.isEmpty();
    for (int i = 0; token && i < text.length; i++)
        token = isValueChar(static_cast<unsigned char>(text.pointer[i]));
    if (token) {
        out.append(text);
        return;
    }
    out.append('"');
    for (int i = 0; i < text.length && i < maxCommentLength; i++) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (!isSafeByte(c)) {
            out.append('?');
            continue;
        }
        // Within quotes only these two characters need a backslash; "a b" needs the quotes but no
        // escape.
        if (c == '"' || c == '\\')
            out.append('\\');
        out.append(static_cast<char>(c));
    }
    out.append('"');
}

String AuthResult::toString() const
{
    String s;
    appendValue(s, _method);
    s.append('=');
    s.append(code2String(_code));
    String comment = getComment();
    if (!comment.isEmpty()) {
        s.append(" (");
        appendComment(s, comment);
        s.append(')');
    }
    for (const Property& p : _properties) {
        s.append(' ');
        // Any other property type is written without a prefix. A Smtp property "mailfrom" with the
        // value "x" gives "smtp.mailfrom=x".
        if (p.type == Smtp)
            s.append("smtp.");
        else if (p.type == Header)
            s.append("header.");
        appendValue(s, p.name);
        s.append('=');
        appendValue(s, p.value);
    }
    if (_trace && _trace->length() > 0) {
        String encoded = Base64Encoder::encode(_trace->getString());
        s.append("\r\n (trace: ");
        // The trace is folded into continuation lines, which must begin with a blank. The first
        // has 9 characters of lead and 70 of data, the others 2 and 77, so both come to 79. An
        // encoded length of 200 is split into 70, 77 and 53.
        int first = encoded.length < 70 ? encoded.length : 70;
        s.append(encoded.substring(0, first));
        for (int at = first; at < encoded.length; at += 77) {
            int end = at + 77 < encoded.length ? at + 77 : encoded.length;
            s.append("\r\n  ");
            s.append(encoded.substring(at, end));
        }
        s.append(')');
    }
    return s;
}

// The result has no line break at its end, so the caller has to supply one where it is needed.
String AuthResult::makeHeader(const CString& authservId) const
{
    String s("Authentication-Results: ");
    appendValue(s, authservId);
    s.append("; ");
    s.append(toString());
    return s;
}
