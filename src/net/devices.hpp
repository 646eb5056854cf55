// The paired headsets: who may connect, with their long-term keys, kept in "devices.dat" in the
// data directory, protected for the current user.
// load reads (or creates) the file; add and remove change the list and save it at once. A save
// writes "devices.tmp" beside it and renames it over, so the file always holds a complete list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/ids.hpp"

namespace veilcast {

inline constexpr std::size_t kMaxPairedHeadsets = 64;
inline constexpr std::string_view kDevicesFileName = "devices.dat";

struct PairedHeadset {
    std::string name;  // at most 32 characters, cleaned by the name rules
    HeadsetId id{};
    PairingKey key{};
    std::uint64_t paired_at = 0;  // Unix seconds
};

struct HeadsetStore {
    std::vector<PairedHeadset> headsets;  // in order of pairing
    std::string path;                     // full path of devices.dat
    HostId host_id{};
};

// Creates the data directory when missing, then reads devices.dat; a missing file gives a new
// store with a random HostId, saved at once. "<path> is corrupted" when the contents break the
// layout (the file is left as it is).
Result<HeadsetStore> load();

// Appends a headset paired now and saves; gives its new random id. "too many paired headsets"
// at 64 entries. When the save fails the entry is taken back out, so memory never accepts a
// headset that the file does not hold.
Result<HeadsetId> add(HeadsetStore& store, std::string name, const PairingKey& key);

// Removes every entry with this id (order kept) and saves, even when none matched. The removal
// stays in memory when the save fails: a headset the user removed is refused from then on.
Status remove(HeadsetStore& store, const HeadsetId& id);

// The first entry with this id, or null.
const PairedHeadset* find_headset(const HeadsetStore& store, const HeadsetId& id);

// The steps of a save, in order. Tests stop a save after any of them to show that a crash there
// leaves devices.dat with the old or the new complete contents.
enum class SaveStep { Serialised, Protected, TempWritten, Renamed };
// Called after each step; false stops the save there, as a crash would (nothing is cleaned up).
using SaveObserver = std::function<bool(SaveStep)>;

// Writes the store to its path. Used by load, add and remove.
Status save(const HeadsetStore& store, const SaveObserver& observer = {});

// Whole seconds since the Unix epoch; 0 for times before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace veilcast
