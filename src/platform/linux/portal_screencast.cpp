#include "platform/linux/portal_screencast.hpp"

#include <gio/gunixfdlist.h>

#include "core/format.hpp"
#include "core/log.hpp"
#include "platform/linux/dbus_request.hpp"

namespace veilcast {

namespace {

constexpr char kBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kSession[] = "org.freedesktop.portal.Session";

constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

Result<std::uint32_t> u32_property(DbusConnection& bus, const char* name, std::chrono::milliseconds timeout) {
    auto value = bus.get_property(kBusName, kPath, kScreenCast, name, timeout);
    if (!value) return std::move(value).take_error();
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32))
        return make_error(format("the ScreenCast property {} is not a number", name));
    return g_variant_get_uint32(value->get());
}

// The text of a response other than success.
std::string response_failure(const char* method, std::uint32_t code) {
    if (code == 1) return std::string(kPortalRefusedText);
    return format("the desktop portal could not start the screen sharing ({} answered {})", method, code);
}

std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
    VariantPtr value(g_variant_lookup_value(dict, key, nullptr));
    if (!value) return std::nullopt;
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

void lookup_pair(GVariant* dict, const char* key, std::int32_t& a, std::int32_t& b) {
    VariantPtr value(g_variant_lookup_value(dict, key, G_VARIANT_TYPE("(ii)")));
    if (value) g_variant_get(value.get(), "(ii)", &a, &b);
}

}  // namespace

Result<ScreenCastInfo> probe_screencast(DbusConnection& bus, std::chrono::milliseconds timeout) {
    ScreenCastInfo info;
    auto version = u32_property(bus, "version", timeout);
    if (!version) return make_error(format("{}: {}", kPortalNoScreenCastText, version.error().message));
    info.version = *version;
    auto sources = u32_property(bus, "AvailableSourceTypes", timeout);
    if (!sources) return make_error(format("{}: {}", kPortalNoScreenCastText, sources.error().message));
    info.source_types = *sources;
    if ((info.source_types & kSourceMonitor) == 0)
        return make_error(format("{}: it offers no monitor", kPortalNoScreenCastText));
    // Version 1 has no cursor modes.
    if (info.version >= 2) {
        auto cursors = u32_property(bus, "AvailableCursorModes", timeout);
        if (cursors) info.cursor_modes = *cursors;
    }
    return info;
}

std::uint32_t choose_cursor_mode(std::uint32_t available) {
    if (available & kCursorMetadata) return kCursorMetadata;
    if (available & kCursorEmbedded) return kCursorEmbedded;
    return 0;
}

Result<std::unique_ptr<ScreenCastSession>> ScreenCastSession::open(std::unique_ptr<DbusConnection> bus,
                                                                   std::optional<PortalTokenFile> tokens,
                                                                   ScreenCastOptions options) {
    std::unique_ptr<ScreenCastSession> session(new ScreenCastSession(std::move(bus), std::move(tokens), options));
    if (auto started = session->run(); !started) return std::move(started).take_error();
    return session;
}

ScreenCastSession::~ScreenCastSession() {
    if (closed_subscription_) bus_->unsubscribe(closed_subscription_);
    if (!session_handle_.empty() && !closed()) {
        (void)bus_->call(kBusName, session_handle_.c_str(), kSession, "Close", nullptr, nullptr,
                         std::chrono::milliseconds(1000));
    }
}

std::string ScreenCastSession::next_token(std::string_view step) {
    return format("veilcast_{}_{}", step, ++tokens_made_);
}

Status ScreenCastSession::run() {
    auto info = probe_screencast(*bus_, options_.call_timeout);
    if (!info) return std::move(info).take_error();
    info_ = *info;

    // CreateSession.
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(next_token("session").c_str()));
        auto response = portal_request(
            *bus_, PortalCall{kScreenCast, "CreateSession", {}, &options, next_token("create")}, options_.call_timeout);
        if (!response) return std::move(response).take_error();
        if (response->code != 0) return make_error(response_failure("CreateSession", response->code));
        auto handle = lookup_string(response->results.get(), "session_handle");
        if (!handle) return make_error("the desktop portal's CreateSession gave no session");
        session_handle_ = *handle;
    }
    closed_subscription_ =
        bus_->subscribe(kBusName, kSession, "Closed", session_handle_.c_str(), [this](GVariant*) { closed_ = true; });

    // SelectSources: one monitor, the cursor, and the kept choice.
    std::optional<std::string> kept;
    if (tokens_ && info_.version >= 4) kept = tokens_->load();
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        cursor_mode_ = choose_cursor_mode(info_.cursor_modes);
        if (cursor_mode_ != 0)
            g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor_mode_));
        if (tokens_ && info_.version >= 4) {
            g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (kept) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
        }
        auto response = portal_request(*bus_,
                                       PortalCall{kScreenCast,
                                                  "SelectSources",
                                                  {g_variant_new_object_path(session_handle_.c_str())},
                                                  &options,
                                                  next_token("select")},
                                       options_.call_timeout);
        if (!response) return std::move(response).take_error();
        if (response->code != 0) return make_error(response_failure("SelectSources", response->code));
    }
    if (closed()) return make_error(std::string(kPortalClosedText));

    // Start: the desktop's dialog, unless the kept choice holds.
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto response =
            portal_request(*bus_,
                           PortalCall{kScreenCast,
                                      "Start",
                                      {g_variant_new_object_path(session_handle_.c_str()), g_variant_new_string("")},
                                      &options,
                                      next_token("start")},
                           options_.start_timeout);
        if (!response) return std::move(response).take_error();
        if (response->code != 0) return make_error(response_failure("Start", response->code));
        GVariant* results = response->results.get();
        VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
        if (!streams || g_variant_n_children(streams.get()) == 0)
            return make_error("the desktop portal's Start gave no stream");
        GVariant* properties = nullptr;
        g_variant_get_child(streams.get(), 0, "(u@a{sv})", &stream_.node_id, &properties);
        VariantPtr owned(properties);
        lookup_pair(properties, "position", stream_.x, stream_.y);
        lookup_pair(properties, "size", stream_.width, stream_.height);
        if (tokens_) {
            const auto token = lookup_string(results, "restore_token");
            if (token && token != kept) {
                if (auto saved = tokens_->save(*token); !saved) {
                    log_line(format("portal: the screen choice is not kept: {}", saved.error().message));
                }
            }
        }
    }
    if (closed()) return make_error(std::string(kPortalClosedText));
    return {};
}

Result<UniqueFd> ScreenCastSession::open_pipewire_remote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    auto reply = bus_->call(kBusName, kPath, kScreenCast, "OpenPipeWireRemote",
                            g_variant_new("(oa{sv})", session_handle_.c_str(), &options), "(h)", options_.call_timeout,
                            nullptr, &fds);
    if (!reply) return std::move(reply).take_error();
    gint32 index = -1;
    g_variant_get(reply->get(), "(h)", &index);
    GError* error = nullptr;
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return make_error(gerror_text("the desktop portal gave no PipeWire descriptor", error));
    return UniqueFd(fd);
}

bool ScreenCastSession::closed() {
    bus_->dispatch_pending();
    return closed_;
}

}  // namespace veilcast
