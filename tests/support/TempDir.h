// A temporary directory for tests, removed with everything in it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir()
    {
        char templ[] = "/tmp/orvn_test_XXXXXX";
        char* made = ::mkdtemp(templ);
        if (!made)
            std::abort();
        _path = made;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    static void writeFile(const std::string& path, const std::string& content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The lines of the file that contain text.
    static std::vector<std::string> linesContaining(const std::string& path, const std::string& text)
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
        return lines;
    }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
    // The names of the directory's entries, sorted.
    static std::vector<std::string> names(const std::string& dir)
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string _path;
};
