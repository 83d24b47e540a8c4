// A configuration over a fresh folder, set directive by directive as the
// reader would; references are accepted and warnings recorded.
#pragma once

#include <initializer_list>

#include "config/ArgListFixture.h"
#include "config/ConfigReaderFixture.h"
#include "config/FileSystem.h"
#include "config/OvConfig.h"

namespace argfix {

struct ConfigBuilder {
    ConfigBuilder() : files(new RealFileSystem()), config(new OvConfig(StringDsc((dir.root + "/").c_str()), files))
    {
        context.fileSystem = files;
    }
    ConfigBuilder& set(const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        appendValues(args, values);
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new RecordingChecker()),
                    Ptr<TraceSink>(new RecordingSink()));
        return *this;
    }
    ConfigDir dir;
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
};

}  // namespace argfix
