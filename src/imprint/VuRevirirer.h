// The Imprinter of the imprinting multiplexer: one per message, on the
// worker's session. The recipient, every header field and the body go to a
// kit message as they are written; the first of the getters fetches the
// token and collects the header lines the kit issues, the token header
// names found in the message (to be dropped from the copy) and the address
// the imprinted copy is to carry.
#pragma once

#include "delivery/Imprinter.h"
#include "imprint/VuRevirirerException.h"
#include "imprint/VuRevirirerSession.h"
#include "io/LineSplitter.h"
#include "io/LineWriter.h"
#include "io/TraceSink.h"
#include "spool/AbstractHeaderFilter.h"
#include "util/StringMap.h"

class VuRevirirer : public Imprinter {
public:
    // The body lines, the first being the empty line that ends the header,
    // as chunks with CR LF line ends.
    class BodyProcessor : public LineWriter {
    public:
        BodyProcessor(gmsi_msg* message, Ptr<TraceSink> trace) : _message(message), _trace(trace) {}
        void write(const StringDsc& text) override;
        void writeln(const StringDsc& text) override;
        void setTrace(Ptr<TraceSink> trace) { _trace = trace; }

    private:
        gmsi_msg* _message;
        Ptr<TraceSink> _trace;
    };

    // Takes every header field to the kit and notes the token fields.
    class HeaderProcessor : public AbstractHeaderFilter {
    public:
        HeaderProcessor(LineWriter& body, gmsi_msg* message, Ptr<StringSet> remove, Ptr<TraceSink> trace)
            : AbstractHeaderFilter(body), _message(message), _remove(remove), _trace(trace)
        {
        }
        bool shouldFilter(const StringDsc&) const override { return true; }
        void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) override;
        // VuRevirirerException (permanent) for a Sender or X-Sender field
        // without X-TokenInfo-NoToken.
        void endOfHeaders() override;
        bool noToken() const { return _noToken; }
        void setTrace(Ptr<TraceSink> trace) { _trace = trace; }

    private:
        gmsi_msg* _message;
        Ptr<StringSet> _remove;
        Ptr<TraceSink> _trace;
        bool _noToken = false;
        bool _senderSeen = false;
    };

    // Lines appended to a String, each ended with CR LF.
    class CRLFAppender : public LineWriter {
    public:
        explicit CRLFAppender(String& target) : _target(target) {}
        void write(const StringDsc& text) override { _target.append(text); }
        void writeln(const StringDsc& text) override { _target.append(text).append(SSTR("\r\n")); }

    private:
        String& _target;
    };

    // Starts a kit message on the session.
    explicit VuRevirirer(Ptr<VuRevirirerSession> session);
    ~VuRevirirer() override;

    VuRevirirer(const VuRevirirer&) = delete;
    VuRevirirer& operator=(const VuRevirirer&) = delete;

    int getType() const override { return ImprintingService; }
    void setTraceSink(Ptr<TraceSink> sink);
    void setRecipient(const CString& address) override;
    void write(const StringDsc& text) override;
    void flush() override;
    Ptr<StringSet const> getHeadersToRemove() override;
    String getHeadersToAdd() override;
    String getRecipient() override;

    // Per-message token settings, as "X-TokenInfo-" fields; only before
    // setRecipient.
    virtual void setTokenClass(const CString& value);
    virtual void setContentType(const CString& value);
    virtual void setOboId(const CString& value);
    virtual void setPayerId(const CString& value);

    void cleanup();

    // The trace text of one string given to or taken from the kit.
    static String traceBlock(const char* label, const StringDsc& text);

private:
    void passSetting(const char* field, const char* refusal, const CString& value);
    void finish();

    Ptr<VuRevirirerSession> _session;
    gmsi_msg* _message;
    BodyProcessor* _body;
    HeaderProcessor* _headers;
    LineSplitter* _splitter;
    Ptr<StringSet> _headersToRemove;
    String _headersToAdd;
    String _recipient;
    String _newRecipient;
    Ptr<TraceSink> _trace;
    bool _settingsPassed;
    bool _recipientSet;
    bool _finished;
    bool _finishFailed;
};
