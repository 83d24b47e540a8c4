// The value forms shared by the global directives: each reads the whole
// value text of one argument and throws the scanners' ParseException texts.
#pragma once

#include <cstdint>

#include "io/File.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"

class FileSystem;

namespace cfgvalue {

// The value text of the first (second) argument, named or not; the empty
// text when the line has none.
StringDsc first(const ArgList& args);
StringDsc second(const ArgList& args);

// A decimal number and nothing after it ("trailing characters after value").
uint32_t unsignedValue(const StringDsc& value);
int32_t intValue(const StringDsc& value);
// An unsigned number stored in a signed 32-bit field: above 2147483647 is
// "number too large".
int32_t countValue(const StringDsc& value);
// yes, true, no, false; text after the word is ignored.
bool booleanValue(const StringDsc& value);
// Seconds (units w, d, h, m, s); text after the interval is ignored. Above
// 2147483647 seconds is "time interval too large".
int32_t intervalValue(const StringDsc& value);
// A value that 0 would make useless (a time-out that ends its wait at once,
// a retry at once): 0 is ConfigurationException "<name> value too low".
int32_t nonZero(const char* name, int32_t value);
// An unsigned number of megabytes, as bytes.
int64_t megabytesValue(const StringDsc& value);
// ParseException "unknown directive \"<name>\"", the name as written.
[[noreturn]] void unknownDirective(const StringDsc& name);

// The value as a File of the file system; null when its name is empty. With
// a root, a relative path is taken below it.
Ptr<File> pathValue(FileSystem& files, const StringDsc& value, const Ptr<File>& root = Ptr<File>());

}  // namespace cfgvalue
