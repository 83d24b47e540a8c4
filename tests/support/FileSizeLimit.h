// Lowers the limit on the size of the files the process writes, which makes
// writes past it fail as on a full disk (EFBIG, the first one part-way);
// restores the limit when it goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

class FileSizeLimit {
public:
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &_saved);
        _handler = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        lift();
        ::signal(SIGXFSZ, _handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void set(int64_t bytes)
    {
        struct rlimit limit = _saved;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &_saved); }

private:
    struct rlimit _saved;
    sighandler_t _handler;
};
