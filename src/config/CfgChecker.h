// The receiver of names that one configuration block uses for another; the
// names are verified after the whole configuration has been read.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

class CfgChecker : public Object {
public:
    // Records a reference of the kind ("vmtaOrPool", "vmta", "patternList",
    // "rewriteList", "sourceGroup", "smtpPatternList", "source") to name.
    virtual void check(const CString& kind, const StringDsc& name) = 0;
};
