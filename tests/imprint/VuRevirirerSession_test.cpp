// The multiplexer session against the scripted stand-in: opening with its
// domain packets and their bounds, refusals, packet lengths from outside, the
// buffer, stalls, answers for the wrong message and reconfiguration.
#include "imprint/VuRevirirerSession.h"

#include <gtest/gtest.h>

#include <string>

#include "imprint/ImprintFixture.h"
#include "imprint/VuRevirirerException.h"
#include "net/SocketException.h"

namespace {

using impfix::Multiplexer;
using impfix::openSession;
using impfix::settings;
using impfix::txt;

// What opening throws, as "<message>" of the IOException; "" when it opens.
std::string openFailure(Ptr<VuRevirirerConfig const> config)
{
    try {
        openSession(config);
    } catch (const VuRevirirerException& e) {
        return txt(e.getMessage());
    }
    return "";
}

// One kit message through the token exchange with a fixed recipient.
void tokenFor(VuRevirirerSession& session, gmsi_msg* m)
{
    const char* out = nullptr;
    ASSERT_TRUE(gmsi_msg_recipient(m, "u@imp.test", 10, &out));
    ASSERT_TRUE(gmsi_msg_addBodyChunk(m, "\r\n", 2));
    session.getToken(m);
}

// What the token exchange throws, as the message of the
// VuRevirirerException; "" when it succeeds. permanent, when given, gets the
// exception's kind.
std::string tokenFailure(VuRevirirerSession& session, gmsi_msg* m, bool* permanent = nullptr)
{
    try {
        tokenFor(session, m);
    } catch (const VuRevirirerException& e) {
        if (permanent)
            *permanent = e.isPermanent();
        return txt(e.getMessage());
    }
    return "";
}

TEST(VuRevirirerSession, OpensAfterAuthenticationAndEveryDomainPacket)
{
    Multiplexer mux({"--domains", "3"});
    Ptr<VuRevirirerSession> s = openSession(settings(mux.port()));
    EXPECT_FALSE(s->failed());
    EXPECT_EQ(1u, mux.events("\"ok\": true").size());
    EXPECT_EQ(VuRevirirerSession::kInitialBuffer, s->getBufferSize());
    // The kit takes messages only once the domain data is complete.
    gmsi_msg* m = s->startMessage();
    ASSERT_NE(nullptr, m);
    tokenFor(*s, m);
    EXPECT_EQ(1u, mux.events("\"event\": \"token\"").size());
    gmsi_msg_delete(m);
}

TEST(VuRevirirerSession, RefusalsWhileOpening)
{
    {
        Multiplexer mux({"--refuse-auth"});
        EXPECT_EQ("Error processing Goodmail authentication response: authentication refused: imprinter not known",
                  openFailure(settings(mux.port())));
    }
    {
        // The stand-in knows another password: it refuses too.
        Multiplexer mux({"--password", "other"});
        EXPECT_EQ("Error processing Goodmail authentication response: authentication refused: imprinter not known",
                  openFailure(settings(mux.port())));
        EXPECT_EQ(1u, mux.events("\"ok\": false").size());
    }
    {
        // Without an account the connection is still made, then closed.
        Multiplexer mux;
        Ptr<VuRevirirerConfig> c(new VuRevirirerConfig());
        std::string p = std::to_string(mux.port());
        c->set(SSTR("multiplexer-port"), StringDsc(p.c_str()), nullptr);
        EXPECT_EQ("Error starting Goodmail imprinter session: account-id not configured", openFailure(c));
        c->set(SSTR("account-id"), SSTR("11"), nullptr);
        EXPECT_EQ("Error starting Goodmail imprinter session: imprinter-id not configured", openFailure(c));
        for (int i = 0; i < 50 && mux.events("\"close\"").size() < 2; ++i)
            ::usleep(20000);
        EXPECT_EQ(2u, mux.events("\"connect\"").size());
        EXPECT_EQ(2u, mux.events("\"close\"").size());
    }
}

TEST(VuRevirirerSession, RefusedConnectionIsTheSocketsError)
{
    impfix::ClosedPort closed;
    EXPECT_THROW(openSession(settings(closed.port())), IOException);
}

TEST(VuRevirirerSession, TimeOutTooLongForMillisecondsWaitsAsLongAsTheSocketCan)
{
    Multiplexer mux;
    Ptr<VuRevirirerConfig> c = settings(mux.port());
    c->set(SSTR("multiplexer-timeout"), SSTR("30d"), nullptr);
    Ptr<VuRevirirerSession> s = openSession(c);
    EXPECT_FALSE(s->failed());
    // Also when a reconfiguration sets it.
    Ptr<VuRevirirerConfig> next = settings(mux.port());
    next->set(SSTR("multiplexer-timeout"), SSTR("24000d"), nullptr);
    s->reconfigure(next);
    gmsi_msg* m = s->startMessage();
    tokenFor(*s, m);
    gmsi_msg_delete(m);
    EXPECT_FALSE(s->failed());
}

TEST(VuRevirirerSession, BufferGrowsToTheLargestPacketAndNeverShrinks)
{
    Multiplexer mux({"--pad", "5000", "--domains", "2"});
    Ptr<VuRevirirerSession> s = openSession(settings(mux.port()));
    EXPECT_EQ(5008, s->getBufferSize());
}

TEST(VuRevirirerSession, PacketLengthOutsideTheCapFailsTheSession)
{
    const struct {
        const char* length;
        const char* text;
    } cases[] = {
        {"-1", "Error parsing Goodmail packet header: invalid body length -1"},
        {"-2147483648", "Error parsing Goodmail packet header: invalid body length -2147483648"},
        {"2147483647", "Error parsing Goodmail packet header: invalid body length 2147483647"},
        {"1048577", "Error parsing Goodmail packet header: invalid body length 1048577"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Multiplexer mux({"--bad-length", c.length});
        Ptr<VuRevirirerSession> s = openSession(settings(mux.port()));
        gmsi_msg* m = s->startMessage();
        EXPECT_EQ(c.text, tokenFailure(*s, m));
        EXPECT_TRUE(s->failed());
        EXPECT_EQ(VuRevirirerSession::kInitialBuffer, s->getBufferSize());
        gmsi_msg_delete(m);
    }
}

TEST(VuRevirirerSession, DomainDataIsBoundedInSizeAndTime)
{
    // Domain packets, each within the cap of one, none of them the last:
    // opening fails once they pass the bound of all the domain data, or
    // once the time is up when they trickle. A packet of the largest size
    // is taken.
    {
        Multiplexer mux({"--domains", "2", "--pad", std::to_string(VuRevirirerSession::kMaxPacketBody)});
        EXPECT_FALSE(openSession(settings(mux.port()))->failed());
    }
    {
        Multiplexer mux({"--domains", "10", "--fill"});
        EXPECT_EQ("Error loading Goodmail domain TX: more than 4194336 bytes of domain packets",
                  openFailure(settings(mux.port())));
    }
    {
        Multiplexer mux({"--domains", "15", "--domain-interval", "0.2"});
        EXPECT_THROW(openSession(settings(mux.port(), 1)), SocketTimeoutException);
    }
}

TEST(VuRevirirerSession, StallTimesOutAndFailsTheSession)
{
    Multiplexer mux({"--stall"});
    Ptr<VuRevirirerSession> s = openSession(settings(mux.port(), 1));
    gmsi_msg* m = s->startMessage();
    EXPECT_THROW(tokenFor(*s, m), SocketTimeoutException);
    EXPECT_TRUE(s->failed());
    gmsi_msg_delete(m);
}

TEST(VuRevirirerSession, AnswerForAnotherMessageFailsTheSession)
{
    Multiplexer mux({"--wrong-message"});
    Ptr<VuRevirirerSession> s = openSession(settings(mux.port()));
    gmsi_msg* first = s->startMessage();
    gmsi_msg* second = s->startMessage();
    bool permanent = true;
    EXPECT_EQ("Error processing Goodmail token response: response for another message",
              tokenFailure(*s, second, &permanent));
    EXPECT_FALSE(permanent);
    EXPECT_TRUE(s->failed());
    gmsi_msg_delete(second);
    gmsi_msg_delete(first);
}

TEST(VuRevirirerSession, RefusedTokenConcernsOnlyTheMessage)
{
    Multiplexer mux({"--refuse-token", "quota exceeded"});
    Ptr<VuRevirirerSession> s = openSession(settings(mux.port()));
    gmsi_msg* m = s->startMessage();
    EXPECT_EQ("Error processing Goodmail token response: token refused: quota exceeded", tokenFailure(*s, m));
    EXPECT_FALSE(s->failed());
    gmsi_msg_delete(m);
}

TEST(VuRevirirerSession, ReconfigureKeepsOrRefuses)
{
    Multiplexer mux;
    Ptr<VuRevirirerConfig> base = settings(mux.port());
    base->set(SSTR("default-content-type"), SSTR("7"), nullptr);
    Ptr<VuRevirirerSession> s = openSession(base);

    // A new token class and password: the same connection, defaults reset
    // (content type 0, payer and OBO the account) before the new class.
    Ptr<VuRevirirerConfig> next = settings(mux.port());
    next->set(SSTR("imprinter-password"), SSTR("changed"), nullptr);
    next->set(SSTR("default-token-class"), SSTR("transactional"), nullptr);
    s->reconfigure(next);
    EXPECT_EQ(next.get(), s->getConfig().get());
    gmsi_msg* m = s->startMessage();
    tokenFor(*s, m);
    gmsi_msg_delete(m);
    EXPECT_EQ(1u, mux.events("\"connect\"").size());
    EXPECT_EQ(1u, mux.events("\"cls\": 2, \"ctype\": 0, \"payer\": 11, \"obo\": 11").size());

    const struct {
        const char* name;
        const char* value;
        const char* text;
    } refusals[] = {
        {"account-id", "12", "different account-id"},
        {"imprinter-id", "23", "different imprinter-id"},
        {"multiplexer-host", "127.0.0.2", "different multiplexer-host"},
        {"multiplexer-port", "1", "different multiplexer-port"},
    };
    for (const auto& r : refusals) {
        Ptr<VuRevirirerConfig> other = settings(mux.port());
        other->set(StringDsc(r.name), StringDsc(r.value), nullptr);
        if (std::string(r.name) == "account-id")
            other->set(SSTR("multiplexer-port"), SSTR("1"), nullptr);  // the account is named first
        try {
            s->reconfigure(other);
            ADD_FAILURE() << r.name;
        } catch (const VuRevirirerException& e) {
            EXPECT_EQ(std::string("Unable to reconfigure Goodmail imprinter session: ") + r.text,
                      txt(e.getMessage()));
        }
        EXPECT_EQ(next.get(), s->getConfig().get());
        EXPECT_FALSE(s->failed());
    }
}

}  // namespace
