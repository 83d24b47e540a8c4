// The global directives of the log file, of the binary accounting file and
// its companions, of the captured headers and of the audit log.
#include "config/OvConfig.h"

#include "config/AccountingFileConfig.h"
#include "config/ConfigValues.h"
#include "lang/Exception.h"

namespace {

[[noreturn]] void refuse(const StringDsc& text) { throw ConfigurationException(text); }

void warn(const Ptr<TraceSink>& sink, const StringDsc& text)
{
    if (sink)
        sink->write(text);
}

String quotedPath(const char* before, const StringDsc& path, const char* after)
{
    String message(before);
    message.append(" \"").append(path).append("\" ").append(after);
    return message;
}

}  // namespace

bool OvConfig::setLogDirective(const StringDsc& name, const ArgList& args, ReadContext& context, Ptr<CfgChecker>,
                               Ptr<TraceSink> sink)
{
    StringDsc value = cfgvalue::first(args);
    // Taken only by the directives that name files.
    auto files = [&context]() -> FileSystem& { return *context.fileSystem; };
    Ptr<AccountingFileConfig> legacy = context.legacyAccounting;

    if (name.equalsIgnoreCase("log-file")) {
        if (_logFile)
            refuse(SSTR("logging file specified twice"));
        Ptr<File> file = cfgvalue::pathValue(files(), value, _rootDirectory);
        if (!file)
            refuse(SSTR("no logging file specified"));
        _logFile = file;
    } else if (name.equalsIgnoreCase("log-file-world-readable")) {
        _logFileMode = cfgvalue::booleanValue(value) ? _mode0644 : _mode0640;
    } else if (name.equalsIgnoreCase("log-auto-rotation")) {
        _logAutoRotation = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("log-rotate")) {
        _logRotate = cfgvalue::countValue(value);
    } else if (name.equalsIgnoreCase("log-sync")) {
        _logSync = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("acct-file")) {
        warn(sink, SSTR("Binary accounting file deprecated; please move to CSV-formatted file(s)"));
        // The path as written is compared with the resolved paths already
        // defined: a relative path given again is accepted and its entry
        // replaced.
        Ptr<File> file = files().newFile(value);
        if (_accountingFiles->get(Ptr<Object>(file))) {
            String message(SSTR("accounting file "));
            message.append(file->getPath()).append(SSTR(" already defined"));
            refuse(message);
        }
        file = cfgvalue::pathValue(files(), value, _rootDirectory);
        if (!file)
            refuse(SSTR("no accounting file specified"));
        Ptr<File> parent = file->getParentFile();
        if (!parent) {
            String message(SSTR("syntax error in accounting file name ("));
            message.append(file->getPath()).append(')');
            refuse(message);
        }
        if (!parent->exists()) {
            String message(SSTR("directory for accounting file ("));
            message.append(parent->getPath()).append(SSTR(") doesn't exist"));
            refuse(message);
        }
        legacy->setFile(file);
        _accountingFiles->put(Ptr<Object>(file), Ptr<Object>(legacy));
    } else if (name.equalsIgnoreCase("user-string")) {
        _userString = value;
    } else if (name.equalsIgnoreCase("acct-user-string")) {
        warn(sink, SSTR("\"acct-user-string\" deprecated; use \"user-string\" instead"));
        _userString = value;
    } else if (name.equalsIgnoreCase("acct-auto-rotation")) {
        legacy->setAutoRotation(cfgvalue::booleanValue(value));
    } else if (name.equalsIgnoreCase("acct-count-moved-records")) {
        legacy->setCountMovedRecords(cfgvalue::booleanValue(value));
    } else if (name.equalsIgnoreCase("acct-move-interval")) {
        legacy->set(SSTR("move-interval"), args, context.fileSystem);
    } else if (name.equalsIgnoreCase("acct-move-max-size")) {
        legacy->setMaxSize(cfgvalue::megabytesValue(value));
    } else if (name.equalsIgnoreCase("acct-move-to")) {
        if (legacy->getMoveTo())
            refuse(SSTR("acct-move-to specified twice"));
        legacy->set(SSTR("move-to"), args, context.fileSystem);
    } else if (name.equalsIgnoreCase("acct-rotate")) {
        legacy->setRotateCount(cfgvalue::unsignedValue(value));
    } else if (name.equalsIgnoreCase("acct-sync")) {
        legacy->set(SSTR("sync"), args, context.fileSystem);
    } else if (name.equalsIgnoreCase("acct-write-msgDlv")) {
        _acctWriteMsgDlv = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("acct-write-full-repDlv")) {
        _acctWriteFullRepDlv = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("acct-includes-reports")) {
        _acctIncludesReports = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("acct-log-header")) {
        if (value.equalsIgnoreCase("x-job") || value.equalsIgnoreCase("x-virtual-mta") ||
            value.equalsIgnoreCase("x-envid"))
            refuse(SSTR("x-job, x-virtual-mta, and x-envid are written to the accounting file anyway and thus cannot "
                        "be specified as acct-log-header."));
        _deliveryHeaders->add(value);
        _binaryFileHeaders->add(value);
    } else if (name.equalsIgnoreCase("vev-audit-log")) {
        if (_auditLogDir.length != 0)
            refuse(SSTR("audit log directory specified twice"));
        Ptr<File> directory = cfgvalue::pathValue(files(), value);
        if (!directory)
            refuse(SSTR("no audit log directory specified"));
        String path = directory->getPath();
        if (!directory->isAbsolute())
            refuse(quotedPath("audit log directory", path, "is not absolute"));
        if (!directory->exists())
            refuse(quotedPath("audit log directory", path, "does not exist"));
        if (!directory->isDirectory())
            refuse(quotedPath("audit log location", path, "is not a directory"));
        _auditLogDir = path;
        _deliveryHeaders->add(SSTR("X-Vev-UniqueId"));
    } else {
        return false;
    }
    return true;
}
