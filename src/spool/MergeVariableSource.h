// Where the merge streams read a recipient's variables from.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

class StringObject;

class MergeVariableSource {
public:
    virtual Ptr<StringObject> getVariable(const StringDsc& name) const = 0;

protected:
    ~MergeVariableSource() = default;
};
