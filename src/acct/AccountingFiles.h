// What the file outputs (CSV and binary) share about their files.
#pragma once

#include "config/AccountingFileConfig.h"
#include "io/BufferedFile.h"
#include "io/File.h"
#include "io/SecurityAttr.h"
#include "lang/Exception.h"
#include "lang/String.h"

namespace acctfiles {

// The configured permissions, else 0644 or 0640 as the file is world
// readable or not.
Ptr<SecurityAttr const> permissionsOf(const AccountingFileConfig& config);
// Whether the open file is the one the path of file names now (same device
// and inode); false when either cannot be read.
bool isSameFile(const BufferedFile& open, Ptr<File> file);
// Closes an open file; a failure is ignored.
void closeQuietly(BufferedFile& file);
// what, the path, ": " and the failure.
String failureText(const char* what, const String& path, const Exception& e);
// The size in megabytes: "%.1f MB".
String megabytes(int64_t size);
// "Error moving <from> to <to>: <reason>".
String moveFailedText(const File& from, const File& to, const StringDsc& reason);
// "Moved <from> to <to>", then " (<summary>)" unless it is empty.
String movedText(const File& from, const File& to, const String& summary);

}  // namespace acctfiles
