/*
 * Opens a connection to the multiplexer, logs in, loads the domain data and then serves one token
 * exchange after another. A single buffer holds both the request the kit builds and the reply read
 * over it, so each exchange must be complete before the next begins. Errors that leave the
 * connection unusable set a failed flag, which tells the worker to replace the session. A newer
 * configuration can be applied without reconnecting as long as it names the same account,
 * imprinter and server.
 */
#include "imprint/VuRevirirerSession.h"

#include <iterator>

#include "imprint/SessionTimeout.h"
#include "imprint/VuRevirirerException.h"
#include "lang/Format.h"
#include "lang/MemoryHeap.h"

// The kit's memory lives on the system's heap.
extern "C" void* gmsi_malloc(size_t size)
{
    return MemoryHeap::allocate(size);
}

extern "C" void* gmsi_realloc(void* block, size_t size)
{
    return MemoryHeap::reallocate(block, size);
}

// Must use the same heap as the two functions above, since it receives their blocks.
extern "C" void gmsi_free(void* block)
{
    MemoryHeap::free(block);
}

VuRevirirerSession::VuRevirirerSession(Ptr<VuRevirirerConfig const> config, Ptr<Socket> socket)
    : _config(config), _socket(socket), _session(nullptr), _buffer(nullptr), _bufferSize(0), _failed(false)
{
    try {
        // Port 0 lets the system choose a free local port.
        _socket->bind(IpAddress(), 0);
        _socket->connect(_config->multiplexerHost.value, _config->multiplexerPort.value,
                         timeoutMilliseconds(_config->multiplexerTimeout.value));
    } catch (const IOException&) {
        // Only the socket has been taken so far, so closing it is enough here; failures further
        // down need the full cleanup.
        close();
        throw;
    }
    setTimeouts(_config->multiplexerTimeout.value);
    try {
        _buffer = static_cast<unsigned char*>(MemoryHeap::allocate(kInitialBuffer));
        _bufferSize = kInitialBuffer;
        // The value -1 stands for "not configured". Both ids are tested before the kit session is
        // created and before anything is sent.
        if (_config->accountId.value == -1)
            throw VuRevirirerException(SSTR("Error starting Goodmail imprinter session: account-id not configured"));
        if (_config->imprinterId.value == -1)
            throw VuRevirirerException(SSTR("Error starting Goodmail imprinter session: imprinter-id not configured"));
        const String& password = _config->imprinterPassword.value;
        _session = gmsi_session_new(_config->accountId.value, _config->imprinterId.value, password.pointer,
                                    password.length);
        if (!_session)
            throw VuRevirirerException(SSTR("Error creating Goodmail imprinter session"));
        setDefaults(_config);
        if (!gmsi_session_buildAuthReq(_session, _buffer))
            kitError("Error building Goodmail authentication request: ");
        // The reply deadline starts here and is not restarted by the domain packets, as nothing
        // more is sent while opening.
        sendPacket();
        recvPacket();
        if (!gmsi_session_processAuthResp(_session, _buffer))
            kitError("Error processing Goodmail authentication response: ");
        // The number of domain packets is up to the other side, so their sum is limited. The test
        // follows each packet, which keeps the sum within one packet of the limit and far from
        // overflow.
        int loaded = 0;
        while (!gmsi_session_loadDomainDone(_session)) {
            int length = recvPacket();
            loaded += length;
            if (loaded > kMaxDomainData) {
                String text;
                Format(text, "Error loading Goodmail domain TX: more than %d bytes of domain packets", kMaxDomainData);
                throw VuRevirirerException(text);
            }
            if (!gmsi_session_loadDomainTX(_session, _buffer, length))
                kitError("Error loading Goodmail domain TX: ");
        }
    } catch (...) {
        // The destructor does not run for a half-built session.
        cleanup();
        throw;
    }
}

VuRevirirerSession::~VuRevirirerSession()
{
    cleanup();
}

void VuRevirirerSession::kitError(const char* prefix)
{
    String text(prefix);
    text.append(gmsi_session_lastError(_session));
    throw VuRevirirerException(text);
}

// These limits apply to a single read or write; the deadline set by sendPacket covers a reply as a
// whole.
void VuRevirirerSession::setTimeouts(int seconds)
{
    const int milliseconds = timeoutMilliseconds(seconds);
    _socket->setReadTimeout(milliseconds);
    _socket->setWriteTimeout(milliseconds);
}

// Takes the monitor, as the flag may be read through failed. It is also reached from getToken by
// way of recvPacket, with the monitor already held by the same thread, so the monitor has to admit
// its owner again.
void VuRevirirerSession::markFailed()
{
    Monitor::Synchronizer sync(*this);
    _failed = true;
}

void VuRevirirerSession::applyDefaults(const DefaultStep* steps, int count)
{
    for (const DefaultStep* step = steps; step < steps + count; ++step) {
        // An unconfigured value leaves the kit's present default alone, which is why reconfigure
        // resets the defaults first.
        if (step->value == -1)
            continue;
        if (!step->set(_session, step->value)) {
            // Some defaults may already have been changed when a later one is refused. The mixture
            // must not be used for mail, hence the mark.
            markFailed();
            kitError(step->text);
        }
    }
}

void VuRevirirerSession::setDefaults(Ptr<VuRevirirerConfig const> config)
{
    const DefaultStep steps[] = {
        {config->defaultTokenClass.value, &gmsi_session_setDefTokenClass, "Error setting Goodmail default token class: "},
        {config->defaultContentType.value, &gmsi_session_setDefContentType,
         "Error setting Goodmail default content type: "},
        {config->defaultPayerId.value, &gmsi_session_setDefPayerId, "Error setting Goodmail default payer id: "},
        {config->defaultOboId.value, &gmsi_session_setDefOboId, "Error setting Goodmail default OBO id: "},
    };
    applyDefaults(steps, static_cast<int>(std::size(steps)));
}

// Brings the four defaults to a known state: token class 1, content type 0, and the account itself
// as payer and OBO id.
void VuRevirirerSession::resetDefaults()
{
    OV_ASSERT(_config);
    OV_ASSERT(_session);
    const int account = _config->accountId.value;
    const DefaultStep steps[] = {
        {1, &gmsi_session_setDefTokenClass, "Error resetting Goodmail default token class: "},
        {0, &gmsi_session_setDefContentType, "Error resetting Goodmail default content type: "},
        {account, &gmsi_session_setDefPayerId, "Error resetting Goodmail default payer id: "},
        {account, &gmsi_session_setDefOboId, "Error resetting Goodmail default OBO id: "},
    };
    applyDefaults(steps, static_cast<int>(std::size(steps)));
}

void VuRevirirerSession::reconfigure(Ptr<VuRevirirerConfig const> config)
{
    // All comparisons come before the first change, so a refusal for a difference leaves the
    // session as it was.
    const char* difference = nullptr;
    if (config->accountId.value != _config->accountId.value)
        difference = "account-id";
    else if (config->imprinterId.value != _config->imprinterId.value)
        difference = "imprinter-id";
    else if (config->multiplexerHost.value != _config->multiplexerHost.value)
        difference = "multiplexer-host";
    else if (config->multiplexerPort.value != _config->multiplexerPort.value)
        difference = "multiplexer-port";
    if (difference) {
        String text(SSTR("Unable to reconfigure Goodmail imprinter session: different "));
        text.append(difference);
        throw VuRevirirerException(text);
    }
    // Resetting first keeps old values from surviving. If the payer id was 7 and the new
    // configuration has -1, the reset puts in the account id and setDefaults skips the -1; without
    // the reset, 7 would stay.
    resetDefaults();
    setDefaults(config);
    setTimeouts(config->multiplexerTimeout.value);
    // Stored last, so that the session keeps its former configuration if a step above throws.
    _config = config;
}

void VuRevirirerSession::sendPacket()
{
    int size = 0;
    if (!gmsi_session_getBufferSize(_session, &size))
        kitError("Error getting Goodmail request size: ");
    // The size is the kit's own figure; the bound keeps the write from reading beyond the buffer.
    if (size < 0 || size > _bufferSize)
        throw VuRevirirerException(SSTR("Error getting Goodmail request size: request larger than the buffer"));
    _socket->write(StringDsc(reinterpret_cast<const char*>(_buffer), size));
    _socket->flush();
    // Started after the flush, so the time spent sending does not shorten the wait for the reply.
    startReplyDeadline(*_socket, _config->multiplexerTimeout.value);
}

int VuRevirirerSession::recvPacket()
{
    _socket->readFully(reinterpret_cast<char*>(_buffer), GMSI_HEADER_SIZE);
    int length = 0;
    if (!gmsi_session_parsePacketHeader(_session, _buffer, &length))
        kitError("Error parsing Goodmail packet header: ");
    // The length comes from outside: never trusted to size a read.
    if (length < 0 || length > kMaxPacketBody) {
        markFailed();
        String text;
        Format(text, "Error parsing Goodmail packet header: invalid body length %d", length);
        throw VuRevirirerException(text);
    }
    // Cannot overflow, because length has been limited above.
    const int total = length + GMSI_HEADER_SIZE;
    if (_bufferSize < total) {
        // Reallocation keeps the header already read, which the kit needs in front of the body.
        // The buffer grows but does not shrink, and a pointer into it is stale after this call.
        _buffer = static_cast<unsigned char*>(MemoryHeap::reallocate(_buffer, static_cast<size_t>(total)));
        _bufferSize = total;
    }
    // A packet may consist of its header alone; the method then returns GMSI_HEADER_SIZE.
    if (length > 0)
        _socket->readFully(reinterpret_cast<char*>(_buffer) + GMSI_HEADER_SIZE, length);
    return total;
}

bool VuRevirirerSession::failed() const
{
    Monitor::Synchronizer sync(const_cast<VuRevirirerSession&>(*this));
    return _failed;
}

// The caller owns the message and must delete it while this session still exists.
gmsi_msg* VuRevirirerSession::startMessage()
{
    Monitor::Synchronizer sync(*this);
    gmsi_msg* message = gmsi_session_newMsg(_session);
    if (!message)
        kitError("Error starting Goodmail imprinter message: ");
    return message;
}

void VuRevirirerSession::getToken(gmsi_msg* message)
{
    // Held for the whole exchange: another request in between would overwrite the buffer or take
    // the wrong reply.
    Monitor::Synchronizer sync(*this);
    if (!gmsi_session_buildTokenReq(_session, message, _buffer))
        kitError("Error building Goodmail token request: ");
    try {
        sendPacket();
        recvPacket();
    } catch (const IOException&) {
        // After a broken or timed-out exchange the reply may still arrive and would be read as the
        // answer to the next message, so the connection is given up.
        _failed = true;
        throw;
    }
    gmsi_msg* answered = nullptr;
    if (!gmsi_session_processTokenResp(_session, &answered, _buffer))
        kitError("Error processing Goodmail token response: ");
    // The kit reports which message the reply belongs to, and it must be the one the request was
    // built for.
    if (answered != message) {
        // The connection is out of step with the messages: not used again.
        _failed = true;
        throw VuRevirirerException(SSTR("Error processing Goodmail token response: response for another message"));
    }
}

// Leaves the kit session in place, so that messages begun on it can still be deleted.
void VuRevirirerSession::close()
{
    if (!_socket)
        return;
    try {
        _socket->close();
    } catch (const IOException&) {
    }
}

// Works on a partly built session and may be repeated, as the buffer and the kit session are
// cleared once released.
void VuRevirirerSession::cleanup()
{
    if (_buffer) {
        MemoryHeap::free(_buffer);
        _buffer = nullptr;
        _bufferSize = 0;
    }
    close();
    if (_session) {
        gmsi_session_delete(_session);
        _session = nullptr;
    }
}
