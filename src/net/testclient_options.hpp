// What the test client is asked to do: the command line's --test-client options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veilcast {

struct TestClientOptions {
    std::string server_address;  // IP:PORT as typed
    std::string store_path;
    std::optional<std::string> out_path;
    bool pair = false;
    std::uint32_t frames = 300;
    bool operator==(const TestClientOptions&) const = default;
};

}  // namespace veilcast
