/*
 * Gives each new read context its own, newly created macro table.
 */
#include "ReadContext.h"

ReadContext::ReadContext() : macroTable(new DomainMacroTable()) {}

ReadContext::~ReadContext() {}
