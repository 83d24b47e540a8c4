// Runs the Sender ID check over the name server given, for each line
// "IP SENDER" of standard input, and prints "RESULT<TAB>COMMENT" per line.
//
//   spfcheck NAMESERVER [scope=mfrom|pra] [fallback=yes|no] [best-guess=RECORD]
//
// The receiving host name is "mx.example.net". Exit status: 0 when every
// line was checked, 2 on a usage error or another failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "dk/SenderIdChecker.h"
#include "dns/AsyncToSyncResolver.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/QueryDispatcher.h"
#include "lang/Exception.h"
#include "net/DatagramSocket.h"
#include "net/LocalAddresses.h"
#include "support/DispatcherLoop.h"
#include "support/TestThread.h"

namespace {

// Values used when an option is absent from the command line.
struct Options {
    std::string scope = "mfrom";
    bool fallback = true;
    std::string bestGuess;
};

// Checks each line of standard input; false when any check threw.
bool checkLines(dns::AsyncResolver& async, const Options& options)
{
    // Goes to false at the first failed check and stays so, while the remaining lines are still
    // checked.
    bool ok = true;
    dns::AsyncToSyncResolver sync(async);
    SenderIdChecker checker(sync, SSTR("mx.example.net"));
    checker.setSpfV1Fallback(options.fallback);
    checker.setBestGuess(CString(options.bestGuess.c_str()));
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        std::string sender = line.substr(blank + 1);
        try {
            // The temporary string from substr lives until the end of this statement, so the
            // pointer taken from it holds for the whole call.
            Ptr<SenderIdAuthResult> r = checker.checkHost(CString(options.scope.c_str()),
                                                          IpAddress(StringDsc(line.substr(0, blank).c_str())),
                                                          CString(sender.c_str()));
            // The qualified name selects the base class's comment, whatever the derived result
            // declares under that name.
            String comment = r->AuthResult::getComment();
            std::printf("%s\t%s\n", SenderIdChecker::resultName(r->getSenderIdResult()), comment.c_str());
        } catch (const std::exception& e) {
            // A check that throws still yields one output line, so results stay in step with the
            // lines checked.
            std::printf("error\t%s\n", exceptionText(e).c_str());
            ok = false;
        }
        // Flushing per line lets a program at the other end of a pipe read one result before it
        // sends the next line.
        std::fflush(stdout);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: spfcheck NAMESERVER [scope=S] [fallback=yes|no] [best-guess=RECORD]\n");
        return 2;
    }
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // rfind with position 0 can only match at the start, so this is a prefix test; 6 is the
        // length of "scope=".
        if (a.rfind("scope=", 0) == 0)
            options.scope = a.substr(6);
        else if (a.rfind("fallback=", 0) == 0)
            options.fallback = a.substr(9) == "yes";
        else if (a.rfind("best-guess=", 0) == 0)
            options.bestGuess = a.substr(11);
        else {
            std::fprintf(stderr, "spfcheck: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    try {
        Ptr<dns::ConcreteAsyncResolver> core(new dns::ConcreteAsyncResolver(Ptr<TraceSink>()));
        List<IpAddrItem> servers(true);
        servers.Append(new IpAddrItem(IpAddress(StringDsc(argv[1]))));
        // At most 100 queries in flight and a 3 s time-out per query, with logging of errors and
        // of mismatched packets off.
        core->configure(servers, 100, 3, false, false);
        Ptr<dns::QueryDispatcher> dispatcher(
            new dns::SimpleQueryDispatcher(Ptr<DatagramSocket>(new DatagramSocket()), core, 0));
        // This thread moves the queries and answers while the checks wait for them. Errors it
        // reports are dropped by the empty handler.
        Ptr<FnThread> dispatching = startThread([&] { runDispatcher(*dispatcher, [](const std::exception&) {}); });
        // Written by the checking thread and read only after its join. It stays false unless
        // checkLines returns true.
        bool ok = false;
        Ptr<FnThread> checking = startThread([&] { ok = checkLines(*core, options); });
        // The order matters: the checks need a running dispatcher, so they end first. Only then is
        // the dispatcher interrupted, and it is joined before the objects its lambda refers to are
        // destroyed.
        checking->join();
        dispatching->interrupt();
        dispatching->join();
        return ok ? 0 : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spfcheck: %s\n", exceptionText(e).c_str());
        return 2;
    }
}
