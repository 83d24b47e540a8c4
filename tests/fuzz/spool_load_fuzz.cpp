// A spool file as start-up loads it: header, message and recipient records,
// content offsets. The input is written to a scratch file and loaded from
// there, as the loader reads only files.
#include "FuzzSupport.h"
#include "spool/ov_msgload.h"
#include "support/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TempDir scratch;
    static const std::string path = scratch / "spool";
    TempDir::writeFile(path, fuzz::bytes(data, size));
    Ptr<Message> m(new Message());
    m->spoolFile.fileName = StringDsc(path.c_str());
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
