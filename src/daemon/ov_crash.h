// Crash handling: the fatal-signal handler that records a crash in
// "<crash-dir>/crashlog" and runs the diagnostic script, the handler of
// exceptions nobody catches, and the report of a crash at the next start.
#pragma once

#include "config/OvConfig.h"
#include "io/LineWriter.h"
#include "lang/Exception.h"
#include "lang/String.h"

// The diagnostic script the installation provides; run through /bin/sh.
inline constexpr char kMkCrashLogScript[] = "/etc/orvn//mkcrashlog";
// Where a crash report asks to forward it (a build setting).
extern const char* const gOvSupportAddress;

// Installs the termination handler and the signal handler for SIGQUIT,
// SIGILL, SIGTRAP, SIGABRT, SIGFPE and SIGSEGV, and lifts the core-file size
// limit. False with the reason in error.
bool InitCrashHandler(String& error);

// Opens the crash directory ahead for the signal handler, which may not
// build paths or allocate; called once the configuration is known and at
// every activation. An empty or unusable directory leaves the handler
// without a crash log (the signal still ends the process).
void prepareCrashLog(const CString& crashDirectory);

// The signal handler: appends "Signal: <n>" and, on a service thread,
// "Thread: <name>" to the crash log, runs the script with the thread's
// kernel id twice (output into the crash log), then raises the signal again
// with its default action. Uses only async-signal-safe calls.
void crashSignalHandler(int signal);

class OrvnTerminationHandler : public TerminationHandler {
public:
    void writeLog(const CString& text) override;
    // Closes the statistics file and the accounting writers, syncs the audit
    // log and the log and removes the pid file; errors are ignored.
    void uponTermination() override;
};

// Copies "<crash-dir>/crashlog" into the main log between two dashed lines
// and deletes it. False when there is none; IOException for other failures.
bool processCrashLog(Ptr<OvConfig const> config);
// The last 5000 lines of a text file into mail; IOException when the file
// cannot be opened.
void appendFile(LineWriter& mail, const CString& path);
// The body of the crash report after the headers the notification mail
// writes itself: subject, MIME parts, the explanation and the end of the
// main log (or "Error reading logging file (...): ..." when it cannot be
// read).
void writeCrashReport(LineWriter& mail, Ptr<OvConfig const> config);
// Reports an earlier crash: true when there was none or it was reported;
// false with the reason in error.
bool CheckForCrashLog(String& error);
