// The KVSS message signer on a session with the stand-in server: the
// per-message transcript, the values taken from the header, optional
// refusals, the header lines returned and the bounds of their reply, the
// fields to drop, and every header problem with its permanence.
#include "imprint/KvssSigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imprint/ImprintFixture.h"
#include "imprint/KvssException.h"
#include "lang/Exception.h"

namespace {

using impfix::KvssServer;
using impfix::kvssSettings;
using impfix::txt;
using Lines = std::vector<std::string>;

// Feeds messages to a KvssSigner on a live session and compares the commands the server received,
// the header lines to add and the names to remove. A signer is given its recipient first, then the
// message text in pieces of any size; asking for the header lines completes the exchange, after
// which it takes no more input. The helper sign() goes through these steps and turns a
// KvssException into text. Tests that expect another exception, or that go on using the signer
// afterwards, drive it themselves.
const char* const kClient = "Oravane v1.0r1";

// Ends every line with CRLF, the last one too. An empty entry therefore becomes the blank line
// that closes the header; without one the header stays open until the text ends.
std::string message(const Lines& lines)
{
    std::string text;
    for (const std::string& l : lines)
        text += l + "\r\n";
    return text;
}

// What sign() saw. When failure is set, added and removed may be empty because the signer threw
// before they were filled.
struct Signed {
    Lines sent;            // the lines after the session's opening
    std::string added;     // header lines to add
    Lines removed;         // names to remove, sorted
    std::string failure;   // "" or "P <text>" / "T <text>" for a KvssException
};

// Signs text (written in chunks of chunk bytes) on a new session.
Signed sign(KvssServer& server, const std::string& text, size_t chunk = 7)
{
    // Only a KvssException is caught below; any other exception reaches the test.
    Signed out;
    Ptr<KvssSession> session = impfix::openKvssSession(kvssSettings(server.port()));
    try {
        KvssSigner signer(session, kClient);
        signer.setRecipient("rcpt@dest.test");
        for (size_t i = 0; i < text.size(); i += chunk)
            signer.write(StringDsc(text.data() + i, static_cast<int32_t>(std::min(chunk, text.size() - i))));
        Ptr<StringSet const> remove = signer.getHeadersToRemove();
        out.added = txt(signer.getHeadersToAdd());
        EXPECT_EQ("rcpt@dest.test", txt(signer.getRecipient()));
        EXPECT_TRUE(signer.finished());
        for (Ptr<Iterator<String>> it = remove->iterator(); it->hasNext();)
            out.removed.push_back(txt(it->next()));
        // Sorted so that the expected names do not depend on the order in which the set yields
        // them.
        std::sort(out.removed.begin(), out.removed.end());
    } catch (const KvssException& e) {
        out.failure = (e.isPermanent() ? "P " : "T ") + txt(e.toString());
    }
    // Closed before the transcript is read, after a failure as well, so that the conversation is
    // over by then.
    session->close();
    Lines all = server.transcript();
    // These settings name no key or entity, so CMDLIST is the whole opening. Skipping it, and QUIT
    // further down, leaves just the lines sent for the message.
    size_t start = all.size() > 0 && all[0] == "CMDLIST" ? 1 : 0;
    for (size_t i = start; i < all.size(); ++i)
        if (all[i] != "QUIT")
            out.sent.push_back(all[i]);
    return out;
}

TEST(KvssSigner, TranscriptCarriesTheHeaderValuesInOrder)
{
    KvssServer server;
    Signed s = sign(server, message({"Received: from x", "From: \"Some One\" <Some.One@Example.COM>",
                                     "To: b@Y.test, \"A\" <A@x.test>", "Cc: a@X.TEST", "Date: Mon, 1 Jan 2024",
                                     "\t10:00:00 +0000", "Subject:  Hello there ", "X-KVSS-Signature: old",
                                     "x-kv-other: 1", "X-K-Not: 2", "", "body line", "."}));
    ASSERT_EQ("", s.failure);
    EXPECT_EQ((Lines{"Asome.one@example.com", "DMon, 1 Jan 2024\t10:00:00 +0000", "RSa@x.test,b@y.test",
                     "SHello there", std::string("C") + kClient, ".F"}),
              s.sent);
    EXPECT_TRUE(server.events("out-of-order").empty());
    // Two answer lines: one folded field.
    ASSERT_EQ(0u, s.added.find("X-KVSS-Signature: v=1; a=some.one@example.com; rs=a@x.test,b@y.test;\r\n\tb="))
        << s.added;
    // One line feed is at the fold and the other ends the field.
    EXPECT_EQ(2, std::count(s.added.begin(), s.added.end(), '\n'));
    EXPECT_EQ((Lines{"X-KVSS-Signature", "x-kv-other"}), s.removed);
}

// Without To or Cc a bare "RS" is still sent. A missing Subject sends no S at all, while an empty
// one sends a bare "S". Commands the server does not list are left out, and refusals of S with 605
// and of C with 602 do not stop the signing, even when written "-err".
TEST(KvssSigner, OptionalValuesAndWhatTheServerLists)
{
    const struct {
        const char* what;
        std::vector<std::string> options;
        Lines header;
        Lines sent;
    } cases[] = {
        {"no To, Cc or Subject", {}, {"From: a@b.test", "Date: d"}, {"Aa@b.test", "Dd", "RS", "C" + std::string(kClient), ".F"}},
        {"empty Subject", {}, {"From: a@b.test", "Date: d", "Subject:"},
         {"Aa@b.test", "Dd", "RS", "S", "C" + std::string(kClient), ".F"}},
        {"only .F listed", {"--cmdlist", "+OK .F"}, {"From: a@b.test", "Date: d"}, {".F"}},
        {"header ends without a blank line", {"--cmdlist", "+OK A,D,.F"}, {"From: a@b.test", "Date: d"},
         {"Aa@b.test", "Dd", ".F"}},
        {"S and C refused with 605 and 602", {"--answer", "S=-err 605 no", "--answer", "C=-ERR 602 no"},
         {"From: a@b.test", "Date: d", "Subject: s"}, {"Aa@b.test", "Dd", "RS", "Ss", "C" + std::string(kClient), ".F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvssServer server(c.options);
        std::string text = message(c.header);
        // This one case keeps its header open, so the end of the text has to close it. The others
        // get a blank line and a body.
        if (std::string(c.what) != "header ends without a blank line")
            text += "\r\nbody\r\n";
        Signed s = sign(server, text);
        EXPECT_EQ("", s.failure);
        EXPECT_EQ(c.sent, s.sent);
        EXPECT_TRUE(server.events("out-of-order").empty());
    }
}

// Faults in the message are permanent (P), refusals by the server are not (T). The codes that pass
// for S and C in the test above fail the message for A and D, and S fails with 500. An empty Date
// counts as missing, unlike an empty Subject.
TEST(KvssSigner, FailuresAndTheirPermanence)
{
    const Lines ok = {"From: a@b.test", "Date: d", "Subject: s", "", "body"};
    const struct {
        const char* what;
        std::vector<std::string> options;
        Lines lines;
        std::string failure;  // "<server>" stands for 127.0.0.1:port
    } cases[] = {
        {"no From", {}, {"Date: d", "", "b"}, "P From header missing, but required for KVSS signing"},
        {"no Date", {}, {"From: a@b.test", "", "b"}, "P Date header missing, but required for KVSS signing"},
        {"empty Date", {}, {"From: a@b.test", "Date: ", "", "b"},
         "P Date header missing, but required for KVSS signing"},
        {"no From, header not ended", {}, {"Date: d"}, "P From header missing, but required for KVSS signing"},
        {"A refused with 605", {"--answer", "A=-ERR 605 no"}, ok,
         "T KVSS server <server> replied with \"-ERR 605 no\" to \"Aa@b.test\""},
        {"D refused", {"--answer", "D=-ERR 602 no"}, ok,
         "T KVSS server <server> replied with \"-ERR 602 no\" to \"Dd\""},
        {"S refused otherwise", {"--answer", "S=-ERR 500 bad"}, ok,
         "T KVSS server <server> replied with \"-ERR 500 bad\" to \"Ss\""},
        {"bad line after .F", {"--answer", ".F=-ERR 500 cannot"}, ok,
         "T KVSS server <server> replied with \"-ERR 500 cannot\" to \".F\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvssServer server(c.options);
        EXPECT_EQ(server.withAddress(c.failure), sign(server, message(c.lines)).failure);
    }
}

// Each message has a good Date and From besides the bad field, so the address is the one thing
// that can fail. Only the start of the text is compared, as the detail after the colon comes from
// the address parser. A quote mark inside the value is shown with a backslash before it.
TEST(KvssSigner, UnreadableAddressesArePermanent)
{
    const struct {
        const char* header;
        const char* start;
    } cases[] = {
        {"From: \"open quote <a@b.test>", "P Syntax error in From header \"\\\"open quote <a@b.test>\": "},
        {"To: a@b.test, <c<d@e.test>>", "P Syntax error in To header \"a@b.test, <c<d@e.test>>\": "},
        {"Cc: (open comment a@b.test", "P Syntax error in Cc header \"(open comment a@b.test\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        KvssServer server;
        Signed s = sign(server, message({"Date: d", "From: a@b.test", c.header, "", "b"}));
        EXPECT_EQ(0u, s.failure.find(c.start)) << s.failure;
        // Nothing went to the server for the message.
        EXPECT_TRUE(s.sent.empty());
    }
}

TEST(KvssSigner, AnswerLongerThanTheBufferFailsOnItsSecondPiece)
{
    KvssServer server({"--long-answer", "9000"});
    Signed s = sign(server, message({"From: a@b.test", "Date: d", "", "b"}));
    // The failure text can quote thousands of bytes of the answer, so only its first 200 are
    // printed.
    EXPECT_EQ(0u, s.failure.find("T KVSS server 127.0.0.1:")) << s.failure.substr(0, 200);
    EXPECT_NE(std::string::npos, s.failure.find("\" to \".F\"")) << s.failure.substr(0, 200);
}

TEST(KvssSigner, ReplyToFinishIsBoundedInSizeAndTime)
{
    // Header lines after ".F" that do not end: the exchange fails once the
    // reply passes its size, or once its time is up when they trickle; not
    // as the server's refusal (a KvssException), so the mail stays queued.
    const struct {
        const char* what;
        std::vector<std::string> options;
        int timeout;
        std::string failure;  // "<server>" stands for 127.0.0.1:port
    } cases[] = {
        {"flood", {"--flood", "20000"}, 10, "KVSS server <server> sent more than 65536 bytes in reply to \".F\""},
        {"trickle", {"--flood", "15", "--flood-interval", "0.2"}, 1, "Timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvssServer server(c.options);
        Ptr<KvssSession> session = impfix::openKvssSession(kvssSettings(server.port(), c.timeout));
        // Driven directly, because sign() would let the expected IOException through.
        KvssSigner signer(session, kClient);
        signer.setRecipient("r@d.test");
        signer.write(message({"From: a@b.test", "Date: d", "", "b"}).c_str());
        try {
            signer.getHeadersToAdd();
            ADD_FAILURE() << "signed";
        } catch (const KvssException& e) {
            // A KvssException is an IOException too, so it has to be caught first or a refusal
            // would reach the comparison below.
            ADD_FAILURE() << txt(e.toString());
        } catch (const IOException& e) {
            EXPECT_EQ(server.withAddress(c.failure), txt(e.toString()));
        }
    }
}

TEST(KvssSigner, ReturnedLinesCannotEndTheHeaderEarly)
{
    // A bare LF left at a line's end and an empty line would each put an
    // empty line into the copy's header.
    KvssServer server({"--bad-line-ends"});
    Signed s = sign(server, message({"From: a@b.test", "Date: d", "", "b"}));
    ASSERT_EQ("", s.failure);
    // The bare field ends in a single CRLF, with the next field directly after it.
    EXPECT_EQ(0u, s.added.find("X-KVSS-Bare: x\r\nX-KVSS-Signature: ")) << s.added;
    EXPECT_EQ(std::string::npos, s.added.find("\n\r\n")) << s.added;
    EXPECT_EQ(std::string::npos, s.added.find("\r\n\r\n")) << s.added;
}

// The server accepts but returns no lines, so the result is "" although the exchange is over. The
// signer therefore cannot tell from an empty result that it still has to run; the second call and
// the count of one ".F" check this.
TEST(KvssSigner, NothingIsTakenAfterTheExchange)
{
    KvssServer server({"--no-headers"});
    Ptr<KvssSession> session = impfix::openKvssSession(kvssSettings(server.port()));
    KvssSigner signer(session, kClient);
    signer.setRecipient("r@d.test");
    signer.write(message({"From: a@b.test", "Date: d", "", "b"}).c_str());
    EXPECT_EQ("", txt(signer.getHeadersToAdd()));
    EXPECT_EQ(0, signer.getHeadersToRemove()->size());
    // The exchange ran once.
    EXPECT_EQ("", txt(signer.getHeadersToAdd()));
    // Text or a recipient given now could no longer affect the signature, so both are refused with
    // an exception.
    EXPECT_THROW(signer.write("more"), IllegalStateException);
    EXPECT_THROW(signer.setRecipient("x@y.test"), IllegalStateException);
    session->close();
    const Lines sent = server.transcript();
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), std::string(".F")));
}

TEST(KvssSigner, HandlerCleansValuesAndSortsRecipientsByTheirBytes)
{
    EXPECT_EQ("a\tb c", txt(KvssSigner::Handler::clean(" a\r\n\tb\r\n c \r\n")));
    EXPECT_EQ("", txt(KvssSigner::Handler::clean(" \r\n")));
    KvssSigner::Handler h;
    h.handleHeader("To", ":", " z@z.test, B@b.test,\r\n a@b.test\r\n");
    h.handleHeader("CC", ":", " a@b.test, ab@b.test\r\n");
    h.handleHeader("To", ":", "");
    h.handleHeader("Cc", ":", " \r\n");
    EXPECT_EQ("a@b.test,ab@b.test,b@b.test,z@z.test", txt(h.getRecipients()));
    h.handleHeader("From", ":", " First <f@a.test>\r\n");
    h.handleHeader("FROM", ":", " second@a.test\r\n");
    EXPECT_EQ("second@a.test", txt(h.getFrom()));
}

}  // namespace
