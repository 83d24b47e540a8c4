// The service group and user "orvn": joining the group (and starting the
// program again when that changed the groups), handing the run files to the
// service user, dropping root and describing the identity the process runs
// under.
#pragma once

#include "config/OvConfig.h"
#include "io/TraceSink.h"
#include "lang/String.h"
#include "lib/UnixSystem.h"

// Makes gid the real, effective and only supplementary group. True when that
// changed anything; a gid of -1 changes nothing.
bool adjustGroups(UnixSystem& system, long long gid);

// The program file to execute again: the file /proc/self/exe links to (or
// the link itself when that file is gone); without /proc, argv0 when it
// holds a "/", else the match of argv0 in PATH.
String restartPath(UnixSystem& system, const char* argv0);
// Executes the program again with the same arguments and environment after
// marking every descriptor from 3 up close-on-exec. Returns only by a
// RuntimeException "Error re-starting <path>, status = ...".
[[noreturn]] void restart(UnixSystem& system, char* const* argv, char* const* envp);
// The first executable non-directory "<element>/<name>" of PATH;
// RuntimeException "Unable to determine path to "<name>": not found in PATH".
String findInPath(UnixSystem& system, const CString& name);

// Gives uid and gid (-1 leaves that part alone) the log file and the files
// of every accounting output (UnixSystem::handOver); the pid file stays
// root's. A missing file is skipped, a refused one too with the line "Not
// changing owner of <path>: <reason>" to log, and a failure to list an
// accounting output's files skips that output.
void handOverFiles(UnixSystem& system, long long uid, long long gid, Ptr<OvConfig const> config,
                   Ptr<TraceSink> log);

// Continues as uid: clears the supplementary groups, sets gid, then uid, and
// checks the result. RuntimeException when any step fails or any real or
// effective id or group differs from what was asked.
void dropToServiceUser(UnixSystem& system, long long uid, long long gid);

// "user <name> (uid <n>)[, real user ...]; group <name> (gid <n>)[, real
// group ...][, other group(s): a, b]".
String getUserAndGroupName(UnixSystem& system);
