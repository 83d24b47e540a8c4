/*
 * Manages one delivery copy of a message: its address, variables, header changes and, once
 * converted, its report data. Lookups prefer the copy's own variables and fall back to the
 * envelope of the shared message. Alias expansion and reports both start from a clone, so the
 * source copy stays unchanged. Purging drops the variables and header changes that delivery needs,
 * after which copies can't be compared and some can't be cloned. Report data and signing times sit
 * in a side block that is allocated on first need.
 */
#include "spool/Recipient.h"

#include <cstdint>

#include "config/EmailAddress.h"
#include "config/JobId.h"
#include "io/BinaryWriter.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringKey.h"
#include "net/Xtext.h"
#include "spool/MergePartsIterator.h"
#include "spool/RecipientRecord.h"

namespace {

// The shared empty instance for an empty text.
Ptr<StringObject> newText(const StringDsc& s) { return StringObject::New(s); }

// Parses the value as an address given from outside, then checks its domain. The parser's
// exception is turned into the one that define() throws for a bad name, with the parser's text
// kept.
void checkAddress(const StringDsc& value)
{
    try {
        EmailAddress::checkOutsideDomain(EmailAddress::fromOutside(value).getDomain());
    } catch (const EmailAddressException& e) {
        String text("Error in address: ");
        text.append(e.getMessage());
        throw IllegalEmailArgumentException(text);
    }
}

// Refuses a value that is not a parts list, and with eachOnce one that names
// a part more than once.
void checkPartsList(const StringDsc& value, bool eachOnce)
{
    // Stays 0 when no part is repeated or eachOnce is off. In the latter case constructing the
    // iterator is the whole check.
    uint32_t repeated = 0;
    try {
        MergePartsIterator parts(value);
        if (eachOnce)
            repeated = parts.repeatedPart();
    } catch (const ParseException& e) {
        String text("Error in parts list: ");
        text.append(e.getMessage());
        throw IllegalEmailArgumentException(text);
    }
    if (repeated != 0) {
        String text;
        Format(text, "Error in parts list: part %u named more than once", static_cast<unsigned>(repeated));
        throw IllegalEmailArgumentException(text);
    }
}

}  // namespace

// Both forms count as no sender: notifyFailure() then asks for no failure report and
// getSourceDomain() gives an empty domain.
bool Recipient::isNullSender(const StringDsc& s) { return s.isEmpty() || s.equals(StringDsc("#@[]")); }

// notifyWhen is a bit set: 1 success, 2 failure, 4 delay, and 0x80 for explicitly specified. A new
// copy therefore reports failure only.
Recipient::Recipient(const Ptr<Message>& msg)
    : message(msg), offset(0), length(0), notifyWhen(2), variableBytes(0), _filterFlags(0), _aliasExpanded(false),
      _wasGmImprinted(false), _wasKvssSigned(false), _varsPurged(false), _headersCustomized(false),
      isReport(false)
{
}

Recipient::~Recipient()
{
    // The message is let go last. This may be its final reference, which hands it to the release
    // handler, and by then the copy has dropped everything else.
    headersToRemove = nullptr;
    headersToAdd = nullptr;
    vmta = nullptr;
    variables = nullptr;
    _rare.reset();
    origRecipient = StringDsc();
    address = StringDsc();
    message = nullptr;
}

// Maps, sets and the side block are duplicated because they are edited in place. vmta and
// headersToAdd are shared, which works as long as their text objects are replaced and not
// modified. _varsPurged is not carried over.
Recipient* Recipient::clone() const
{
    // A merge copy, or one with customized headers, can't be rebuilt from the message alone. Once
    // its variables are purged, a clone would silently lack them.
    OV_ASSERT_MSG(!(((message && message->merge) || _headersCustomized) && _varsPurged), "%s\n%s",
                  dbgToString().c_str(), message ? message->dbgToString().c_str() : "");
    // The list holds the clone until it is complete, so an exception during copying does not leave
    // it with nothing but a raw pointer.
    List<Recipient> holder;
    Recipient* r = new Recipient(message);
    holder.Append(r);
    r->offset = offset;
    r->length = length;
    r->address = address;
    r->origRecipient = origRecipient;
    r->notifyWhen = notifyWhen;
    r->variableBytes = variableBytes;
    r->entryTime = entryTime;
    r->_filterFlags = _filterFlags;
    r->_aliasExpanded = _aliasExpanded;
    r->_wasGmImprinted = _wasGmImprinted;
    r->_wasKvssSigned = _wasKvssSigned;
    r->_headersCustomized = _headersCustomized;
    r->isReport = isReport;
    if (_rare)
        r->_rare.reset(new Rare(*_rare));
    if (variables) {
        Ptr<StringMap> map(new StringMap());
        for (auto it = variables->keys(); it->hasNext();) {
            String name = it->next();
            map->put(name, variables->get(name));
        }
        r->variables = map;
    }
    r->vmta = vmta;
    r->headersToAdd = headersToAdd;
    if (headersToRemove) {
        Ptr<StringSet> set(new StringSet());
        for (auto it = headersToRemove->iterator(); it->hasNext();)
            set->add(it->next());
        r->headersToRemove = set;
    }
    holder.Unlink(r);
    return r;
}

// The entry point with limits: it refuses "*to", repeated parts and a total above
// maxVariableBytes. doDefineVariable() applies none of these three.
void Recipient::defineVariable(const StringDsc& name, const StringDsc& value)
{
    if (name.equalsIgnoreCase("*to"))
        throw IllegalEmailArgumentException(SSTR("Variable *to is read-only, can't be redefined"));
    // A copy holds each part once, so it is never larger than the
    // message's content.
    if (name.equalsIgnoreCase("*parts"))
        checkPartsList(value, true);
    define(name, value, maxVariableBytes);
}

// Used where the program itself sets a variable, as gmImprint() does to keep the earlier address
// in "*to". With this bound the size test in define() can't trigger.
void Recipient::doDefineVariable(const StringDsc& name, const StringDsc& value)
{
    define(name, value, UINT64_MAX);
}

// Checks the value by its name, then the size, and changes the copy last, so a refused definition
// leaves it as it was. Names starting with a star are reserved and must be one of those listed;
// other names may hold letters, digits and underscores.
void Recipient::define(const StringDsc& name, const StringDsc& value, uint64_t bound)
{
    if (name.isEmpty())
        throw IllegalEmailArgumentException(SSTR("Illegal empty variable name"));
    if (name[0] != '*') {
        static const CharSet nameChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
        try {
            nameChars.checkContains(name);
        } catch (const ParseException& e) {
            String text(e.getMessage());
            text.append(" in variable name \"").append(name).append("\"");
            throw IllegalEmailArgumentException(text);
        }
    } else if (name.equalsIgnoreCase("*parts")) {
        checkPartsList(value, false);
    } else if (name.equalsIgnoreCase("*from")) {
        // An empty originator is accepted without an address check, since it is the null sender.
        if (!value.isEmpty())
            checkAddress(value);
    } else if (name.equalsIgnoreCase("*jobid")) {
        JobId::checkSyntax(value);
    } else if (name.equalsIgnoreCase("*envid")) {
        Xtext::checkSyntax(value);
    } else if (name.equalsIgnoreCase("*vmta")) {
        // Kept in its own field, outside the map. It is therefore not counted in variableBytes,
        // survives a purge and plays no part in isSameAs().
        vmta = newText(value);
        return;
    } else if (name.equalsIgnoreCase("*to")) {
        checkAddress(value);
    } else if (name.equalsIgnoreCase("*date")) {
        throw IllegalEmailArgumentException(SSTR("Variable *date is read-only, can't be redefined"));
    } else {
        String text("Unknown reserved variable name \"");
        text.append(name).append("\"");
        throw IllegalEmailArgumentException(text);
    }
    Ptr<Object> old = variables ? variables->get(name) : Ptr<Object>();
    // Replacing a value takes the old pair out of the sum. With 100 bytes in use, setting "color"
    // from "red" to "green" gives 100 + 10 - 8 = 102. The 64-bit sum can't wrap before it is
    // compared.
    uint64_t bytes = uint64_t(variableBytes) + static_cast<uint64_t>(name.length) + static_cast<uint64_t>(value.length);
    if (old)
        bytes -= static_cast<uint64_t>(name.length) + static_cast<uint64_t>(Ptr<StringObject>(old)->getString().length);
    // A total equal to the bound still passes. The test comes before the map is created or
    // touched.
    if (bytes > bound) {
        String text;
        Format(text, "the variables of one recipient would pass %u bytes", static_cast<unsigned>(bound));
        throw IllegalEmailArgumentException(text);
    }
    if (!variables)
        variables = new StringMap();
    variables->put(name, newText(value));
    variableBytes = static_cast<uint32_t>(bytes);
}

// Looks in order at the fixed sources, the copy's own variables and the message's envelope. For
// "*date", "*vmta", "*from", "*to", "*jobid" and "*envid" it returns a text object, perhaps an
// empty one, so callers use these without a null test. Any other name that is not defined gives
// null.
Ptr<StringObject> Recipient::getVariable(const StringDsc& name) const
{
    if (name.equalsIgnoreCase("*date"))
        return newText(message->arrivalDate);
    if (name.equalsIgnoreCase("*vmta"))
        return vmta ? vmta : newText(StringDsc());
    // A stored "*to" wins over the address. After gmImprint() on a merge message it still gives
    // the address from before the change.
    if (variables) {
        Ptr<Object> v = variables->get(name);
        if (v)
            return Ptr<StringObject>(v);
    }
    if (name.equalsIgnoreCase("*from"))
        return newText(message->originator);
    if (name.equalsIgnoreCase("*to"))
        return newText(address);
    if (name.equalsIgnoreCase("*jobid"))
        return newText(message->getJobId());
    if (name.equalsIgnoreCase("*envid"))
        return newText(message->envelopeId);
    return nullptr;
}

// The map can exist and be empty, for instance after a purge removed its last entry, so a null
// test alone is not enough.
bool Recipient::hasVariables() const { return variables && variables->size() > 0; }

// These names outlive purgeVariables(), because the originator, the ids and the accounting output
// are still looked up through them afterwards.
bool Recipient::isEssentialVariable(const StringDsc& name)
{
    return name.equalsIgnoreCase("*from") || name.equalsIgnoreCase("*to") || name.equalsIgnoreCase("*jobid")
        || name.equalsIgnoreCase("*envid") || name.equalsIgnoreCase("*vmta");
}

// Frees what is needed to build the content and keeps the essential names. The flag is set even if
// there was nothing to drop; from then on isSameAs() asserts, and so does clone() for merge
// messages and customized headers.
void Recipient::purgeVariables()
{
    if (variables) {
        for (auto it = variables->keys(); it->hasNext();) {
            String name = it->next();
            if (!isEssentialVariable(name)) {
                // The size is taken off while the entry can still be looked up: "color" with
                // "green" gives back 10 bytes. Removal goes through the iterator because the walk
                // over the map is still under way.
                variableBytes -= static_cast<uint32_t>(name.length + Ptr<StringObject>(variables->get(name))->getString().length);
                it->remove();
            }
        }
    }
    headersToAdd = nullptr;
    headersToRemove = nullptr;
    _varsPurged = true;
}

// Asks the map directly. getVariable() would fall back to the message's job id and so could not
// tell the copy's own from an inherited one.
bool Recipient::hasSpecificJobId() const { return variables && variables->get(StringDsc("*jobid")); }

bool Recipient::hasSpecificEnvId() const { return variables && variables->get(StringDsc("*envid")); }

void Recipient::setVirtualMta(const Ptr<StringObject>& name)
{
    if (!name)
        throw IllegalEmailArgumentException(SSTR("null vmta passed to Recipient::setVirtualMta"));
    vmta = name;
}

// Each filter bit may be set once per copy; flags 0x01 with filter 0x02 become 0x03. A repeated
// call with the same filter trips the assertion.
void Recipient::setWasFiltered(FilterType filter)
{
    OV_ASSERT_MSG((_filterFlags & filter) == 0, "%s", dbgToString().c_str());
    _filterFlags = static_cast<uint8_t>(_filterFlags | filter);
}

void Recipient::addHeaderToRemove(const StringDsc& name)
{
    if (!headersToRemove)
        headersToRemove = new StringSet();
    headersToRemove->add(name);
    _headersCustomized = true;
}

// Adds to earlier header changes instead of replacing them. It does not set _headersCustomized;
// gmImprint() and kvssSign() do that themselves, and a new caller must too, or clone() could miss
// lost headers.
void Recipient::addHeaders(const StringDsc& headerLines, const Ptr<StringSet const>& remove)
{
    if (!headersToAdd) {
        headersToAdd = newText(headerLines);
    } else {
        // A new text object is built because clones may share the present one; appending in place
        // would change their headers as well.
        String text(headersToAdd->getString());
        text.append(headerLines);
        headersToAdd = newText(text);
    }
    if (remove) {
        if (!headersToRemove)
            headersToRemove = new StringSet();
        // The names are copied into the copy's own set. Keeping the caller's set would let later
        // additions reach other holders of it.
        for (auto it = remove->iterator(); it->hasNext();)
            headersToRemove->add(it->next());
    }
}

void Recipient::gmImprint(const StringDsc& newAddress, const StringDsc& headerLines, Ptr<StringSet const> remove)
{
    OV_ASSERT(!_wasGmImprinted);
    BinaryTime now = BinaryTime::now();
    // A refused "*to" leaves the recipient as it was.
    if (message->merge)
        doDefineVariable(StringDsc("*to"), address);
    setImprintTime(now);
    address = newAddress;
    _headersCustomized = true;
    _wasGmImprinted = true;
    addHeaders(headerLines, remove);
}

// Adds the header lines once and notes the time. Unlike gmImprint() it leaves the address and the
// variables alone.
void Recipient::kvssSign(const StringDsc& headerLines, Ptr<StringSet const> remove)
{
    OV_ASSERT(!_wasKvssSigned);
    setTimeKvssSigned(BinaryTime::now());
    _wasKvssSigned = true;
    _headersCustomized = true;
    addHeaders(headerLines, remove);
}

// ---- addresses and reports

String Recipient::verpEncode(const StringDsc& originator, const StringDsc& recipient)
{
    EmailAddress orig;
    try {
        orig = EmailAddress(originator);
    } catch (const EmailAddressException& e) {
        String text("Error parsing originator <");
        text.append(originator).append("> for VERP encoding: ").append(e.getMessage());
        throw IllegalArgumentException(text);
    }
    if (!orig.hasDomain()) {
        String text("Illegal originator <");
        text.append(originator).append("> for VERP encoding (no domain)");
        throw IllegalArgumentException(text);
    }
    // Plus and equals signs are escaped too. In the encoded local part a plus therefore starts an
    // escape, and a bare equals sign after it marks the start of the domain.
    auto encode = [](String& out, const StringDsc& s) {
        for (int i = 0; i < s.length; ++i) {
            unsigned char c = static_cast<unsigned char>(s.pointer[i]);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.')
                out.append(static_cast<char>(c));
            else
                out.append('+').appendHexByte(c);
        }
    };
    String result(orig.getLocalPart());
    result.append('-');
    // Becomes true only after both halves are taken. A recipient that fails to parse is not an
    // error: the whole text is encoded instead, with its at sign as +40.
    bool parsed = false;
    String local, domain;
    try {
        EmailAddress rcpt(recipient);
        EmailAddress::checkValidDomain(rcpt.getDomain());
        local = rcpt.getLocalPart();
        domain = rcpt.getDomain();
        parsed = true;
    } catch (const EmailAddressException&) {
    }
    if (parsed) {
        encode(result, local);
        if (!domain.isEmpty())
            result.append('=').append(domain);
    } else {
        encode(result, recipient);
    }
    result.append('@').append(orig.getDomain());
    return result;
}

// The copy's own "*from" or the message's originator, with VERP applied on top when the message
// asks for it. VERP uses the current address, so after gmImprint() it encodes the new one, and it
// can throw.
Ptr<StringObject> Recipient::getOriginator() const
{
    Ptr<StringObject> v = getVariable(StringDsc("*from"));
    if (message->verp)
        return newText(verpEncode(v->getString(), address));
    return v;
}

// Reports and null senders have no source domain and give an empty string. The null test comes
// first, so an empty originator is not parsed.
String Recipient::getSourceDomain() const
{
    if (isReport)
        return String();
    Ptr<StringObject> o = getOriginator();
    if (isNullSender(o->getString()))
        return String();
    return EmailAddress(o->getString()).getDomain();
}

// A report goes back to the originator unless alias expansion has set another report recipient.
// Its address field still names the recipient the report is about.
EmailAddress Recipient::getDestination() const
{
    if (!isReport)
        return EmailAddress(address);
    if (!reportRecipient().isEmpty())
        return EmailAddress(reportRecipient());
    return EmailAddress(getOriginator()->getString());
}

// A report gives an empty id although its cloned variables and its message may still hold one.
// getEnvId() follows the same rule.
Ptr<StringObject> Recipient::getJobId() const
{
    return isReport ? newText(StringDsc()) : getVariable(StringDsc("*jobId"));
}

Ptr<StringObject> Recipient::getEnvId() const
{
    return isReport ? newText(StringDsc()) : getVariable(StringDsc("*envId"));
}

bool Recipient::notifyFailure() const
{
    if (isReport || (notifyWhen & 2) == 0)
        return false;
    // Tests the plain "*from" and not getOriginator(), as the null sender has to be recognized
    // before VERP encoding.
    return !isNullSender(getVariable(StringDsc("*from"))->getString());
}

// Readers of a copy without a side block share one default instance. Writers must go through
// editRare(), which gives the copy its own block.
const Recipient::Rare& Recipient::rare() const
{
    static const Rare none;
    return _rare ? *_rare : none;
}

Recipient::Rare& Recipient::editRare()
{
    if (!_rare)
        _rare.reset(new Rare());
    return *_rare;
}

void Recipient::setReportAction(ReportActions action) { editRare().action = action; }

void Recipient::setReportData(const ReportData& data) { editRare().data = data; }

void Recipient::setReportRecipient(const StringDsc& recipient)
{
    // An empty value is what a missing block already means, so no block is made for it. If one
    // exists the value is stored, since it may have to clear an earlier one. The two time setters
    // work alike with time 0.
    if (_rare || recipient.length > 0)
        editRare().recipient = recipient;
}

void Recipient::setImprintTime(const BinaryTime& time)
{
    if (_rare || time.getValue() != 0)
        editRare().imprintTime = time;
}

void Recipient::setTimeKvssSigned(const BinaryTime& time)
{
    if (_rare || time.getValue() != 0)
        editRare().timeKvssSigned = time;
}

void Recipient::convertToReport(ReportActions action, const ReportData& data)
{
    OV_ASSERT(!isReport);
    Rare& r = editRare();
    r.action = action;
    isReport = true;
    r.data = data;
    // With no notify bits a report can't ask for a report about itself. The time is cleared here,
    // and newReport() sets it afterwards.
    notifyWhen = 0;
    entryTime = BinaryTime(0);
}

// The clone keeps the address, variables and message, from which the report's destination and
// subject are found. The entry time must be set after convertToReport(), which zeroes it.
Recipient* Recipient::newReport(ReportActions action, const ReportData& data) const
{
    OV_ASSERT(!isReport);
    List<Recipient> holder;
    Recipient* r = clone();
    holder.Append(r);
    r->convertToReport(action, data);
    r->entryTime = BinaryTime::now();
    holder.Unlink(r);
    return r;
}

// Tells whether two copies would deliver the same thing. Notify bits, original recipient, virtual
// MTA, times and filter flags are not compared, so copies differing only there count as
// duplicates. Both must be unpurged, or copies with different variables could look equal.
bool Recipient::isSameAs(const Recipient* other) const
{
    OV_ASSERT(!_varsPurged);
    OV_ASSERT(!other->_varsPurged);
    if (message.get() != other->message.get() || !address.equalsIgnoreCase(other->address)
        || isReport != other->isReport)
        return false;
    if (isReport
        && (reportAction() != other->reportAction() || reportData().status != other->reportData().status
            || !reportData().remoteMta.equalsIgnoreCase(other->reportData().remoteMta)
            || !reportData().diag.equalsIgnoreCase(other->reportData().diag)
            || !reportRecipient().equalsIgnoreCase(other->reportRecipient())))
        return false;
    // A missing map and an empty one count as different here.
    if (!variables != !other->variables)
        return false;
    if (variables) {
        // With equal sizes a walk over one map is enough: {a, b} against {a, b, c} fails here,
        // while the loop would find both a and b. The header sets below are compared in the same
        // way.
        if (variables->size() != other->variables->size())
            return false;
        for (auto it = variables->keys(); it->hasNext();) {
            String name = it->next();
            Ptr<Object> mine = variables->get(name);
            Ptr<Object> theirs = other->variables->get(name);
            if (!theirs
                || !Ptr<StringObject>(mine)->getString().equals(Ptr<StringObject>(theirs)->getString()))
                return false;
        }
    }
    if (!headersToAdd != !other->headersToAdd)
        return false;
    if (headersToAdd && !headersToAdd->getString().equals(other->headersToAdd->getString()))
        return false;
    if (!headersToRemove != !other->headersToRemove)
        return false;
    if (headersToRemove) {
        if (headersToRemove->size() != other->headersToRemove->size())
            return false;
        for (auto it = headersToRemove->iterator(); it->hasNext();)
            if (!other->headersToRemove->contains(it->next()))
                return false;
    }
    return true;
}

// Walks the whole list on each call. For many copies Index does the same test on those with a
// matching address alone.
bool Recipient::hasSameRcpt(List<Recipient>& list) const
{
    for (Recipient* r = list.First(); r; r = list.Next(r))
        if (isSameAs(r))
            return true;
    return false;
}

namespace {

// The key isSameAs needs equal: the address in lower case.
std::string addressKey(const String& address) { return lowerKey(address); }

}  // namespace

// Only copies under the same lower-case address are compared, since isSameAs() fails for the
// others anyway. The index stores bare pointers and frees nothing, so an indexed copy must outlive
// its use here.
bool Recipient::Index::addIfNew(Recipient* r)
{
    std::string key = addressKey(r->address);
    auto [from, to] = _byAddress.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (r->isSameAs(it->second))
            return false;
    _byAddress.emplace(std::move(key), r);
    return true;
}

// Enters the copy without a comparison, which suits copies already in a list: duplicates among
// them stay.
void Recipient::Index::add(Recipient* r) { _byAddress.emplace(addressKey(r->address), r); }

// Builds the index from what the list holds now. When many recipients expand into one list, the
// overload that takes an index avoids repeating this walk.
void Recipient::expandAlias(List<Recipient>& out, Ptr<LinkedList> targets) const
{
    Index index;
    for (Recipient* r = out.First(); r; r = out.Next(r))
        index.add(r);
    expandAlias(out, targets, index);
}

// Appends the copies that replace this one and leaves this one to the caller. Null targets mean no
// alias, giving one marked clone; an empty target list gives nothing. The index must already cover
// the copies in out, or duplicates of them get through.
void Recipient::expandAlias(List<Recipient>& out, Ptr<LinkedList> targets, Index& index) const
{
    // A copy is expanded once. Results carry the mark, so aliases that point to each other can't
    // be followed in a circle.
    if (_aliasExpanded) {
        String text("Recipient <");
        text.append(getDestination().toString()).append("> already expanded");
        throw IllegalStateException(text);
    }
    List<Recipient> made;
    if (!targets) {
        Recipient* r = clone();
        made.Append(r);
        r->_aliasExpanded = true;
    } else {
        int count = targets->size();
        if (!isReport) {
            for (Ptr<ListIterator> it = targets->iterator(); it->hasNext();) {
                String target(Ptr<StringObject>(it->next())->getString());
                Recipient* r = clone();
                made.Append(r);
                r->address = target;
                r->_aliasExpanded = true;
                bool self = count == 1 && target.equalsIgnoreCase(address);
                if (!self && r->origRecipient.isEmpty()) {
                    r->origRecipient = "rfc822;";
                    r->origRecipient.append(address);
                }
                // With several targets the copies lose the success bit, so notifyWhen 3 becomes 2.
                // One "expanded" report below answers the sender in place of a success report per
                // target.
                if (count > 1)
                    r->notifyWhen &= ~1u;
            }
            // The report is cloned from this unexpanded copy and so lacks the expanded mark; its
            // own destination can still go through an alias.
            if (count > 1 && (notifyWhen & 1) != 0)
                made.Append(newReport(ReportActionExpanded, ReportData(ReportData::StatusSuccess, "", "")));
        } else {
            for (Ptr<ListIterator> it = targets->iterator(); it->hasNext();) {
                String target(Ptr<StringObject>(it->next())->getString());
                Recipient* r = clone();
                made.Append(r);
                r->_aliasExpanded = true;
                // For a report the alias applies to where it is sent, not to the address it
                // describes. A single target equal to the originator is left unset, as
                // getDestination() arrives there anyway and accounting would otherwise list a
                // redirect.
                bool keep = count == 1 && reportRecipient().isEmpty()
                    && target.equalsIgnoreCase(getOriginator()->getString());
                if (!keep)
                    r->setReportRecipient(target);
            }
        }
    }
    // Nothing reaches out until all copies are made. Each one is indexed as it is added, so a
    // target named twice is caught as well, and the duplicate is deleted.
    while (Recipient* r = made.First()) {
        made.Unlink(r);
        if (index.addIfNew(r))
            out.Append(r);
        else
            delete r;
    }
}

// ---- accounting

int Recipient::getAcctLength() const
{
    // Has to mirror writeAcct() field by field, with the same conditions, because the result is
    // the length of what that method writes.
    unsigned n = BinaryWriter::fieldLength(
        17, BinaryWriter::stringLength(address) + BinaryWriter::stringLength(origRecipient));
    if (imprintTime().getValue() != 0)
        n += BinaryWriter::fieldLength(98, 4);
    if (isReport) {
        n += BinaryWriter::fieldLength(86, 4);
        // The 5 is one byte for the action and four for the status; the two strings follow with
        // their encoded lengths.
        n += BinaryWriter::fieldLength(18, 5 + BinaryWriter::stringLength(reportData().remoteMta)
                                               + BinaryWriter::stringLength(reportData().diag));
    }
    return static_cast<int>(n);
}

void Recipient::writeAcct(BinaryWriter& w) const
{
    w.writeHeader(17, BinaryWriter::stringLength(address) + BinaryWriter::stringLength(origRecipient));
    w.writeString(address);
    w.writeString(origRecipient);
    if (imprintTime().getValue() != 0) {
        w.writeHeader(98, 4);
        w.writeTimet(imprintTime());
    }
    if (isReport) {
        w.writeHeader(86, 4);
        w.writeTimet(entryTime);
        // This length and the four writes after it belong together: with a wrong length a reader
        // would look for the next header in the wrong place.
        w.writeHeader(18, 5 + BinaryWriter::stringLength(reportData().remoteMta)
                              + BinaryWriter::stringLength(reportData().diag));
        w.writeByte(static_cast<unsigned>(reportAction()));
        w.writeUint32(reportData().status);
        w.writeString(reportData().remoteMta);
        w.writeString(reportData().diag);
    }
}

void Recipient::writeNewAcct(AccountingProcessor& p) const
{
    p.procTimet(StringDsc("timeQueued"), entryTime);
    if (isReport) {
        // For a report "r" is where it goes. "or" appears only after a redirect and then names the
        // originator it would have gone to. Imprint and signing times are left out for reports.
        if (reportRecipient().isEmpty()) {
            p.procString(StringDsc("r"), getOriginator()->getString());
        } else {
            p.procString(StringDsc("r"), reportRecipient());
            p.procString(StringDsc("or"), getOriginator()->getString());
        }
        return;
    }
    p.procString(StringDsc("r"), address);
    if (!origRecipient.isEmpty())
        p.procString(StringDsc("or"), origRecipient);
    if (imprintTime().getValue() != 0)
        p.procTimet(StringDsc("timeImprinted"), imprintTime());
    if (timeKvssSigned().getValue() != 0)
        p.procTimet(StringDsc("timeKvssSigned"), timeKvssSigned());
}

// A report does not come from the message's source, so it gets a source of type "report" and an
// empty originator. Other copies give the message's source and the originator as sent, VERP
// included; empty ids are left out.
void Recipient::writePerDeliveryNewAcct(AccountingProcessor& p) const
{
    if (isReport) {
        p.beginStruct(StringDsc("source"));
        p.procString(StringDsc("type"), StringDsc("report"));
        p.endStruct(StringDsc("source"));
        p.procString(StringDsc("orig"), StringDsc());
        return;
    }
    message->writeSourceNewAcct(p);
    p.procString(StringDsc("orig"), getOriginator()->getString());
    Ptr<StringObject> env = getVariable(StringDsc("*envid"));
    if (env->length() != 0)
        p.procString(StringDsc("envId"), env->getString());
    Ptr<StringObject> job = getVariable(StringDsc("*jobid"));
    if (job->length() != 0)
        p.procString(StringDsc("jobId"), job->getString());
}

// ---- spool record

void Recipient::writeObject(SeekableOutputStream& out) { RecipientRecord::write(*this, out); }

Recipient* Recipient::readObject(SpoolRecordReader& in, const Ptr<Message>& message)
{
    return RecipientRecord::read(in, message);
}

void Recipient::reloadVariables(SpoolRecordReader& in) { RecipientRecord::reloadVariables(*this, in); }

// Also called from assertions, so it has to cope with a purged copy; the optional fields are
// tested before use.
String Recipient::dbgToString() const
{
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    String s;
    s.append("offset          = ").appendHex(static_cast<uint32_t>(offset)).append("\n");
    s.append("length          = ").append(length).append("\n");
    s.append("address         = <").append(address).append(">\n");
    s.append("orig.Recipient  = \"").append(origRecipient).append("\"\n");
    s.append("notifyWhen      =");
    if (notifyWhen & 1)
        s.append(" success");
    if (notifyWhen & 2)
        s.append(" failure");
    if (notifyWhen & 4)
        s.append(" delay");
    // The mask drops the "specified" bit, so a value of 0x80 prints as never (specified).
    if ((notifyWhen & 0x7F) == 0)
        s.append(" never");
    if (notifyWhen & 0x80)
        s.append(" (specified)");
    s.append("\n");
    s.append("_aliasExpanded  = ").append(yn(_aliasExpanded)).append("\n");
    s.append("_wasGmImprinted = ").append(yn(_wasGmImprinted)).append("\n");
    s.append("_wasKvssSigned  = ").append(yn(_wasKvssSigned)).append("\n");
    s.append("_filterFlags    = 0x").appendHex(_filterFlags).append("\n");
    s.append("_varsPurged     = ").append(yn(_varsPurged)).append("\n");
    s.append("_headersCustomized = ").append(yn(_headersCustomized)).append("\n");
    s.append("isReport        = ").append(isReport ? "true" : "false").append("\n");
    if (isReport) {
        s.append("entryTime       = ").append(entryTime.formatUtc()).append("\n");
        s.append("reportAction    = ");
        // An action without a name is printed as its number.
        if (const char* name = reportActionName(reportAction()))
            s.append(name);
        else
            s.append(static_cast<int>(reportAction()));
        s.append("\n");
        s.append("reportStatus    = ").append(reportData().formatStatus()).append("\n");
        s.append("reportRemoteMTA = \"").append(reportData().remoteMta).append("\"\n");
        s.append("reportDiag.Code = \"").append(reportData().diag).append("\"\n");
        s.append("reportRecipient = <").append(reportRecipient()).append(">\n");
    }
    s.append("vmta            = ").append(getVariable(StringDsc("*vmta"))->getString()).append("\n");
    if (imprintTime().getValue() != 0)
        s.append("imprintTime     = ").append(imprintTime().formatUtc()).append("\n");
    if (timeKvssSigned().getValue() != 0)
        s.append("timeKvssSigned  = ").append(timeKvssSigned().formatUtc()).append("\n");
    if (headersToAdd)
        s.append("headersToAdd    = ").append(headersToAdd->getString()).append("\n");
    if (headersToRemove) {
        s.append("headersToRemove = ");
        bool first = true;
        for (auto it = headersToRemove->iterator(); it->hasNext();) {
            if (!first)
                s.append(", ");
            s.append(it->next());
            first = false;
        }
        s.append("\n");
    }
    return s;
}
