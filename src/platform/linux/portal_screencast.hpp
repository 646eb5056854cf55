// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast) as one session: the
// portal is asked for one monitor (CreateSession, SelectSources, Start: the desktop's own
// dialog, or none when a kept restore token still holds), then for the PipeWire descriptor
// that carries its frames (OpenPipeWireRemote). The cursor comes as metadata where the portal
// offers it, else embedded in the picture. A restore token the portal hands back replaces the
// kept one. Only the thread that opened a session uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/linux/dbus_connection.hpp"
#include "platform/linux/portal_token.hpp"
#include "platform/linux/unique_fd.hpp"

namespace veilcast {

inline constexpr std::string_view kPortalNoScreenCastText = "the desktop portal has no ScreenCast";
inline constexpr std::string_view kPortalRefusedText = "screen sharing was refused in the desktop's dialog";
inline constexpr std::string_view kPortalClosedText = "the desktop portal ended the screen sharing";

// AvailableCursorModes bits.
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;

struct ScreenCastInfo {
    std::uint32_t version = 0;
    std::uint32_t source_types = 0;  // bit 1: monitors
    std::uint32_t cursor_modes = 0;
};

// What the portal offers, or "the desktop portal has no ScreenCast: ..." (no portal on the bus,
// no ScreenCast interface, or no monitor source).
Result<ScreenCastInfo> probe_screencast(DbusConnection& bus, std::chrono::milliseconds timeout);

// The cursor mode to ask for: metadata where offered, else embedded, else none (0: not asked).
std::uint32_t choose_cursor_mode(std::uint32_t available);

struct ScreenCastStream {
    std::uint32_t node_id = 0;
    std::int32_t x = 0;  // position and size as the portal reports them (0 when it does not)
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct ScreenCastOptions {
    std::chrono::milliseconds call_timeout{10000};    // a method and its response
    std::chrono::milliseconds start_timeout{120000};  // Start: the user answers the dialog
};

class ScreenCastSession {
public:
    // `tokens` keeps the restore token (none: nothing is kept or handed back).
    static Result<std::unique_ptr<ScreenCastSession>> open(std::unique_ptr<DbusConnection> bus,
                                                           std::optional<PortalTokenFile> tokens,
                                                           ScreenCastOptions options = {});
    // Closes the portal's session (a closed one is left alone).
    ~ScreenCastSession();
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    const ScreenCastInfo& info() const { return info_; }
    const ScreenCastStream& stream() const { return stream_; }
    bool cursor_metadata() const { return cursor_mode_ == kCursorMetadata; }
    const std::string& session_handle() const { return session_handle_; }

    // The descriptor of the PipeWire remote that carries the stream.
    Result<UniqueFd> open_pipewire_remote();
    // Whether the portal closed the session (the signals that arrived are looked at first).
    bool closed();

private:
    ScreenCastSession(std::unique_ptr<DbusConnection> bus, std::optional<PortalTokenFile> tokens,
                      ScreenCastOptions options)
        : bus_(std::move(bus)), tokens_(std::move(tokens)), options_(options) {}
    Status run();
    std::string next_token(std::string_view step);

    std::unique_ptr<DbusConnection> bus_;
    std::optional<PortalTokenFile> tokens_;
    ScreenCastOptions options_;
    ScreenCastInfo info_;
    std::uint32_t cursor_mode_ = 0;
    std::string session_handle_;
    unsigned closed_subscription_ = 0;
    bool closed_ = false;
    unsigned tokens_made_ = 0;
    ScreenCastStream stream_;
};

}  // namespace veilcast
