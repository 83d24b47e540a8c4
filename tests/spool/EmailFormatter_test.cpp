// One recipient's header section from a stored message, and the merge
// streams that fill in its variables.
#include <gtest/gtest.h>

#include "lang/StringObject.h"
#include "spool/EmailFormatter.h"
#include "spool/MergeOutputStream.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"

namespace {

using namespace spoolfix;

// Knows two variables and answers null for other names. The cases below expect such a reference to
// leave no text behind, as "[unknown]" does.
class Vars : public MergeVariableSource {
public:
    Ptr<StringObject> getVariable(const StringDsc& name) const override
    {
        if (name.equals(SSTR("name")))
            return Ptr<StringObject>(new StringObject(SSTR("Ann")));
        if (name.equals(SSTR("v")))
            return Ptr<StringObject>(new StringObject(SSTR("V")));
        return nullptr;
    }
};

class Bytes : public OutputStream {
public:
    void write(const StringDsc& d) override { text += str(d); }
    void flush() override {}
    std::string text;
};

TEST(MergeStreamsTest, ReplaceReferencesAcrossWrites)
{
    struct Case {
        bool old;
        std::vector<std::string> pieces;
        std::string expected;
    };
    // "[[" and "&&" stand for one literal character. In the third case a quoted-printable soft
    // line break cuts the name: the break is written ahead of the value, so "[na=\r\nme]" gives
    // "=\r\n" and then "Ann". In the old syntax a second "&" or a line end gives up an open name,
    // which then comes out as it stood: "&v&name;" gives "&vAnn".
    const Case cases[] = {
        {false, {"Hi [name], [[x] [unknown]."}, "Hi Ann, [x] ."},
        {false, {"a [na", "me] b"}, "a Ann b"},
        {false, {"[na=\r\nme]"}, "=\r\nAnn"},
        {false, {"[not closed here"}, "[not closed here"},
        {true, {"Hi &name;, &&x &unknown; &v"}, "Hi Ann, &x &unknown; "},  // "&v" waits for more
        {true, {"&na", "me; &v&name;"}, "Ann &vAnn"},
        {true, {"&name\r\n"}, "&name\r\n"},
    };
    Vars vars;
    for (const Case& c : cases) {
        Bytes out;
        // Both streams share one sink, but only the one the case selects is written to.
        MergeOutputStream current(vars, out);
        OldMergeOutputStream old(vars, out);
        OutputStream& s = c.old ? static_cast<OutputStream&>(old) : static_cast<OutputStream&>(current);
        for (const std::string& p : c.pieces)
            s.write(StringDsc(p.data(), static_cast<int32_t>(p.size())));
        EXPECT_EQ(c.expected, out.text) << (c.old ? "old: " : "new: ") << c.pieces[0];
    }
}

TEST(MergeStreamsTest, ACopyStopsBeforeItsBound)
{
    // "[v]" writes one byte: ten of them and "ab" make 12.
    for (bool oldSyntax : {false, true}) {
        // Either text is 32 bytes long and merges to 12, so passing with a limit of 12 shows that
        // the bound counts bytes written, not bytes read.
        const std::string text = oldSyntax ? "ab&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;" : "ab[v][v][v][v][v][v][v][v][v][v]";
        for (uint32_t limit : {12u, 11u, 1u}) {
            Vars vars;
            Bytes out;
            MergeOutputStream current(vars, out);
            OldMergeOutputStream old(vars, out);
            MergeFilterStream& s = oldSyntax ? static_cast<MergeFilterStream&>(old) : current;
            s.limitTo(limit);
            bool refused = false;
            try {
                s.write(StringDsc(text.data(), static_cast<int32_t>(text.size())));
            } catch (const MergeCopyTooLargeException& e) {
                refused = true;
                EXPECT_EQ(e.getReportData().status, 0x05030400u);
            }
            EXPECT_EQ(refused, limit < 12) << limit;
            // A piece that would pass the bound is refused before any of it is written. With 11,
            // "ab" and nine values fit and the tenth is refused; with 1, the two bytes of "ab" go
            // as one piece, so nothing comes out.
            EXPECT_EQ(out.text, limit == 12 ? "abVVVVVVVVVV" : std::string("abVVVVVVVVVV").substr(0, limit == 1 ? 0 : limit))
                << limit;
        }
    }
}

class Collect : public LineWriter {
public:
    void write(const StringDsc& t) override { text += str(t); }
    void writeln(const StringDsc& t) override { text += str(t) + "\n"; }
    std::string text;
};

class EmailFormatterTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so store() can count on a started
    // spool.
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }

    // Stores a message and returns its first recipient; merge messages get
    // each line as written, with "#n" lines starting part n.
    Recipient* store(bool merge, std::initializer_list<const char*> lines, const char* parts = nullptr)
    {
        Ptr<Message> m = gSpool.newMessage(0);
        SpoolFileWriter w;
        w.open(m);
        w.setMailmerge(merge);
        w.setOriginator(SSTR("s@x.example"));
        Recipient* r = w.newRecipient();
        r->address = "a@y.example";
        r->defineVariable(SSTR("name"), SSTR("Ann"));
        if (parts)
            r->defineVariable(SSTR("*parts"), StringDsc(parts));
        // The variables have to be defined before this call, as r is deleted right after it. The
        // recipient handed to the test is a different object, taken from the list that close()
        // returns.
        w.addRecipient(r);
        delete r;
        for (const char* l : lines) {
            // Just one character after "#" is read, so part numbers end at 9 and no stored line
            // may itself begin with "#".
            if (l[0] == '#')
                w.beginPart(l[1] - '0');
            else
                w.writeln(StringDsc(l));
        }
        // Kept in the fixture because the result is a bare pointer into this list. The next
        // store() replaces the list, so a test has to finish with one recipient before it stores
        // again.
        list = w.close(nullptr, nullptr);
        file.handle().close();
        FileHandle h;
        SpoolFile::openFile(m->spoolFile.fileName, false, false, 0, h);
        file.swapHandle(h);
        return list->list.First();
    }
    std::string headers(Recipient* r)
    {
        Collect out;
        EmailFormatter(r, file).writeHeaders(out);
        return out.text;
    }

    SpoolEnv env;
    Ptr<SpoolFileWriter::RecipientList> list;
    BufferedFile file;
};

TEST_F(EmailFormatterTest, OrdinaryMessagesGiveTheStoredHeaderSection)
{
    // Outside a merge message "[name]" is plain text. The blank line belongs to the section, the
    // body does not.
    EXPECT_EQ("A: 1\n  cont\nB: [name]\n\n", headers(store(false, {"A: 1", "  cont", "B: [name]", "", "body", "more"})));
    EXPECT_EQ("\n", headers(store(false, {"", "body"})));
    // Without a blank line the content is written whole.
    EXPECT_EQ("A: 1\n", headers(store(false, {"A: 1"})));
}

TEST_F(EmailFormatterTest, MergeMessagesGiveTheRecipientsPartsMerged)
{
    // The parts named in the list are joined in list order and cut after the first blank line: "1"
    // leaves out part 2, while "2,1" puts its field ahead of "To".
    EXPECT_EQ("To: Ann\n\n", headers(store(true, {"#1", "To: [name]", "", "body [name]", "#2", "X-Other: 2"}, "1")));
    EXPECT_EQ("X-Other: 2\nTo: Ann\n\n",
              headers(store(true, {"#1", "To: [name]", "", "body", "#2", "X-Other: 2"}, "2,1")));
    Recipient* r = store(true, {"#1", "To: x", ""}, "1");
    // A merge recipient has to carry a parts list. Without one the formatter throws instead of
    // giving an empty section.
    r->variables->remove(SSTR("*parts"));
    EXPECT_THROW(headers(r), AssertionError);
}

}  // namespace
