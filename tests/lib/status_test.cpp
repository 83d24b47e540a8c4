/*
 * Checks how a status number becomes text. Flag 1 asks for the symbolic name, 2 for the
 * description, 3 for both joined by a comma, and 0 adds nothing. The numbers come from two
 * sources: errno values, whose descriptions must equal those of strerror, and the program's own
 * statuses, which are 0 and two blocks starting at 1010000 and 1020000. A number without a name is
 * written as eight hexadecimal digits. FormatStatus appends to a String it is given, while
 * statusCode returns the name by itself.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "lang/Exception.h"
#include "lang/String.h"
#include "lib/status.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, s.length); }

// Starts from an empty String, so the result is exactly what FormatStatus appended.
std::string formatted(uint32_t status, int flags)
{
    String text;
    FormatStatus(text, status, flags);
    return str(text);
}

TEST(StatusTest, NamesAndTexts)
{
    // The rows include the edges of the named ranges. 1009999 is just before the first block,
    // while 1010029 and 1020016 are just past the ends of the two blocks, so they come out in
    // hexadecimal: 1010029 is 0x000F696D. On Linux 41 and 58 are gaps in the errno numbers. 125
    // lies past the last errno that has a name here, yet its description still comes from
    // strerror, so flags 3 give the hexadecimal form followed by that text.
    struct Case {
        uint32_t status;
        int flags;
        std::string expected;
    } cases[] = {
        {0, 1, "StatusOk"},
        {0, 2, "no error"},
        {0, 3, "StatusOk, no error"},
        {2, 1, "ENOENT"},
        {2, 3, std::string("ENOENT, ") + strerror(ENOENT)},
        {111, 2, strerror(ECONNREFUSED)},
        {41, 1, "0x00000029"},
        {58, 1, "0x0000003A"},
        {125, 1, "0x0000007D"},
        {41, 2, strerror(41)},
        {125, 3, std::string("0x0000007D, ") + strerror(125)},
        {1010029, 1, "0x000F696D"},
        {1009999, 1, "0x000F694F"},
        {1020016, 1, "0x000F9070"},
        {0xFFFFFFFFu, 1, "0xFFFFFFFF"},
        {1020013, 1, "StatusSslError"},
        {1020013, 2, "SSL error"},
        {1010024, 3, "StatusThreadInterrupted, Thread interrupted"},
        {2, 0, ""},
        {1010000, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatted(c.status, c.flags), c.expected) << c.status << " flags " << c.flags;

    // The text already in the String must survive, as the name is added behind it.
    String text("status = ");
    FormatStatus(text, 5, 1);
    EXPECT_EQ(str(text), "status = EIO");
    EXPECT_EQ(str(statusCode(111)), "ECONNREFUSED");
    EXPECT_EQ(str(statusCode(StatusDnsQueryFailed)), "StatusDnsQueryFailed");
}

TEST(StatusTest, AMissingTerminatorIsAnAssertion)
{
    // The length is 3, so index 3 is the place of the terminator. Overwriting it leaves the length
    // as it was and breaks the rule that s[s.length] is NUL.
    String text("abc");
    text.wpointer()[3] = 'x';  // the NUL behind the text overwritten
    try {
        // Flags 0 would append nothing, so the assertion has to come from a check made whether or
        // not there is text to add.
        FormatStatus(text, 2, 0);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(str(e.getMessage()), "`s[s.length] == '\\0'' false");
        EXPECT_STREQ(e.getFile(), "src/lib/status.cpp");
    }
}

TEST(StatusTest, ErrnoNamesMatchTheSystemNumbers)
{
    // Pairs the number the system headers give a symbol with the spelling of that symbol, so the
    // expected values come from the platform and not from numbers typed in here.
    struct Name {
        int number;
        const char* name;
    };
// The operand of # is not macro-expanded, so E(EPERM) yields the value of EPERM next to the string
// "EPERM". Passing the symbol through a second macro first would turn the string into the number.
#define E(symbol) {symbol, #symbol}
    const Name names[] = {
        E(EPERM), E(ENOENT), E(ESRCH), E(EINTR), E(EIO), E(ENXIO), E(E2BIG), E(ENOEXEC),
        E(EBADF), E(ECHILD), E(EAGAIN), E(ENOMEM), E(EACCES), E(EFAULT), E(ENOTBLK), E(EBUSY),
        E(EEXIST), E(EXDEV), E(ENODEV), E(ENOTDIR), E(EISDIR), E(EINVAL), E(ENFILE), E(EMFILE),
        E(ENOTTY), E(ETXTBSY), E(EFBIG), E(ENOSPC), E(ESPIPE), E(EROFS), E(EMLINK), E(EPIPE),
        E(EDOM), E(ERANGE), E(EDEADLK), E(ENAMETOOLONG), E(ENOLCK), E(ENOSYS), E(ENOTEMPTY), E(ELOOP),
        E(ENOMSG), E(EIDRM), E(ECHRNG), E(EL2NSYNC), E(EL3HLT), E(EL3RST), E(ELNRNG), E(EUNATCH),
        E(ENOCSI), E(EL2HLT), E(EBADE), E(EBADR), E(EXFULL), E(ENOANO), E(EBADRQC), E(EBADSLT),
        E(EBFONT), E(ENOSTR), E(ENODATA), E(ETIME), E(ENOSR), E(ENONET), E(ENOPKG), E(EREMOTE),
        E(ENOLINK), E(EADV), E(ESRMNT), E(ECOMM), E(EPROTO), E(EMULTIHOP), E(EDOTDOT), E(EBADMSG),
        E(EOVERFLOW), E(ENOTUNIQ), E(EBADFD), E(EREMCHG), E(ELIBACC), E(ELIBBAD), E(ELIBSCN), E(ELIBMAX),
        E(ELIBEXEC), E(EILSEQ), E(ERESTART), E(ESTRPIPE), E(EUSERS), E(ENOTSOCK), E(EDESTADDRREQ), E(EMSGSIZE),
        E(EPROTOTYPE), E(ENOPROTOOPT), E(EPROTONOSUPPORT), E(ESOCKTNOSUPPORT), E(EOPNOTSUPP), E(EPFNOSUPPORT), E(EAFNOSUPPORT), E(EADDRINUSE),
        E(EADDRNOTAVAIL), E(ENETDOWN), E(ENETUNREACH), E(ENETRESET), E(ECONNABORTED), E(ECONNRESET), E(ENOBUFS), E(EISCONN),
        E(ENOTCONN), E(ESHUTDOWN), E(ETOOMANYREFS), E(ETIMEDOUT), E(ECONNREFUSED), E(EHOSTDOWN), E(EHOSTUNREACH), E(EALREADY),
        E(EINPROGRESS), E(ESTALE), E(EUCLEAN), E(ENOTNAM), E(ENAVAIL), E(EISNAM), E(EREMOTEIO), E(EDQUOT),
        E(ENOMEDIUM), E(EMEDIUMTYPE),
    };
#undef E
    // 124 numbers less the two gaps make 122. Without the count, a row lost from the table would
    // go unnoticed, since the loop tests just the rows that are there.
    EXPECT_EQ(sizeof(names) / sizeof(names[0]), 122u);  // 1 to 124 but 41 and 58
    for (const Name& n : names) {
        // The name and the description are checked separately, through statusCode and through flag
        // 2, so a failure shows which of them is off.
        EXPECT_EQ(str(statusCode(static_cast<uint32_t>(n.number))), n.name);
        EXPECT_EQ(formatted(static_cast<uint32_t>(n.number), 2), strerror(n.number)) << n.name;
    }
    // Where Linux has two symbols for one number.
    EXPECT_EQ(str(statusCode(11)), "EAGAIN");
    // 11 is also EWOULDBLOCK, 35 is EDEADLOCK and 95 is ENOTSUP. A number can be given back under
    // one name only, and these lines settle which; a table built from the other symbols would
    // change the texts.
    EXPECT_EQ(str(statusCode(35)), "EDEADLK");
    EXPECT_EQ(str(statusCode(95)), "EOPNOTSUPP");
    // The highest errno with a name here; 125 is already written in hexadecimal.
    EXPECT_EQ(str(statusCode(124)), "EMEDIUMTYPE");
}

TEST(StatusTest, OwnStatuses)
{
    // Holds the literal number beside the constant. Inserting or reordering a constant shifts the
    // ones behind it, and comparing with literals makes that visible where a comparison of
    // constants with themselves would not. The rows run without gaps from 1010000 to 1010028 and
    // from 1020000 to 1020015, so a new status needs its row here, and one added at the end of a
    // block also changes the first unnamed number expected in NamesAndTexts.
    struct Own {
        uint32_t number;
        uint32_t constant;
        const char* name;
        const char* text;
    } own[] = {
        {0, StatusOk, "StatusOk", "no error"},
        {1010000, StatusNoStatusCode, "StatusNoStatusCode", "No status code"},
        {1010001, StatusOutOfMemory, "StatusOutOfMemory", "Virtual memory exhausted"},
        {1010002, StatusInternalError, "StatusInternalError", "Internal bug check failed"},
        {1010003, StatusProtocolError, "StatusProtocolError", "Protocol error"},
        {1010004, StatusLineTooLong, "StatusLineTooLong", "Line too long"},
        {1010005, StatusBinFormatInvalid, "StatusBinFormatInvalid", "Invalid binary format"},
        {1010006, StatusBinCantSkipUnknownField, "StatusBinCantSkipUnknownField", "Unable to skip unknown field"},
        {1010007, StatusBinRecordsSkipped, "StatusBinRecordsSkipped", "Record(s) skipped due to unknown field"},
        {1010008, StatusBinInvalidObject, "StatusBinInvalidObject", "Invalid object"},
        {1010009, StatusDamagedData, "StatusDamagedData", "Damaged data found"},
        {1010010, StatusFileAlreadyOpen, "StatusFileAlreadyOpen", "File already opened"},
        {1010011, StatusEndOfFile, "StatusEndOfFile", "End of file reached"},
        {1010012, StatusDirPathTooLong, "StatusDirPathTooLong", "Path too long"},
        {1010013, StatusDirNoMoreFiles, "StatusDirNoMoreFiles", "No more files"},
        {1010014, StatusDnsPacketTooShort, "StatusDnsPacketTooShort", "Truncated DNS packet"},
        {1010015, StatusDnsPacketMalformed, "StatusDnsPacketMalformed", "Malformed DNS packet"},
        {1010016, StatusDnsLabelTooLong, "StatusDnsLabelTooLong", "DNS label too long"},
        {1010017, StatusDnsNameTooManyJumps, "StatusDnsNameTooManyJumps", "Too many jumps in domain name"},
        {1010018, StatusDnsNameError, "StatusDnsNameError", "No such domain name"},
        {1010019, StatusDnsNoInformation, "StatusDnsNoInformation", "No such records exist"},
        {1010020, StatusDnsLoopDetected, "StatusDnsLoopDetected", "Mail routing loop detected"},
        {1010021, StatusDnsNoNameServers, "StatusDnsNoNameServers", "No name servers configured"},
        {1010022, StatusDnsQueryFailed, "StatusDnsQueryFailed", "Name resolution failed"},
        {1010023, StatusDnsQueryPending, "StatusDnsQueryPending", "Query pending"},
        {1010024, StatusThreadInterrupted, "StatusThreadInterrupted", "Thread interrupted"},
        {1010025, StatusSmtpServiceUnavailable, "StatusSmtpServiceUnavailable", "SMTP service unavailable"},
        {1010026, StatusSmtpServiceDenied, "StatusSmtpServiceDenied", "SMTP service denied"},
        {1010027, StatusZlibDataError, "StatusZlibDataError", "Error in zlib data"},
        {1010028, StatusOpensslError, "StatusOpensslError", "Error in openssl library"},
        {1020000, StatusMessageEmpty, "StatusMessageEmpty", "Message empty"},
        {1020001, StatusMessageFormatInvalid, "StatusMessageFormatInvalid", "Message format invalid"},
        {1020002, StatusMessageCorrupted, "StatusMessageCorrupted", "Message file corrupted"},
        {1020003, StatusMessageUnsupported, "StatusMessageUnsupported", "Message format or contents unsupported"},
        {1020004, StatusInvAcctFile, "StatusInvAcctFile", "Existing accounting file invalid"},
        {1020005, StatusCmdInvProt, "StatusCmdInvProt", "Invalid or unsupported command protocol version"},
        {1020006, StatusCmdParseError, "StatusCmdParseError", "Unable to parse command or response"},
        {1020007, StatusCmdFailed, "StatusCmdFailed", "Command failed"},
        {1020008, StatusSpoolNoMoreSlots, "StatusSpoolNoMoreSlots", "No free file slot available"},
        {1020009, StatusSpoolAtMaxRcpts, "StatusSpoolAtMaxRcpts", "Queue recipient limit reached"},
        {1020010, StatusSpoolDiskFull, "StatusSpoolDiskFull", "Insufficient disk space in spool"},
        {1020011, StatusAcctUnknownFormat, "StatusAcctUnknownFormat", "Unrecognized accounting format"},
        {1020012, StatusAcctSignatureFound, "StatusAcctSignatureFound", "Accounting signature found"},
        {1020013, StatusSslError, "StatusSslError", "SSL error"},
        {1020014, StatusVuRevirirerError, "StatusVuRevirirerError", "Error during goodmail imprinting"},
        {1020015, StatusKvssError, "StatusKvssError", "Error during KVSS signing"},
    };
    for (const Own& o : own) {
        // The constant is checked against the number first; the calls below use the number, so
        // they test the text tables on their own.
        EXPECT_EQ(o.constant, o.number) << o.name;
        EXPECT_EQ(formatted(o.number, 1), o.name);
        EXPECT_EQ(formatted(o.number, 2), o.text) << o.name;
        // Flags 3 must be the two single forms joined, for example "StatusEndOfFile, End of file
        // reached" for 1010011.
        EXPECT_EQ(formatted(o.number, 3), std::string(o.name) + ", " + o.text);
    }
}

}  // namespace
