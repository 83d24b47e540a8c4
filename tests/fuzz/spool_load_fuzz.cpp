// A spool file as start-up loads it: header, message and recipient records,
// content offsets. The input is written to a scratch file and loaded from
// there, as the loader reads only files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "spool/ov_msgload.h"

namespace {

struct Scratch {
    Scratch()
    {
        char templ[] = "/tmp/orvn-fuzz-spool-XXXXXX";
        int fd = ::mkstemp(templ);
        if (fd < 0)
            std::abort();
        ::close(fd);
        path = templ;
    }
    ~Scratch() { ::unlink(path.c_str()); }
    std::string path;
};

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Scratch scratch;
    if (size > fuzz::maxInput)
        size = fuzz::maxInput;
    writeFile(scratch.path, data, size);
    Ptr<Message> m(new Message());
    m->spoolFile.fileName = StringDsc(scratch.path.c_str());
    m->spoolFile.retired = true;
    List<Recipient> rcpts;
    BufferedFile file;
    try {
        LoadMessage(m, rcpts, file, nullptr);
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    rcpts.Drop();
    return 0;
}
