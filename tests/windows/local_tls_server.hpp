// An HTTPS server on 127.0.0.1 for the installer's download tests under Wine: OpenSSL's test
// server (`openssl s_server -HTTP`, a program of the host system, which Wine starts like any
// other) serving one file from a folder of its own with a given certificate and key. It is
// stopped by its process id.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "support/temp_dir.hpp"

namespace veilcast::test {

class LocalTlsServer {
public:
    // `certificate` and `key` are host paths (PEM); the server answers GET kPath with `body`.
    LocalTlsServer(const std::string& certificate, const std::string& key, const Bytes& body);
    ~LocalTlsServer();
    LocalTlsServer(const LocalTlsServer&) = delete;
    LocalTlsServer& operator=(const LocalTlsServer&) = delete;

    static constexpr const char* kPath = "/installer.bin";
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // What the server printed (its handshake errors among them).
    std::string log() const;

private:
    TempDir dir_;
    std::string host_dir_;
    std::uint16_t port_ = 0;
    unsigned long pid_ = 0;
    std::string error_;
};

}  // namespace veilcast::test
