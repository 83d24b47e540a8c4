/*
 * Checks that four threads can sign the same message with one shared key and get what a single
 * signing gave before they started. Each signing builds its own signers and sink, so the key is
 * the only signing object the threads share. They report differences through one atomic counter,
 * read after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "dk/DKIMSigner.h"
#include "dk/DomainKeySigner.h"
#include "support/TestKeys.h"
#include "support/TestThread.h"

namespace {

class Sink : public OutputStream {
public:
    void write(const StringDsc& data) override { text.append(data.pointer, size_t(data.length)); }
    void flush() override {}
    std::string text;
};

const char kMessage[] = "From: joe@example.com\r\nSubject: threads\r\n\r\nsame body\r\n";

// Both signature fields of kMessage.
std::string signOnce(const Ptr<DomainKey const>& key)
{
    DKIMOptions options;
    options.algorithm.set(DKIMOptions::RSA_SHA256);
    DKIMSigner dkim(options);
    DomainKeySigner dk(MessageSigners::DomainKeySigner::Nofws);
    dkim.write(SSTR(kMessage));
    dk.write(SSTR(kMessage));
    Sink out;
    dkim.writeHeader(out, key, CString("sender-or-from"), Ptr<Object const>(), Ptr<Object>());
    dk.writeHeader(out, key);
    return out.text;
}

}  // namespace

// Delivery threads sign with one shared key at the same time; each gets
// the signature a lone thread gets (RSA PKCS #1 v1.5 is deterministic).
TEST(SigningMtTest, ThreadsShareOneKey)
{
    Ptr<DomainKey const> key(new DomainKey("sel", "example.com", "test.pem", testRsa1024Pem));
    const std::string expected = signOnce(key);
    std::atomic<int> mismatches{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(startThread([&] {
            for (int i = 0; i < 20; ++i) {
                if (signOnce(key) != expected)
                    ++mismatches;
            }
        }));
    }
    // The joins must finish before this function returns, because the lambdas hold references to
    // key, expected and mismatches in its stack frame.
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(0, mismatches.load());
}
