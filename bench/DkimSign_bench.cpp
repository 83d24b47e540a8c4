// DKIM signing rate: signs the messages of a corpus folder with a key, one
// thread, as outbound delivery does (DKIM-Signature, rsa-sha256,
// relaxed/relaxed), for a number of seconds, and prints signatures per
// second. With --each it signs the one message FILE and writes the signed
// message to standard output (a process per message, as opendkim-testmsg).
//
//   DkimSign_bench KEYFILE CORPUS-FOLDER [SECONDS]
//   DkimSign_bench --each KEYFILE FILE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "config/DKIMOptions.h"
#include "config/DomainKey.h"
#include "crypto/OpenSSL.h"
#include "dk/DKIMSigner.h"
#include "lang/Exception.h"

namespace {

using benchsup::now;
using benchsup::readFile;

class NullStream : public OutputStream {
public:
    void write(const StringDsc& data) override { bytes += data.length; }
    void flush() override {}
    long long bytes = 0;
};

class StdoutStream : public OutputStream {
public:
    void write(const StringDsc& data) override { std::fwrite(data.pointer, 1, size_t(data.length), stdout); }
    void flush() override { std::fflush(stdout); }
};

void sign(const std::string& message, const Ptr<DomainKey const>& key, const DKIMOptions& options, OutputStream& out)
{
    DKIMSigner signer(options);
    signer.write(StringDsc(message.data(), int32_t(message.size())));
    if (signer.getIdentityDomain(DKIMOptions::ID_SENDER_OR_FROM).isEmpty())
        throw IllegalStateException(SSTR("message without a sending address"));
    signer.writeHeader(out, key, DKIMOptions::ID_SENDER_OR_FROM, Ptr<Object const>(), Ptr<Object>());
}

}  // namespace

int main(int argc, char** argv)
{
    bool each = argc == 4 && std::string(argv[1]) == "--each";
    if (!each && (argc < 3 || argc > 4)) {
        std::fprintf(stderr, "usage: DkimSign_bench KEYFILE CORPUS-FOLDER [SECONDS]\n"
                             "       DkimSign_bench --each KEYFILE FILE\n");
        return 2;
    }
    try {
        OpenSSL::initialize();
        const std::string keyPath = argv[each ? 2 : 1];
        const std::string pem = readFile(keyPath);
        Ptr<DomainKey const> key(new DomainKey("bench", "*", keyPath.c_str(),
                                               StringDsc(pem.data(), int32_t(pem.size()))));
        DKIMOptions options;
        options.algorithm.set(DKIMOptions::RSA_SHA256);

        if (each) {
            const std::string message = readFile(argv[3]);
            StdoutStream out;
            sign(message, key, options, out);
            out.write(StringDsc(message.data(), int32_t(message.size())));
            out.flush();
            return 0;
        }

        std::vector<std::string> corpus = benchsup::readCorpus(argv[2]);
        if (corpus.empty()) {
            std::fprintf(stderr, "no messages in %s\n", argv[2]);
            return 2;
        }
        const double seconds = argc == 4 ? std::atof(argv[3]) : 3.0;
        NullStream out;
        long count = 0;
        const double start = now();
        double elapsed = 0;
        do {
            sign(corpus[size_t(count) % corpus.size()], key, options, out);
            ++count;
            elapsed = now() - start;
        } while (elapsed < seconds);
        std::printf("%ld signatures in %.2f s: %.1f signatures/s (%d-bit key)\n", count, elapsed,
                    double(count) / elapsed, key->getSize());
        return 0;
    } catch (const Throwable& e) {
        std::fprintf(stderr, "DkimSign_bench: %s\n", e.toString().c_str());
        return 2;
    }
}
