// A stored message read through the queue reader and sent by the SMTP client
// to aiosmtpd: the server's copy equals the assembled content, and the
// attempt's record carries the SMTP fields.
#include <gtest/gtest.h>

#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryFixture.h"
#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpClientPeers.h"

namespace {

// Matches whole lines only, so a record line with the right field but a longer value does not
// count.
bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SmtpDeliveryTest, StoredMessageReachesTheServerByteExact)
{
    dlvfix::DeliveryEnv env;
    ASSERT_TRUE(env.started) << env.spool.error;
    dlvfix::StoreOptions o;
    // In SMTP a line holding just "." ends the DATA phase, so these lines arrive intact only if
    // the client doubles leading dots and the server removes the extra one; the \xE9 bytes add
    // 8-bit content.
    o.lines = {"Subject: dots", "", ".", "..", ".leading dot", "middle", ".", "\xE9t\xE9 8bit", "last"};
    env.store({"a@dropped.test", "b@dropped.test"}, o);

    smtpclient::PythonPeer peer({});
    smtpclient::Client c;
    c.connect(peer.port());

    ConcreteQueueReader reader;
    reader.open(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = reader.getEmail(-1, 0);
    ASSERT_TRUE(email);
    dlvfix::StringSink assembled;
    // Renders the content separately from the send, giving a reference for both the recorded size
    // and the server's copy.
    email->sendContent(assembled);
    c.sender.send(email);
    c.sender.close();
    EXPECT_EQ(2, email->getSuccRcptsCount());
    EXPECT_FALSE(email->failed());

    RecordingProcessor p;
    static_cast<ConcreteOutboundEmail*>(email.get())->writeNewAcct(p);
    EXPECT_TRUE(has(p.lines, "dlvThrough=smtp"));
    // The expected size counts the assembled bytes, without any dots doubled for the wire.
    EXPECT_TRUE(has(p.lines, "size=" + std::to_string(assembled.bytes.size())));
    EXPECT_TRUE(has(p.lines, "dlvTo=127.0.0.1"));
    EXPECT_TRUE(has(p.lines, "esmtp=8BITMIME,SIZE"));
    reader.commit(email);
    reader.close();

    std::vector<std::string> stored = peer.dir.files(".eml");
    // Both recipients share one transaction, hence one stored file; the assertion also guards the
    // stored[0] access below.
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(assembled.bytes, smtpclient::readFile(stored[0]));
    // Proves that the dot lines survived assembly, since the equality above would also hold if
    // both copies lacked them.
    EXPECT_NE(std::string::npos, assembled.bytes.find("\r\n.\r\n..\r\n.leading dot\r\n"));
    std::string envelope = smtpclient::readFile(peer.dir.files(".env")[0]);
    EXPECT_NE(std::string::npos, envelope.find("RCPT a@dropped.test"));
    EXPECT_NE(std::string::npos, envelope.find("RCPT b@dropped.test"));
    // Checked after the commit, when neither recipient may remain queued.
    EXPECT_EQ(0, env.queued("dropped.test"));
}

}  // namespace
