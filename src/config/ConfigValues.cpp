/*
 * Converts the argument texts of directives into checked values. The number readers run a
 * StringParser over the text and differ in the range they accept and in whether something may
 * follow the value. The other helpers check programs, mail addresses and paths, or report unknown
 * directives and surplus words. Errors leave as exceptions, so a returned value has passed its
 * checks.
 */
#include "config/ConfigValues.h"

#include <cstring>

#include "config/FileSystem.h"
#include "io/File.h"
#include "io/Process.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace cfgvalue {

namespace {

StringDsc valueAt(const ArgList& args, int position)
{
    const ArgList::Arg* arg = args.first();
    // Stops at the end of the list, so a position past the last argument gives the empty text.
    for (int i = 0; arg && i < position; ++i)
        arg = args.next(arg);
    return arg ? StringDsc(arg->value) : StringDsc();
}

}  // namespace

StringDsc first(const ArgList& args) { return valueAt(args, 0); }

StringDsc second(const ArgList& args) { return valueAt(args, 1); }

uint32_t unsignedValue(const StringDsc& value)
{
    StringParser parser(value);
    uint32_t number = parser.scanUnsigned();
    parser.expectEnd();
    return number;
}

int32_t intValue(const StringDsc& value)
{
    StringParser parser(value);
    int32_t number = parser.scanInt();
    parser.expectEnd();
    return number;
}

int32_t scanCount(StringParser& parser)
{
    uint32_t number = parser.scanUnsigned();
    // Tested before the cast: 2147483648 would otherwise turn negative and could pass for a
    // special value such as -1.
    if (number > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("number too large"));
    return static_cast<int32_t>(number);
}

int32_t countValue(const StringDsc& value)
{
    StringParser parser(value);
    int32_t number = scanCount(parser);
    parser.expectEnd();
    return number;
}

int32_t limitValue(const StringDsc& value)
{
    if (value.equalsIgnoreCase("unlimited"))
        return -1;
    return countValue(value);
}

bool booleanValue(const StringDsc& value)
{
    StringParser parser(value);
    return parser.scanBoolean();
}

int32_t intervalValue(const StringDsc& value)
{
    StringParser parser(value);
    uint32_t seconds = parser.scanTimeInterval();
    if (seconds > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("time interval too large"));
    return static_cast<int32_t>(seconds);
}

int32_t nonZero(const char* name, int32_t value)
{
    if (value == 0) {
        String message(name);
        message.append(SSTR(" value too low"));
        throw ConfigurationException(message);
    }
    return value;
}

// Widened before the multiplication: 4096 megabytes are 4294967296 bytes, one more than 32 bits
// can hold.
int64_t megabytesValue(const StringDsc& value) { return static_cast<int64_t>(unsignedValue(value)) * 1048576; }

void checkProgram(const StringDsc& commandLine, bool withVariables)
{
    String line(commandLine);
    const char* argv[Process::maxArguments];
    if (Process::parseArgv(argv, line) == 0)
        return;
    // Comes before the path test, so that "$dir/prog" is reported for its variable and not as a
    // relative path.
    if (withVariables && std::strchr(argv[0], '$'))
        throw ConfigurationException(SSTR("the program of a command cannot contain a variable"));
    if (argv[0][0] != '/') {
        String message("the program \"");
        message.append(CString(argv[0])).append(SSTR("\" is not an absolute path"));
        throw ConfigurationException(message);
    }
}

EmailAddress mailAddressValue(const StringDsc& value)
{
    EmailAddress address(value);
    // Tested before checkValidDomain(), so that a missing domain gets a message of its own that
    // quotes the value.
    if (address.getDomain().isEmpty()) {
        String message("Error in \"");
        message.append(value).append(SSTR("\": domain not specified"));
        throw EmailDomainException(message);
    }
    EmailAddress::checkValidDomain(address.getDomain());
    return address;
}

void unknownDirective(const StringDsc& name)
{
    String message("unknown directive \"");
    message.append(name).append('"');
    throw ParseException(message);
}

void warnIgnoredWords(const StringDsc& name, const ArgList& args, TraceSink* sink)
{
    const ArgList::Arg* arg = args.firstUntaken();
    if (!arg || !sink)
        return;
    String warning(name);
    warning.append(SSTR(": words after the value ignored:"));
    for (; arg; arg = args.next(arg)) {
        warning.append(SSTR(" \""));
        // A named argument is shown as name=value, so the words "a" and "b=c" end the warning with
        // "a" "b=c".
        if (!arg->name.isEmpty())
            warning.append(arg->name).append('=');
        warning.append(arg->value).append('"');
    }
    sink->write(warning);
}

Ptr<File> pathValue(FileSystem& files, const StringDsc& value, const Ptr<File>& root)
{
    Ptr<File> file = files.newFile(value);
    if (file->getName().length == 0)
        return Ptr<File>();
    // An absolute path, or a call without a root, keeps the file as first made.
    if (root && !file->isAbsolute())
        file = files.newFile(root, file->getPath());
    return file;
}

}  // namespace cfgvalue
