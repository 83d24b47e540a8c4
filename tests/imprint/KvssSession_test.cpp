// The KVSS session against the scripted stand-in server: the opening
// transcript with authentication, the command list, every refusal with its
// text, the key kept out of texts and traces, an early close and a stall.
#include "imprint/KvssSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imprint/ImprintFixture.h"
#include "imprint/KvssException.h"
#include "net/SocketEOFException.h"
#include "net/SocketException.h"

namespace {

using impfix::KvssServer;
using impfix::kvssSettings;
using impfix::openKvssSession;
using impfix::txt;
using Lines = std::vector<std::string>;

// What opening throws: "KVSS <message>" for a KvssException (whose mark is
// checked: never permanent), "IO <toString>" for another IOException, ""
// when it opens.
std::string openFailure(Ptr<KvssConfig const> config)
{
    try {
        openKvssSession(config);
    } catch (const KvssException& e) {
        EXPECT_FALSE(e.isPermanent());
        EXPECT_EQ(StatusKvssError, e.getStatus());
        return "KVSS " + txt(e.toString());
    } catch (const IOException& e) {
        return "IO " + txt(e.toString());
    }
    return "";
}

TEST(KvssSession, OpensWithCommandListKeyThenEntityAndQuits)
{
    KvssServer server({"--greeting", "+ok hello", "--key", "k3y", "--entity", "ent"});
    Ptr<KvssSession> s = openKvssSession(kvssSettings(server.port(), 10, "k3y", "ent"));
    for (const char* name : {"a", "D", "rs", "S", "C", ".f", "KVK", "KVE"})
        EXPECT_TRUE(s->hasCommand(name)) << name;
    EXPECT_FALSE(s->hasCommand("R"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), txt(s->getServer()));
    s->close();
    EXPECT_EQ((Lines{"CMDLIST", "KVKk3y", "KVEent", "QUIT"}), server.transcript());
    EXPECT_TRUE(server.events("out-of-order").empty());
}

TEST(KvssSession, AuthenticationOnlyWhenConfiguredAndListed)
{
    {
        // Nothing configured: no authentication command.
        KvssServer server;
        openKvssSession(kvssSettings(server.port()))->close();
        EXPECT_EQ((Lines{"CMDLIST", "QUIT"}), server.transcript());
    }
    {
        // A key, but the server does not list KVK: nothing is sent for it.
        KvssServer server({"--cmdlist", "+OK A,.F,KVE"});
        openKvssSession(kvssSettings(server.port(), 10, "k3y", "ent"))->close();
        EXPECT_EQ((Lines{"CMDLIST", "KVEent", "QUIT"}), server.transcript());
    }
    {
        // Any answer but -ERR accepts, even an empty line.
        KvssServer server({"--answer", "KVK=", "--answer", "KVE=200 fine"});
        openKvssSession(kvssSettings(server.port(), 10, "k3y", "ent"))->close();
        EXPECT_EQ((Lines{"CMDLIST", "KVKk3y", "KVEent", "QUIT"}), server.transcript());
    }
}

TEST(KvssSession, RefusalsWhileOpening)
{
    const struct {
        std::vector<std::string> options;
        const char* key;
        const char* entity;
        std::string failure;  // after "KVSS 127.0.0.1:<port>"
    } cases[] = {
        {{"--greeting", "OK ready"}, nullptr, nullptr, "'s initial greeting was \"OK ready\""},
        {{"--answer", "CMDLIST=-ERR 500 no"}, nullptr, nullptr, " replied with \"-ERR 500 no\" to \"CMDLIST\""},
        {{"--cmdlist", "+OK A,D,RS"}, nullptr, nullptr, " doesn't support \".F\""},
        // Blanks after the commas belong to the names.
        {{"--cmdlist", "+OK A, .F"}, nullptr, nullptr, " doesn't support \".F\""},
        {{"--cmdlist", "+OK"}, nullptr, nullptr, " doesn't support \".F\""},
        // The key is named by its command word alone.
        {{"--key", "right"}, "wrong-key", nullptr, " replied with \"-ERR 401 not authorised\" to \"KVK\""},
        {{"--entity", "right"}, nullptr, "other", " replied with \"-ERR 401 not authorised\" to \"KVEother\""},
    };
    for (const auto& c : cases) {
        KvssServer server(c.options);
        SCOPED_TRACE(c.failure);
        const std::string got = openFailure(kvssSettings(server.port(), 10, c.key, c.entity));
        EXPECT_EQ("KVSS KVSS 127.0.0.1:" + std::to_string(server.port()) + c.failure, got);
        EXPECT_EQ(std::string::npos, got.find("wrong-key"));
    }
}

TEST(KvssSession, KeyStaysOutOfTheDataTrace)
{
    KvssServer server({"--key", "k3y-secret"});
    Ptr<impfix::RecordingSink> trace(new impfix::RecordingSink());
    Ptr<KvssSession> s = openKvssSession(kvssSettings(server.port(), 10, "k3y-secret", "ent"), trace);
    s->sendLine("Aa@b.test");
    EXPECT_EQ("+OK", txt(s->recvLine()));
    s->close();
    EXPECT_EQ((Lines{"CMDLIST", "KVKk3y-secret", "KVEent", "Aa@b.test", "QUIT"}), server.transcript());
    const std::string traced = trace->text();
    EXPECT_NE(std::string::npos, traced.find("CMDLIST")) << traced;
    EXPECT_NE(std::string::npos, traced.find("KVEent")) << traced;
    EXPECT_EQ(std::string::npos, traced.find("k3y-secret")) << traced;
    // Four writes traced: CMDLIST, KVE, A and QUIT; the KVK line is not.
    size_t writes = 0;
    for (size_t at = traced.find("<<< wr"); at != std::string::npos; at = traced.find("<<< wr", at + 1))
        ++writes;
    EXPECT_EQ(4u, writes) << traced;
    // Nor in the hexadecimal column ("k3y" in either case).
    EXPECT_EQ(std::string::npos, traced.find("6b3379")) << traced;
    EXPECT_EQ(std::string::npos, traced.find("6B3379")) << traced;
}

TEST(KvssSession, ClosedConnectionStallAndRefusedPort)
{
    {
        KvssServer server({"--close-at-once"});
        EXPECT_EQ("IO Error: connection closed by the remote host", openFailure(kvssSettings(server.port())));
    }
    {
        KvssServer server({"--stall", "CMDLIST"});
        try {
            openKvssSession(kvssSettings(server.port(), 1));
            ADD_FAILURE() << "opened";
        } catch (const SocketTimeoutException&) {
        }
    }
    impfix::ClosedPort closed;
    EXPECT_EQ(0u, openFailure(kvssSettings(closed.port())).find("IO ")) << openFailure(kvssSettings(closed.port()));
}

TEST(KvssSession, CommandListIsSplitAtCommasWithoutTrimming)
{
    const struct {
        const char* reply;
        Lines names;
    } cases[] = {
        {"+OK A,D,RS,.F", {"A", "D", "RS", ".F"}},
        {"+OK   A, D", {"A", " D"}},
        {"+OK A,,B,", {"A", "", "B"}},
        {"+OK", {}},
        {"+OK ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Ptr<StringSet> set = KvssSession::parseCommandList(c.reply);
        EXPECT_EQ(static_cast<int>(c.names.size()), set->size());
        for (const std::string& n : c.names)
            EXPECT_TRUE(set->contains(StringDsc(n.c_str()))) << "[" << n << "]";
    }
}

}  // namespace
