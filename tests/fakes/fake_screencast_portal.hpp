// A screen-cast portal for tests, on a bus of the test's own: it owns
// org.freedesktop.portal.Desktop, answers ScreenCast's properties and methods as its script
// says (the responses, the restore token it hands out, a Start that never answers), records
// what it was asked, and closes a session on request. It runs its own GLib main loop on a
// thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veilcast::test {

struct FakePortalScript {
    bool screencast = true;  // false: no ScreenCast interface on the portal's object
    std::uint32_t version = 4;
    std::uint32_t cursor_modes = 3;
    std::uint32_t start_response = 0;
    bool answer_start = true;
    std::string restore_token = "token-1";  // empty: none handed out
    std::uint32_t node_id = 42;
    // OpenPipeWireRemote hands a connection to this PipeWire socket (empty: one end of a
    // socket pair that nothing serves).
    std::string pipewire_socket;
};

struct FakePortalSeen {
    int starts = 0;
    std::optional<std::string> restore_token;  // as SelectSources got it
    std::optional<std::uint32_t> persist_mode;
    std::optional<std::uint32_t> cursor_mode;
    std::string session_path;
    bool closed_by_client = false;  // Session.Close came
};

class FakeScreenCastPortal {
public:
    FakeScreenCastPortal(const std::string& bus_address, FakePortalScript script);
    ~FakeScreenCastPortal();
    FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
    FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

    // The portal owns its name on the bus.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    FakePortalSeen seen();
    void set_script(FakePortalScript script);
    // The portal ends the session it made last (Session.Closed to its client).
    void close_session();

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
    std::string error_;
};

}  // namespace veilcast::test
