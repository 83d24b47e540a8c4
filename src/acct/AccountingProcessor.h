// The receiver of named accounting fields and the interface of objects that
// describe themselves as accounting data.
#pragma once

#include <stdint.h>

#include "lang/Object.h"
#include "lang/String.h"
#include "util/BinaryTime.h"

class BinaryWriter;

class AccountingProcessor : public Object {
public:
    // attributes: a NULL-ended list of name/value pairs.
    virtual void beginStruct(const StringDsc& name, const char* const* attributes) = 0;
    virtual void endStruct(const StringDsc& name) = 0;
    virtual void handleWarning(uint32_t status, int64_t value) = 0;
    virtual void procString(const StringDsc& name, const StringDsc& value) = 0;
    virtual void procBool(const StringDsc& name, bool flag);
    virtual void procOctet(const StringDsc& name, unsigned value);
    virtual void procUint32(const StringDsc& name, uint32_t value);
    virtual void procDouble1(const StringDsc& name, double value);
    virtual void procTimet(const StringDsc& name, const BinaryTime& time);

    // Opens a structure with no attributes.
    void beginStruct(const StringDsc& name);
};

class OldAccountingInfo {
public:
    virtual ~OldAccountingInfo() = default;
    virtual int getAcctLength() const = 0;
    virtual void writeAcct(BinaryWriter& w) const = 0;
};

class AccountingInfo : public OldAccountingInfo {
public:
    virtual void writeNewAcct(AccountingProcessor& p) const = 0;
};
