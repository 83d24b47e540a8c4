/*
 * Limits how many outbound connections may be open at once for each pair of source address and MX
 * name. acquirePermit finds or creates the pair's entry in the active table, counts it up and
 * returns it as the permit; releasePermit counts it down and drops it at zero. The limit comes
 * from the first configured pattern that matches the MX name and is kept in the entry, so
 * configure has to refresh the entries that are in use. One monitor guards the table and the
 * limits.
 */
#include "config/SmtpOutPermits.h"

#include <climits>

#include "lang/StringParser.h"

void MxConnectionLimit::set(const StringDsc& value, Ptr<TraceSink>)
{
    if (value.equalsIgnoreCase(SSTR("unlimited"))) {
        // Stored with set, so it counts as explicit and a more general limit will not replace it.
        _maxConnections.set(-1);
        return;
    }
    StringParser parser(value);
    uint32_t number = parser.scanUnsigned();
    // Tested before the cast, which could otherwise yield a negative number, and negative means
    // unlimited.
    if (number > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("number too large"));
    parser.expectEnd();
    // Reached only when the whole text was valid; a failed parse keeps the earlier value.
    _maxConnections.set(static_cast<int32_t>(number));
}

void MxConnectionLimit::inheritFrom(const MxConnectionLimit& general)
{
    _maxConnections.inheritFrom(general._maxConnections);
}

uint32_t SmtpOutPermits::PermitKey::hashCode() const
{
    uint32_t h = 0;
    for (int32_t i = 0; i < _name.length; ++i) {
        unsigned char c = static_cast<unsigned char>(_name.pointer[i]);
        // Letters are folded to lower case because equals ignores case, and equal keys must have
        // equal hashes. "MX" and "mx" both give 109 * 5 + 120 = 665 before the address is mixed
        // in.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h = h * 5 + c;
    }
    return h ^ _address.address;
}

bool SmtpOutPermits::PermitKey::equals(const Ptr<Object>& other) const
{
    // An object of another type, or null, gives a null key here and so compares unequal.
    const PermitKey* key = dynamic_cast<const PermitKey*>(other.get());
    return key && key->_address == _address && key->_name.equalsIgnoreCase(_name);
}

String SmtpOutPermits::PermitKey::toString() const
{
    String text = _address.toString();
    text.append('-').append(_name);
    return text;
}

SmtpOutPermits::SmtpOutPermits() : _limits(), _activeTable(new HashMap()) {}

SmtpOutPermits::~SmtpOutPermits() {}

Monitor SmtpOutPermits::_instanceAccess;
Ptr<SmtpOutPermits> SmtpOutPermits::_instance;

Ptr<SmtpOutPermits> SmtpOutPermits::getInstance()
{
    // Locked on every call, so that two first callers cannot create separate tables.
    Monitor::Synchronizer sync(_instanceAccess);
    if (!_instance)
        _instance = new SmtpOutPermits();
    return _instance;
}

int32_t SmtpOutPermits::limitForKey(const Ptr<const PermitKey>& key) const
{
    if (!_limits)
        return -1;
    // The first match in the map's order decides, even if a later pattern has a lower limit. With
    // no match, or no map at all, the pair is unlimited.
    for (DomainPatternMap::MapItem* item = _limits->first(); item; item = _limits->next(item)) {
        if (item->pattern.matches(key->getName()))
            return Ptr<MxConnectionLimit>(item->value)->maxConnections();
    }
    return -1;
}

void SmtpOutPermits::configure(Ptr<const DomainPatternMap> limits)
{
    Monitor::Synchronizer sync(this);
    _limits = limits;
    for (Ptr<Iterator<Ptr<Object>>> it = _activeTable->iterator(); it->hasNext();) {
        Ptr<PermitEntry> entry(it->next());
        // Permits already out stay valid. If 8 are in use and the limit drops to 5, new ones are
        // refused until the count falls to 4.
        entry->_total = limitForKey(entry->_key);
    }
}

Ptr<Object> SmtpOutPermits::acquirePermit(const IpAddress& source, const StringDsc& mxName)
{
    Ptr<PermitKey> key(new PermitKey(source, mxName));
    Monitor::Synchronizer sync(this);
    Ptr<PermitEntry> entry(_activeTable->get(Ptr<Object>(key)));
    if (!entry) {
        int32_t limit = limitForKey(key);
        // Refused before the entry is stored; otherwise an entry with no permits would stay in the
        // table, since only a release removes one.
        if (limit == 0)
            throw PermitUnavailableException(SSTR("Connection limit (0) reached"));
        entry = new PermitEntry(key, limit);
        _activeTable->put(Ptr<Object>(key), Ptr<Object>(entry));
    }
    // A new entry passes this test, as its limit is either negative or at least 1.
    if (entry->_total >= 0 && entry->_inUse >= entry->_total) {
        String message(SSTR("Connection limit ("));
        message.append(entry->_total).append(SSTR(") reached"));
        throw PermitUnavailableException(message);
    }
    // All permits of a pair are the same entry object; only this count tells how many are out.
    ++entry->_inUse;
    return Ptr<Object>(entry);
}

void SmtpOutPermits::releasePermit(Ptr<Object> permit)
{
    if (!permit)
        return;
    Ptr<PermitEntry> entry(permit);
    Monitor::Synchronizer sync(this);
    // Checked before anything changes: a permit released twice must not
    // corrupt the count.
    if (entry->_inUse <= 0) {
        // The message shows the count that this release would have produced, so an entry at 0 is
        // reported as -1.
        String key = entry->_key->toString();
        AssertionError::raise("`entry->_inUse > 0' false", __FILE__, __LINE__, "key=%s total=%d inUse=%d",
                              key.c_str(), entry->_total, entry->_inUse - 1);
    }
    // The next acquire for this pair looks its limit up again.
    if (--entry->_inUse == 0)
        _activeTable->remove(Ptr<Object>(entry->_key));
}

String SmtpOutPermits::dbgDump() const
{
    Monitor::Synchronizer sync(this);
    String out(SSTR("Active table:\n-------------\n"));
    for (Ptr<Iterator<Ptr<Object>>> it = _activeTable->iterator(); it->hasNext();) {
        Ptr<PermitEntry> entry(it->next());
        // Three permits in use under a limit of 20 print as 3/20, and as 3/- when unlimited.
        out.append(SSTR("    ")).append(entry->_key->toString()).append(' ').append(entry->_inUse).append('/');
        if (entry->_total < 0)
            out.append('-');
        else
            out.append(entry->_total);
        out.append('\n');
    }
    out.append(SSTR("\nLimits configured:\n------------------\n"));
    if (_limits) {
        for (DomainPatternMap::MapItem* item = _limits->first(); item; item = _limits->next(item)) {
            out.append(SSTR("    ")).append(item->pattern.toString()).append(' ');
            out.append(Ptr<MxConnectionLimit>(item->value)->maxConnections()).append('\n');
        }
    }
    return out;
}

int32_t SmtpOutPermits::getInUse(const IpAddress& source, const StringDsc& mxName) const
{
    // The lookup goes by key value, so a temporary key finds the entry whatever the case of the
    // name.
    Ptr<Object> key(new PermitKey(source, mxName));
    Monitor::Synchronizer sync(this);
    Ptr<PermitEntry> entry(_activeTable->get(key));
    return entry ? entry->_inUse : 0;
}

int SmtpOutPermits::getActiveCount() const
{
    Monitor::Synchronizer sync(this);
    return _activeTable->size();
}
