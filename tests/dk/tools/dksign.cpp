// Signs the message on standard input as outbound delivery does and writes
// the signature fields and the message to standard output.
//
//   dksign KEYFILE SELECTOR DOMAIN [dkim-OPTION=VALUE ...] [identity=RULE]
//          [dkim=no] [dk=yes] [repeat=N]
//
// The dkim- options are those of a domain block (dkim-algorithm,
// dkim-headers-canon, dkim-body-canon, dkim-add-body-limit,
// dkim-add-timestamp, dkim-expire-after). With repeat=N the message is
// signed N times and only the time taken is printed (for benchmarks).
// Exit status: 0 on success, 1 when no signature could be made, 2 on a
// usage error or another failure.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "config/DKIMOptions.h"
#include "config/DomainKey.h"
#include "crypto/OpenSSL.h"
#include "dk/DKIMSigner.h"
#include "dk/DomainKeySigner.h"
#include "lang/Exception.h"

namespace {

// Passes signature fields and message through C stdio, so a later flush() pushes out whatever
// stdout still holds.
class StdoutStream : public OutputStream {
public:
    // The length is passed explicitly because the data need not end in a null byte and may contain
    // one.
    void write(const StringDsc& data) override { std::fwrite(data.pointer, 1, size_t(data.length), stdout); }
    void flush() override { std::fflush(stdout); }
};

// Swallows the signature fields in the benchmark loop, so the time measured holds no output cost.
class NullStream : public OutputStream {
public:
    void write(const StringDsc&) override {}
    void flush() override {}
};

std::string readAll(std::istream& in)
{
    // Stream buffer iterators copy each character as it comes. Formatted reading with >> would
    // drop blanks and line ends, and the signature would then cover another text than the one
    // written out.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv)
{
    // The program name and three positional arguments make four; options start at argv[4].
    if (argc < 4) {
        std::fprintf(stderr, "usage: dksign KEYFILE SELECTOR DOMAIN [dkim-OPTION=VALUE ...] [identity=RULE] "
                             "[dkim=no] [dk=yes] [repeat=N]\n");
        return 2;
    }
    try {
        OpenSSL::initialize();
        FILE* f = std::fopen(argv[1], "rb");
        if (!f) {
            std::perror(argv[1]);
            return 2;
        }
        std::string pem;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            pem.append(buffer, n);
        std::fclose(f);
        // The key text is passed with its length. pem is declared in the try block, so it outlives
        // the key's use further down.
        Ptr<DomainKey const> key(new DomainKey(argv[2], argv[3], argv[1], StringDsc(pem.data(), int32_t(pem.size()))));

        DKIMOptions options;
        std::string identity = "sender-or-from";
        bool dkim = true, dk = false;
        long repeat = 0;
        for (int i = 4; i < argc; ++i) {
            std::string arg = argv[i];
            size_t eq = arg.find('=');
            // The first '=' splits name and value, so a value may hold more of them: "dkim-x=a=b"
            // gives "dkim-x" and "a=b".
            if (eq == std::string::npos) {
                std::fprintf(stderr, "dksign: bad argument %s\n", argv[i]);
                return 2;
            }
            std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
            // For dkim and dk, "yes" switches on and anything else switches off. A name not
            // matched here goes to the options with its "dkim-" prefix intact.
            if (name == "identity")
                identity = value;
            else if (name == "dkim")
                dkim = value == "yes";
            else if (name == "dk")
                dk = value == "yes";
            else if (name == "repeat")
                repeat = std::strtol(value.c_str(), nullptr, 10);
            else
                options.set(CString(name.c_str()), CString(value.c_str()));
        }
        const std::string message = readAll(std::cin);
        const StringDsc text(message.data(), int32_t(message.size()));

        // strtol gives 0 for text that is no number, so such a value, like a negative one, leads
        // to the normal signing below.
        if (repeat > 0) {
            NullStream sink;
            timespec start, end;
            // The monotonic clock is not moved by changes to the system time, which would distort
            // the result.
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (long i = 0; i < repeat; ++i) {
                // The signer takes in the message through write(), so each round needs a new one.
                // The time per signature thus includes feeding it the whole message.
                DKIMSigner signer(options);
                signer.write(text);
                signer.getIdentityDomain(CString(identity.c_str()));
                signer.writeHeader(sink, key, CString(identity.c_str()), Ptr<Object const>(), Ptr<Object>());
            }
            clock_gettime(CLOCK_MONOTONIC, &end);
            // The nanosecond part may be negative and still come out right: from 1.9 s to 3.1 s
            // gives 2 - 0.8 = 1.2.
            double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
            std::printf("%ld signatures in %.3f s: %.1f per second\n", repeat, seconds, double(repeat) / seconds);
            return 0;
        }

        StdoutStream out;
        DKIMSigner dkimSigner(options);
        DomainKeySigner dkSigner(MessageSigners::DomainKeySigner::Nofws);
        // Both signers read the whole message before anything is written, as the signature fields
        // must stand ahead of the message in the output.
        dkimSigner.write(text);
        dkSigner.write(text);
        bool signedAny = false;
        // An empty identity domain means that the rule found nothing to sign for, and the DKIM
        // field is left out.
        if (dkim && !dkimSigner.getIdentityDomain(CString(identity.c_str())).isEmpty()) {
            dkimSigner.writeHeader(out, key, CString(identity.c_str()), Ptr<Object const>(), Ptr<Object>());
            signedAny = true;
        }
        if (dk && dkSigner.shouldSign()) {
            dkSigner.writeHeader(out, key);
            signedAny = true;
        }
        // The message goes out even when no signature was made; only the exit status tells the
        // difference.
        out.write(text);
        out.flush();
        return signedAny ? 0 : 1;
    } catch (const Throwable& e) {
        std::fprintf(stderr, "dksign: %s\n", e.toString().c_str());
        return 2;
    }
}
