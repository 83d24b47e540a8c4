// The process's user and group identity, user and group names, environment
// and file ownership. User and group ids are passed as long long and given to
// the system as its 32-bit ids; results are widened without sign.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "lib/Array.h"

class UnixSystem {
public:
    OV_HEAP_ALLOCATED

    UnixSystem() = default;
    virtual ~UnixSystem();

    virtual long long getRealUid();
    virtual long long getEffectiveUid();
    virtual long long getRealGid();
    virtual long long getEffectiveGid();
    // The supplementary group ids; RuntimeException when getgroups fails.
    virtual Ptr<Array<long long>> getGroups();
    // "" when the id is unknown or the lookup fails.
    virtual String getUidName(long long uid);
    // -1 when unknown.
    virtual long long getUidByName(const CString& name);
    virtual String getGidName(long long gid);
    virtual long long getGidByName(const CString& name);
    virtual void setUid(long long uid);
    virtual void setGid(long long gid);
    virtual void setGroups(int count, const long long* ids);
    // FileNotFoundException when the variable is not set.
    virtual String getEnvVar(const CString& name);
    // SecurityException when denied, FileNotFoundException when the path
    // does not exist, RuntimeException otherwise.
    virtual void chown(const CString& path, long long uid, long long gid);
    // chown for a file that another user could have put at path: through a
    // descriptor that never follows a link, and only for a regular file with
    // one link owned by root or uid (handOverFile). False with the reason
    // when the file is refused; the exceptions of chown otherwise.
    virtual bool handOver(const CString& path, long long uid, long long gid, String& refusal);
};
