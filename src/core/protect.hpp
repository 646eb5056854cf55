// Protection of a byte string for the current user (the paired-headset file).
// Windows: DPAPI bound to the user. Linux has no DPAPI: the bytes pass unchanged and the
// protection is the owner-only file and directory that hold them.
#pragma once

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace veilcast {

// "CryptProtectData failed" / "CryptUnprotectData failed" on failure.
Result<Bytes> dpapi_protect(ByteView plain);
Result<Bytes> dpapi_unprotect(ByteView blob);

}  // namespace veilcast
