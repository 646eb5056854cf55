// Protection of a byte string for the current user (the paired-headset file).
// Windows: DPAPI encrypts it with a key bound to the user's logon. Linux has no such service:
// the bytes pass through unchanged, and what protects them is the owner-only file (0600) in the
// owner-only directory (0700) that hold them.
#pragma once

#include <cstddef>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace veilcast {

// At most this many bytes are added by protect_for_user (DPAPI's header, salt, padding and
// signature come to a few hundred; nothing on Linux): a bound for reading protected files.
inline constexpr std::size_t kMaxProtectionOverhead = 4096;

// Windows fails with "CryptProtectData failed" / "CryptUnprotectData failed"; Linux never fails.
Result<Bytes> protect_for_user(ByteView plain);
Result<Bytes> unprotect_for_user(ByteView blob);

}  // namespace veilcast
