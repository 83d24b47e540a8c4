// Output filters that replace a recipient's merge-variable references on
// their way to the output: "[name]" (MergeOutputStream) and the older
// "&name;" (OldMergeOutputStream). A reference may span several writes.
#pragma once

#include "acct/ReportData.h"
#include "io/OutputStream.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/String.h"
#include "spool/MergeVariableSource.h"

// A copy would pass its bound; nothing past the bound was written. The
// recipient fails for good with 5.3.4.
class MergeCopyTooLargeException : public RuntimeException {
public:
    explicit MergeCopyTooLargeException(uint32_t limit);
    ReportData getReportData() const;
};

// The filter both syntaxes share.
class MergeFilterStream : public OutputStream {
public:
    struct Syntax {
        char open;
        char close;
        CharSet stops;        // bytes that end a name (close among them)
        bool keepUnknown;     // a closed reference to no variable stays as written
        bool softLineBreaks;  // "=" and a line end within a name pass as "=\r\n"
    };

    void write(const StringDsc& data) override;
    // The most bytes the filter writes (SpoolFormat::maxMessageSize unless
    // set); a write that would pass it throws MergeCopyTooLargeException.
    void limitTo(uint32_t bytes) { _limit = bytes; }
    // A reference still being collected is neither written nor ended.
    void flush() override { _out.flush(); }

protected:
    MergeFilterStream(const Syntax& syntax, const MergeVariableSource& variables, OutputStream& out)
        : _syntax(syntax), _variables(variables), _out(out), _inReference(false), _limit(defaultLimit()),
          _written(0) {}

private:
    // The opening character and the name collected so far, as written.
    void writeOpened();
    void emit(const StringDsc& text);
    static uint32_t defaultLimit();

    const Syntax& _syntax;
    const MergeVariableSource& _variables;
    OutputStream& _out;
    bool _inReference;
    String _name;
    uint32_t _limit;
    uint64_t _written;
};

class MergeOutputStream : public MergeFilterStream {
public:
    MergeOutputStream(const MergeVariableSource& variables, OutputStream& out);
};

class OldMergeOutputStream : public MergeFilterStream {
public:
    OldMergeOutputStream(const MergeVariableSource& variables, OutputStream& out);
};
