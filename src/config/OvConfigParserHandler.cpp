/*
 * Turns the parser's tag and line events into changes on one OvConfig. beginTag looks a tag up in
 * the table that fits the open blocks, and the entry's function creates or finds the block's
 * object and keeps it in a slot of the handler. directive hands each line to the first filled slot
 * in the order dispatch tests them, and endTag empties the slot while the config keeps the object.
 * The slots are the handler's record of nesting, so their test order decides where tags and lines
 * go. While a pattern list is open, its builder receives all three kinds of event.
 */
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

// White space and the colon may not stand in a source name; openSource applies this to plain names
// and to the text between braces alike.
constexpr CharSet kSourceNameRefused(" \t\r\n:");

// Tells a source name from an address range in openSource. Just a-z and A-Z count, independent of
// the locale, so digits, dots, slashes and bytes above 127 are no letters, and an empty text gives
// false.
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

// Has to run before the event is handled, because the handlers below record references through the
// checker. The checker is optional and may be null.
void OvConfig::ParserHandler::enterEvent(const CString& context)
{
    // Name references recorded while the event is handled report its place.
    _readContext.place = context;
    if (_readContext.checker)
        _readContext.checker->setContext(context);
}

// --- Tags -------------------------------------------------------------------

void OvConfig::ParserHandler::beginTag(const CString& name, const CString& value, const CString& context)
{
    enterEvent(context);

    // An open pattern list comes first, since its nested tags belong to the builder and not to the
    // tables of the other blocks.
    if (_patternListBuilder) {
        // The builder refuses every other name with its own text.
        if (!openFrom(patternListTags(), name, value, context))
            _patternListBuilder->beginTag(name, value, context);
        return;
    }
    // These blocks may hold tags of their own, so they are tested ahead of the refusal below. A
    // <domain> inside <virtual-mta> is found in virtualMtaTags, while the same tag inside
    // <bounce-processor> is missing from processorTags and is refused.
    if (_virtualMta || _processorConfig) {
        if (!openFrom(_virtualMta ? virtualMtaTags() : processorTags(), name, value, context))
            throw ParseException(SSTR("illegal nested definition"));
        return;
    }
    // With one of these slots filled no further tag may open. A new kind of block without nested
    // tags needs its slot in this list, or a tag inside it would be looked up as if it stood at
    // top level.
    if (_domainSettings || _sourceSettings || _vuRevirirerConfig || _kvssConfig || _vmtaPool || _rewriteList || _sourceGroup ||
        _smtpPatternList || _addressList || _acctFile || _smtpUser || _inMonitor || _inBounceCategoryPatterns)
        throw ParseException(SSTR("illegal nested definition"));
    if (!openFrom(topLevelTags(), name, value, context)) {
        String message("unknown directive \"<");
        message.append(name).append(SSTR(">\""));
        throw ParseException(message);
    }
}

// A missing name is reported by the result and not by an exception, because the callers answer it
// differently: one passes the tag to the builder, one reports an illegal nesting and one an
// unknown directive. An exception from the open function passes through.
bool OvConfig::ParserHandler::openFrom(TagTable table, const CString& name, const CString& value,
                                       const CString& context)
{
    const Tag* tag = findDirective(table, name);
    if (!tag)
        return false;
    tag->open(*this, value, context);
    return true;
}

// The third member of an entry names a function and not a table, which lets patternListTags refer
// to itself. beginTag chooses its table from the filled slots and does not read that member, so a
// change in what may nest has to be made in both places.
OvConfig::ParserHandler::TagTable OvConfig::ParserHandler::topLevelTags()
{
    using Handler = ParserHandler;
    static const Tag table[] = {
        {"pattern-list",
         [](Handler& h, const CString& value, const CString& context) {
             // The name is tested when the block opens, although the list is stored only when
             // endTag finds it complete. A duplicate is thus refused before its content is read.
             if (h._config->_patternLists->get(value))
                 throw ConfigurationException(SSTR("a pattern list with the same name already exists"));
             h._patternListBuilder = new PatternList::Builder(h.checker());
             // The builder is given its own opening tag as well, since it also receives the end
             // tags and must tell the outermost one from those of nested lists.
             h._patternListBuilder->beginTag(SSTR("pattern-list"), value, context);
         },
         &patternListTags},
        {"domain",
         [](Handler& h, const CString& value, const CString& context) {
             // The entry comes from the builder that is current in the read context, so the same
             // tag fills different settings depending on which file is being read.
             h._domainSettings = h._readContext.currentBuilder->getEntry(value);
             // Keeps the settings together with the block's name and place. Both texts are copied
             // into Strings, so the record does not depend on the parser's buffers.
             h._readContext.domainBlocks.push_back({h._domainSettings, String(value), String(context)});
         },
         nullptr},
        {"gm-imprinter",
         [](Handler& h, const CString&, const CString&) { h._vuRevirirerConfig = h._config->_vuRevirirerConfig; },
         nullptr},
        {"kvss", [](Handler& h, const CString&, const CString&) { h._kvssConfig = h._config->_kvssConfig; },
         nullptr},
        {"source", [](Handler& h, const CString& value, const CString& context) { h.openSource(value, context); },
         nullptr},
        {"virtual-mta",
         [](Handler& h, const CString& value, const CString&) {
             Ptr<VirtualMta> vmta(new VirtualMta(value));
             // Registration comes before the slot is filled: if addVirtualMta throws, no virtual
             // MTA is left open in the handler.
             h._config->addVirtualMta(value, vmta);
             h._virtualMta = vmta;
         },
         &virtualMtaTags},
        {"virtual-mta-pool",
         [](Handler& h, const CString& value, const CString&) {
             Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
             h._config->addVirtualMtaPool(value, pool);
             h._vmtaPool = pool;
             // The pool's name is kept because the end tag needs it for the warning about an empty
             // pool.
             h._vmtaPoolName = value;
         },
         nullptr},
        {"rewrite-list",
         [](Handler& h, const CString& value, const CString&) {
             OvConfig& config = *h._config;
             if (config._rewriteLists->get(value))
                 throw ConfigurationException(SSTR("a rewrite list already exists with the same name"));
             h._rewriteList = new RewriteList(value);
             // The list enters the config while still empty, and the lines that follow fill this
             // same object through the slot.
             config._rewriteLists->put(value, Ptr<Object>(h._rewriteList));
         },
         nullptr},
        {"source-group",
         [](Handler& h, const CString& value, const CString&) {
             OvConfig& config = *h._config;
             // Source groups are not merged: a second block with a known name is an error, unlike
             // a second <source> block, which continues the first.
             if (config._sourceGroups->get(value)) {
                 String message("a source group already exists with the same name (");
                 message.append(value).append(SSTR(")"));
                 throw ConfigurationException(message);
             }
             h._sourceGroup = new SourceGroup();
             config._sourceGroups->put(value, Ptr<Object>(h._sourceGroup));
         },
         nullptr},
        {"smtp-pattern-list",
         [](Handler& h, const CString& value, const CString&) {
             OvConfig& config = *h._config;
             if (config._smtpPatternLists->get(value))
                 throw ConfigurationException(SSTR("a smtp pattern list already exists with the same name"));
             h._smtpPatternList = new SmtpPatternList(value);
             config._smtpPatternLists->put(value, Ptr<Object>(h._smtpPatternList));
         },
         nullptr},
        {"bounce-address-list",
         [](Handler& h, const CString&, const CString& context) {
             // The sink ties the warning to the place of this tag. It is written before the list
             // is opened, so it appears even when openAddressList then refuses the block.
             Ptr<TraceSink> sink(new WarningTraceSink(h._readContext.traceSink, context));
             sink->write(SSTR("bounce-address-list deprecated; please use <bounce-processor><address-list> instead."));
             // Fills the same field as an <address-list> inside <bounce-processor>, so a
             // configuration that has both forms is refused at the second. No processor slot is
             // set here; the lines reach the list through _addressList.
             h.openAddressList(h._config->_bounceProcessorConfig, "bounce address list already configured");
         },
         nullptr},
        {"monitor", [](Handler& h, const CString&, const CString&) { h._inMonitor = true; }, nullptr},
        {"bounce-processor",
         [](Handler& h, const CString&, const CString&) { h._processorConfig = h._config->_bounceProcessorConfig; },
         &processorTags},
        {"feedback-loop-processor",
         [](Handler& h, const CString&, const CString&) { h._processorConfig = h._config->_fblProcessorConfig; },
         &processorTags},
        {"acct-file", [](Handler& h, const CString& value, const CString&) { h.openAccountingFile(value); },
         nullptr},
        {"smtp-user",
         [](Handler& h, const CString& value, const CString&) {
             OvConfig& config = *h._config;
             if (config._smtpUsers->get(value)) {
                 String message("User \"");
                 message.append(value).append(SSTR("\" already defined"));
                 throw ConfigurationException(message);
             }
             h._smtpUser = new SmtpUser(StringDsc(), SSTR("{auth}"));
             // The user is stored under its name before its lines are read. They change the same
             // object, and whether it can log in is tested at the end tag.
             config.addSmtpUser(value, h._smtpUser);
             h._smtpUserName = value;
         },
         nullptr},
        {"bounce-category-patterns",
         [](Handler& h, const CString& value, const CString&) {
             OvConfig& config = *h._config;
             if (!value.isEmpty())
                 throw ConfigurationException(SSTR("named bounce category pattern lists are not supported"));
             // One block is allowed per configuration, even when the first one was empty, because
             // the object exists from the moment the block opens.
             if (config._bounceCategories)
                 throw ConfigurationException(SSTR("bounce category patterns already configured"));
             config._bounceCategories = new BounceCategoryPatterns();
             // Set after the patterns object exists, since dispatch uses that object without a
             // null test while the flag is true.
             h._inBounceCategoryPatterns = true;
         },
         nullptr},
    };
    return table;
}

OvConfig::ParserHandler::TagTable OvConfig::ParserHandler::virtualMtaTags()
{
    using Handler = ParserHandler;
    static const Tag table[] = {
        {"domain",
         [](Handler& h, const CString& value, const CString& context) {
             // The settings belong to the open virtual MTA and not to the current domain builder.
             // Both slots are now filled, and dispatch tests the domain first.
             h._domainSettings = h._virtualMta->findOrInsertQueueSettings(value);
             h._readContext.domainBlocks.push_back({h._domainSettings, String(value), String(context)});
         },
         nullptr},
        {"gm-imprinter",
         [](Handler& h, const CString&, const CString&) {
             h._vuRevirirerConfig = h._virtualMta->getVuRevirirerConfig();
         },
         nullptr},
    };
    return table;
}

OvConfig::ParserHandler::TagTable OvConfig::ParserHandler::processorTags()
{
    static const Tag table[] = {
        {"address-list",
         [](ParserHandler& h, const CString&, const CString&) {
             // Works on whichever processor is open, so bounce and feedback-loop processors can
             // each have one list.
             h.openAddressList(h._processorConfig, "address list already configured");
         },
         nullptr},
    };
    return table;
}

OvConfig::ParserHandler::TagTable OvConfig::ParserHandler::patternListTags()
{
    static const Tag table[] = {
        {"pattern-list",
         [](ParserHandler& h, const CString& value, const CString& context) {
             // A nested list goes to the builder already at work, so its end tag does not end the
             // outer list.
             h._patternListBuilder->beginTag(SSTR("pattern-list"), value, context);
         },
         &patternListTags},
    };
    return table;
}

void OvConfig::ParserHandler::openSource(const CString& value, const CString& context)
{
    OvConfig& config = *_config;
    // A value without braces and without a letter is read as an address range, anything else as a
    // name. An empty value has no letter and so goes to CIDR too.
    if (!value.startsWith(SSTR("{")) && !hasAsciiLetter(value)) {
        const CIDR range(value);
        // Each range block gets new settings, and nothing is looked up first. Named sources
        // differ: they are reopened when the name is known.
        _sourceSettings = new SourceSettingsObject();
        config.addSourceRange(range, _sourceSettings);
        return;
    }
    String sourceName(value);
    if (value.startsWith(SSTR("{"))) {
        // The shortest accepted form has three characters, such as "{a}". "{}" has length 2 and is
        // refused, as is a name whose last character is not the closing brace.
        if (value.length < 3 || value[value.length - 1] != '}')
            throw ParseException(SSTR("syntax error in source name"));
        kSourceNameRefused.checkDoesntContain(value.substring(1, value.length - 1), SSTR("in source name"));
    } else {
        kSourceNameRefused.checkDoesntContain(value, SSTR("in source name"));
    }
    // The old spelling is replaced before the lookup, so <source pickup> and <source {pickup}>
    // open the same settings. The comparison ignores case: "Pickup" is replaced as well.
    if (value.equalsIgnoreCase("pickup")) {
        Ptr<TraceSink> sink(new WarningTraceSink(_readContext.traceSink, context));
        sink->write(SSTR("<source pickup> deprecated; use <source {pickup}> instead"));
        sourceName = SSTR("{pickup}");
    }
    // A name seen before continues with its existing settings, so later lines add to or replace
    // what earlier blocks set. Only a new name is added to the config.
    Ptr<Object> existing = config._namedSources->get(sourceName);
    if (existing) {
        _sourceSettings = Ptr<SourceSettingsObject>(existing);
        return;
    }
    _sourceSettings = new SourceSettingsObject();
    config.addNamedSource(sourceName, _sourceSettings);
}

// Programs and files share one table. A program's key is its command text and a file's key is the
// File object; the value is the settings object that the block's lines fill.
void OvConfig::ParserHandler::openAccountingFile(const CString& value)
{
    HashMap& outputs = *_config->_accountingFiles;
    if (value.startsWith(SSTR("|"))) {
        // The program is checked before anything is stored. For "|prog arg" both the check and the
        // key use "prog arg", without the bar.
        cfgvalue::checkProgram(value.substring(1), false);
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
    // The path is first looked up as written, which settles the matter for absolute paths.
    // Relative ones are looked up again once they are resolved.
    refuseTaken(file);
    // A path without a last component names no file, and such a value is refused before it can
    // become a key.
    if (file->getName().isEmpty())
        throw ConfigurationException(SSTR("no accounting file specified"));
    // Relative paths are placed under the root directory the config holds at this moment, so a
    // root directory set later does not move this file. With root "/r", the value "a/b.csv" is
    // stored under "/r/a/b.csv".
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
    // A processor has one list at most. The caller supplies the message because the old and the
    // new tag word it differently.
    if (processor->addressList)
        throw ConfigurationException(refusal);
    _addressList = new FilterAddressList();
    // Processor and slot share the object, so lines read later show up in the processor, and
    // emptying the slot at the end tag leaves the list in place.
    processor->addressList = _addressList;
}

void OvConfig::ParserHandler::endTag(const CString& name, const CString& context)
{
    enterEvent(context);

    if (_patternListBuilder) {
        _patternListBuilder->endTag(name, context);
        // False after the end tag of a nested list: the builder then stays open and keeps
        // receiving events.
        if (_patternListBuilder->isDone()) {
            // The list is taken out before the builder is dropped. It becomes visible to lookups
            // only now, under the name the builder gave it.
            Ptr<PatternList> list = _patternListBuilder->getPatternList();
            _patternListBuilder = nullptr;
            _config->_patternLists->put(list->getName(), Ptr<Object>(list));
        }
        return;
    }
    const TagEnd* tag = findDirective(endTags(), name);
    if (!tag)
        throw ParseException(SSTR("extraneous end tag"));
    tag->apply(*this, context);
}

// Ending a block mostly means emptying its slot; the config still holds the object. After
// </address-list> inside a processor, the processor slot is still filled, so following lines go to
// the processor again.
std::span<const OvConfig::ParserHandler::TagEnd> OvConfig::ParserHandler::endTags()
{
    using Handler = ParserHandler;
    static constexpr auto closeAddressList = [](Handler& h, const CString&) { h._addressList = nullptr; };
    static constexpr auto closeProcessor = [](Handler& h, const CString&) { h._processorConfig = nullptr; };
    static const TagEnd table[] = {
        {"domain", [](Handler& h, const CString&) { h._domainSettings = nullptr; }},
        {"gm-imprinter", [](Handler& h, const CString&) { h._vuRevirirerConfig = nullptr; }},
        {"kvss", [](Handler& h, const CString&) { h._kvssConfig = nullptr; }},
        {"source", [](Handler& h, const CString&) { h._sourceSettings = nullptr; }},
        {"virtual-mta", [](Handler& h, const CString&) { h._virtualMta = nullptr; }},
        {"virtual-mta-pool",
         [](Handler& h, const CString& context) {
             // The end tag is found by its name alone, so the slot can be empty here. Whether the
             // pool has members is known only now, after its last line.
             if (h._vmtaPool) {
                 Ptr<TraceSink> sink(new WarningTraceSink(h._readContext.traceSink, context));
                 h._vmtaPool->warnIfEmpty(h._vmtaPoolName, sink);
             }
             h._vmtaPool = nullptr;
         }},
        {"rewrite-list", [](Handler& h, const CString&) { h._rewriteList = nullptr; }},
        {"source-group", [](Handler& h, const CString&) { h._sourceGroup = nullptr; }},
        {"smtp-pattern-list", [](Handler& h, const CString&) { h._smtpPatternList = nullptr; }},
        {"address-list", closeAddressList},
        {"bounce-address-list", closeAddressList},
        {"monitor", [](Handler& h, const CString&) { h._inMonitor = false; }},
        {"bounce-processor", closeProcessor},
        {"feedback-loop-processor", closeProcessor},
        {"acct-file", [](Handler& h, const CString&) { h._acctFile = nullptr; }},
        {"smtp-user", [](Handler& h, const CString& context) { h.closeSmtpUser(context); }},
        {"bounce-category-patterns", [](Handler& h, const CString&) { h._inBounceCategoryPatterns = false; }},
    };
    return table;
}

// Runs at the end tag because the line that lets the user log in may stand anywhere in the block.
// A missing trace sink just drops the warning, and the slot is emptied in either case.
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
    // Carries the place of this line, so the receivers can write warnings without knowing where
    // they are in the file.
    Ptr<TraceSink> sink(new WarningTraceSink(_readContext.traceSink, context));
    try {
        dispatch(name, args, context, sink);
    } catch (const EmailAddressException& e) {
        throw ConfigurationException(e.getMessage());
    }
    // Reached only when the line was accepted. It reports words that no receiver took from args,
    // so a receiver that drops words on purpose has to take them first, as monitorLine does.
    cfgvalue::warnIgnoredWords(name, args, sink.get());
}

// The order matters where two slots are filled at once. Inside <virtual-mta>, an open <domain> or
// <gm-imprinter> must be tested before _virtualMta, and _addressList before _processorConfig, or
// the inner block's lines would reach the outer object. With no slot filled the line belongs to
// the top level.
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
        poolLine(name, args, sink);
    } else if (_rewriteList) {
        _rewriteList->set(name, args, sink);
    } else if (_sourceGroup) {
        _sourceGroup->set(name, cfgvalue::first(args));
    } else if (_smtpPatternList) {
        _smtpPatternList->set(name, args);
    } else if (_addressList) {
        _addressList->set(name, args);
    } else if (_inMonitor) {
        monitorLine(name, args, sink);
    } else if (_processorConfig) {
        _processorConfig->set(name, args);
    } else if (_acctFile) {
        _acctFile->set(name, args, _readContext.fileSystem);
    } else if (_smtpUser) {
        _smtpUser->set(name, cfgvalue::first(args), checker());
    } else if (_inBounceCategoryPatterns) {
        // The line has no directive name of its own beyond its first word: the words after name
        // are passed as the two parts of a pattern entry.
        _config->_bounceCategories->addPattern(cfgvalue::first(args), cfgvalue::second(args));
    } else {
        topLevelLine(name, args, sink);
    }
}

// The table holds the lines that write to tables of the config or refer to other virtual MTAs. The
// rest go to the virtual MTA itself, along with the local addresses and the file system.
void OvConfig::ParserHandler::virtualMtaLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    if (const Line* line = findDirective(virtualMtaLines(), name))
        line->apply(*this, name, args, sink);
    else
        _virtualMta->set(name, args, _config->_localAddresses, sink, _readContext.fileSystem);
}

OvConfig::ParserHandler::LineTable OvConfig::ParserHandler::virtualMtaLines()
{
    using Handler = ParserHandler;
    // cold-vmta is the older name of cold-virtual-mta; with a range and a
    // host name both are the older form of auto-cold-virtual-mta.
    static constexpr auto coldVmta = [](Handler& h, const CString& name, const ArgList& args, Ptr<TraceSink> sink) {
        // The number of words decides the form. "cold-vmta m2" names another virtual MTA, while
        // "cold-vmta range host" describes one to be created; any count other than one takes the
        // second path.
        if (args.count() == 1)
            h.addNamedColdVmta(cfgvalue::first(args));
        else
            h.addAutoColdVmta(name, args, sink);
    };
    static const Line table[] = {
        {"auto-cold-virtual-mta",
         [](Handler& h, const CString& name, const ArgList& args, Ptr<TraceSink> sink) {
             h.addAutoColdVmta(name, args, sink);
         }},
        {"cold-virtual-mta", coldVmta},
        {"cold-vmta", coldVmta},
        {"max-smtp-out",
         [](Handler& h, const CString&, const ArgList& args, Ptr<TraceSink>) {
             h.setMaxSmtpOut(cfgvalue::first(args));
         }},
    };
    return table;
}

// The limit is kept in a table of the config under the virtual MTA's name, not in the virtual MTA.
// No entry means unlimited, and a later line replaces an earlier number.
void OvConfig::ParserHandler::setMaxSmtpOut(const StringDsc& value)
{
    StringMap& limits = *_config->_perVmtaMaxSmtpOut;
    // Holding the pointer keeps the name alive for as long as key refers to its string.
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

// Takes the name of a virtual MTA that is defined elsewhere. Its existence is not tested here; the
// reference is handed to the checker, when there is one.
void OvConfig::ParserHandler::addNamedColdVmta(const StringDsc& coldName)
{
    VirtualMtaSyntax::checkName(coldName);
    if (_readContext.checker)
        _readContext.checker->check(SSTR("vmta"), coldName);
    const Ptr<StringObject> vmtaName = _virtualMta->getName();
    // The comparison ignores case, so a virtual MTA "m1" cannot name "M1" as its cold one either.
    if (coldName.equalsIgnoreCase(vmtaName->getString()))
        throw ConfigurationException(SSTR("invalid cold virtual MTA name: cannot be itself"));
    recordColdVmta(coldName);
}

// Builds the description of a new cold virtual MTA from a range and a host name. The range must
// pick out exactly one local address, and the new name is derived from the open virtual MTA.
void OvConfig::ParserHandler::addAutoColdVmta(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    // Only the two older names reach this as the old form. The flag also goes into the stored
    // entry, so later users of the list can tell the forms apart.
    const bool oldForm = !name.equalsIgnoreCase("auto-cold-virtual-mta");
    if (oldForm) {
        String warning("\"");
        warning.append(name).append(SSTR(" cidr hostname\"  deprecated; use \"auto-cold-virtual-mta\" instead"));
        sink->write(warning);
    }
    const Ptr<StringObject> vmtaName = _virtualMta->getName();
    HashMap& autoTable = *_config->_coldVmtaLines;
    // The list is kept per virtual MTA across lines, because its size numbers the generated names.
    Ptr<LinkedList> autoList(autoTable.get(Ptr<Object>(vmtaName)));
    if (!autoList) {
        autoList = new LinkedList();
        autoTable.put(Ptr<Object>(vmtaName), Ptr<Object>(autoList));
    }

    String coldName(vmtaName->getString());
    coldName.append(SSTR("-cold"));
    // The first entry has no number and the second gets 2. For "m1", size 0 gives "m1-cold", size
    // 1 gives "m1-cold-2" and size 2 gives "m1-cold-3". Cold virtual MTAs given by name are not in
    // this list and do not count.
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
        // Loopback is left out so that a wide range, such as one with prefix length 0, is not
        // matched by it or made ambiguous by it.
        if (local->address == loopback || !range.contains(local->address))
            continue;
        // The search goes on after a match just to detect a second one. Taking the first silently
        // would make the result depend on the order of the local addresses.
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
    // The host name is checked before the entry is added; a bad name raises an exception and
    // leaves the list as it was.
    EmailAddress::checkValidDomain(hostName);
    autoList->addLast(Ptr<Object>(new AutoVirtualMta(coldName, SMTPHost(hostName, match->address, 0), oldForm)));
    // The generated name joins the same set as the names given directly, so "m1-cold" written
    // earlier by hand in this block makes the first automatic one a duplicate.
    recordColdVmta(coldName);
}

// Both cold forms end here. The set is keyed by the name of the open virtual MTA, so two virtual
// MTAs may use the same cold one, while a repeat within one is refused.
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

// A pool has no fallback receiver, so an unknown name is an error here. unknownDirective must not
// return, since line is null at that point.
void OvConfig::ParserHandler::poolLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    const Line* line = findDirective(poolLines(), name);
    if (!line)
        cfgvalue::unknownDirective(name);
    line->apply(*this, name, args, sink);
}

OvConfig::ParserHandler::LineTable OvConfig::ParserHandler::poolLines()
{
    static const Line table[] = {
        {"virtual-mta",
         [](ParserHandler& h, const CString&, const ArgList& args, Ptr<TraceSink>) {
             const StringDsc member = cfgvalue::first(args);
             // Tested first, so that a missing word gives its own message and no empty reference
             // reaches the checker.
             if (member.isEmpty())
                 throw ConfigurationException(SSTR("virtual MTA name missing"));
             if (h._readContext.checker)
                 h._readContext.checker->check(SSTR("vmta"), member);
             h._vmtaPool->addVirtualMta(member);
         }},
    };
    return table;
}

// takeAll marks the words of an ignored line as used; otherwise directive would warn about them
// after dispatch returns.
void OvConfig::ParserHandler::monitorLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    // Other names are ignored, with all their words.
    if (const Line* line = findDirective(monitorLines(), name))
        line->apply(*this, name, args, sink);
    else
        args.takeAll();
}

OvConfig::ParserHandler::LineTable OvConfig::ParserHandler::monitorLines()
{
    static const Line table[] = {
        {"notify-from",
         [](ParserHandler& h, const CString&, const ArgList& args, Ptr<TraceSink>) {
             // The address is parsed first, so a malformed one is refused, and the stored text is
             // the parsed form. A later line replaces an earlier one.
             const EmailAddress address = cfgvalue::mailAddressValue(cfgvalue::first(args));
             h._config->_notifyFrom = address.toString();
         }},
    };
    return table;
}

// The table is asked first, so a name listed there never reaches OvConfig::set. The read context
// goes along for settings that need the state of the load.
void OvConfig::ParserHandler::topLevelLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink)
{
    if (const Line* line = findDirective(topLevelLines(), name))
        line->apply(*this, name, args, sink);
    else
        _config->set(name, args, _readContext, checker(), sink);
}

OvConfig::ParserHandler::LineTable OvConfig::ParserHandler::topLevelLines()
{
    static const Line table[] = {
        // The parser reads include lines itself; none reaches this table.
        {"include", [](ParserHandler&, const CString&, const ArgList&, Ptr<TraceSink>) {}},
        {"domain-macro",
         [](ParserHandler& h, const CString&, const ArgList& args, Ptr<TraceSink>) {
             const StringDsc macro = cfgvalue::first(args);
             const StringDsc values = cfgvalue::second(args);
             // The words are passed with pointer and length, so the macro's name and values are
             // bounded by the word and not by a terminator.
             h._readContext.macroTable->define(CString(macro.pointer, macro.length),
                                               CString(values.pointer, values.length));
         }},
    };
    return table;
}
