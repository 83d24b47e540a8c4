/*
 * Parses the start options and carries out those that end the run: help, version, revision and the
 * port check. parse() keeps the other options in its fields and returns true when start-up should
 * go on; false means that it has printed the requested text or reported a bad argument. The port
 * check does not return: it ends the process with 0 for a free port, 1 for one in use, 2 for a
 * missing or unknown port name and 3 when the probe failed in another way.
 */
#include "daemon/ov_cmdline.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "lang/Exception.h"
#include "net/TcpSocket.h"
#include "runtime/ov.h"

String versionLine()
{
    String line("Oravane(TM) v");
    line.append(gOvVersionText);
    line.append(" (");
    line.append(gOvBuildDate);
    line.append(')');
    return line;
}

String usageText(const char* argv0)
{
    String text = versionLine();
    text.append("\n\nUsage: ");
    text.append(argv0 ? argv0 : "");
    text.append(" [options]\n\n"
                "where 'options' are:\n"
                "    --debug               run in debugging mode\n"
                "    --dontSend            do not send out messages\n"
                "    --dumpStats file      dump run status & traffic stats. to file\n"
                "    --help                display this message\n"
                "    --version             display version\n"
                "\n");
    return text;
}

namespace {

// Log lines first, then the text on standard output.
void printText(const StringDsc& text)
{
    gMainLog.flush();
    fwrite(text.pointer, 1, static_cast<size_t>(text.length), stdout);
    fflush(stdout);
}

// Flushes the main log before stdout, the same order as printText, so log lines are not lost or
// overtaken at exit.
[[noreturn]] void endProcess(int status)
{
    gMainLog.flush();
    fflush(stdout);
    exit(status);
}

}  // namespace

// Finds out by connecting: success means that something listens there (1), a refused connection
// means that the port is free (0). Any other error, such as an unreachable host, says neither, so
// it is logged and gives 3.
int probePort(const InetSocketAddress& address)
{
    IpAddress target = address.getAddress();
    if (target.address == 0)
        target = IpAddress(SSTR("127.0.0.1"));
    TcpSocket socket;
    try {
        // Local port 0 lets the system choose a free one.
        socket.bind(IpAddress(), 0);
        socket.connect(target, address.getPort(), 0);
    } catch (const IOException& e) {
        socket.close();
        if (e.getStatus() == ECONNREFUSED)
            return 0;
        String text = e.toString();
        gMainLog.Write("Error checking for free port: %z", &text);
        return 3;
    }
    socket.close();
    return 1;
}

// Returns only when the port is free; otherwise the process ends with the probe's status.
void checkFreePort(const InetSocketAddress& address)
{
    int status = probePort(address);
    if (status != 0)
        endProcess(status);
}

int checkPortStatus(const CString& target, bool debug, Ptr<OvConfig const> config)
{
    // Port 0 means nothing to probe, except for a configured SMTP listener.
    auto probeUnlessZero = [](const InetSocketAddress& address) {
        return address.getPort() == 0 ? 0 : probePort(address);
    };
    if (target.equalsIgnoreCase("smtp")) {
        // Without a configuration the built-in default address is probed instead.
        if (!config)
            return probeUnlessZero(OvConfig::getDefaultSmtpAddress());
        const List<TcpListenerItem>& listeners = config->getSmtpListeners();
        // The first listener whose port is not free decides the result: with one free port and
        // then one in use, the answer is 1. No listeners at all gives 0.
        for (TcpListenerItem* item = listeners.First(); item; item = listeners.Next(item)) {
            int status = probePort(item->address);
            if (status != 0)
                return status;
        }
        return 0;
    }
    if (target.equalsIgnoreCase("dummy"))
        return probeUnlessZero(config ? config->getDummySmtpAddress() : OvConfig::getDefaultDummySmtpAddress());
    if (target.equalsIgnoreCase("http"))
        return probeUnlessZero(config ? config->getHttpAddress() : OvConfig::getDefaultHttpAddress());
    // The message depends on debug; the status 2 is returned either way.
    if (debug)
        gMainLog.Write("Invalid port \"%z\" specified", &target);
    return 2;
}

bool StartOptions::parse(int argc, char* const* argv)
{
    const char* argv0 = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // An empty argument or a lone "-" stops here without a read past its end, because the
        // terminating zero already differs from '-'. A bare "--" passes and ends below as an
        // unknown option.
        if (argument[0] != '-' || argument[1] != '-') {
            gMainLog.Write("Unknown parameter \"%s\"", argument);
            gMainLog.Write("");
            printText(usageText(argv0));
            return false;
        }
        const char* name = argument + 2;
        if (strcasecmp(name, "help") == 0 || strcasecmp(name, "?") == 0) {
            printText(usageText(argv0));
            return false;
        } else if (strcasecmp(name, "debug") == 0) {
            debug = true;
            logToStdout = true;
        } else if (strcasecmp(name, "dontExec") == 0 || strcasecmp(name, "dontRestart") == 0) {
            dontRestart = true;
        } else if (strcasecmp(name, "dontSend") == 0) {
            dontSend = true;
        } else if (strcasecmp(name, "dumpStats") == 0) {
            // A value that starts with '-' is taken for the next option, so "--dumpStats --debug"
            // reports a missing file name. A file with such a name has to be given with a path, as
            // in "./-stats".
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                gMainLog.Write("No file name specified");
                printText(usageText(argv0));
                return false;
            }
            // The increment steps over the file name, which the loop would otherwise refuse as an
            // unknown parameter.
            dumpStats = argv[++i];
        } else if (strcasecmp(name, "v") == 0 || strcasecmp(name, "version") == 0) {
            String line = versionLine();
            line.append('\n');
            printText(line);
            return false;
        } else if (strcasecmp(name, "revision") == 0) {
            String text = gCoreDumpRevision;
            text.append('\n');
            printText(text);
            return false;
        } else if (strcasecmp(name, "checkPort") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                // Options act in the order given, so this message needs --debug ahead of
                // --checkPort.
                if (debug)
                    gMainLog.Write("Port to check not specified");
                endProcess(2);
            }
            Ptr<OvConfig const> config;
            // A failed load leaves config null, and the check goes on with the default addresses.
            try {
                config = OvConfig::loadConfig(gMainLog.getTraceSink());
            } catch (const Exception& e) {
                // A missing or unreadable file counts as an invalid configuration.
                if (debug) {
                    String text = e.toString();
                    gMainLog.Write("Error loading configuration: %z", &text);
                }
            }
            // endProcess does not return, so the port name need not be skipped and later arguments
            // are not looked at.
            endProcess(checkPortStatus(CString(argv[i + 1]), debug, config));
        } else if (strcasecmp(name, "runAsRoot") == 0) {
            runAsRoot = true;
        } else {
            gMainLog.Write("Unknown option \"%s\"", argument);
            gMainLog.Write("");
            printText(usageText(argv0));
            return false;
        }
    }
    return true;
}
