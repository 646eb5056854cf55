// How pairing asks the user to compare the code: the prompt returns at once and the answer
// comes back later through a shared one-byte cell that the receive loop polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veilcast {

enum class PairingAnswer : std::uint8_t { Pending = 0, Accepted = 1, Refused = 2 };

class PairingDecision {
public:
    PairingAnswer get() const { return static_cast<PairingAnswer>(value_.load()); }
    void set(PairingAnswer answer) { value_.store(static_cast<std::uint8_t>(answer)); }

private:
    std::atomic<std::uint8_t> value_{0};
};

// (headset name, decision cell, code 0..999999). Must return at once.
using PairingPrompt =
    std::function<void(const std::string& name, std::shared_ptr<PairingDecision>, std::uint32_t code)>;

}  // namespace veilcast
