// Helpers of the binary accounting tests: a reader of records and nested
// fields written from the format, a status source with fixed values and the
// settings of a binary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "acct/BinaryAccountingWriter.h"
#include "config/AccountingFileConfig.h"
#include "config/FileSystem.h"
#include "util/ArgList.h"

namespace binfix {

// One field: its type and its value bytes (immediate types: 4 value bytes,
// or `immediateLength` given to the parser).
struct Field {
    unsigned type;
    std::string value;
    size_t offset;  // of the header
};

// The fields of a byte sequence; a header that runs past the end throws.
inline std::vector<Field> parseFields(const std::string& b, size_t from = 0, size_t immediateLength = 4)
{
    std::vector<Field> out;
    size_t p = from;
    while (p < b.size()) {
        unsigned char h = static_cast<unsigned char>(b[p]);
        size_t start = p;
        unsigned type = h & 0x3F;
        size_t length;
        switch (h >> 6) {
        case 0:
            type += 64;
            length = immediateLength;
            p += 1;
            break;
        case 1:
            if (p + 2 > b.size())
                throw std::runtime_error("short header");
            length = static_cast<unsigned char>(b[p + 1]);
            p += 2;
            break;
        case 2:
            if (p + 4 > b.size())
                throw std::runtime_error("short header");
            length = (size_t(static_cast<unsigned char>(b[p + 1])) << 16) |
                     (size_t(static_cast<unsigned char>(b[p + 2])) << 8) | static_cast<unsigned char>(b[p + 3]);
            p += 4;
            break;
        default:
            throw std::runtime_error("bad header");
        }
        if (p + length > b.size())
            throw std::runtime_error("field past the end");
        out.push_back(Field{type, b.substr(p, length), start});
        p += length;
    }
    return out;
}

// The top-level records of a binary accounting file (after the magic).
inline std::vector<Field> parseFile(const std::string& b)
{
    if (b.compare(0, 8, "OVacc001") != 0)
        throw std::runtime_error("no magic");
    return parseFields(b, 8);
}

inline std::vector<unsigned> types(const std::vector<Field>& fields)
{
    std::vector<unsigned> out;
    for (const Field& f : fields)
        out.push_back(f.type);
    return out;
}

inline uint32_t u32(const std::string& v, size_t at = 0)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(v[at + i]);
    return value;
}

// The texts of a value made of nested string fields.
inline std::vector<std::string> strings(const std::string& value)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < value.size()) {
        unsigned char h = static_cast<unsigned char>(value[p]);
        size_t length;
        if ((h >> 6) == 0) {
            length = h & 0x3F;
            p += 1;
        } else if ((h >> 6) == 1) {
            length = static_cast<unsigned char>(value[p + 1]);
            p += 2;
        } else {
            length = (size_t(static_cast<unsigned char>(value[p + 1])) << 16) |
                     (size_t(static_cast<unsigned char>(value[p + 2])) << 8) |
                     static_cast<unsigned char>(value[p + 3]);
            p += 4;
        }
        out.push_back(value.substr(p, length));
        p += length;
    }
    return out;
}

// A status source of fixed values; counts its calls.
class FixedStatus : public BinaryAccountingWriter::StatusSource {
public:
    FixedStatus()
    {
        info.productName = "Oravane";
        info.version = "1.0r1";
        info.buildDate = "2024-03-09 08:05:07";
        info.hostName = "mta.example.com";
        info.osName = "Linux";
        info.cpuType = "x86_64";
        info.cpuCount = 4;
        info.memoryKB = 8192;
        status.timeNow = BinaryTime(1700000000);
        status.startupTime = BinaryTime(1699990000);
        status.total.outRecipients = 7;
    }
    OvRunStatus getRunStatus() const override
    {
        ++runStatusCalls;
        return status;
    }
    MtaInfo getMtaInfo() const override { return info; }

    MtaInfo info;
    OvRunStatus status;
    mutable int runStatusCalls = 0;
};

// A binary file at path; with moveTo (made when missing) files are moved
// there.
inline Ptr<AccountingFileConfig> binaryOutput(const std::string& path, uint32_t rotateCount = 0,
                                              const std::string& moveTo = "")
{
    Ptr<AccountingFileConfig> c = AccountingFileConfig::newBinaryOutput();
    c->setFile(Ptr<File>(new File(StringDsc(path.c_str()))));
    c->setRotateCount(rotateCount);
    if (!moveTo.empty()) {
        std::filesystem::create_directories(moveTo);
        ArgList args;
        args.append(StringDsc(), StringDsc(moveTo.c_str()));
        c->set(SSTR("move-to"), args, Ptr<FileSystem>(new RealFileSystem()));
    }
    return c;
}

}  // namespace binfix
