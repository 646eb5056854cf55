/*
 * Keeps the host's id and its paired headsets in memory and in one file protected for the current
 * user. load() reads, unprotects and parses that file, or creates a store with a fresh id when
 * there is none; add() and remove() change the list and then write the whole store again through
 * save(). Nothing here locks, so callers that share a store must serialise these calls, as
 * ControlState::with_store does.
 */
#include "net/devices.hpp"
#include "core/paths.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "net/control.hpp"
#include "core/data_directory.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/protect.hpp"
#include "net/crypto.hpp"
#include "net/names.hpp"

namespace veilcast {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'C', 'T', 'D'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 23;  // magic, version, HostId, entry count
constexpr std::size_t kMaxStoredNameBytes = 255;
// Id, key, pairing time, name length and the longest name: 16 + 32 + 8 + 1 + 255 = 312 bytes.
constexpr std::size_t kMaxEntryBytes = 16 + 32 + 8 + 1 + kMaxStoredNameBytes;
constexpr std::uint64_t kMaxStoreFileBytes = kHeaderSize + kMaxPairedHeadsets * kMaxEntryBytes + kMaxProtectionOverhead;
constexpr const char* kRandomFailed = "BCryptGenRandom failed";

// Zeroes a buffer of secrets when it goes out of scope, whichever way the function leaves.
class Wiped {
public:
    // Keeps a reference, so the buffer must be declared before this object and outlive it. Address
    // and size are read only in the destructor, which therefore wipes the buffer as it is then.
    explicit Wiped(Bytes& bytes) : bytes_(bytes) {}
    ~Wiped() { secure_zero(bytes_.data(), bytes_.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    Bytes& bytes_;
};

Bytes serialise(const HeadsetStore& store) {
    Bytes out;
    // An upper bound, so the buffer never grows while it is filled: a reallocation would free a
    // block still holding keys that Wiped could not reach. Two headsets reserve 23 + 2 × 312 = 647
    // bytes.
    out.reserve(kHeaderSize + store.headsets.size() * kMaxEntryBytes);
    ByteWriter writer(out);
    writer.bytes(kMagic);
    writer.u8(kVersion);
    writer.bytes(store.host_id);
    writer.u16le(static_cast<std::uint16_t>(store.headsets.size()));
    for (const PairedHeadset& headset : store.headsets) {
        writer.bytes(headset.id);
        writer.bytes(headset.key);
        writer.u64le(headset.paired_at);
        // The length is one byte: a longer name is cut so the entry still parses.
        const std::size_t length = std::min(headset.name.size(), kMaxStoredNameBytes);
        writer.u8(static_cast<std::uint8_t>(length));
        writer.text(std::string_view(headset.name).substr(0, length));
    }
    return out;
}

// Reads the plaintext layout into `store`; false when anything breaks it.
bool parse(ByteView data, HeadsetStore& store) {
    // The header reads below are dereferenced unchecked; this test covers them, since 4 + 1 + 16 +
    // 2 = 23 bytes.
    if (data.size() < kHeaderSize) return false;
    ByteReader reader(data);
    const auto magic = reader.bytes(sizeof kMagic);
    if (!std::equal(magic->begin(), magic->end(), std::begin(kMagic))) return false;
    if (*reader.u8() != kVersion) return false;
    store.host_id = *reader.array<16>();
    const std::uint16_t count = *reader.u16le();
    // Checked before the reserve, so a damaged count cannot ask for a large allocation.
    if (count > kMaxPairedHeadsets) return false;
    std::vector<PairedHeadset> headsets;
    headsets.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        PairedHeadset headset;
        const auto id = reader.array<16>();
        const auto key = reader.array<32>();
        const auto paired_at = reader.u64le();
        const auto length = reader.u8();
        // One test after four reads is enough: a truncated entry leaves at least one of them
        // empty.
        if (!id || !key || !paired_at || !length) return false;
        const auto name = reader.bytes(*length);
        if (!name) return false;
        headset.id = *id;
        headset.key = *key;
        headset.paired_at = *paired_at;
        headset.name = clean_name(*name);
        headsets.push_back(std::move(headset));
    }
    if (reader.remaining() != 0) return false;
    // The list is handed over only once the whole input has parsed, but host_id is already set by
    // then, so a caller must drop the store on false, as load() does.
    store.headsets = std::move(headsets);
    return true;
}

// "devices.dat" -> "devices.tmp": the same path with its extension replaced.
std::string temp_path(const std::string& path) {
    const std::size_t name_start = path.find_last_of("/\\") + 1;  // npos + 1 == 0
    // A dot in a folder name does not count: in "/a.b/devices" the name starts at 5 and the last
    // dot is at 2, so the result is "/a.b/devices.tmp".
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name_start) return path + ".tmp";
    return path.substr(0, dot) + ".tmp";
}

bool proceed(const SaveObserver& observer, SaveStep step) { return !observer || observer(step); }

Status stopped() { return make_error("save stopped"); }

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The observer is asked after each step and ends the save by returning false. Until the
// replacement the previous file stays as it was; a stop at Renamed returns an error although the
// new file is already in place.
Status save(const HeadsetStore& store, const SaveObserver& observer) {
    Result<Bytes> blob = Bytes{};
    {
        // The inner block wipes the plaintext before any file is written, including when the
        // observer stops the save.
        Bytes plain = serialise(store);
        Wiped wipe(plain);
        if (!proceed(observer, SaveStep::Serialised)) return stopped();
        blob = protect_for_user(plain);
    }
    if (!blob) return make_error("CryptProtectData failed");
    if (!proceed(observer, SaveStep::Protected)) return stopped();

    const std::string temp = temp_path(store.path);
    // A stale temporary (an interrupted save, or a link put there) is replaced by a new
    // owner-only file, never truncated or followed.
    if (auto written = write_new_file(temp, *blob, Privacy::OwnerOnly); !written) return written;
    if (!proceed(observer, SaveStep::TempWritten)) return stopped();
    if (auto renamed = replace_file(temp, store.path); !renamed) {
        (void)remove_file(temp);
        return renamed;
    }
    if (!proceed(observer, SaveStep::Renamed)) return stopped();
    return {};
}

Result<HeadsetStore> load() {
    auto dir = data_dir();
    if (!dir) return std::move(dir).take_error();
    // The folder and the file that hold the pairing keys are owner-only, and neither is a link.
    if (auto prepared = prepare_data_directory(*dir, {kDevicesFileName}); !prepared) {
        return std::move(prepared).take_error();
    }
    HeadsetStore store;
    store.path = path_join(*dir, kDevicesFileName);

    // No valid store is larger than 64 entries with the longest names, protected.
    auto contents = read_file(store.path, kMaxStoreFileBytes);
    if (!contents) {
        // Only an absent file leads to a new store. One that exists but cannot be read is an
        // error, because going on would replace its pairings with an empty list.
        if (file_exists(store.path)) return std::move(contents).take_error();
        auto host_id = random_array<16>();
        if (!host_id) return make_error(kRandomFailed);
        store.host_id = *host_id;
        // Saved before it is returned, so the next run loads the same host id.
        if (auto saved = save(store); !saved) return std::move(saved).take_error();
        return store;
    }

    auto plain = unprotect_for_user(*contents);
    if (!plain) return make_error(format("{}: {}", store.path, plain.error().message));
    // Covers the failed parse as well as the normal return; by then the store holds its own copies
    // of the keys.
    Wiped wipe(*plain);
    if (!parse(*plain, store)) return make_error(format("{} is corrupted", store.path));
    return store;
}

Result<HeadsetId> add(HeadsetStore& store, std::string name, const PairingKey& key) {
    if (store.headsets.size() >= kMaxPairedHeadsets) return make_error("too many paired headsets");
    auto id = random_array<16>();
    if (!id) return make_error(kRandomFailed);
    PairedHeadset headset;
    headset.name = std::move(name);
    headset.id = *id;
    headset.key = key;
    headset.paired_at = unix_seconds(std::chrono::system_clock::now());
    store.headsets.push_back(std::move(headset));
    if (auto saved = save(store); !saved) {
        // Zeroed before pop_back(), which would leave the key bytes in the vector's spare
        // capacity. A failed save thus leaves the list as it was before the call.
        secure_zero(store.headsets.back().key.data(), store.headsets.back().key.size());
        store.headsets.pop_back();
        return std::move(saved).take_error();
    }
    return *id;
}

// An unknown id is not an error: nothing is erased and the file is still rewritten.
Status remove(HeadsetStore& store, const HeadsetId& id) {
    auto& list = store.headsets;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const PairedHeadset& headset) { return headset.id == id; }),
               list.end());
    return save(store);
}

// The pointer refers to an element of the list, so adding or removing a headset can invalidate it;
// copy what is needed before releasing the lock that guards the store.
const PairedHeadset* find_headset(const HeadsetStore& store, const HeadsetId& id) {
    for (const PairedHeadset& headset : store.headsets) {
        if (headset.id == id) return &headset;
    }
    return nullptr;
}

}  // namespace veilcast
