/*
 * Hands out a pool's member names in turn and checks the spelling of virtual MTA names. The
 * rotation is a list iterator kept between calls; it is created on demand, replaced when it runs
 * out and discarded when a member is added. Members and iterator are shared by all callers under
 * the object's lock.
 */
#include "config/VirtualMtaPool.h"

#include "lang/CharSet.h"
#include "lang/Exception.h"

VirtualMtaPool::VirtualMtaPool() : _members(new LinkedList()) {}

VirtualMtaPool::~VirtualMtaPool()
{
    _rotation = nullptr;
    _members = nullptr;
}

void VirtualMtaPool::addVirtualMta(const StringDsc& name)
{
    Synchronizer lock(this);
    _members->addLast(StringObject::New(name));
    // The old iterator belongs to the list before the change. After a and b, with a already handed
    // out, adding c makes the next call return a again.
    _rotation = nullptr;
}

Ptr<StringObject> VirtualMtaPool::getNextVirtualMta()
{
    Synchronizer lock(this);
    // Covers both a missing iterator and one at its end, so a, b is handed out as a, b, a.
    if (!_rotation || !_rotation->hasNext())
        _rotation = _members->iterator();
    // A fresh iterator without a next element means the pool is empty.
    if (!_rotation->hasNext())
        return Ptr<StringObject>();
    return Ptr<StringObject>(_rotation->next());
}

Ptr<StringObject> VirtualMtaPool::getFirstVirtualMta() const
{
    Synchronizer lock(this);
    if (_members->size() == 0)
        return Ptr<StringObject>();
    return Ptr<StringObject>(_members->getFirst());
}

String VirtualMtaPool::dbgToString() const
{
    Synchronizer lock(this);
    String text;
    bool first = true;
    Ptr<ListIterator> it = _members->iterator();
    while (it->hasNext()) {
        if (!first)
            text.append(", ");
        first = false;
        Ptr<StringObject> name(it->next());
        text.append(name->getString());
    }
    return text;
}

int VirtualMtaPool::size() const
{
    Synchronizer lock(this);
    return _members->size();
}

bool VirtualMtaPool::warnIfEmpty(const StringDsc& poolName, Ptr<TraceSink> warnings) const
{
    // size takes the lock itself, so none is held while the warning is written.
    if (size() > 0)
        return false;
    if (warnings) {
        String warning(SSTR("virtual-mta-pool \""));
        warning.append(poolName).append("\" has no members");
        warnings->write(warning);
    }
    return true;
}

void VirtualMtaSyntax::checkName(const StringDsc& name)
{
    static const CharSet nameChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");
    if (name.isEmpty())
        throw ConfigurationException(SSTR("invalid empty virtual MTA name"));
    try {
        nameChars.checkContains(name, SSTR("in virtual MTA name"));
    } catch (const ParseException& e) {
        // Passes the message on under the exception type used for the empty name, so callers have
        // one type to catch.
        throw ConfigurationException(e.getMessage());
    }
}
