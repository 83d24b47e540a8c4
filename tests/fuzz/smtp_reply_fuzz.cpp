// The SMTP client's side of a dialogue: the input is everything the server
// sends (greeting, EHLO reply, the replies of a pipelined or chunked
// transaction, AUTH challenges) and the client answers over a connection
// held in memory. The first byte picks the client's options.
#include <cstring>

#include "FuzzSupport.h"
#include "delivery/OutboundEmail.h"
#include "delivery/SMTPEmailSender.h"
#include "net/Socket.h"

namespace {

// A buffered handle whose input is the fuzz input, in pieces, and whose
// output is dropped.
class MemoryHandle : public BufTcpH {
public:
    explicit MemoryHandle(fuzz::Pieces& input) : BufTcpH(8192, 8192), _input(input) {}

protected:
    // Both read calls share take, so a try-read never reports that data is still to come: it gets
    // bytes or the end.
    int bufferRead(char* buffer, int size) override { return take(buffer, size); }
    int bufferTryRead(char* buffer, int size) override { return take(buffer, size); }
    void bufferWrite(const char*, int) override {}

private:
    // Serves reads from the current piece and fetches another only when that one is used up, so a
    // read never joins two pieces. A piece of 10 bytes read with size 4 comes back as 4, 4 and 2,
    // which lets replies break at any point.
    int take(char* buffer, int size)
    {
        if (_pendingLength == 0) {
            // Checked only once the pending bytes are gone, so the last piece is delivered in full
            // before -1 reports the end.
            if (_input.atEnd())
                return -1;
            StringDsc piece = _input.next();
            // The pointer is kept between calls, so the bytes of the piece must stay in place
            // until all of them are read.
            _pending = piece.pointer;
            _pendingLength = piece.length;
        }
        int n = _pendingLength < size ? _pendingLength : size;
        std::memcpy(buffer, _pending, static_cast<size_t>(n));
        _pending += n;
        _pendingLength -= n;
        return n;
    }

    fuzz::Pieces& _input;
    const char* _pending = nullptr;
    int _pendingLength = 0;
};

// A socket over that handle (borrowed) that never touches the network.
class MemorySocket : public Socket {
public:
    explicit MemorySocket(MemoryHandle* handle) : Socket(handle) {}

    void bind(IpAddress, int) override {}
    // Address, port and timeout are ignored; the handle alone is told that a connection begins.
    void connect(IpAddress, int, int) override { getHandle()->NewConnection(); }
    void shutdownOutput() override {}
    void close() override {}
    void abort() override {}
    IpAddress getLocalAddress() override { return IpAddress(SSTR("127.0.0.1")); }
    int getLocalPort() override { return 40000; }
    IpAddress getRemoteAddress() override { return IpAddress(SSTR("127.0.0.2")); }
    int getRemotePort() override { return 25; }
    void setReadTimeout(int) override {}
    void setWriteTimeout(int) override {}
    // TLS ends here with an exception, so a dialogue that gets as far as starting it goes no
    // further.
    void startTls() override { throw IOException(SSTR("no TLS in memory")); }
    void startTls(Ptr<SSLContext>) override { throw IOException(SSTR("no TLS in memory")); }
};

class Recipient : public OutboundEmail::Rcpt {
public:
    explicit Recipient(const char* address) : _address(address) {}
    const StringDsc& getAddress() const override { return _address; }
    const StringDsc& getOriginalRecipient() const override { return _orcpt; }
    int getNotifyWhen() const override { return OutboundEmail::NotifyFailure; }

private:
    StringDsc _address;
    StringDsc _orcpt;
};

// Two recipients and a short body with a line that needs dot escaping.
class Email : public OutboundEmail {
public:
    void sendContent(OutputStream& out) override { out.write(SSTR("Subject: t\r\n\r\nbody\r\n.dot\r\n")); }
    String getOriginator() override { return String(SSTR("s@x.example")); }
    String getPRA() override { return String(); }
    int getBodyType() override { return 1; }
    int getReturnType() override { return 0; }
    String getEnvelopeId() override { return String(SSTR("id1")); }
    void sendRecipients(RcptSender& sender) override
    {
        // The position is a member, so a later call goes on after the recipients already handed
        // out, and sends none once both are. A failure set while one recipient is being sent stops
        // the loop before the next.
        for (; _handedOut < 2 && !_failed; ++_handedOut)
            sender.sendRecipient(_rcpts[_handedOut]);
    }
    // Only a count is kept: which recipient was accepted is not recorded, and getSuccRcptsCount
    // returns this number.
    void ackNextRecipient() override { ++_acked; }
    // The text is dropped; the call is made so that formatting a report runs on whatever the
    // dialogue produced.
    void nakNextRecipient(const ReportData& r) override { r.formatStatus(); }
    void failDelivery(const ReportData& r) override
    {
        r.formatStatus();
        _failed = true;
    }
    void abortDelivery() override { _failed = true; }
    void setDeliveryType(ReportActions, const ReportData& r, bool) override { r.formatStatus(); }
    bool failed() override { return _failed; }
    void setSinkAcctInfo(Ptr<ExtraAcctInfo> info) override { _sink = info; }
    int getSuccRcptsCount() override { return _acked; }

private:
    Recipient _rcpts[2] = {Recipient("a@y.example"), Recipient("b@y.example")};
    int _handedOut = 0;
    int _acked = 0;
    bool _failed = false;
    Ptr<ExtraAcctInfo> _sink;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Pieces input(data, size);
    unsigned options = input.step();
    // The handle is lent by address to the socket, which the channel and the sender then use.
    // Locals are destroyed in reverse order, so it must be declared before them to outlive them.
    MemoryHandle handle(input);
    Ptr<Socket> socket(new MemorySocket(&handle));
    SMTPSocket channel(socket);
    SMTPEmailSender sender(channel);
    // Each option is one bit of the same value: 5, for example, sets credentials and STARTTLS and
    // leaves the others off.
    if (options & 1)
        sender.setCredentials(SSTR("user"), SSTR("secret"));
    sender.setUseUnencryptedPlainAuth(options & 2);
    sender.setUseStartTls(options & 4);
    sender.setIgnoreChunking(options & 8);
    sender.setIgnore8bitmime(options & 16);
    sender.setAlwaysSendEhloAfterAuth(options & 32);
    sender.setMaxRecipientFailures(1);
    try {
        sender.connect(SMTPHost(SSTR("client.example"), IpAddress(SSTR("127.0.0.1")), 0),
                       SMTPHost(SSTR("mx.example"), IpAddress(SSTR("127.0.0.2")), 25), 1000);
        // The second pass sends another message over the same connection, and is skipped if the
        // first left it closed. Each pass needs a new Email because the recipient position and the
        // failure flag live in the object.
        for (int i = 0; i < 2 && sender.isConnected(); ++i)
            sender.send(Ptr<OutboundEmail>(new Email()));
        sender.getState();
        // Kept inside the try so that an Exception from closing is handled like one from sending.
        sender.close();
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
