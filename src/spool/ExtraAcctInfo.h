// Accounting data of one reception path added to the receipt record.
#pragma once

#include "acct/AccountingProcessor.h"
#include "lang/Object.h"

class ExtraAcctInfo : public Object, public AccountingInfo {
};
