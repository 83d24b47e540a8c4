// The delivery header filter (removes the fields a recipient's copy drops,
// adds Message-ID and applies the Date action) and the dot finder of the
// reception chain (records where content lines begin with ".").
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

// The last line writer before the spool file: ends lines with CR LF and
// records the content offset of every line that begins with ".".
class DotFinder : public BolLineWriter {
public:
    explicit DotFinder(OutputStream& out) : _out(out), _atBol(true), _offset(0) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    bool isAtBol() const override { return _atBol; }
    // Empties the offset list, back at the start of a line at offset 0.
    void clear();

    const List<OffsetItem>& dotLines() const { return _dotLines; }

private:
    OutputStream& _out;
    List<OffsetItem> _dotLines;
    bool _atBol;
    int32_t _offset;
};
