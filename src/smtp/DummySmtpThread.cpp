/*
 * Answers the SMTP commands of one accepted connection with fixed replies and drops the message
 * data, keeping just two counts and two mode flags. work() sets the timeouts, publishes the client
 * address for interruptIfMatching() and runs session(), the command loop; session() hands DATA and
 * XPRT content to recvData() and BDAT chunks to a discarding stream. Replies gather in the socket
 * and are flushed when no further command is waiting, after pause() has added the configured
 * latency. The client address is read and written under the worker's monitor, as other threads may
 * ask for it.
 */
#include "smtp/DummySmtpThread.h"

#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "lib/status.h"
#include "net/SMTPCommandException.h"
#include "runtime/TrafficStats.h"
#include "smtp/SMTPParser.h"
#include "spool/DotUnescapingLineWriter.h"

namespace {

constexpr uint32_t kNoClient = 0xFFFFFFFFu;
constexpr int kConnectionTimeoutMs = 600000;

// Message data: counted and dropped.
class CountingDiscardWriter : public LineWriter {
public:
    void write(const StringDsc& text) override { bytes += text.length; }
    // The line end is not part of text and counts as two bytes: "ab" adds 4.
    void writeln(const StringDsc& text) override { bytes += text.length + 2; }
    int64_t bytes = 0;
};

// BDAT chunks: dropped.
class DiscardStream : public OutputStream {
public:
    void write(const StringDsc&) override {}
    void flush() override {}
};

// The word after the first count words of line (blanks separate).
StringDsc wordAfter(const StringDsc& line, int count)
{
    // Walks over count + 1 words and gives the last: "XPRT 2 LAST" with count 2 gives "LAST". A
    // run of blanks separates like a single one. With too few words both start and i stand at the
    // end of the line, so the result is empty.
    int32_t i = 0;
    for (int w = 0; w <= count; ++w) {
        while (i < line.length && line.pointer[i] == ' ')
            ++i;
        int32_t start = i;
        while (i < line.length && line.pointer[i] != ' ')
            ++i;
        if (w == count)
            return StringDsc(line.pointer + start, i - start);
    }
    return StringDsc();
}

void addMessage(int recipients, int64_t bytes)
{
    // One call stands for one message, however many recipients, chunks or parts it had, so bytes
    // has to be the sum over the whole message.
    MessageTraffic traffic;
    traffic.recipients = recipients;
    traffic.messages = 1;
    traffic.bytes = bytes;
    gTrafficStats.addInbound(traffic);
}

}  // namespace

DummySmtpThread::DummySmtpThread(WorkerPool* pool)
    : TcpWorker(String("Dummy SMTP"), pool), _clientAddress(kNoClient), _smtpSocket(nullptr)
{
    // The SMTP socket works on _socket and _socket on the worker's handle, hence this order.
    // work() does not build them again.
    _socket = Ptr<Socket>(new Socket(&_handle));
    _smtpSocket = new SMTPSocket(_socket);
}

DummySmtpThread::~DummySmtpThread() { delete _smtpSocket; }

Ptr<Worker> DummySmtpThread::New(WorkerPool* pool) { return Ptr<Worker>(new DummySmtpThread(pool)); }

Resources DummySmtpThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r.AddFileHandles(1);
    return r;
}

bool DummySmtpThread::interruptIfMatching(const StringDsc& range)
{
    // Held over both the test and the interrupt, so that work() cannot withdraw the address
    // between them.
    Monitor::Synchronizer sync(*this);
    if (_clientAddress == kNoClient || !rangeContains(range, IpAddress(_clientAddress)))
        return false;
    interrupt();
    return true;
}

void DummySmtpThread::work()
{
    // Taken once per connection: a reload does not change the offered extensions or the latency
    // halfway through.
    _config = OvConfig::getCurrent();
    try {
        _handle.setReadTimeout(kConnectionTimeoutMs);
        _handle.setWriteTimeout(kConnectionTimeoutMs);
        _smtpSocket->accept();
        {
            Monitor::Synchronizer sync(*this);
            _clientAddress = _smtpSocket->getRemoteHost().address.address;
        }
        session();
        // The reply to QUIT or to a bad BDAT is still in the socket when session() returns; it
        // gets its latency and is flushed here, before the close.
        pause();
        _smtpSocket->flush();
        _smtpSocket->close();
    } catch (const IOException&) {
    } catch (const InterruptedException&) {
    }
    // Reached after a regular close as well as after a failure. The address is withdrawn next, so
    // a later interruptIfMatching() does not hit a worker without a client.
    _smtpSocket->abort();
    {
        Monitor::Synchronizer sync(*this);
        _clientAddress = kNoClient;
    }
    _config = nullptr;
}

void DummySmtpThread::pause() const
{
    int32_t latency = _config->getDummySmtpLatency();
    if (latency > 0)
        Thread::sleep(static_cast<uint32_t>(latency));
}

int64_t DummySmtpThread::recvData(SMTPSocket& socket)
{
    socket.sendCommand(SSTR("354 ok"));
    try {
        pause();
    } catch (const InterruptedException&) {
        // Callers of recvData() thus see an interrupted pause as an I/O error, like an interrupted
        // read; work() ends the connection quietly either way.
        throw InterruptedIOException(SSTR("I/O interrupted"), StatusThreadInterrupted);
    }
    socket.flush();
    CountingDiscardWriter sink;
    DotUnescapingLineWriter data(sink);
    while (!data.atEndOfData())
        socket.recvLine(data);
    return sink.bytes;
}

void DummySmtpThread::session()
{
    const OvConfig& config = *_config;
    SMTPSocket& socket = *_smtpSocket;
    String greeting("220 localhost (Oravane(TM) ");
    greeting.append(gOvVersionText).append(") dummy ESMTP ready");
    socket.sendCommand(greeting);

    int recipients = 0;
    int64_t bytes = 0;
    bool acknowledge = true;
    bool merge = false;
    DiscardStream discard;
    for (;;) {
        StringDsc line;
        try {
            // Without waiting, this takes a command that has already arrived. Only when there is
            // none are the pause made, the gathered replies flushed and the next command waited
            // for, so a pipelined group of commands costs one latency, not one for each command.
            if (!socket.recvCommandLine(line, false)) {
                pause();
                socket.flush();
                socket.recvCommandLine(line, true);
            }
        } catch (const IOException& e) {
            if (e.getStatus() != StatusLineTooLong)
                throw;
            // The reply is flushed here because the rethrown error makes work() skip its own
            // flush. The connection ends, as the rest of the long line could not be told from a
            // new command.
            socket.sendCommand(SSTR("500 command line too long"));
            socket.flush();
            throw;
        }
        if (line.length == 0) {
            socket.sendCommand(SSTR("500 no command entered"));
            continue;
        }
        int32_t blank = line.indexOf(' ');
        StringDsc word = blank < 0 ? line : StringDsc(line.pointer, blank);
        if (word.equalsIgnoreCase("HELO")) {
            socket.sendCommand(SSTR("250 localhost"));
        } else if (word.equalsIgnoreCase("EHLO")) {
            // Lines with "250-" announce that more follow; "250 HELP" with a blank closes the
            // reply, so it has to stay last and unconditional.
            socket.sendCommand(SSTR("250-localhost"));
            if (config.getDummySmtpHasChunking())
                socket.sendCommand(SSTR("250-CHUNKING"));
            if (config.getDummySmtpHasMailmerge()) {
                socket.sendCommand(SSTR("250-XMRG"));
                socket.sendCommand(SSTR("250-XACK"));
            }
            if (config.getDummySmtpHasPipelining())
                socket.sendCommand(SSTR("250-PIPELINING"));
            if (config.getDummySmtpHasSubmitter())
                socket.sendCommand(SSTR("250-SUBMITTER"));
            if (config.getDummySmtpHasVerp())
                socket.sendCommand(SSTR("250-VERP"));
            socket.sendCommand(SSTR("250 HELP"));
        } else if (word.equalsIgnoreCase("HELP")) {
            String reply("250 Need help?  Contact <");
            reply.append(config.getDummySmtpHelpAddress()).append(">");
            socket.sendCommand(reply);
        } else if (word.equalsIgnoreCase("MAIL")) {
            recipients = 0;
            bytes = 0;
            socket.sendCommand(SSTR("250 MAIL ok"));
        } else if (word.equalsIgnoreCase("RCPT")) {
            ++recipients;
            // After "XACK off" accepted RCPT and XDFN commands get no reply, but the recipient is
            // counted all the same.
            if (acknowledge)
                socket.sendCommand(SSTR("250 RCPT ok"));
        } else if (word.equalsIgnoreCase("DATA")) {
            if (recipients == 0) {
                socket.sendCommand(SSTR("503 no recipients yet"));
                continue;
            }
            bytes += recvData(socket);
            if (config.getDummySmtpUpdateStats())
                addMessage(recipients, bytes);
            socket.sendCommand(SSTR("250 DATA ok"));
        } else if (word.equalsIgnoreCase("BDAT") && config.getDummySmtpHasChunking()) {
            if (recipients == 0) {
                socket.sendCommand(SSTR("503 no recipients yet"));
                continue;
            }
            int size = 0;
            bool last = false;
            int part = 0;
            try {
                SMTPParser::parseBdat(line, size, last, part);
            } catch (const SMTPCommandException& e) {
                // Without a valid size the chunk bytes that follow cannot be separated from
                // commands, so the session ends after the error reply.
                String reply(e.getCode());
                reply.append(" ").append(e.getMessage());
                socket.sendCommand(reply);
                return;
            }
            socket.recvChunk(size, discard);
            // Chunks add up until the last one: "BDAT 1000" and "BDAT 500 LAST" are counted as one
            // message of 1500 bytes. Within a merge just the last chunk is answered.
            bytes += size;
            if (last || !merge)
                socket.sendCommand(SSTR("250 BDAT ok"));
            if (last) {
                if (config.getDummySmtpUpdateStats())
                    addMessage(recipients, bytes);
                merge = false;
            }
        } else if (word.equalsIgnoreCase("RSET")) {
            recipients = 0;
            bytes = 0;
            merge = false;
            socket.sendCommand(SSTR("250 RSET ok"));
        } else if (word.equalsIgnoreCase("NOOP")) {
            socket.sendCommand(SSTR("250 NOOP ok"));
        } else if (word.equalsIgnoreCase("QUIT")) {
            socket.sendCommand(SSTR("221 localhost goodbye"));
            return;
        } else if (word.equalsIgnoreCase("XACK")) {
            StringDsc argument = wordAfter(line, 1);
            // An argument other than "on" or "off" leaves the mode as it is and still gets "250
            // ok".
            if (argument.equalsIgnoreCase("off"))
                acknowledge = false;
            else if (argument.equalsIgnoreCase("on"))
                acknowledge = true;
            socket.sendCommand(SSTR("250 ok"));
        } else if (word.equalsIgnoreCase("XMRG")) {
            recipients = 0;
            bytes = 0;
            merge = true;
            socket.sendCommand(SSTR("250 XMRG ok"));
        } else if (word.equalsIgnoreCase("XDFN")) {
            if (acknowledge)
                socket.sendCommand(SSTR("250 XDFN ok"));
        } else if (word.equalsIgnoreCase("XPRT")) {
            if (recipients == 0) {
                socket.sendCommand(SSTR("503 no recipients yet"));
                continue;
            }
            // In "XPRT 1 LAST" the third word marks the final part. Earlier parts add to bytes,
            // and the message is counted once, with the sum of its parts.
            bool last = wordAfter(line, 2).equalsIgnoreCase("LAST");
            bytes += recvData(socket);
            if (last && config.getDummySmtpUpdateStats())
                addMessage(recipients, bytes);
            socket.sendCommand(SSTR("250 XPRT ok"));
        } else {
            socket.sendCommand(SSTR("500 unknown command"));
        }
    }
}
