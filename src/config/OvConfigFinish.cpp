// The passes that complete a loaded configuration before it is published.
#include "config/OvConfig.h"

#include <unistd.h>

#include <cerrno>

#include "config/AccountingFileConfig.h"
#include "config/DomainMacroTable.h"
#include "config/EmailAddress.h"
#include "config/ResourceLender.h"
#include "io/FileInfo.h"
#include "io/FileLineReader.h"
#include "lang/Exception.h"
#include "net/DnsConfig.h"

namespace {

// A refusal whose text is prefix followed by text.
[[noreturn]] void refuse(const char* prefix, const StringDsc& text)
{
    String message(prefix);
    message.append(text);
    throw ConfigurationException(message);
}

// The text follows the path directly, so it brings its own punctuation: path "acct.csv" and text
// ": bad" give "File acct.csv: bad".
String withPath(const StringDsc& path, const char* text)
{
    String message("File ");
    message.append(path);
    message.append(text);
    return message;
}

// Sorts the fields chosen for one record type into the header lists that the producers of those
// records use. With record "r", "header_Subject" adds "Subject" to the receipt headers. "rb" and
// "rs" share the bounce processor's list, and a record type without a branch of its own falls
// through to the delivery headers. A field with neither prefix adds nothing.
void addAccountingFields(OvConfig& config, const String& record, Ptr<LinkedList> fields)
{
    // A record type may be listed without fields; the caller then passes a null list.
    if (!fields)
        return;
    Ptr<ListIterator> it = fields->iterator();
    while (it->hasNext()) {
        Ptr<StringObject> field(it->next());
        const CString& name = field->getString();
        if (name.startsWithIgnoreCase(SSTR("header_"))) {
            // Drops the seven characters of "header_". The prefix matches in any case, but the
            // rest keeps the case in which it was written.
            StringDsc header = name.substring(7);
            if (record.equals(SSTR("r")))
                config.getReceiptHeaders()->add(header);
            else if (record.equals(SSTR("rb")) || record.equals(SSTR("rs")))
                config.getBounceProcessorConfig()->getHeaderNames()->add(header);
            else if (record.equals(SSTR("f")))
                config.getFblProcessorConfig()->getHeaderNames()->add(header);
            else
                config.getDeliveryHeaders()->add(header);
        } else if (name.startsWithIgnoreCase(SSTR("arf_"))) {
            // Report fields count for feedback-loop records alone; under another record type an
            // "arf_" field is ignored.
            if (record.equals(SSTR("f")))
                config.getFblProcessorConfig()->getReportFieldNames()->add(name.substring(4));
        }
    }
}

}  // namespace

// Turns unset logging and accounting values into definite ones and refuses combinations that
// cannot work. The config is changed in place, so a ConfigurationException can leave it partly
// completed, and it must then not be published.
void OvConfig::finishLoggingAndAccounting(Ptr<OvConfig> config)
{
    // -1 is replaced by 0, so code that runs after this pass does not meet -1 here.
    if (config->_logRotate == -1)
        config->_logRotate = 0;
    if (!config->_logFile)
        throw ConfigurationException(SSTR("No logging file specified"));

    Ptr<Iterator<Ptr<Object>>> outputs = config->_accountingFiles->iterator();
    while (outputs->hasNext()) {
        Ptr<AccountingFileConfig> output(outputs->next());
        // The mode is chosen between the two configured members here, once the whole configuration
        // has been read, so it does not depend on the order of the directives.
        output->setPermissions(output->isWorldReadable() ? config->_mode0644 : config->_mode0640);
        Ptr<File> moveTo = output->getMoveTo();
        if (moveTo && output->getFile()) {
            String path = output->getFile()->getPath();
            // Moving and rotating exclude each other. An explicit 0 passes, and an unset count
            // passes too because it gets its default further down.
            if (output->getRotateCount() != AccountingFileConfig::kRotateCountUnset && output->getRotateCount() > 0)
                throw ConfigurationException(
                    withPath(path, ": rotation must not be configured (or must be 0) when having the file moved"));
            try {
                Ptr<File> parent = output->getFile()->getParentFile();
                // Compares the directory that holds the file, not the file itself, so the output
                // file need not exist yet. A rename works only within one file system, which is
                // why the two must match.
                FileInfo here = FileInfo::getByName(parent->getPath());
                FileInfo there = FileInfo::getByName(moveTo->getPath());
                if (!here.inSameFileSystemAs(there))
                    throw ConfigurationException(
                        withPath(path, ": move-to directory must be in the same file system/volume as the file"));
            } catch (const IOException& e) {
                // A directory that cannot be examined makes the configuration invalid, so the I/O
                // error is reported as a configuration error.
                throw ConfigurationException(e.toString());
            }
        }
        // Only an unset count gets a default: 0 when the file is moved away, 8 otherwise. A count
        // given explicitly, including 0, is kept.
        if (output->getRotateCount() == AccountingFileConfig::kRotateCountUnset)
            output->setRotateCount(moveTo ? 0 : 8);

        Ptr<StringMap> recordFields = output->getRecordFields();
        if (!recordFields)
            continue;
        Ptr<Iterator<String>> records = recordFields->keys();
        while (records->hasNext()) {
            String record = records->next();
            Ptr<Object> fields = recordFields->get(record);
            addAccountingFields(*config, record, fields ? Ptr<LinkedList>(fields) : Ptr<LinkedList>());
        }
    }
}

// Settles name servers, domain suffix, host name and local domains, in that order where one
// depends on another. A configured value wins over the system's. The system settings are read even
// when nothing from them is needed, so a failing host name lookup or an I/O error still refuses
// the configuration. Passes that use the host name or the local domains, such as
// finishVmtaSettings and finishAliases, need this one to have run.
void OvConfig::finishLocalDomains(Ptr<OvConfig> config, const CString& resolvConf, Ptr<TraceSink> warnings)
{
    String systemHost;
    String systemDomain;
    List<IpAddrItem> systemServers;
    try {
        // getDnsConfig, except that a resolver file left without IPv4 name
        // servers does not matter when the configuration names its own.
        char name[512];
        // errno is read at once, before another call can change it.
        if (::gethostname(name, sizeof(name)) != 0)
            throw IOException(SSTR("Error getting host name"), static_cast<uint32_t>(errno));
        // POSIX leaves it open whether a truncated name is terminated, so the last byte is set by
        // hand.
        name[sizeof(name) - 1] = '\0';
        systemHost = name;
        Ptr<FileLineReader> reader(new FileLineReader(resolvConf));
        try {
            readResolverConfig(*reader, systemDomain, systemServers, warnings);
        } catch (const ParseException&) {
            // Tolerated only when the configuration has name servers of its own. Otherwise the
            // rethrown exception leaves the inner try and reaches the outer ParseException
            // handler, which adds the message prefix.
            if (config->_nameServers.IsEmpty())
                throw;
        }
        completeHostAndDomain(systemHost, systemDomain);
    } catch (const IOException& e) {
        refuse("Error loading DNS configuration: ", e.toString());
    } catch (const ParseException& e) {
        refuse("Error loading DNS configuration: ", e.toString());
    }
    if (config->_nameServers.IsEmpty()) {
        // New items are made because systemServers is local and ends with this method.
        for (IpAddrItem* server = systemServers.First(); server; server = systemServers.Next(server))
            config->_nameServers.Append(new IpAddrItem(server->address));
    }
    // The suffix has to be settled before the host name, which is qualified with it below.
    if (config->_domainSuffix.length == 0)
        config->_domainSuffix = systemDomain;
    if (config->_hostName.length == 0)
        config->_hostName = systemHost;
    config->_hostName = qualifyDomain(config->_hostName, config->_domainSuffix);
    try {
        // Runs before the name enters the local domains, so a name that fails the check is never
        // added. A name that is still unqualified gets its own message, naming the directives that
        // cure it.
        EmailAddress::checkValidDomain(config->_hostName);
    } catch (const UnqualifiedDomainException&) {
        String message("Error: host name \"");
        message.append(config->_hostName);
        message.append("\" is not fully qualified, please configure 'host-name' and/or 'domain-suffix'.");
        throw ConfigurationException(message);
    } catch (const EmailAddressException& e) {
        refuse("Error initializing host name: ", e.getMessage());
    }
    for (const IpAddrItem* local = config->_localAddresses.First(); local;
         local = config->_localAddresses.Next(local)) {
        // Mail may be addressed to an IP address in brackets, so a local address a.b.c.d is
        // entered as the domain "[a.b.c.d]".
        String literal("[");
        literal.append(local->address.toString());
        literal.append(']');
        config->_localDomains->add(literal);
    }
    config->_localDomains->add(config->_hostName);
    // localhost is local both with the suffix and bare.
    config->_localDomains->add(qualifyDomain(SSTR("localhost"), config->_domainSuffix));
    config->_localDomains->add(SSTR("localhost"));
}

// Gives a processing queue its type and the values that such a queue must have, then lets it
// inherit from the main entry of the same name. defaults may be null, in which case nothing is
// inherited. The comparison of type is exact.
void OvConfig::adjustProcessingQueue(Ptr<QueueSettingsObject> entry, const StringDsc& type,
                                     Ptr<QueueSettingsObject> defaults)
{
    bool processor = false;
    if (type.equals(SSTR("gm-imprinter"))) {
        entry->type.set(QueueSettings::TYPE_GM_IMPRINTER);
    } else if (type.equals(SSTR("kvss-signer"))) {
        entry->type.set(QueueSettings::TYPE_KVSS_SIGNER);
    } else if (type.equals(SSTR("bounce-processor"))) {
        entry->type.set(QueueSettings::TYPE_BOUNCE_PROCESSOR);
        processor = true;
    } else if (type.equals(SSTR("feedback-loop-processor"))) {
        entry->type.set(QueueSettings::TYPE_FBL_PROCESSOR);
        processor = true;
    } else {
        // The type comes from the kProcessingQueues table and not from the user's text, hence an
        // IllegalArgumentException: a new table entry with a new type needs a branch above.
        String message("unknown processing queue type ");
        message.append(type);
        throw IllegalArgumentException(message);
    }
    entry->dkSign.set(false);
    entry->dkimSign.set(false);
    entry->queueTo.set(String());
    // Applies only to the two processor types; for the other two the value is left to inheritance.
    if (processor)
        entry->removeSenderHeader.set(false);
    if (defaults)
        entry->inheritFrom(*defaults);
}

// finishVmtaSettings calls this after adjustProcessingQueue, so that these values replace any
// rates taken over from the main entry. The backoff rate is lifted as well, otherwise a queue in
// backoff mode could still be held to a limit.
void OvConfig::setUnlimitedRates(Ptr<QueueSettingsObject> entry)
{
    entry->maxMsgRate.set(String("unlimited"));
    entry->backoffMaxMsgRate.set(String("unlimited"));
}

namespace {

String poolMessage(const String& name)
{
    String message("Unable to auto-define virtual MTA \"");
    message.append(name);
    message.append("\": it is already defined as a pool");
    return message;
}

String explicitMessage(const String& name)
{
    String message("Unable to auto-define virtual MTA \"");
    message.append(name);
    message.append("\": it is already defined explicitly. Use \"cold-virtual-mta ");
    message.append(name);
    message.append("\" instead.");
    return message;
}

}  // namespace

// The phases build on each other: the virtual MTAs created in phase 1 must be in the map before
// phase 2 completes its members, and phase 3 compares values after inheritance. finishLocalDomains
// must have run, as the host name and local domains are handed on here.
void OvConfig::finishVmtaSettings(Ptr<OvConfig> config, Ptr<Object> macros)
{
    Ptr<DomainMacroTable> macroTable(macros);

    // Phase 1: define the automatic cold virtual MTAs; remember the older
    // form's matches with explicit virtual MTAs.
    Ptr<HashMap> oldFormMatches(new HashMap());
    Ptr<Iterator<Ptr<Object>>> lists = config->_coldVmtaLines->iterator();
    while (lists->hasNext()) {
        Ptr<LinkedList> list(lists->next());
        Ptr<ListIterator> entries = list->iterator();
        while (entries->hasNext()) {
            Ptr<AutoVirtualMta> entry(entries->next());
            const String& name = entry->_coldVmtaName;
            // Pools and virtual MTAs share one name space, so a name taken by a pool is refused
            // for both forms.
            if (config->_vmtaPools->get(name))
                throw ConfigurationException(poolMessage(name));
            // Also finds a virtual MTA that an earlier entry of this loop created, not only those
            // the user defined.
            if (Ptr<Object> existing = config->_vmtas->get(name)) {
                if (!entry->_oldForm)
                    throw ConfigurationException(explicitMessage(name));
                // The existing virtual MTA stays as it is; whether it agrees with the entry can be
                // judged only after inheritance, in phase 3.
                oldFormMatches->put(existing, Ptr<Object>(entry));
                continue;
            }
            Ptr<VirtualMta> vmta(new VirtualMta(name));
            vmta->setLocalHost(entry->_sourceHost);
            config->_vmtas->put(name, Ptr<Object>(vmta));
            // Both maps refer to the same object, so what phase 2 completes is seen through
            // either.
            config->_vmtasOrPools->put(name, Ptr<Object>(vmta));
        }
    }

    // Phase 2: processing queues, global settings and own domain blocks.
    Ptr<Iterator<Ptr<Object>>> vmtas = config->_vmtas->iterator();
    while (vmtas->hasNext()) {
        Ptr<VirtualMta> vmta(vmtas->next());
        for (const auto& queue : kProcessingQueues) {
            StringDsc name(queue.name);
            // Each virtual MTA gets an entry for each processing queue, even if the configuration
            // mentions none.
            Ptr<QueueSettingsObject> entry = vmta->findOrInsertQueueSettings(name);
            Ptr<QueueSettingsObject> mainEntry;
            if (config->_configMap) {
                if (Ptr<Object> found = config->_configMap->find(name))
                    mainEntry = Ptr<QueueSettingsObject>(found);
            }
            adjustProcessingQueue(entry, StringDsc(queue.type), mainEntry);
            if (queue.unlimitedRates)
                setUnlimitedRates(entry);
        }
        // Global values come in before the queue settings are finished; phase 3 relies on the host
        // name and addresses that result.
        vmta->inheritFromGlobal(config->_hostName, config->_smtpSourceHosts, config->_vuRevirirerConfig,
                                config->_kvssConfig);
        vmta->finishQueueSettings(config->_localDomains, macroTable);
    }

    // Phase 3: an explicit virtual MTA that serves an older cold form must
    // match it.
    Ptr<Iterator<Ptr<Object>>> matched = oldFormMatches->keys();
    while (matched->hasNext()) {
        Ptr<Object> key = matched->next();
        Ptr<VirtualMta> vmta(key);
        Ptr<AutoVirtualMta> entry(oldFormMatches->get(key));
        const CString& vmtaName = vmta->getName()->getString();
        String hostName = vmta->getHostname(IpAddress(SSTR("255.255.255.255")));
        // Host names are compared without regard to case, as DNS does.
        if (!hostName.equalsIgnoreCase(entry->_sourceHost.hostName)) {
            String message("Virtual MTA ");
            message.append(vmtaName);
            message.append("'s host-name (");
            message.append(hostName);
            message.append(") differs from cold-virtual-mta definition");
            throw ConfigurationException(message);
        }
        List<IpAddrItem> addresses;
        vmta->getIpAddresses(addresses);
        int count = 0;
        bool same = false;
        for (const IpAddrItem* a = addresses.First(); a; a = addresses.Next(a)) {
            // An entry holding the default-constructed address names no particular source, so it
            // neither counts nor matches.
            if (a->address == IpAddress())
                continue;
            ++count;
            same = a->address == entry->_sourceHost.address;
        }
        // same holds the result for the last counted address, which is enough because exactly one
        // is required. Two addresses of which the last matches give count 2 and are refused; none
        // at all gives count 0 and is refused too.
        if (count != 1 || !same) {
            String message("Virtual MTA ");
            message.append(vmtaName);
            message.append("'s smtp-source-ip differs from cold-virtual-mta definition");
            throw ConfigurationException(message);
        }
    }
}

// Changes the table from names to the name objects of the virtual MTAs themselves: each key
// becomes its virtual MTA's name object, and each StringSet a LinkedList of such objects. All
// names in the table must already resolve, because the lookups are used without a null test; the
// automatic ones exist only after finishVmtaSettings. Run it once, since the result no longer
// holds the StringSets it reads.
void OvConfig::rebuildColdVmtaTableUsingVmtaNames(Ptr<OvConfig> config)
{
    Ptr<HashMap> rebuilt(new HashMap());
    Ptr<Iterator<Ptr<Object>>> keys = config->_coldVmtas->keys();
    while (keys->hasNext()) {
        Ptr<Object> key = keys->next();
        Ptr<StringObject> vmtaName(key);
        Ptr<StringSet> coldNames(config->_coldVmtas->get(key));
        Ptr<VirtualMta> vmta = config->getVirtualMta(vmtaName->getString());
        Ptr<LinkedList> cold(new LinkedList());
        Ptr<Iterator<String>> names = coldNames->iterator();
        while (names->hasNext()) {
            String coldName = names->next();
            cold->addLast(Ptr<Object>(config->getVirtualMta(coldName)->getName()));
        }
        rebuilt->put(Ptr<Object>(vmta->getName()), Ptr<Object>(cold));
    }
    // Replaced only after the loop, which is still iterating over the old table.
    config->_coldVmtas = rebuilt;
}

// Refuses a pool with a member that getVirtualMta does not know. Members that finishVmtaSettings
// defines automatically can be found only after that pass.
void OvConfig::checkVmtaPoolMembers(Ptr<OvConfig> config)
{
    Ptr<Iterator<String>> pools = config->_vmtaPools->keys();
    while (pools->hasNext()) {
        String poolName = pools->next();
        Ptr<VirtualMtaPool> pool(config->_vmtaPools->get(poolName));
        // i only counts the calls: the pool hands out its members itself, and is asked as many
        // times as its size. An empty pool passes.
        for (int i = pool->size(); i > 0; --i) {
            Ptr<StringObject> member = pool->getNextVirtualMta();
            if (member && !config->getVirtualMta(member->getString())) {
                String message("virtual-mta-pool ");
                message.append(poolName);
                message.append(": \"");
                message.append(member->getString());
                message.append("\" is not a virtual MTA");
                throw ConfigurationException(message);
            }
        }
    }
}

// Supplies the default listener and then refuses a clash with the dummy SMTP address. Port 0 means
// that the address is not in use.
void OvConfig::finishSmtpListeners(Ptr<OvConfig> config)
{
    int smtpPort = config->_smtpAddress.getPort();
    // The single SMTP address serves only when no listener was configured; with port 0 the list
    // stays empty.
    if (config->_smtpListeners.IsEmpty() && smtpPort != 0)
        config->_smtpListeners.Append(new TcpListenerItem(config->_smtpAddress, StringDsc("")));
    int dummyPort = config->_dummySmtpAddress.getPort();
    // Without the test for 0, two unused addresses would count as identical. The same port on
    // different IP addresses is allowed.
    if (dummyPort != 0 && dummyPort == smtpPort &&
        config->_dummySmtpAddress.getAddress() == config->_smtpAddress.getAddress()) {
        String message;
        if (!config->_listenerPlace.isEmpty())
            message.append(SSTR("Error in ")).append(config->_listenerPlace).append(SSTR(": "));
        message.append(SSTR("SMTP IP address/port are identical to dummy SMTP IP address/port ("));
        message.append(config->_smtpAddress.getAddress().toString()).append(':').append(smtpPort).append(')');
        throw ConfigurationException(message);
    }
}

// Checks that a domain block which delivers to a file or a command says which one. The test is
// made on the completed settings, so a destination inherited from elsewhere is enough, and a type
// inherited by the block is checked as well.
void OvConfig::checkDomainDeliveries(const OvConfig& config, const ReadContext& context)
{
    for (const ReadContext::DomainBlock& block : context.domainBlocks) {
        // The block's record, completed as a queue of that domain is.
        const QueueSettings settings = config._queueSettings->getQueueSettings(block.key, *block.settings);
        const char* missing = nullptr;
        // The command is trimmed first, so one of blanks alone counts as missing; a file
        // destination is tested as written.
        if (settings.type.value == QueueSettings::TYPE_FILE && settings.fileDestination.value.isEmpty())
            missing = " of type file has no file-destination";
        else if (settings.type.value == QueueSettings::TYPE_PIPE && settings.command.value.trim().isEmpty())
            missing = " of type pipe has no command";
        if (!missing)
            continue;
        String message("Error in ");
        message.append(block.place).append(SSTR(": domain \"")).append(block.key).append('"').append(missing);
        throw ConfigurationException(message);
    }
}

// Refuses reservations that together exceed the total. Equality is allowed: groups reserving 60
// and 40 fit a total of 100, while 60 and 41 do not.
void OvConfig::checkSourceSettings(Ptr<OvConfig> config)
{
    // Wider than the usual int, so that adding many large reservations does not overflow before
    // the comparison.
    long long sum = 0;
    Ptr<Iterator<Ptr<Object>>> groups = config->_sourceGroups->iterator();
    while (groups->hasNext()) {
        Ptr<SourceGroup> group(groups->next());
        sum += group->getReserved();
    }
    if (sum > config->_totalMaxSmtpIn) {
        String message("Total reserved connections in reserved-smtp-in directives (");
        message.append(sum);
        message.append(") exceeds total-max-smtp-in (");
        message.append(config->_totalMaxSmtpIn);
        message.append(')');
        throw ConfigurationException(message);
    }
}

// Adds the postmaster and abuse aliases where the configuration lacks them, then completes the
// table. postmaster comes first because the decision on abuse depends on it. finishLocalDomains
// must have run, since finishTable takes the host name and the local domains.
void OvConfig::finishAliases(Ptr<OvConfig> config)
{
    try {
        AliasTable& aliases = config->_aliases;
        if (!aliases.hasAlias(SSTR("postmaster")) && config->_postmasters->size() > 0) {
            // Builds one alias line from the configured addresses: a and b give "postmaster: a,b".
            // An alias that the user defined is not touched.
            String line("postmaster: ");
            Ptr<ListIterator> it = config->_postmasters->iterator();
            bool first = true;
            while (it->hasNext()) {
                Ptr<StringObject> address(it->next());
                if (!first)
                    line.append(',');
                first = false;
                line.append(address->getString());
            }
            aliases.addAlias(line);
        }
        if (!aliases.hasAlias(SSTR("abuse"))) {
            bool postmasterKnown =
                config->_mailboxes->contains(SSTR("postmaster")) || aliases.hasAlias(SSTR("postmaster"));
            // With a configured mailbox list, abuse is pointed at postmaster only if that name
            // exists as a mailbox or alias, so the added alias does not lead nowhere. Without such
            // a list it is added regardless.
            if (!config->_mailboxListConfigured || postmasterKnown)
                aliases.addAlias(SSTR("abuse: postmaster"));
        }
        aliases.finishTable(config->_hostName, Ptr<StringSet const>(config->_localDomains));
    } catch (const EmailAddressException& e) {
        refuse("Error setting up aliases: ", e.getMessage());
    } catch (const ConfigurationException& e) {
        // The exception thrown by refuse in the handler above does not come here, as handlers of
        // one try do not catch from each other; the prefix is therefore added once.
        refuse("Error setting up aliases: ", e.getMessage());
    }
}
