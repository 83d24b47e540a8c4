// Status numbers: 1 to 124 are the operating system's error numbers; the
// library's own conditions start at 1010000, the mail transfer agent's at
// 1020000.
#pragma once

#include <cstdint>

#include "lang/String.h"

// Zero lies outside all the ranges named above, so a comparison with this one value tells success
// from a condition of any origin.
constexpr uint32_t StatusOk = 0;

// The library's numbers run without a gap from 1010000 to 1010028. A further condition belongs at
// the end, as 1010029; one inserted in the middle would renumber those after it.
constexpr uint32_t StatusNoStatusCode = 1010000;
constexpr uint32_t StatusOutOfMemory = 1010001;
constexpr uint32_t StatusInternalError = 1010002;
constexpr uint32_t StatusProtocolError = 1010003;
constexpr uint32_t StatusLineTooLong = 1010004;
constexpr uint32_t StatusBinFormatInvalid = 1010005;
constexpr uint32_t StatusBinCantSkipUnknownField = 1010006;
constexpr uint32_t StatusBinRecordsSkipped = 1010007;
constexpr uint32_t StatusBinInvalidObject = 1010008;
constexpr uint32_t StatusDamagedData = 1010009;
constexpr uint32_t StatusFileAlreadyOpen = 1010010;
constexpr uint32_t StatusEndOfFile = 1010011;
constexpr uint32_t StatusDirPathTooLong = 1010012;
constexpr uint32_t StatusDirNoMoreFiles = 1010013;
constexpr uint32_t StatusDnsPacketTooShort = 1010014;
constexpr uint32_t StatusDnsPacketMalformed = 1010015;
constexpr uint32_t StatusDnsLabelTooLong = 1010016;
constexpr uint32_t StatusDnsNameTooManyJumps = 1010017;
constexpr uint32_t StatusDnsNameError = 1010018;
constexpr uint32_t StatusDnsNoInformation = 1010019;
constexpr uint32_t StatusDnsLoopDetected = 1010020;
constexpr uint32_t StatusDnsNoNameServers = 1010021;
constexpr uint32_t StatusDnsQueryFailed = 1010022;
constexpr uint32_t StatusDnsQueryPending = 1010023;
// BufTcpH::bufferWrite puts this number into the InterruptedIOException that it throws in place of
// an InterruptedException from the socket write.
constexpr uint32_t StatusThreadInterrupted = 1010024;
constexpr uint32_t StatusSmtpServiceUnavailable = 1010025;
constexpr uint32_t StatusSmtpServiceDenied = 1010026;
constexpr uint32_t StatusZlibDataError = 1010027;
constexpr uint32_t StatusOpensslError = 1010028;

// This block starts 10000 above the library's, so 1010029 to 1019999 stay free for the library and
// the two cannot collide until it has used them up. It runs without a gap to 1020015.
constexpr uint32_t StatusMessageEmpty = 1020000;
constexpr uint32_t StatusMessageFormatInvalid = 1020001;
constexpr uint32_t StatusMessageCorrupted = 1020002;
constexpr uint32_t StatusMessageUnsupported = 1020003;
constexpr uint32_t StatusInvAcctFile = 1020004;
constexpr uint32_t StatusCmdInvProt = 1020005;
constexpr uint32_t StatusCmdParseError = 1020006;
constexpr uint32_t StatusCmdFailed = 1020007;
constexpr uint32_t StatusSpoolNoMoreSlots = 1020008;
constexpr uint32_t StatusSpoolAtMaxRcpts = 1020009;
constexpr uint32_t StatusSpoolDiskFull = 1020010;
constexpr uint32_t StatusAcctUnknownFormat = 1020011;
constexpr uint32_t StatusAcctSignatureFound = 1020012;
constexpr uint32_t StatusSslError = 1020013;
constexpr uint32_t StatusVuRevirirerError = 1020014;
constexpr uint32_t StatusKvssError = 1020015;

// Flags of FormatStatus.
constexpr int StatusName = 1;
// The two flags are separate bits and combine with "|": 1 | 2 is 3 and asks for the name and the
// text together. A further flag would have to be 4, since 3 is already that combination.
constexpr int StatusText = 2;

// Appends the name (flags bit 0), the text (bit 1), or both joined by ", ".
void FormatStatus(String& text, uint32_t status, int flags);

// The name of a status alone.
String statusCode(uint32_t status);
