// Explicit little- and big-endian integer access over byte buffers, for wire and file formats.
// Nothing here casts structs; every multi-byte field goes through these helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veilcast {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline std::uint16_t load_u16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64le(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32le(p)) | (static_cast<std::uint64_t>(load_u32le(p + 4)) << 32);
}
inline std::uint32_t load_u32be(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t load_u64be(const std::uint8_t* p) {
    return (static_cast<std::uint64_t>(load_u32be(p)) << 32) | load_u32be(p + 4);
}

inline void store_u16le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64le(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u32be(std::uint8_t* p, std::uint32_t v) {
    // The shift runs 24, 16, 8, 0, so the most significant byte lands at p[0].
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void store_u64be(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Appends fields to a growing byte vector (file images, handshake messages).
class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16le(std::uint16_t v) {
        grow(2, [&](std::uint8_t* p) { store_u16le(p, v); });
    }
    void u32le(std::uint32_t v) {
        grow(4, [&](std::uint8_t* p) { store_u32le(p, v); });
    }
    void u64le(std::uint64_t v) {
        grow(8, [&](std::uint8_t* p) { store_u64le(p, v); });
    }
    void u32be(std::uint32_t v) {
        grow(4, [&](std::uint8_t* p) { store_u32be(p, v); });
    }
    void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
    void text(std::string_view v) { out_.insert(out_.end(), v.begin(), v.end()); }

private:
    template <class F>
    void grow(std::size_t n, F&& store) {
        const std::size_t at = out_.size();
        out_.resize(at + n);
        // The pointer is taken only after the resize, which may move the storage; one taken before
        // could dangle.
        store(out_.data() + at);
    }
    Bytes& out_;
};

// Reads fields in order from a byte view; every read checks the remaining length and
// answers nothing once the input is exhausted, so parsers of outside input never overrun.
class ByteReader {
public:
    // Holds a view, not a copy: the underlying buffer must stay alive while the reader or any view
    // it returned is in use.
    explicit ByteReader(ByteView in) : in_(in) {}
    // Cannot wrap below zero, because pos_ moves only after a length check and so never passes the
    // end.
    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return in_[pos_++];
    }
    std::optional<std::uint16_t> u16le() { return read<std::uint16_t>(2, load_u16le); }
    std::optional<std::uint32_t> u32le() { return read<std::uint32_t>(4, load_u32le); }
    std::optional<std::uint64_t> u64le() { return read<std::uint64_t>(8, load_u64le); }
    std::optional<ByteView> bytes(std::size_t n) {
        // Comparing n with what remains, rather than adding it to pos_, keeps a huge n from
        // overflowing. A failed read leaves pos_ unchanged, so a shorter read can still succeed.
        if (remaining() < n) return std::nullopt;
        ByteView view = in_.subspan(pos_, n);
        pos_ += n;
        return view;
    }
    // Copies the bytes out, so unlike the result of bytes() the array does not depend on the input
    // buffer.
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> array() {
        auto view = bytes(N);
        if (!view) return std::nullopt;
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = (*view)[i];
        return out;
    }

private:
    template <class T, class Load>
    std::optional<T> read(std::size_t n, Load load) {
        // The length check must precede load, which dereferences n bytes unconditionally. n has to
        // equal the width that load reads.
        if (remaining() < n) return std::nullopt;
        const T v = load(in_.data() + pos_);
        pos_ += n;
        return v;
    }
    ByteView in_;
    std::size_t pos_ = 0;
};

// Borrows the text's storage without copying, so the text must outlive the view.
inline ByteView as_bytes(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Overwrites a buffer with zeros in a way the optimiser does not remove (secrets in memory).
void secure_zero(void* data, std::size_t size);

}  // namespace veilcast
