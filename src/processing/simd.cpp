// AVX2 kernels of the contributor resampler, chosen at run time. Only the functions marked with the
// target attribute use AVX2 instructions, so nothing a plain caller runs (templates of the standard
// library included) is compiled for a processor it may not have.
#include "processing/simd.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && !defined(TVX_NO_SIMD)
// Defined only for x86-64 builds that are not compiled with TVX_NO_SIMD. Without it, the entry
// points further down return false or do nothing, and nothing here uses AVX2.
#define TVX_AVX2 1
#include <immintrin.h>
#endif

namespace tvx::simd {

namespace {

// Asks the processor once and caches the answer in a function-local static. The language makes
// that first initialisation happen only once, even when several threads call this together.
bool Available() {
#ifdef TVX_AVX2
    static const bool has = [] {
        // __builtin_cpu_init must run before __builtin_cpu_supports when this can be reached
        // before static constructors have finished.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

// Run-time switch, read from the environment once. TVX_NO_SIMD set to any non-empty value other
// than "0" starts it off; unset, empty or "0" leaves it on. SetEnabled can change it later.
std::atomic<bool>& Switch() {
    static std::atomic<bool> on = [] {
        const char* off = std::getenv("TVX_NO_SIMD");
        return !(off && *off && std::strcmp(off, "0") != 0);
    }();
    return on;
}

// Taps per vector step: four RGB pixels (two per 128-bit half) or eight grey ones.
inline int GroupSize(int channels) { return channels == 3 ? 4 : 8; }

}  // namespace

// Both conditions are needed, so SetEnabled(true) cannot turn AVX2 on for a processor without it.
// Convolve3x3, SharpenRun, MeanOfRows and LerpRows check this; HorizontalTaps::Run and VerticalRow
// do not.
bool Enabled() { return Available() && Switch().load(std::memory_order_relaxed); }

void SetEnabled(bool on) { Switch().store(on, std::memory_order_relaxed); }

// first holds dstW + 1 offsets into index and weight, one tap run per output, and sum holds each
// output's divisor. Outputs that pass every check go to pos_ with a padded weight layout. The
// others go to rest_ and are never written by Run.
HorizontalTaps::HorizontalTaps(int channels, int srcW, int dstW, const int32_t* first, const int32_t* index,
                               const int32_t* weight, const int32_t* sum)
    : channels_(channels) {
    const int g = GroupSize(channels);
    for (int i = 0; i < dstW; ++i) {
        const int32_t a = first[i], taps = first[i + 1] - first[i];
        // An output with no taps cannot be vectorised and is left to the plain loop.
        if (taps <= 0) {
            rest_.push_back(i);
            continue;
        }
        // Taps in rising source order; a tap whose weight rounded to 0 leaves a gap, which the kernel
        // fills with weight 0. Mirrored taps at the edges are left to the plain loop.
        const int32_t start = index[a], span = index[a + taps - 1] - start + 1;
        // Requires a divisor that Finish can divide exactly, strictly rising source indices and
        // 16-bit weights for the pair multiply. The span must stay within 2 * taps + 8 so gaps
        // stay bounded. Example: taps at 10, 11, 12, 13 give start 10 and span 4.
        bool ok = sum[i] > 0 && sum[i] <= kMaxExactDivisor && span <= 2 * taps + 8;
        for (int32_t n = 0; ok && n < taps; ++n)
            ok = (n == 0 || index[a + n] > index[a + n - 1]) && weight[a + n] >= INT16_MIN && weight[a + n] <= INT16_MAX;
        // Rounds the span up to whole groups. Example: RGB span 5 with g = 4 gives 2 groups, and
        // the padding taps get weight 0.
        const int32_t groups = (span + g - 1) / g;
        // The last load reads 16 bytes (grey: 8) from the last group's start; it must stay inside the row.
        const int64_t lastByte = channels == 3 ? 3 * int64_t(start) + 12 * int64_t(groups) + 4
                                               : int64_t(start) + 8 * int64_t(groups);
        // Example: RGB with start 0 and 2 groups reads up to byte 28, so the row needs at least 10
        // pixels (30 bytes); otherwise the output goes to rest_.
        if (!ok || lastByte > int64_t(srcW) * channels) {
            rest_.push_back(i);
            continue;
        }
        pos_.push_back(i);
        start_.push_back(start);
        groups_.push_back(groups);
        // Start of this output's weights: each group adds 16 entries for RGB and 8 for grey.
        offset_.push_back(int32_t(weights_.size()));
        divisor_.push_back(sum[i]);
        // Zero-filled, so gaps inside the span and the padding after it multiply by 0.
        std::vector<int16_t> spread(size_t(groups) * size_t(g), 0);
        for (int32_t n = 0; n < taps; ++n) spread[size_t(index[a + n] - start)] = int16_t(weight[a + n]);
        auto w = [&](int32_t n) { return spread[size_t(n)]; };
        for (int32_t q = 0; q < groups; ++q) {
            if (channels == 3) {
                // Each 128-bit half multiplies two pixels: (w0, w1) against (r0, r1), (g0, g1), (b0, b1).
                for (int half = 0; half < 2; ++half)
                    for (int k = 0; k < 4; ++k) {
                        // Each 32-bit lane holds a weight pair (w[4q + 2h], w[4q + 2h + 1]),
                        // repeated four times to match the r, g, b and zero pairs of that half.
                        weights_.push_back(w(q * 4 + half * 2));
                        weights_.push_back(w(q * 4 + half * 2 + 1));
                    }
            } else {
                for (int k = 0; k < 8; ++k) weights_.push_back(w(q * 8 + k));
            }
        }
    }
}

#ifdef TVX_AVX2

namespace {

// floor(min(max(v, 0), 256 d - 1) / d) per lane: the plain path's Clamp255(v / d) for 0 < d < 65536.
__attribute__((target("avx2"))) inline __m256i Finish8(__m256i v, __m256 d, __m256i limit) {
    // Clamping to 256 d - 1 keeps the quotient in 0..255 for the narrowing packs. Example: d = 256
    // and v = 70000 clamp to 65535, and 65535 / 256 = 255.99 truncates to 255. A negative v gives
    // 0.
    v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), limit);
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(v), d));
}

__attribute__((target("avx2"))) inline __m128i Finish4(__m128i v, __m128 d, __m128i limit) {
    v = _mm_min_epi32(_mm_max_epi32(v, _mm_setzero_si128()), limit);
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(v), d));
}

// The weighted sums of one RGB position from its groups of four taps: red, green, blue and 0.
__attribute__((target("avx2"))) inline __m128i RgbSums(const uint8_t* p, const int16_t* w, int32_t groups,
                                                      __m256i spread) {
    __m256i acc = _mm256_setzero_si256();
    // Each group advances four RGB pixels (12 bytes) and 16 weights. The 16-byte load reads 4
    // bytes past the group, which is the + 4 in the constructor's bound.
    for (int32_t q = 0; q < groups; ++q, p += 12, w += 16) {
        // The -1 entries zero the high byte of each 16-bit value and the unused fourth pair, so
        // lane 3 always sums to 0.
        const __m256i px = _mm256_shuffle_epi8(
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), spread);
        // The pair multiply adds adjacent 16-bit products into 32-bit lanes: lane 0 is r0 w0 + r1
        // w1, lane 1 the green pair, lane 2 the blue pair.
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
    }
    // Adding the two halves joins pixels 0 and 1 with pixels 2 and 3 of every group.
    return _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
}

__attribute__((target("avx2"))) void HorizontalRGB(const uint8_t* src, uint8_t* out, size_t count,
                                                  const int32_t* pos, const int32_t* start, const int32_t* groups,
                                                  const int32_t* offset, const int32_t* divisor,
                                                  const int16_t* weights) {
    // Sixteen bytes in both halves; the low half takes pixels 0 and 1 of them, the high half pixels 2 and 3,
    // each as 16-bit pairs (r0 r1 g0 g1 b0 b1 0 0) ready for the pair multiply.
    const __m256i spread = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                            6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    // Two positions are finished together, one per 128-bit half.
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128i a = RgbSums(src + 3 * size_t(start[k]), weights + offset[k], groups[k], spread);
        const __m128i b = RgbSums(src + 3 * size_t(start[k + 1]), weights + offset[k + 1], groups[k + 1], spread);
        const int32_t da = divisor[k], db = divisor[k + 1];
        // a takes the low half and b the high half, each with its own divisor and clamp limit.
        const __m256i v = Finish8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1),
                                  _mm256_setr_m128(_mm_set1_ps(float(da)), _mm_set1_ps(float(db))),
                                  _mm256_setr_m128i(_mm_set1_epi32(256 * da - 1), _mm_set1_epi32(256 * db - 1)));
        // Both packs saturate, but the values are already 0..255. Position a's four values become
        // bytes 0 to 3 and b's become bytes 4 to 7, read back as pa and pb.
        const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        const __m128i bytes = _mm_packus_epi16(w16, w16);
        const int32_t pa = _mm_cvtsi128_si32(bytes), pb = _mm_extract_epi32(bytes, 1);
        // Only three bytes are copied, so the zero fourth byte never overwrites the next output
        // pixel.
        std::memcpy(out + 3 * size_t(pos[k]), &pa, 3);
        std::memcpy(out + 3 * size_t(pos[k + 1]), &pb, 3);
    }
    // Handles the last position when count is odd.
    for (; k < count; ++k) {
        const int32_t d = divisor[k];
        const __m128i v = Finish4(RgbSums(src + 3 * size_t(start[k]), weights + offset[k], groups[k], spread), _mm_set1_ps(float(d)), _mm_set1_epi32(256 * d - 1));
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(v, v), _mm_setzero_si128()));
        std::memcpy(out + 3 * size_t(pos[k]), &bytes, 3);
    }
}

__attribute__((target("avx2"))) void HorizontalGrey(const uint8_t* src, uint8_t* out, size_t count,
                                                   const int32_t* pos, const int32_t* start, const int32_t* groups,
                                                   const int32_t* offset, const int32_t* divisor,
                                                   const int16_t* weights) {
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* p = src + size_t(start[k]);
        const int16_t* w = weights + offset[k];
        __m128i acc = _mm_setzero_si128();
        // Eight grey pixels are widened to 16 bits per group; the pair multiply folds them into
        // four 32-bit partial sums.
        for (int32_t q = 0; q < groups[k]; ++q, p += 8, w += 8) {
            const __m128i px = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
        }
        // The two shuffle-adds leave the total of all four lanes in every lane, including lane 0,
        // which is stored.
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
        const int32_t d = divisor[k];
        const __m128i v = Finish4(acc, _mm_set1_ps(float(d)), _mm_set1_epi32(256 * d - 1));
        out[pos[k]] = uint8_t(_mm_cvtsi128_si32(v));
    }
}

// Eight outputs of one tap pair: the bytes of rows a and b interleaved and widened, against (wa, wb).
__attribute__((target("avx2"))) inline __m256i PairTimes(const uint8_t* a, const uint8_t* b, __m256i w) {
    // Interleaving gives a0 b0 a1 b1 and so on, so each 32-bit lane of w, holding (wa low, wb
    // high), yields a[t] wa + b[t] wb for eight columns.
    const __m128i ab = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
    return _mm256_madd_epi16(_mm256_cvtepu8_epi16(ab), w);
}

// pw[k] holds (w[2k], w[2k + 1]) as one 32-bit lane, pr[2k] and pr[2k + 1] their rows.
__attribute__((target("avx2"))) void Vertical(int n, const uint8_t* const* rows, const int32_t* weight, int taps,
                                             int32_t sum, const int32_t* pw, const uint8_t* const* pr, int pairs,
                                             uint8_t* out) {
    const __m256 d = _mm256_set1_ps(float(sum));
    const __m256i limit = _mm256_set1_epi32(256 * sum - 1);
    // The packs work inside each 128-bit half, leaving 32-bit chunks in the order a0 a1 a2 a3 (low
    // columns) then a0 a1 a2 a3 (high columns). This index list restores the order of columns t to
    // t + 31.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int t = 0;
    // 32 columns per step, in four independent accumulators of eight columns each.
    for (; t + 32 <= n; t += 32) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < pairs; ++k) {
            const __m256i w = _mm256_set1_epi32(pw[k]);
            const uint8_t* r0 = pr[2 * k] + t;
            const uint8_t* r1 = pr[2 * k + 1] + t;
            a0 = _mm256_add_epi32(a0, PairTimes(r0, r1, w));
            a1 = _mm256_add_epi32(a1, PairTimes(r0 + 8, r1 + 8, w));
            a2 = _mm256_add_epi32(a2, PairTimes(r0 + 16, r1 + 16, w));
            a3 = _mm256_add_epi32(a3, PairTimes(r0 + 24, r1 + 24, w));
        }
        const __m256i v01 = _mm256_packus_epi32(Finish8(a0, d, limit), Finish8(a1, d, limit));
        const __m256i v23 = _mm256_packus_epi32(Finish8(a2, d, limit), Finish8(a3, d, limit));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(v01, v23), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), bytes);
    }
    // Columns left after the 32-wide steps are done eight at a time.
    for (; t + 8 <= n; t += 8) {
        __m256i a = _mm256_setzero_si256();
        for (int k = 0; k < pairs; ++k) a = _mm256_add_epi32(a, PairTimes(pr[2 * k] + t, pr[2 * k + 1] + t, _mm256_set1_epi32(pw[k])));
        const __m256i v = Finish8(a, d, limit);
        const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + t), _mm_packus_epi16(w16, w16));
    }
    // The tail uses the unpaired rows and weights; the clamp and division give the same byte as
    // Finish8.
    for (; t < n; ++t) {
        int32_t acc = 0;
        for (int q = 0; q < taps; ++q) acc += weight[q] * int32_t(rows[q][t]);
        out[t] = uint8_t(std::clamp(acc, 0, 256 * sum - 1) / sum);
    }
}

// Eight bytes widened to 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i Widen8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Eight non-negative 32-bit values divided (truncated) by d in double precision, which is exact for them.
__attribute__((target("avx2"))) inline __m256i DivideExact(__m256i v, __m256d d) {
    const __m128i lo = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), d));
    const __m128i hi = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), d));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Eight 32-bit values in 0..255 stored as bytes.
__attribute__((target("avx2"))) inline void Store8(__m256i v, uint8_t* out) {
    const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w16, w16));
}

// Neighbours sit 3 bytes to each side, as in interleaved three-channel rows. Each row must be
// readable from 3 bytes before index 0 to 3 bytes past n - 1.
__attribute__((target("avx2"))) void Convolve(const uint8_t* const rows[3], int n, const int32_t k[9], int64_t divisor,
                                             uint8_t* out) {
    __m256i kv[9];
    for (int j = 0; j < 9; ++j) kv[j] = _mm256_set1_epi32(k[j]);
    const __m256d d = _mm256_set1_pd(double(divisor));
    const __m256i top = _mm256_set1_epi32(255);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i sum = _mm256_setzero_si256();
        for (int r = 0; r < 3; ++r) {
            const uint8_t* p = rows[r] + i;
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(Widen8(p - 3), kv[3 * r]));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(Widen8(p), kv[3 * r + 1]));
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(Widen8(p + 3), kv[3 * r + 2]));
        }
        // The result is the absolute sum divided and capped at 255, as in the tail. Example: sum
        // -300 with divisor 2 gives 150.
        __m256i v = _mm256_abs_epi32(sum);
        // A divisor of 1 skips the division; the quotient would be unchanged.
        if (divisor != 1) v = DivideExact(v, d);
        Store8(_mm256_min_epi32(v, top), out + i);
    }
    for (; i < n; ++i) {
        int32_t sum = 0;
        for (int r = 0; r < 3; ++r)
            sum += k[3 * r] * rows[r][i - 3] + k[3 * r + 1] * rows[r][i] + k[3 * r + 2] * rows[r][i + 3];
        out[i] = uint8_t(std::min<int64_t>((sum < 0 ? -int64_t(sum) : sum) / divisor, 255));
    }
}

// Four 64-bit values' low halves as four 32-bit lanes (a difference of two of them is exact in 32 bits
// whenever the true difference fits).
__attribute__((target("avx2"))) inline __m128i Low32(const int64_t* p) {
    // Little-endian order puts each 64-bit value's low half in dwords 0, 2, 4 and 6, which the
    // permute gathers.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
}

__attribute__((target("avx2"))) void Sharpen(const int64_t* colPre, const int64_t* rowPre, const int64_t* colSum,
                                            const uint8_t* own, int n, int lo, int hi, int64_t count, double factor,
                                            uint8_t* out) {
    const __m256d cnt = _mm256_set1_pd(double(count));
    const __m256d f = _mm256_set1_pd(factor);
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Low halves subtract modulo 2^32, so the result is right whenever the true difference
        // fits in 32 bits.
        const __m128i block = _mm_sub_epi32(Low32(colPre + i + hi), Low32(colPre + i - lo));
        const __m128i row = _mm_sub_epi32(Low32(rowPre + i + hi), Low32(rowPre + i - lo));
        int32_t o;
        // Copying the four bytes avoids an unaligned 32-bit read of own.
        std::memcpy(&o, own + i, 4);
        const __m128i v = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(o));
        const __m128i sum = _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(block, row), Low32(colSum + i)), v);
        // The window's mean, truncated: the sum is not negative and exact in double precision.
        const __m256d mean = _mm256_round_pd(_mm256_div_pd(_mm256_cvtepi32_pd(sum), cnt), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d vd = _mm256_cvtepi32_pd(v);
        // (v - mean) * factor + v in this order and without fusing, as the plain loop rounds it.
        __m256d r = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(vd, mean), f), vd);
        // Truncation toward zero matches std::trunc in the tail; the clamp to 0..255 then makes
        // the conversion and packs exact.
        r = _mm256_round_pd(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        r = _mm256_min_pd(_mm256_max_pd(r, zero), top);
        const __m128i b = _mm256_cvttpd_epi32(r);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(b, b), b));
        std::memcpy(out + i, &bytes, 4);
    }
    for (; i < n; ++i) {
        const int v = own[i];
        const int64_t sum = (colPre[i + hi] - colPre[i - lo]) - (rowPre[i + hi] - rowPre[i - lo]) - colSum[i] + v;
        const int64_t mean = sum / count;
        const double r = std::trunc(double(v - mean) * factor + v);
        // Out-of-range results saturate. Example: -7.0 becomes 0 and 300.0 becomes 255.
        out[i] = r <= 0 ? 0 : r >= 255 ? 255 : uint8_t(r);
    }
}

// Per-column truncated mean of count rows. The float path needs count no greater than
// kMaxExactDivisor, which MeanOfRows checks.
__attribute__((target("avx2"))) void MeanRows(const uint8_t* const* rows, int count, int n, uint8_t* out) {
    const __m256 d = _mm256_set1_ps(float(count));
    int t = 0;
    for (; t + 8 <= n; t += 8) {
        __m256i sum = _mm256_setzero_si256();
        for (int r = 0; r < count; ++r) sum = _mm256_add_epi32(sum, Widen8(rows[r] + t));
        // The mean of bytes is below 256 and the sum below 2^24: the float quotient truncates exactly.
        Store8(_mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), d)), out + t);
    }
    for (; t < n; ++t) {
        int32_t sum = 0;
        for (int r = 0; r < count; ++r) sum += rows[r][t];
        // Integer division truncates, matching the float quotient above.
        out[t] = uint8_t(sum / count);
    }
}

// frac is a fraction of 2^17. The arithmetic shift floors negative steps. Example: a = 10, b = 20,
// frac = 65536 gives 10 + 5 = 15.
__attribute__((target("avx2"))) void Lerp(const uint8_t* a, const uint8_t* b, int32_t frac, int n, uint8_t* out) {
    const __m256i f = _mm256_set1_epi32(frac);
    int t = 0;
    for (; t + 8 <= n; t += 8) {
        const __m256i va = Widen8(a + t);
        const __m256i step = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(Widen8(b + t), va), f), 17);
        // The plain loop keeps the low byte of the sum; so does this.
        const __m256i v = _mm256_and_si256(_mm256_add_epi32(va, step), _mm256_set1_epi32(255));
        Store8(v, out + t);
    }
    for (; t < n; ++t) out[t] = uint8_t(a[t] + (((b[t] - a[t]) * frac) >> 17));
}

}  // namespace

// Writes only the outputs listed in pos_. Outputs in rest_ are left for the caller's plain loop.
void HorizontalTaps::Run(const uint8_t* src, uint8_t* out) const {
    if (pos_.empty()) return;
    (channels_ == 3 ? HorizontalRGB : HorizontalGrey)(src, out, pos_.size(), pos_.data(), start_.data(),
                                                       groups_.data(), offset_.data(), divisor_.data(),
                                                       weights_.data());
}

// Returns false without writing when the divisor is out of range, there are no taps, or a weight
// does not fit 16 bits. The caller then uses its own path.
bool VerticalRow(int n, const uint8_t* const* rows, const int32_t* weight, int taps, int32_t sum, uint8_t* out) {
    if (sum <= 0 || sum > kMaxExactDivisor || taps <= 0) return false;
    for (int q = 0; q < taps; ++q)
        if (weight[q] < INT16_MIN || weight[q] > INT16_MAX) return false;
    // An odd last tap pairs with its own row at weight 0.
    const int pairs = (taps + 1) / 2;
    // Per-thread scratch that is reused between calls; it only grows, and its contents matter only
    // during this call.
    thread_local std::vector<int32_t> pw;
    thread_local std::vector<const uint8_t*> pr;
    pw.resize(size_t(pairs));
    pr.resize(2 * size_t(pairs));
    for (int k = 0; k < pairs; ++k) {
        const bool second = 2 * k + 1 < taps;
        const int32_t w0 = weight[2 * k], w1 = second ? weight[2 * k + 1] : 0;
        // Going through uint16_t keeps a negative weight's 16 bits without sign-extending into the
        // other half. Example: w0 = -3 and w1 = 5 pack to 0x0005FFFD.
        pw[size_t(k)] = int32_t(uint32_t(uint16_t(int16_t(w0))) | (uint32_t(uint16_t(int16_t(w1))) << 16));
        pr[2 * size_t(k)] = rows[2 * k];
        // Example: taps = 3 gives two pairs; the second is (w2, 0) over rows r2 and r2.
        pr[2 * size_t(k) + 1] = rows[second ? 2 * k + 1 : 2 * k];
    }
    Vertical(n, rows, weight, taps, sum, pw.data(), pr.data(), pairs, out);
    return true;
}

bool Convolve3x3(const uint8_t* above, const uint8_t* own, const uint8_t* below, int n, const int32_t k[9],
                 int64_t divisor, uint8_t* out) {
    // Rejects empty rows and divisors outside 1..INT32_MAX, so the plain path handles them.
    if (!Enabled() || divisor <= 0 || divisor > INT32_MAX || n <= 0) return false;
    int64_t reach = 0;
    // The largest possible absolute sum, given that pixels are at most 255. Example: nine weights
    // of 1 reach 2295. Staying within INT32_MAX keeps the 32-bit multiply-adds from overflowing.
    for (int j = 0; j < 9; ++j) reach += (k[j] < 0 ? -int64_t(k[j]) : k[j]) * 255;
    if (reach > INT32_MAX) return false;
    const uint8_t* rows[3] = {above, own, below};
    Convolve(rows, n, k, divisor, out);
    return true;
}

bool SharpenRun(const int64_t* colPre, const int64_t* rowPre, const int64_t* colSum, const uint8_t* own, int n,
                int lo, int hi, int64_t count, double factor, uint8_t* out) {
    // Limits count to INT32_MAX / 255 and needs a positive count for the division.
    if (!Enabled() || n <= 0 || count <= 0 || count > INT32_MAX / 255) return false;
    Sharpen(colPre, rowPre, colSum, own, n, lo, hi, count, factor, out);
    return true;
}

bool MeanOfRows(const uint8_t* const* rows, int count, int n, uint8_t* out) {
    if (!Enabled() || count <= 0 || count > kMaxExactDivisor) return false;
    MeanRows(rows, count, n, out);
    return true;
}

bool LerpRows(const uint8_t* a, const uint8_t* b, int32_t frac, int n, uint8_t* out) {
    // frac must be below 2^17, which also keeps (b - a) frac within 32 bits.
    if (!Enabled() || frac < 0 || frac >= (1 << 17)) return false;
    Lerp(a, b, frac, n, out);
    return true;
}

#else

// Without AVX2 every entry point reports false, so callers always take their plain loops.
bool MeanOfRows(const uint8_t* const*, int, int, uint8_t*) { return false; }

bool LerpRows(const uint8_t*, const uint8_t*, int32_t, int, uint8_t*) { return false; }

bool Convolve3x3(const uint8_t*, const uint8_t*, const uint8_t*, int, const int32_t*, int64_t, uint8_t*) {
    return false;
}

bool SharpenRun(const int64_t*, const int64_t*, const int64_t*, const uint8_t*, int, int, int, int64_t, double,
                uint8_t*) {
    return false;
}

// Writes nothing in this build.
void HorizontalTaps::Run(const uint8_t*, uint8_t*) const {}

bool VerticalRow(int, const uint8_t* const*, const int32_t*, int, int32_t, uint8_t*) { return false; }

#endif

}  // namespace tvx::simd
