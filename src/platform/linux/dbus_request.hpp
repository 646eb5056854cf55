// The desktop portal's request pattern over a DbusConnection: a method answers at once with the
// path of a Request object, and its outcome comes later as that object's Response signal. The
// signal is subscribed to before the call (the path follows from the caller's unique name and
// a handle token) and waited for with a time-out; a request that times out is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/linux/dbus_connection.hpp"

namespace veilcast {

// Response codes: 0 success, 1 the user cancelled, 2 the interaction ended some other way.
struct PortalResponse {
    std::uint32_t code = 2;
    VariantPtr results;  // a{sv}
};

// "/org/freedesktop/portal/desktop/request/" + the unique name without its ':' and with '.'
// as '_' + "/" + token.
std::string portal_request_path(std::string_view unique_name, std::string_view token);

struct PortalCall {
    const char* interface = nullptr;
    const char* method = nullptr;
    std::vector<GVariant*> leading;      // the arguments before the options (floating, consumed)
    GVariantBuilder* options = nullptr;  // a{sv}; "handle_token" is added here and it is ended
    std::string token;                   // unique per request on this connection
};

// The Response of the request, or an error: the call failed, or no answer within `timeout`
// ("the desktop portal did not answer <method> within <seconds, one decimal> s").
Result<PortalResponse> portal_request(DbusConnection& bus, PortalCall call, std::chrono::milliseconds timeout);

}  // namespace veilcast
