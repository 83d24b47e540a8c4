// Reads the tag=value lists of DKIM-Signature fields and DKIM key records.
#pragma once

#include "lang/String.h"
#include "lang/StringParser.h"

class TagParser {
public:
    struct Tag {
        String name;
        String value;
        // Where the value begins, and where the white space after it ends.
        int32_t valueStart = 0;
        int32_t valueEnd = 0;
    };

    explicit TagParser(const StringDsc& text) : _text(text), _position(0) {}

    // The next tag; false at the end. ParseException "Parse error: no '='
    // found after tag \"name\"".
    bool scanNextTag(Tag& tag);
    // The next item of a colon-separated list; empty at the end.
    // ParseException "Parse error: dangling ':' in tag".
    static String scanNextColonSep(StringParser& parser);
    // Whether any item of a colon-separated list passes the test; the whole
    // list is read, so a dangling ':' throws even after a match.
    template <class Test>
    static bool anyColonSep(const StringDsc& list, Test test)
    {
        StringParser parser(list);
        bool found = false;
        for (String item = scanNextColonSep(parser); !item.isEmpty(); item = scanNextColonSep(parser)) {
            if (test(item))
                found = true;
        }
        return found;
    }
    // The text without any white space.
    static String deleteFws(const StringDsc& text);

    // A DNS name of labels of letters, digits, "-" and "_", 1 to 63 bytes
    // each and 253 in all.
    static bool isValidKeyName(const StringDsc& name);

    static bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

private:
    void skipWhiteSpace();

    StringDsc _text;
    int32_t _position;
};
