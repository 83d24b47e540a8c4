/*
 * Turns the argument part of SMTP command lines into settings on a message or recipient, or into
 * numbers and flags for the caller. The two envelope commands share one walk over the line,
 * parseOR, which reports the address first and then each parameter to a receiver; the receiver
 * decides which keywords exist and stores their values. The other commands scan their own
 * arguments after skipping the command word. Scanner errors are turned into SMTP exceptions that
 * carry the reply code. Values are stored while the line is still being read, so a line refused
 * halfway may leave its target partly filled.
 */
#include "smtp/SMTPParser.h"

#include <cstdint>

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "net/IllegalEmailArgumentException.h"
#include "net/SMTPCommandException.h"
#include "net/Xtext.h"
#include "spool/SpoolFormat.h"

namespace {

constexpr CharSet blanks(" \t");
constexpr CharSet spaces(" ");
constexpr CharSet pathStops("<> \t");
// Tab is left out, so between parameters a tab does not separate: it becomes part of the keyword
// or value and is judged with it.
constexpr CharSet keywordStops(" =");

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// An unsigned decimal that must fit a signed 32-bit int.
int scanCount(StringParser& p)
{
    // Stops after the digits and leaves the rest to the caller, which either demands the end of
    // the text or reads on.
    uint32_t n = p.scanUnsigned();
    if (n > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("number too large"));
    return static_cast<int>(n);
}

// The whole value as such a number.
int countValue(const StringDsc& value)
{
    StringParser p(value);
    int n = scanCount(p);
    p.expectEnd();
    return n;
}

// A size: digits only, a value past 2^63-1 held as that, so that any size
// past the limit is refused as too large.
int64_t scanSize(StringParser& p)
{
    int64_t n = 0;
    bool digits = false;
    while (!p.atEnd() && p.current() >= '0' && p.current() <= '9') {
        int digit = p.current() - '0';
        // The test is done before multiplying, so the sum cannot overflow. With n =
        // 922337203685477580, digit 7 still gives exactly 2^63-1, while digit 8 exceeds the bound
        // and is held at it. Once held, n stays there for all further digits.
        n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
        digits = true;
        p.advance();
    }
    if (!digits)
        p.scanUnsigned();  // raises its error for what stands here
    return n;
}

// SIZE's value.
int64_t sizeValue(const StringDsc& value)
{
    StringParser p(value);
    int64_t n = scanSize(p);
    p.expectEnd();
    return n;
}

String withPrefix(const StringDsc& prefix, const StringDsc& detail)
{
    String text(prefix);
    text.append(detail);
    return text;
}

// raw is the parameter as it stood in the line. With syntax set the reply is a syntax error
// (5.5.2), as BDAT uses it; otherwise it is an invalid argument (5.5.4), as for the envelope
// commands.
[[noreturn]] void unrecognized(const StringDsc& raw, bool syntax)
{
    String message(SSTR("parameter "));
    message.appendQuoted(raw).append(SSTR(" unrecognized"));
    if (syntax)
        throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), message);
    throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), message);
}

// Skips the command word (to the first blank) and the blanks after it.
void skipCommandWord(StringParser& p)
{
    while (!p.atEnd() && !isBlank(p.current()))
        p.advance();
    p.skip(blanks);
}

// The path without one trailing dot.
StringDsc withoutTrailingDot(const StringDsc& path)
{
    if (path.length > 0 && path[path.length - 1] == '.')
        return StringDsc(path.pointer, path.length - 1);
    return path;
}

// Stores what parseOR finds into a Message. merge is set for the XMRG command and additionally
// admits the VERSION keyword, which is otherwise refused as unrecognized.
class MessageORReceiver : public SMTPParser::ORDataReceiver {
public:
    MessageORReceiver(SMTPParser::Message& m, bool merge) : _m(m), _merge(merge) {}

    void setAddress(const StringDsc& path) override { _m.setOriginator(withoutTrailingDot(path)); }

    // Returning false makes parseOR refuse the whole parameter as unrecognized, which also covers
    // a known keyword with an unknown word, such as BODY=FOO. A value that is malformed throws
    // instead, so that the reply can say what is wrong with it. For a keyword without "=", value
    // is the default empty descriptor.
    bool setExtension(const StringDsc& keyword, const StringDsc& value) override
    {
        if (keyword.equalsIgnoreCase("SIZE")) {
            try {
                // No limit is applied here: a number too long for 64 bits arrives as 2^63-1 and is
                // handed on as the declared size.
                _m.setSize(sizeValue(value));
            } catch (const ParseException& e) {
                throw SMTPInvalidArgumentException(SSTR("501 5.5.4"),
                                                   withPrefix(SSTR("invalid SIZE value: "), e.getMessage()));
            }
        } else if (keyword.equalsIgnoreCase("BODY")) {
            if (value.equalsIgnoreCase("7BIT"))
                _m.setBody(0);
            else if (value.equalsIgnoreCase("8BITMIME"))
                _m.setBody(1);
            else if (value.equalsIgnoreCase("BINARYMIME"))
                _m.setBody(2);
            else
                return false;
        } else if (keyword.equalsIgnoreCase("RET")) {
            if (value.equalsIgnoreCase("FULL"))
                _m.setRet(0x80);
            else if (value.equalsIgnoreCase("HDRS"))
                _m.setRet(0x81);
            else
                return false;
        } else if (keyword.equalsIgnoreCase("ENVID")) {
            // Checked before it is stored, so a malformed value never reaches the message. What is
            // stored is the text as given, still encoded.
            checkXtext(value, SSTR("illegal ENVID syntax: "));
            _m.setEnvid(value);
        } else if (keyword.equalsIgnoreCase("AUTH")) {
            // The value must be well formed but is then dropped; nothing is recorded in the
            // message.
            checkXtext(value, SSTR("illegal AUTH syntax: "));
        } else if (keyword.equalsIgnoreCase("VERP")) {
            _m.setVerp();
        } else if (keyword.equalsIgnoreCase("API")) {
            _m.setApi(value);
        } else if (_merge && keyword.equalsIgnoreCase("VERSION")) {
            _m.setMailmergeVersion(number(value, SSTR("invalid VERSION value: ")));
        } else {
            return false;
        }
        return true;
    }

private:
    static int number(const StringDsc& value, const StringDsc& prefix)
    {
        try {
            return countValue(value);
        } catch (const ParseException& e) {
            throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), withPrefix(prefix, e.getMessage()));
        }
    }

    static void checkXtext(const StringDsc& value, const StringDsc& prefix)
    {
        try {
            Xtext::checkSyntax(value);
        } catch (const IllegalEmailArgumentException& e) {
            throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), withPrefix(prefix, e.getMessage()));
        }
    }

    SMTPParser::Message& _m;
    bool _merge;
};

class RecipientORReceiver : public SMTPParser::ORDataReceiver {
public:
    explicit RecipientORReceiver(SMTPParser::Recipient& r) : _r(r) {}

    void setAddress(const StringDsc& path) override { _r.setAddress(withoutTrailingDot(path)); }

    bool setExtension(const StringDsc& keyword, const StringDsc& value) override
    {
        if (keyword.equalsIgnoreCase("NOTIFY")) {
            int notify = parseNotify(value);
            // The setter is skipped for an unrecognized list, so the recipient keeps the setting
            // it had.
            if (notify < 0)
                return false;
            _r.setNotify(notify);
        } else if (keyword.equalsIgnoreCase("ORCPT")) {
            // Kept as given, but it becomes a field of notifications.
            try {
                controlChars.checkDoesntContain(value, StringDsc());
            } catch (const ParseException& e) {
                throw SMTPSyntaxErrorException(SSTR("501 5.5.2"),
                                               withPrefix(SSTR("illegal ORCPT syntax: "), e.getMessage()));
            }
            _r.setOrcpt(value);
        } else {
            return false;
        }
        return true;
    }

private:
    // NEVER, or a list of SUCCESS, FAILURE and DELAY with at most one
    // trailing comma; -1 when not recognised.
    static int parseNotify(const StringDsc& value)
    {
        // Accepted only as the whole value. In a list, as in "NEVER,DELAY", it matches none of the
        // words below and the parameter is refused.
        if (value.equalsIgnoreCase("NEVER"))
            return 0x80;
        // 0x80 is part of each successful result, so a parsed value is never 0. "SUCCESS,DELAY"
        // gives 0x80 | 0x01 | 0x04 = 0x85; a repeated word changes nothing.
        int notify = 0x80;
        int start = 0;
        for (;;) {
            int comma = value.indexOf(',', start);
            int end = comma < 0 ? value.length : comma;
            StringDsc element(value.pointer + start, end - start);
            if (element.equalsIgnoreCase("SUCCESS"))
                notify |= 0x01;
            else if (element.equalsIgnoreCase("FAILURE"))
                notify |= 0x02;
            else if (element.equalsIgnoreCase("DELAY"))
                notify |= 0x04;
            else
                return -1;
            // Ends at the last element or at a comma that is the last character: in "SUCCESS," the
            // comma is at 7 and the length is 8. An empty element elsewhere, as in
            // "SUCCESS,,DELAY", matches no word and gives -1.
            if (comma < 0 || comma + 1 == value.length)
                return notify;
            start = comma + 1;
        }
    }

    SMTPParser::Recipient& _r;
};

}  // namespace

// The command word is looked at only to tell XMRG from the rest. The merge mark is set before
// parsing, so it remains on the message even when the line is then refused.
void SMTPParser::parseMail(const StringDsc& line, Message& m)
{
    int space = line.indexOf(' ');
    StringDsc word = space < 0 ? line : StringDsc(line.pointer, space);
    bool merge = word.equalsIgnoreCase("XMRG");
    if (merge)
        m.setMerge();
    MessageORReceiver rx(m, merge);
    parseOR(line, rx);
}

void SMTPParser::parseRcpt(const StringDsc& line, Recipient& r)
{
    RecipientORReceiver rx(r);
    parseOR(line, rx);
}

// Reads everything after the first colon: an address, bare or in angle brackets, then parameters
// separated by spaces. setAddress is called once, before any setExtension. The descriptors passed
// to rx point into line or into a local string, so a receiver that keeps them beyond the call must
// copy the text.
void SMTPParser::parseOR(const StringDsc& line, ORDataReceiver& rx)
{
    try {
        int colon = line.indexOf(':');
        if (colon < 0)
            throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), SSTR("':' missing"));
        StringParser p(line);
        p.setPosition(colon + 1);
        p.skip(blanks);

        if (p.current() == '"') {
            // A quoted phrase before the bracket is ignored.
            int32_t quote = p.getPosition();
            p.scanUntilBare(blanks);
            p.skip(blanks);
            // Without a bracket after it, the quote was the start of the address itself, as in "a
            // b"@example.org with its quotes, so the position goes back and the path is read from
            // there.
            if (p.current() != '<')
                p.setPosition(quote);
        }

        if (p.atEnd() || p.current() != '<') {
            String path = p.scanUntilBare(blanks);
            rx.setAddress(path);
        } else {
            p.advance();
            p.skip(blanks);
            int32_t start = p.getPosition();
            int32_t end = -1;
            int depth = 1;
            // The innermost bracket pair supplies the address. Each "<" moves start and forgets
            // end; the first stop after that fixes end, so blanks before ">" are left out. For
            // "<<a@b >>" depth goes to 2, start ends up at "a", end is fixed at the blank, and the
            // two ">" bring depth back to 0 without moving end.
            while (depth > 0) {
                p.scanUntilBare(pathStops);
                if (p.atEnd())
                    throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), SSTR("improper bracketing"));
                char c = p.current();
                if (c == '<') {
                    p.advance();
                    p.skip(blanks);
                    start = p.getPosition();
                    end = -1;
                    ++depth;
                } else {
                    if (end < 0)
                        end = p.getPosition();
                    if (c == '>')
                        --depth;
                    p.advance();
                }
            }
            // The closing bracket must be followed by a blank or the end of the line, so
            // "<a@b>SIZE=5" and a surplus ">" are refused rather than read as parameters.
            if (!p.atEnd() && !isBlank(p.current()))
                throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), SSTR("improper bracketing"));
            // end is set by now, since depth reaches 0 only through a ">" that comes after the
            // last "<". For "<>" both positions are equal and the address is empty.
            rx.setAddress(StringDsc(line.pointer + start, end - start));
        }

        p.skip(blanks);
        while (!p.atEnd()) {
            int32_t keywordStart = p.getPosition();
            // A value ends at a second "=" as well. In "ENVID=a=b" the value is "a"; the next
            // round then finds an empty keyword with the value "b", which the receivers refuse.
            // Each round consumes at least one character, so the loop ends.
            while (!p.atEnd() && !keywordStops.contains(p.current()))
                p.advance();
            StringDsc keyword(line.pointer + keywordStart, p.getPosition() - keywordStart);
            StringDsc value;
            if (p.skipChar('=')) {
                int32_t valueStart = p.getPosition();
                while (!p.atEnd() && !keywordStops.contains(p.current()))
                    p.advance();
                // "SIZE=" is refused here, so a receiver that sees an empty value knows that there
                // was no "=".
                if (p.getPosition() == valueStart)
                    throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("parameter value missing"));
                value = StringDsc(line.pointer + valueStart, p.getPosition() - valueStart);
            }
            if (!rx.setExtension(keyword, value))
                unrecognized(StringDsc(line.pointer + keywordStart, p.getPosition() - keywordStart), false);
            p.skip(spaces);
        }
    } catch (const ParseException& e) {
        throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), e.getMessage());
    }
}

// Reads name=value pairs separated by blanks, where a value may be quoted to hold blanks. Each
// pair is defined as soon as it is read, so those before a faulty one stay defined in r.
void SMTPParser::parseXdfn(const StringDsc& line, Recipient& r)
{
    try {
        StringParser p(line);
        skipCommandWord(p);
        while (!p.atEnd()) {
            int32_t nameStart = p.getPosition();
            while (!p.atEnd() && p.current() != '=')
                p.advance();
            StringDsc name(line.pointer + nameStart, p.getPosition() - nameStart);
            if (name.isEmpty())
                throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("variable name missing"));
            if (p.atEnd())
                throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("'=' missing"));
            p.advance();
            String value = p.scanUntilBare(blanks);
            // Its ParseException for a misplaced quote is caught below and becomes a 501 reply.
            unquoteAndUnescape(value);
            r.define(name, value);
            p.skip(blanks);
        }
    } catch (const ParseException& e) {
        throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), e.getMessage());
    }
}

// Part numbers start at 1. After the number only the word LAST may follow, in any case of letters,
// and nothing after it. The outputs count only when the call returns: part is already assigned
// when a 0 or trailing text is refused.
void SMTPParser::parseXprt(const StringDsc& line, int& part, bool& last)
{
    StringParser p(line);
    skipCommandWord(p);
    try {
        part = scanCount(p);
    } catch (const ParseException& e) {
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), withPrefix(SSTR("invalid part number: "), e.getMessage()));
    }
    if (part == 0)
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("invalid part number"));
    last = false;
    p.skip(blanks);
    if (p.atEnd())
        return;
    int32_t start = p.getPosition();
    while (!p.atEnd() && !isBlank(p.current()))
        p.advance();
    StringDsc token(line.pointer + start, p.getPosition() - start);
    p.skip(blanks);
    if (!token.equalsIgnoreCase("LAST") || !p.atEnd())
        throw SMTPSyntaxErrorException(SSTR("501 5.5.2"), SSTR("syntax error: trailing characters"));
    last = true;
}

// The size comes first, then LAST and XPRT=<part> in any order. part stays 0 when no XPRT is
// given, which is why an explicit 0 is refused. A size of 0 is accepted: "BDAT 0 LAST" returns
// size 0 with last set.
void SMTPParser::parseBdat(const StringDsc& line, int& size, bool& last, int& part)
{
    StringParser p(line);
    skipCommandWord(p);
    last = false;
    part = 0;
    int64_t chunk;
    try {
        chunk = scanSize(p);
    } catch (const ParseException& e) {
        throw SMTPInvalidArgumentException(SSTR("501 5.5.4"),
                                           withPrefix(SSTR("invalid BDAT chunk size: "), e.getMessage()));
    }
    // One chunk past what any message may hold.
    if (chunk > static_cast<int64_t>(SpoolFormat::maxMessageSize))
        throw SMTPInvalidArgumentException(SSTR("552 5.3.4"), SSTR("message too large"));
    // The narrowing relies on the check above, and so on maxMessageSize staying within the range
    // of int.
    size = static_cast<int>(chunk);
    for (;;) {
        p.skip(blanks);
        if (p.atEnd())
            return;
        int32_t start = p.getPosition();
        while (!p.atEnd() && !keywordStops.contains(p.current()))
            p.advance();
        StringDsc keyword(line.pointer + start, p.getPosition() - start);
        // Skipped before the keyword is judged, so that for XPRT the scanner already stands on the
        // part number.
        p.skipChar('=');
        if (keyword.equalsIgnoreCase("LAST")) {
            last = true;
        } else if (keyword.equalsIgnoreCase("XPRT")) {
            try {
                part = scanCount(p);
            } catch (const ParseException& e) {
                throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), e.getMessage());
            }
            if (part == 0)
                throw SMTPInvalidArgumentException(SSTR("501 5.5.4"), SSTR("invalid part number"));
        } else {
            unrecognized(StringDsc(line.pointer + start, p.getPosition() - start), true);
        }
        p.skip(spaces);
    }
}

// Replaces s with its plain text, or throws ParseException and leaves s as it was. A text that
// starts with a quote loses its first and last characters; each backslash is removed and the
// character after it is kept as it is.
void unquoteAndUnescape(String& s)
{
    StringDsc text = s;
    if (text.length >= 2 && text[0] == '"')
        text = StringDsc(text.pointer + 1, text.length - 2);
    // text still points into s, so the result is built apart and assigned only after the loop.
    String result;
    for (int i = 0; i < text.length; ++i) {
        char c = text[i];
        // An escaped quote does not get here, because the step below consumes it together with its
        // backslash. Text after a closing quote is caught too: "a"b is cut to a", and the quote
        // left over is refused.
        if (c == '"')
            throw ParseException(SSTR("invalid quoting"));
        if (c == '\\') {
            // A backslash at the very end has nothing to escape and is dropped.
            if (++i >= text.length)
                break;
            c = text[i];
        }
        result.append(c);
    }
    s = result;
}
