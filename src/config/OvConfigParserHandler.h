// The tag handler of one configuration load: opens and closes the blocks of
// config-defaults and config and sends every directive line to the object of
// the innermost open block, or to OvConfig::set at top level.
#pragma once

#include <span>

#include "config/AccountingFileConfig.h"
#include "config/ConfigurationParser.h"
#include "config/DirectiveTable.h"
#include "config/EmailFilterThreadConfig.h"
#include "config/FilterAddressList.h"
#include "config/OvConfig.h"
#include "config/PatternList.h"
#include "config/QueueSettingsBuilder.h"
#include "config/ReadContext.h"
#include "config/ResourceLender.h"
#include "config/RewriteList.h"
#include "config/SmtpPatternList.h"
#include "config/SmtpUser.h"
#include "config/SourceSettingsObject.h"
#include "config/VirtualMta.h"
#include "config/VirtualMtaPool.h"
#include "config/VuRevirirerConfig.h"
#include "lang/String.h"
#include "util/ArgList.h"

class OvConfig::ParserHandler : public ConfigurationParser::Handler {
public:
    // Every block slot empty, both flags false, an empty read context that
    // the loader completes before the first event.
    explicit ParserHandler(Ptr<OvConfig> config);
    ~ParserHandler() override;

    ParserHandler(const ParserHandler&) = delete;
    ParserHandler& operator=(const ParserHandler&) = delete;

    // ParseException or ConfigurationException.
    void beginTag(const CString& name, const CString& value, const CString& context) override;
    // ParseException or ConfigurationException; an EmailAddressException
    // from any receiver becomes a ConfigurationException with its message.
    void directive(const CString& name, const ArgList& args, const CString& context) override;
    // ParseException "extraneous end tag" for a name that closes no block.
    void endTag(const CString& name, const CString& context) override;

    // The state of the load; the loader fills it and swaps the domain
    // builder between the two files.
    ReadContext& getReadContext() { return _readContext; }

    // A tag name the handler opens, what opening it does, and the table of
    // the tags that may stand inside it (none when null).
    struct Tag {
        const char* name;
        void (*open)(ParserHandler& handler, const CString& value, const CString& context);
        std::span<const Tag> (*nested)();
    };
    using TagEnd = NamedDirective<void (*)(ParserHandler& handler, const CString& context)>;
    // A directive name of a block the handler reads itself.
    using Line =
        NamedDirective<void (*)(ParserHandler& handler, const CString& name, const ArgList& args, Ptr<TraceSink> sink)>;
    using TagTable = std::span<const Tag>;
    using LineTable = std::span<const Line>;

    // The tags written outside every block.
    static TagTable topLevelTags();
    // The lines read here: outside every block (before OvConfig::set), in
    // <virtual-mta> (before VirtualMta::set), in <virtual-mta-pool> and in
    // <monitor>.
    static LineTable topLevelLines();
    static LineTable virtualMtaLines();
    static LineTable poolLines();
    static LineTable monitorLines();

private:
    static TagTable virtualMtaTags();
    static TagTable processorTags();
    static TagTable patternListTags();
    static std::span<const TagEnd> endTags();

    void enterEvent(const CString& context);
    // Opens name when table holds it; false otherwise.
    bool openFrom(TagTable table, const CString& name, const CString& value, const CString& context);
    void openSource(const CString& value, const CString& context);
    void openAccountingFile(const CString& value);
    void openAddressList(Ptr<EmailFilterThreadConfig> processor, const char* refusal);
    void dispatch(const CString& name, const ArgList& args, const CString& context, Ptr<TraceSink> sink);
    void virtualMtaLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink);
    void setMaxSmtpOut(const StringDsc& value);
    void addNamedColdVmta(const StringDsc& coldName);
    void addAutoColdVmta(const CString& name, const ArgList& args, Ptr<TraceSink> sink);
    void recordColdVmta(const StringDsc& coldName);
    void poolLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink);
    void monitorLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink);
    void topLevelLine(const CString& name, const ArgList& args, Ptr<TraceSink> sink);
    void closeSmtpUser(const CString& context);
    Ptr<CfgChecker> checker() const { return Ptr<CfgChecker>(_readContext.checker); }

    Ptr<OvConfig> _config;
    Ptr<PatternList::Builder> _patternListBuilder;
    Ptr<QueueSettingsObject> _domainSettings;
    Ptr<OvConfig::SourceSettingsObject> _sourceSettings;
    Ptr<VuRevirirerConfig> _vuRevirirerConfig;
    Ptr<KvssConfig> _kvssConfig;
    Ptr<VirtualMta> _virtualMta;
    Ptr<VirtualMtaPool> _vmtaPool;
    Ptr<RewriteList> _rewriteList;
    Ptr<SourceGroup> _sourceGroup;
    Ptr<SmtpPatternList> _smtpPatternList;
    Ptr<FilterAddressList> _addressList;
    Ptr<EmailFilterThreadConfig> _processorConfig;
    bool _inMonitor = false;
    bool _inBounceCategoryPatterns = false;
    Ptr<AccountingFileConfig> _acctFile;
    Ptr<SmtpUser> _smtpUser;
    OvConfig::ReadContext _readContext;
    // Names of the open pool and smtp-user blocks, for their closing checks.
    String _vmtaPoolName;
    String _smtpUserName;
};
