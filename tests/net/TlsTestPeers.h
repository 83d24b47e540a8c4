// Test peers for the TLS tests: a self-signed certificate generated once per
// program, an openssl s_server process, and an in-process peer on a raw
// socket (plain or TLS through the library directly).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/OneConnectionPeer.h"

namespace tlstest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A self-signed certificate for CN=localhost with its key, a second key that
// does not match, and the key encrypted with the pass phrase "secret".
struct Credentials {
    std::string dir;
    std::string certFile, keyFile;
    std::string cert, key, otherKey, encryptedKey;
};

inline const Credentials& credentials()
{
    static const Credentials made = [] {
        Credentials c;
        char dirTemplate[] = "/tmp/orvn-tls-XXXXXX";
        if (::mkdtemp(dirTemplate) == nullptr)
            throw std::runtime_error("mkdtemp");
        c.dir = dirTemplate;
        c.certFile = c.dir + "/cert.pem";
        c.keyFile = c.dir + "/key.pem";
        std::string ec = " -pkeyopt ec_paramgen_curve:prime256v1";
        std::vector<std::string> commands = {
            "/usr/bin/openssl req -x509 -newkey ec" + ec + " -nodes -keyout " + c.keyFile + " -out " + c.certFile +
                " -days 2 -subj /CN=localhost",
            "/usr/bin/openssl genpkey -algorithm EC" + ec + " -out " + c.dir + "/other.pem",
            "/usr/bin/openssl pkey -in " + c.keyFile + " -aes128 -passout pass:secret -out " + c.dir + "/enc.pem",
        };
        for (const std::string& command : commands) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                throw std::runtime_error("failed: " + command);
        }
        c.cert = readFile(c.certFile);
        c.key = readFile(c.keyFile);
        c.otherKey = readFile(c.dir + "/other.pem");
        c.encryptedKey = readFile(c.dir + "/enc.pem");
        std::system(("rm -rf " + c.dir).c_str());   // everything is in memory now
        c.certFile.clear();
        c.keyFile.clear();
        return c;
    }();
    return made;
}

// Writes the credentials into a fresh directory for a child process.
inline std::string writeCredentialFiles(std::string& certFile, std::string& keyFile)
{
    char dirTemplate[] = "/tmp/orvn-tls-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr)
        throw std::runtime_error("mkdtemp");
    std::string dir = dirTemplate;
    certFile = dir + "/cert.pem";
    keyFile = dir + "/key.pem";
    std::ofstream(certFile) << credentials().cert;
    std::ofstream(keyFile) << credentials().key;
    return dir;
}

// openssl s_server on an ephemeral port of 127.0.0.1 for one connection,
// answering every line with the line reversed.
class OpenSslServer {
public:
    OpenSslServer()
    {
        std::string certFile, keyFile;
        _dir = writeCredentialFiles(certFile, keyFile);
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::execl("/usr/bin/openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certFile.c_str(),
                    "-key", keyFile.c_str(), "-naccept", "1", "-rev", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        _output = ::fdopen(out[0], "r");
        char line[512];
        while (_port == 0 && std::fgets(line, sizeof line, _output) != nullptr) {
            std::string text = line;
            if (text.rfind("ACCEPT ", 0) == 0)
                _port = std::stoi(text.substr(text.rfind(':') + 1));
        }
        if (_port == 0)
            throw std::runtime_error("s_server did not start");
    }
    ~OpenSslServer()
    {
        ::kill(_pid, SIGTERM);
        int status;
        ::waitpid(_pid, &status, 0);
        std::fclose(_output);
        std::system(("rm -rf " + _dir).c_str());
    }
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    int port() const { return _port; }

private:
    pid_t _pid = -1;
    FILE* _output = nullptr;
    int _port = 0;
    std::string _dir;
};

// One connection on an ephemeral port of 127.0.0.1 served by a function on
// the raw descriptor (blocking, 10 s receive time-out) in a thread.
class RawPeer {
public:
    explicit RawPeer(std::function<void(int)> serve)
    {
        // Generated here, not while a thread waits for the peer: the child
        // processes' signals would interrupt its blocking calls.
        credentials();
        _peer.start(std::move(serve));
    }

    int port() const { return _peer.port(); }

private:
    OneConnectionPeer _peer;
};

// Reads one whole TLS record (the client's first flight) from a raw socket.
inline bool readRecord(int fd)
{
    unsigned char header[5];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    size_t remaining = (static_cast<size_t>(header[3]) << 8) | header[4];
    char buffer[4096];
    while (remaining > 0) {
        ssize_t n = ::recv(fd, buffer, remaining < sizeof buffer ? remaining : sizeof buffer, 0);
        if (n <= 0)
            return false;
        remaining -= static_cast<size_t>(n);
    }
    return true;
}

// Waits until the other side closes (or 10 s pass).
inline void drain(int fd)
{
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

// A library connection object on the raw socket: server role with the test
// certificate, or client role without verification.
class PeerSsl {
public:
    PeerSsl(int fd, bool server)
    {
        _ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (server) {
            BIO* certBio = BIO_new_mem_buf(credentials().cert.data(), static_cast<int>(credentials().cert.size()));
            BIO* keyBio = BIO_new_mem_buf(credentials().key.data(), static_cast<int>(credentials().key.size()));
            X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(_ctx, cert);
            SSL_CTX_use_PrivateKey(_ctx, key);
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(certBio);
            BIO_free(keyBio);
        }
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, fd);
        _handshake = (server ? SSL_accept(_ssl) : SSL_connect(_ssl)) == 1;
    }
    ~PeerSsl()
    {
        SSL_free(_ssl);
        SSL_CTX_free(_ctx);
        ERR_clear_error();
    }
    PeerSsl(const PeerSsl&) = delete;
    PeerSsl& operator=(const PeerSsl&) = delete;

    bool ok() const { return _handshake; }
    SSL* get() const { return _ssl; }

    // Reads exactly count bytes; false on end or error.
    bool readExactly(std::string& out, size_t count)
    {
        char buffer[4096];
        while (out.size() < count) {
            size_t want = count - out.size();
            int n = SSL_read(_ssl, buffer, static_cast<int>(want < sizeof buffer ? want : sizeof buffer));
            if (n <= 0)
                return false;
            out.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    bool write(const std::string& text)
    {
        return SSL_write(_ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }

private:
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    bool _handshake = false;
};

}  // namespace tlstest
