// The reception filter's count of Received header lines and the fork that
// feeds the filter and the verifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/Exception.h"
#include "smtp/SmtpReceptionFilter.h"
#include "spool/ForkLineWriter.h"

namespace {

// Copies exactly length bytes, so the text needs no terminating zero and the result outlives the
// buffer the StringDsc points into.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Every call as "w:<text>" or "l:<text>".
class CallLog : public LineWriter {
public:
    // The text is copied into the log, so it can be compared after the caller's buffer is gone.
    void write(const StringDsc& t) override { calls.push_back("w:" + str(t)); }
    void writeln(const StringDsc& t) override { calls.push_back("l:" + str(t)); }
    std::vector<std::string> calls;
};

// A message as calls: "w:" for a piece, "l:" for the rest of a line.
void feed(LineWriter& w, const std::vector<std::string>& calls)
{
    // Each entry needs its two-character prefix: the text starts at offset 2, so "l:" gives a
    // length of 0, which is an empty writeln. The StringDsc points into c and is valid only while
    // that entry is being fed.
    for (const std::string& c : calls) {
        StringDsc text(c.c_str() + 2, static_cast<int32_t>(c.size() - 2));
        if (c[0] == 'w')
            w.write(text);
        else
            w.writeln(text);
    }
}

}  // namespace

TEST(SmtpReceptionFilter, CountsReceivedHeadersOnly)
{
    struct Case {
        const char* name;
        std::vector<std::string> calls;
        int count;
        bool inHeaders;
    };
    // A line counts when its name is Received in any case, followed by a colon with or without a
    // blank before it. Received-SPF, Receivedx and a bare Received do not count, nor does a folded
    // line. After pieces with text, "l:" merely ends that line, so "w:Rece", "w:ived: from x",
    // "l:", "l:" needs the second "l:" to leave the headers.
    const std::vector<Case> cases = {
        {"names and the body",
         {"l:Received: a", "l:received: b", "l:RECEIVED by c", "l:Received-SPF: pass", "l:", "l:Received: body"},
         3, false},
        {"split inside the word", {"w:Rece", "w:ived: from x", "l:", "l:"}, 1, false},
        {"split before the colon", {"w:Received", "w::", "l: x", "l:"}, 1, false},
        {"no empty line: counting goes on", {"l:Received: a", "l:Subject: x", "l:Received: b"}, 2, true},
        {"continuation and other words",
         {"l:Received: a", "l:  Received: folded", "l:Receivedx: y", "l:Receive: z", "l:Received", "l:"}, 1, false},
        {"blank then colon", {"l:Received : a", "l:"}, 1, false},
        {"empty pieces do not end the headers", {"w:", "l:", "l:Received: after"}, 0, false},
        {"a piece before an empty rest is no empty line", {"w:X-A: 1", "l:", "l:Received: a", "l:"}, 1, false},
    };
    // A new filter and log for each case, because the count and the header state carry over from
    // line to line until reset.
    for (const Case& k : cases) {
        CallLog target;
        SmtpReceptionFilter filter(target);
        feed(filter, k.calls);
        EXPECT_EQ(filter.getReceivedCount(), k.count) << k.name;
        EXPECT_EQ(filter.isInHeaders(), k.inHeaders) << k.name;
        // Everything passes unchanged, except empty pieces.
        std::vector<std::string> forwarded;
        for (const std::string& c : k.calls)
            if (c != "w:")
                forwarded.push_back(c);
        EXPECT_EQ(target.calls, forwarded) << k.name;
    }

    // The first message leaves the filter in the body with a count of 1. After reset the two new
    // headers give 2, not 3, and would give 0 if the filter still took them for body lines.
    CallLog target;
    SmtpReceptionFilter filter(target);
    feed(filter, {"l:Received: a", "l:", "l:body"});
    filter.reset();
    EXPECT_TRUE(filter.isInHeaders());
    EXPECT_EQ(filter.getReceivedCount(), 0);
    feed(filter, {"l:Received: b", "l:Received: c"});
    EXPECT_EQ(filter.getReceivedCount(), 2);
}

TEST(ForkLineWriter, EveryTargetInOrder)
{
    ForkLineWriter fork;
    // The vector gets its full size up front: the fork writes to these very objects later, so they
    // must not move once appended.
    std::vector<CallLog> targets(5);
    for (CallLog& t : targets)
        fork.append(t);
    EXPECT_EQ(fork.getCount(), 5);
    fork.write(SSTR("a"));
    fork.writeln(SSTR("b"));
    for (const CallLog& t : targets)
        EXPECT_EQ(t.calls, (std::vector<std::string>{"w:a", "l:b"}));
    // Back to the first target alone, as at the end of a transaction.
    fork.truncate(1);
    fork.writeln(SSTR("c"));
    EXPECT_EQ(targets[0].calls.back(), "l:c");
    // A target cut off by truncate keeps its two earlier calls and gets no more; "c" reaches only
    // the first.
    EXPECT_EQ(targets[4].calls.size(), 2u);
    // A target appended after truncate sees only what is written from then on, and targets[1],
    // whose place it takes, stays detached.
    CallLog late;
    fork.append(late);
    fork.write(SSTR("d"));
    EXPECT_EQ(late.calls, std::vector<std::string>{"w:d"});
    EXPECT_EQ(targets[1].calls.size(), 2u);
}

// Authentication-Results fields that claim this host's name are dropped,
// folded or split into pieces; those of other hosts pass unchanged.
TEST(SmtpReceptionFilter, DropsResultsClaimingThisHost)
{
    struct Case {
        const char* name;
        std::vector<std::string> calls;
        std::vector<std::string> passed;
    };
    // The host name is compared without regard to case, and only in the headers: the same field
    // after the empty line passes as body text. In the folded case the id stands on the second
    // line, behind a comment, so the lines before it must wait for the decision, and the dkim line
    // after it is dropped with them.
    const std::vector<Case> cases = {
        {"own and foreign",
         {"l:Authentication-Results: MTA.example.com; dkim=pass", "l:X: 1",
          "l:Authentication-Results: other.example; dkim=pass", "l:", "l:Authentication-Results: mta.example.com"},
         {"l:X: 1", "l:Authentication-Results: other.example; dkim=pass", "l:",
          "l:Authentication-Results: mta.example.com"}},
        {"folded before the id, with a comment",
         {"w:Authentication-", "w:Results:", "l:", "l: (forged) mta.example.com;", "l:\tdkim=pass", "l:To: a", "l:",
          "l:body"},
         {"l:To: a", "l:", "l:body"}},
        {"a longer name is another host",
         {"l:Authentication-Results: mta.example.com.evil; dkim=pass", "l:"},
         {"l:Authentication-Results: mta.example.com.evil; dkim=pass", "l:"}},
        {"the last field of a message without body",
         {"l:Subject: s", "l:Authentication-Results: other.example; none"},
         {"l:Subject: s", "l:Authentication-Results: other.example; none"}},
        {"a last line without its end", {"l:Subject: s", "w:Authentication-Results: mta.example.com; x"},
         {"l:Subject: s", "w:Authentication-Results: mta.example.com; x"}},
    };
    for (const Case& c : cases) {
        CallLog log;
        SmtpReceptionFilter filter(log);
        filter.setOwnAuthservId("mta.example.com");
        feed(filter, c.calls);
        // Needed before comparing, as a message may stop without an empty line or even in the
        // middle of a line. The unfinished last line is expected to arrive as a single write.
        filter.endOfMessage();
        EXPECT_EQ(log.calls, c.passed) << c.name;
    }
    // The argument is the field's text after the colon. Nested comments, blanks and line folds
    // before the id are skipped, and the id ends at a semicolon or at the start of a comment.
    EXPECT_EQ(str(SmtpReceptionFilter::authservId(" (c (n)) host.example; x")), "host.example");
    EXPECT_EQ(str(SmtpReceptionFilter::authservId("\r\n\thost.example(c)")), "host.example");
}

namespace {

// A line of length bytes (a head, then fill) as pieces of 8 KiB, and its end.
std::vector<std::string> longLine(const std::string& head, size_t length, char fill, const std::string& tail = "")
{
    // The whole line, head and tail included, is length bytes. Head and tail together must not be
    // longer than length, or the unsigned subtraction wraps around.
    std::string line = head + std::string(length - head.size() - tail.size(), fill) + tail;
    std::vector<std::string> calls;
    for (size_t at = 0; at < line.size(); at += 8192)
        calls.push_back("w:" + line.substr(at, 8192));
    calls.push_back("l:");
    return calls;
}

// The text that calls make, each ended line followed by "\n".
std::string text(const std::vector<std::string>& calls)
{
    // Joining the calls hides where the pieces were cut: "w:ab", "w:c", "l:" and "l:abc" both give
    // "abc\n". The filter may therefore join held pieces without failing the comparison.
    std::string t;
    for (const std::string& c : calls)
        t += c.substr(2) + (c[0] == 'l' ? "\n" : "");
    return t;
}

}  // namespace

// A long header line is passed on as it comes, not gathered whole; an
// Authentication-Results field is held back only while its authserv-id is
// unknown, and at most maxHeldLength bytes of it.
TEST(SmtpReceptionFilter, HoldsNoMoreOfALongLineThanItsCheckNeeds)
{
    // 3 MiB, which longLine cuts into 384 pieces of 8192 bytes.
    const size_t big = 3 << 20;
    // One tab and 999 letters make 1000 bytes, so the 2000 folds below add 2,000,000 bytes to each
    // field.
    const std::string fold = "\t" + std::string(999, 'f');
    std::vector<std::string> ownFolded = {"l:Authentication-Results: mta.example.com;"};
    std::vector<std::string> otherFolded = {"l:Authentication-Results: other.example;"};
    for (int i = 0; i < 2000; ++i) {
        ownFolded.push_back("l:" + fold);
        otherFolded.push_back("l:" + fold);
    }
    const std::vector<std::string> after = {"l:To: a", "l:", "l:body"};
    struct Case {
        const char* name;
        std::vector<std::string> field;
        bool passed;
        // Bytes fed before the first reaches the target, at most.
        size_t heldAtMost;
    };
    // A limit of 0 means that the very first call must already reach the target. The other limits
    // add one call's size to maxHeldLength, 8192 for a piece or 1000 for a fold, since held bytes
    // can only be measured between calls. The comment in the fifth case closes just before the end
    // of the 3 MiB, far too late for its id to be found, and the field is dropped although it
    // names another host.
    const std::vector<Case> cases = {
        {"another field", longLine("X-Long: ", big, 'a'), true, 0},
        {"a continuation", longLine(" ", big, 'c'), true, 0},
        {"a field of another host", longLine("Authentication-Results: other.example; x=", big, 'o'), true,
         SmtpReceptionFilter::maxHeldLength + 8192},
        {"a field of this host", longLine("Authentication-Results: MTA.example.com; x=", big, 'm'), false, 0},
        {"no authserv-id within the bound", longLine("Authentication-Results: (", big, 'c', ") other.example; x"),
         false, 0},
        {"folded, of this host", ownFolded, false, 0},
        {"folded, of another host", otherFolded, true, SmtpReceptionFilter::maxHeldLength + 1000},
    };
    for (const Case& c : cases) {
        CallLog log;
        SmtpReceptionFilter filter(log);
        filter.setOwnAuthservId("mta.example.com");
        size_t fed = 0;
        size_t heldFor = 0;
        // The calls are fed one by one so that the log can be checked after each. The prefix is
        // not counted in fed, and heldFor stops growing as soon as the target has received
        // anything.
        for (const std::string& call : c.field) {
            feed(filter, {call});
            fed += call.size() - 2;
            if (log.calls.empty())
                heldFor = fed;
        }
        // A dropped field never reaches the target, so heldFor would grow to its whole length; the
        // limit has meaning only for fields that pass.
        if (c.passed) {
            EXPECT_LE(heldFor, c.heldAtMost) << c.name;
        }
        feed(filter, after);
        filter.endOfMessage();
        // The lines in after must arrive complete in every case, which shows that dropping stops
        // at the next field.
        EXPECT_EQ(text(log.calls), (c.passed ? text(c.field) : "") + text(after)) << c.name;
    }
}
