// A screen-cast portal for tests, on a bus of the test's own: it owns
// org.freedesktop.portal.Desktop, answers ScreenCast's properties and methods as its script
// says (the responses, the restore token it hands out, a Start that never answers), records
// what it was asked, and closes a session on request. On request it offers RemoteDesktop too
// (its session, devices and Notify calls, recorded in their order with their arguments). It runs its own GLib main loop on a
// thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // RemoteDesktop on the same object.
    bool remote_desktop = false;
    std::uint32_t remote_desktop_version = 2;
    std::uint32_t device_types = 7;      // AvailableDeviceTypes
    std::uint32_t devices_response = 0;  // SelectDevices
    std::uint32_t granted_devices = 3;   // Start's "devices"
    std::string notify_error;            // not empty: every Notify call fails with it
};

struct FakePortalSeen {
    int starts = 0;
    std::optional<std::string> restore_token;  // as SelectSources got it
    std::optional<std::uint32_t> persist_mode;
    std::optional<std::uint32_t> cursor_mode;
    std::string session_path;
    bool closed_by_client = false;  // Session.Close came
    // Each call in order: "ScreenCast.SelectSources", "RemoteDesktop.Start" (with " on another
    // session" when its session is not the one made last); the Notify calls as the method and
    // its arguments after the options ("NotifyPointerButton (272, uint32 1)").
    std::vector<std::string> calls;
    std::optional<std::uint32_t> device_types;  // as SelectDevices got them
    std::optional<std::uint32_t> devices_persist_mode;
    std::optional<std::string> devices_restore_token;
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
