// Batch-SMTP pickup files: one message given as the command lines a client
// would send (MAIL or XMRG, RCPT, XDFN, DATA or XPRT parts with their
// content), read line by line into a spool file writer. Nothing is answered:
// a line the server would refuse fails the whole file with a
// PickupException "<message> in line <n>: <line>"; only after "XACK off" is
// a refused recipient address kept as a failed recipient instead. Lines
// after the complete message are skipped (hadTrailingData tells of them).
#pragma once

#include "io/LineWriter.h"
#include "net/SMTPCommandException.h"
#include "smtp/SMTPParser.h"
#include "spool/SpoolFileWriter.h"

class BsmtpProcessor : public LineWriter {
public:
    // The receiver of MAIL and XMRG parameters over the writer.
    class MessageAdapter : public SMTPParser::Message {
    public:
        explicit MessageAdapter(SpoolFileWriter& writer) : _writer(writer) {}
        void setOriginator(const StringDsc& text) override { originator = text; }
        void setBody(int body) override { _writer.setBodyType(body); }
        void setEnvid(const StringDsc& envid) override { _writer.setDefaultEnvelopeId(envid); }
        void setRet(int ret) override { _writer.setReturnType(ret); }
        // No size limit applies to a pickup file.
        void setSize(int64_t) override {}
        void setVerp() override { _writer.setVerp(true); }
        void setMerge() override { _writer.setMailmerge(true); }
        // A batch file never names a protocol version: "501 5.5.4"
        // "\"VERSION\" invalid".
        void setMailmergeVersion(int) override;
        void setApi(const StringDsc&) override {}

        String originator;

    private:
        SpoolFileWriter& _writer;
    };

    // The receiver of RCPT and XDFN parameters over one recipient.
    class RecipientAdapter : public SMTPParser::Recipient {
    public:
        explicit RecipientAdapter(::Recipient& recipient) : _recipient(recipient) {}
        void setAddress(const StringDsc& address) override { _recipient.address = address; }
        void setNotify(int notify) override { _recipient.notifyWhen = static_cast<uint32_t>(notify); }
        void setOrcpt(const StringDsc& orcpt) override { _recipient.origRecipient = orcpt; }
        // "501 5.5.4" "error defining variable <name>: <reason>".
        void define(const StringDsc& name, const StringDsc& value) override;

    private:
        ::Recipient& _recipient;
    };

    enum State {
        BeforeMail = 0,
        AfterMail = 1,
        AfterXmrg = 2,
        InData = 3,
        InPart = 4,
        BetweenParts = 5,
        InLastPart = 6,
        Complete = 7,
    };

    // Whether a file that begins with start is a batch-SMTP file: its first
    // line begins with "HELO ", "EHLO ", "XACK ", "MAIL FROM:" or
    // "XMRG FROM:" (case ignored).
    static bool isBsmtp(const StringDsc& start);

    explicit BsmtpProcessor(SpoolFileWriter& writer);
    ~BsmtpProcessor() override;
    BsmtpProcessor(const BsmtpProcessor&) = delete;
    BsmtpProcessor& operator=(const BsmtpProcessor&) = delete;

    // A piece of the current line.
    void write(const StringDsc& text) override;
    // The last piece of the current line; the line is handled.
    void writeln(const StringDsc& text) override;
    // One whole line.
    virtual void handle(const StringDsc& line);
    // The end of the file: a last line without a line end is handled.
    void signalEof();
    // True once the message is complete.
    bool doneProcessing() const { return _state == Complete; }
    // True when a line other than white space followed the complete
    // message; such lines are skipped, the message is kept.
    bool hadTrailingData() const { return _trailingData; }

private:
    // Content lines longer than this are passed on in pieces instead of
    // being gathered whole.
    static constexpr int32_t maxGatheredContent = 8192;

    bool inContent() const { return _state == InData || _state == InPart || _state == InLastPart; }
    // A command line that text would take past SMTP's bound is refused
    // before it is gathered: "command line too long in line <n>: " and its
    // start.
    void checkCommandLength(const StringDsc& text, int lineNumber) const;
    // The refusal of a line: its text, the line number and the start of
    // the line, at most SmtpSessionBase::loggableLength bytes of it.
    static String refusalText(const StringDsc& reason, int lineNumber, const StringDsc& line);
    void dispatch(const StringDsc& line);
    void handleMail(const StringDsc& line);
    void handleRcpt(const StringDsc& line);
    void handleXdfn(const StringDsc& line);
    void handleData();
    void handleXprt(const StringDsc& line);
    void handleXack(const StringDsc& line);
    void handleContent(const StringDsc& line);
    // Passes the gathered start of a long content line on.
    void streamPartial();
    // After the complete message: notes whether text is more than white
    // space and gives true; false before.
    bool skippedAfterEnd(const StringDsc& text);

    SpoolFileWriter& _writer;
    bool _acknowledge;
    ::Recipient* _pendingRecipient;
    String _partialLine;
    bool _streaming;  // the current content line is being passed on in pieces
    int _lineCount;
    State _state;
    int _acceptedRecipients;  // recipients added that did not fail
    bool _trailingData;
};
