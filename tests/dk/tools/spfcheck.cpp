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
#include "lang/Thread.h"
#include "net/DatagramSocket.h"
#include "net/LocalAddresses.h"
#include "support/DispatcherLoop.h"

namespace {

class Dispatching : public Thread {
public:
    explicit Dispatching(Ptr<dns::QueryDispatcher> dispatcher) : Thread(String("dispatcher")), _dispatcher(dispatcher) {}
    void run() override
    {
        runDispatcher(*_dispatcher, [](const std::exception&) {});
    }

private:
    Ptr<dns::QueryDispatcher> _dispatcher;
};

class Checking : public Thread {
public:
    Checking(dns::AsyncResolver& async, std::string scope, bool fallback, std::string bestGuess)
        : Thread(String("check")), _async(async), _scope(std::move(scope)), _fallback(fallback),
          _bestGuess(std::move(bestGuess))
    {
    }
    void run() override
    {
        std::string line;
        while (std::getline(std::cin, line)) {
            size_t blank = line.find(' ');
            if (blank == std::string::npos)
                continue;
            dns::AsyncToSyncResolver sync(_async);
            SenderIdChecker checker(sync, SSTR("mx.example.net"));
            checker.setSpfV1Fallback(_fallback);
            checker.setBestGuess(CString(_bestGuess.c_str()));
            std::string sender = line.substr(blank + 1);
            try {
                Ptr<SenderIdAuthResult> r = checker.checkHost(CString(_scope.c_str()),
                                                              IpAddress(StringDsc(line.substr(0, blank).c_str())),
                                                              CString(sender.c_str()));
                String comment = r->AuthResult::getComment();
                std::printf("%s\t%s\n", SenderIdChecker::resultName(r->getSenderIdResult()), comment.c_str());
            } catch (const std::exception& e) {
                std::printf("error\t%s\n", exceptionText(e).c_str());
                failed = true;
            }
            std::fflush(stdout);
        }
    }
    bool failed = false;

private:
    dns::AsyncResolver& _async;
    std::string _scope;
    bool _fallback;
    std::string _bestGuess;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: spfcheck NAMESERVER [scope=S] [fallback=yes|no] [best-guess=RECORD]\n");
        return 2;
    }
    std::string scope = "mfrom";
    std::string bestGuess;
    bool fallback = true;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("scope=", 0) == 0)
            scope = a.substr(6);
        else if (a.rfind("fallback=", 0) == 0)
            fallback = a.substr(9) == "yes";
        else if (a.rfind("best-guess=", 0) == 0)
            bestGuess = a.substr(11);
        else {
            std::fprintf(stderr, "spfcheck: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    try {
        Ptr<dns::ConcreteAsyncResolver> core(new dns::ConcreteAsyncResolver(Ptr<TraceSink>()));
        List<IpAddrItem> servers(true);
        servers.Append(new IpAddrItem(IpAddress(StringDsc(argv[1]))));
        core->configure(servers, 100, 3, false, false);
        Ptr<Dispatching> dispatching(new Dispatching(
            Ptr<dns::QueryDispatcher>(new dns::SimpleQueryDispatcher(Ptr<DatagramSocket>(new DatagramSocket()), core, 0))));
        dispatching->start();
        Ptr<Checking> checking(new Checking(*core, scope, fallback, bestGuess));
        checking->start();
        checking->join();
        dispatching->interrupt();
        dispatching->join();
        return checking->failed ? 2 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spfcheck: %s\n", exceptionText(e).c_str());
        return 2;
    }
}
