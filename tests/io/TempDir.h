// File test helpers: the temporary directory, and conversions between
// library texts and std::string.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "lang/String.h"
#include "support/TempDir.h"

// A library text as a std::string, and a std::string as a library path.
inline std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

inline CString cs(const std::string& s)
{
    return CString(s.c_str(), static_cast<int32_t>(s.size()));
}
