// The inbound SMTP session engine: one object serves one accepted connection
// after another on its worker's thread, from the greeting to the end of the
// session, and writes every received message through the worker's spool
// writer. Everything outside the protocol (settings, spool, queues,
// statistics, accounting, connection slots) is reached through the
// per-connection settings object and the engine's hooks, which the SMTP-in
// worker implements.
#pragma once

#include <atomic>

#include "config/EmailAddress.h"
#include "config/PatternList.h"
#include "config/RewriteList.h"
#include "config/VirtualMta.h"
#include "io/LineSplitter.h"
#include "smtp/SmtpReceptionFilter.h"
#include "smtp/SmtpSessionBase.h"
#include "spool/ForkLineWriter.h"
#include "spool/SpoolFileWriter.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"

class SenderIdAuthResult;
struct MessageTraffic;

// A content verifier fed with the lines of a received message.
class AuthVerifier : public LineWriter {
public:
    // The verifier's results, once, after the last line.
    virtual Ptr<LinkedList> getResults() = 0;
};

class SmtpProcessor : public SmtpSessionBase {
public:
    // The settings of one connection: the client's source settings plus
    // queries on the configuration current when the connection began.
    class Config : public Object, public SourceSettings {
    public:
        explicit Config(const SourceSettings& settings) : SourceSettings(settings) {}

        virtual Ptr<PatternList const> getPatternList() const = 0;
        virtual Ptr<RewriteList const> getRewriteList() const = 0;
        virtual bool isLocalDomain(const StringDsc& domain) const = 0;
        virtual bool isRelayDomain(const StringDsc& domain) const = 0;
        virtual bool isValidLocal(const EmailAddress& address) const = 0;
        virtual bool relayDebugging() const = 0;
        virtual String getGlobalHostname(const IpAddress& local) const = 0;
        virtual String getDomainSuffix() const = 0;
        virtual bool getSmtpReplyWithSpoolId() const = 0;
        virtual int getHostId() const = 0;
        virtual Ptr<VirtualMta> getVmtaByAddress(const IpAddress& local) const = 0;
        virtual Ptr<VirtualMta> getSpecificVmta(const StringDsc& name) const = 0;
        virtual Ptr<SmtpUser> getSmtpUser(const StringDsc& name) const = 0;
        virtual Ptr<Config const> getAuthConfig(const StringDsc& source, IpAddress client) const = 0;
        // The sender check; null when there is no result to record.
        virtual Ptr<Object> checkMfrom(const StringDsc& identity, IpAddress client) const = 0;
        // Content verifiers, owned by the caller; null when none can be made.
        virtual AuthVerifier* newDomainKeysVerifier() const = 0;
        virtual AuthVerifier* newDkimVerifier() const = 0;
        virtual AuthVerifier* newPraVerifier(IpAddress client) const = 0;
        virtual bool logSpoolErrors() const = 0;
        virtual Ptr<StringSet const> getReceiptAcctHeaders() const = 0;
        virtual Ptr<StringSet const> getDeliveryAcctHeaders() const = 0;
    };

    // The protocol states; getState() shows their texts.
    enum State {
        StateRecycled = 0,
        StateNoHelo = 1,
        StateIdle = 2,
        StateMailTransaction = 3,
        StateMergeTransaction = 4,
        StateData = 5,
        StateBdat = 6,
        StateXprt = 7,
        StateCleanup = 8,
    };

    // What MAIL and XMRG carry, written straight into the spool writer.
    class MessageAdapter : public SMTPParser::Message {
    public:
        MessageAdapter(SpoolFileWriter& writer, uint32_t maxSize, int defaultVersion)
            : _writer(writer), _maxSize(maxSize), _version(defaultVersion), api(false)
        {
        }
        void setOriginator(const StringDsc& originator) override { this->originator = originator; }
        void setBody(int body) override { _writer.setBodyType(body); }
        void setEnvid(const StringDsc& envid) override { _writer.setDefaultEnvelopeId(envid); }
        void setRet(int ret) override { _writer.setReturnType(ret); }
        // Above the limit in force (SpoolFormat::messageSizeLimit):
        // MessageTooLargeException.
        void setSize(int64_t size) override;
        void setVerp() override { _writer.setVerp(true); }
        void setMerge() override;
        // 1 or 2; "501 5.5.4" "invalid protocol version" otherwise.
        void setMailmergeVersion(int version) override;
        void setApi(const StringDsc&) override { api = true; }

    private:
        SpoolFileWriter& _writer;
        uint32_t _maxSize;
        int _version;

    public:
        bool api;
        String originator;
    };

    SmtpProcessor(SMTPSocket& socket, SpoolFileWriter& writer, Ptr<TraceSink> trace);
    ~SmtpProcessor() override;

    // Runs one connection on the accepted channel until it ends. Socket
    // failures leave as IOException after the slot is returned and the
    // engine is reset.
    void process(Ptr<Config const> config);

    // The state text, with the client's address unless Recycled.
    String getState() const;
    // "<client name> (<address>)", or "(<address>)" without a name.
    String formatSourceMtaName() const;

    // Refuses a recipient the source may not send to.
    void checkValidRecipient(const EmailAddress& address);

    int getStateValue() const { return _state.load(); }

    // The reply to a storage failure of the spool with this status, in the
    // session's own words: a full file system, quota or spool is "452
    // 4.3.1", anything else "451 4.3.0"; never a path or an error name.
    static TransientSystemFailure storageReply(uint32_t status);

protected:
    // Hooks of the worker.
    virtual void allowInterruption(bool allowed) = 0;
    virtual Ptr<::Message> newSpoolFile() const = 0;
    virtual void addToStats(const MessageTraffic& traffic);
    virtual Ptr<RecipientVisitor> newRecipientVisitor();
    virtual void writeAccounting(Ptr<XmlTree> tree) = 0;
    // Raises a refusal (TransientSystemFailure) with every recipient still
    // in the list.
    virtual void enterInQueues(List<Recipient>& recipients) = 0;
    virtual Ptr<Object> getLease(const StringDsc& group) = 0;
    virtual void returnLease(Ptr<Object> lease) = 0;

    // SmtpSessionBase
    const SourceSettings& getSourceSettings() const override { return *_config; }
    void handleBdat(const StringDsc& line) override;
    void handleData() override;
    void handleMail(const StringDsc& line) override;
    void handleRcpt(const StringDsc& line) override;
    void handleRset() override;
    void handleXdfn(const StringDsc& line) override;
    void handleXprt(const StringDsc& line) override;
    bool handleAuth(const StringDsc& line) override;
    void reset() override;
    Ptr<SmtpUser> getSmtpUser(const StringDsc& name) override { return _config->getSmtpUser(name); }
    void authenticated(const SmtpUser& user) override;

    // One Authentication-Results field per result of the sender check and
    // the content verifiers, before the message's own header.
    void addAuthenticationResults();
    // Completes, queues, counts and acknowledges the received message.
    void finishReception();

    SpoolFileWriter& _writer;
    Ptr<Config const> _config;
    String _defaultVmta;
    Ptr<Object> _mfromResult;
    AuthVerifier* _dkVerifier;
    AuthVerifier* _dkimVerifier;
    AuthVerifier* _praVerifier;
    Recipient* _pendingRecipient;
    SmtpReceptionFilter _filter;
    ForkLineWriter _fork;
    LineSplitter* _bdatLineSplitter;
    Ptr<Object> _lease;
    // Read by getState() on other threads.
    std::atomic<int> _state;

private:
    // Stands between the data readers and the message's writers: counts the
    // stored size and stops storing past the source's limit, and keeps the
    // first storage failure while the rest of the data is still read.
    class DataGuard : public LineWriter {
    public:
        DataGuard() : _target(nullptr), _limit(0), _size(0), _tooLarge(false), _failureStatus(0) {}
        // limit as configured; the spool format's bound applies too.
        void start(LineWriter& target, uint32_t limit);
        void retarget(LineWriter& target) { _target = &target; }
        void clear();
        void write(const StringDsc& text) override;
        void writeln(const StringDsc& text) override;
        bool stopped() const { return _tooLarge || !_failure.isEmpty(); }
        bool tooLarge() const { return _tooLarge; }
        int64_t size() const { return _size; }
        // The first storage failure's text (empty: none) and status.
        const String& failure() const { return _failure; }
        uint32_t failureStatus() const { return _failureStatus; }

    private:
        bool admit(int64_t bytes);
        void store(bool line, const StringDsc& text);
        LineWriter* _target;
        uint32_t _limit;
        int64_t _size;
        bool _tooLarge;
        String _failure;
        uint32_t _failureStatus;
    };

    // The host name and default virtual MTA of the settings in force.
    void chooseHostname();
    String clientAddress() const;
    void log(const StringDsc& line);
    template <class Step>
    void spoolStep(Step&& step);
    // Runs add, a call that stores the recipient in hand; the spool's
    // refusal of one more recipient becomes "452 4.5.3".
    template <class Add>
    void storeRecipient(Add&& add);
    void setState(State state) { _state.store(state); }
    State state() const { return static_cast<State>(_state.load()); }
    // The checked address in its written form; refusals as the commands
    // give them (sender: 553 5.1.8 / 5.1.7, recipient: 553 5.1.2 / 5.1.3).
    String qualifiedAddress(const StringDsc& text, bool sender);
    void openMessage(const StringDsc& line);
    // Refuses MAIL as the source's reject-mfrom-check-* settings ask.
    void refuseSender(const SenderIdAuthResult& result, const StringDsc& originator, IpAddress client);
    // What a data failure sends: the size refusal or the storage failure.
    void finishGuarded();
    // A storage failure of the spool: its text, which names the file and
    // the error, goes to the log (when the settings ask for it), the client
    // gets storageReply. The second form resets the transaction first.
    [[noreturn]] void refuseStorage(const StringDsc& text, uint32_t status);
    [[noreturn]] void storageFailure(const SpoolFileIOException& e);
    [[noreturn]] void storageFailure(String text, uint32_t status);
    // BDAT's chunk reading and its refusals.
    void receiveChunk(int size, bool last, int part, int& unread);
    void deleteVerifiers();
    // The data command's pending reply, then reset().
    void sendPendingReply();
    void sendReply(const StringDsc& line) { _socket.sendCommand(line); }

    DataGuard _guard;
    // Closed by a BDAT whose size could not be read: the session ends
    // without reading what is still buffered.
    bool _channelClosed;
};
