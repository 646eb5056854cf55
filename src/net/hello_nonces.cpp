/*
 * Answers whether a headset and nonce pair is new by scanning the remembered pairs; scan and
 * insert share one lock, so two threads offering the same pair cannot both get true.
 */
#include "net/hello_nonces.hpp"

#include <algorithm>

namespace veilcast {

bool HelloNonces::first_use(const HeadsetId& headset, const Nonce& nonce) {
    MutexLock lock(mutex_);
    const bool seen = std::any_of(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.nonce == nonce && entry.headset == headset; });
    if (seen) return false;
    if (entries_.size() < kRememberedHellos) {
        entries_.push_back(Entry{headset, nonce});
    } else {
        // While the vector grows, next_ stays 0, the oldest entry; from then on it advances with
        // each overwrite, 4095 wrapping to 0.
        entries_[next_] = Entry{headset, nonce};
        next_ = (next_ + 1) % kRememberedHellos;
    }
    return true;
}

}  // namespace veilcast
