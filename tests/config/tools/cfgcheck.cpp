// Loads a configuration file (with its include files) as the daemon's load
// does, reading FILE as config and config-defaults and passwd from its
// folder, and prints every event of the reader, every warning and the error
// that refuses it. Nothing is put in force: no log, socket or other file is
// opened.
//
//   cfgcheck [--ignore-missing-includes] FILE
//
// Exit status: 0 when the configuration loads, 1 for a configuration error,
// 2 for a usage error, a missing file or another failure.
#include <cstdio>
#include <cstring>
#include <exception>

#include "config/ConfigurationParser.h"
#include "config/OvConfig.h"
#include "io/TraceSink.h"
#include "lang/Exception.h"

namespace {

void print(const char* prefix, const StringDsc& text)
{
    std::printf("%s%.*s", prefix, static_cast<int>(text.length), text.pointer);
}

class PrintingHandler : public ConfigurationParser::Handler {
public:
    explicit PrintingHandler(bool ignoreMissing) : _ignoreMissing(ignoreMissing) {}

    void beginTag(const CString& name, const CString& value, const CString& context) override
    {
        print("", context);
        print(": begin <", name);
        print("> value \"", value);
        std::printf("\"\n");
    }
    void directive(const CString& name, const ArgList& args, const CString& context) override
    {
        print("", context);
        print(": directive ", name);
        for (ArgList::Arg* arg = args.first(); arg; arg = args.next(arg)) {
            std::printf(" ");
            if (!arg->name.isEmpty()) {
                print("", arg->name);
                std::printf("=");
            }
            print("\"", arg->value);
            std::printf("\"");
        }
        std::printf("\n");
    }
    void endTag(const CString& name, const CString& context) override
    {
        print("", context);
        print(": end </", name);
        std::printf(">\n");
    }
    bool ignoreFailedInclude(const StringDsc& path) override
    {
        if (_ignoreMissing) {
            print("skipping missing include ", path);
            std::printf("\n");
        }
        return _ignoreMissing;
    }

private:
    bool _ignoreMissing;
};

class PrintingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        print("", text);
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    bool ignoreMissing = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--ignore-missing-includes") == 0) {
        ignoreMissing = true;
        ++arg;
    }
    if (arg + 1 != argc) {
        std::fprintf(stderr, "usage: %s [--ignore-missing-includes] FILE\n", argv[0]);
        return 2;
    }
    try {
        OvConfig::checkConfigFile(CString(argv[arg]),
                                  Ptr<ConfigurationParser::Handler>(new PrintingHandler(ignoreMissing)),
                                  Ptr<TraceSink>(new PrintingSink()));
    } catch (const ConfigurationException& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s\n", e.getMessage().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s\n", e.what());
        return 2;
    }
    std::printf("OK\n");
    return 0;
}
