#include "config/ConfigValues.h"

#include "config/FileSystem.h"
#include "io/File.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace cfgvalue {

namespace {

StringDsc valueAt(const ArgList& args, int position)
{
    const ArgList::Arg* arg = args.first();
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

int32_t countValue(const StringDsc& value)
{
    uint32_t number = unsignedValue(value);
    if (number > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("number too large"));
    return static_cast<int32_t>(number);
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

int64_t megabytesValue(const StringDsc& value) { return static_cast<int64_t>(unsignedValue(value)) * 1048576; }

void unknownDirective(const StringDsc& name)
{
    String message("unknown directive \"");
    message.append(name).append('"');
    throw ParseException(message);
}

Ptr<File> pathValue(FileSystem& files, const StringDsc& value, const Ptr<File>& root)
{
    Ptr<File> file = files.newFile(value);
    if (file->getName().length == 0)
        return Ptr<File>();
    if (root && !file->isAbsolute())
        file = files.newFile(root, file->getPath());
    return file;
}

}  // namespace cfgvalue
