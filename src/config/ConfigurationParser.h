// The configuration file reader: turns a configuration file and the files it
// includes into opening-tag, directive and closing-tag events.
#pragma once

#include "config/FileSystem.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringParser.h"
#include "util/ArgList.h"

class ConfigurationParser {
public:
    // The receiver of the events. Names are as written in the file; context
    // is "line <n> of <path>". Handlers report errors by throwing.
    class Handler : public Object {
    public:
        virtual void beginTag(const CString& name, const CString& value, const CString& context) = 0;
        virtual void directive(const CString& name, const ArgList& args, const CString& context) = 0;
        virtual void endTag(const CString& name, const CString& context) = 0;
        // Asked when an included file does not exist; true skips it silently.
        virtual bool ignoreFailedInclude(const StringDsc& path);
    };

    // Reads the file at path and the files it includes (at depth + 1), and
    // delivers their events to handler in file order. A missing file raises
    // FileNotFoundException unchanged; syntax errors and configuration errors
    // raise ConfigurationException prefixed with "Parse error in <context>: "
    // or "Error in <context>: ".
    static void readConfigFile(const CString& path, Ptr<FileSystem> files, Ptr<Handler> handler,
                               Ptr<TraceSink> sink, int depth);

    // Includes nest at most this many levels deep.
    static constexpr int maxIncludeDepth = 20;

    ConfigurationParser() = delete;
};

// "line <n> of <path>" for the cursor's position (n is 1 plus the number of
// line feeds before it).
String parseContext(const CString& path, StringParser& cursor);

// One value of a source or domain line: a token ending at white space, where
// the older backslash escape of a double quote inside quotes is still
// understood (with a warning to sink, placed at context).
String scanCompatibleToken(StringParser& cursor, Ptr<TraceSink> sink, const CString& context);
