// The command line of the daemon and the probe of its listening ports.
#pragma once

#include "config/OvConfig.h"
#include "lang/String.h"
#include "net/IpAddress.h"

// "Oravane(TM) v<version> (<build date>)".
String versionLine();
// The usage text, every line ended by a newline; argv0 is the name the
// program was started under.
String usageText(const char* argv0);

// Whether something accepts connections at address (the any-address is
// probed on 127.0.0.1): 0 nothing does, 1 something does, 3 the probe failed
// ("Error checking for free port: ..." is logged).
int probePort(const InetSocketAddress& address);
// Returns when nothing listens at address; otherwise ends the process with
// the status of probePort.
void checkFreePort(const InetSocketAddress& address);

// The exit status of --checkPort for target ("smtp", "dummy" or "http",
// without regard to case), probing the ports of config or, when it is null,
// the defaults; messages are logged only with debug. 0 all free or nothing
// to probe, 1 one in use, 2 invalid target, 3 a probe failed.
int checkPortStatus(const CString& target, bool debug, Ptr<OvConfig const> config);
