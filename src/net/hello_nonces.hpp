// The nonces of the HELLOs accepted during this run of the host, so that a captured HELLO can
// never start a session again. Bounded: the oldest are forgotten first. Thread-safe; the
// ControlState holds the one instance, so it outlives the receive loop of each stream session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mutex.hpp"
#include "net/ids.hpp"

namespace veilcast {

inline constexpr std::size_t kRememberedHellos = 4096;

class HelloNonces {
public:
    using Nonce = std::array<std::uint8_t, 16>;

    // True, and the pair remembered, when this headset never used this nonce in a HELLO
    // accepted before; false for a replay.
    bool first_use(const HeadsetId& headset, const Nonce& nonce);

private:
    struct Entry {
        HeadsetId headset{};
        Nonce nonce{};
    };
    Mutex mutex_;
    std::vector<Entry> entries_ VEILCAST_GUARDED_BY(mutex_);  // a ring once full
    std::size_t next_ VEILCAST_GUARDED_BY(mutex_) = 0;
};

}  // namespace veilcast
