// The debugging commands of the command channel, first in the registry.
// "crash", "exception" and "unexpected" refuse unless the daemon runs with
// --debug.
#pragma once

#include "util/DebugCmd.h"

// One line per worker pool: its label and "<cur> cur, <act> act, ...".
class ShowPoolsCmd : public DebugCmd {
public:
    ShowPoolsCmd() : DebugCmd("show-pools", 1) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// Raises SIGSEGV: the crash handler's log and a core.
class CrashCmd : public DebugCmd {
public:
    CrashCmd() : DebugCmd("crash", 2) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// Throws a RuntimeException out of the command.
class ExceptionCmd : public DebugCmd {
public:
    ExceptionCmd() : DebugCmd("exception", 3) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// Throws an exception outside the system's exception tree.
class UnexpectedCmd : public DebugCmd {
public:
    UnexpectedCmd() : DebugCmd("unexpected", 4) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// Holds the calling thread for 20 seconds; an interruption ends it early
// ("sleep interrupted" in the log).
class SleepCmd : public DebugCmd {
public:
    static constexpr uint32_t sleepMs = 20000;
    SleepCmd() : DebugCmd("sleep", 5) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// "queue <name> <debug listing>" for each existing queue that "queue"
// selects, separated by line ends.
class DbgShowQueueCmd : public DebugCmd {
public:
    DbgShowQueueCmd() : DebugCmd("show-queue", 6) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// Records "error" as an error event of the queues "queue" selects (a
// specific queue is created when absent).
class SignalErrorDebugCmd : public DebugCmd {
public:
    SignalErrorDebugCmd() : DebugCmd("signal-error", 8) {}
    bool Execute(String& output, const ArgList& args) const override;
};

extern ShowPoolsCmd gShowPoolsCmd;
extern CrashCmd gCrashCmd;
extern ExceptionCmd gExceptionCmd;
extern UnexpectedCmd gUnexpectedCmd;
extern SleepCmd gSleepCmd;
extern DbgShowQueueCmd gDbgShowQueueCmd;
extern SignalErrorDebugCmd gSignalErrorDebugCmd;
