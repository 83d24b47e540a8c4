// Virtual-MTA pools: named lists of virtual-MTA names handed out in turn;
// and the syntax rule of virtual-MTA names.
#pragma once

#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "util/Iterator.h"
#include "util/LinkedList.h"

class VirtualMtaPool : public Object {
public:
    // An empty pool.
    VirtualMtaPool();
    ~VirtualMtaPool() override;

    VirtualMtaPool(const VirtualMtaPool&) = delete;
    VirtualMtaPool& operator=(const VirtualMtaPool&) = delete;

    // Appends a member name (neither checked nor compared with the others)
    // and restarts the rotation at the first member.
    void addVirtualMta(const StringDsc& name);
    // The next member in rotation, or null for an empty pool. One rotation
    // for every caller, whatever thread it runs on.
    Ptr<StringObject> getNextVirtualMta();
    // The first member, or null; leaves the rotation as it is.
    Ptr<StringObject> getFirstVirtualMta() const;
    // The member names in order, joined by ", ".
    String dbgToString() const;
    // The number of members (a name added twice counts twice).
    int size() const;
    // For the load, once the pool's block is read: a pool without members
    // hands out no virtual MTA, so write the warning
    // "virtual-mta-pool \"<name>\" has no members" to warnings. Returns
    // true when the pool is empty.
    bool warnIfEmpty(const StringDsc& poolName, Ptr<TraceSink> warnings) const;

private:
    Ptr<LinkedList> _members;          // StringObject names in order of addition
    Ptr<ListIterator> _rotation;       // null: start again at the first member
};

class VirtualMtaSyntax {
public:
    VirtualMtaSyntax() = delete;

    // Returns for a non-empty name made of letters, digits, "-", "_" and ".";
    // ConfigurationException "invalid empty virtual MTA name" or
    // "invalid character (...) in virtual MTA name" otherwise.
    static void checkName(const StringDsc& name);
};
