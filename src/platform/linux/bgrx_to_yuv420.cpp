/*
 * Converts 32-bit BGRX images to planar YUV 4:2:0, at the same size or halved by averaging 2 × 2
 * boxes. box_factor_for() tells whether a size pair is possible, and convert_box() then converts a
 * rectangle of the picture, two rows at a time. Each row pair passes from the AVX2 code through
 * the SSE2 code to the scalar loop, each starting at the column where the one before stopped. SSE2
 * and scalar code use the same integer weights and rounding, so where a rectangle ends does not
 * alter its pixels.
 */
#include "platform/linux/bgrx_to_yuv420.hpp"

#include <cstring>

#include "platform/linux/bgrx_to_yuv420_avx2.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace veilcast {

namespace {

// BT.709 in limited range, as fixed-point weights of 8-bit R, G, B (2^14 = 1: small enough for
// 16-bit multipliers, fine enough that no result moves by a level).
constexpr double kR = 0.2126, kG = 0.7152, kB = 0.0722;
// Limited range gives luma 219 steps above 16 and chroma 224 steps centred on 128.
constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0;
constexpr int kShift = 14;
// Rounds to the nearest integer; the cast truncates toward zero, hence the negative half for
// negative weights. The luma weights become 2991, 10064 and 1016 for R, G and B. White then gives
// (255 × 14071 + 8192) >> 14 = 219, and with 16 added 235.
constexpr std::int32_t fixed(double weight) {
    return static_cast<std::int32_t>(weight * (1 << kShift) + (weight < 0 ? -0.5 : 0.5));
}
constexpr std::int32_t kYR = fixed(kR * kLumaScale), kYG = fixed(kG * kLumaScale), kYB = fixed(kB * kLumaScale);
// After rounding, the three U weights (-1649, -5547, 7196) still add up to 0, and so do the V
// weights (7196, -6536, -660). Greys therefore come out at exactly 128; check this when changing a
// constant.
constexpr std::int32_t kUR = fixed(-kR / 1.8556 * kChromaScale), kUG = fixed(-kG / 1.8556 * kChromaScale),
                       kUB = fixed((1 - kB) / 1.8556 * kChromaScale);
constexpr std::int32_t kVR = fixed((1 - kR) / 1.5748 * kChromaScale), kVG = fixed(-kG / 1.5748 * kChromaScale),
                       kVB = fixed(-kB / 1.5748 * kChromaScale);

// The sums of F × F pixels starting at column x of rows `row` .. row + F - 1.
template <int F>
inline void box_sum(const std::uint8_t* row, std::size_t stride, std::uint32_t x, std::int32_t& b, std::int32_t& g,
                    std::int32_t& r) {
    // The sums are not divided here: the averaging is part of the final shift, so there is a
    // single rounding. For F = 2 a sum reaches at most 4 × 255 = 1020. The fourth byte of a pixel
    // is skipped.
    b = g = r = 0;
    for (int dy = 0; dy < F; ++dy) {
        const std::uint8_t* p = row + dy * stride + std::size_t{x} * 4;
        for (int dx = 0; dx < F; ++dx) {
            b += p[4 * dx];
            g += p[4 * dx + 1];
            r += p[4 * dx + 2];
        }
    }
}

// Luma from the sum of `1 << log2n` pixels, rounded.
template <int Log2n>
inline std::uint8_t luma(std::int32_t b, std::int32_t g, std::int32_t r) {
    // Shifting by Log2n more bits than the weights need divides by the number of pixels in the
    // same step.
    constexpr int shift = kShift + Log2n;
    return static_cast<std::uint8_t>(16 + ((kYR * r + kYG * g + kYB * b + (1 << (shift - 1))) >> shift));
}

// Both chroma samples from the sum of 1 << Log2n pixels. The 128 is added before the shift, which
// keeps the value positive although some weights are negative. Pure blue gives U = (7196 × 255 +
// 128 × 16384 + 8192) >> 14 = 240.
template <int Log2n>
inline void chroma(std::int32_t b, std::int32_t g, std::int32_t r, std::uint8_t& u, std::uint8_t& v) {
    constexpr int shift = kShift + Log2n;
    constexpr std::int32_t offset = (128 << shift) + (1 << (shift - 1));
    u = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + offset) >> shift);
    v = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + offset) >> shift);
}

#if defined(__SSE2__)
// Four picture pixels at a time. Pixels are widened to 16-bit lanes B G R X, two to a register,
// summed over their block, and weighted with one multiply-add per register; the lane sums of four
// registers come out together.
struct Weights {
    // Each register holds the weights as B, G, R, 0 twice, matching two widened pixels; the 0
    // removes the X byte.
    __m128i y, u, v;
};

Weights sse_weights() {
    const auto pair = [](std::int32_t b, std::int32_t g, std::int32_t r) {
        return _mm_setr_epi16(static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                              static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0);
    };
    return Weights{pair(kYB, kYG, kYR), pair(kUB, kUG, kUR), pair(kVB, kVG, kVR)};
}

// [sum of a's lanes, sum of b's, sum of c's, sum of d's].
inline __m128i lane_sums(__m128i a, __m128i b, __m128i c, __m128i d) {
    // `ab` becomes [a0+a2, b0+b2, a1+a3, b1+b3] and `cd` likewise; pairing their low and high
    // halves and adding completes the four sums.
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

inline __m128i widen_low(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
inline __m128i widen_high(__m128i bytes) { return _mm_unpackhi_epi8(bytes, _mm_setzero_si128()); }
inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Picture pixels x .. x + 3 of one picture row, widened: F = 1 gives two registers of two pixels
// each; F = 2 gives four registers, one per picture pixel, each holding its block as two halves
// (the sums of the block's left and right columns).
template <int F>
inline void row_blocks(const std::uint8_t* row, std::size_t stride, std::uint32_t x, __m128i blocks[4]) {
    // Column x counts picture pixels, so it is scaled by F image pixels of 4 bytes. Four picture
    // pixels read 16 bytes for F = 1 and 32 bytes from each of two rows for F = 2, just what the
    // four columns cover.
    const std::uint8_t* p = row + std::size_t{x} * F * 4;
    if constexpr (F == 1) {
        const __m128i four = load(p);
        blocks[0] = widen_low(four);
        blocks[1] = widen_high(four);
    } else {
        const __m128i a0 = load(p), a1 = load(p + 16), b0 = load(p + stride), b1 = load(p + stride + 16);
        blocks[0] = _mm_add_epi16(widen_low(a0), widen_low(b0));
        blocks[1] = _mm_add_epi16(widen_high(a0), widen_high(b0));
        blocks[2] = _mm_add_epi16(widen_low(a1), widen_low(b1));
        blocks[3] = _mm_add_epi16(widen_high(a1), widen_high(b1));
    }
}

// Narrows four 32-bit values to bytes with saturation and writes exactly 4 bytes; memcpy lets
// `out` have any alignment.
inline void store_four(std::uint8_t* out, __m128i values) {
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(values, values), _mm_setzero_si128());
    const int word = _mm_cvtsi128_si32(bytes);
    std::memcpy(out, &word, 4);
}

// Luma of four picture pixels from the registers of row_blocks(), with the same rounding as
// luma(). For F = 2 the shift has two more bits, for the four image pixels in each sum.
template <int F>
inline __m128i luma_four(const __m128i blocks[4], const Weights& w) {
    constexpr int shift = kShift + (F == 1 ? 0 : 2);
    __m128i sums;
    if constexpr (F == 1) {
        // Each pixel's two products sit side by side: even and odd lanes added.
        const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(blocks[0], w.y));
        const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(blocks[1], w.y));
        // The multiply-add leaves B+G and R+X products next to each other for each pixel. One
        // shuffle collects the first of each, the other the second. The float casts only give
        // access to the two-register shuffle; the bits are not changed.
        sums = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    } else {
        sums = lane_sums(_mm_madd_epi16(blocks[0], w.y), _mm_madd_epi16(blocks[1], w.y), _mm_madd_epi16(blocks[2], w.y),
                         _mm_madd_epi16(blocks[3], w.y));
    }
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(1 << (shift - 1))), shift),
                         _mm_set1_epi32(16));
}

// Converts picture columns [x, end) of the row pair and returns where it stopped (a multiple of
// four columns from x); the caller does the rest.
template <int F>
std::uint32_t convert_pair_sse(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t stride,
                               std::uint8_t* luma_top, std::uint8_t* luma_bottom, std::uint8_t* u, std::uint8_t* v,
                               std::uint32_t x, std::uint32_t end, const Weights& w) {
    // A chroma sample covers 2 × 2 picture pixels, that is 4 image pixels or 16 when halving,
    // hence 2 or 4 extra bits.
    constexpr int shift = kShift + (F == 1 ? 2 : 4);
    const __m128i chroma_round = _mm_set1_epi32((128 << shift) + (1 << (shift - 1)));
    // Stops before a group that would pass `end`, so nothing is read or written beyond the range.
    // x must start even, because each group writes chroma at x / 2 and x / 2 + 1.
    for (; x + 4 <= end; x += 4) {
        __m128i upper[4], lower[4];
        row_blocks<F>(top, stride, x, upper);
        row_blocks<F>(bottom, stride, x, lower);
        store_four(luma_top + x, luma_four<F>(upper, w));
        store_four(luma_bottom + x, luma_four<F>(lower, w));
        // The two chroma blocks, each as two halves.
        __m128i left, right;
        if constexpr (F == 1) {
            left = _mm_add_epi16(upper[0], lower[0]);
            right = _mm_add_epi16(upper[1], lower[1]);
        } else {
            // Each lane now adds 8 image pixels, at most 8 × 255 = 2040, which fits the signed
            // 16-bit lanes the multiply-add needs.
            left = _mm_add_epi16(_mm_add_epi16(upper[0], upper[1]), _mm_add_epi16(lower[0], lower[1]));
            right = _mm_add_epi16(_mm_add_epi16(upper[2], upper[3]), _mm_add_epi16(lower[2], lower[3]));
        }
        // The result order is U left, U right, V left, V right; the packed bytes below are taken
        // apart in that order.
        const __m128i sums = lane_sums(_mm_madd_epi16(left, w.u), _mm_madd_epi16(right, w.u), _mm_madd_epi16(left, w.v),
                                       _mm_madd_epi16(right, w.v));
        const __m128i chroma = _mm_srai_epi32(_mm_add_epi32(sums, chroma_round), shift);
        const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(chroma, chroma), _mm_setzero_si128()));
        u[x / 2] = static_cast<std::uint8_t>(packed & 0xFF);
        u[x / 2 + 1] = static_cast<std::uint8_t>((packed >> 8) & 0xFF);
        v[x / 2] = static_cast<std::uint8_t>((packed >> 16) & 0xFF);
        v[x / 2 + 1] = static_cast<std::uint8_t>((packed >> 24) & 0xFF);
    }
    return x;
}
#endif

constexpr ConversionWeights kAvx2Weights{kYB, kYG, kYR, kUB, kUG, kUR, kVB, kVG, kVR};

// Converts the picture rows [first_row, end_row) and columns [first_column, end_column). All four
// bounds must be even: each step writes two luma rows and two columns plus the chroma sample they
// share. Calls for separate ranges write separate pixels.
template <int F>
void convert_rows(const BgrxImage& image, const Picture& picture, std::uint32_t first_row, std::uint32_t end_row,
                  std::uint32_t first_column, std::uint32_t end_column, bool avx2) {
    constexpr int log2_pixel = F == 1 ? 0 : 2;  // pixels summed per picture pixel: 1 or 4
#if defined(__SSE2__)
    const Weights weights = sse_weights();
#endif
    for (std::uint32_t y = first_row; y < end_row; y += 2) {
        // Picture row y begins at image row y × F. With y = 6 and F = 2, top is image row 12,
        // bottom is row 14 and the chroma goes to row 3.
        const std::uint8_t* top = image.data + std::size_t{y} * F * image.stride;
        const std::uint8_t* bottom = top + F * image.stride;
        std::uint8_t* luma_top = picture.planes[0] + std::size_t{y} * picture.strides[0];
        std::uint8_t* luma_bottom = luma_top + picture.strides[0];
        std::uint8_t* u = picture.planes[1] + std::size_t{y / 2} * picture.strides[1];
        std::uint8_t* v = picture.planes[2] + std::size_t{y / 2} * picture.strides[2];
        std::uint32_t x = first_column;
        if (avx2) {
            x = convert_pair_avx2(F, top, bottom, image.stride, luma_top, luma_bottom, u, v, x, end_column,
                                  kAvx2Weights);
        }
#if defined(__SSE2__)
        x = convert_pair_sse<F>(top, bottom, image.stride, luma_top, luma_bottom, u, v, x, end_column, weights);
#endif
        // Finishes the columns left over by the vector code, or does them all without it. For
        // columns 0 to 1366, SSE2 stops at 1364 and this loop converts the last two.
        for (; x < end_column; x += 2) {
            std::int32_t b0, g0, r0, b1, g1, r1, b2, g2, r2, b3, g3, r3;
            box_sum<F>(top, image.stride, x * F, b0, g0, r0);
            box_sum<F>(top, image.stride, (x + 1) * F, b1, g1, r1);
            box_sum<F>(bottom, image.stride, x * F, b2, g2, r2);
            box_sum<F>(bottom, image.stride, (x + 1) * F, b3, g3, r3);
            luma_top[x] = luma<log2_pixel>(b0, g0, r0);
            luma_top[x + 1] = luma<log2_pixel>(b1, g1, r1);
            luma_bottom[x] = luma<log2_pixel>(b2, g2, r2);
            luma_bottom[x + 1] = luma<log2_pixel>(b3, g3, r3);
            // Reuses the four luma sums, so the block has four times as many pixels as one of
            // them: two more bits.
            chroma<log2_pixel + 2>(b0 + b1 + b2 + b3, g0 + g1 + g2 + g3, r0 + r1 + r2 + r3, u[x / 2], v[x / 2]);
        }
    }
}

}  // namespace

// Even picture sizes are required because one chroma sample serves 2 × 2 pixels. Both directions
// must have the same factor: 3840 × 2160 to 1920 × 1080 gives Two, while halving only the width is
// refused. On false, `factor` is left untouched.
bool box_factor_for(std::uint32_t image_width, std::uint32_t image_height, std::uint32_t picture_width,
                    std::uint32_t picture_height, BoxFactor* factor) {
    if (picture_width == 0 || picture_height == 0 || picture_width % 2 != 0 || picture_height % 2 != 0) return false;
    if (image_width == picture_width && image_height == picture_height) {
        *factor = BoxFactor::One;
        return true;
    }
    if (image_width == 2 * picture_width && image_height == 2 * picture_height) {
        *factor = BoxFactor::Two;
        return true;
    }
    return false;
}

// Asks the processor at run time, so one build also runs on machines without AVX2.
bool conversion_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Bounds are in picture pixels, not image pixels. A path other than Best leaves out AVX2 only;
// SSE2 is still used where it is compiled in. The factor becomes a template argument here, so the
// inner loops carry no test for it.
void convert_box(const BgrxImage& image, BoxFactor factor, const Picture& picture, std::uint32_t first_row,
                 std::uint32_t end_row, std::uint32_t first_column, std::uint32_t end_column, ConversionPath path) {
    const bool avx2 = path == ConversionPath::Best && conversion_has_avx2();
    if (factor == BoxFactor::One) {
        convert_rows<1>(image, picture, first_row, end_row, first_column, end_column, avx2);
    } else {
        convert_rows<2>(image, picture, first_row, end_row, first_column, end_column, avx2);
    }
}

}  // namespace veilcast
