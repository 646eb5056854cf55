// DPAPI protection for the current Windows user, with a fixed entropy text of the program's own,
// so that another program of the same user cannot unprotect the blob by a plain call.
#include <windows.h>

#include <wincrypt.h>

#include "core/protect.hpp"

namespace veilcast {

namespace {

// Never change it: files protected with one text cannot be read with another.
constexpr char kEntropy[] = "veilcast.devices.v1";
static_assert(sizeof kEntropy - 1 == 19, "the entropy text is 19 bytes");

constexpr wchar_t kDescription[] = L"veilcast";

DATA_BLOB blob_of(const std::uint8_t* data, std::size_t size) {
    return DATA_BLOB{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
}

DATA_BLOB entropy_blob() { return blob_of(reinterpret_cast<const std::uint8_t*>(kEntropy), sizeof kEntropy - 1); }

// Copies what DPAPI allocated into our own buffer, then wipes and frees the original.
Bytes take_output(DATA_BLOB& out) {
    Bytes result(out.pbData, out.pbData + out.cbData);
    secure_zero(out.pbData, out.cbData);
    LocalFree(out.pbData);
    out.pbData = nullptr;
    return result;
}

bool fits_dword(std::size_t n) { return n <= 0xFFFFFFFFu; }

}  // namespace

Result<Bytes> protect_for_user(ByteView plain) {
    const Error failed{"CryptProtectData failed"};
    if (!fits_dword(plain.size())) return failed;
    std::uint8_t empty = 0;
    DATA_BLOB in = blob_of(plain.empty() ? &empty : plain.data(), plain.size());
    DATA_BLOB entropy = entropy_blob();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, kDescription, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return failed;
    }
    if (out.pbData == nullptr) return failed;
    return take_output(out);
}

Result<Bytes> unprotect_for_user(ByteView blob) {
    const Error failed{"CryptUnprotectData failed"};
    if (!fits_dword(blob.size())) return failed;
    std::uint8_t empty = 0;
    DATA_BLOB in = blob_of(blob.empty() ? &empty : blob.data(), blob.size());
    DATA_BLOB entropy = entropy_blob();
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return failed;
    }
    if (out.pbData == nullptr) return failed;
    return take_output(out);
}

}  // namespace veilcast
