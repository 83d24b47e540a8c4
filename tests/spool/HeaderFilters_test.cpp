/*
 * Drives the spool's header filters with scripted input and compares the whole text that comes
 * out. A filter hands lines on to a LineWriter, here a Transcript that appends to a string of the
 * test; the base class tests let MarkingFilter add its marks to the same string, so the text also
 * shows the order of passed lines and callbacks. Those tests use feed() to choose where a line is
 * cut, while the tests of the real filters mostly send raw text through run(). signalEof() has to
 * follow the last input, since it completes a field or line still open, and reset() has to come
 * before the next message.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "io/BinaryWriter.h"
#include "io/LineSplitter.h"
#include "lang/StringObject.h"
#include "spool/AcctHeaderFilter.h"
#include "spool/FinalHeaderFilter.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolHeaderFilter.h"
#include "util/LinkedList.h"

namespace {

// Lines written to it, each ended by "\n"; write() pieces are marked "~"
// between them so that split writes show.
class Transcript : public LineWriter {
public:
    explicit Transcript(std::string& out) : _out(out) {}
    void write(const StringDsc& t) override { _out += str(t); }
    void writeln(const StringDsc& t) override { _out += str(t) + "\n"; }

private:
    // A reference, so that a MarkingFilter can append to the same text. The string has to outlive
    // both.
    std::string& _out;
};

// Shows what the base class hands to a subclass: "[name|text between name and colon|value]" for a
// selected field and "<EOH>" at the end of the headers. Nothing here writes a selected field on,
// so it appears in the output just as its mark. "S : 1" continued by " 2" gives "[S| | 1\n 2\n]",
// the line ends being spelled out.
class MarkingFilter : public AbstractHeaderFilter {
public:
    MarkingFilter(LineWriter& next, std::string& out, std::set<std::string> names)
        : AbstractHeaderFilter(next), _out(out), _names(std::move(names)) {}
    bool shouldFilter(const StringDsc& name) const override { return _names.count(str(name)) > 0; }
    void filter(const StringDsc& name, const StringDsc& before, const StringDsc& value) override
    {
        std::string v = str(value);
        // The value keeps the line ends of its continuation lines and its last one as CRLF.
        // Spelling them as a backslash and "n" tells them from the line ends Transcript writes.
        // The loop ends because the replacement holds no CRLF itself.
        for (size_t p; (p = v.find("\r\n")) != std::string::npos;)
            v.replace(p, 2, "\\n");
        _out += "[" + str(name) + "|" + str(before) + "|" + v + "]";
    }
    void endOfHeaders() override { _out += "<EOH>"; }

private:
    std::string& _out;
    std::set<std::string> _names;
};

// Each piece is a write, a piece ending in "\n" a writeln of the rest.
void feed(LineWriter& w, const std::vector<std::string>& pieces)
{
    // A piece that is just "\n" becomes a writeln of nothing: a blank line, or the end of a line
    // begun by earlier pieces. An empty piece is still written, to show that it changes nothing.
    for (const std::string& p : pieces) {
        if (!p.empty() && p.back() == '\n')
            w.writeln(StringDsc(p.data(), static_cast<int32_t>(p.size() - 1)));
        else
            w.write(StringDsc(p.data(), static_cast<int32_t>(p.size())));
    }
}

struct BaseCase {
    const char* what;
    std::vector<std::string> input;
    std::string expected;
};

TEST(AbstractHeaderFilterTest, ParsesFieldsContinuationsAndTheEndOfHeaders)
{
    // "<EOH>" comes before the blank line, so a filter can still add fields at that point. If a
    // line that is no field ends the headers, the blank line is put in: "Bad name: x" follows
    // "<EOH>" and an empty line. If the input ends within the headers, none is added: "A: 1" gives
    // "A: 1\n<EOH>".
    const BaseCase cases[] = {
        {"empty first line", {"\n", "body\n"}, "<EOH>\nbody\n"},
        {"passed field, blank line, body", {"A: 1\n", "\n", "b\n"}, "A: 1\n<EOH>\nb\n"},
        {"white space before the colon kept when passed", {"A \t: 1\n", "\n"}, "A \t: 1\n<EOH>\n"},
        {"name with a space ends the headers", {"A: 1\n", "Bad name: x\n"}, "A: 1\n<EOH>\nBad name: x\n"},
        {"line starting with a colon ends the headers", {":x\n"}, "<EOH>\n:x\n"},
        {"first line starting with a blank", {" x: 1\n"}, "<EOH>\n x: 1\n"},
        {"passed continuation lines byte for byte", {"A: 1\n", "\t2\n", " 3\n", "\n"}, "A: 1\n\t2\n 3\n<EOH>\n"},
        {"selected field with continuations", {"S : 1\n", " 2\n", "A: x\n", "\n"}, "[S| | 1\\n 2\\n]A: x\n<EOH>\n"},
        {"selected field last before the blank line", {"S: v\n", "\n"}, "[S|| v\\n]<EOH>\n"},
        {"selected field as the last input line", {"S: v\n"}, "[S|| v\\n]<EOH>"},
        {"selected field unfinished at the end", {"S: v"}, "[S|| v\\n]<EOH>"},
        {"headers only, no blank line", {"A: 1\n"}, "A: 1\n<EOH>"},
        {"unfinished passed field", {"A: 1"}, "A: 1\n<EOH>"},
        {"unfinished body line", {"\n", "body"}, "<EOH>\nbody\n"},
        {"unfinished line that is no field", {"A: 1\n", "junk"}, "A: 1\n<EOH>\njunk\n"},
        {"name split over writes, empty writes ignored", {"Su", "", "bj", "ect", ": x\n", "\n"}, "Subject: x\n<EOH>\n"},
        {"selected name split over writes", {"S", "", ": a", "b\n"}, "[S|| ab\\n]<EOH>"},
        {"body passes in the same pieces", {"\n", "a", "b\n"}, "<EOH>\nab\n"},
        {"no input at all", {}, "<EOH>"},
    };
    for (const BaseCase& c : cases) {
        std::string out;
        Transcript next(out);
        MarkingFilter f(next, out, {"S"});
        feed(f, c.input);
        // Also ends a line left open, which is why the filter is at the beginning of a line after
        // each case, even after "body" without a line end.
        f.signalEof();
        EXPECT_EQ(c.expected, out) << c.what;
        EXPECT_TRUE(f.isAtBol()) << c.what;
    }
}

TEST(AbstractHeaderFilterTest, WritingAfterTheEndFailsAndResetStartsAgain)
{
    std::string out;
    Transcript next(out);
    MarkingFilter f(next, out, {});
    f.writeln(SSTR("A: 1"));
    f.signalEof();
    // After signalEof() even an empty line is refused, because the end of the headers has already
    // been reported.
    EXPECT_THROW(f.write(SSTR("x")), AssertionError);
    EXPECT_THROW(f.writeln(SSTR("")), AssertionError);
    // Makes the filter ready for another message but does not touch the text already passed on, so
    // the test clears that itself.
    f.reset();
    out.clear();
    f.writeln(SSTR("B: 2"));
    f.signalEof();
    EXPECT_EQ("B: 2\n<EOH>", out);
}

TEST(AbstractHeaderFilterTest, AnOverlongBufferedFieldIsRefusedButPassedFieldsAndBodyAreNot)
{
    // Sixteen pieces of 65536 bytes make exactly the limit of 1048576, so the twenty written
    // below, 1310720 bytes, are sure to pass it.
    std::string chunk(64 * 1024, 'x');
    StringDsc piece(chunk.data(), static_cast<int32_t>(chunk.size()));
    {
        std::string out;
        Transcript next(out);
        MarkingFilter f(next, out, {"S"});
        // Selects the field, whose value then has to be held until it is complete, as filter()
        // receives it in one call.
        f.write(SSTR("S: "));
        EXPECT_THROW(
            {
                for (int i = 0; i < 20; ++i)
                    f.write(piece);
            },
            HeaderTooLongException);
    }
    {
        // A line without a colon is buffered as a name: capped as well.
        std::string out;
        Transcript next(out);
        MarkingFilter f(next, out, {"S"});
        try {
            for (int i = 0; i < 20; ++i)
                f.write(piece);
            FAIL() << "no exception";
        } catch (const IllegalEmailArgumentException& e) {
            EXPECT_EQ("header field longer than 1048576 bytes", str(e.getMessage()));
        }
    }
    {
        std::string out;
        Transcript next(out);
        MarkingFilter f(next, out, {"S"});
        // "P" is not selected, so once the colon is seen nothing more needs holding. Forty pieces,
        // 2621440 bytes, pass although they are well over the limit.
        f.write(SSTR("P: "));
        for (int i = 0; i < 40; ++i)
            f.write(piece);  // a passed field streams
        // The first empty writeln ends the field's line, the second is the blank line that ends
        // the headers.
        f.writeln(SSTR(""));
        f.writeln(SSTR(""));
        for (int i = 0; i < 40; ++i)
            f.write(piece);
        f.signalEof();
        // In order: "P: ", the field's pieces, its line end, "<EOH>", the blank line, the body's
        // pieces, and the line end that signalEof() adds to the open body line.
        EXPECT_EQ(3u + 40u * chunk.size() + 1u + 5u + 1u + 40u * chunk.size() + 1u, out.size());
    }
}

// The filter has to write to a Transcript over this same string, or the result is not its output.
// The splitter takes the CRLFs away, so the expected texts have bare "\n". As the input is ended
// here, the filter needs a reset() before it is run again.
std::string run(AbstractHeaderFilter& f, std::string& out, const std::string& text)
{
    out.clear();
    LineSplitter splitter(f);
    splitter.write(StringDsc(text.data(), static_cast<int32_t>(text.size())));
    f.signalEof();
    return out;
}

TEST(SpoolHeaderFilterTest, XHeadersReceivedAndTheJobIdHeader)
{
    std::string out;
    Transcript next(out);
    SpoolHeaderFilter f(next);

    struct Case {
        const char* what;
        bool job, retainJob, envid, received;
        const char* jobHeader;
        std::string in, stored, jobId, envId;
    };
    // X-Job gives the first word of its last field, so "  b c" gives "b", and it beats the job
    // header in either order. The job header takes its first field instead: "1" from "J : 1" and
    // "J: 2". Both of those stay stored, the first without the blank before its colon. A field
    // whose processing is off passes and sets nothing.
    const Case cases[] = {
        {"last X-Job wins", true, false, false, false, "", "X-Job: a\r\nX-Job:  b c\r\nA: 1\r\n\r\n", "A: 1\n\n", "b", ""},
        {"X-Job retained", true, true, false, false, "", "X-Job: a\r\n\r\n", "X-Job: a\n\n", "a", ""},
        {"X-Job beats the job header after it", true, false, false, false, "J", "X-Job: x\r\nJ: y\r\n\r\n", "J: y\n\n", "x", ""},
        {"X-Job beats the job header before it", true, false, false, false, "J", "J: y\r\nX-Job: x\r\n\r\n", "J: y\n\n", "x", ""},
        {"first job header wins", false, true, false, false, "J", "J : 1\r\nJ: 2\r\n\r\n", "J: 1\nJ: 2\n\n", "1", ""},
        {"X-Job off passes and sets nothing", false, true, false, false, "", "X-Job: a\r\n\r\n", "X-Job: a\n\n", "", ""},
        {"X-EnvId never stored", true, true, true, false, "", "X-EnvId: e1\r\n\r\n", "\n", "", "e1"},
        {"X-EnvId without processing passes", false, true, false, false, "", "X-EnvId: e1\r\n\r\n", "X-EnvId: e1\n\n", "", ""},
        {"Received removed", false, true, false, true, "", "Received: a\r\n b\r\nReceived: c\r\nA: 1\r\n\r\n", "A: 1\n\n", "", ""},
        {"Received kept", false, true, false, false, "", "Received: a\r\n\r\n", "Received: a\n\n", "", ""},
        {"empty job header name selects nothing", false, true, false, false, "", "J: 1\r\n\r\n", "J: 1\n\n", "", ""},
    };
    for (const Case& c : cases) {
        // One filter serves all cases. Each option is set anew, on or off, so no case leans on the
        // one before.
        f.reset();
        f.enableXJob(c.job, c.retainJob);
        f.enableXEnvid(c.envid);
        f.enableRemoveReceived(c.received);
        f.setJobIdHeader(CString(c.jobHeader));
        EXPECT_EQ(c.stored, run(f, out, c.in)) << c.what;
        // getJobId() throws while there is no job id, as checked after the loop, so hasJobId() has
        // to be asked first.
        EXPECT_EQ(c.jobId, f.hasJobId() ? str(f.getJobId()) : "") << c.what;
        // Asking for the envelope id is an error unless its processing was enabled, even when the
        // input had an X-EnvId field.
        if (c.envid)
            EXPECT_EQ(c.envId, str(f.getEnvelopeId())) << c.what;
        else
            EXPECT_THROW(f.getEnvelopeId(), IllegalStateException) << c.what;
    }
    f.reset();
    EXPECT_THROW(f.getJobId(), IllegalStateException);
}

TEST(SpoolHeaderFilterTest, VirtualMtaPrecedence)
{
    std::string out;
    Transcript next(out);
    SpoolHeaderFilter f(next);

    f.enableXVirtualMta(true, false);
    f.setDefaultVirtualMta(SSTR("dflt"));
    // The first word counts, "vm1" of "vm1 extra". The field is not retained, so just the blank
    // line is stored.
    EXPECT_EQ("\n", run(f, out, "X-Virtual-MTA: vm1 extra\r\n\r\n"));
    EXPECT_EQ("vm1", str(f.getVirtualMta(SSTR("a@b.c"), SSTR("r@d.e"))->getString()));
    f.setDefaultVirtualMta(SSTR("later"));  // ignored once the field was acted on
    EXPECT_EQ("vm1", str(f.getVirtualMta(SSTR("a@b.c"), SSTR("r@d.e"))->getString()));

    f.reset();
    f.enableXVirtualMta(true, true);
    f.setDefaultVirtualMta(SSTR("dflt"));
    EXPECT_EQ("X-Virtual-MTA:\n\n", run(f, out, "X-Virtual-MTA:\r\n\r\n"));
    EXPECT_EQ("", str(f.getVirtualMta(SSTR("a@b.c"), SSTR("r@d.e"))->getString())) << "an empty field beats the default";

    f.reset();
    // The default works without X-Virtual-MTA processing being enabled.
    f.setDefaultVirtualMta(SSTR("dflt"));
    run(f, out, "A: 1\r\n\r\n");
    EXPECT_EQ("dflt", str(f.getVirtualMta(SSTR("a@b.c"), SSTR("r@d.e"))->getString()));
    f.reset();
    // The reset dropped the default as well. The answer is then an empty string, not a null
    // pointer.
    EXPECT_EQ("", str(f.getVirtualMta(SSTR("a@b.c"), SSTR("r@d.e"))->getString()));
}

TEST(AcctHeaderFilterTest, CapturesFoldedFieldsInOrderAndWritesThemOn)
{
    Ptr<StringSet> names(new StringSet());
    // Lower case on purpose: names match whatever their case, and the records show the spelling
    // used in the message.
    names->add(SSTR("subject"));
    names->add(SSTR("x-tag"));
    Ptr<StringSet> binary(new StringSet());
    binary->add(SSTR("X-TAG"));
    std::string out;
    Transcript next(out);
    AcctHeaderFilter f(next, names, nullptr);
    // Stored and captured text differ. The stored field keeps its folding and blanks and loses
    // just the blank before the colon; the captured value is unfolded, trimmed and has its runs of
    // blanks reduced to one, giving "Hello big world".
    std::string stored = run(f, out, "Subject :  Hello\r\n\tbig \t world  \r\nX-Tag: one\r\nx-tag:\r\nOther: 1\r\n\r\nbody\r\n");
    EXPECT_EQ("Subject:  Hello\n\tbig \t world  \nX-Tag: one\nx-tag:\nOther: 1\n\nbody\n", stored);

    RecordingProcessor p;
    f.writeNewAcct(p);
    // Repeated fields are recorded one by one in message order, and an empty field is recorded
    // with empty content.
    EXPECT_EQ((std::vector<std::string>{"begin header", "name=Subject", "content=Hello big world", "end header",
                                        "begin header", "name=X-Tag", "content=one", "end header", "begin header",
                                        "name=x-tag", "content=", "end header"}),
              p.lines);
    EXPECT_EQ(0, f.getAcctLength()) << "no binary names";
    // The names cannot be changed once a message has gone through; the same kind of call is
    // accepted after the reset() below.
    EXPECT_THROW(f.setAcctHeaders(names, binary), IllegalStateException);

    f.reset();
    f.setAcctHeaders(names, binary);
    run(f, out, "X-Tag: v\r\nSubject: s\r\n\r\n");
    // One type-22 field: header (2 bytes), then the two strings.
    EXPECT_EQ(2 + (1 + 5) + (1 + 1), f.getAcctLength());
}

TEST(FinalHeaderFilterTest, MessageIdDateAndRemoval)
{
    Ptr<StringSet> remove(new StringSet());
    remove->add(SSTR("x-job"));
    remove->add(SSTR("date"));
    Ptr<StringSet> removeId(new StringSet());
    removeId->add(SSTR("Message-ID"));
    struct Case {
        const char* what;
        bool addId;
        Ptr<StringSet> remove;
        SourceSettings::DateHeaderAction date;
        std::string in, expected;
    };
    // Added fields go after the existing ones, Message-ID before Date. A removed Message-ID still
    // counts as present, so no new one is added. DATE_HEADER_YES adds a date where there is none,
    // DATE_HEADER_OVERRIDE drops all dates and adds one, and DATE_HEADER_NO leaves the field alone
    // even if the removal list names it. A removed field takes its continuation lines along.
    const Case cases[] = {
        {"id added before the blank line", true, nullptr, SourceSettings::DATE_HEADER_NO, "A: 1\r\n\r\nb\r\n",
         "A: 1\nMessage-ID: <p.2A@h.example>\n\nb\n"},
        {"existing id kept", true, nullptr, SourceSettings::DATE_HEADER_NO, "Message-ID: <x>\r\n\r\n", "Message-ID: <x>\n\n"},
        {"removed id not replaced", true, removeId, SourceSettings::DATE_HEADER_NO, "Message-ID: <x>\r\nA: 1\r\n\r\n", "A: 1\n\n"},
        {"date yes keeps one", false, nullptr, SourceSettings::DATE_HEADER_YES, "Date: old\r\n\r\n", "Date: old\n\n"},
        {"date yes adds one", false, nullptr, SourceSettings::DATE_HEADER_YES, "A: 1\r\n\r\n", "A: 1\nDate: NOW\n\n"},
        {"date override replaces all", false, nullptr, SourceSettings::DATE_HEADER_OVERRIDE,
         "Date: a\r\nDate: b\r\n\r\n", "Date: NOW\n\n"},
        {"date no passes despite removal", false, remove, SourceSettings::DATE_HEADER_NO, "Date: a\r\nX-Job: j\r\n c\r\n\r\n",
         "Date: a\n\n"},
        {"added at the end of input", true, nullptr, SourceSettings::DATE_HEADER_YES, "A: 1",
         "A: 1\nMessage-ID: <p.2A@h.example>\nDate: NOW\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        Transcript next(out);
        FinalHeaderFilter f(next);
        // The number is written in hexadecimal, so 42 appears as "2A" in the expected id.
        if (c.addId)
            f.addMessageId(SSTR("p"), 42, SSTR("h.example"));
        if (c.remove)
            f.removeHeaders(c.remove);
        f.enableAddDate(c.date, SSTR("NOW"));
        EXPECT_EQ(c.expected, run(f, out, c.in)) << c.what;
    }
}

class StringStream : public OutputStream {
public:
    void write(const StringDsc& d) override { bytes += str(d); }
    void flush() override {}
    std::string bytes;
};

TEST(DotFinderTest, EndsLinesWithCrLfAndKnowsWhereALineBegins)
{
    StringStream s;
    DotFinder d(s);
    d.writeln(SSTR(".first"));
    d.writeln(SSTR(""));
    // An empty write at the start of a line does not leave the start.
    d.write(SSTR(""));
    EXPECT_TRUE(d.isAtBol());
    d.write(SSTR("a"));
    EXPECT_FALSE(d.isAtBol());
    d.writeln(SSTR(".not"));
    d.write(SSTR(".two"));
    d.writeln(SSTR(" parts"));
    EXPECT_TRUE(d.isAtBol());
    // Dots come out as written, at the start of a line too; what is added is a CRLF for each
    // writeln().
    EXPECT_EQ(".first\r\n\r\na.not\r\n.two parts\r\n", s.bytes);
    d.write(SSTR("cut"));
    // Returns to the beginning of a line although "cut" was never ended.
    d.clear();
    EXPECT_TRUE(d.isAtBol());
}

}  // namespace

namespace {

TEST(AcctHeaderFilterTest, WhatAFilterKeepsPerMessageIsCapped)
{
    Ptr<StringSet> names(new StringSet());
    names->add(SSTR("x-big"));
    NullLineWriter sink;
    AcctHeaderFilter f(sink, names, nullptr);
    // Each value is below the limit for a single field, so what gets refused is the total: four
    // fields make 4000000 bytes and fit within 4194304, the fifth does not.
    std::string value(1000 * 1000, 'v');
    StringDsc v(value.data(), static_cast<int32_t>(value.size()));
    try {
        for (int i = 0; i < 6; ++i) {
            f.write(SSTR("X-Big: "));
            f.writeln(v);
        }
        // A field is complete only when the next line turns out not to continue it, or at the end
        // of input, so the last one is handed over here.
        f.signalEof();
        FAIL() << "no exception";
    } catch (const IllegalEmailArgumentException& e) {
        EXPECT_EQ("header fields kept longer than 4194304 bytes", str(e.getMessage()));
    }
}

}  // namespace
