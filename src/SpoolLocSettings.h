// One spool location of the configuration.
#pragma once

#include "io/File.h"
#include "lang/Object.h"
#include "util/Item.h"

class SpoolLocSettings : public Item {
public:
    Ptr<File> directory;  // the directory of one spool directive

    explicit SpoolLocSettings(const Ptr<File>& directory) : Item(), directory(directory) {}
};
