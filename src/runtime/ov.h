// The daemon's process-wide state: the main log, the parsed command line, the
// run state, the process timer, the accounting-writer registries and the
// build identity kept for core images.
#pragma once

#include <atomic>

#include "config/MtaInfo.h"
#include "io/LogFile.h"
#include "lang/Monitor.h"
#include "lang/String.h"
#include "util/BinaryTime.h"
#include "util/HashMap.h"
#include "util/Timer.h"

// The run files of the daemon.
inline constexpr char kPidFilePath[] = "/var/run/orvn.pid";
inline constexpr char kRunDirectory[] = "/var/run/orvn";
// The daemon's own state: counters, crash logs, report marks.
inline constexpr char kStateDirectory[] = "/var/lib/orvn";
inline constexpr char kCommandSocketPath[] = "/var/run/orvn/command";

// The options of the command line. Flags are only ever set; a later
// statistics file name replaces an earlier one.
class StartOptions {
public:
    StartOptions() = default;

    bool debug = false;
    bool logToStdout = false;
    bool dontRestart = false;
    bool dontSend = false;
    String dumpStats;  // the statistics file, empty when none
    bool runAsRoot = false;

    // Reads the options from argv[1] on (daemon/ov_cmdline.cpp). False when
    // a text was printed and the caller is to end with status 0; --checkPort
    // ends the process itself.
    bool parse(int argc, char* const* argv);
};

// Where start-up and shutdown stand. All fields are read and written under
// the object's own monitor; the flags only move forward: starting, running,
// then stopping while running stays set.
class OvRunState : public Monitor {
public:
    BinaryTime startTime;   // set once when start-up enters the starting state
    bool starting = false;  // from then until start-up is complete
    bool running = false;   // from the end of start-up until the process ends
    bool stopping = false;  // set by the shutdown
};

// The main log: the process's LogFile, not open until start-up opens it on
// standard output and later on the configured file. The core's gLog points
// at it from static initialisation on.
extern LogFile gMainLog;

// Registries of the accounting writers: output key (file or command) to
// AccountingWriter. Each map is also the monitor that guards it; lock them in
// this order when more than one is needed. Null until start-up creates them.
extern Ptr<HashMap> gAccWriters;
extern Ptr<HashMap> gBinAccWriters;
extern Ptr<HashMap> gCsvAccWriters;

extern StartOptions gStartOptions;
// Set while this process holds the lock of the pid file; only then may it
// remove the file.
extern std::atomic<bool> gPidFileLocked;
extern OvRunState gRunState;
// The process-wide timer, created during start-up.
extern Ptr<Timer> gTimer;

// "##Revision## <branch> r<revision> <version> <build date>"; empty until
// start-up sets it from makeRevisionText().
extern String gCoreDumpRevision;
// A copy of the configuration's description of the system, for core images.
extern MtaInfo gMtaInfo;

// Build identity.
extern const char* const gOvBranchName;
extern const int gOvRevisionNumber;
String makeRevisionText();
