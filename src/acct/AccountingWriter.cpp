#include "acct/AccountingWriter.h"

Ptr<VevAuditLogWriter> gVevAuditLog;
