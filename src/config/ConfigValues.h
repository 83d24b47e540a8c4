// The value forms shared by the global directives: each reads the whole
// value text of one argument and throws the scanners' ParseException texts.
#pragma once

#include <cstdint>

#include "config/EmailAddress.h"
#include "io/File.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringParser.h"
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
// "number too large". scanCount reads one at the parser and leaves what
// follows; countValue reads the whole value.
int32_t scanCount(StringParser& parser);
int32_t countValue(const StringDsc& value);
// A count, or "unlimited" as -1.
int32_t limitValue(const StringDsc& value);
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
// A command line run without a shell: its program (the first word, as
// Process splits it) is named by an absolute path, so that neither the
// working directory nor a search adds a folder: else ConfigurationException
// "the program \"<program>\" is not an absolute path". With variables
// (filled into the arguments only) a "$" in the program is
// ConfigurationException "the program of a command cannot contain a
// variable". An empty line passes.
void checkProgram(const StringDsc& commandLine, bool withVariables);
// A mail address whose domain passes EmailAddress::checkValidDomain; an
// address without a domain is EmailDomainException "Error in \"<value>\":
// domain not specified", naming the value as written.
EmailAddress mailAddressValue(const StringDsc& value);
// ParseException "unknown directive \"<name>\"", the name as written.
[[noreturn]] void unknownDirective(const StringDsc& name);

// The words of a line that its directive did not take (those after the
// last argument taken, and at least those after the first) are ignored:
// one warning to sink names them.
void warnIgnoredWords(const StringDsc& name, const ArgList& args, TraceSink* sink);

// The value as a File of the file system; null when its name is empty. With
// a root, a relative path is taken below it.
Ptr<File> pathValue(FileSystem& files, const StringDsc& value, const Ptr<File>& root = Ptr<File>());

}  // namespace cfgvalue
