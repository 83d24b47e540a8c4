// The state that the parts of one configuration load share while it runs.
// The configuration object exposes it as OvConfig::ReadContext.
#pragma once

#include "config/AccountingFileConfig.h"
#include "config/DomainMacroTable.h"
#include "config/DomainPattern.h"
#include "config/FileSystem.h"
#include "config/QueueSettingsBuilder.h"
#include "config/ReferenceChecker.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"

#include <vector>

// The value of one mx-connection-limit directive (defined with the outbound
// connection permits).
class MxConnectionLimit;

class ReadContext {
public:
    // An empty macro table, an empty MX-limit builder and a new binary
    // accounting output; the rest empty.
    ReadContext();
    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;
    ~ReadContext();

    // Every file of the load is opened through it.
    Ptr<FileSystem> fileSystem;
    // The caller's sink; the load's warnings go here.
    Ptr<TraceSink> traceSink;
    // Every domain-macro line of both files.
    Ptr<DomainMacroTable> macroTable;
    // Where the domain blocks of the file being read go: the defaults
    // builder for config-defaults, the configuration builder afterwards.
    Ptr<QueueSettingsBuilder> currentBuilder;
    // The mx-connection-limit directives, by pattern text.
    DomainPatternMapBuilder<MxConnectionLimit> mxLimits;
    // Records the named references made while parsing.
    Ptr<ReferenceChecker> checker;
    // The binary accounting output edited by the global acct-* directives of
    // both files; made with the context, still without a file.
    Ptr<AccountingFileConfig> legacyAccounting;
    // "line <n> of <path>" of the tag or line being read.
    String place;
    // Every domain block as opened, for the checks after the load: its
    // settings record, its pattern as written and the place of its tag.
    struct DomainBlock {
        Ptr<QueueSettingsObject> settings;
        String key;
        String place;
    };
    std::vector<DomainBlock> domainBlocks;
};
