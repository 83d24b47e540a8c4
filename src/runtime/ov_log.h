// The main log on the configured file: opening and switching it, rotation by
// generations, the start-up report and the build identifier.
#pragma once

#include "config/OvConfig.h"
#include "io/File.h"
#include "io/FileHandle.h"
#include "lang/String.h"

// The configured log file, opened ahead of the switch to it.
struct PendingLog {
    bool wanted = false;  // false with --debug or before prepareLog: nothing to switch
    String path;
    FileHandle file;
};

// Opens the configured log file into pending without moving the log
// (nothing with --debug). A file the log creates gets exactly the configured
// mode, whatever the umask. IOException "Error opening log file <path>" when
// it cannot be opened; the log stays where it was, and the text is written
// there.
void prepareLog(Ptr<OvConfig const> config, PendingLog& pending);
// Puts the main log on the file prepared; never fails.
void switchLog(PendingLog& pending);
// Both at once.
void openLog(Ptr<OvConfig const> config);
// Keeps log-rotate generations of the log file (nothing with log-rotate 0 or
// --debug); IOException "Error rotating logging file" when that fails.
void rotateLogging(Ptr<OvConfig const> config);
// The same before the log is on its file (start-up, log on standard
// output): shifts the generations on disk so that the log then opens a new
// file. IOException when that fails.
void rotateLogFilesBeforeOpen(Ptr<OvConfig const> config);
// The start-up report: time, host names, domain suffix, name servers, SMTP
// source addresses and DomainKeys.
void logUsefulInfo(Ptr<OvConfig const> config);
// "<branch>@<revision>".
String getSvnRevision();
// True when file exists and was last changed on a local calendar day before
// the one the process started on. IllegalStateException "Oravane not yet started"
// before start-up has begun.
bool needsRotation(Ptr<File const> file);
