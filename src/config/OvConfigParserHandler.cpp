#include "config/OvConfigParserHandler.h"

#include "config/BounceCategoryPatterns.h"
#include "config/ConfigValues.h"
#include "config/DomainMacroTable.h"
#include "config/EmailAddress.h"
#include "config/SMTPHost.h"
#include "config/WarningTraceSink.h"
#include "io/File.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "net/IpAddress.h"
#include "util/HashMap.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

namespace {

constexpr CharSet kSourceNameRefused(" \t\r\n:");

bool hasAsciiLetter(const StringDsc& text)
{
    for (int i = 0; i < text.length; ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
    }
    return false;
}

}  // namespace

OvConfig::ParserHandler::ParserHandler(Ptr<OvConfig> config) : _config(config) {}

OvConfig::ParserHandler::~ParserHandler() = default;

void OvConfig::ParserHandler::enterEvent(const CString& context)
{
    // Name references recorded while the event is handled report its place.
    if (_readContext.checker)
        _readContext.checker->setContext(context);
}

// --- Tags -------------------------------------------------------------------

void OvConfig::ParserHandler::beginTag(const CString& name, const CString& value, const CString& context)
{
    enterEvent(context);

    if (_patternListBuilder) {
        _patternListBuilder->beginTag(name, value, context);
        return;
    }
    if (_virtualMta) {
        if (name.equalsIgnoreCase("domain"))
            _domainSettings = _virtualMta->findOrInsertQueueSettings(value);
        else if (name.equalsIgnoreCase("gm-imprinter"))
            _vuRevirirerConfig = _virtualMta->getVuRevirirerConfig();
        else
            throw ParseException(SSTR("illegal nested definition"));
        return;
    }
    if (_processorConfig) {
        if (!name.equalsIgnoreCase("address-list"))
            throw ParseException(SSTR("illegal nested definition"));
        openAddressList(_processorConfig, "address list already configured");
        return;
    }
    if (_domainSettings || _sourceSettings || _vuRevirirerConfig || _kvssConfig || _vmtaPool || _rewriteList || _sourceGroup ||
        _smtpPatternList || _addressList || _acctFile || _smtpUser || _inMonitor || _inBounceCategoryPatterns)
        throw ParseException(SSTR("illegal nested definition"));
    beginTopLevelTag(name, value, context);
}

void OvConfig::ParserHandler::beginTopLevelTag(const CString& name, const CString& value, const CString& context)
{
    OvConfig& config = *_config;
    if (name.equalsIgnoreCase("pattern-list")) {
        if (config._patternLists->get(value))
            throw ConfigurationException(SSTR("a pattern list with the same name already exists"));
        _patternListBuilder = new PatternList::Builder(checker());
        _patternListBuilder->beginTag(name, value, context);
    } else if (name.equalsIgnoreCase("domain")) {
        _domainSettings = _readContext.currentBuilder->getEntry(value);
    } else if (name.equalsIgnoreCase("gm-imprinter")) {
        _vuRevirirerConfig = config._vuRevirirerConfig;
    } else if (name.equalsIgnoreCase("kvss")) {
        _kvssConfig = config._kvssConfig;
    } else if (name.equalsIgnoreCase("source")) {
        openSource(value, context);
    } else if (name.equalsIgnoreCase("virtual-mta")) {
        Ptr<VirtualMta> vmta(new VirtualMta(value));
        config.addVirtualMta(value, vmta);
        _virtualMta = vmta;
    } else if (name.equalsIgnoreCase("virtual-mta-pool")) {
        Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
        config.addVirtualMtaPool(value, pool);
        _vmtaPool = pool;
        _vmtaPoolName = value;
    } else if (name.equalsIgnoreCase("rewrite-list")) {
        if (config._rewriteLists->get(value))
            throw ConfigurationException(SSTR("a rewrite list already exists with the same name"));
        _rewriteList = new RewriteList(value);
        config._rewriteLists->put(value, Ptr<Object>(_rewriteList));
    } else if (name.equalsIgnoreCase("source-group")) {
        if (config._sourceGroups->get(value)) {
            String message("a source group already exists with the same name (");
            message.append(value).append(SSTR(")"));
            throw ConfigurationException(message);
        }
        _sourceGroup = new SourceGroup();
        config._sourceGroups->put(value, Ptr<Object>(_sourceGroup));
    } else if (name.equalsIgnoreCase("smtp-pattern-list")) {
        if (config._smtpPatternLists->get(value))
            throw ConfigurationException(SSTR("a smtp pattern list already exists with the same name"));
        _smtpPatternList = new SmtpPatternList(value);
        config._smtpPatternLists->put(value, Ptr<Object>(_smtpPatternList));
    } else if (name.equalsIgnoreCase("bounce-address-list")) {
        Ptr<TraceSink> sink(new WarningTraceSink(_readContext.traceSink, context));
        sink->write(SSTR("bounce-address-list deprecated; please use <bounce-processor><address-list> instead."));
        openAddressList(config._bounceProcessorConfig, "bounce address list already configured");
    } else if (name.equalsIgnoreCase("monitor")) {
        _inMonitor = true;
    } else if (name.equalsIgnoreCase("bounce-processor")) {
        _processorConfig = config._bounceProcessorConfig;
    } else if (name.equalsIgnoreCase("feedback-loop-processor")) {
        _processorConfig = config._fblProcessorConfig;
    } else if (name.equalsIgnoreCase("acct-file")) {
        openAccountingFile(value);
    } else if (name.equalsIgnoreCase("smtp-user")) {
        if (config._smtpUsers->get(value)) {
            String message("User \"");
            message.append(value).append(SSTR("\" already defined"));
            throw ConfigurationException(message);
        }
        _smtpUser = new SmtpUser(StringDsc(), SSTR("{auth}"));
        config.addSmtpUser(value, _smtpUser);
        _smtpUserName = value;
    } else if (name.equalsIgnoreCase("bounce-category-patterns")) {
        if (!value.isEmpty())
            throw ConfigurationException(SSTR("named bounce category pattern lists are not supported"));
        if (config._bounceCategories)
            throw ConfigurationException(SSTR("bounce category patterns already configured"));
        config._bounceCategories = new BounceCategoryPatterns();
        _inBounceCategoryPatterns = true;
    } else {
        String message("unknown directive \"<");
        message.append(name).append(SSTR(">\""));
        throw ParseException(message);
    }
}

void OvConfig::ParserHandler::openSource(const CString& value, const CString& context)
{
    OvConfig& config = *_config;
    if (!value.startsWith(SSTR("{")) && !hasAsciiLetter(value)) {
        const CIDR range(value);
        _sourceSettings = new SourceSettingsObject();
        config.addSourceRange(range, _sourceSettings);
        return;
    }
    String sourceName(value);
    if (value.startsWith(SSTR("{"))) {
        if (value.length < 3 || value[value.length - 1] != '}')
            throw ParseException(SSTR("syntax error in source name"));
        kSourceNameRefused.checkDoesntContain(value.substring(1, value.length - 1), SSTR("in source name"));
    } else {
        kSourceNameRefused.checkDoesntContain(value, SSTR("in source name"));
    }
    if (value.equalsIgnoreCase("pickup")) {
        Ptr<TraceSink> sink(new WarningTraceSink(_readContext.traceSink, context));
        sink->write(SSTR("<source pickup> deprecated; use <source {pickup}> instead"));
        sourceName = SSTR("{pickup}");
    }
    Ptr<Object> existing = config._namedSources->get(sourceName);
    if (existing) {
        _sourceSettings = Ptr<SourceSettingsObject>(existing);
        return;
    }
    _sourceSettings = new SourceSettingsObject();
    config.addNamedSource(sourceName, _sourceSettings);
}

void OvConfig::ParserHandler::openAccountingFile(const CString& value)
{
    HashMap& outputs = *_config->_accountingFiles;
    if (value.startsWith(SSTR("|"))) {
        Ptr<StringObject> command(new StringObject(value.substring(1)));
        if (outputs.get(Ptr<Object>(command)))
            throw ConfigurationException(SSTR("accounting file already defined"));
        _acctFile = new AccountingFileConfig(command);
        outputs.put(Ptr<Object>(command), Ptr<Object>(_acctFile));
        return;
    }
    Ptr<FileSystem> files = _readContext.fileSystem;
    Ptr<File> file = files->newFile(value);
    auto refuseTaken = [&outputs](const Ptr<File>& candidate) {
        if (outputs.get(Ptr<Object>(candidate))) {
            String message("accounting file ");
            message.append(candidate->getPath()).append(SSTR(" already defined"));
            throw ConfigurationException(message);
        }
    };
    refuseTaken(file);
    if (file->getName().isEmpty())
        throw ConfigurationException(SSTR("no accounting file specified"));
    if (!file->isAbsolute()) {
        file = files->newFile(_config->_rootDirectory, value);
        // A relative path written twice names one file: refuse it as well.
        refuseTaken(file);
    }
    _acctFile = new AccountingFileConfig(file);
    outputs.put(Ptr<Object>(file), Ptr<Object>(_acctFile));
}

void OvConfig::ParserHandler::openAddressList(Ptr<EmailFilterThreadConfig> processor, const char* refusal)
{
    if (processor->addressList)
        throw ConfigurationException(refusal);
    _addressList = new FilterAddressList();
    processor->addressList = _addressList;
}

void OvConfig::ParserHandler::endTag(const CString& name, const CString& context)
{
    enterEvent(context);

    if (_patternListBuilder) {
        _patternListBuilder->endTag(name, context);
        if (_patternListBuilder->isDone()) {
            Ptr<PatternList> list = _patternListBuilder->getPatternList();
            _patternListBuilder = nullptr;
            _config->_patternLists->put(list->getName(), Ptr<Object>(list));
        }
        return;
    }
    if (name.equalsIgnoreCase("domain")) {
        _domainSettings = nullptr;
    } else if (name.equalsIgnoreCase("gm-imprinter")) {
        _vuRevirirerConfig = nullptr;
    } else if (name.equalsIgnoreCase("kvss")) {
        _kvssConfig = nullptr;
    } else if (name.equalsIgnoreCase("source")) {
        _sourceSettings = nullptr;
    } else if (name.equalsIgnoreCase("virtual-mta")) {
        _virtualMta = nullptr;
    } else if (name.equalsIgnoreCase("virtual-mta-pool")) {
        if (_vmtaPool) {
            Ptr<TraceSink> sink(new WarningTraceSink(_readContext.traceSink, context));
            _vmtaPool->warnIfEmpty(_vmtaPoolName, sink);
        }
        _vmtaPool = nullptr;
    } else if (name.equalsIgnoreCase("rewrite-list")) {
        _rewriteList = nullptr;
    } else if (name.equalsIgnoreCase("source-group")) {
        _sourceGroup = nullptr;
    } else if (name.equalsIgnoreCase("smtp-pattern-list")) {
        _smtpPatternList = nullptr;
    } else if (name.equalsIgnoreCase("address-list") || name.equalsIgnoreCase("bounce-address-list")) {
        _addressList = nullptr;
    } else if (name.equalsIgnoreCase("monitor")) {
        _inMonitor = false;
    } else if (name.equalsIgnoreCase("bounce-processor") || name.equalsIgnoreCase("feedback-loop-processor")) {
        _processorConfig = nullptr;
    } else if (name.equalsIgnoreCase("acct-file")) {
        _acctFile = nullptr;
    } else if (name.equalsIgnoreCase("smtp-user")) {
        closeSmtpUser(context);
    } else if (name.equalsIgnoreCase("bounce-category-patterns")) {
        _inBounceCategoryPatterns = false;
    } else {
        throw ParseException(SSTR("extraneous end tag"));
    }
}

void OvConfig::ParserHandler::closeSmtpUser(const CString& context)
{
    // Same warning as for a users-file line without a password: such a user
    // can never log in.
    if (_smtpUser && !_smtpUser->canLogIn() && _readContext.traceSink) {
        String warning("WARNING: user \"");
        warning.append(_smtpUserName).append(SSTR("\" in ")).append(context);
        warning.append(SSTR(" has an empty password and can never log in"));
        _readContext.traceSink->write(warning);
    }
    _smtpUser = nullptr;
}

// --- Directives -------------------------------------------------------------

void OvConfig::ParserHandler::directive(const CString& name, const ArgList& args, const CString& context)
{
    enterEvent(context);
    Ptr<TraceSink> sink(new WarningTraceSink(_readContext.traceSink, context));
    try {
        dispatch(name, args, context, sink);
    } catch (const EmailAddressException& e) {
        throw ConfigurationException(e.getMessage());
    }
}

void OvConfig::ParserHandler::dispatch(const CString& name, const ArgList& args, const CString& context,
                                       Ptr<TraceSink> sink)
{
    if (_patternListBuilder) {
        _patternListBuilder->directive(name, args, context);
    } else if (_domainSettings) {
        _domainSettings->set(name, args, checker(), sink);
    } else if (_vuRevirirerConfig) {
        _vuRevirirerConfig->set(name, cfgvalue::first(args), sink);
    } else if (_kvssConfig) {
        const String value(cfgvalue::first(args));
        _kvssConfig->set(name, value);
    } else if (_sourceSettings) {
        _sourceSettings->set(name, cfgvalue::first(args), checker(), sink);
    } else if (_virtualMta) {
        virtualMtaLine(name, args, sink);
    } else if (_vmtaPool) {
        poolLine(name, args);
    } else if (_rewriteList) {
        _rewriteList->set(name, args, sink);
    } else if (_sourceGroup) {
        _sourceGroup->set(name, cfgvalue::first(args));
    } else if (_smtpPatternList) {
        _smtpPatternList->set(name, args);
    } else if (_addressList) {
        _addressList->set(name, args);
    } else if (_inMonitor) {
        monitorLine(name, args);
    } else if (_processorConfig) {
        _processorConfig->set(name, args);
    } else if (_acctFile) {
        _acctFile->set(name, args, _readContext.fileSystem);
    } else if (_smtpUser) {
        _smtpUser->set(name, cfgvalue::first(args), checker());
    } else if (_inBounceCategoryPatterns) {
        _config->_bounceCategories->addPattern(cfgvalue::first(args), cfgvalue::second(args));
    } else {
        topLevelLine(name, args, sink);
    }
}

void OvConfig::ParserHandler::virtualMtaLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    if (name.equalsIgnoreCase("auto-cold-virtual-mta")) {
        addAutoColdVmta(name, args, sink);
    } else if (name.equalsIgnoreCase("cold-virtual-mta") || name.equalsIgnoreCase("cold-vmta")) {
        if (args.count() == 1)
            addNamedColdVmta(cfgvalue::first(args));
        else
            addAutoColdVmta(name, args, sink);
    } else if (name.equalsIgnoreCase("max-smtp-out")) {
        setMaxSmtpOut(cfgvalue::first(args));
    } else {
        _virtualMta->set(name, args, _config->_localAddresses, sink, _readContext.fileSystem);
    }
}

void OvConfig::ParserHandler::setMaxSmtpOut(const StringDsc& value)
{
    StringMap& limits = *_config->_perVmtaMaxSmtpOut;
    const Ptr<StringObject> vmtaName = _virtualMta->getName();
    const StringDsc& key = vmtaName->getString();
    if (value.equalsIgnoreCase("unlimited")) {
        // Takes back a number given earlier in the block.
        limits.remove(key);
        return;
    }
    // A decimal number that fills the value; above 2147483647 it would turn
    // negative in the Integer, so it is refused ("number too large").
    limits.put(key, Ptr<Object>(new Integer(cfgvalue::countValue(value))));
}

void OvConfig::ParserHandler::addNamedColdVmta(const StringDsc& coldName)
{
    VirtualMtaSyntax::checkName(coldName);
    if (_readContext.checker)
        _readContext.checker->check(SSTR("vmta"), coldName);
    const Ptr<StringObject> vmtaName = _virtualMta->getName();
    if (coldName.equalsIgnoreCase(vmtaName->getString()))
        throw ConfigurationException(SSTR("invalid cold virtual MTA name: cannot be itself"));
    recordColdVmta(coldName);
}

void OvConfig::ParserHandler::addAutoColdVmta(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    const bool oldForm = !name.equalsIgnoreCase("auto-cold-virtual-mta");
    if (oldForm) {
        String warning("\"");
        warning.append(name).append(SSTR(" cidr hostname\"  deprecated; use \"auto-cold-virtual-mta\" instead"));
        sink->write(warning);
    }
    const Ptr<StringObject> vmtaName = _virtualMta->getName();
    HashMap& autoTable = *_config->_coldVmtaLines;
    Ptr<LinkedList> autoList(autoTable.get(Ptr<Object>(vmtaName)));
    if (!autoList) {
        autoList = new LinkedList();
        autoTable.put(Ptr<Object>(vmtaName), Ptr<Object>(autoList));
    }

    String coldName(vmtaName->getString());
    coldName.append(SSTR("-cold"));
    if (autoList->size() >= 1) {
        String suffix;
        Format(suffix, "-%d", autoList->size() + 1);
        coldName.append(suffix);
    }

    const StringDsc rangeText = cfgvalue::first(args);
    const CIDR range(rangeText);
    const IpAddress loopback(SSTR("127.0.0.1"));
    const IpAddrItem* match = nullptr;
    const List<IpAddrItem>& locals = _config->_localAddresses;
    for (const IpAddrItem* local = locals.First(); local; local = locals.Next(local)) {
        if (local->address == loopback || !range.contains(local->address))
            continue;
        if (match) {
            String message("CIDR \"");
            message.append(rangeText).append(SSTR("\" matches more than one local IP address ("));
            message.append(match->address.toString()).append(SSTR(", "));
            message.append(local->address.toString()).append(SSTR(")"));
            throw ConfigurationException(message);
        }
        match = local;
    }
    if (!match)
        throw ConfigurationException(SSTR("not a valid local IP address"));

    const StringDsc hostName = cfgvalue::second(args);
    EmailAddress::checkValidDomain(hostName);
    autoList->addLast(Ptr<Object>(new AutoVirtualMta(coldName, SMTPHost(hostName, match->address, 0), oldForm)));
    recordColdVmta(coldName);
}

void OvConfig::ParserHandler::recordColdVmta(const StringDsc& coldName)
{
    const Ptr<StringObject> vmtaName = _virtualMta->getName();
    HashMap& coldTable = *_config->_coldVmtas;
    Ptr<StringSet> names(coldTable.get(Ptr<Object>(vmtaName)));
    if (!names) {
        names = new StringSet();
        coldTable.put(Ptr<Object>(vmtaName), Ptr<Object>(names));
    }
    if (!names->add(coldName))
        throw ConfigurationException(SSTR("cold virtual MTA already defined"));
}

void OvConfig::ParserHandler::poolLine(const CString& name, const ArgList& args)
{
    if (!name.equalsIgnoreCase("virtual-mta")) {
        cfgvalue::unknownDirective(name);
    }
    const StringDsc member = cfgvalue::first(args);
    if (member.isEmpty())
        throw ConfigurationException(SSTR("virtual MTA name missing"));
    if (_readContext.checker)
        _readContext.checker->check(SSTR("vmta"), member);
    _vmtaPool->addVirtualMta(member);
}

void OvConfig::ParserHandler::monitorLine(const CString& name, const ArgList& args)
{
    if (!name.equalsIgnoreCase("notify-from"))
        return;
    const EmailAddress address(cfgvalue::first(args));
    EmailAddress::checkValidDomain(address.getDomain());
    _config->_notifyFrom = address.toString();
}

void OvConfig::ParserHandler::topLevelLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    if (name.equalsIgnoreCase("include"))
        return;
    if (name.equalsIgnoreCase("domain-macro")) {
        const StringDsc macro = cfgvalue::first(args);
        const StringDsc values = cfgvalue::second(args);
        _readContext.macroTable->define(CString(macro.pointer, macro.length), CString(values.pointer, values.length));
        return;
    }
    _config->set(name, args, _readContext, checker(), sink);
}
