/*
 * Defines the process-wide objects, ties gLog to the main log and builds the revision text from
 * the build constants.
 */
#include "runtime/ov.h"

#include "config/OvConfig.h"

// Constructed in this order before main runs, destroyed in reverse order.
LogFile gMainLog;

namespace {
struct MainLogBinding {
    MainLogBinding() { gLog = &gMainLog; }
    ~MainLogBinding()
    {
        // Runs before gMainLog is destroyed, so gLog is not left dangling; a gLog pointed
        // elsewhere meanwhile is kept.
        if (gLog == &gMainLog)
            gLog = nullptr;
    }
} gMainLogBinding;
}  // namespace

Ptr<HashMap> gAccWriters;
Ptr<HashMap> gBinAccWriters;
Ptr<HashMap> gCsvAccWriters;
StartOptions gStartOptions;
std::atomic<bool> gPidFileLocked(false);
OvRunState gRunState;
Ptr<Timer> gTimer;
String gCoreDumpRevision;
MtaInfo gMtaInfo;

const char* const gOvBranchName = "main";
const int gOvRevisionNumber = 1;

// The text starts with "##Revision## main r1"; version and build date follow, separated by blanks.
String makeRevisionText()
{
    String text("##Revision## ");
    text.append(gOvBranchName);
    text.append(" r");
    text.append(gOvRevisionNumber);
    text.append(' ');
    text.append(gOvVersionText);
    text.append(' ');
    text.append(gOvBuildDate);
    return text;
}
