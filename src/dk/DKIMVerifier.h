// Checks every DKIM-Signature field of one received message while the
// message streams through, and gives one "dkim" result per signature.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dk/AuthResult.h"
#include "dk/EmailParser.h"
#include "dns/DnsInfo.h"
#include "io/LineSplitter.h"
#include "io/OutputStream.h"
#include "lang/Object.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class DKIMVerifier : public OutputStream {
public:
    // One header field as the parser gave it (the value ends with CR LF).
    class Header : public Object {
    public:
        Header(const StringDsc& n, const StringDsc& s, const StringDsc& v) : name(n), separator(s), value(v) {}
        String name;
        String separator;
        String value;
    };

    // Ends the checking of one signature with its result.
    class AuthFailure {
    public:
        AuthFailure(AuthResult::Code code, const CString& comment);
        Ptr<AuthResult> result;
    };

    // Collects what is written; getTrace gives it in printable form.
    class TracingOutputStream : public OutputStream {
    public:
        void write(const StringDsc& data) override { _text.append(data); }
        void flush() override {}
        String getTrace() const;

    private:
        String _text;
    };

    // Passes on at most the first limit bytes (all with a negative limit).
    class LengthLimiter : public OutputStream {
    public:
        LengthLimiter(OutputStream& out, int64_t limit) : _out(out), _limit(limit), _passed(0) {}
        void write(const StringDsc& data) override;
        void flush() override { _out.flush(); }

    private:
        OutputStream& _out;
        int64_t _limit;
        int64_t _passed;
    };

    class SigVerifier;

    // The most signatures of one message that are checked; the topmost
    // ones are taken.
    static constexpr int maxSignatures = 8;

    // The resolver is not owned and must outlive the verifier.
    explicit DKIMVerifier(dns::SyncResolver& resolver);
    ~DKIMVerifier() override;

    DKIMVerifier(const DKIMVerifier&) = delete;
    DKIMVerifier& operator=(const DKIMVerifier&) = delete;

    // Before the first write: also trace the canonicalized text and DNS.
    void setTrace(bool trace);
    // IllegalStateException "DKIMVerifier::write invoked after getResult"
    // once the results were taken.
    void write(const StringDsc& data) override;
    void flush() override {}
    // A new list of AuthResult, one per signature in message order, or one
    // neutral "message not signed".
    virtual Ptr<LinkedList> getResults();

private:
    class Handler;

    std::unique_ptr<Handler> _handler;
    std::unique_ptr<EmailParser> _parser;
    std::unique_ptr<LineSplitter> _splitter;
    bool _resultsTaken;
};
