// The remaining read operations of a published configuration: recognising
// the log and accounting files, where the configuration files lie, the
// description of the system, plain accessors and the debug listings.
#include "config/OvConfigQueries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "config/AccountingFileConfig.h"
#include "config/FilterAddressList.h"
#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "config/OvConfigDebugCommands.h"
#include "config/PatternList.h"
#include "config/RewriteList.h"
#include "config/SmtpPatternList.h"
#include "lib/SystemInfo.h"
#include "util/Pattern.h"

namespace {

// The debug commands of the configuration live in their own file; whoever
// links the configuration's queries links them too, so they get registered.
[[gnu::used]] const DebugCmd* const configurationDebugCommands[] = {&gShowLocalAddresses, &gShowVmtaPools};

// The two file-name rules, compiled once (matching keeps its state in a
// Matcher of its own, so they are shared by every thread).
const Pattern& numberedCopyRule()
{
    static const Ptr<Pattern>* rule = new Ptr<Pattern>(new Pattern(SSTR("^(.*?)\\.\\d+$"), 0));
    return **rule;
}

const Pattern& datedCopyRule()
{
    static const Ptr<Pattern>* rule =
        new Ptr<Pattern>(new Pattern(SSTR("^(.*)-\\d{4}-\\d{2}-\\d{2}-\\d{4,}(\\..*)?$"), 0));
    return **rule;
}

// The real path of an existing entry, links followed; empty when it cannot
// be resolved (missing, a dangling link, a loop).
String realPath(const String& path)
{
    char* resolved = ::realpath(path.length > 0 ? path.c_str() : ".", nullptr);
    if (!resolved)
        return String();
    String result(resolved);
    std::free(resolved);
    return result;
}

String parentOf(const String& path)
{
    for (int32_t i = path.length - 1; i >= 0; --i) {
        if (path.pointer[i] == '/')
            return String(path.substring(0, i > 0 ? i : 1));
    }
    return String(".");
}

// Whether candidate lies directly in the directory of configured: by its
// path, and, when it exists, also where its links lead. A candidate that is
// not there can be served by nobody, so its path decides alone.
bool inConfiguredDirectory(const File& configured, const File& candidate)
{
    Ptr<File> directory = configured.getParentFile();
    Ptr<File> candidateDirectory = candidate.getParentFile();
    if (!directory || !candidateDirectory)
        return !directory && !candidateDirectory;
    if (!directory->equals(Ptr<Object>(candidateDirectory)))
        return false;

    struct stat entry;
    if (::lstat(candidate.path().c_str(), &entry) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    String resolved = realPath(candidate.path());
    String resolvedDirectory = realPath(directory->path());
    return resolved.length > 0 && resolvedDirectory.length > 0 && parentOf(resolved).equals(resolvedDirectory);
}

// Whether the name that rule leaves of candidate's name (its groups 1 up to
// groups, joined) is the name of configured. Only groups the rule has are
// read: the matcher leaves the others undefined.
bool baseNameIsConfigured(const Pattern& rule, int groups, const File& configured, const File& candidate)
{
    Ptr<Matcher> match = rule.matcher(candidate.getName());
    if (match->start(0) < 0)
        return false;
    String base;
    for (int group = 1; group <= groups; ++group)
        base.append(match->group(group));
    Ptr<File> named(new File(Ptr<const File>(configured.getParentFile()), base));
    return configured.equals(Ptr<Object>(named));
}

}  // namespace

String getRootPath()
{
    return String("/etc/orvn/");
}

bool isSameOrRotatedFile(Ptr<File> configured, Ptr<File> candidate)
{
    if (!configured || !candidate || !inConfiguredDirectory(*configured, *candidate))
        return false;
    if (configured->equals(Ptr<Object>(candidate)))
        return true;
    return baseNameIsConfigured(numberedCopyRule(), 1, *configured, *candidate);
}

bool isThisFileDated(Ptr<File> configured, Ptr<File> candidate)
{
    if (!configured || !candidate || !inConfiguredDirectory(*configured, *candidate))
        return false;
    return baseNameIsConfigured(datedCopyRule(), 2, *configured, *candidate);
}

// --- Log and accounting files -----------------------------------------------

bool OvConfig::isLoggingFile(Ptr<File> candidate) const
{
    return isSameOrRotatedFile(_logFile, candidate);
}

bool OvConfig::isAccountingFile(Ptr<File> candidate) const
{
    Ptr<Iterator<Ptr<Object>>> outputs = _accountingFiles->iterator();
    while (outputs->hasNext()) {
        Ptr<AccountingFileConfig> output(outputs->next());
        Ptr<File> file = output->getFile();
        if (!file)
            continue;
        bool recognised = output->hasDatedNames() ? isThisFileDated(file, candidate)
                                                  : isSameOrRotatedFile(file, candidate);
        if (recognised)
            return true;
    }
    return false;
}

// --- Configuration files and the system -------------------------------------

String OvConfig::getDefaultsConfigFile() const
{
    return File(Ptr<const File>(_configDirectory), SSTR("config-defaults")).getPath();
}

String OvConfig::getConfigFile() const
{
    return File(Ptr<const File>(_configDirectory), SSTR("config")).getPath();
}

MtaInfo OvConfig::getMtaInfo() const
{
    MtaInfo info;
    info.productName = "Oravane";
    info.version = gOvVersionText;
    info.buildDate = gOvBuildDate;
    info.hostName = _hostName;
    info.userString = _userString;
    SystemInfo system = SystemInfo::obtain();
    info.osName = system.sysname;
    info.osVersion = system.release;
    info.osBuild = system.version;
    info.cpuType = system.machine;
    info.cpuCount = system.numProcessorsOnline;
    info.memoryKB = system.memoryKB;
    return info;
}

// --- Accessors --------------------------------------------------------------

namespace {

template <class T>
Ptr<T> lookupByName(const StringMap& map, const StringDsc& name)
{
    Ptr<Object> found = map.get(name);
    if (!found)
        return Ptr<T>();
    return Ptr<T>(found);
}

Ptr<FilterAddressList> addressListOf(const Ptr<EmailFilterThreadConfig>& config)
{
    if (!config || !config->addressList)
        return Ptr<FilterAddressList>();
    return Ptr<FilterAddressList>(config->addressList);
}

}  // namespace

Ptr<FilterAddressList> OvConfig::getBounceAddressList() const
{
    return addressListOf(_bounceProcessorConfig);
}

Ptr<FilterAddressList> OvConfig::getFblAddressList() const
{
    return addressListOf(_fblProcessorConfig);
}

Ptr<PatternList> OvConfig::getPatternList(const StringDsc& name) const
{
    return lookupByName<PatternList>(*_patternLists, name);
}

Ptr<RewriteList> OvConfig::getRewriteList(const StringDsc& name) const
{
    return lookupByName<RewriteList>(*_rewriteLists, name);
}

Ptr<SmtpPatternList> OvConfig::getSmtpPatternList(const StringDsc& name) const
{
    return lookupByName<SmtpPatternList>(*_smtpPatternLists, name);
}

// --- Debug listings ---------------------------------------------------------

void OvConfig::dbgListDomainKeys(Ptr<TraceSink> sink) const
{
    Ptr<StringSet> listed(new StringSet());
    _domainKeys.dbgListKeys(sink, listed);
    Ptr<Iterator<Ptr<Object>>> vmtas = _vmtas->iterator();
    while (vmtas->hasNext()) {
        Ptr<VirtualMta> vmta(vmtas->next());
        vmta->dbgListKeys(sink, listed);
    }
}

String OvConfig::dbgListLocal() const
{
    String text;
    Ptr<Iterator<String>> mailboxes = _mailboxes->iterator();
    while (mailboxes->hasNext())
        text.append('<').append(mailboxes->next()).append(">\n");
    text.append(_aliases.dbgToString());
    return text;
}

String OvConfig::dbgListVmtaPools() const
{
    String text;
    Ptr<Iterator<String>> names = _vmtaPools->keys();
    while (names->hasNext()) {
        String name = names->next();
        Ptr<VirtualMtaPool> pool(_vmtaPools->get(name));
        text.append(name).append(": ").append(pool->dbgToString()).append('\n');
    }
    return text;
}
