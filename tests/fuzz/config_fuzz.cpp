// A configuration file through the reader and the directive handler of a
// configuration load. The file is the only one there: includes of other
// paths find nothing, and the File objects of the load point into a scratch
// directory, so no directive reaches the real disk's files.
#include "FuzzSupport.h"
#include "config/ConfigurationParser.h"
#include "config/OvConfigParserHandler.h"
#include "io/StringLineReader.h"
#include "support/RecordingSink.h"
#include "support/TempDir.h"

namespace {

const char* const configPath = "/fuzz-config/config";

class OneFile : public FileSystem {
public:
    OneFile(std::string text, std::string scratch) : _text(std::move(text)), _scratch(std::move(scratch)) {}

    Ptr<LineReader> newLineReader(const CString& path) override
    {
        if (!path.equals(StringDsc(configPath)))
            throw FileNotFoundException(path);
        return Ptr<LineReader>(new StringLineReader(StringDsc(_text.data(), static_cast<int32_t>(_text.size()))));
    }
    Ptr<File> newFile(const StringDsc& path) override
    {
        String inside(_scratch.c_str());
        inside.append(path);
        return Ptr<File>(new File(inside));
    }
    Ptr<File> newFile(const Ptr<File>& parent, const StringDsc& name) override
    {
        return Ptr<File>(new File(Ptr<File const>(parent), name));
    }

private:
    std::string _text;
    std::string _scratch;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A directory of its own for the run, removed at the end.
    static TempDir scratch;
    Ptr<FileSystem> files(new OneFile(fuzz::bytes(data, size), scratch.path()));
    Ptr<TraceSink> sink(new RecordingSink());
    Ptr<OvConfig> config(new OvConfig(StringDsc("/fuzz-config/"), files));
    config->addLocalAddress(IpAddress(SSTR("127.0.0.1")));
    Ptr<OvConfig::ParserHandler> handler(new OvConfig::ParserHandler(config));
    ReadContext& context = handler->getReadContext();
    context.fileSystem = files;
    context.traceSink = sink;
    context.currentBuilder = new QueueSettingsBuilder();
    context.legacyAccounting = AccountingFileConfig::newBinaryOutput();
    context.checker = new ReferenceChecker();
    try {
        ConfigurationParser::readConfigFile(CString(configPath), files, Ptr<ConfigurationParser::Handler>(handler),
                                            sink, 0);
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
