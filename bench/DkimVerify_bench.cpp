// DKIM verification rate: verifies the signed messages of a corpus folder
// with the DKIM verifier of inbound mail, one thread, its key lookups going
// through the DNS client (with its answer cache) to the name server given,
// for a number of seconds, and prints verifications per second and the
// results. With --each it verifies the one message FILE without a cache
// and prints its result (a process per message, as opendkim-testmsg).
//
//   DkimVerify_bench NAMESERVER CORPUS-FOLDER [SECONDS]
//   DkimVerify_bench --each NAMESERVER FILE
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "crypto/OpenSSL.h"
#include "dk/DKIMVerifier.h"
#include "dns/AsyncToSyncResolver.h"
#include "dns/CachingResolver.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/QueryDispatcher.h"
#include "lang/Exception.h"
#include "net/LocalAddresses.h"
#include "support/DispatcherLoop.h"
#include "support/TestThread.h"

namespace {

using benchsup::now;
using benchsup::readFile;

class NullSink : public TraceSink {
public:
    void writeLines(const StringDsc&) override {}
};

// A DNS client core with one dispatcher thread.
struct Client {
    explicit Client(const char* server)
        : core(new dns::ConcreteAsyncResolver(Ptr<TraceSink>(new NullSink())))
    {
        List<IpAddrItem> servers;
        servers.Append(new IpAddrItem(IpAddress(StringDsc(server))));
        core->configure(servers, 100, 5, true, false);
        dispatcher = new dns::SimpleQueryDispatcher(Ptr<DatagramSocket>(new DatagramSocket()), core, 0);
        thread = startThread([this] { runDispatcher(*dispatcher, [](const std::exception&) {}); });
    }
    ~Client()
    {
        thread->interrupt();
        thread->join();
    }
    Ptr<dns::ConcreteAsyncResolver> core;
    Ptr<dns::QueryDispatcher> dispatcher;
    Ptr<FnThread> thread;
};

std::string verify(dns::SyncResolver& resolver, const std::string& message)
{
    DKIMVerifier v(resolver);
    v.write(StringDsc(message.data(), int32_t(message.size())));
    Ptr<LinkedList> results = v.getResults();
    Ptr<AuthResult> r(results->getFirst());
    return std::string(AuthResult::code2String(r->getCode()).pointer);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        OpenSSL::initialize();
        if (argc == 4 && std::string(argv[1]) == "--each") {
            Client client(argv[2]);
            dns::AsyncToSyncResolver sync(*client.core);
            std::printf("%s\n", verify(sync, readFile(argv[3])).c_str());
            return 0;
        }
        if (argc < 3) {
            std::fprintf(stderr, "usage: DkimVerify_bench NAMESERVER CORPUS-FOLDER [SECONDS]\n");
            return 2;
        }
        double seconds = argc > 3 ? std::atof(argv[3]) : 5;
        std::vector<std::string> corpus = benchsup::readCorpus(argv[2]);
        if (corpus.empty()) {
            std::fprintf(stderr, "no messages in %s\n", argv[2]);
            return 2;
        }
        Client client(argv[1]);
        dns::CachingResolver cache(*client.core, nullptr);
        dns::AsyncToSyncResolver sync(cache);
        std::map<std::string, long> outcomes;
        long done = 0;
        double start = now();
        while (now() - start < seconds || done < long(corpus.size())) {
            outcomes[verify(sync, corpus[size_t(done) % corpus.size()])]++;
            done++;
        }
        double rate = double(done) / (now() - start);
        std::printf("%ld verifications in one thread: %.1f verifications/s;", done, rate);
        for (auto& o : outcomes)
            std::printf(" %s=%ld", o.first.c_str(), o.second);
        std::printf("\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DkimVerify_bench: %s\n", exceptionText(e).pointer);
        return 2;
    }
    return 0;
}
