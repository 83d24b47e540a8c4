// The daemon's main program: start-up in a fixed order, the signal loop
// (SIGHUP reloads, SIGINT and SIGTERM stop) and shutdown.
#pragma once

// Returns 0 when the command line asked only for output; otherwise ends the
// process: 0 after a shutdown, 2 after a start-up error.
int ov_main(int argc, char** argv, char** envp);

// Stops every thread of the thread group: first all but the "Stats" thread,
// then the rest, interrupting them every 250 ms and logging a progress line
// every 10 seconds. IllegalStateException "Oravane not yet started" before
// start-up.
void shutdownServer();
