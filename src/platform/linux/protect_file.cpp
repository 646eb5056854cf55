// Linux has no DPAPI: the bytes pass unchanged. What protects them is the file that holds them,
// which the paired-headset store writes owner-only (0600) inside an owner-only (0700) data
// directory. A file written here is not readable by the Windows build and the reverse.
#include "core/protect.hpp"

namespace veilcast {

Result<Bytes> protect_for_user(ByteView plain) { return Bytes(plain.begin(), plain.end()); }

Result<Bytes> unprotect_for_user(ByteView blob) { return Bytes(blob.begin(), blob.end()); }

}  // namespace veilcast
