// The records of the binary accounting file that describe the system: the
// MTA-information record (type 3) at the start of each file and the
// run-status record (type 4) written before a file is closed.
#pragma once

#include "acct/AccountingProcessor.h"
#include "config/MtaInfo.h"
#include "io/BinaryWriter.h"
#include "runtime/OvRunStatus.h"

class MtaAcctInfo : public OldAccountingInfo {
public:
    explicit MtaAcctInfo(const MtaInfo& info) : _info(info) {}

    // RuntimeException: the record computes its own length.
    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;

private:
    MtaInfo _info;
};

class RunStatusAcctInfo : public OldAccountingInfo {
public:
    explicit RunStatusAcctInfo(const OvRunStatus& status) : _status(status) {}

    // RuntimeException: the record computes its own length.
    int getAcctLength() const override;
    // StoreOvRunStatus(w, status).
    void writeAcct(BinaryWriter& w) const override;

private:
    OvRunStatus _status;
};

// One run-status record.
void StoreOvRunStatus(BinaryWriter& w, const OvRunStatus& status);
