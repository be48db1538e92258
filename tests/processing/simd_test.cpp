// The vector kernels against the plain loops they stand in for: the same bytes, always.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "image/img_bitmap.h"
#include "processing/img_proc.h"
#include "processing/resample.h"
#include "processing/simd.h"

namespace tvx {
namespace {

// Turns the vector kernels on or off for one scope, and back as they were.
class SimdScope {
public:
    explicit SimdScope(bool on) : was_(simd::Enabled()) { simd::SetEnabled(on); }
    ~SimdScope() { simd::SetEnabled(was_); }

private:
    bool was_;
};

bool VectorsAvailable() {
    SimdScope on(true);
    return simd::Enabled();
}

void Randomise(TImgBitmap& img, std::mt19937& rng, bool smooth) {
    std::uniform_int_distribution<int> byte(0, 255), step(-12, 12);
    for (int y = 0; y < img.Height(); ++y) {
        uint8_t* p = img.Scanline(y);
        const int n = img.Width() * (img.PixelFormat() == px24RGB ? 3 : 1);
        // Noise has every value next to every other; smooth content has long runs near the clamps too.
        int v = byte(rng);
        for (int t = 0; t < n; ++t) p[t] = uint8_t(smooth ? (v = std::clamp(v + step(rng), 0, 255)) : byte(rng));
    }
}

std::string Bytes(const TImgBitmap& img) {
    std::string s;
    const int n = img.Width() * (img.PixelFormat() == px24RGB ? 3 : 1);
    for (int y = 0; y < img.Height(); ++y) s.append(reinterpret_cast<const char*>(img.Scanline(y)), size_t(n));
    return s;
}

// Where two byte strings first differ (-1: nowhere), so that a failure says where rather than printing both.
long FirstDifference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return long(i);
    return a.size() == b.size() ? -1 : long(n);
}

// The resampled picture's bytes, the alpha channel's after the colour ones.
std::string Resampled(const TImgBitmap& src, int w, int h, TResampleFilter filter, bool vector) {
    SimdScope scope(vector);
    TImgBitmap copy, dst;
    copy.Assign(src);
    dst.Allocate(w, h, px24RGB);
    ResampleImage(copy, dst, filter);
    std::string bytes = Bytes(dst);
    if (dst.HasAlphaChannel()) bytes += "alpha" + Bytes(*dst.AlphaChannel());
    return bytes;
}

TEST(SimdResample, VectorAndPlainGiveTheSameBytes) {
    if (!VectorsAvailable()) GTEST_SKIP() << "this processor or build has no vector kernels";
    std::mt19937 rng(7);
    const TResampleFilter filters[] = {rfTriangle, rfHermite, rfBell,    rfBSpline, rfLanczos3,
                                       rfMitchell, rfNearest,  rfLinear, rfFastLinear};
    const int widths[] = {1, 2, 3, 7, 17, 255};
    int compared = 0;
    for (const int w : widths)
        for (const int h : {1, 3, 17}) {
            TImgBitmap src(w, h, px24RGB);
            Randomise(src, rng, w % 2 == 1);
            // Every other source carries an alpha channel, which takes the one-channel kernel.
            if ((w + h) % 2 == 0) {
                Randomise(*src.AlphaChannel(), rng, false);  // created on first use
            }
            // Shrinks (a few taps to a great many), the same size, and enlargements.
            const std::pair<int, int> boxes[] = {{1, 1}, {std::max(1, w / 3), std::max(1, h / 2)}, {w, h},
                                                 {w * 2 + 1, h + 5}, {w * 7, h * 3}};
            for (const TResampleFilter f : filters)
                for (const auto& [bw, bh] : boxes) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(bw) + "x" +
                                 std::to_string(bh) + " filter " + std::to_string(int(f)));
                    ASSERT_EQ(FirstDifference(Resampled(src, bw, bh, f, false), Resampled(src, bw, bh, f, true)), -1);
                    ++compared;
                }
        }
    EXPECT_GT(compared, 0);
}

// Sources in other pixel formats reach the same kernels: 1-bit pictures as one grey channel, the others
// through a colour copy.
TEST(SimdResample, OtherPixelFormatsGiveTheSameBytes) {
    if (!VectorsAvailable()) GTEST_SKIP() << "this processor or build has no vector kernels";
    std::mt19937 rng(3);
    for (const TPixelFormat format : {px1g, px8g, px8p, px16g, pxCMYK})
        for (const int w : {3, 17, 255}) {
            TImgBitmap src(w, 13, px24RGB);
            Randomise(src, rng, true);
            src.SetPixelFormat(format);
            for (const TResampleFilter f : {rfLanczos3, rfBSpline, rfTriangle, rfFastLinear})
                for (const auto& [bw, bh] : {std::pair{w / 2 + 1, 5}, std::pair{w * 3, 40}}) {
                    SCOPED_TRACE(std::to_string(int(format)) + " " + std::to_string(w) + " filter " + std::to_string(int(f)));
                    ASSERT_EQ(FirstDifference(Resampled(src, bw, bh, f, false), Resampled(src, bw, bh, f, true)), -1);
                }
        }
}

// A photo-sized shrink walks the kernels' long paths (many taps, many groups, strips of columns).
TEST(SimdResample, LargeShrinkGivesTheSameBytes) {
    if (!VectorsAvailable()) GTEST_SKIP() << "this processor or build has no vector kernels";
    std::mt19937 rng(11);
    TImgBitmap src(1531, 1023, px24RGB);
    Randomise(src, rng, true);
    for (const TResampleFilter f : {rfLanczos3, rfMitchell, rfTriangle, rfFastLinear}) {
        SCOPED_TRACE(int(f));
        EXPECT_EQ(FirstDifference(Resampled(src, 401, 267, f, false), Resampled(src, 401, 267, f, true)), -1);
    }
}

// An operation of the processing object on a copy of src, with the vector kernels on or off.
template <class Op>
std::string Processed(const TImgBitmap& src, bool vector, Op op) {
    SimdScope scope(vector);
    TImgBitmap img;
    img.Assign(src);
    TImgProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedImgBitmap(&img);
    op(proc);
    return Bytes(img);
}

// Every preset and kernels with large, negative and odd divisors; sharpen with windows from none to wider
// than the picture; on odd sizes, noise and smooth content.
TEST(SimdNeighbourhood, ConvolutionAndSharpenGiveTheSameBytes) {
    if (!VectorsAvailable()) GTEST_SKIP() << "this processor or build has no vector kernels";
    std::mt19937 rng(5);
    std::vector<TConvolutionKernel> kernels;
    for (int p = 0; p < PresetCount(); ++p) kernels.push_back(PresetKernel(p));
    TConvolutionKernel big{};
    for (int j = 0; j < 9; ++j) big.k[j] = (j % 2 ? -1 : 1) * 90000 * (j + 1);
    big.divisor = 7;
    kernels.push_back(big);
    big.divisor = -3;
    kernels.push_back(big);
    TConvolutionKernel huge = big;  // sums beyond 32 bits: the plain loop's
    huge.k[4] = 2000000000;
    huge.divisor = 1000;
    kernels.push_back(huge);
    for (const int w : {1, 2, 3, 7, 17, 255})
        for (const int h : {1, 2, 9}) {
            TImgBitmap src(w, h, px24RGB);
            Randomise(src, rng, w % 2 == 0);
            for (size_t k = 0; k < kernels.size(); ++k) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " kernel " + std::to_string(k));
                auto op = [&](TImgProc& p) { p.ApplyFilter(kernels[k]); };
                ASSERT_EQ(FirstDifference(Processed(src, false, op), Processed(src, true, op)), -1);
            }
            for (const int window : {0, 1, 3, 4, 7, 21, 600})
                for (const int amount : {-35, 5, 10, 100}) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " sharpen " + std::to_string(amount) +
                                 " window " + std::to_string(window));
                    auto op = [&](TImgProc& p) { p.Sharpen(amount, window); };
                    ASSERT_EQ(FirstDifference(Processed(src, false, op), Processed(src, true, op)), -1);
                }
        }
}

// The kernels' quotient: the float division truncated, against the integer one, over every value a
// finished sum can take for every divisor up to 1024, and the edges of the largest ones taken.
TEST(SimdResample, FloatQuotientIsTheIntegerOne) {
    auto check = [](int32_t d, int32_t a) { return int32_t(float(a) / float(d)) == a / d; };
    for (int32_t d = 1; d <= 1024; ++d)
        for (int32_t a = 0; a < 256 * d; ++a)
            if (!check(d, a)) FAIL() << a << " / " << d;
    for (int32_t d = simd::kMaxExactDivisor - 64; d <= simd::kMaxExactDivisor; ++d)
        for (int32_t q = 0; q < 256; ++q)
            for (int32_t a : {q * d, q * d + 1, q * d + d - 1})
                if (a < 256 * d && !check(d, a)) FAIL() << a << " / " << d;
}

}  // namespace
}  // namespace tvx
