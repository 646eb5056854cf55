#include "windows/local_http_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace veilcast::test {

namespace {

std::mutex g_requests_mutex;  // guards every server's request list (tests run one server at a time)

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

LocalHttpServer::LocalHttpServer(HttpAnswer answer) : answer_(std::move(answer)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    listener_ = static_cast<std::uintptr_t>(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the system pick a free port, which getsockname can report only after bind.
    address.sin_port = 0;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    int size = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
    stop_.store(true);
    // Closing comes before the join because accept would otherwise block until another client
    // came. A connection already being served is finished first.
    closesocket(static_cast<SOCKET>(listener_));
    thread_.join();
    WSACleanup();
}

std::vector<std::string> LocalHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(g_requests_mutex);
    return requests_;
}

void LocalHttpServer::serve() {
    while (!stop_.load()) {
        const SOCKET client = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        std::string request;
        char buffer[4096];
        // TCP may split the blank line between two reads, so the whole text so far is searched. A
        // request body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard<std::mutex> lock(g_requests_mutex);
            requests_.push_back(request.substr(0, request.find("\r\n")));
        }
        // With a 10-byte body and a declared length of 20, the client sees the connection end 10
        // bytes short.
        const std::size_t length = answer_.declared_length.value_or(answer_.body.size());
        std::string head = "HTTP/1.1 " + std::to_string(answer_.status) + " " + reason(answer_.status) +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
                           "\r\nConnection: close\r\n\r\n";
        std::string out = head + std::string(answer_.body.begin(), answer_.body.end());
        std::size_t sent = 0;
        while (sent < out.size()) {
            const int n = send(client, out.data() + sent, static_cast<int>(out.size() - sent), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        shutdown(client, SD_SEND);
        closesocket(client);
    }
}

}  // namespace veilcast::test
