#include "platform/linux/bgrx_to_yuv420_avx2.hpp"

#include <immintrin.h>

#include <cstring>

namespace veilcast {

namespace {

constexpr int kShift = 14;

struct Weights {
    __m256i y, u, v;
};

Weights weights_of(const ConversionWeights& c) {
    const auto pair = [](std::int16_t b, std::int16_t g, std::int16_t r) {
        return _mm256_setr_epi16(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
    };
    return Weights{pair(c.yb, c.yg, c.yr), pair(c.ub, c.ug, c.ur), pair(c.vb, c.vg, c.vr)};
}

// Per 128-bit half: [sum of a's lanes, sum of b's, sum of c's, sum of d's].
inline __m256i lane_sums(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

inline __m256i widen_low(__m256i bytes) { return _mm256_unpacklo_epi8(bytes, _mm256_setzero_si256()); }
inline __m256i widen_high(__m256i bytes) { return _mm256_unpackhi_epi8(bytes, _mm256_setzero_si256()); }
inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Sixteen bytes at p in the low half, at q in the high half.
inline __m256i load_halves(const std::uint8_t* p, const std::uint8_t* q) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(p)), load(q), 1);
}

// Picture pixels x .. x + 7 of one picture row, widened, the low half holding x .. x + 3 and
// the high half x + 4 .. x + 7 in the SSE2 code's layout.
template <int F>
inline void row_blocks(const std::uint8_t* row, std::size_t stride, std::uint32_t x, __m256i blocks[4]) {
    const std::uint8_t* p = row + std::size_t{x} * F * 4;
    if constexpr (F == 1) {
        const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        blocks[0] = widen_low(eight);
        blocks[1] = widen_high(eight);
    } else {
        const __m256i a0 = load_halves(p, p + 32), a1 = load_halves(p + 16, p + 48);
        const __m256i b0 = load_halves(p + stride, p + stride + 32), b1 = load_halves(p + stride + 16, p + stride + 48);
        blocks[0] = _mm256_add_epi16(widen_low(a0), widen_low(b0));
        blocks[1] = _mm256_add_epi16(widen_high(a0), widen_high(b0));
        blocks[2] = _mm256_add_epi16(widen_low(a1), widen_low(b1));
        blocks[3] = _mm256_add_epi16(widen_high(a1), widen_high(b1));
    }
}

// Each half's four 32-bit values as four bytes: the low half's at out, the high half's at out + 4.
inline void store_eight(std::uint8_t* out, __m256i values) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(values, values), _mm256_setzero_si256());
    const int low = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
    const int high = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    std::memcpy(out, &low, 4);
    std::memcpy(out + 4, &high, 4);
}

template <int F>
inline __m256i luma_eight(const __m256i blocks[4], const Weights& w) {
    constexpr int shift = kShift + (F == 1 ? 0 : 2);
    __m256i sums;
    if constexpr (F == 1) {
        // Each pixel's two products sit side by side.
        sums = _mm256_hadd_epi32(_mm256_madd_epi16(blocks[0], w.y), _mm256_madd_epi16(blocks[1], w.y));
    } else {
        sums = lane_sums(_mm256_madd_epi16(blocks[0], w.y), _mm256_madd_epi16(blocks[1], w.y),
                         _mm256_madd_epi16(blocks[2], w.y), _mm256_madd_epi16(blocks[3], w.y));
    }
    // Adding 16 << shift before the shift adds exactly 16 after it.
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32((16 << shift) + (1 << (shift - 1)))), shift);
}

// Per half: U of its two chroma pixels, then V of them.
template <int F>
inline __m256i chroma_eight(const __m256i upper[4], const __m256i lower[4], const Weights& w) {
    constexpr int shift = kShift + (F == 1 ? 2 : 4);
    __m256i left, right;
    if constexpr (F == 1) {
        left = _mm256_add_epi16(upper[0], lower[0]);
        right = _mm256_add_epi16(upper[1], lower[1]);
    } else {
        left = _mm256_add_epi16(_mm256_add_epi16(upper[0], upper[1]), _mm256_add_epi16(lower[0], lower[1]));
        right = _mm256_add_epi16(_mm256_add_epi16(upper[2], upper[3]), _mm256_add_epi16(lower[2], lower[3]));
    }
    // The two halves of each block added first (at most 16 × 255 per lane), then weighted.
    const __m256i blocks = _mm256_add_epi16(_mm256_unpacklo_epi64(left, right), _mm256_unpackhi_epi64(left, right));
    const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(blocks, w.u), _mm256_madd_epi16(blocks, w.v));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32((128 << shift) + (1 << (shift - 1)))), shift);
}

template <int F>
std::uint32_t convert_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t stride,
                           std::uint8_t* luma_top, std::uint8_t* luma_bottom, std::uint8_t* u, std::uint8_t* v,
                           std::uint32_t x, std::uint32_t end, const Weights& w) {
    // Sixteen pixels a time, as two groups of eight whose values come out of the packing in
    // 4-byte pieces: T0-3 T8-11 B0-3 B8-11 | T4-7 T12-15 B4-7 B12-15 (T, B: top and bottom
    // luma), and U0-1 V0-1 U4-5 V4-5 | U2-3 V2-3 U6-7 V6-7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m128i split = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (; x + 16 <= end; x += 16) {
        __m256i upper_a[4], lower_a[4], upper_b[4], lower_b[4];
        row_blocks<F>(top, stride, x, upper_a);
        row_blocks<F>(bottom, stride, x, lower_a);
        row_blocks<F>(top, stride, x + 8, upper_b);
        row_blocks<F>(bottom, stride, x + 8, lower_b);
        const __m256i top_words = _mm256_packs_epi32(luma_eight<F>(upper_a, w), luma_eight<F>(upper_b, w));
        const __m256i bottom_words = _mm256_packs_epi32(luma_eight<F>(lower_a, w), luma_eight<F>(lower_b, w));
        const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(top_words, bottom_words), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_top + x), _mm256_castsi256_si128(luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_bottom + x), _mm256_extracti128_si256(luma, 1));
        const __m256i chroma_words =
            _mm256_packs_epi32(chroma_eight<F>(upper_a, lower_a, w), chroma_eight<F>(upper_b, lower_b, w));
        const __m256i chroma =
            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(chroma_words, _mm256_setzero_si256()), order);
        const __m128i uv = _mm_shuffle_epi8(_mm256_castsi256_si128(chroma), split);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(uv, uv));
    }
    for (; x + 8 <= end; x += 8) {
        __m256i upper[4], lower[4];
        row_blocks<F>(top, stride, x, upper);
        row_blocks<F>(bottom, stride, x, lower);
        store_eight(luma_top + x, luma_eight<F>(upper, w));
        store_eight(luma_bottom + x, luma_eight<F>(lower, w));
        const __m256i chroma = chroma_eight<F>(upper, lower, w);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(chroma, chroma), _mm256_setzero_si256());
        const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
        const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
        const std::uint8_t us[4] = {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8),
                                    static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(high >> 8)};
        const std::uint8_t vs[4] = {static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 24),
                                    static_cast<std::uint8_t>(high >> 16), static_cast<std::uint8_t>(high >> 24)};
        std::memcpy(u + x / 2, us, 4);
        std::memcpy(v + x / 2, vs, 4);
    }
    return x;
}

}  // namespace

std::uint32_t convert_pair_avx2(int factor, const std::uint8_t* top, const std::uint8_t* bottom, std::size_t stride,
                                std::uint8_t* luma_top, std::uint8_t* luma_bottom, std::uint8_t* u, std::uint8_t* v,
                                std::uint32_t x, std::uint32_t end, const ConversionWeights& w) {
    const Weights weights = weights_of(w);
    if (factor == 1) return convert_pair<1>(top, bottom, stride, luma_top, luma_bottom, u, v, x, end, weights);
    return convert_pair<2>(top, bottom, stride, luma_top, luma_bottom, u, v, x, end, weights);
}

}  // namespace veilcast
