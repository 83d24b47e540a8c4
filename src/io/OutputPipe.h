// An output stream into a child's standard input; what the child writes to
// its standard output and error can be captured on a reader thread.
#pragma once

#include <atomic>

#include "io/BufferedFile.h"
#include "io/FileHandle.h"
#include "io/OutputStream.h"
#include "io/Process.h"
#include "lang/Thread.h"

class OutputPipe : public OutputStream {
public:
    // Collects everything readable from a handle it owns.
    class ReaderThread : public Thread {
    public:
        // Takes over the descriptor of handle; keeps at most limit bytes
        // (negative: all) and drains the rest.
        ReaderThread(FileHandle& handle, int64_t limit = -1);
        ~ReaderThread() override;

        void run() override;
        // A thread's budget and the handle it reads.
        Resources getMaxResources() const override;

        // Makes the thread stop reading milliseconds from now, also while
        // the output is still open (held by what the child started).
        void finishWithin(int milliseconds);

        // Read only after join().
        const String& getOutput() const noexcept { return _output; }

    private:
        FileHandle _handle;
        String _output;
        int64_t _limit;
        // Thread::monotonicMillis() at which reading ends; 0: none.
        std::atomic<int64_t> _finishAt;
    };

    // The longest time the captured output is read after the child ended.
    static constexpr int outputGraceMs = 2000;

    OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;
    // Closes the writer, lets go of the reader thread and waits for the child.
    ~OutputPipe() override;

    // Before open: capture the child's output (default) or leave it the
    // daemon's own.
    void setCaptureOutput(bool on) noexcept { _captureOutput = on; }
    // Before open: keep at most this many bytes of captured output (the
    // rest is read and dropped); negative keeps all (default).
    void setCaptureLimit(int64_t bytes) noexcept { _captureLimit = bytes; }

    void open(const CString& commandLine);
    // Runs the program of a null-ended argument vector as given.
    void open(const char* const* argv);

    void write(const StringDsc& data) override;
    void flush() override;
    // Writes what the child's input takes at once, never waiting: the bytes
    // taken, 0 while the pipe is full. Needs a write time-out (which makes
    // the descriptor non-blocking) and nothing left buffered by write.
    int writeSome(const char* data, int length);
    // Bytes written so far.
    int64_t getPosition() const;

    // Closes the writer; the child sees the end of its input.
    void close();
    // After open: a write that waits longer than milliseconds for the child
    // to read throws IOException "Write timed out".
    void setWriteTimeout(int milliseconds);
    // Whether the child has ended, without collecting it.
    bool hasExited() const;
    // Sends a signal to the running child.
    void kill(int signal);
    // Sends a signal to the child's process group: the child and what it
    // started.
    void killGroup(int signal) { _process.killGroup(signal); }
    // The child's process id; -1 when none runs.
    int getPid() const noexcept { return _process.getPid(); }

    // Waits for the child, then hands over the output captured until it
    // reached its end or for outputGraceMs after the child ended; the raw
    // exit status. Close the writer first.
    int awaitExit(String& output);
    int awaitExit();
    // The same, waiting at most milliseconds for the child (a signal to the
    // calling thread may end the wait early); false while it runs.
    bool awaitExit(int milliseconds, int& status, String& output);

    // Child, pipe ends and reader thread: 2 processes, 3 file handles,
    // 1 thread.
    static Resources getMaxResources() noexcept;

private:
    Process _process;
    BufferedFile _writer;
    Ptr<ReaderThread> _readerThread;
    bool _captureOutput;
    int64_t _captureLimit;

    template <class Start>
    void openWith(Start start);
    void takeOutput(String& output);
};
