// Reading the values of report fields (delivery status and feedback report
// lines) after their name and colon.
#pragma once

#include "lang/String.h"
#include "lang/StringParser.h"

namespace reportfields {

// A token, ";" when it follows, and the rest with white space normalised.
String typedValue(StringParser& p);
// typedValue without a leading "dns;" (any case).
String mtaValue(StringParser& p);
// The rest of the line from its first non-blank character.
String restAfterBlanks(StringParser& p);
// The first address of text in normal form; text itself when none can be
// read from it.
String addressOrText(const StringDsc& text);

}  // namespace reportfields
