// The canonical forms of header fields and body lines that DomainKeys and
// DKIM signatures cover: simple, nofws, nowsp and relaxed. Each writes its
// result into an output stream that it does not own.
#pragma once

#include "config/DKIMOptions.h"
#include "io/LineWriter.h"
#include "io/OutputStream.h"
#include "lang/String.h"

class Canonicalizer : public LineWriter {
public:
    explicit Canonicalizer(OutputStream& out) : _out(out), _used(0) {}
    Canonicalizer(const Canonicalizer&) = delete;
    Canonicalizer& operator=(const Canonicalizer&) = delete;
    ~Canonicalizer() override = default;

    // One whole field: the value keeps its folding, each line ended by CR LF.
    virtual void writeHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) = 0;
    // After the last body line; nothing may follow.
    virtual void signalEndOfBody() = 0;
    virtual CString getName() const = 0;

protected:
    // Output goes through a small buffer: runs of a few bytes would each be
    // one hash update otherwise. Drained at the end of each header field
    // and at the end of the body, before anyone reads the hash.
    void put(const StringDsc& text);
    void drain();
    void writeLineEnds(int count);

private:
    OutputStream& _out;
    int _used;
    char _buffer[2048];
};

// No change of content; empty lines at the end of the body are dropped and
// an unfinished last line is ended.
class SimpleCanonicalizer : public Canonicalizer {
public:
    explicit SimpleCanonicalizer(OutputStream& out) : Canonicalizer(out), _lineEnded(false), _pendingLineEnds(0) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    void writeHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override;
    void signalEndOfBody() override;
    CString getName() const override { return SSTR("simple"); }

private:
    bool _lineEnded;
    int _pendingLineEnds;
};

// DomainKeys "nofws": all white space dropped, header fields unfolded, empty
// lines at the end dropped.
class NofwsCanonicalizer : public Canonicalizer {
public:
    explicit NofwsCanonicalizer(OutputStream& out) : Canonicalizer(out), _lineEnded(true), _pendingLineEnds(0) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    void writeHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override;
    void signalEndOfBody() override;
    CString getName() const override { return SSTR("nofws"); }

private:
    void writeRuns(const StringDsc& text);

    bool _lineEnded;
    int _pendingLineEnds;
};

// Every white-space character dropped; body lines lose their line ends.
class NowspCanonicalizer : public Canonicalizer {
public:
    explicit NowspCanonicalizer(OutputStream& out) : Canonicalizer(out), _inHeaders(true), _lineEndPending(false) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    void writeHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override;
    void signalEndOfBody() override;
    CString getName() const override { return SSTR("nowsp"); }
    // Writes the empty line after the header fields once, before the body.
    virtual void checkEndOfHeaders();

private:
    void writeRuns(const StringDsc& text);

    bool _inHeaders;
    bool _lineEndPending;
};

// DKIM "relaxed": lower-case names, unfolded values, runs of blanks as one
// space, no blanks at line ends, no empty lines at the end of the body; an
// empty body gives no bytes.
class RelaxedCanonicalizer : public Canonicalizer {
public:
    explicit RelaxedCanonicalizer(OutputStream& out)
        : Canonicalizer(out), _atLineStart(true), _blankPending(false), _pendingLineEnds(0)
    {
    }

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    void writeHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override;
    void signalEndOfBody() override;
    CString getName() const override { return SSTR("relaxed"); }

private:
    void writeCompacted(const StringDsc& text);

    bool _atLineStart;
    bool _blankPending;
    int _pendingLineEnds;
};

// SIMPLE, NOWSP or RELAXED, owned by the caller; IllegalArgumentException
// "Invalid canonicalization algorithm specified (<n>)" for other values.
Canonicalizer* newCanonicalizer(DKIMOptions::CANON canon, OutputStream& out);
