// The screen-cast portal's restore token, kept between runs so that the desktop asks for the
// screen once: one line of text in "portal-screencast.token" in the data directory, owner-only
// like the paired-headset file (the token lets whoever holds it capture the screen without a
// question).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veilcast {

inline constexpr char kPortalTokenFileName[] = "portal-screencast.token";

class PortalTokenFile {
public:
    explicit PortalTokenFile(std::string data_dir);

    const std::string& path() const { return path_; }
    // The kept token; nothing when there is no file, or it holds no usable token (empty, over
    // 1024 bytes, or characters outside printable ASCII). A file others may read is made
    // owner-only first (one log line); one that cannot be is not used.
    std::optional<std::string> load() const;
    // Replaces the file atomically (the directory made when missing, 0700; the file 0600).
    Status save(std::string_view token) const;

private:
    std::string dir_;
    std::string path_;
};

// Whether `token` can be kept and handed back: 1..1024 printable ASCII characters.
bool usable_portal_token(std::string_view token);

}  // namespace veilcast
