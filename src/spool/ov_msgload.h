// Loading stored messages at start-up: LoadMessage reads and checks one
// spool file; "Spool Init" threads take the scanned messages one at a time
// and enter the recipients of every good file into the queues.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "io/BufferedFile.h"
#include "io/TraceSink.h"
#include "runtime/ov_thread.h"
#include "spool/Message.h"
#include "spool/Recipient.h"
#include "spool/SpoolFormat.h"

// The state of reading one file.
struct MetaData {
    MetaData(const Ptr<Message>& m, List<Recipient>& list) : message(m), rcpts(list), fileSize(0), tornAt(-1) {}
    Ptr<Message> message;
    List<Recipient>& rcpts;
    String virtualMta;  // from a type 4 record
    int64_t fileSize;
    // Where a torn append begins; -1 when there is none.
    int64_t tornAt;
    // The live recipients read so far, by the offset of their record.
    std::unordered_map<int64_t, Recipient*> byOffset;
};

// Reads one record at in's position; false when the file ends at a record
// boundary, or where a torn append begins (data.tornAt set): behind the
// content, a record header cut off by the end of the file, a recipient or
// replacement record whose body runs past it, or a replacement record
// whose new records do. A record torn anywhere else is damage. A whole
// replacement step takes the recipients it replaces out of data.rcpts.
bool readRecord(MetaData& data, SpoolRecordReader& in);

// Reads and checks the file of message (from the scan); 0 with rcpts
// filled, else a status (2 gone, StatusMessageEmpty, ...FormatInvalid,
// ...Corrupted, ...Unsupported, or an I/O status). file must be closed and
// is closed on return; problems go to trace as one text each.
uint32_t LoadMessage(const Ptr<Message>& message, List<Recipient>& rcpts, BufferedFile& file, Ptr<TraceSink> trace);

class OvConfig;

// A "Spool Init" thread: loads scanned messages until none is left. run()
// may also be called directly on the start-up thread.
class SpoolInitThread : public OvThread {
public:
    SpoolInitThread();

    void run() override;
    String getState() const override;
    const Attributes* getAttributes() const override { return OvThread::threadAttr(ThreadClass::SpoolInit); }
    // One thread (a process to the kernel) and one open file.
    Resources getMaxResources() const override { return Resources(1, 1, 1); }
    // Sets the state text when the process runs with the debug option.
    void Trace(const char* format, ...);

    // Loads the files that could not be read at start for a failure of the
    // system (an error number such as EIO) once more, each up to
    // maxLoadAttempts loads in all; the ticker calls it.
    static void retryLoads();
    static constexpr int maxLoadAttempts = 10;

private:
    // Loads message and enters its recipients; a file that cannot be read
    // waits for retryLoads, attempts being the loads tried before.
    void loadOne(Ptr<Message>& message, const Ptr<OvConfig const>& config, BufferedFile& file,
                 const Ptr<TraceSink>& trace, int attempts);

    mutable Monitor _stateLock;
    String _state;
};
