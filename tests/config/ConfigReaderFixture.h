// Helpers for the configuration reader tests: a handler that records events
// as text, a sink that keeps its lines, and a temporary configuration folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigurationParser.h"
#include "config/FileSystem.h"
#include "config/OvConfigParserHandler.h"
#include "config/QueueSettingsBuilder.h"
#include "config/ReferenceChecker.h"
#include "io/TraceSink.h"
#include "util/StringMap.h"

class RecordingHandler : public ConfigurationParser::Handler {
public:
    void beginTag(const CString& name, const CString& value, const CString& context) override
    {
        events.push_back("begin " + str(name) + " [" + str(value) + "] @" + str(context));
    }
    void directive(const CString& name, const ArgList& args, const CString& context) override
    {
        std::string text = "dir " + str(name) + " (";
        for (ArgList::Arg* arg = args.first(); arg; arg = args.next(arg)) {
            if (arg != args.first())
                text += "|";
            if (!arg->name.isEmpty())
                text += str(arg->name) + "=";
            text += "<" + str(arg->value) + ">";
        }
        events.push_back(text + ") @" + str(context));
    }
    void endTag(const CString& name, const CString& context) override
    {
        events.push_back("end " + str(name) + " @" + str(context));
    }
    bool ignoreFailedInclude(const StringDsc& path) override
    {
        ignored.push_back(str(path));
        return ignoreMissing;
    }

    static std::string str(const StringDsc& s) { return std::string(s.pointer, size_t(s.length)); }

    std::vector<std::string> events;
    std::vector<std::string> ignored;
    bool ignoreMissing = false;
};

class CollectingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override { lines.emplace_back(text.pointer, size_t(text.length)); }
    std::vector<std::string> lines;
};

// Readies a handler's context as a load does: its files, its warnings, a
// fresh builder of domain settings, and a reference checker that takes the
// names in names as defined.
inline void prepareReadContext(OvConfig::ParserHandler& handler, const Ptr<FileSystem>& files,
                               const Ptr<TraceSink>& sink, const Ptr<StringMap>& names)
{
    ReadContext& context = handler.getReadContext();
    context.fileSystem = files;
    context.traceSink = sink;
    context.currentBuilder = new QueueSettingsBuilder();
    context.checker = new ReferenceChecker();
    for (const char* kind :
         {"vmtaOrPool", "vmta", "patternList", "rewriteList", "sourceGroup", "smtpPatternList", "source"})
        context.checker->registerKind(kind, new StringKeyChecker(names, kind));
}

// A fresh folder under /tmp, removed with its content.
class ConfigDir {
public:
    ConfigDir()
    {
        char templ[] = "/tmp/orvn_cfg_XXXXXX";
        char* made = ::mkdtemp(templ);
        if (!made)
            std::abort();
        root = made;
    }
    ~ConfigDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ConfigDir(const ConfigDir&) = delete;
    ConfigDir& operator=(const ConfigDir&) = delete;

    // Writes a file below the folder (creating directories) and returns its path.
    std::string write(const std::string& name, const std::string& content) const
    {
        std::string path = root + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    std::string root;
};
