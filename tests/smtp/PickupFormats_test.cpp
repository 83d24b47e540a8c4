// The two pickup file formats without the spool: the envelope header filter
// of plain files and the batch-SMTP reader, whose writer calls are recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/LineSplitter.h"
#include "io/StringLineWriter.h"
#include "lang/StringObject.h"
#include "smtp/BsmtpProcessor.h"
#include "smtp/PickupHeaderFilter.h"
#include "util/StringMap.h"

namespace {

// Copies by length, so the text needs no terminating NUL and the result outlives the descriptor's
// buffer.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// ------------------------------------------------------------ header filter

struct FilterResult {
    // What one run of the filter yields: either error is set and the rest stays empty, or error is
    // empty and the other three hold the envelope and the text passed on.
    std::string originator;
    std::vector<std::string> recipients;
    std::string stored;
    std::string error;
};

// Sends text through a splitter, which cuts it into lines for the filter, and collects what the
// filter took out and what it passed on to the string writer.
FilterResult filterText(const std::string& text)
{
    FilterResult result;
    StringLineWriter out;
    PickupHeaderFilter filter(out);
    LineSplitter splitter(filter);
    try {
        splitter.write(StringDsc(text.data(), static_cast<int32_t>(text.size())));
        // The end has to be signalled before the results are read, because the last field may have
        // no line end or blank line after it. The call sits inside the try so that a
        // PickupException from it is recorded like one from write().
        filter.signalEof();
    } catch (const PickupException& e) {
        result.error = str(e.getMessage());
        // Returning here leaves the envelope and the stored text empty, so a failed input cannot
        // be mistaken for a partly good one.
        return result;
    }
    result.originator = str(filter.getOriginator());
    // The list holds plain objects; each entry is a StringObject with one address, in the order of
    // the header fields.
    for (Ptr<ListIterator> it = filter.getRecipients(); it->hasNext();)
        result.recipients.push_back(str(static_cast<StringObject*>(it->next().get())->getString()));
    result.stored = str(out._text);
    return result;
}

TEST(PickupHeaderFilter, EnvelopeFieldsAreTakenOutAndCollected)
{
    // stored is what remains once the envelope fields are cut out. The blank line that ends the
    // header section stays, which is why an input with nothing but envelope fields gives a text
    // beginning with a line feed. In the row with four x-receiver fields the recipients are joe
    // from the display-name form, joe as the first of two addresses, joe once more, and ann from
    // the continuation line.
    struct Case {
        const char* text;
        const char* originator;
        std::vector<std::string> recipients;
        const char* stored;
    } cases[] = {
        {"x-sender: a@b.example\nx-receiver: c@d.example\nSubject: s\n\nbody\n", "a@b.example", {"c@d.example"},
         "Subject: s\n\nbody\n"},
        // no sender field, or the empty address: the null sender
        {"X-Receiver: c@d.example\n\nbody\n", "", {"c@d.example"}, "\nbody\n"},
        {"x-sender: <>\nx-receiver: c@d.example\n\nb\n", "", {"c@d.example"}, "\nb\n"},
        // names in any case; longer names are ordinary fields
        {"X-SENDER-OVERRIDE: o@p.example\nx-senders: keep\nx-sender-override-extra: keep\nx-receiver: c@d.example\n"
         "\nb\n",
         "o@p.example", {"c@d.example"}, "x-senders: keep\nx-sender-override-extra: keep\n\nb\n"},
        // the override wins in either order; the sender value after it is not examined
        {"x-sender-override: o@p.example\nx-sender: not an address@@\nx-receiver: c@d.example\n\nb\n", "o@p.example",
         {"c@d.example"}, "\nb\n"},
        {"x-sender: a@b.example\nx-sender-override: o@p.example\nx-receiver: c@d.example\n\nb\n", "o@p.example",
         {"c@d.example"}, "\nb\n"},
        // display names, only the first address, duplicates kept, continuation lines
        {"x-receiver: Joe <joe@a.example>\nx-receiver: joe@a.example, ann@a.example\nx-receiver: joe@a.example\n"
         "x-receiver:\n  ann@a.example\n\nb\n",
         "", {"joe@a.example", "joe@a.example", "joe@a.example", "ann@a.example"}, "\nb\n"},
        // only the header section is examined
        {"x-receiver: c@d.example\n\nx-receiver: e@f.example\n", "", {"c@d.example"}, "\nx-receiver: e@f.example\n"},
        // a last field without a line end, and a header section without a body, still count
        {"x-sender: a@b.example\nx-receiver: c@d.example", "a@b.example", {"c@d.example"}, ""},
        {"Subject: s\nx-receiver: c@d.example\n", "", {"c@d.example"}, "Subject: s\n"},
    };
    for (const Case& c : cases) {
        FilterResult r = filterText(c.text);
        // The error is compared first, since after a failure the three checks below would differ
        // merely because their fields were never filled.
        EXPECT_EQ("", r.error) << c.text;
        EXPECT_EQ(c.originator, r.originator) << c.text;
        EXPECT_EQ(c.recipients, r.recipients) << c.text;
        EXPECT_EQ(c.stored, r.stored) << c.text;
    }
}

TEST(PickupHeaderFilter, BadEnvelopeFieldsFailWithTheirTexts)
{
    // The field name in an address error is spelled as in the input, as the X-Receiver row shows,
    // whereas the repeated override is reported in lower case although its second field is
    // capitalised. A second x-sender is refused even with an override between the two. An address
    // without a domain is reported with an empty domain in the quotes.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"x-sender: a@b.example\nx-sender: c@d.example\n\n", "Originator (sender) specified more than once"},
        {"x-sender: a@b.example\nx-sender-override: o@p.example\nx-sender: c@d.example\n\n",
         "Originator (sender) specified more than once"},
        {"x-sender-override: a@b.example\nX-Sender-Override: o@p.example\n\n",
         "x-sender-override specified more than once"},
        {"X-Receiver: <>\n\n", "Invalid X-Receiver address: email address empty or missing"},
        {"x-sender: joe\nx-receiver: c@d.example\n\n", "Invalid x-sender address: Error in \"\": domain not specified"},
        {"x-receiver: joe\n\n", "Invalid x-receiver address: Error in \"\": domain not specified"},
        {"x-receiver: joe@mailhost\n\n", "Invalid x-receiver address: Error in \"mailhost\": domain not fully qualified"},
        {"x-sender-override: joe@mailhost\n\n",
         "Invalid x-sender-override address: Error in \"mailhost\": domain not fully qualified"},
        // control bytes in a local part, bare or quoted
        {"x-receiver: b\x1b[31m@d.example\n\n",
         "Invalid x-receiver address: unable to parse \"b\x1b[31m@d.example\": invalid character (0x1B) in local part"},
        {"x-sender: <\"b\x7f\"@d.example>\nx-receiver: c@d.example\n\n",
         "Invalid x-sender address: unable to parse \"\"b\x7f\"@d.example\": invalid character (0x7F) in local part"},
    };
    // Only the text of the error is compared; filterText has dropped everything collected before
    // the failure.
    for (const Case& c : cases)
        EXPECT_EQ(c.error, filterText(c.text).error) << c.text;
}

// ------------------------------------------------------------ batch SMTP

// Records what the reader asks of the spool writer, one line per call.
class RecordingWriter : public SpoolFileWriter {
public:
    // The message exists because a Recipient is constructed for one; its content is not looked at.
    RecordingWriter() : _message(new Message()) {}

    // A piece of a line without its end is traced as "write", a finished line as "line", so a test
    // can tell how a long line was split.
    void write(const StringDsc& text) override { trace.push_back("write " + str(text)); }
    void writeln(const StringDsc& text) override { trace.push_back("line " + str(text)); }
    // The flag is kept as well as traced, because isMailmerge() has to give back what the reader
    // set.
    void setMailmerge(bool merge) override
    {
        _merge = merge;
        trace.push_back(merge ? "merge" : "no merge");
    }
    bool isMailmerge() const override { return _merge; }
    void setVerp(bool) override { trace.push_back("verp"); }
    void setBodyType(int type) override { trace.push_back("body " + std::to_string(type)); }
    void setReturnType(int type) override { trace.push_back("ret " + std::to_string(type)); }
    void setDefaultEnvelopeId(const StringDsc& id) override { trace.push_back("envid " + str(id)); }
    void setOriginator(const StringDsc& address) override { trace.push_back("from <" + str(address) + ">"); }
    // Creating a recipient leaves no trace. It shows up once the reader hands it back, either as
    // accepted or as failed.
    Recipient* newRecipient() override { return new Recipient(_message); }
    void addRecipient(Recipient* r) override { trace.push_back("rcpt " + describe(r)); }
    void addFailedRecipient(Recipient* r, const ReportData& report) override
    {
        // The entry joins the recipient's description, the formatted status and the diagnostic
        // text with single spaces.
        trace.push_back("failed " + describe(r) + " " + str(report.formatStatus()) + " " + str(report.diag));
    }
    void beginPart(int number) override
    {
        if (number > 9)
            throw IllegalEmailArgumentException(SSTR("invalid part number"));
        trace.push_back("part " + std::to_string(number));
    }

    // Describes a recipient in a fixed order, with the notify value as the plain number. The
    // original recipient and the variables appear only when present, so simple cases keep short
    // expectations.
    static std::string describe(Recipient* r)
    {
        std::string s = str(r->address) + " notify=" + std::to_string(r->notifyWhen);
        if (!r->origRecipient.isEmpty())
            s += " orcpt=" + str(r->origRecipient);
        if (r->variables) {
            // Only these two variables are looked up, and in this order. A test that defines
            // others has to add their names here, or they are missing from the trace without
            // notice.
            for (const char* name : {"name", "city"}) {
                Ptr<StringObject> v = r->getVariable(StringDsc(name));
                if (v)
                    s += std::string(" ") + name + "=" + str(v->getString());
            }
        }
        return s;
    }

    std::vector<std::string> trace;

private:
    Ptr<Message> _message;
    bool _merge = false;
};

// The outcome of one batch run. The trace is filled even if the file fails, and then holds the
// calls made up to the failure; trailing keeps its default when an exception ended the run.
struct BatchResult {
    std::vector<std::string> trace;
    std::string error;  // the pickup error, or "incomplete"
    bool trailing = false;
};

// Runs text through a splitter into the reader, in blocks of blockSize bytes
// (0: at once).
BatchResult runBatch(const std::string& text, size_t blockSize = 0)
{
    BatchResult result;
    RecordingWriter writer;
    {
        // The inner block ends the life of the splitter and the reader, both built on the writer,
        // before the trace is copied from it.
        BsmtpProcessor processor(writer);
        LineSplitter splitter(processor);
        try {
            // An empty text makes step zero, but the loop then does not run at all, so it cannot
            // spin.
            size_t step = blockSize ? blockSize : text.size();
            for (size_t at = 0; at < text.size(); at += step) {
                // substr shortens the last block by itself: five bytes in blocks of two arrive as
                // 2, 2 and 1.
                std::string block = text.substr(at, step);
                splitter.write(StringDsc(block.data(), static_cast<int32_t>(block.size())));
            }
            processor.signalEof();
            // The end of the file raises no exception for an unfinished message, so the state is
            // asked for explicitly and reported as an error text of its own.
            if (!processor.doneProcessing())
                result.error = "incomplete";
            result.trailing = processor.hadTrailingData();
        } catch (const PickupException& e) {
            result.error = str(e.getMessage());
        }
    }
    result.trace = writer.trace;
    return result;
}

TEST(BsmtpProcessor, RecognisesBatchFilesByTheirFirstLine)
{
    // The first line may lack its line end, use any case and have a space before the address.
    for (const char* start : {"HELO x\r\n", "ehlo x", "XACK off", "mail from:<joe@a.b>", "MAIL FROM: <joe@a.b>",
                              "XMRG FROM:<a@b.example>"})
        EXPECT_TRUE(BsmtpProcessor::isBsmtp(StringDsc(start))) << start;
    // A command word alone does not make a batch file: HELO needs a name and MAIL needs FROM. A
    // leading empty line also rules the file out, and so does a command that cannot open a
    // transaction.
    for (const char* start : {"QUIT", "\nMAIL FROM:<a@b.example>", "HELO", "MAIL TO:<a@b.example>", "From: x",
                              "RCPT TO:<a@b.example>", ""})
        EXPECT_FALSE(BsmtpProcessor::isBsmtp(StringDsc(start))) << start;
}

TEST(BsmtpProcessor, PlainMessageReachesTheWriterInAnyBlockSize)
{
    // The second greeting and the SIZE parameter are accepted but cause no writer call. White
    // space after the final dot is allowed too.
    const std::string file = "HELO client.example\r\n"
                             "MAIL FROM:<a@b.example> BODY=8BITMIME RET=HDRS ENVID=e1 SIZE=99999\r\n"
                             "EHLO again\r\n"
                             "RCPT TO:<c@d.example> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;x@y.example\r\n"
                             "rcpt to:<e@f.example>\r\n"
                             "DATA\r\n"
                             "Subject: s\r\n"
                             "\r\n"
                             "..\r\n"
                             ".x\r\n"
                             "\r\n"
                             "last\r\n"
                             ".\r\n"
                             "\r\n"
                             "   \t\r\n";
    // The parameters of MAIL reach the writer before the originator does, whatever their place in
    // the line. In the content one leading dot is removed, so ".." arrives as "." and ".x" as "x",
    // while the line with a single dot ends the message and is not passed on.
    const std::vector<std::string> expected = {
        "body 1",
        "ret 129",
        "envid e1",
        "from <a@b.example>",
        "rcpt c@d.example notify=133 orcpt=rfc822;x@y.example",
        "rcpt e@f.example notify=2",
        "line Subject: s",
        "line ",
        "line .",
        "line x",
        "line ",
        "line last",
    };
    // Zero sends the file at once. Blocks of one byte separate every CR from its LF and cut every
    // command, and the sizes 2 and 7 move the cuts to other places; the trace must not change.
    for (size_t block : {size_t(0), size_t(1), size_t(2), size_t(7)}) {
        BatchResult r = runBatch(file, block);
        EXPECT_EQ("", r.error) << block;
        EXPECT_EQ(expected, r.trace) << block;
    }
    // the same without line ends on the last line, and with bare LF or CR
    BatchResult lf = runBatch("MAIL FROM:<>\nRCPT TO:<c@d.example>\nDATA\nbody\n.");
    EXPECT_EQ("", lf.error);
    EXPECT_EQ((std::vector<std::string>{"from <>", "rcpt c@d.example notify=2", "line body"}), lf.trace);
    // A bare CR is a line end of its own, so the trace has to equal that of the LF form.
    BatchResult cr = runBatch("MAIL FROM:<>\rRCPT TO:<c@d.example>\rDATA\rbody\r.\r");
    EXPECT_EQ(lf.trace, cr.trace);
}

TEST(BsmtpProcessor, MergeMessagesDefineVariablesAndParts)
{
    // Variables from XDFN belong to the next recipient alone: ann gets name and city, bob gets
    // none. A greeting or XACK is allowed inside the transaction and leaves no trace. The [name]
    // in the content is passed on as it stands, since the reader does not fill in variables.
    BatchResult r = runBatch("XMRG FROM:<a@b.example> VERP\n"
                             "XDFN name=\"Ann\" city=Rome\n"
                             "RCPT TO:<ann@d.example>\n"
                             "XACK on\n"
                             "RCPT TO:<bob@d.example>\n"
                             "XPRT 1\n"
                             "Subject: [name]\n"
                             ".\n"
                             "HELO between\n"
                             "XPRT 2 LAST\n"
                             ".body\n"
                             ".\n");
    EXPECT_EQ("", r.error);
    EXPECT_EQ((std::vector<std::string>{"merge", "verp", "from <a@b.example>",
                                        "rcpt ann@d.example notify=2 name=Ann city=Rome", "rcpt bob@d.example notify=2",
                                        "part 1", "line Subject: [name]", "part 2", "line body"}),
              r.trace);

    // The dot ends the part but not the message: without a part marked LAST the file is still
    // unfinished.
    EXPECT_EQ("incomplete", runBatch("XMRG FROM:<a@b.example>\nRCPT TO:<c@d.example>\nXPRT 1\nx\n.\n").error);
}

TEST(BsmtpProcessor, RefusedLinesFailTheFileWithTheirNumber)
{
    const std::string env = "MAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\n";
    // Each error is the reason, then " in line N: ", then the refused line unchanged, with leading
    // spaces and control bytes kept. An empty line therefore leaves nothing after the colon. When
    // adding rows with \x escapes, keep in mind that C++ reads every hex digit that follows into
    // the escape; here a character such as @ or a line feed ends it.
    struct Case {
        std::string file;
        const char* error;
    } cases[] = {
        {"MAIL FROM:<a@b.example>\n\n", "no command entered in line 2: "},
        {"MAIL FROM:<a@b.example>\n RCPT TO:<c@d.example>\n", "no command entered in line 2:  RCPT TO:<c@d.example>"},
        {env + "NOOP\n", "command unknown in line 3: NOOP"},
        {env + "RSET\n", "command unknown in line 3: RSET"},
        {env + "QUIT\n", "command unknown in line 3: QUIT"},
        {env + "BDAT 10 LAST\n", "command unknown in line 3: BDAT 10 LAST"},
        // a greeting name with a control byte, as over SMTP
        {"HELO a\tX-Injected: yes\n" + env, "invalid character (0x09) in host name in line 1: HELO a\tX-Injected: yes"},
        {"MAIL FROM:<a@b.example>\nEHLO b\x7f\n", "invalid character (0x7F) in host name in line 2: EHLO b\x7f"},
        {env + "MAILX FROM:<a@b.example>\n", "command unknown in line 3: MAILX FROM:<a@b.example>"},
        {env + "MAIL FROM:<a@b.example>\n", "command out of sequence in line 3: MAIL FROM:<a@b.example>"},
        {"HELO x\nRCPT TO:<c@d.example>\n", "command out of sequence in line 2: RCPT TO:<c@d.example>"},
        {"XMRG FROM:<a@b.example>\nRCPT TO:<c@d.example>\nDATA\n", "command out of sequence in line 3: DATA"},
        {"MAIL FROM:<a@b.example>\nXDFN a=b\n", "command out of sequence in line 2: XDFN a=b"},
        {env + "XPRT 1\n", "command out of sequence in line 3: XPRT 1"},
        {"DATA\n", "command out of sequence in line 1: DATA"},
        {"MAIL FROM:<joe>\n",
         "syntax error in domain (Error in \"\": domain not specified) in line 1: MAIL FROM:<joe>"},
        {"MAIL FROM:<joe@mailhost>\n",
         "syntax error in domain (Error in \"mailhost\": domain not fully qualified) in line 1: MAIL "
         "FROM:<joe@mailhost>"},
        {"MAIL FROM:<b\x1f@b.example>\n",
         "unable to parse \"b\x1f@b.example\": invalid character (0x1F) in local part in line 1: MAIL "
         "FROM:<b\x1f@b.example>"},
        {env + "RCPT TO:<b\x01@d.example>\n",
         "unable to parse \"b\x01@d.example\": invalid character (0x01) in local part in line 3: RCPT "
         "TO:<b\x01@d.example>"},
        {"XMRG FROM:<a@b.example> VERSION=2\n", "\"VERSION\" invalid in line 1: XMRG FROM:<a@b.example> VERSION=2"},
        {"MAIL FROM:<a@b.example>\nDATA\n", "no valid recipients in line 2: DATA"},
        {"XMRG FROM:<a@b.example>\nXPRT 1 LAST\n", "No valid recipients in line 2: XPRT 1 LAST"},
        {"XMRG FROM:<a@b.example>\nRCPT TO:<c@d.example>\nXPRT 12\n", "invalid part number in line 3: XPRT 12"},
        {env + "RCPT TO:<joe@mailhost>\n",
         "syntax error in domain (Error in \"mailhost\": domain not fully qualified) in line 3: RCPT "
         "TO:<joe@mailhost>"},
        {env + "RCPT TO:<>\n", "no address specified in line 3: RCPT TO:<>"},
        {"XACK maybe\n", "invalid argument \"maybe\" in line 1: XACK maybe"},
        {"XACK\n", "invalid argument \"\" in line 1: XACK"},
        // the last line without a line end reports its own number
        {env + "NOOP", "command unknown in line 3: NOOP"},
    };
    // The first refused line decides the result, so a row needs no valid ending after it;
    // otherwise the run would give "incomplete" or an empty text.
    for (const Case& c : cases)
        EXPECT_EQ(c.error, runBatch(c.file).error) << c.file;
}

TEST(BsmtpProcessor, LinesAfterTheMessageAreSkippedAndTheMessageKept)
{
    // A complete message; each case appends its rest directly behind the final dot line.
    const std::string message = "MAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\nDATA\nx\n.\n";
    const std::vector<std::string> kept{"from <a@b.example>", "rcpt c@d.example notify=2", "line x"};
    // trailing tells whether something other than white space followed the message. A second
    // transaction counts as such data and is not carried out, and a very long line is skipped like
    // a short one.
    struct Case {
        std::string rest;
        bool trailing;
    } cases[] = {
        {"", false},
        {"\n \t\r\n", false},
        {"QUIT\n", true},
        {"QUIT", true},  // no line end
        {"\nMAIL FROM:<e@f.example>\nRCPT TO:<g@h.example>\nDATA\ny\n.\n", true},
        {"NOOP\n" + std::string(100000, 'z') + "\n", true},
    };
    for (const Case& c : cases) {
        // The block size decides whether the rest arrives in the same write as the final dot or in
        // later ones; neither the kept message nor the trailing flag may depend on it.
        for (size_t block : {0, 1, 7}) {
            BatchResult r = runBatch(message + c.rest, block);
            EXPECT_EQ("", r.error) << c.rest;
            // Comparing the full trace shows that nothing from the skipped lines reached the
            // writer.
            EXPECT_EQ(kept, r.trace) << c.rest;
            EXPECT_EQ(c.trailing, r.trailing) << c.rest << " in blocks of " << block;
        }
    }
}

TEST(BsmtpProcessor, WithoutAcknowledgementRefusedAddressesBecomeFailedRecipients)
{
    const std::string rest = "RCPT TO:<joe@mailhost>\nRCPT TO:<c@d.example>\nDATA\nx\n.\n";
    BatchResult off = runBatch("XACK off\nMAIL FROM:<a@b.example>\n" + rest);
    EXPECT_EQ("", off.error);
    // A failed recipient carries a status and an SMTP-style diagnostic instead of the line number
    // that a file error would have. It keeps its place in the trace, before the good recipient.
    EXPECT_EQ((std::vector<std::string>{"from <a@b.example>",
                                        "failed joe@mailhost notify=2 5.1.2 (bad destination system address) smtp;553 5.1.2 syntax error in domain "
                                        "(Error in \"mailhost\": domain not fully qualified)",
                                        "rcpt c@d.example notify=2", "line x"}),
              off.trace);

    // a control byte in the local part is a bad address like the others
    EXPECT_EQ((std::vector<std::string>{"from <a@b.example>",
                                        "failed b\x7f@d.example notify=2 5.1.3 (bad destination mailbox address "
                                        "syntax) smtp;553 5.1.3 unable to parse \"b\x7f@d.example\": invalid "
                                        "character (0x7F) in local part",
                                        "rcpt c@d.example notify=2", "line x"}),
              runBatch("XACK off\nMAIL FROM:<a@b.example>\nRCPT TO:<b\x7f@d.example>\nRCPT TO:<c@d.example>\n"
                       "DATA\nx\n.\n")
                  .trace);

    // acknowledgement back on: the file fails again
    EXPECT_EQ("syntax error in domain (Error in \"mailhost\": domain not fully qualified) in line 4: RCPT "
              "TO:<joe@mailhost>",
              runBatch("XACK off\nMAIL FROM:<a@b.example>\nXACK ON\n" + rest).error);
    // a line the argument parser refuses fails the file in both settings
    EXPECT_NE(std::string::npos, runBatch("XACK off\nMAIL FROM:<a@b.example>\nRCPT TO:<c@d.example> NOTIFY=SOMETIMES\n" + rest).error.find(" in line 3: RCPT"));
    // DATA needs one recipient that did not fail
    EXPECT_EQ("no valid recipients in line 4: DATA",
              runBatch("XACK off\nMAIL FROM:<a@b.example>\nRCPT TO:<joe@mailhost>\nDATA\nx\n.\n").error);
}

TEST(BsmtpProcessor, FilesThatEndBeforeTheMessageIsCompleteAreIncomplete)
{
    // The cases stop before MAIL, before DATA and inside the content. In the last one the dot is
    // followed by a space, which makes the line ordinary content and not the end of the message.
    for (const char* file : {"", "HELO x\n", "MAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\n",
                             "MAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\nDATA\nx\n",
                             "MAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\nDATA\nx\n. \n"})
        EXPECT_EQ("incomplete", runBatch(file).error) << file;
}

TEST(BsmtpProcessor, LongContentLinesPassInPieces)
{
    // 20001 bytes with the dot, several times the block size used below, so a single line spans at
    // least five writes into the splitter.
    std::string longLine = "." + std::string(20000, 'a');
    BatchResult r = runBatch("MAIL FROM:<>\nRCPT TO:<c@d.example>\nDATA\n" + longLine + "\n" + longLine + "\n.\n", 4096);
    EXPECT_EQ("", r.error);
    std::string joined;
    int lineEnds = 0;
    // Puts the content together again from the trace. Entries for the sender and the recipient
    // match neither prefix and are passed over.
    for (const std::string& t : r.trace) {
        // rfind with position 0 can match at the start alone, so this is a prefix test; the 6
        // below is the length of "write " with its space, and the 5 that of "line ".
        if (t.rfind("write ", 0) == 0) {
            joined += t.substr(6);
        } else if (t.rfind("line ", 0) == 0) {
            joined += t.substr(5) + "\n";
            ++lineEnds;
        }
    }
    // The number of pieces is left open, so the reader may cut lines elsewhere, but each content
    // line must be finished exactly once.
    EXPECT_EQ(2, lineEnds);
    // the leading dot of each line is undone once, nothing else changes
    EXPECT_EQ(longLine.substr(1) + "\n" + longLine.substr(1) + "\n", joined);
}

}  // namespace
