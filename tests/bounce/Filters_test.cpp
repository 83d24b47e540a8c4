// The four report filters on small hand-made reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bounce/ArfEmailFilter.h"
#include "bounce/BounceFixture.h"
#include "bounce/DsnEmailFilter.h"
#include "bounce/JmrpEmailFilter.h"
#include "bounce/QmailEmailFilter.h"
#include "bounce/ReportFields.h"
#include "support/ThrownText.h"

namespace {

using bouncefix::crlf;
using bouncefix::render;
using bouncefix::TextEmail;

// Header names are given in lower case in several tests ("subject", "x-job") while the reports
// spell them "Subject" and "X-Job". The expected records hold such headers under the report's own
// spelling, so these tests also pin down matching without regard to case.
Ptr<StringSet const> names(std::initializer_list<const char*> list)
{
    Ptr<StringSet> set(new StringSet());
    for (const char* n : list)
        set->add(StringDsc(n));
    return Ptr<StringSet const>(set);
}

// Folds both outcomes into one string so that a table can expect either: the rendered record, or
// the text of what was thrown. A filter that does not recognise the message shows up as "null",
// and the failures expected in this file begin with "PE ".
std::string run(const EmailFilter& filter, const std::string& text, size_t chunk = 0)
{
    std::string result;
    // The result is assigned inside the lambda, so it stays empty if the filter throws, and the
    // thrown text is returned in its place.
    std::string thrown = thrownText([&] { result = render(filter.filter(Ptr<EmailContentSender>(new TextEmail(text, chunk)))); });
    return thrown.empty() ? result : thrown;
}

// ---- RFC 3464

std::string dsn(const std::string& status, const std::string& returned = "Subject: hi\r\nX-Job: 7\r\n\r\nbody\r\n",
                bool closed = true, const char* reportType = "delivery-status")
{
    // reportType changes only the parameter in the top header; the second part stays
    // message/delivery-status. The boundary sits on a folded line, so the header has to be
    // unfolded before the parts can be found. Both status and returned are pasted in as they are
    // and must end in CRLF, or be empty, for the delimiter after them to start a line.
    std::string text = crlf({"From: MAILER-DAEMON@mx.example", "MIME-Version: 1.0"}) +
                       "Content-Type: multipart/report; report-type=" + reportType + ";\r\n\tboundary=\"RPT\"\r\n\r\n" +
                       crlf({"--RPT", "", "Your message could not be delivered.", "--RPT",
                             "Content-Type: message/delivery-status", ""}) +
                       status + "--RPT\r\nContent-Type: message/rfc822\r\n\r\n" + returned;
    // Without the closing delimiter the message simply stops after the returned text, which is how
    // the tests make a cut-off report.
    if (closed)
        text += "--RPT--\r\n";
    return text;
}

// Empty strings separate the blocks: the first block is about the message, each later one about a
// recipient. The diagnostic is spread over four lines, one folded by leading blanks and two bare
// SMTP reply lines that have neither a blank in front nor a header name. Arrival-Date and X-Other
// are there to be left out of the record.
const std::string kTwoRecipients = crlf({"Reporting-MTA: DNS; mx.example", "Original-Envelope-Id: env 1",
                                         "Arrival-Date: today", "", "Original-Recipient: rfc822;u1@a.test",
                                         "Final-Recipient: RFC822;  <U1@a.test>", "Action: failed (permanent)",
                                         "Status: 5.1.1  (no such user)", "Remote-MTA: dns; in.a.test",
                                         "Diagnostic-Code: smtp; 550-5.1.1 no", "  such user", "550-5.1.1 more",
                                         "550 5.1.1 end", "X-Other: y", "", "Final-Recipient: x400; /c=us/",
                                         "Action: delayed", "Status: 4.4.1", ""});

TEST(DsnEmailFilter, RecipientBlocksAndReturnedHeaders)
{
    DsnEmailFilter filter(names({"subject"}));
    const std::string expected =
        "acct{dsn{format=dsn repMta=mx.example envId=env 1 perRcptStat{or=u1@a.test r=U1@a.test action=failed "
        "status=5.1.1 (no such user) remMta=in.a.test diag=smtp;550-5.1.1 no such user 550-5.1.1 more 550 5.1.1 end} "
        "perRcptStat{r=x400;/c=us/ action=delayed status=4.4.1} header{name=Subject content=hi}}}";
    EXPECT_EQ(run(filter, dsn(kTwoRecipients)), expected);
    // The same message in chunks of 7 must give the same record, so the outcome may not depend on
    // where the input happens to be split.
    EXPECT_EQ(run(filter, dsn(kTwoRecipients), 7), expected);
}

// A quoted local part is the recipient's own: not another mailbox.
TEST(DsnEmailFilter, QuotedRecipientsKeepTheirLocalParts)
{
    // With no set of header names the record gets no header field, although the returned message
    // has a Subject.
    DsnEmailFilter filter(nullptr);
    // The leading empty string makes the per-message block empty, so the fields after it count as
    // a recipient's. The comma in "r, s" must not split the address in two; the angle brackets go,
    // the quotes stay.
    const std::string block = crlf({"", "Original-Recipient: rfc822; <\"r, s\"@x.test>",
                                    "Final-Recipient: rfc822; \"a b\"@x.test", "Action: failed", ""});
    EXPECT_EQ(run(filter, dsn(block)),
              "acct{dsn{format=dsn perRcptStat{or=\"r, s\"@x.test r=\"a b\"@x.test action=failed}}}");
}

TEST(DsnEmailFilter, Recognition)
{
    DsnEmailFilter filter(nullptr);
    // There is no empty line after Action, so the recipient block has to be ended by the part's
    // boundary.
    const std::string block = crlf({"Reporting-MTA: dns;m", "", "Final-Recipient: rfc822;a@b.test", "Action: failed"});
    struct Case {
        const char* name;
        std::string text;
        const char* result;
    };
    const Case cases[] = {
        {"feedback report", dsn(block, "", true, "feedback-report"), "null"},
        {"not a report", "Subject: x\r\n\r\nHi.\r\n", "null"},
        {"no status part", crlf({"Content-Type: multipart/report; report-type=delivery-status; boundary=b", "", "--b",
                                 "", "text", "--b--"}),
         "acct{dsn{format=dsn}}"},
        {"unterminated but complete", dsn(block, "Subject: x\r\n\r\n", false),
         "acct{dsn{format=dsn repMta=m perRcptStat{r=a@b.test action=failed}}}"},
        {"unterminated returned headers", dsn(block, "Subject: x\r\n", false), "PE Premature end of content"},
        {"no per-message block", dsn(crlf({"Final-Recipient: rfc822;a@b.test", "", "Action: failed"})),
         "acct{dsn{format=dsn perRcptStat{action=failed}}}"},
        {"leading empty line", dsn(crlf({"", "Final-Recipient: rfc822;a@b.test"})),
         "acct{dsn{format=dsn perRcptStat{r=a@b.test}}}"},
        {"bad address kept", dsn(crlf({"", "Final-Recipient: rfc822; <a<b@c.test>"})),
         "acct{dsn{format=dsn perRcptStat{r=<a<b@c.test>}}}"},
        {"malformed line in a block ends the part",
         dsn(crlf({"", "Final-Recipient: rfc822;a@b.test", "junk", "", "Final-Recipient: rfc822;c@d.test"})),
         "acct{dsn{format=dsn perRcptStat{r=a@b.test}}}"},
        {"malformed per-message line", dsn(crlf({"junk"})), "PE Syntax error in header name: ':' missing"},
        {"returned multipart ends at its boundary",
         dsn(crlf({"", "Action: failed"}), crlf({"Content-Type: multipart/mixed; boundary=in", "--in", "Subject: no"}),
             false),
         "acct{dsn{format=dsn perRcptStat{action=failed}}}"},
    };
    for (const Case& c : cases) {
        std::string got = run(filter, c.text);
        // Only the start of the outcome is compared, as long as the expected text, so an error
        // message may go on after the part given in the table.
        EXPECT_EQ(got.substr(0, strlen(c.result)), c.result) << c.name;
    }
}

TEST(DsnEmailFilter, RepeatedHeadersAndReadFailure)
{
    DsnEmailFilter filter(names({"X-Job"}));
    // Each occurrence of a chosen header gets its own header struct, in the order of the message,
    // with the blanks around the value removed.
    EXPECT_EQ(run(filter, dsn("\r\nAction: failed\r\n", "X-Job: 1\r\nX-Job:  2 \r\n\r\n")),
              "acct{dsn{format=dsn perRcptStat{action=failed} header{name=X-Job content=1} header{name=X-Job "
              "content=2}}}");
    // The plain pointer is kept just long enough to set failWith; after that the Ptr holds the
    // object.
    TextEmail* email = new TextEmail("x");
    email->failWith = "disk gone";
    Ptr<EmailContentSender> sender(email);
    // A failed read is reported in the same way as a syntax error, with the "PE " prefix and the
    // reader's own text.
    EXPECT_EQ(thrownText([&] { filter.filter(sender); }), "PE disk gone");
}

// An interruption while the message is read is no fault of the report.
class InterruptedEmail : public EmailContentSender {
public:
    // Throws before writing a single byte, so the filters meet the interruption without having
    // recognised anything yet.
    void sendContent(OutputStream&) override { throw InterruptedIOException(SSTR("I/O interrupted")); }
};

TEST(ReportFilters, InterruptionPassesThrough)
{
    // One sender serves all four filters, since it has no state and throws afresh on each call.
    Ptr<EmailContentSender> email(new InterruptedEmail());
    EXPECT_THROW(DsnEmailFilter(nullptr).filter(email), InterruptedIOException);
    EXPECT_THROW(ArfEmailFilter(nullptr, nullptr).filter(email), InterruptedIOException);
    EXPECT_THROW(JmrpEmailFilter(nullptr).filter(email), InterruptedIOException);
    EXPECT_THROW(QmailEmailFilter(nullptr).filter(email), InterruptedIOException);
}

// ---- the returned headers, read strictly (DSN, JMRP) and leniently (ARF)

class HeadersOnlyContext : public reportfields::ReportContext {
public:
    // The least context a ReturnedHeadersHandler can work with. It lets the tests feed header
    // lines straight to the handler, without a surrounding report or a MIME parser.
    explicit HeadersOnlyContext(Ptr<StringSet const> headerNames) : ReportContext(headerNames) {}
    // No handler is offered for a body, so what ends up in the record comes from the header lines
    // alone.
    Ptr<MimeParser::Handler> newBodyHandler(const CString&) override { return nullptr; }
};

TEST(ReturnedHeadersHandler, StrictAndLenient)
{
    struct Case {
        const char* name;
        bool lenient;
        std::vector<const char*> lines;
        const char* expected;
        bool complete;
    };
    // Strict reading takes the empty first line as the end of the headers, so the Subject after it
    // is lost and the block still counts as complete. Lenient reading skips such lines, and also a
    // first "From " line. In the second case no empty line follows the Subject, hence complete is
    // false although the header was recorded.
    const Case cases[] = {
        {"strict ends at a leading empty line", false, {"", "Subject: a"}, "r=", true},
        {"lenient skips leading empty lines", true, {"", "", "Subject: a"}, "r{header{name=Subject content=a}}", false},
        {"lenient skips a first From line", true, {"From s@x.test Mon", "Subject: a", "", "Subject: b"},
         "r{header{name=Subject content=a}}", true},
        {"only the chosen names", false, {"X-Job:  7 ", "Received: x", "", "Subject: b"},
         "r{header{name=X-Job content=7}}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case, because the record and the complete flag build up in it.
        Ptr<HeadersOnlyContext> context(new HeadersOnlyContext(names({"Subject", "X-Job", "Content-Type"})));
        // The handler shares the context with the test and returns nothing itself: its results are
        // read from context->record and context->returnedHeadersComplete.
        reportfields::ReturnedHeadersHandler handler(Ptr<reportfields::ReportContext>(context), c.lenient);
        // The handler adds its header fields to whichever struct is open, here r, which must be
        // closed again before the tree is rendered. An r without fields renders as "r=".
        context->record->beginStruct(SSTR("r"));
        for (const char* line : c.lines)
            handler.writeln(StringDsc(line));
        context->record->endStruct(SSTR("r"));
        EXPECT_EQ(render(context->record->getTree()), c.expected);
        EXPECT_EQ(context->returnedHeadersComplete, c.complete);
    }
    // Both end at the boundary of the block's own multipart.
    for (bool lenient : {false, true}) {
        // Content-Type is not among the chosen names, yet its boundary has to be noticed: "--in"
        // ends the headers without an empty line, and the Subject after it belongs to an inner
        // part and must not be recorded.
        Ptr<HeadersOnlyContext> context(new HeadersOnlyContext(names({"Subject"})));
        reportfields::ReturnedHeadersHandler handler(Ptr<reportfields::ReportContext>(context), lenient);
        context->record->beginStruct(SSTR("r"));
        for (const char* line : {"Content-Type: multipart/mixed; boundary=in", "--in", "Subject: no"})
            handler.writeln(StringDsc(line));
        context->record->endStruct(SSTR("r"));
        EXPECT_TRUE(context->returnedHeadersComplete);
        EXPECT_EQ(render(context->record->getTree()), "r=") << lenient;
    }
}

// ---- qmail

std::string qmail(const std::string& paragraphs, const char* from = "From: MAILER-DAEMON@mx.q.test")
{
    // The greeting paragraph ends with an empty line, so the text passed in starts a paragraph of
    // its own, as a recipient or the separator must.
    return std::string(from) + "\r\nSubject: failure notice\r\n\r\n" +
           crlf({"Hi. This is the qmail-send program at mx.q.test.", "I'm afraid I wasn't able to deliver.", ""}) +
           paragraphs;
}

TEST(QmailEmailFilter, Bounces)
{
    QmailEmailFilter plain(nullptr);
    QmailEmailFilter withSubject(names({"subject"}));
    struct Case {
        const char* name;
        // A reference, so both filters have to be declared before the table and outlive it.
        const QmailEmailFilter& filter;
        std::string text;
        const char* result;
    };
    // Begins with the separator paragraph that divides the bounce text from the copied message.
    // The Subject is folded, and the lines after it show that the header is finished.
    const std::string returned = crlf({"--- Below this line is a copy of the message.", "", "Return-Path: <s@x>",
                                       "Subject: one", "  two", "To: x", ""});
    const Case cases[] = {
        {"status from the code", plain,
         qmail(crlf({"<u@a.test>:", "1.2.3.4 does not like recipient.", "Remote host said: 550 (#5.1.1)", "Giving up."})),
         "acct{dsn{format=qmail repMTA=mx.q.test perRcptStat{r=u@a.test action=failed status=5.1.1 "
         "diag=x-qmail;1.2.3.4 does not like recipient. Remote host said: 550 (#5.1.1) Giving up.}}}"},
        {"no diagnostic", plain, qmail("<u@a.test>:\r\n"),
         "acct{dsn{format=qmail repMTA=mx.q.test perRcptStat{r=u@a.test action=failed status=5.0.0 diag=x-qmail;}}}"},
        {"code without parentheses", plain, qmail("<u@a.test>:\r\nsaid 5.1.1\r\n"),
         "acct{dsn{format=qmail repMTA=mx.q.test perRcptStat{r=u@a.test action=failed status=5.0.0 "
         "diag=x-qmail;said 5.1.1}}}"},
        {"empty recipient, lower-case daemon", plain, qmail("<>:\r\n", "From: mailer-daemon@mx.q.test"),
         "acct{dsn{format=qmail perRcptStat{r= action=failed status=5.0.0 diag=x-qmail;}}}"},
        {"no colon is passed over; first of two", plain,
         qmail(crlf({"<v@a.test>", "", "<u@a.test>:", "x", "", "<w@a.test>:", "y"})),
         "acct{dsn{format=qmail repMTA=mx.q.test perRcptStat{r=u@a.test action=failed status=5.0.0 diag=x-qmail;x}}}"},
        {"separator first", plain, qmail(crlf({"--- Below", "", "<u@a.test>:"})), "null"},
        {"not qmail", plain, "Subject: x\r\n\r\nHello.\r\n", "null"},
        {"folded header captured", withSubject, qmail(crlf({"<u@a.test>:", "x", ""}) + returned),
         "acct{dsn{format=qmail repMTA=mx.q.test perRcptStat{r=u@a.test action=failed status=5.0.0 diag=x-qmail;x} "
         "header{name=Subject content=one two}}}"},
        {"pending header at the end is dropped", withSubject,
         qmail(crlf({"<u@a.test>:", "x", "", "---", "", "Subject: one"})),
         "acct{dsn{format=qmail repMTA=mx.q.test perRcptStat{r=u@a.test action=failed status=5.0.0 diag=x-qmail;x}}}"},
    };
    // Unlike the DSN and ARF tables, this one compares the whole outcome.
    for (const Case& c : cases)
        EXPECT_EQ(run(c.filter, c.text), c.result) << c.name;
}

TEST(QmailEmailFilter, OnlyTheFirst8192BytesAreRead)
{
    QmailEmailFilter filter(nullptr);
    std::string longDiag(9000, 'd');
    // The recipient lies within the first 8192 bytes and the diagnostic runs past them: the bounce
    // is still recognised and its diagnostic cut. As the limit counts the mail headers and
    // greeting too, the rendered record stays below 8192.
    std::string got = run(filter, qmail("<u@a.test>:\r\n" + longDiag + "\r\n"));
    EXPECT_NE(got.find("r=u@a.test"), std::string::npos);
    EXPECT_LT(got.size(), 8192u);
    // Here 9000 bytes of filler push the recipient paragraph beyond the limit, so the message does
    // not count as a qmail bounce at all.
    EXPECT_EQ(run(filter, qmail(std::string(9000, 'p') + "\r\n\r\n<u@a.test>:\r\n")), "null");
    TextEmail* email = new TextEmail("x");
    email->failWith = "disk gone";
    Ptr<EmailContentSender> sender(email);
    // A read failure must come out as an exception and not be mistaken for an unrecognised
    // message, which would be null.
    EXPECT_THROW(filter.filter(sender), IOException);
}

// ---- ARF

std::string arf(const std::string& report, const std::string& returned = "Subject: spam\r\n\r\nbody\r\n",
                bool closed = true, const char* type = "feedback-report")
{
    // As with dsn(), type changes only the top header while the second part stays
    // message/feedback-report. The report and the returned text must end in CRLF or be empty, so
    // that the delimiters start a line.
    std::string text = std::string("Content-Type: multipart/report; report-type=") + type + "; boundary=\"A\"\r\n\r\n" +
                       crlf({"--A", "Content-Type: text/plain", "", "A complaint.", "--A",
                             "Content-Type: message/feedback-report", ""}) +
                       report + "--A\r\nContent-Type: message/rfc822\r\n\r\n" + returned;
    if (closed)
        text += "--A--\r\n";
    return text;
}

// Holds a repeated recipient, with and without angle brackets, a value with a run of blanks, an
// empty value, and a Version line that no test chooses.
const std::string kReport = crlf({"Feedback-Type: abuse", "User-Agent: SomeGenerator/1.0", "Version: 1",
                                  "Original-Mail-From: Sender <s@x.test>", "Original-Rcpt-To: <r1@y.test>",
                                  "Original-Rcpt-To: r2@y.test", "Reporting-MTA: Dns;  mail.y.test",
                                  "Source-IP: 192.0.2.1", "Original-Envelope-Id: e1", "Received-Date: a   b",
                                  "X-Empty:   "});

TEST(ArfEmailFilter, ReportFieldsAndHeaders)
{
    // The first set picks headers of the returned message, the second picks report fields to be
    // copied as arfField.
    ArfEmailFilter filter(names({"subject"}), names({"received-date", "x-empty", "feedback-type"}));
    // Fields appear in the order of the report, and each Original-Rcpt-To gives its own rcpt. "a
    // b" becomes "a b", while X-Empty is left out despite being chosen, because nothing remains of
    // its value. The empty line and the "From " line ahead of the Subject are skipped, since ARF
    // reads the returned headers leniently.
    EXPECT_EQ(run(filter, arf(kReport, "\r\nFrom s@x.test Mon\r\nSubject: spam\r\n\r\nbody\r\n")),
              "acct{fbl{format=arf arfField{name=Feedback-Type content=abuse} userAgent=SomeGenerator/1.0 "
              "orig=s@x.test rcpt=r1@y.test rcpt=r2@y.test reportingMta=mail.y.test sourceIp=192.0.2.1 envId=e1 "
              "arfField{name=Received-Date content=a b} header{name=Subject content=spam}}}");
}

TEST(ArfEmailFilter, Recognition)
{
    ArfEmailFilter filter(nullptr, nullptr);
    const std::string report = crlf({"Feedback-Type: abuse", "Original-Rcpt-To: <a<b@c.test>"});
    struct Case {
        const char* name;
        std::string text;
        const char* result;
    };
    // The report-type is not enough here: without a message/feedback-report part the result is
    // null, where the DSN filter gives an empty struct. Empty returned text is accepted if the
    // multipart is closed. If it is not closed, the returned headers must have ended with their
    // empty line, else the content counts as cut off.
    const Case cases[] = {
        {"delivery status", arf(report, "", true, "delivery-status"), "null"},
        {"no returned message", arf(report, "") , "acct{fbl{format=arf rcpt=<a<b@c.test>}}"},
        {"unterminated, both ended", arf(report, "Subject: x\r\n\r\n", false), "acct{fbl{format=arf rcpt=<a<b@c.test>}}"},
        {"unterminated, headers open", arf(report, "Subject: x\r\n", false), "PE Premature end of content"},
        {"no report part",
         crlf({"Content-Type: multipart/report; report-type=feedback-report; boundary=b", "", "--b", "", "x", "--b--"}),
         "null"},
        {"line without colon", arf("junk\r\n"), "PE Syntax error in header name: ':' missing"},
    };
    for (const Case& c : cases) {
        std::string got = run(filter, c.text);
        EXPECT_EQ(got.substr(0, strlen(c.result)), c.result) << c.name;
    }
}

// ---- JMRP

std::string jmrp(const char* from, const char* subject, const std::string& returned = "Subject: s\r\nX-Job: 9\r\n\r\nb\r\n",
                 const char* type = "multipart/mixed", bool closed = true)
{
    // from and subject go into the mail's own headers as given, since this kind of report is
    // recognised by them and not by a report-type. The first part has no headers, only its empty
    // line.
    std::string text = std::string("From: ") + from + "\r\nSubject: " + subject + "\r\nContent-Type: " + type +
                       "; boundary=J\r\n\r\n" + crlf({"--J", "", "complaint", "--J", "Content-Type: message/rfc822", ""}) +
                       returned;
    if (closed)
        text += "--J--\r\n";
    return text;
}

TEST(JmrpEmailFilter, Complaints)
{
    // This constructor wants a set that is not const, while names() returns a const one, hence the
    // cast.
    JmrpEmailFilter filter(Ptr<StringSet>(const_cast<StringSet*>(names({"x-job"}).get())));
    struct Case {
        const char* name;
        std::string text;
        const char* result;
    };
    const char* provider = "staff@hotmail.com";
    // The sender must be the bare address, in either case, so a display name already makes it
    // null. The subject must end right after the address; a host name there is accepted but gives
    // no sourceIp. An empty line at the start of the returned message ends its headers at once, so
    // X-Job is lost and the complaint still stands. A missing end delimiter is an error even after
    // complete headers, which the DSN and ARF filters accept.
    const Case cases[] = {
        {"recognised", jmrp("Staff@Hotmail.com", "complaint about message from 192.0.2.7"),
         "acct{fbl{format=jmrp header{name=X-Job content=9} sourceIp=192.0.2.7}}"},
        {"capital subject, no IPv4", jmrp(provider, "COMPLAINT ABOUT MESSAGE FROM host.test"),
         "acct{fbl{format=jmrp header{name=X-Job content=9}}}"},
        {"other sender", jmrp("x@hotmail.com", "complaint about message from 192.0.2.7"), "null"},
        {"display name", jmrp("Staff <staff@hotmail.com>", "complaint about message from 192.0.2.7"), "null"},
        {"text after the address", jmrp(provider, "complaint about message from 192.0.2.7 x"), "null"},
        {"report type", jmrp(provider, "complaint about message from 192.0.2.7", "S: 1\r\n\r\n", "multipart/report"),
         "null"},
        {"empty first line", jmrp(provider, "complaint about message from 192.0.2.7", "\r\nX-Job: 9\r\n"),
         "acct{fbl{format=jmrp sourceIp=192.0.2.7}}"},
        {"headers never end", jmrp(provider, "complaint about message from 192.0.2.7", "X-Job: 9\r\n"),
         "PE Premature end of content"},
        {"unterminated", jmrp(provider, "complaint about message from 192.0.2.7", "X: 9\r\n\r\n", "multipart/mixed", false),
         "PE Premature end of content"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(filter, c.text), c.result) << c.name;
    // The second argument replaces the expected sender address.
    JmrpEmailFilter other(nullptr, SSTR("fbl@provider.test"));
    EXPECT_EQ(run(other, jmrp("fbl@provider.test", "complaint about message from 192.0.2.7")),
              "acct{fbl{format=jmrp sourceIp=192.0.2.7}}");
}

// Quoted-printable parts decode to lines that may hold CR and LF: every
// field of the three report kinds normalises them away like other white
// space, so no record field holds one.
TEST(ReportFilters, DecodedLineBreaksNeverReachAField)
{
    // Each part of the report quoted-printable.
    auto qp = [](std::string text) {
        // Works on a copy of the message and passes over the part types it does not contain, so
        // one helper serves all three report kinds.
        for (const char* type : {"message/feedback-report", "message/delivery-status", "message/rfc822"}) {
            std::string field = std::string("Content-Type: ") + type + "\r\n";
            // The searched text includes its CRLF, so the insertion point is the start of the next
            // line, still within the part's headers.
            size_t at = text.find(field);
            if (at != std::string::npos)
                text.insert(at + field.size(), "Content-Transfer-Encoding: quoted-printable\r\n");
        }
        return text;
    };
    // "=0D=0A" is plain text until the part is decoded. The line breaks then turn up inside a
    // value, not between lines: "abuse=0D=0Af" has to become "abuse f" and must not start a new
    // field.
    const std::string arfReport =
        crlf({"Feedback-Type: abuse=0D=0Af", "User-Agent: Gen/1.0=0D=0Af,evil@x.example",
              "Original-Mail-From: Sender=0D=0A <s@x.test>", "Original-Rcpt-To: \"r=0D=0A1\"@y.test",
              "Original-Rcpt-To: r2=0A@y.test", "Original-Rcpt-To: \"a=0Db\"@y.test", "Reporting-MTA: dns=0D=0A; mx.y.test", "Source-IP: 192.0.2.1=0D=0A",
              "Original-Envelope-Id: e1=0Dx"});
    const std::string returned = "Subject: spam=0D=0Af,evil\r\n\r\nbody\r\n";
    // Breaks are placed at different spots of a value: inside the host name, where a blank remains
    // ("mx .example"), before a comment that is dropped, after the type's semicolon, and behind a
    // closed address, where the rest is ignored.
    const std::string dsnReport =
        crlf({"Reporting-MTA: dns; mx=0D=0A.example", "Original-Envelope-Id: env=0D=0A1", "",
              "Final-Recipient: rfc822; <u1@a.test>=0D=0Ax", "Action: failed=0D=0A(permanent)",
              "Status: 5.1.1=0D=0A(no such user)", "Remote-MTA: dns;=0D=0Ain.a.test",
              "Diagnostic-Code: smtp=0D=0A; 550 no=0D=0Asuch user", ""});
    ArfEmailFilter arfFilter(names({"subject"}), names({"feedback-type"}));
    DsnEmailFilter dsnFilter(names({"subject"}));
    JmrpEmailFilter jmrpFilter(Ptr<StringSet>(const_cast<StringSet*>(names({"subject"}).get())));
    const struct {
        const char* name;
        std::string got;
        const char* expected;
    } cases[] = {
        {"arf", run(arfFilter, qp(arf(arfReport, returned))),
         "acct{fbl{format=arf arfField{name=Feedback-Type content=abuse f} userAgent=Gen/1.0 f,evil@x.example "
         "orig=s@x.test rcpt=\"r 1\"@y.test rcpt=r2 @y.test rcpt=\"a b\"@y.test reportingMta=mx.y.test sourceIp=192.0.2.1 envId=e1 x "
         "header{name=Subject content=spam f,evil}}}"},
        {"dsn", run(dsnFilter, qp(dsn(dsnReport, returned))),
         "acct{dsn{format=dsn repMta=mx .example envId=env 1 perRcptStat{r=u1@a.test action=failed "
         "status=5.1.1 (no such user) remMta=in.a.test diag=smtp;550 no such user} "
         "header{name=Subject content=spam f,evil}}}"},
        {"jmrp", run(jmrpFilter, qp(jmrp("staff@hotmail.com", "complaint about message from 192.0.2.7", returned))),
         "acct{fbl{format=jmrp header{name=Subject content=spam f,evil} sourceIp=192.0.2.7}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, c.got) << c.name;
        // Checks the rule itself as well, apart from the expected text: no CR or LF anywhere in
        // the rendered record.
        EXPECT_EQ(std::string::npos, c.got.find_first_of("\r\n")) << c.name;
    }
}

// A CR or LF that decoding put into an address makes it text with the line
// end as a blank: the address parser would skip it and join what it
// separates into another address. One outside the address is white space.
TEST(ReportFields, DecodedLineEndsInAnAddress)
{
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"a\n\nb@src.test", "a b@src.test"},
        {"\"x\r\ny\"@dst.test", "\"x y\"@dst.test"},
        {" a\r\nb@src.test ", "a b@src.test"},
        {"a\rb@src.test", "a b@src.test"},
        {"<a\nb@src.test>", "<a b@src.test>"},
        {"Name <a@src\n.test>", "Name <a@src .test>"},
        {"r2\n@y.test", "r2 @y.test"},
        {"a(c\r\nd)@src.test", "a(c d)@src.test"},
        // Outside the address: the display name, a comment, the end.
        {"Sender\r\n <s@x.test>", "s@x.test"},
        {"(c\r\nd) s@x.test", "s@x.test"},
        {"s@x.test\r\n", "s@x.test"},
        {"<s@x.test>\r\nx", "s@x.test"},
        {"\"Doe,\r\nJohn\" <j@x.test>", "j@x.test"},
        // Without line ends, as before.
        {" Sender <S@x.test> ", "S@x.test"},
        {"\"a b\"@x.test", "\"a b\"@x.test"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(c.value), bouncefix::str(reportfields::addressOrText(StringDsc(c.text)))) << c.text;

    // DSN recipient values take the text after "rfc822;" as it came.
    const struct {
        const char* text;
        const char* value;
    } recipients[] = {
        {" rfc822; a\n\nb@src.test", "a b@src.test"},
        {" RFC822;  <U1@a.test>", "U1@a.test"},
        {" rfc822;\"x\r\ny\"@dst.test", "\"x y\"@dst.test"},
        {" x400; /c=us/", "x400;/c=us/"},
        {" rfc822 u@a.test", "rfc822u@a.test"},
        {" rfc822;", ""},
    };
    for (const auto& c : recipients) {
        StringParser p{StringDsc(c.text)};
        EXPECT_EQ(std::string(c.value), bouncefix::str(reportfields::recipientValue(p))) << c.text;
    }
}

// The reply lines joined into a diagnostic stay within the line bound.
TEST(DsnEmailFilter, DiagnosticOfManyReplyLinesIsBounded)
{
    // Starts with an empty line, so the per-message block is empty and the recipient block begins
    // at once.
    std::string block = "\r\nFinal-Recipient: rfc822; u@a.test\r\nDiagnostic-Code: smtp; 550-first\r\n";
    // Each reply line is 1000 bytes, 4 for "550-" and 996 for the filler.
    const std::string line = "550-" + std::string(996, 'x') + "\r\n";
    // With a joining blank each, 1100 lines come to 1,101,100 bytes. That total has to exceed
    // kMaxLineBytes for the cut to happen, so a higher bound needs more lines here.
    for (int i = 0; i < 1100; ++i)
        block += line;
    block += "550 last\r\n\r\n";
    DsnEmailFilter filter(nullptr);
    std::string got = run(filter, dsn(block));
    size_t diag = got.find("diag=");
    // Stops the test here if there is no diagnostic, since the positions below would be
    // meaningless; only the first 200 bytes of a possibly huge result are printed.
    ASSERT_NE(diag, std::string::npos) << got.substr(0, 200);
    // The diagnostic is the last field of its struct and contains no brace, so the next one ends
    // it.
    size_t end = got.find('}', diag);
    std::string value = got.substr(diag + 5, end - diag - 5);
    // The value is cut to exactly the bound, counting "smtp;" and the joining blanks, and the 3
    // extra bytes are the "..." that marks the cut.
    EXPECT_EQ(value.size(), static_cast<size_t>(MimeParser::kMaxLineBytes) + 3);
    EXPECT_EQ(value.substr(0, 20), "smtp;550-first 550-x");
    // The byte before the dots is filler, which shows that the cut fell inside a reply line and
    // that "550 last" was dropped.
    EXPECT_EQ(value.substr(value.size() - 4), "x...");
}

}  // namespace
