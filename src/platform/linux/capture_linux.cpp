// The capture backend of this desktop session, chosen at every listing and opening (a user may
// start the program in either kind of session).
#include "core/environment.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/linux/capture_backends.hpp"

namespace veilcast {

bool is_wayland_session(const std::optional<std::string>& wayland_display,
                        const std::optional<std::string>& session_type) {
    return (wayland_display && !wayland_display->empty()) || session_type == "wayland";
}

std::vector<CaptureBackend> wayland_capture_backends() {
    // The desktop portal's ScreenCast first: it works on every desktop that has
    // xdg-desktop-portal. wlroots screencopy serves the wlroots compositors, also when the
    // portal has no ScreenCast or the user refused its dialog.
    return {
        CaptureBackend{"desktop portal", &list_portal_screen, &open_portal_screen},
        CaptureBackend{"wlroots screencopy", &list_wlr_outputs, &open_wlr_capture},
    };
}

namespace {

bool wayland_session() { return is_wayland_session(env_var("WAYLAND_DISPLAY"), env_var("XDG_SESSION_TYPE")); }

void log_note(const std::string& note) { log_line(format("capture: {}", note)); }

std::string joined(const std::vector<std::string>& failures) {
    std::string text;
    for (const auto& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    return text;
}

}  // namespace

Result<std::vector<MonitorInfo>> list_with(const std::vector<CaptureBackend>& backends,
                                           const std::function<void(const std::string&)>& note) {
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < backends.size(); ++i) {
        auto listed = backends[i].list();
        if (listed) return listed;
        failures.push_back(format("{}: {}", backends[i].name, listed.error().message));
        if (i + 1 < backends.size())
            note(format("{} unavailable ({}), trying {}", backends[i].name, listed.error().message,
                        backends[i + 1].name));
    }
    return make_error(joined(failures));
}

Result<std::unique_ptr<DesktopCapture>> open_with(const std::vector<CaptureBackend>& backends, std::size_t index,
                                                  const std::function<void(const std::string&)>& note) {
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < backends.size(); ++i) {
        auto opened = backends[i].open(index);
        if (opened) {
            if (i > 0) note(format("{} in use", backends[i].name));
            return opened;
        }
        failures.push_back(format("{}: {}", backends[i].name, opened.error().message));
        if (i + 1 < backends.size())
            note(format("{} unavailable ({}), trying {}", backends[i].name, opened.error().message,
                        backends[i + 1].name));
    }
    return make_error(joined(failures));
}

Result<std::vector<MonitorInfo>> list_monitors() {
    if (!wayland_session()) return list_x11_monitors();
    // The listing is quiet: the tray and the session list often; the opening says what it chose.
    return list_with(wayland_capture_backends(), [](const std::string&) {});
}

Result<std::unique_ptr<DesktopCapture>> open_capture(std::size_t index) {
    if (!wayland_session()) return open_x11_capture(index);
    return open_with(wayland_capture_backends(), index, &log_note);
}

}  // namespace veilcast
