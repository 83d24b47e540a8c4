/*
 * Starts each load with its own macro table and accounting output.
 */
#include "config/ReadContext.h"

ReadContext::ReadContext()
    : macroTable(new DomainMacroTable()), legacyAccounting(AccountingFileConfig::newBinaryOutput())
{
}

ReadContext::~ReadContext() {}
