// The global directives of the log file, of the binary accounting file and
// its companions, of the captured headers and of the audit log.
#include "config/OvConfig.h"
#include "config/OvConfigDirectives.h"

#include "config/AccountingFileConfig.h"
#include "config/ConfigValues.h"
#include "lang/Exception.h"

namespace {

// Applies the directives for the log file, the binary accounting output, captured headers and the
// audit log. Some settings go straight into OvConfig, while most acct- lines change one
// AccountingFileConfig that the read context carries from line to line. That object exists before
// the first line is read but has no file until acct-file supplies one, so settings that go through
// binaryFileOutput must come later in the configuration. Bad values end the load with an
// exception, while deprecated names only produce a warning.
[[noreturn]] void refuse(const StringDsc& text) { throw ConfigurationException(text); }

void warn(const Ptr<TraceSink>& sink, const StringDsc& text)
{
    // The sink is optional, and without one the warning is dropped.
    if (sink)
        sink->write(text);
}

// Puts the path in quotes between the two texts: audit log directory, /var/audit and does not
// exist give: audit log directory "/var/audit" does not exist.
String quotedPath(const char* before, const StringDsc& path, const char* after)
{
    String message(before);
    message.append(" \"").append(path).append("\" ").append(after);
    return message;
}

// The binary output for a setting that needs its file, which only an
// earlier acct-file line gives it.
Ptr<AccountingFileConfig> binaryFileOutput(const OvConfig::DirectiveLine& line)
{
    // The pointer is shared, so what a caller sets on the result lands in the same object that
    // acct-file registers in the config.
    Ptr<AccountingFileConfig> legacy = line.context.legacyAccounting;
    if (!legacy->getFile()) {
        String message("\"");
        message.append(line.name).append("\" allowed after acct-file only");
        refuse(message);
    }
    return legacy;
}

}  // namespace

OvConfig::DirectiveTable OvConfig::logDirectives()
{
    using ovdirective::setCount;
    using ovdirective::setSwitch;
    static const Directive table[] = {
        {"log-file",
         [](OvConfig& config, const DirectiveLine& line) {
             // Tested before the value is parsed, so a second log-file line is refused even if it
             // repeats the same path.
             if (config._logFile)
                 refuse(SSTR("logging file specified twice"));
             Ptr<File> file = cfgvalue::pathValue(*line.context.fileSystem, cfgvalue::first(line.args),
                                                  config._rootDirectory);
             if (!file)
                 refuse(SSTR("no logging file specified"));
             config._logFile = file;
         }},
        {"log-file-world-readable",
         [](OvConfig& config, const DirectiveLine& line) {
             // Chooses between two fixed modes: a true value takes _mode0644 and a false one
             // _mode0640.
             config._logFileMode = cfgvalue::booleanValue(cfgvalue::first(line.args)) ? config._mode0644
                                                                                        : config._mode0640;
         }},
        {"log-auto-rotation", &setSwitch<&OvConfig::_logAutoRotation>},
        {"log-rotate", &setCount<&OvConfig::_logRotate>},
        {"log-sync", &setSwitch<&OvConfig::_logSync>},
        {"acct-file",
         [](OvConfig& config, const DirectiveLine& line) {
             StringDsc value = cfgvalue::first(line.args);
             FileSystem& files = *line.context.fileSystem;
             Ptr<AccountingFileConfig> legacy = line.context.legacyAccounting;
             // Comes before the checks, so the warning appears even when the line is then refused.
             warn(line.sink, SSTR("Binary accounting file deprecated; please move to CSV-formatted file(s)"));
             // The path as written is compared with the resolved paths already
             // defined: a relative path given again is accepted and its entry
             // replaced.
             Ptr<File> file = files.newFile(value);
             if (config._accountingFiles->get(Ptr<Object>(file))) {
                 String message(SSTR("accounting file "));
                 message.append(file->getPath()).append(SSTR(" already defined"));
                 refuse(message);
             }
             file = cfgvalue::pathValue(files, value, config._rootDirectory);
             if (!file)
                 refuse(SSTR("no accounting file specified"));
             Ptr<File> parent = file->getParentFile();
             // Must be tested before the parent is used below, since a path without a parent gives
             // a null pointer.
             if (!parent) {
                 String message(SSTR("syntax error in accounting file name ("));
                 message.append(file->getPath()).append(')');
                 refuse(message);
             }
             // The directory is not created here, so it has to exist when the configuration is
             // loaded.
             if (!parent->exists()) {
                 String message(SSTR("directory for accounting file ("));
                 message.append(parent->getPath()).append(SSTR(") doesn't exist"));
                 refuse(message);
             }
             // From here on binaryFileOutput accepts lines. The map receives the shared object
             // itself, so acct- settings further down still reach the registered entry.
             legacy->setFile(file);
             config._accountingFiles->put(Ptr<Object>(file), Ptr<Object>(legacy));
         }},
        {"user-string",
         [](OvConfig& config, const DirectiveLine& line) { config._userString = cfgvalue::first(line.args); }},
        {"acct-user-string",
         [](OvConfig& config, const DirectiveLine& line) {
             warn(line.sink, SSTR("\"acct-user-string\" deprecated; use \"user-string\" instead"));
             // Writes the same field as user-string, so the later of the two lines wins.
             config._userString = cfgvalue::first(line.args);
         }},
        {"acct-auto-rotation",
         [](OvConfig&, const DirectiveLine& line) {
             // Does not go through binaryFileOutput, so this line may also stand before acct-file,
             // unlike acct-move-interval.
             line.context.legacyAccounting->setAutoRotation(cfgvalue::booleanValue(cfgvalue::first(line.args)));
         }},
        {"acct-count-moved-records",
         [](OvConfig&, const DirectiveLine& line) {
             line.context.legacyAccounting->setCountMovedRecords(cfgvalue::booleanValue(cfgvalue::first(line.args)));
         }},
        {"acct-move-interval",
         [](OvConfig&, const DirectiveLine& directive) {
             binaryFileOutput(directive)->set(SSTR("move-interval"), directive.args, directive.context.fileSystem);
         }},
        {"acct-move-max-size",
         [](OvConfig&, const DirectiveLine& line) {
             line.context.legacyAccounting->setMaxSize(cfgvalue::megabytesValue(cfgvalue::first(line.args)));
         }},
        {"acct-move-to",
         [](OvConfig&, const DirectiveLine& directive) {
             Ptr<AccountingFileConfig> legacy = binaryFileOutput(directive);
             // The file requirement is checked first, so a misplaced line is reported as such
             // before any complaint about a repeat.
             if (legacy->getMoveTo())
                 refuse(SSTR("acct-move-to specified twice"));
             legacy->set(SSTR("move-to"), directive.args, directive.context.fileSystem);
         }},
        {"acct-rotate",
         [](OvConfig&, const DirectiveLine& line) {
             line.context.legacyAccounting->setRotateCount(cfgvalue::unsignedValue(cfgvalue::first(line.args)));
         }},
        {"acct-sync",
         [](OvConfig&, const DirectiveLine& directive) {
             binaryFileOutput(directive)->set(SSTR("sync"), directive.args, directive.context.fileSystem);
         }},
        {"acct-write-msgDlv", &setSwitch<&OvConfig::_acctWriteMsgDlv>},
        {"acct-write-full-repDlv", &setSwitch<&OvConfig::_acctWriteFullRepDlv>},
        {"acct-includes-reports", &setSwitch<&OvConfig::_acctIncludesReports>},
        {"acct-log-header",
         [](OvConfig& config, const DirectiveLine& line) {
             StringDsc value = cfgvalue::first(line.args);
             // Case is ignored, so X-Job is refused like x-job.
             if (value.equalsIgnoreCase("x-job") || value.equalsIgnoreCase("x-virtual-mta") ||
                 value.equalsIgnoreCase("x-envid"))
                 refuse(SSTR("x-job, x-virtual-mta, and x-envid are written to the accounting file anyway and thus "
                             "cannot be specified as acct-log-header."));
             // A header named here goes into both lists. The audit log below adds its own header
             // to _deliveryHeaders alone, which keeps it out of the binary file's list.
             config._deliveryHeaders->add(value);
             config._binaryFileHeaders->add(value);
         }},
        {"vev-audit-log",
         [](OvConfig& config, const DirectiveLine& line) {
             // A non-empty directory marks the directive as already seen. This works because the
             // field is assigned only after all checks have passed.
             if (config._auditLogDir.length != 0)
                 refuse(SSTR("audit log directory specified twice"));
             // No root directory is passed here, unlike for log-file, so a relative path is not
             // resolved against it and the absolute test below can refuse it.
             Ptr<File> directory = cfgvalue::pathValue(*line.context.fileSystem, cfgvalue::first(line.args));
             if (!directory)
                 refuse(SSTR("no audit log directory specified"));
             String path = directory->getPath();
             if (!directory->isAbsolute())
                 refuse(quotedPath("audit log directory", path, "is not absolute"));
             // Existence is tested before the kind of entry, so a missing path is not reported as
             // something other than a directory.
             if (!directory->exists())
                 refuse(quotedPath("audit log directory", path, "does not exist"));
             if (!directory->isDirectory())
                 refuse(quotedPath("audit log location", path, "is not a directory"));
             config._auditLogDir = path;
             config._deliveryHeaders->add(SSTR("X-Vev-UniqueId"));
         }},
    };
    return table;
}
