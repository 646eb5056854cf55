// A one-file HTTP server on 127.0.0.1 for the installer's download tests: every connection
// gets the same answer (status, body, and optionally a Content-Length larger than the body,
// the connection then closed early).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"

namespace veilcast::test {

struct HttpAnswer {
    int status = 200;
    Bytes body;
    std::optional<std::size_t> declared_length;  // Content-Length when it is not the body's size
};

class LocalHttpServer {
public:
    explicit LocalHttpServer(HttpAnswer answer);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The request lines received so far ("GET /path HTTP/1.1").
    std::vector<std::string> requests() const;

private:
    void serve();

    HttpAnswer answer_;
    std::uintptr_t listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace veilcast::test
