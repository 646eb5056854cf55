#include "windows/local_tls_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast::test {

namespace {

using namespace std::chrono_literals;

// The host path of a Windows path (Wine's wine_get_unix_file_name, looked up in kernel32).
std::string host_path(const std::string& path) {
    using UnixName = char*(CDECL*)(const WCHAR*);
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return {};
    char* name = unix_name(widen(path).c_str());
    if (name == nullptr) return {};
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Starts a host program; Wine runs it without a process handle, so nothing is waited for here.
bool start_host_command(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    return true;
}

std::uint16_t free_tcp_port() {
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    std::uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    closesocket(probe);
    return port;
}

bool accepts(std::uint16_t port) {
    const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(client);
    return connected;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

LocalTlsServer::LocalTlsServer(const std::string& certificate, const std::string& key, const Bytes& body) {
    WSADATA wsa{};
    WSAStartup(MAKEWORD(2, 2), &wsa);
    host_dir_ = host_path(dir_.path());
    if (host_dir_.empty()) {
        error_ = "no host path for " + dir_.path() + " (not under Wine)";
        return;
    }
    // s_server -HTTP sends the file as the whole answer: the status line and headers go first,
    // with the length, so the client knows where the body ends.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    Bytes answer(head.begin(), head.end());
    answer.insert(answer.end(), body.begin(), body.end());
    if (!write_file(dir_.file(std::string(kPath).substr(1)), answer, Privacy::Default)) {
        error_ = "cannot write the served file";
        return;
    }
    port_ = free_tcp_port();
    const std::string script =
        "cd " + quoted(host_dir_) + " || exit 1; openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port_) +
        " -cert " + quoted(certificate) + " -key " + quoted(key) + " -HTTP > server.log 2>&1 & echo $! > pid";
    if (!start_host_command(L"Z:\\bin\\sh -c \"" + widen(script) + L"\"")) {
        error_ = "cannot start /bin/sh (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        if (pid_ == 0) {
            const auto pid = read_file(dir_.file("pid"));
            if (pid && !pid->empty() && pid->back() == '\n') pid_ = std::stoul(std::string(pid->begin(), pid->end()));
        }
        if (pid_ != 0 && accepts(port_)) return;
        std::this_thread::sleep_for(50ms);
    }
    error_ = "openssl s_server did not start: " + log();
}

LocalTlsServer::~LocalTlsServer() {
    if (pid_ != 0) {
        (void)start_host_command(L"Z:\\bin\\kill " + std::to_wstring(pid_));
        // The server's folder goes with the test: let the server end first.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (accepts(port_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    WSACleanup();
}

std::string LocalTlsServer::log() const {
    const auto text = read_file(dir_.file("server.log"));
    return text ? std::string(text->begin(), text->end()) : std::string();
}

}  // namespace veilcast::test
