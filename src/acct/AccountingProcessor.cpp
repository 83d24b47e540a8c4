/*
 * Brings the typed field calls down to text: each proc method converts its value and ends,
 * directly or through procUint32, in procString, so a subclass that implements only the pure
 * virtual methods receives every value as a string.
 */
#include "acct/AccountingProcessor.h"

#include <stdio.h>

void AccountingProcessor::procBool(const StringDsc& name, bool flag) { procUint32(name, flag ? 1 : 0); }

void AccountingProcessor::procOctet(const StringDsc& name, unsigned value) { procUint32(name, value); }

void AccountingProcessor::procUint32(const StringDsc& name, uint32_t value)
{
    String s;
    s.append(static_cast<unsigned>(value));
    procString(name, s);
}

void AccountingProcessor::procDouble1(const StringDsc& name, double value)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f", value);
    procString(name, StringDsc(buf));
}

void AccountingProcessor::procTimet(const StringDsc& name, const BinaryTime& time)
{
    procUint32(name, static_cast<uint32_t>(time.getTimet()));
}

void AccountingProcessor::beginStruct(const StringDsc& name)
{
    // The list holds just its NULL end, which the three-part overload reads as no attributes.
    static const char* const noAttributes[] = {nullptr};
    beginStruct(name, noAttributes);
}
