// The CSV registry of the accounting writers holding the writer of a test.
#pragma once

#include "acct/AccountingWriter.h"
#include "lang/StringObject.h"
#include "runtime/ov.h"
#include "util/HashMap.h"

namespace acctfix {

// The CSV registry holding only the writer given (none for null), restored
// after.
class CsvRegistry {
public:
    explicit CsvRegistry(Ptr<CsvAccountingWriter> writer) : _saved(gCsvAccWriters)
    {
        gCsvAccWriters = new HashMap();
        if (writer)
            gCsvAccWriters->put(StringObject::New(SSTR("csv")), Ptr<Object>(writer));
    }
    ~CsvRegistry() { gCsvAccWriters = _saved; }
    CsvRegistry(const CsvRegistry&) = delete;
    CsvRegistry& operator=(const CsvRegistry&) = delete;

private:
    Ptr<HashMap> _saved;
};

}  // namespace acctfix
