// The delivery agent's walk over mail hosts and addresses with a scripted
// client, a counting queue reader and hooks that record every call.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "delivery/SMTPDeliveryAgent.h"
#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpClientPeers.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "io/BinaryWriter.h"
#include "lib/status.h"
#include "spool/SpoolFile.h"

namespace {


// Eight upper-case digits with leading zeros, so 0x05010201 prints as "05010201" and can be
// compared as text with the expected bounce and "tq" records. The buffer has room for the digits
// and the terminator.
std::string hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// A client whose connections and messages follow a script.
class ScriptedSender : public SMTPEmailSender {
public:
    explicit ScriptedSender(SMTPSocket& s) : SMTPEmailSender(s) {}

    // Called for each connection attempt; throws to fail it.
    std::function<void(const SMTPHost& local, const SMTPHost& remote)> onConnect;
    // Called for each message; throws to fail it.
    std::function<void(const Ptr<OutboundEmail>&)> onSend;
    // Called before a message on an open connection; throws when out of step.
    std::function<void()> onCheck;

    void connect(const SMTPHost& local, const SMTPHost& remote, int timeoutMs) override
    {
        // The attempt and its time-out are recorded before the script can throw, so both lists
        // include failed attempts, while connections below counts the successful ones only.
        events.push_back("connect " + str(local.address.toString()) + ">" + str(remote.toString()));
        timeouts.push_back(timeoutMs);
        if (onConnect)
            onConnect(local, remote);
        // Reached only when the script did not throw. A failed attempt leaves the sender closed
        // and the hosts of the last good connection in place.
        _local = local;
        _remote = remote;
        _open = true;
        ++connections;
    }
    void send(const Ptr<OutboundEmail>& email) override
    {
        events.push_back("send");
        // Counted before the script runs, so a send that fails is included. The list starts with
        // one zero, which makes back() valid from the first call.
        ++sentOnConnection.back();
        if (onSend)
            onSend(email);
        // The acknowledgement is the message's only success. When onSend throws, the message keeps
        // no outcome and the reader takes it back at the commit.
        email->ackNextRecipient();
    }
    void checkInStep() override
    {
        // The check runs only on an open connection, so the first message after a connect does not
        // count as one.
        if (_open && onCheck)
            onCheck();
    }
    // Closing twice is allowed: the event is recorded only for an open connection, but each call
    // starts a new counter. This can leave zeros in sentOnConnection, which the rotation test
    // removes.
    void close() override
    {
        if (_open)
            events.push_back("close");
        _open = false;
        sentOnConnection.push_back(0);
    }
    bool isConnected() const override { return _open; }
    SMTPHost getLocalHost() const override { return _local; }
    SMTPHost getRemoteHost() const override { return _remote; }

    std::vector<std::string> events;
    std::vector<int> timeouts;
    std::vector<int> sentOnConnection{0};
    int connections = 0;

private:
    bool _open = false;
    SMTPHost _local, _remote;
};

// A queue of n one-recipient messages.
class CountingReader : public QueueReader {
public:
    explicit CountingReader(int n) : left(n) {}

    Ptr<VirtualMta const> getVirtualMta() const override { return nullptr; }
    void retryTransientFailures() override { ++retries; }
    bool hasMoreMessages() const override { return left > 0; }
    Ptr<OutboundEmail> getEmail(int, int flags) override
    {
        if (getEmailThrows)
            getEmailThrows();
        // The agent is expected to draw with flags 1 every time; a change there fails the test
        // that is running.
        EXPECT_EQ(1, flags);
        if (left == 0)
            return nullptr;
        --left;
        return Ptr<OutboundEmail>(smtpclient::email({"r@dest.test"}));
    }
    void updateMsgRate() override { ++msgRate; }
    // A message without an outcome goes back to the queue.
    void commit(const Ptr<OutboundEmail>& email) override
    {
        ++commits;
        // Three ways out: a success is counted, a failed message is gone, and one without either
        // goes back. In a run with one message, a try that fails and another that succeeds
        // therefore make two commits.
        if (email->getSuccRcptsCount() > 0)
            ++delivered;
        else if (!email->failed())
            ++left;
    }
    // Both bounce calls only record what they were given and leave the count of messages alone, so
    // the tests read the agent's decision from the record.
    void bounceAll(const ReportData& r, Ptr<ExtraAcctInfo> extra) override { record("all", r, extra); }
    void bounceExpired(const ReportData& r, Ptr<ExtraAcctInfo> extra) override { record("expired", r, extra); }

    void record(const char* kind, const ReportData& r, const Ptr<ExtraAcctInfo>& extra)
    {
        std::string line = std::string(kind) + " " + hex(r.status);
        if (!r.remoteMta.isEmpty())
            line += " " + str(r.remoteMta);
        // The extra information may be null or of another type; the cast then gives null and the
        // addresses are left out.
        if (auto* info = dynamic_cast<SMTPDeliveryAgent::ConnectExtraInfo*>(extra.get()))
            line += " from " + str(info->getFrom().toString()) + " to " + str(info->getTo().toString());
        bounces.push_back(line);
    }

    int left;
    int retries = 0;
    int msgRate = 0;
    int commits = 0;
    int delivered = 0;
    std::function<void()> getEmailThrows;
    std::vector<std::string> bounces;
};

// Replaces the agent's hooks with ones that record their calls or throw on demand. calls keeps the
// notices in order, tq the transient queue records, and the two counters show how many sources
// were taken and whether the permits balance.
class RecordingAgent : public SMTPDeliveryAgent {
public:
    explicit RecordingAgent(SMTPEmailSender& s) : SMTPDeliveryAgent(s) {}

    std::vector<std::string> calls;
    std::vector<std::string> tq;
    int sources = 0;
    int permitsOut = 0;
    bool permitRefused = false;
    std::function<void()> onConnectRate;

protected:
    SMTPHost nextLocalHost() override
    {
        // The n-th source has the address 10.0.0.n, so the address in an event tells how often the
        // agent had moved on by then.
        ++sources;
        return SMTPHost(SSTR("src.test"), IpAddress(StringDsc(("10.0.0." + std::to_string(sources)).c_str())), 0);
    }
    Ptr<Object> acquirePermit(const IpAddress&, const StringDsc& mx) override
    {
        // A refused permit throws before the counter moves, so there is nothing to give back.
        if (permitRefused)
            throw PermitUnavailableException(SSTR("limit reached"));
        ++permitsOut;
        calls.push_back("permit " + str(mx));
        return Ptr<Object>(new Object());
    }
    void releasePermit(Ptr<Object> permit) override
    {
        EXPECT_TRUE(permit);
        // Each permit handed out must come back here; the tests expect the counter to be zero
        // after a run, also when it ended with an exception.
        --permitsOut;
    }
    void updateConnectRate() override
    {
        // The hook stands at the point where the agent accounts for a new connection, so a test
        // can throw a pause or a rate limit from it.
        if (onConnectRate)
            onConnectRate();
    }
    bool failDueToBadSource(const Ptr<OutboundEmail>&, const SMTPHost&) override { return false; }
    void signalResolutionError(const StringDsc& text) override { calls.push_back("resolution " + str(text)); }
    void signalConnectError(const IOException& e, const SMTPHost&, const SMTPHost& to) override
    {
        calls.push_back("connectError " + str(e.toString()) + " to " + str(to.toString()));
    }
    void signalNonIOConnectError(const StringDsc& text, const SMTPHost&, const SMTPHost&) override
    {
        calls.push_back("nonIO " + str(text));
    }
    void signalError(const Exception& e, const SMTPHost&, const SMTPHost&) override
    {
        calls.push_back("error " + str(e.getMessage()));
    }
    void signalRateLimitException(const RateLimitException& e) override
    {
        calls.push_back("rate " + str(e.getMessage()));
    }
    // This form is for outcomes without a connection, such as a failed resolution. The other adds
    // "source>destination", so a record's text shows which of the two the agent chose.
    void writeTransientQueueAcct(const ReportData& r) override { tq.push_back(hex(r.status)); }
    void writeTransientQueueAcct(const ReportData& r, const SMTPHost& from, const SMTPHost& to) override
    {
        tq.push_back(hex(r.status) + " " + str(from.address.toString()) + ">" + str(to.address.toString()));
    }
};

// name:a1,a2;name2:a3 (ranks in order, port 0).
Ptr<MailhostList> hosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& spec, int port = 0)
{
    Ptr<MailhostList> list(new MailhostList());
    int rank = 0;
    for (const auto& [name, addresses] : spec) {
        // The rank rises with each host, so no two hosts share a preference and the walk follows
        // the order written in the test.
        Mailhost* h = new Mailhost(rank++, StringDsc(name.c_str()), port);
        for (const std::string& a : addresses)
            h->addAddress(IpAddress(StringDsc(a.c_str())));
        list->Append(h);
    }
    return list;
}

// The members depend on each other in the order of declaration: the channel uses the socket, the
// sender the channel and the agent the sender. Members are built in that order, so it must not be
// changed.
struct Env {
    Ptr<Socket> socket{new Socket()};
    SMTPSocket channel{socket};
    ScriptedSender sender{channel};
    RecordingAgent agent{sender};
    SMTPDeliveryAgent::Options options;
};

// Runs each resolution status with and without a route. For the first three the flag turns an
// immediate bounce of the queue into a transient error: 1010018 gives "all 05010201" without a
// route, but "expired 04010201" and a "tq" record with one. The last status is transient either
// way.
TEST(SmtpDeliveryAgentTest, DnsStatusesBecomeTheQueuesOutcome)
{
    struct Case {
        unsigned status;
        bool route;
        const char* bounce;
        std::vector<std::string> tq;
    } cases[] = {
        {1010018, false, "all 05010201", {}},
        {1010018, true, "expired 04010201", {"04010201"}},
        {1010019, false, "all 05040401", {}},
        {1010019, true, "expired 04040402", {"04040402"}},
        {1010020, false, "all 05040600", {}},
        {1010020, true, "expired 04040600", {"04040600"}},
        {1010022, false, "expired 04040401", {"04040401"}},
        {1010022, true, "expired 04040401", {"04040401"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.route ? " route" : ""));
        Env env;
        // A route makes resolution errors transient, so the flag is the opposite of the case's
        // field.
        env.options.dnsErrorsPermanent = !c.route;
        CountingReader reader(2);
        // A list made from a status alone has no hosts and carries only the failed resolution.
        env.agent.deliverEmail(reader, Ptr<MailhostList const>(new MailhostList(c.status)), env.options);
        EXPECT_EQ(std::vector<std::string>{c.bounce}, reader.bounces);
        EXPECT_EQ(c.tq, env.agent.tq);
        ASSERT_EQ(1u, env.agent.calls.size());
        EXPECT_EQ("resolution " + str(statusCode(c.status)) + " resolving domain", env.agent.calls[0]);
        EXPECT_EQ(0, env.sender.connections);
    }
}

// An implicit mail host is the domain itself, used when it has no MX record. With the option set,
// the queue is bounced before any connection although an address is there; without it, the message
// is delivered as usual.
TEST(SmtpDeliveryAgentTest, ImplicitMailHostWithBounceUponNoMx)
{
    for (bool bounce : {true, false}) {
        Env env;
        env.options.bounceUponNoMx = bounce;
        CountingReader reader(1);
        Ptr<MailhostList> list = hosts({{"dest.test", {"127.0.0.1"}}});
        list->_implicitMx = true;
        env.agent.deliverEmail(reader, list, env.options);
        if (bounce) {
            EXPECT_EQ(std::vector<std::string>{"all 05040401"}, reader.bounces);
            EXPECT_EQ(std::vector<std::string>{"resolution bounce-upon-no-mx set for queue, no MX records found"},
                      env.agent.calls);
            EXPECT_EQ(0, env.sender.connections);
        } else {
            EXPECT_EQ(1, reader.delivered);
            // The check for expired recipients also ends a run that delivered. With no error to
            // report, it uses the general status 04040700.
            EXPECT_EQ(std::vector<std::string>{"expired 04040700"}, reader.bounces);
        }
    }
}

TEST(SmtpDeliveryAgentTest, TimedOutAddressesAreEachTriedThenTheNextHost)
{
    Env env;
    env.options.connectionAttempts = 2;
    env.options.connectTimeout = 7;
    env.sender.onConnect = [](const SMTPHost&, const SMTPHost&) { throw SocketTimeoutException(); };
    CountingReader reader(1);
    env.agent.deliverEmail(reader,
                           hosts({{"mx1.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}}, {"mx2.test", {"192.0.2.9"}}}),
                           env.options);
    // Two attempts for each of three addresses, plus two for the single address of the second
    // host: 2 * 3 + 2 = 8. No connection opens, so there are no send or close events among them.
    EXPECT_EQ(8, static_cast<int>(env.sender.events.size()));
    EXPECT_EQ("connect 10.0.0.1>mx1.test (192.0.2.1)", env.sender.events[0]);
    EXPECT_EQ("connect 10.0.0.1>mx1.test (192.0.2.1)", env.sender.events[1]);
    EXPECT_EQ("connect 10.0.0.1>mx1.test (192.0.2.3)", env.sender.events[5]);
    EXPECT_EQ("connect 10.0.0.2>mx2.test (192.0.2.9)", env.sender.events[6]);
    // The option is in seconds and the sender takes milliseconds, so 7 becomes 7000.
    EXPECT_EQ(7000, env.sender.timeouts[0]);
    ASSERT_EQ(8u, env.agent.tq.size());
    EXPECT_EQ("04040100 10.0.0.1>192.0.2.1", env.agent.tq[0]);
    EXPECT_EQ(1, reader.retries);
    // The message was not sent; it is committed without an outcome.
    EXPECT_EQ(2, reader.commits);
    EXPECT_EQ(0, reader.delivered);
    // The error kept for the expired recipients is the latest one, from the second host, with that
    // host's source and address.
    EXPECT_EQ(std::vector<std::string>{"expired 04040100 mx2.test (192.0.2.9) from 10.0.0.2 to 192.0.2.9"},
              reader.bounces);
    EXPECT_EQ(0, env.agent.permitsOut);
}

TEST(SmtpDeliveryAgentTest, ASourceThatCannotBeBoundFailsEachAttemptLikeARefusedConnection)
{
    Env env;
    env.options.connectionAttempts = 2;
    bool gone = true;
    // The flag is captured by reference, so clearing it later changes the behaviour of the same
    // sender.
    env.sender.onConnect = [&gone](const SMTPHost& local, const SMTPHost&) {
        if (gone)
            throw BindException(local.address, 0, EADDRNOTAVAIL);
    };
    CountingReader reader(1);
    env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1", "192.0.2.2"}}}), env.options);
    // Each attempt is one told failure and one "tq" record from its source.
    EXPECT_EQ((std::vector<std::string>{"04040100 10.0.0.1>192.0.2.1", "04040100 10.0.0.1>192.0.2.1",
                                        "04040100 10.0.0.1>192.0.2.2", "04040100 10.0.0.1>192.0.2.2"}),
              env.agent.tq);
    int told = 0;
    // The list also holds permit entries, so only the two expected texts are counted. The
    // comparison adds 1 for a match: two attempts on two addresses make 4.
    for (const std::string& c : env.agent.calls)
        told += c == "connectError Error binding socket to 10.0.0.1:0, status = EADDRNOTAVAIL to mx1.test (192.0.2.1)" ||
                c == "connectError Error binding socket to 10.0.0.1:0, status = EADDRNOTAVAIL to mx1.test (192.0.2.2)";
    EXPECT_EQ(4, told);
    // The recipients stay for a retry with the failure as last error.
    EXPECT_EQ(0, reader.delivered);
    EXPECT_EQ(std::vector<std::string>{"expired 04040100 mx1.test (192.0.2.2) from 10.0.0.1 to 192.0.2.2"},
              reader.bounces);

    // Once the address is back, the next run delivers.
    gone = false;
    // A new reader is used because the first one's counters and records have been checked already;
    // the agent and the sender go on as they are.
    CountingReader again(1);
    env.agent.deliverEmail(again, hosts({{"mx1.test", {"192.0.2.1"}}}), env.options);
    EXPECT_EQ(1, again.delivered);
}

TEST(SmtpDeliveryAgentTest, ASuccessfulConnectionResetsTheLastError)
{
    Env env;
    // Only the first address refuses, so the same host is reached at its second address within the
    // run.
    env.sender.onConnect = [](const SMTPHost&, const SMTPHost& remote) {
        if (remote.address == IpAddress(SSTR("192.0.2.1")))
            throw ConnectException(111);
    };
    CountingReader reader(1);
    env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1", "192.0.2.2"}}}), env.options);
    EXPECT_EQ(1, reader.delivered);
    // The failure at the first address is in the "tq" record, but the final check uses the general
    // 04040700: once a connection opens, the earlier error no longer describes the queue.
    EXPECT_EQ(std::vector<std::string>{"expired 04040700"}, reader.bounces);
    EXPECT_EQ(std::vector<std::string>{"04040100 10.0.0.1>192.0.2.1"}, env.agent.tq);
}

// Runs each kind of failure on the first host, which has two addresses, with a second host that
// accepts. The number of attempts shows how far the agent moved: 2 means straight to the next
// host, 3 means the other address first, and 1 means that the whole queue was bounced.
TEST(SmtpDeliveryAgentTest, GreetingFailuresAndTheirOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(const SMTPHost&)> fail;
        bool bounce5xx;
        int connections;         // before the second host accepts
        const char* bounce;      // reader's bounce record
        const char* tq;          // first tq record, or ""
    } cases[] = {
        {"4xx greeting: next host", [](const SMTPHost& r) {
             throw SMTPServiceUnavailableException(SSTR("451 busy"), r, ReportData(0x04030200u, r, SSTR("451 busy")));
         }, true, 2, "expired 04040700", "04030200 10.0.0.1>192.0.2.1"},
        {"420 greeting: next address", [](const SMTPHost& r) { throw Smtp420GreetingException(SSTR("420 wait"), r); },
         true, 3, "expired 04040700", "04000000 10.0.0.1>192.0.2.1"},
        {"5xx greeting without bounce: 4.3.2", [](const SMTPHost& r) {
             throw SMTPServiceDeniedException(SSTR("554 go away"), r);
         }, false, 2, "expired 04040700", "04030200 10.0.0.1>192.0.2.1"},
        {"5xx greeting with bounce: queue bounces", [](const SMTPHost& r) {
             throw SMTPServiceDeniedException(SSTR("554 go away"), r);
         }, true, 1, "all 05030200 mx1.test (192.0.2.1) from 10.0.0.1 to 192.0.2.1", ""},
        {"protocol error: next host", [](const SMTPHost& r) {
             throw SMTPProtocolException(r, SSTR("bad"), SSTR("999 what"));
         }, true, 2, "expired 04040700", "04050000 10.0.0.1>192.0.2.1"},
        {"skip-mx: next host", [](const SMTPHost& r) { throw SkipMxException(SSTR("450 skip"), r); }, true, 2,
         "expired 04040700", "04000000 10.0.0.1>192.0.2.1"},
        {"bounce-queue: queue bounces", [](const SMTPHost& r) { throw BounceQueueException(SSTR("550 no"), r); },
         true, 1, "all 05000000", ""},
        {"other I/O failure: next address", [](const SMTPHost&) { throw IOException(SSTR("reset"), 104); }, true, 3,
         "expired 04040700", "04040200 10.0.0.1>192.0.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.options.bounceUpon5xxGreeting = c.bounce5xx;
        auto fail = c.fail;
        env.sender.onConnect = [fail](const SMTPHost&, const SMTPHost& remote) {
            // Both addresses of the first host fail alike, so trying the second address does not
            // hide the move to the next host.
            if (remote.hostName == SSTR("mx1.test"))
                fail(remote);
        };
        CountingReader reader(1);
        env.agent.deliverEmail(reader,
                               hosts({{"mx1.test", {"192.0.2.1", "192.0.2.2"}}, {"mx2.test", {"192.0.2.9"}}}),
                               env.options);
        int expectedConnections = c.connections;
        // The time-out list has an entry for each attempt, including those that threw; the
        // sender's connections counter would miss the failures.
        EXPECT_EQ(expectedConnections, static_cast<int>(env.sender.timeouts.size()));
        ASSERT_EQ(1u, reader.bounces.size());
        // Compares the start of the record only, as the cases leave out the host and addresses
        // where these are not the point.
        EXPECT_EQ(0u, reader.bounces[0].rfind(c.bounce, 0)) << reader.bounces[0];
        // An empty expectation belongs to the cases that bounce the whole queue; these must write
        // no transient record at all.
        if (*c.tq) {
            ASSERT_FALSE(env.agent.tq.empty());
            EXPECT_EQ(c.tq, env.agent.tq[0]);
        } else {
            EXPECT_TRUE(env.agent.tq.empty());
        }
        EXPECT_EQ(0, env.agent.permitsOut);
    }
}

// Sends five messages with different limits. With 2 per connection they go out as 2, 2 and 1,
// which takes three connections and three sources; -1 sets no limit, so one connection carries all
// five.
TEST(SmtpDeliveryAgentTest, MessagesPerConnectionAndSourceRotation)
{
    struct Case {
        int perConnection;
        std::vector<int> perConnectionSent;
        int sources;
    } cases[] = {
        {2, {2, 2, 1}, 3},
        {-1, {5}, 1},
        {1, {1, 1, 1, 1, 1}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perConnection);
        Env env;
        env.options.maxMsgPerConnection = c.perConnection;
        CountingReader reader(5);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1", "192.0.2.2"}}}), env.options);
        EXPECT_EQ(5, reader.delivered);
        EXPECT_EQ(5, reader.msgRate);
        std::vector<int> sent = env.sender.sentOnConnection;
        // Takes out the zero counters that close adds, leaving one entry for each connection that
        // carried messages.
        sent.erase(std::remove(sent.begin(), sent.end(), 0), sent.end());
        EXPECT_EQ(c.perConnectionSent, sent);
        EXPECT_EQ(c.sources, env.agent.sources);
        // The remote address stays; the source advances.
        int n = 0;
        for (const std::string& e : env.sender.events)
            if (e.rfind("connect ", 0) == 0) {
                ++n;
                // The n-th connection must come from the n-th source but go to the first address
                // again: reaching the message limit is no failure of the remote address.
                EXPECT_EQ("connect 10.0.0." + std::to_string(n) + ">mx1.test (192.0.2.1)", e);
            }
        EXPECT_EQ(0, env.agent.permitsOut);
    }
}

TEST(SmtpDeliveryAgentTest, EmptyQueuesAndTracedConnections)
{
    {
        Env env;
        CountingReader reader(0);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}, {"mx2.test", {"192.0.2.2"}}}), env.options);
        EXPECT_EQ(0, env.sender.connections);
        // A source is taken before the agent finds the queue empty. The second host would have
        // taken another, so a count of one shows that the walk stopped at the first.
        EXPECT_EQ(1, env.agent.sources);
    }
    {
        Env env;
        // A traced connection is made even when there is nothing to send. The first host refuses,
        // the second accepts, and the walk ends there without trying the third.
        env.options.tracedConnection = true;
        env.sender.onConnect = [](const SMTPHost&, const SMTPHost& r) {
            if (r.hostName == SSTR("mx1.test"))
                throw ConnectException(111);
        };
        CountingReader reader(0);
        env.agent.deliverEmail(
            reader, hosts({{"mx1.test", {"192.0.2.1"}}, {"mx2.test", {"192.0.2.2"}}, {"mx3.test", {"192.0.2.3"}}}),
            env.options);
        EXPECT_EQ(1, env.sender.connections);
        // Index 1 follows the failed attempt on the first host, and the new host comes with a new
        // source.
        EXPECT_EQ("connect 10.0.0.2>mx2.test (192.0.2.2)", env.sender.events[1]);
        EXPECT_EQ("close", env.sender.events.back());
    }
}

TEST(SmtpDeliveryAgentTest, MessagesLeftAfterTheLastHostEndTheWalk)
{
    Env env;
    int sends = 0;
    // The first message is delivered and the second skips the host. The second returns to the
    // queue without an outcome, so 4 - 1 = 3 are left after two commits.
    env.sender.onSend = [&sends](const Ptr<OutboundEmail>&) {
        if (++sends == 2)
            throw SkipMxException(SSTR("421 later"), SMTPHost(SSTR("mx1.test"), IpAddress(SSTR("192.0.2.1"))));
    };
    CountingReader reader(4);
    env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}}), env.options);
    // The host that was skipped is not connected to again in the same run, and there is no other,
    // so the remaining messages wait.
    EXPECT_EQ(1, env.sender.connections);
    EXPECT_EQ(2, reader.commits);
    EXPECT_EQ(3, reader.left);
    EXPECT_EQ(std::vector<std::string>{"expired 04000000 mx1.test (192.0.2.1) from 10.0.0.1 to 192.0.2.1"},
              reader.bounces);
}

TEST(SmtpDeliveryAgentTest, PortPermitPauseAndRateLimit)
{
    {
        Env env;
        CountingReader reader(1);
        try {
            // 70000 is above 65535, the highest TCP port. This error leaves deliverEmail as an
            // exception instead of counting against the host.
            env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}}, 70000), env.options);
            FAIL() << "no exception";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ("TCP port out of range", str(e.getMessage()));
        }
        EXPECT_EQ(0, env.agent.permitsOut);
    }
    {
        Env env;
        env.agent.permitRefused = true;
        CountingReader reader(1);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}, {"mx2.test", {"192.0.2.2"}}}), env.options);
        EXPECT_EQ(0, env.sender.connections);
        ASSERT_EQ(2u, env.agent.calls.size());
        // A refused permit is told as an error other than I/O, once for each of the two hosts, so
        // the walk goes on after the first.
        EXPECT_EQ("nonIO Unable to connect: limit reached", env.agent.calls[0]);
    }
    {
        Env env;
        env.agent.onConnectRate = [] { throw QueuePausedException(); };
        CountingReader reader(2);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}, {"mx2.test", {"192.0.2.2"}}}), env.options);
        EXPECT_EQ(0, env.sender.connections);
        // One commit for two hosts: the pause ends the whole run, and the message drawn goes back
        // without a try at the second host.
        EXPECT_EQ(1, reader.commits);
        EXPECT_EQ(std::vector<std::string>{"expired 04040700"}, reader.bounces);
        EXPECT_EQ(0, env.agent.permitsOut);
    }
    {
        Env env;
        int connects = 0;
        env.agent.onConnectRate = [&connects] {
            // With one message per connection, the second message needs a new connection and meets
            // the limit there. It has been drawn by then, so it is committed too: two commits, one
            // delivery.
            if (++connects == 2)
                throw RateLimitException(SSTR("connect rate limit reached"));
        };
        env.options.maxMsgPerConnection = 1;
        CountingReader reader(3);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}}), env.options);
        EXPECT_EQ(1, reader.delivered);
        EXPECT_EQ(2, reader.commits);
        EXPECT_FALSE(env.sender.isConnected());
        EXPECT_EQ("rate connect rate limit reached", env.agent.calls.back());
        // Neither the rate limit nor the pause above is kept as a delivery error, so the final
        // check uses the general status.
        EXPECT_EQ(std::vector<std::string>{"expired 04040700"}, reader.bounces);
    }
}

// Fails the first of three messages after the connection is open. The first three kinds give up
// only the connection, and the rest goes over a second one; an unavailable service gives up the
// host, so with a single host there is no second connection.
TEST(SmtpDeliveryAgentTest, FailuresOnAnOpenConnection)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        int connections;  // over three messages on one host
        const char* lastError;
    } cases[] = {
        // The reconnection resets the last error.
        {"time-out: next message reconnects", [] { throw SocketTimeoutException(); }, 2, "04040700"},
        {"too many recipient errors: reconnect", [] { throw TooManyRecipientErrorsException(3); }, 2, "04040700"},
        {"spool failure: reconnect", [] { throw SpoolFileIOException(SSTR("bad"), 5); }, 2, "04040700"},
        {"service unavailable: host left", [] {
             throw SMTPServiceUnavailableException(CString("gone"), ReportData(0x04030200u, StringDsc(), StringDsc()));
         }, 1, "04030200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        auto fail = c.fail;
        int n = 0;
        env.sender.onSend = [fail, &n](const Ptr<OutboundEmail>&) {
            // Only the first send fails, so any further connection is due to that one failure.
            if (++n == 1)
                fail();
        };
        CountingReader reader(3);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}}), env.options);
        EXPECT_EQ(c.connections, env.sender.connections);
        ASSERT_EQ(1u, reader.bounces.size());
        EXPECT_EQ(0u, reader.bounces[0].rfind(std::string("expired ") + c.lastError, 0)) << reader.bounces[0];
        EXPECT_FALSE(env.sender.isConnected());
    }
}

TEST(SmtpDeliveryAgentTest, AReplyOutOfStepClosesTheConnectionBeforeTheNextMessage)
{
    Env env;
    int checks = 0;
    // The first message follows the connect without a check. The check before the second message
    // throws, the message goes over a new connection, and the check before the third passes, which
    // makes two checks in all.
    env.sender.onCheck = [&env, &checks] {
        if (++checks == 1)
            throw SMTPProtocolException(env.sender.getRemoteHost(), SSTR("Reply received while none was awaited"),
                                        SSTR("250 2.0.0 queued two"));
    };
    CountingReader reader(3);
    env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}}), env.options);
    EXPECT_EQ((std::vector<std::string>{"connect 10.0.0.1>mx1.test (192.0.2.1)", "send", "close",
                                        "connect 10.0.0.1>mx1.test (192.0.2.1)", "send", "send", "close"}),
              env.sender.events);
    // The second message had not been sent when the check failed, so it is delivered on the new
    // connection and not lost.
    EXPECT_EQ(3, reader.delivered);
    EXPECT_EQ(2, checks);
    // The permit belongs to the connection, so the reconnection takes a new one.
    EXPECT_EQ((std::vector<std::string>{"permit mx1.test", "error Reply received while none was awaited",
                                        "permit mx1.test"}),
              env.agent.calls);
    // Nothing failed: no "tq" record, and the last error stays.
    EXPECT_TRUE(env.agent.tq.empty());
    EXPECT_EQ(std::vector<std::string>{"expired 04040700"}, reader.bounces);
}

TEST(SmtpDeliveryAgentTest, ExpiredRecipientsAreBouncedDuringTheRunWhenDue)
{
    // Interval 0: after every message that leaves more behind, and at the
    // end; negative: only at the end.
    for (auto [interval, bounces] : {std::pair{0, 3u}, std::pair{-1, 1u}, std::pair{600, 1u}}) {
        SCOPED_TRACE(interval);
        Env env;
        env.options.expiryCheckInterval = interval;
        CountingReader reader(3);
        env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}}), env.options);
        EXPECT_EQ(3, reader.delivered);
        EXPECT_EQ(bounces, reader.bounces.size());
    }
}

TEST(SmtpDeliveryAgentTest, AnInterruptionEndsTheRunQuietly)
{
    Env env;
    env.sender.onSend = [](const Ptr<OutboundEmail>&) { throw InterruptedIOException(SSTR("I/O interrupted")); };
    CountingReader reader(2);
    env.agent.deliverEmail(reader, hosts({{"mx1.test", {"192.0.2.1"}}, {"mx2.test", {"192.0.2.2"}}}), env.options);
    // An interruption also skips the final check for expired recipients, which the other endings
    // of a run make. The second host is not tried either.
    EXPECT_TRUE(reader.bounces.empty());
    // The interrupted message is still committed, so it returns to the queue, and the permit and
    // the connection are given up.
    EXPECT_EQ(1, reader.commits);
    EXPECT_EQ(0, env.agent.permitsOut);
    EXPECT_FALSE(env.sender.isConnected());
}

TEST(SmtpDeliveryAgentTest, ConnectExtraInfoFields)
{
    SMTPDeliveryAgent::ConnectExtraInfo info(IpAddress(SSTR("10.0.0.1")), IpAddress(SSTR("192.0.2.7")));
    RecordingProcessor p;
    info.writeNewAcct(p);
    EXPECT_EQ((std::vector<std::string>{"dlvFrom=10.0.0.1", "dlvTo=192.0.2.7"}), p.lines);
    // The announced length must match what is written: two fields, each with the four bytes of an
    // IPv4 address.
    EXPECT_EQ(static_cast<int>(BinaryWriter::fieldLength(96, 4) + BinaryWriter::fieldLength(89, 4)),
              info.getAcctLength());
}

}  // namespace
