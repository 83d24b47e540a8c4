// One spool location of the configuration.
#pragma once

#include <cstdint>

#include "io/File.h"
#include "lang/Object.h"
#include "util/Item.h"

class SpoolLocSettings : public Item {
public:
    Ptr<File> directory;  // the directory of one spool directive
    uint32_t fileLimit = 0;  // the per-location file limit as given; unused

    explicit SpoolLocSettings(const Ptr<File>& directory) : Item(), directory(directory) {}
};
