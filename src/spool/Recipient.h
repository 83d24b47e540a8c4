// One envelope recipient of a message. Not counted: it always sits in exactly
// one List<Recipient>; each recipient holds one counted reference to its
// message.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "acct/AccountingProcessor.h"
#include "acct/ReportData.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "spool/MergeVariableSource.h"
#include "spool/Message.h"
#include "util/BinaryTime.h"
#include "util/Item.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class EmailAddress;
class SeekableOutputStream;
class SpoolRecordReader;

class Recipient : public Item, public AccountingInfo, public MergeVariableSource {
public:
    enum FilterType : uint8_t { FilterBounce = 1, FilterFbl = 2 };

    explicit Recipient(const Ptr<Message>& message);
    ~Recipient() override;
    Recipient(const Recipient&) = delete;
    Recipient& operator=(const Recipient&) = delete;

    // A copy of the same message; the caller owns it.
    Recipient* clone() const;

    // Variables. defineVariable is the setter of what reception is given:
    // "*to" is read-only and a parts list names each part at most once.
    // doDefineVariable takes every value a stored record may hold.
    // IllegalEmailArgumentException for a refused name or value.
    // defineVariable also keeps the names and values of one recipient's
    // variables within maxVariableBytes.
    void defineVariable(const StringDsc& name, const StringDsc& value);
    void doDefineVariable(const StringDsc& name, const StringDsc& value);
    static constexpr uint32_t maxVariableBytes = 1048576;
    Ptr<StringObject> getVariable(const StringDsc& name) const override;
    bool hasVariables() const;
    static bool isEssentialVariable(const StringDsc& name);
    void purgeVariables();
    bool varsPurged() const { return _varsPurged; }
    bool hasSpecificJobId() const;
    bool hasSpecificEnvId() const;
    void setVirtualMta(const Ptr<StringObject>& vmta);
    bool hasSpecificVirtualMta() const { return vmta.get() != nullptr; }

    // Marks and header changes.
    void setWasFiltered(FilterType filter);
    bool wasFiltered(FilterType filter) const { return (_filterFlags & filter) != 0; }
    bool aliasExpanded() const { return _aliasExpanded; }
    bool wasGmImprinted() const { return _wasGmImprinted; }
    bool wasKvssSigned() const { return _wasKvssSigned; }
    bool headersCustomized() const { return _headersCustomized; }
    void addHeaderToRemove(const StringDsc& name);
    Ptr<StringObject> getHeadersToAdd() const { return headersToAdd; }
    Ptr<StringSet const> getHeadersToRemove() const { return Ptr<StringSet const>(headersToRemove.get()); }
    void gmImprint(const StringDsc& newAddress, const StringDsc& headerLines, Ptr<StringSet const> remove);
    void kvssSign(const StringDsc& headerLines, Ptr<StringSet const> remove);

    // Addresses, reports, alias expansion.
    Ptr<StringObject> getOriginator() const;
    // The null sender: the empty text or "#@[]".
    static bool isNullSender(const StringDsc& sender);
    static String verpEncode(const StringDsc& originator, const StringDsc& recipient);
    String getSourceDomain() const;
    EmailAddress getDestination() const;
    Ptr<StringObject> getJobId() const;
    Ptr<StringObject> getEnvId() const;
    bool notifyFailure() const;
    void convertToReport(ReportActions action, const ReportData& data);
    Recipient* newReport(ReportActions action, const ReportData& data) const;
    bool isSameAs(const Recipient* other) const;
    bool hasSameRcpt(List<Recipient>& list) const;
    // The recipients of an expansion by address, so that a duplicate is
    // found without a walk of the whole list.
    class Index {
    public:
        // Indexes r unless one the same as it is indexed already.
        bool addIfNew(Recipient* r);
        void add(Recipient* r);

    private:
        std::unordered_multimap<std::string, Recipient*> _byAddress;
    };
    // Appends the recipients the alias's targets make to out, each not the
    // same as one in out already. index holds what out holds, and is kept
    // so across calls.
    void expandAlias(List<Recipient>& out, Ptr<LinkedList> targets, Index& index) const;
    void expandAlias(List<Recipient>& out, Ptr<LinkedList> targets) const;

    // Fields few recipients carry: failed, empty data, empty report
    // recipient and zero times until set. Kept apart, made on the first set.
    ReportActions reportAction() const { return rare().action; }
    const ReportData& reportData() const { return rare().data; }
    const String& reportRecipient() const { return rare().recipient; }
    BinaryTime imprintTime() const { return rare().imprintTime; }
    BinaryTime timeKvssSigned() const { return rare().timeKvssSigned; }
    void setReportAction(ReportActions action);
    void setReportData(const ReportData& data);
    void setReportRecipient(const StringDsc& recipient);
    void setImprintTime(const BinaryTime& time);
    void setTimeKvssSigned(const BinaryTime& time);

    // Accounting.
    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;
    void writeNewAcct(AccountingProcessor& p) const override;
    virtual void writePerDeliveryNewAcct(AccountingProcessor& p) const;

    // Spool record: writes it at out's position (sets offset and length);
    // reads a new recipient of message from the record at in's position (the
    // caller owns it); reads the purged variables and header changes back
    // from this recipient's own record at in's position.
    void writeObject(SeekableOutputStream& out);
    static Recipient* readObject(SpoolRecordReader& in, const Ptr<Message>& message);
    void reloadVariables(SpoolRecordReader& in);

    String dbgToString() const;

    Ptr<Message> message;
    int32_t offset;
    int32_t length;
    String address;
    String origRecipient;
    uint32_t notifyWhen;
    // The bytes of the names and values in variables.
    uint32_t variableBytes;
    BinaryTime entryTime;
    uint8_t _filterFlags;
    bool _aliasExpanded;
    bool _wasGmImprinted;
    bool _wasKvssSigned;
    bool _varsPurged;
    bool _headersCustomized;
    bool isReport;
    Ptr<StringMap> variables;
    Ptr<StringObject> vmta;
    Ptr<StringObject> headersToAdd;
    Ptr<StringSet> headersToRemove;

private:
    // doDefineVariable's checks, then the value stored unless the variables
    // would pass bound bytes.
    void define(const StringDsc& name, const StringDsc& value, uint64_t bound);

    struct Rare {
        OV_HEAP_ALLOCATED
        ReportActions action = ReportActionFailed;
        ReportData data;
        String recipient;
        BinaryTime imprintTime;
        BinaryTime timeKvssSigned;
    };

    const Rare& rare() const;
    Rare& editRare();

    std::unique_ptr<Rare> _rare;

    void addHeaders(const StringDsc& headerLines, const Ptr<StringSet const>& remove);
};
