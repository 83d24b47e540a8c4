// The permission bits given to files, directories and sockets the system
// creates. A null Ptr<SecurityAttr const> means the default (0600 for files,
// 0777 for directories); the umask applies as usual.
#pragma once

#include "lang/Object.h"

class SecurityAttr : public Object {
public:
    explicit SecurityAttr(unsigned int mode = 0600) : _mode(mode) {}

    unsigned int getMode() const { return _mode; }

    unsigned int _mode;
};
