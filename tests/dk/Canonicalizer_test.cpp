/*
 * Checks the canonicalizers byte for byte against expected text collected in a StringSink. body()
 * sends text through a LineSplitter into a canonicalizer, header() hands it one split field
 * directly, and message() puts a header filter between splitter and canonicalizer, so that one run
 * covers fields and body. These helpers build a fresh canonicalizer per call, because it carries
 * held-back line ends from one write to the next. Where a body is involved, its end must be
 * signalled before the sink is read.
 */
#include "dk/Canonicalizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dk/DkTestSupport.h"
#include "io/LineSplitter.h"
#include "lang/Exception.h"
#include "spool/AbstractHeaderFilter.h"

namespace {

enum Kind { Simple, Nofws, Nowsp, Relaxed };

// The canonicalizer goes on writing to out after this returns, so out must outlive it. The helpers
// declare the sink first, which destroys it last.
std::unique_ptr<Canonicalizer> make(Kind kind, OutputStream& out)
{
    switch (kind) {
    case Simple:
        return std::make_unique<SimpleCanonicalizer>(out);
    case Nofws:
        return std::make_unique<NofwsCanonicalizer>(out);
    case Nowsp:
        return std::make_unique<NowspCanonicalizer>(out);
    // Relaxed leaves the switch so that the function ends in a return on any path. A new Kind
    // without its own case would also end up relaxed.
    case Relaxed:
        break;
    }
    return std::make_unique<RelaxedCanonicalizer>(out);
}

// Body text split into lines; each line given in pieces of chunk bytes.
std::string body(Kind kind, const std::string& text, size_t chunk = 0)
{
    StringSink sink;
    std::unique_ptr<Canonicalizer> canon = make(kind, sink);
    LineSplitter lines(*canon);
    writeInChunks(lines, text, chunk);
    // Blank lines can be known as trailing only once the body has ended, so this call comes before
    // the sink is read.
    canon->signalEndOfBody();
    return sink.text;
}

// The separator is the blank text between name and colon: "Subject" and " " give "Subject :" in
// the simple form. No end is signalled here, so a line end still held back is absent from the
// result.
std::string header(Kind kind, const std::string& name, const std::string& separator, const std::string& value)
{
    StringSink sink;
    std::unique_ptr<Canonicalizer> canon = make(kind, sink);
    canon->writeHeader(dsc(name), dsc(separator), dsc(value));
    return sink.text;
}

// A whole message through a header filter, as the DomainKeys signer feeds it.
class WholeMessage : public AbstractHeaderFilter {
public:
    explicit WholeMessage(Canonicalizer& canon) : AbstractHeaderFilter(canon), _canon(canon) {}
    // Accepts any name, so no field is left out of the canonical text.
    bool shouldFilter(const StringDsc&) const override { return true; }
    void filter(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        _canon.writeHeader(name, separator, value);
    }

private:
    // Also given to the base class: filter() writes the fields here, while body lines can reach
    // the canonicalizer only through the base.
    Canonicalizer& _canon;
};

std::string message(Kind kind, const std::string& text, size_t chunk = 0)
{
    StringSink sink;
    std::unique_ptr<Canonicalizer> canon = make(kind, sink);
    WholeMessage filter(*canon);
    LineSplitter lines(filter);
    writeInChunks(lines, text, chunk);
    // A last field with no blank line after it is complete only at the end of input, since a
    // folded line could still follow. The filter must therefore finish before the body is ended.
    filter.signalEof();
    canon->signalEndOfBody();
    return sink.text;
}

}  // namespace

// An empty body is one line end for Simple but nothing for Relaxed and Nofws. A lone CR or LF also
// counts as a line end.
TEST(CanonicalizerTest, BodiesOfEachKind)
{
    const struct {
        Kind kind;
        std::string in;
        std::string out;
    } cases[] = {
        {Simple, "abc\r\n\r\n\r\n", "abc\r\n"},
        {Simple, "abc", "abc\r\n"},
        {Simple, "", "\r\n"},
        {Simple, "\r\n\r\n", "\r\n"},
        {Simple, "\r\nx \t\r\n\r\ny", "\r\nx \t\r\n\r\ny\r\n"},
        {Simple, "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
        {Relaxed, "  a\t\tb \r\n   \r\nc\r\n", " a b\r\n\r\nc\r\n"},
        {Relaxed, "\r\n\r\n", ""},
        {Relaxed, "", ""},
        {Relaxed, "x", "x\r\n"},
        {Relaxed, "x \t", "x\r\n"},
        {Relaxed, "\r\n \r\nx\r\n\r\n", "\r\n\r\nx\r\n"},
        {Relaxed, "caf\xc3\xa9  \xff\r\n", "caf\xc3\xa9 \xff\r\n"},
        {Nofws, "x y\r\n \t\r\nz\r\n\r\n", "xy\r\n\r\nz\r\n"},
        {Nofws, "", ""},
        {Nowsp, "a b\r\nc\r\n", "\r\nabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The text is first given whole, then in pieces; pieces of one byte put CR and LF into
        // separate writes.
        EXPECT_EQ(c.out, body(c.kind, c.in));
        // Lines that arrive in pieces give the same bytes.
        for (size_t chunk : {1, 2, 3})
            EXPECT_EQ(c.out, body(c.kind, c.in, chunk)) << chunk;
    }
}

// Relaxed ends its output with a line end only if the value had one, as the "b=" row shows.
TEST(CanonicalizerTest, HeaderFieldsOfEachKind)
{
    const struct {
        Kind kind;
        std::string name, separator, value;
        std::string out;
    } cases[] = {
        // The last line end waits for more output (the next field).
        {Simple, "Subject", " ", " Hi\r\n there\r\n", "Subject : Hi\r\n there"},
        {Relaxed, "SUBJect", " ", "  Hi \t\r\n\tthere  \r\n", "subject:Hi there\r\n"},
        {Relaxed, "DKIM-Signature", "", " v=1; a=rsa-sha256;\r\n b=", "dkim-signature:v=1; a=rsa-sha256; b="},
        {Relaxed, "X-Empty", "", "\r\n", "x-empty:\r\n"},
        {Simple, "DKIM-Signature", "", " v=1;\r\n b=", "DKIM-Signature: v=1;\r\n b="},
        {Nofws, "Subject", "", " a b\r\n", "Subject:ab"},
        {Nowsp, "SUBJECT", " ", " a b\r\n", "subject:ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, header(c.kind, c.name, c.separator, c.value));
    }
}

// The example of RFC 6376, section 3.4.5.
TEST(CanonicalizerTest, AgreesWithTheRfc6376Example)
{
    const std::string fields[][3] = {{"A", "", " X\r\n"}, {"B", " ", " Y\t\r\n\tZ  \r\n"}};
    const std::string bodyText = " C \r\nD \t E\r\n\r\n\r\n";

    StringSink relaxedHeaders, simpleHeaders;
    RelaxedCanonicalizer relaxed(relaxedHeaders);
    SimpleCanonicalizer simple(simpleHeaders);
    for (const auto& f : fields) {
        relaxed.writeHeader(dsc(f[0]), dsc(f[1]), dsc(f[2]));
        simple.writeHeader(dsc(f[0]), dsc(f[1]), dsc(f[2]));
    }
    EXPECT_EQ("a:X\r\nb:Y Z\r\n", relaxedHeaders.text);
    // The simple header canonicalizer holds back the last line end until
    // more follows; the next field (the signature) brings it.
    EXPECT_EQ("A: X\r\nB : Y\t\r\n\tZ  ", simpleHeaders.text);
    EXPECT_EQ(" C\r\nD E\r\n", body(Relaxed, bodyText));
    EXPECT_EQ(" C \r\nD \t E\r\n", body(Simple, bodyText));
}

// The blank line after the fields is dropped when no body text follows it, just like trailing
// blank lines.
TEST(CanonicalizerTest, WholeMessagesForDomainKeys)
{
    EXPECT_EQ("Subject:ab\r\n\r\nxy\r\n", message(Nofws, "Subject: a b\r\n\r\nx y\r\n"));
    EXPECT_EQ("Subject:ab\r\n\r\nxy\r\n", message(Nofws, "Subject: a b\r\n\r\nx y\r\n", 1));
    EXPECT_EQ("A:b\r\nC:de\r\n", message(Nofws, "A: b\r\nC: d\r\n e\r\n"));
    EXPECT_EQ("A:b\r\nC:d\r\n", message(Nofws, "A: b\r\nC: d\r\n\r\n\r\n"));
    EXPECT_EQ("A: b\r\n\r\nbody\r\n", message(Simple, "A: b\r\n\r\nbody\r\n\r\n"));
    EXPECT_EQ("a:b\r\n\r\nxy", message(Nowsp, "A: b\r\n\r\nx\r\ny\r\n"));
}

TEST(CanonicalizerTest, FactoryAndNames)
{
    StringSink sink;
    const struct {
        DKIMOptions::CANON canon;
        const char* name;
    } kinds[] = {{DKIMOptions::SIMPLE, "simple"}, {DKIMOptions::NOWSP, "nowsp"}, {DKIMOptions::RELAXED, "relaxed"}};
    for (const auto& k : kinds) {
        std::unique_ptr<Canonicalizer> canon(newCanonicalizer(k.canon, sink));
        EXPECT_EQ(k.name, str(canon->getName()));
    }
    EXPECT_EQ("nofws", str(NofwsCanonicalizer(sink).getName()));
    try {
        // The caller owns the returned object; the delete matters only if the call fails to throw.
        delete newCanonicalizer(static_cast<DKIMOptions::CANON>(3), sink);
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ("Invalid canonicalization algorithm specified (3)", str(e.getMessage()));
    }
}
