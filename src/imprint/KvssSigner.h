// The Imprinter of the KVSS signing server: one per message, on the worker's
// session. The header is parsed as it is written and only From, Date, the
// To and Cc addresses, Subject and the names of X-KV* fields are kept; the
// body is dropped. The first of the getters runs the per-message exchange
// and collects the header lines the server returns.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "delivery/Imprinter.h"
#include "dk/EmailParser.h"
#include "imprint/KvssSession.h"
#include "io/LineSplitter.h"
#include "util/StringMap.h"

class KvssSigner : public Imprinter {
public:
    class Handler : public EmailParser::Handler {
    public:
        Handler();
        virtual ~Handler();

        // KvssException (permanent) for an address that cannot be read.
        void handleHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override;
        // KvssException (permanent) without From or Date.
        void handleEndOfHeaders() override;
        void write(const StringDsc&) override {}
        void writeln(const StringDsc&) override {}

        // The To and Cc addresses sorted by their bytes, joined by ",".
        String getRecipients() const;

        const String& getFrom() const { return _from; }
        const String& getDate() const { return _date; }
        const String& getSubject() const { return _subject; }
        bool hasSubject() const { return _subjectSeen; }
        Ptr<StringSet> getSignatureFields() const { return _signatureFields; }

        // The value without surrounding white space and without its CR LF
        // pairs (the blank after each stays).
        static String clean(const StringDsc& value);

    private:
        [[noreturn]] static void syntaxError(const StringDsc& name, const StringDsc& value, const Exception& e);
        void addRecipients(const StringDsc& name, const StringDsc& value);

        String _from;
        String _date;
        std::set<std::string> _recipients;
        String _subject;
        bool _subjectSeen;
        Ptr<StringSet> _signatureFields;
    };

    // The most of the reply to ".F" taken, counted over its lines without
    // their line ends; beyond it the exchange fails (an IOException, so the
    // mail stays queued).
    static constexpr int kMaxReply = 64 * 1024;

    KvssSigner(Ptr<KvssSession> session, const CString& client);
    ~KvssSigner() override;

    KvssSigner(const KvssSigner&) = delete;
    KvssSigner& operator=(const KvssSigner&) = delete;

    int getType() const override { return SigningService; }
    void setRecipient(const CString& address) override;
    void write(const StringDsc& data) override;
    void flush() override {}
    String getRecipient() override;
    Ptr<StringSet const> getHeadersToRemove() override;
    String getHeadersToAdd() override;

    bool finished() const { return static_cast<bool>(_headersToRemove); }
    // Ends the parse and runs the exchange, once.
    void finish();
    // One command with its argument and the answer; an optional one may be
    // refused with -ERR 602 or -ERR 605.
    void cmd(const CString& command, const StringDsc& argument, bool mandatory);

    const Handler& getHandler() const { return *_handler; }

private:
    // The server's answer other than expected to the command.
    [[noreturn]] void refused(const String& answer, const StringDsc& command);

    Ptr<KvssSession> _session;
    String _client;
    std::unique_ptr<Handler> _handler;
    std::unique_ptr<EmailParser> _parser;
    std::unique_ptr<LineSplitter> _splitter;
    String _recipient;
    String _headersToAdd;
    Ptr<StringSet const> _headersToRemove;
};
