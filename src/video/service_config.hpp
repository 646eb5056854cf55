// The streaming options of the command line, read-only after parsing: what the service, the
// bench and the snapshot use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "encoder/codec.hpp"
#include "net/ip_address.hpp"

namespace veilcast {

struct ServiceConfig {
    std::optional<std::string> encoder_override;
    std::size_t monitor_index = 0;
    std::uint32_t fps = 60;
    bool fps_fixed = false;
    std::uint32_t bitrate_kbps = 40000;
    std::uint32_t preset = 1;
    std::uint32_t fixed_width = 0;
    std::uint16_t port = 47800;
    IpAddress bind_addr = IpAddress::v4(0, 0, 0, 0);
    bool allow_public = false;
    bool raise_priority = true;
    std::optional<Codec> codec_override;
    bool operator==(const ServiceConfig&) const = default;
};

}  // namespace veilcast
