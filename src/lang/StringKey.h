// Keys of the standard containers made from text.
#pragma once

#include <string>

#include "lang/String.h"

// The text with A to Z in lower case: a key under which names that differ
// only in case meet.
std::string lowerKey(const StringDsc& text);
