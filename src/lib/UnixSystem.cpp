/*
 * Wraps the system calls for user and group identity, account names, environment variables and
 * file ownership, turning their error codes into exceptions or "unknown" results. Ids narrow to
 * the system's types on the way in and pass through widen() on the way out. The four name and id
 * queries share one lookup template, which owns the buffer the reentrant calls need. Both ways of
 * changing a file's owner report errors through throwOwnershipError(), so their callers see the
 * same exceptions.
 */
#include "lib/UnixSystem.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <type_traits>

#include "io/FileHandle.h"
#include "lang/Exception.h"
#include "lang/MemoryHeap.h"

namespace {

// Going through uint32_t keeps large ids positive: 4294967295 stays 4294967295 and does not turn
// into -1, the value the lookups by name return for an unknown name.
long long widen(uint32_t id)
{
    return static_cast<long long>(id);
}

// A heap buffer of the size sysconf reports for a reentrant lookup.
class LookupBuffer {
public:
    explicit LookupBuffer(int name)
    {
        long size = sysconf(name);
        if (size <= 0)
            size = 16384;   // no limit reported
        _size = static_cast<size_t>(size);
        _data = static_cast<char*>(MemoryHeap::allocate(_size));
    }
    // The object owns its buffer; a copy would free the same memory a second time.
    LookupBuffer(const LookupBuffer&) = delete;
    LookupBuffer& operator=(const LookupBuffer&) = delete;
    ~LookupBuffer() { MemoryHeap::free(_data); }

    char* data() const noexcept { return _data; }
    size_t size() const noexcept { return _size; }

private:
    char* _data;
    size_t _size;
};

// A buffer of system group ids from the heap.
class GidBuffer {
public:
    // At least one element is allocated, so a count of 0 still gives a real buffer to pass to the
    // system.
    explicit GidBuffer(int count)
        : _data(static_cast<gid_t*>(MemoryHeap::allocate(sizeof(gid_t) * static_cast<size_t>(count > 0 ? count : 1))))
    {
    }
    GidBuffer(const GidBuffer&) = delete;
    GidBuffer& operator=(const GidBuffer&) = delete;
    ~GidBuffer() { MemoryHeap::free(_data); }

    gid_t* data() const noexcept { return _data; }

private:
    gid_t* _data;
};

// One reentrant user or group lookup with a buffer of the size sysconf
// reports for it: take's result for the entry found, missing when the key is
// unknown or the lookup fails.
template <class Entry, class Key, class Take, class Result>
Result lookup(int (*call)(Key, Entry*, char*, size_t, Entry**), Key key, Result missing, Take take)
{
    LookupBuffer buffer(std::is_same_v<Entry, passwd> ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
    Entry entry;
    Entry* found = nullptr;
    // An unknown key can come back as success with found left null, so both conditions are tested.
    // An entry too large for the buffer makes the call fail and also ends in missing.
    if (call(key, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return missing;
    // take must run here, while buffer is alive, because the entry's strings point into it.
    return take(entry);
}

String quoted(const StringDsc& head, const CString& path)
{
    String text(head);
    text.append('"').append(path).append('"');
    return text;
}

}  // namespace

UnixSystem::~UnixSystem() = default;

long long UnixSystem::getRealUid()
{
    return widen(getuid());
}

long long UnixSystem::getEffectiveUid()
{
    return widen(geteuid());
}

long long UnixSystem::getRealGid()
{
    return widen(getgid());
}

long long UnixSystem::getEffectiveGid()
{
    return widen(getegid());
}

Ptr<Array<long long>> UnixSystem::getGroups()
{
    // With size 0 the call stores nothing and returns the number of groups, which sizes the buffer
    // for the second call.
    int count = getgroups(0, nullptr);
    if (count < 0)
        throw RuntimeException::withStatus(SSTR("Error getting addtl. groups"), static_cast<uint32_t>(errno));
    GidBuffer ids(count);
    count = getgroups(count, ids.data());
    if (count < 0)
        throw RuntimeException::withStatus(SSTR("Error getting addtl. groups"), static_cast<uint32_t>(errno));
    // Sized by the second call's count, the number of ids actually stored. If the group set grew
    // between the calls, the second one fails and the exception above is thrown.
    Ptr<Array<long long>> groups(new Array<long long>(count));
    for (int i = 0; i < count; ++i)
        (*groups)[i] = widen(ids.data()[i]);
    return groups;
}

String UnixSystem::getUidName(long long uid)
{
    return lookup<passwd>(getpwuid_r, static_cast<uid_t>(uid), String(),
                          [](const passwd& entry) { return String(entry.pw_name); });
}

long long UnixSystem::getUidByName(const CString& name)
{
    return lookup<passwd>(getpwnam_r, name.c_str(), -1LL,
                          [](const passwd& entry) { return widen(entry.pw_uid); });
}

String UnixSystem::getGidName(long long gid)
{
    return lookup<group>(getgrgid_r, static_cast<gid_t>(gid), String(),
                         [](const group& entry) { return String(entry.gr_name); });
}

long long UnixSystem::getGidByName(const CString& name)
{
    return lookup<group>(getgrnam_r, name.c_str(), -1LL,
                         [](const group& entry) { return widen(entry.gr_gid); });
}

// A root process giving up its rights must call setGroups() and setGid() first: once this has
// switched to an ordinary user, the system refuses those changes.
void UnixSystem::setUid(long long uid)
{
    if (setuid(static_cast<uid_t>(uid)) != 0) {
        int error = errno;
        String text(SSTR("Error setting uid to "));
        text.append(uid);
        throw RuntimeException::withStatus(text, static_cast<uint32_t>(error));
    }
}

void UnixSystem::setGid(long long gid)
{
    if (setgid(static_cast<gid_t>(gid)) != 0) {
        int error = errno;
        String text(SSTR("Error setting gid to "));
        text.append(gid);
        throw RuntimeException::withStatus(text, static_cast<uint32_t>(error));
    }
}

void UnixSystem::setGroups(int count, const long long* ids)
{
    // A negative count is treated as 0, which asks the system to clear the supplementary groups;
    // ids is not read then.
    if (count < 0)
        count = 0;
    GidBuffer groups(count);
    for (int i = 0; i < count; ++i)
        groups.data()[i] = static_cast<gid_t>(ids[i]);
    if (setgroups(static_cast<size_t>(count), groups.data()) != 0) {
        int error = errno;
        String text(SSTR("Error setting groups to "));
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                text.append(SSTR(", "));
            // Lists the ids as the caller passed them, before narrowing, for example "Error
            // setting groups to 10, 20".
            text.append(ids[i]);
        }
        throw RuntimeException::withStatus(text, static_cast<uint32_t>(error));
    }
}

String UnixSystem::getEnvVar(const CString& name)
{
    const char* value = getenv(name.c_str());
    // Only a missing variable is an error; one set to an empty value is returned as "".
    if (!value) {
        String text = quoted(SSTR("Environment variable "), name);
        text.append(SSTR(" not found."));
        throw FileNotFoundException(text, ENOENT);
    }
    return String(value);
}

namespace {

// Takes the error as a number, so it serves both errno and the status of an IOException. It always
// throws, which is why handOver() needs no return after its handler.
[[noreturn]] void throwOwnershipError(const CString& path, uint32_t error)
{
    if (error == EPERM || error == EACCES)
        throw SecurityException(quoted(SSTR("Access denied to change ownership of "), path));
    if (error == ENOENT)
        throw FileNotFoundException(quoted(SSTR("Unable to change ownership of "), path), ENOENT);
    throw RuntimeException::withStatus(quoted(SSTR("Error changing ownership of "), path), error);
}

}  // namespace

// An id of -1 narrows to the value with which the system leaves that owner or group unchanged, so
// (path, -1, 100) changes only the group.
void UnixSystem::chown(const CString& path, long long uid, long long gid)
{
    if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        throwOwnershipError(path, static_cast<uint32_t>(errno));
}

bool UnixSystem::handOver(const CString& path, long long uid, long long gid, String& refusal)
{
    try {
        // A refusal is a normal return of false with the reason in refusal; only an IOException is
        // translated below, and other exceptions pass through unchanged.
        return handOverFile(path, uid, gid, refusal);
    } catch (const IOException& e) {
        throwOwnershipError(path, e.getStatus());
    }
}
