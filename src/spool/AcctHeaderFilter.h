// Captures the header fields named for accounting while the message streams
// through, unchanged, and describes them in named and binary form.
#pragma once

#include "acct/AccountingProcessor.h"
#include "spool/AbstractHeaderFilter.h"
#include "util/Item.h"
#include "util/StringMap.h"

class AcctHeaderFilter : public AbstractHeaderFilter, public AccountingInfo {
public:
    // One captured field, name and value trimmed and folded to one line.
    class AcctItem : public Item, public AccountingInfo {
    public:
        AcctItem(const StringDsc& name, const StringDsc& value);
        String getHeader() const { return header; }
        int getAcctLength() const override;
        void writeAcct(BinaryWriter& w) const override;
        void writeNewAcct(AccountingProcessor& p) const override;

        String header;
        String content;
    };

    AcctHeaderFilter(LineWriter& next, Ptr<StringSet const> captured, Ptr<StringSet const> binary);
    ~AcctHeaderFilter() override;

    // IllegalStateException after text was written since the last reset.
    void setAcctHeaders(Ptr<StringSet const> captured, Ptr<StringSet const> binary);

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    void reset() override;
    bool shouldFilter(const StringDsc& name) const override;
    void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) override;

    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;
    void writeNewAcct(AccountingProcessor& p) const override;

    const List<AcctItem>& items() const { return _items; }

    // White space trimmed at both ends, each inner run made one space.
    static String fold(const StringDsc& text);

private:
    bool inBinary(const AcctItem* item) const;

    Ptr<StringSet const> _capturedHeaders;
    Ptr<StringSet const> _binaryHeaders;
    List<AcctItem> _items;
    bool _written;
};
