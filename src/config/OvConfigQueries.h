// The free functions beside the configuration's queries: where the
// configuration lies, and the file-name rules of the log and accounting files.
#pragma once

#include "io/File.h"
#include "lang/String.h"

// "/etc/orvn/", the configuration directory.
String getRootPath();

// Whether candidate is the configured file or a numbered copy of it (its name
// followed by "." and digits). Either way the candidate must lie in the
// configured file's own directory, also once its links are followed.
bool isSameOrRotatedFile(Ptr<File> configured, Ptr<File> candidate);
// Whether candidate is a dated copy of the configured file (its name with
// "-YYYY-MM-DD-hhmm..." before the extension), in the same directory as
// above. The configured file itself is not a dated copy.
bool isThisFileDated(Ptr<File> configured, Ptr<File> candidate);
