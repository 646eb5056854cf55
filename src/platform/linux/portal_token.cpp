/*
 * Keeps one token as one line in a file, with a single validity check used on both sides, so save
 * refuses whatever load would later ignore. Load turns a missing, unreadable or unusable file into
 * an empty result, while save hands its error to the caller.
 */
#include "platform/linux/portal_token.hpp"

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace veilcast {

namespace {
constexpr std::size_t kMaxTokenLength = 1024;
}

bool usable_portal_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenLength) return false;
    for (char c : token) {
        // A space or a line break inside the token fails too. Bytes above 0x7F fail whether char
        // is signed (negative, below 0x21) or unsigned (above 0x7E).
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

// path_ is built from dir_, not from the moved-out parameter, so dir_ must stay declared before
// path_.
PortalTokenFile::PortalTokenFile(std::string data_dir)
    : dir_(std::move(data_dir)), path_(path_join(dir_, kPortalTokenFileName)) {}

std::optional<std::string> PortalTokenFile::load() const {
    if (!file_exists(path_)) return std::nullopt;
    // Runs before the read, so the contents are not used unless the permissions could be settled
    // first.
    auto tightened = restrict_to_owner(path_);
    if (!tightened) {
        log_line(format("portal: the kept screen choice is not used: {}", tightened.error().message));
        return std::nullopt;
    }
    if (*tightened) {
        log_line(format("made owner-only: {} (was {:04o})", (*tightened)->path, (*tightened)->old_mode));
    }
    auto bytes = read_file(path_);
    if (!bytes) return std::nullopt;
    // Save ends the line with '\n', which the check below would reject; "abc\r\n" becomes "abc".
    std::string token(bytes->begin(), bytes->end());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!usable_portal_token(token)) return std::nullopt;
    return token;
}

Status PortalTokenFile::save(std::string_view token) const {
    if (!usable_portal_token(token)) return make_error("the desktop portal handed an unusable restore token");
    if (auto made = create_directories(dir_, Privacy::OwnerOnly); !made) return made;
    std::string line(token);
    line += '\n';
    const ByteView data(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    return write_file_atomically(path_, path_join(dir_, "portal-screencast.tmp"), data, Privacy::OwnerOnly);
}

}  // namespace veilcast
