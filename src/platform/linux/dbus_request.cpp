/*
 * Makes one blocking function out of a portal method and its later Response signal. The handler
 * stores the signal's contents in a local optional, and wait_until dispatches signals until that
 * optional is filled. Since the handler refers to this local, each return path after subscribing
 * first unsubscribes.
 */
#include "platform/linux/dbus_request.hpp"

#include <optional>

#include "core/format.hpp"

namespace veilcast {

namespace {
constexpr char kPortalBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
}  // namespace

// For example, ":1.42" with the token "t1" ends in "/request/1_42/t1".
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

Result<PortalResponse> portal_request(DbusConnection& bus, PortalCall call, std::chrono::milliseconds timeout) {
    std::optional<PortalResponse> response;
    auto on_response = [&response](GVariant* parameters) {
        PortalResponse r;
        GVariant* results = nullptr;
        // The "@" yields a new reference to the dictionary, which VariantPtr adopts; `parameters`
        // itself is only borrowed.
        g_variant_get(parameters, "(u@a{sv})", &r.code, &results);
        r.results = VariantPtr(results);
        response = std::move(r);
    };
    std::string path = portal_request_path(bus.unique_name(), call.token);
    unsigned subscription = bus.subscribe(kPortalBusName, kRequestInterface, "Response", path.c_str(), on_response);

    g_variant_builder_add(call.options, "{sv}", "handle_token", g_variant_new_string(call.token.c_str()));
    std::vector<GVariant*> args = call.leading;
    // The options go last. The tuple takes over its floating children and bus.call consumes the
    // tuple, so nothing is released here.
    args.push_back(g_variant_builder_end(call.options));
    auto reply = bus.call(kPortalBusName, kPortalPath, call.interface, call.method,
                          g_variant_new_tuple(args.data(), args.size()), "(o)", timeout);
    if (!reply) {
        bus.unsubscribe(subscription);
        return std::move(reply).take_error();
    }
    const char* handle = nullptr;
    // "&o" borrows the string from the reply, which must stay alive while `handle` is used.
    g_variant_get(reply->get(), "(&o)", &handle);
    if (path != handle) {
        // A portal older than the handle tokens: its own path.
        bus.unsubscribe(subscription);
        path = handle;
        subscription = bus.subscribe(kPortalBusName, kRequestInterface, "Response", path.c_str(), on_response);
    }
    // The time-out starts afresh after the call: with 30 s, both steps together can take almost 60
    // s.
    const bool answered = bus.wait_until([&response] { return response.has_value(); }, timeout);
    bus.unsubscribe(subscription);
    // The result of Close is ignored, since the time-out is the error reported either way.
    if (!answered) {
        (void)bus.call(kPortalBusName, path.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                       std::chrono::milliseconds(1000));
        return make_error(format("the desktop portal did not answer {} within {:.1} s", call.method,
                                 std::chrono::duration<double>(timeout).count()));
    }
    return std::move(*response);
}

}  // namespace veilcast
