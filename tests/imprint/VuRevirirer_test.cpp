// The message imprinter on a session with the stand-in multiplexer: what the
// kit is given, the header lines and recipient that come back, the token
// fields to drop, the no-token and Sender cases, the call order.
#include "imprint/VuRevirirer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "imprint/ImprintFixture.h"

namespace {

using impfix::Multiplexer;
using impfix::openSession;
using impfix::RecordingSink;
using impfix::settings;
using impfix::txt;

struct Result {
    std::string added;
    std::set<std::string> removed;
    std::string recipient;
};

Result imprint(Ptr<VuRevirirerSession> session, const char* rcpt, const std::string& message,
               Ptr<TraceSink> trace = nullptr)
{
    VuRevirirer v(session);
    v.setTraceSink(trace);
    v.setRecipient(CString(rcpt));
    // In two pieces, cut inside a line.
    size_t half = message.size() / 2;
    v.write(StringDsc(message.data(), static_cast<int32_t>(half)));
    v.write(StringDsc(message.data() + half, static_cast<int32_t>(message.size() - half)));
    v.flush();
    Result r;
    Ptr<StringSet const> removed = v.getHeadersToRemove();
    for (auto it = removed->iterator(); it->hasNext();)
        r.removed.insert(txt(it->next()));
    r.added = txt(v.getHeadersToAdd());
    r.recipient = txt(v.getRecipient());
    return r;
}

// What imprinting throws: "<P|T> <message>" by the permanent flag.
std::string failure(Ptr<VuRevirirerSession> session, const std::string& message)
{
    try {
        imprint(session, "u@imp.test", message);
    } catch (const VuRevirirerException& e) {
        return std::string(e.isPermanent() ? "P " : "T ") + txt(e.getMessage());
    }
    return "";
}

TEST(VuRevirirer, ImprintsWithTheIssuedHeadersAndDropsTokenFields)
{
    Multiplexer mux({"--map", "imp.test=imp-target.test"});
    Ptr<VuRevirirerSession> session = openSession(settings(mux.port()));
    Result r = imprint(session, "Joe.Doe@IMP.Test",
                       "From: a@x.test\r\nX-TokenInfo-TokenClass: transactional\r\nX-GoodmailSystems-Old: 1\r\n"
                       "X-TokenInfo: stays\r\nSubject: hi\r\n\r\nbody\r\n");
    // The kit is given the domain in lower case, the local part as it was;
    // the copy carries the address the kit settles on.
    EXPECT_EQ(1u, mux.events("\"rcpt\": \"Joe.Doe@imp.test\"").size());
    EXPECT_EQ(1u, mux.events("\"cls\": 2").size());
    EXPECT_EQ("Joe.Doe@imp-target.test", r.recipient);
    EXPECT_EQ((std::set<std::string>{"X-TokenInfo-TokenClass", "X-GoodmailSystems-Old"}), r.removed);
    EXPECT_EQ(0u, r.added.find("X-Imprint-Token: v=1; a=11; m=1; c=2; t=-1; p=-1; o=-1; h=")) << r.added;
    EXPECT_NE(std::string::npos, r.added.find("\r\nX-Imprint-Info: stand-in multiplexer\r\n")) << r.added;
    EXPECT_EQ(r.added.size() - 2, r.added.find("\r\n", r.added.size() - 2));
}

TEST(VuRevirirer, SameContentSameDigestAnyCutOfTheWrites)
{
    Multiplexer mux;
    Ptr<VuRevirirerSession> session = openSession(settings(mux.port()));
    const std::string text = "Subject: s\r\nTo: t@x.test\r\n\r\nline 1\r\nline 2\r\n";
    Result a = imprint(session, "u@imp.test", text);
    // The same message with LF line ends reaches the kit the same way.
    std::string lf = "Subject: s\nTo: t@x.test\n\nline 1\nline 2\n";
    Result b = imprint(session, "u@imp.test", lf);
    auto digest = [](const std::string& added) { return added.substr(added.find("h="), 18); };
    EXPECT_EQ(digest(a.added), digest(b.added));
    Result c = imprint(session, "u@imp.test", "Subject: s\r\nTo: t@x.test\r\n\r\nline 1\r\nline 3\r\n");
    EXPECT_NE(digest(a.added), digest(c.added));
}

TEST(VuRevirirer, NoTokenSenderAndBadValues)
{
    Multiplexer mux;
    Ptr<VuRevirirerSession> session = openSession(settings(mux.port()));
    // X-TokenInfo-NoToken in any case: no request, nothing added, the
    // recipient unchanged; token fields still dropped.
    Result r = imprint(session, "U@IMP.test", "x-tokeninfo-notoken: 1\r\nX-TokenInfo-OBO: 5\r\nSender: s@x.test\r\n\r\n");
    EXPECT_EQ("", r.added);
    EXPECT_EQ("U@IMP.test", r.recipient);
    EXPECT_EQ((std::set<std::string>{"x-tokeninfo-notoken", "X-TokenInfo-OBO"}), r.removed);
    EXPECT_TRUE(mux.events("\"token\"").empty());

    EXPECT_EQ("P Error: the Sender and X-Sender headers may not be used with Goodmail imprinting",
              failure(session, "Subject: a\r\nsender: s@x.test\r\n\r\nbody\r\n"));
    EXPECT_EQ("P Error: the Sender and X-Sender headers may not be used with Goodmail imprinting",
              failure(session, "X-Sender: s@x.test"));
    EXPECT_EQ("T Error passing header to Goodmail imprinter: invalid value of X-TokenInfo-PayerId",
              failure(session, "X-TokenInfo-PayerId: lots\r\n\r\n"));
    // A field longer than the header parser keeps fails the message only.
    std::string longField = "X-Long: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\nbody\r\n";
    EXPECT_EQ(0u, failure(session, longField).find("T Error passing header to Goodmail imprinter: "));
    EXPECT_TRUE(mux.events("\"token\"").empty());
    EXPECT_FALSE(session->failed());
}

TEST(VuRevirirer, IssuedValuesWithBareLineEndsGetCrLf)
{
    Multiplexer mux({"--bare-lf"});
    Ptr<VuRevirirerSession> session = openSession(settings(mux.port()));
    // An empty body still gives the kit the line end after the header.
    Result r = imprint(session, "u@imp.test", "Subject: only header");
    EXPECT_NE(std::string::npos, r.added.find("\r\nX-Imprint-Info: line one\r\n line two\r\n")) << r.added;
    EXPECT_EQ(std::string::npos, r.added.find("\r\n\r\n"));
}

TEST(VuRevirirer, TraceAndCallOrder)
{
    Multiplexer mux;
    Ptr<VuRevirirerSession> session = openSession(settings(mux.port()));
    Ptr<RecordingSink> sink(new RecordingSink());
    VuRevirirer v(session);
    v.setTraceSink(sink);
    EXPECT_THROW(v.write(SSTR("x")), IllegalStateException);
    EXPECT_THROW(v.getRecipient(), IllegalStateException);
    EXPECT_THROW(v.getHeadersToAdd(), IllegalStateException);
    v.setTokenClass(CString("test"));
    v.setRecipient(CString("u@imp.test"));
    EXPECT_THROW(v.setPayerId(CString("3")), IllegalStateException);
    v.write(SSTR("Subject: t\r\n\r\nb\r\n"));
    std::string first = txt(v.getHeadersToAdd());
    EXPECT_EQ(first, txt(v.getHeadersToAdd()));
    EXPECT_EQ(1u, mux.events("\"token\"").size());
    EXPECT_EQ(1u, mux.events("\"cls\": 500").size());
    EXPECT_THROW(v.write(SSTR("more")), IllegalStateException);
    std::string t = sink->text();
    for (const char* part : {"--- begin imprinting\n... passing settings", "... settings done\n<<< recipient (10 bytes)",
                             ">>> new recipient (10 bytes)", "<<< addHeader name (7 bytes)",
                             "<<< addBodyChunk (2 bytes)", ">>> new header name (15 bytes)", "--- done imprinting"})
        EXPECT_NE(std::string::npos, t.find(part)) << part << "\n" << t;
}

}  // namespace
