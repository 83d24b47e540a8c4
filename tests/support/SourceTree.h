// Tests that use files kept beside their sources, and run tools on them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// own, a path in the source tree taken from __FILE__: itself when it is
// absolute, else found upwards from the program and from the working
// directory (own unchanged when it is nowhere).
inline std::filesystem::path findSourceDir(const std::filesystem::path& own)
{
    namespace fs = std::filesystem;
    if (own.is_absolute())
        return own;
    std::error_code ec;
    for (fs::path start : {fs::read_symlink("/proc/self/exe", ec).parent_path(), fs::current_path(ec)}) {
        for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            if (fs::is_directory(dir / own, ec))
                return dir / own;
            if (dir == dir.parent_path())
                break;
        }
    }
    return own;
}

// What a shell command wrote to its standard output, and how it ended.
struct CommandResult {
    bool started;     // false when popen failed
    int status;       // pclose's result
    std::string out;
};

inline CommandResult runCommand(const std::string& cmd)
{
    CommandResult result{false, -1, std::string()};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return result;
    result.started = true;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        result.out.append(buf, n);
    result.status = pclose(p);
    return result;
}
