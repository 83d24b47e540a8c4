// The address-list parser used on header values.
#pragma once

#include <cstdint>

#include "config/EmailAddress.h"
#include "lang/String.h"
#include "lang/StringParser.h"

class AddressListParser {
public:
    // An address and the span [start, end) of the text that produced it.
    struct ExtractedAddress {
        int32_t start;
        int32_t end;
        EmailAddress address;
    };

    // The next item of an address list from the parser's position: a bare
    // address or a display name and an address in angle brackets, up to a
    // comma, a semicolon or the end; the parser stands after it. In group
    // syntax ("name: address, address;") the group's name and colon are
    // skipped, so each address of the group is an item. A quoted string in the
    // address is kept as written, only the CR LF of a folded line left out;
    // after a quote that never closes the parser stands at the end.
    // EmailAddressException
    // ("Illegal address syntax: ...", EmptyEmailAddressException, domain
    // errors); the parser has then moved past the offending text.
    static ExtractedAddress extractAddress(StringParser& parser);
    // The first address of text.
    static EmailAddress extractAddress(const StringDsc& text);
    // The address of a text that holds exactly one; EmailAddressException
    // "syntax error: too many addresses?" for anything else left over.
    static EmailAddress extractOnlyAddress(const StringDsc& text);
};
