// The console's fixed files: the style sheet, the logo and the help pages.
#pragma once

#include "lang/String.h"

extern const CString cssPage;  // 2,186 bytes
extern const CString logoPage;  // a GIF image
extern const CString homeHelpPage;
extern const CString statusHelpPage;
extern const CString queuesHelpPage;
extern const CString queueDetailHelpPage;
extern const CString domainsHelpPage;
extern const CString domainDetailHelpPage;
extern const CString vmtasHelpPage;
extern const CString jobsHelpPage;
extern const CString logsHelpPage;
