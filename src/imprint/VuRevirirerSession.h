// One authenticated connection to the imprinting multiplexer: the socket,
// the kit's session handle and the packet buffer the kit builds requests in.
// Each imprinting worker keeps one across messages and assignments.
#pragma once

#include "config/VuRevirirerConfig.h"
#include "imprint/ImprinterKit.h"
#include "lang/Object.h"
#include "net/Socket.h"

class VuRevirirerSession : public Object {
public:
    // The largest packet body taken from the multiplexer; a longer or
    // negative length fails the session.
    static constexpr int kMaxPacketBody = 1 << 20;
    // The most domain data taken while opening, over all its packets
    // (headers and bodies): four packets of the largest size. Beyond it
    // the session fails.
    static constexpr int kMaxDomainData = 4 * (kMaxPacketBody + GMSI_HEADER_SIZE);
    static constexpr int kInitialBuffer = GMSI_MIN_BUFFER;

    // Connects, authenticates and loads the domain data; throws on failure
    // (VuRevirirerException or the socket's IOException), releasing all it
    // took. The authentication response and all the domain data must arrive
    // within the time-out.
    VuRevirirerSession(Ptr<VuRevirirerConfig const> config, Ptr<Socket> socket);
    ~VuRevirirerSession() override;

    VuRevirirerSession(const VuRevirirerSession&) = delete;
    VuRevirirerSession& operator=(const VuRevirirerSession&) = delete;

    // Applies a newer configuration to the open session, or refuses with a
    // VuRevirirerException when the account, imprinter, host or port differ.
    void reconfigure(Ptr<VuRevirirerConfig const> config);
    void setDefaults(Ptr<VuRevirirerConfig const> config);
    void resetDefaults();

    // Sends the request the kit built in the buffer; the wait for the reply
    // begins, which must arrive whole within the time-out.
    void sendPacket();
    // Reads one packet into the buffer; its total length.
    // SocketTimeoutException once the reply's time is up.
    int recvPacket();

    bool failed() const;
    // A new kit message for one mail.
    gmsi_msg* startMessage();
    // The token exchange for a message whose recipient, headers and body
    // went to the kit.
    void getToken(gmsi_msg* message);

    // Closes the connection; an IOException is ignored.
    void close();
    // Frees the buffer, closes the connection and deletes the kit session.
    void cleanup();

    Ptr<VuRevirirerConfig const> getConfig() const { return _config; }
    int getBufferSize() const { return _bufferSize; }

private:
    // "<prefix>" followed by the kit's last error.
    [[noreturn]] void kitError(const char* prefix);
    // One session default to give the kit, and the error text if it refuses.
    struct DefaultStep {
        int value;
        int (*set)(gmsi_session*, int);
        const char* text;
    };
    // Gives the kit every step whose value is not -1; a refusal marks the
    // session failed.
    void applyDefaults(const DefaultStep* steps, int count);
    void markFailed();
    void setTimeouts(int seconds);

    Ptr<VuRevirirerConfig const> _config;
    Ptr<Socket> _socket;
    gmsi_session* _session;
    unsigned char* _buffer;
    int _bufferSize;
    bool _failed;
};
