/*
 * Lends counted leases to users, first from each user's own reservation and then from a pool that
 * all users share. A user with leases out has one entry in the active table, which serves as the
 * token for all of them and holds the configuration in force. getLease and returnLease move the
 * entry's count and the pool's count together, and configure recomputes both the pool and its use
 * from the entries. All of this state is guarded by the lender's monitor. The source-group
 * directives fill in the per-user figures.
 */
#include "config/ResourceLender.h"

#include <climits>

#include "config/DirectiveTable.h"
#include "lang/StringParser.h"

namespace {

// An unsigned decimal number that fits a signed 32-bit field, with nothing
// after it.
int32_t scanCountValue(const StringDsc& value)
{
    // The range test comes before the cast, since a larger number would turn negative and could be
    // taken for the -1 that means unlimited.
    StringParser parser(value);
    uint32_t number = parser.scanUnsigned();
    if (number > static_cast<uint32_t>(INT32_MAX))
        throw ParseException(SSTR("number too large"));
    parser.expectEnd();
    return static_cast<int32_t>(number);
}

// The part of inUse beyond reserved, 0 when there is none.
int32_t excess(int32_t inUse, int32_t reserved)
{
    // With 35 in use and 30 reserved, 5 leases weigh on the shared pool; with 20 in use, none do.
    return inUse > reserved ? inUse - reserved : 0;
}

}  // namespace

String formatMaximum(int maximum)
{
    if (maximum == -1)
        return String(SSTR("unlimited"));
    String text;
    text.append(maximum);
    return text;
}

// Until configure is called no user has an entry of its own, so all share the default
// configuration and each lease draws on the unreserved pool.
ResourceLender::ResourceLender()
    : _userConfigs(new StringMap()),
      _defaultConfig(new PerUserConfig(0, -1)),
      _totalResources(-1),
      _activeTable(new StringMap()),
      _unreservedTotal(268435455),
      _unreservedUsed(0)
{
}

ResourceLender::~ResourceLender() {}

Ptr<const ResourceLender::PerUserConfig> ResourceLender::configForUser(const StringDsc& user) const
{
    Ptr<Object> found = _userConfigs->get(user);
    if (found)
        return Ptr<const PerUserConfig>(found);
    return Ptr<const PerUserConfig>(_defaultConfig);
}

void ResourceLender::configure(Ptr<const StringMap> userConfigs, int total)
{
    // A null map acts as an empty one: every user gets the default and the whole total is
    // unreserved.
    if (!userConfigs)
        userConfigs = new StringMap();
    // Converted before anything changes: a value that is not a user
    // configuration leaves the lender as it was.
    int64_t unreserved = total;
    // What remains of the total after all reservations is the shared pool: a total of 100 with
    // reservations of 30 and 20 leaves 50. The sum is kept in 64 bits because many large
    // reservations could overflow 32.
    for (Ptr<Iterator<Ptr<Object>>> it = userConfigs->iterator(); it->hasNext();)
        unreserved -= Ptr<const PerUserConfig>(it->next())->_reserved;
    OV_ASSERT_MSG(unreserved >= 0, "unreservedTotal=%lld, total=%d", static_cast<long long>(unreserved), total);

    Monitor::Synchronizer sync(this);
    // The new map must be in place before the loop below, because configForUser reads it.
    _userConfigs = userConfigs;
    _totalResources = total;
    _unreservedTotal = static_cast<int32_t>(unreserved);
    _unreservedUsed = 0;
    int64_t used = 0;
    for (Ptr<Iterator<Ptr<Object>>> it = _activeTable->iterator(); it->hasNext();) {
        Ptr<LeaseEntry> entry(it->next());
        // Entries keep their identity and their count, so tokens already handed out can still be
        // returned; only the figures they are judged by change.
        entry->_config = configForUser(entry->_user);
        used += excess(entry->_inUse, entry->_config->_reserved);
    }
    // The use may now exceed the new pool. Nothing is taken back; leases beyond a reservation are
    // refused until enough have been returned.
    _unreservedUsed = used > INT32_MAX ? INT32_MAX : static_cast<int32_t>(used);
}

bool ResourceLender::leaseAvailable(const StringDsc& user) const
{
    // Makes the same two tests as getLease, but the answer holds only while the monitor does.
    // Another thread may take the last lease afterwards, so a caller must still expect getLease to
    // throw.
    Monitor::Synchronizer sync(this);
    Ptr<LeaseEntry> entry(_activeTable->get(user));
    int32_t inUse = entry ? entry->_inUse : 0;
    Ptr<const PerUserConfig> config = entry ? entry->_config : configForUser(user);
    return (config->_maximum < 0 || inUse < config->_maximum)
        && (inUse < config->_reserved || _unreservedUsed < _unreservedTotal);
}

Ptr<Object> ResourceLender::getLease(const StringDsc& user)
{
    Monitor::Synchronizer sync(this);
    Ptr<LeaseEntry> entry(_activeTable->get(user));
    // The new entry stays out of the active table until both tests have passed, so a refused user
    // leaves no trace there.
    if (!entry)
        entry = new LeaseEntry(user, configForUser(user));
    const PerUserConfig& config = *entry->_config;
    // The test is for at least the maximum, not equality, because configure may have lowered it
    // below what the user already holds.
    if (config._maximum >= 0 && entry->_inUse >= config._maximum) {
        String message(SSTR("Connection limit ("));
        message.append(config._maximum).append(SSTR(") reached"));
        throw LeaseUnavailableException(message);
    }
    if (entry->_inUse >= config._reserved) {
        // Beyond the reservation: needs an unreserved lease.
        if (_unreservedUsed >= _unreservedTotal) {
            String message(SSTR("No unreserved connection available ("));
            message.append(_unreservedUsed).append(SSTR(" used, ")).append(_unreservedTotal).append(SSTR(" total)"));
            throw LeaseUnavailableException(message);
        }
        // With 2 reserved and a maximum of 5, the first two leases leave this count alone and the
        // third to fifth each add one.
        ++_unreservedUsed;
    }
    // A count of zero marks the entry as new; an entry already in the table has at least one lease
    // out.
    if (entry->_inUse == 0)
        _activeTable->put(entry->_user, Ptr<Object>(entry));
    ++entry->_inUse;
    return Ptr<Object>(entry);
}

void ResourceLender::returnLease(Ptr<Object> lease)
{
    Ptr<LeaseEntry> entry(lease);
    OV_ASSERT(entry);
    Monitor::Synchronizer sync(this);
    // Checked before anything changes: a second return of the same lease
    // must not corrupt the counts.
    OV_ASSERT_MSG(entry->_inUse > 0, "user=\"%s\" inUse=%d maximum=%d", entry->_user.c_str(), entry->_inUse - 1,
                  entry->_config->_maximum);
    // Mirrors getLease and must run before the count drops: with 2 reserved, returning the third
    // lease gives one back to the pool, returning the second does not.
    if (entry->_inUse > entry->_config->_reserved)
        --_unreservedUsed;
    // Removing the idle entry makes the user's next getLease start afresh with the configuration
    // of that moment.
    if (--entry->_inUse == 0)
        _activeTable->remove(entry->_user);
}

String ResourceLender::dbgDump() const
{
    // Held for the whole dump, so the totals and both tables belong to the same moment.
    Monitor::Synchronizer sync(this);
    String out;
    out.append(SSTR("totalResources=")).append(_totalResources).append('\n');
    out.append(SSTR("unreservedTotal=")).append(_unreservedTotal).append('\n');
    out.append(SSTR("unreservedUsed=")).append(_unreservedUsed).append('\n');
    out.append('\n');
    out.append(SSTR("Active table:\n-------------\n"));
    for (Ptr<Iterator<Ptr<Object>>> it = _activeTable->iterator(); it->hasNext();) {
        Ptr<LeaseEntry> entry(it->next());
        out.append('"').append(entry->_user).append('"');
        out.append(SSTR(" inUse=")).append(entry->_inUse);
        out.append(SSTR(" maximum=")).append(formatMaximum(entry->_config->_maximum));
        out.append(SSTR(" reserved=")).append(entry->_config->_reserved).append('\n');
    }
    out.append('\n');
    out.append(SSTR("Configuration:\n--------------\n"));
    for (Ptr<Iterator<String>> it = _userConfigs->keys(); it->hasNext();) {
        String key = it->next();
        Ptr<const PerUserConfig> config(_userConfigs->get(key));
        out.append('"').append(key).append('"');
        out.append(SSTR(" maximum=")).append(formatMaximum(config->_maximum));
        out.append(SSTR(" reserved=")).append(config->_reserved).append('\n');
    }
    return out;
}

int32_t ResourceLender::getTotalResources() const
{
    Monitor::Synchronizer sync(this);
    return _totalResources;
}

int32_t ResourceLender::getUnreservedTotal() const
{
    Monitor::Synchronizer sync(this);
    return _unreservedTotal;
}

int32_t ResourceLender::getUnreservedUsed() const
{
    Monitor::Synchronizer sync(this);
    return _unreservedUsed;
}

int32_t ResourceLender::getInUse(const StringDsc& user) const
{
    Monitor::Synchronizer sync(this);
    Ptr<LeaseEntry> entry(_activeTable->get(user));
    return entry ? entry->_inUse : 0;
}

int ResourceLender::getActiveCount() const
{
    Monitor::Synchronizer sync(this);
    return _activeTable->size();
}

// Nested in the class so that the table's functions may write the protected figures.
struct SourceGroup::Directives {
    using Entry = NamedDirective<void (*)(SourceGroup& group, const StringDsc& value)>;
    static const Entry table[];
};

const SourceGroup::Directives::Entry SourceGroup::Directives::table[] = {
    {"max-smtp-in",
     [](SourceGroup& group, const StringDsc& value) {
         // -1 cannot clash with a written number, as scanCountValue returns none below 0. A
         // written 0 is a real limit that refuses every lease.
         group._maximum = value.equalsIgnoreCase(SSTR("unlimited")) ? -1 : scanCountValue(value);
     }},
    {"reserved-smtp-in", [](SourceGroup& group, const StringDsc& value) { group._reserved = scanCountValue(value); }},
};

void SourceGroup::set(const StringDsc& name, const StringDsc& value)
{
    const Directives::Entry* directive = findDirective(Directives::table, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    // The value is converted before it is stored, so a bad one leaves the earlier figure in place.
    directive->apply(*this, value);
}

std::vector<std::string_view> SourceGroup::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

Monitor SmtpInLimits::_instanceAccess;
Ptr<ResourceLender> SmtpInLimits::_instance;

Ptr<ResourceLender> SmtpInLimits::getInstance()
{
    // The test and the creation share one lock, so threads racing on the first call get the same
    // lender.
    Monitor::Synchronizer sync(_instanceAccess);
    if (!_instance)
        _instance = new ResourceLender();
    return _instance;
}
