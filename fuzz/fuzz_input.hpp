// Reads a fuzzer's input as a script: small integers and byte runs taken from the front, zeros
// once it runs out, so every input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.hpp"

namespace veilcast::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    std::size_t remaining() const { return size_; }

    std::uint8_t u8() { return size_ == 0 ? 0 : take_one(); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (std::uint32_t{u16()} << 16)); }
    bool flag() { return (u8() & 1) != 0; }

    // Up to `count` bytes (fewer at the end).
    ByteView bytes(std::size_t count) {
        if (count > size_) count = size_;
        const ByteView out(data_, count);
        data_ += count;
        size_ -= count;
        return out;
    }
    ByteView rest() { return bytes(size_); }

    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        for (auto& byte : out) byte = u8();
        return out;
    }

private:
    std::uint8_t take_one() {
        --size_;
        return *data_++;
    }

    const std::uint8_t* data_;
    std::size_t size_;
};

// A broken property: stop like a memory fault would, so the fuzzer keeps the input.
[[noreturn]] inline void finding() { std::abort(); }
inline void require(bool holds) {
    if (!holds) finding();
}

}  // namespace veilcast::fuzz
