// The delivery header filter (removes the fields a recipient's copy drops,
// adds Message-ID and applies the Date action) and the last writer of the
// reception chain.
#pragma once

#include <cstdint>

#include "config/SourceSettings.h"
#include "io/OutputStream.h"
#include "spool/AbstractHeaderFilter.h"
#include "spool/Message.h"
#include "util/StringMap.h"

class FinalHeaderFilter : public AbstractHeaderFilter {
public:
    explicit FinalHeaderFilter(LineWriter& next);

    void reset() override;
    bool shouldFilter(const StringDsc& name) const override;
    void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) override;
    void endOfHeaders() override;

    // The identifier: prefix, ".", number in upper-case hexadecimal, "@", host.
    void addMessageId(const StringDsc& prefix, uint64_t number, const StringDsc& hostName);
    void removeHeaders(Ptr<StringSet const> names) { _headersToRemove = names; }
    void enableAddDate(SourceSettings::DateHeaderAction action, const StringDsc& dateText);

private:
    bool removes(const StringDsc& name) const { return _headersToRemove && _headersToRemove->contains(name); }

    bool _addMessageId;
    bool _messageIdSeen;
    String _messageId;
    Ptr<StringSet const> _headersToRemove;
    bool _dateSeen;
    SourceSettings::DateHeaderAction _dateAction;
    String _dateText;
};

// The last line writer before the spool file: ends lines with CR LF. Lines
// that begin with "." cost nothing here: no reader uses their offsets (SMTP
// delivery escapes such lines as it sends), so the message record lists none.
class DotFinder : public BolLineWriter {
public:
    explicit DotFinder(OutputStream& out) : _out(out), _atBol(true) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    bool isAtBol() const override { return _atBol; }
    // Back at the start of a line.
    void clear() { _atBol = true; }

private:
    OutputStream& _out;
    bool _atBol;
};
