/*
 * Turns a 32-bit status into its symbolic name, its message text or both. One number space holds
 * the program's own codes and the system's errno values, and the own codes are looked up first.
 * What they don't cover goes to the errno table for a name and to strerror_r for a text, with a
 * hex number or "?" as the last resort. FormatStatus() drives both halves and appends to the
 * caller's string; the tables are constant, so no state is kept between calls.
 */
#include "lib/status.h"

#include <cstring>

#include "lang/Exception.h"

namespace {

// Linux errno symbols by number; 41 and 58 have none.
const char* const errnoNames[125] = {
    nullptr, "EPERM", "ENOENT", "ESRCH", "EINTR", "EIO", "ENXIO", "E2BIG", "ENOEXEC", "EBADF",
    "ECHILD", "EAGAIN", "ENOMEM", "EACCES", "EFAULT", "ENOTBLK", "EBUSY", "EEXIST", "EXDEV",
    "ENODEV", "ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY", "EFBIG",
    "ENOSPC", "ESPIPE", "EROFS", "EMLINK", "EPIPE", "EDOM", "ERANGE", "EDEADLK", "ENAMETOOLONG",
    "ENOLCK", "ENOSYS", "ENOTEMPTY", "ELOOP", nullptr, "ENOMSG", "EIDRM", "ECHRNG", "EL2NSYNC",
    "EL3HLT", "EL3RST", "ELNRNG", "EUNATCH", "ENOCSI", "EL2HLT", "EBADE", "EBADR", "EXFULL",
    "ENOANO", "EBADRQC", "EBADSLT", nullptr, "EBFONT", "ENOSTR", "ENODATA", "ETIME", "ENOSR",
    "ENONET", "ENOPKG", "EREMOTE", "ENOLINK", "EADV", "ESRMNT", "ECOMM", "EPROTO", "EMULTIHOP",
    "EDOTDOT", "EBADMSG", "EOVERFLOW", "ENOTUNIQ", "EBADFD", "EREMCHG", "ELIBACC", "ELIBBAD",
    "ELIBSCN", "ELIBMAX", "ELIBEXEC", "EILSEQ", "ERESTART", "ESTRPIPE", "EUSERS", "ENOTSOCK",
    "EDESTADDRREQ", "EMSGSIZE", "EPROTOTYPE", "ENOPROTOOPT", "EPROTONOSUPPORT",
    "ESOCKTNOSUPPORT", "EOPNOTSUPP", "EPFNOSUPPORT", "EAFNOSUPPORT", "EADDRINUSE",
    "EADDRNOTAVAIL", "ENETDOWN", "ENETUNREACH", "ENETRESET", "ECONNABORTED", "ECONNRESET",
    "ENOBUFS", "EISCONN", "ENOTCONN", "ESHUTDOWN", "ETOOMANYREFS", "ETIMEDOUT", "ECONNREFUSED",
    "EHOSTDOWN", "EHOSTUNREACH", "EALREADY", "EINPROGRESS", "ESTALE", "EUCLEAN", "ENOTNAM",
    "ENAVAIL", "EISNAM", "EREMOTEIO", "EDQUOT", "ENOMEDIUM", "EMEDIUMTYPE",
};

// Holds no code: a row's position in its table determines the status it describes.
struct OwnStatus {
    const char* name;
    const char* text;
};

// Row i describes StatusNoStatusCode + i, so StatusNoStatusCode + 4 is "Line too long". The rows
// must stay in the order of the codes; a row inserted in the middle would shift the name and text
// of every code after it.
const OwnStatus libraryStatuses[] = {
    {"StatusNoStatusCode", "No status code"},
    {"StatusOutOfMemory", "Virtual memory exhausted"},
    {"StatusInternalError", "Internal bug check failed"},
    {"StatusProtocolError", "Protocol error"},
    {"StatusLineTooLong", "Line too long"},
    {"StatusBinFormatInvalid", "Invalid binary format"},
    {"StatusBinCantSkipUnknownField", "Unable to skip unknown field"},
    {"StatusBinRecordsSkipped", "Record(s) skipped due to unknown field"},
    {"StatusBinInvalidObject", "Invalid object"},
    {"StatusDamagedData", "Damaged data found"},
    {"StatusFileAlreadyOpen", "File already opened"},
    {"StatusEndOfFile", "End of file reached"},
    {"StatusDirPathTooLong", "Path too long"},
    {"StatusDirNoMoreFiles", "No more files"},
    {"StatusDnsPacketTooShort", "Truncated DNS packet"},
    {"StatusDnsPacketMalformed", "Malformed DNS packet"},
    {"StatusDnsLabelTooLong", "DNS label too long"},
    {"StatusDnsNameTooManyJumps", "Too many jumps in domain name"},
    {"StatusDnsNameError", "No such domain name"},
    {"StatusDnsNoInformation", "No such records exist"},
    {"StatusDnsLoopDetected", "Mail routing loop detected"},
    {"StatusDnsNoNameServers", "No name servers configured"},
    {"StatusDnsQueryFailed", "Name resolution failed"},
    {"StatusDnsQueryPending", "Query pending"},
    {"StatusThreadInterrupted", "Thread interrupted"},
    {"StatusSmtpServiceUnavailable", "SMTP service unavailable"},
    {"StatusSmtpServiceDenied", "SMTP service denied"},
    {"StatusZlibDataError", "Error in zlib data"},
    {"StatusOpensslError", "Error in openssl library"},
};

// The same scheme counted from StatusMessageEmpty: row 7, "Command failed", belongs to
// StatusMessageEmpty + 7.
const OwnStatus agentStatuses[] = {
    {"StatusMessageEmpty", "Message empty"},
    {"StatusMessageFormatInvalid", "Message format invalid"},
    {"StatusMessageCorrupted", "Message file corrupted"},
    {"StatusMessageUnsupported", "Message format or contents unsupported"},
    {"StatusInvAcctFile", "Existing accounting file invalid"},
    {"StatusCmdInvProt", "Invalid or unsupported command protocol version"},
    {"StatusCmdParseError", "Unable to parse command or response"},
    {"StatusCmdFailed", "Command failed"},
    {"StatusSpoolNoMoreSlots", "No free file slot available"},
    {"StatusSpoolAtMaxRcpts", "Queue recipient limit reached"},
    {"StatusSpoolDiskFull", "Insufficient disk space in spool"},
    {"StatusAcctUnknownFormat", "Unrecognized accounting format"},
    {"StatusAcctSignatureFound", "Accounting signature found"},
    {"StatusSslError", "SSL error"},
    {"StatusVuRevirirerError", "Error during goodmail imprinting"},
    {"StatusKvssError", "Error during KVSS signing"},
};

const OwnStatus okStatus = {"StatusOk", "no error"};

// Returns the table row for one of the program's own codes, or null to send the caller on to the
// errno handling. The row pointers refer to static tables and stay valid.
const OwnStatus* ownStatus(uint32_t status)
{
    // Taken from the tables themselves, so a row added at the end widens the accepted range
    // without further changes. The two ranges must not overlap, because the library table is
    // tested first and would win.
    constexpr uint32_t libraryCount = sizeof(libraryStatuses) / sizeof(libraryStatuses[0]);
    constexpr uint32_t agentCount = sizeof(agentStatuses) / sizeof(agentStatuses[0]);
    if (status == StatusOk)
        return &okStatus;
    // The lower bound must be tested before subtracting: the codes are unsigned, and a smaller
    // status would wrap to a huge index.
    if (status >= StatusNoStatusCode && status < StatusNoStatusCode + libraryCount)
        return &libraryStatuses[status - StatusNoStatusCode];
    if (status >= StatusMessageEmpty && status < StatusMessageEmpty + agentCount)
        return &agentStatuses[status - StatusMessageEmpty];
    return nullptr;
}

// strerror_r comes in two forms; both end up as a text or null.
[[maybe_unused]] const char* errorText(int result, const char* buffer)
{
    return result == 0 ? buffer : nullptr;
}

// Chosen when strerror_r returns a pointer. The text may lie outside the buffer, so the pointer
// must be used and the buffer ignored. The compiler picks the overload by return type and leaves
// the other one unused.
[[maybe_unused]] const char* errorText(const char* result, const char*)
{
    return result;
}

void appendName(String& s, uint32_t status)
{
    if (const OwnStatus* own = ownStatus(status)) {
        s.append(own->name);
        return;
    }
    // 124 is the last index of errnoNames and must change together with the table's size. Here 13
    // gives "EACCES", while 41 has a null entry and is printed in hex.
    if (status <= 124 && errnoNames[status] != nullptr) {
        s.append(errnoNames[status]);
        return;
    }
    s.append(SSTR("0x"));
    s.appendZeroPaddedHex32(status);
}

void appendText(String& s, uint32_t status)
{
    if (const OwnStatus* own = ownStatus(status)) {
        s.append(own->text);
        return;
    }
    char buffer[256];
    // Makes the buffer a valid empty string even if strerror_r leaves it untouched.
    buffer[0] = '\0';
    const char* text = errorText(strerror_r(static_cast<int>(status), buffer, sizeof(buffer)), buffer);
    s.append(text != nullptr ? text : "?");
}

}  // namespace

// Appends to s without clearing it, so a caller can put its own words in front. With both flags,
// status 2 adds "ENOENT, " followed by the system's text for that error; with neither flag,
// nothing is added.
void FormatStatus(String& s, uint32_t status, int flags)
{
    if (flags & StatusName)
        appendName(s, status);
    if ((flags & StatusName) && (flags & StatusText))
        s.append(SSTR(", "));
    if (flags & StatusText)
        appendText(s, status);
    // The appends must leave a NUL right after the text, so that it can also be read as a C
    // string.
    OV_ASSERT(s[s.length] == '\0');
}

// Gives the name alone, which does not depend on the locale as the texts of strerror_r can.
String statusCode(uint32_t status)
{
    String name;
    FormatStatus(name, status, StatusName);
    return name;
}
