// Protection of a byte string for the current user (the paired-headset file).
// Windows: DPAPI encrypts it with a key bound to the user's logon. Linux has no such service:
// the bytes pass through unchanged, and what protects them is the owner-only file (0600) in the
// owner-only directory (0700) that hold them.
#pragma once

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace veilcast {

// Windows fails with "CryptProtectData failed" / "CryptUnprotectData failed"; Linux never fails.
Result<Bytes> protect_for_user(ByteView plain);
Result<Bytes> unprotect_for_user(ByteView blob);

}  // namespace veilcast
