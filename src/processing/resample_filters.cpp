// The filtering resamplers behind the one filter argument: the separable contributor resampler with its
// eight kernels, the fast linear/box resampler, the area-interpolating bilinear/bicubic resampler, the
// black/white projections, the 1-bit paths and the alpha pass; and the two TImgProc entry points.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "common/numeric.h"
#include "processing/img_proc.h"
#include "processing/resample.h"
#include "processing/simd.h"

namespace tvx {

namespace {

// ---------------------------------------------------------------- small helpers

class Progress {
public:
    Progress(TImgProc* sender, const TResampleProgress* fn)
        : sender_(sender), fn_(fn && *fn ? fn : nullptr), threads_(sender ? sender->ResampleThreads : 1) {}
    void operator()(int percent) const {
        if (fn_) (*fn_)(sender_, percent);
    }
    bool Active() const { return fn_ != nullptr; }
    // Threads a pass may split its rows over: one while progress is reported, whose sequence is row order.
    int Threads() const { return fn_ ? 1 : std::max(threads_, 1); }

private:
    TImgProc* sender_;
    const TResampleProgress* fn_;
    int threads_;
};

// Runs work(begin, end) over [0, n) in up to `threads` contiguous parts at once, the last part on the
// calling thread. Parts never share an output row or column, so the result is the same for any count.
template <class Work>
void ParallelParts(int n, int threads, int minPerPart, const Work& work) {
    const int parts = std::clamp(minPerPart > 0 ? n / minPerPart : n, 1, std::max(threads, 1));
    if (parts <= 1) {
        work(0, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(size_t(parts) - 1);
    for (int p = 0; p + 1 < parts; ++p)
        pool.emplace_back([&work, n, parts, p] { work(int(int64_t(n) * p / parts), int(int64_t(n) * (p + 1) / parts)); });
    work(int(int64_t(n) * (parts - 1) / parts), n);
    for (std::thread& t : pool) t.join();
}

const Progress kNoProgress(nullptr, nullptr);

// Round half to even (the default rounding mode), as every weight and size here is rounded.
inline double RoundEven(double v) { return std::nearbyint(v); }


inline bool IsContributorFilter(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }
inline bool IsProjection(TResampleFilter f) { return f == rfProjectBW || f == rfProjectWB; }

// A 1-bit row as bytes, 255 per set bit and 0 per clear bit.
void UnpackBits(const uint8_t* row, int width, uint8_t* out) {
    for (int x = 0; x < width; ++x) out[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
}

inline bool BitAt(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

// Writes one computed row of C-channel bytes into a destination row: as it is, or (C = 1 into a px24RGB
// destination) as grey in all three channels.
template <int C, bool Grey>
inline void StoreRow(const uint8_t* values, int width, uint8_t* out) {
    if constexpr (Grey) {
        for (int x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = values[x];
    } else {
        std::memcpy(out, values, size_t(width) * C);
    }
}

// ---------------------------------------------------------------- kernels of the contributor resampler

double KernelTriangle(double x) {
    const double ax = std::fabs(x);
    return ax < 1.0 ? 1.0 - ax : 0.0;
}

double KernelHermite(double x) {
    const double ax = std::fabs(x);
    return ax < 1.0 ? (2.0 * ax - 3.0) * (x * x) + 1.0 : 0.0;
}

double KernelBell(double x) {
    const double ax = std::fabs(x);
    if (ax < 0.5) return 0.75 - x * x;
    if (ax < 1.5) {
        const double t = ax - 1.5;
        return 0.5 * (t * t);
    }
    return 0.0;
}

double KernelBSpline(double x) {
    const double ax = std::fabs(x);
    if (ax < 1.0) return 0.5 * (ax * ax * ax) - x * x + 2.0 / 3.0;
    if (ax < 2.0) {
        const double t = 2.0 - ax;
        return (t * t * t) / 6.0;
    }
    return 0.0;
}

double Sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = x * M_PI;
    return std::sin(px) / px;
}

double KernelLanczos3(double x) { return std::fabs(x) < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0; }

double KernelMitchell(double x) {
    const double ax = std::fabs(x);
    const double xx = x * x;
    if (ax < 1.0) return (7.0 * (ax * xx) - 12.0 * xx + 16.0 / 3.0) / 6.0;
    if (ax < 2.0) return (-7.0 / 3.0 * (ax * xx) + 12.0 * xx - 20.0 * ax + 32.0 / 3.0) / 6.0;
    return 0.0;
}

// Open at -0.5, closed at +0.5, so a sample exactly between two pixels belongs to one of them.
double KernelBox(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double KernelLinear(double x) {
    if (x >= -1.0 && x < 0.0) return x + 1.0;
    if (x >= 0.0 && x < 1.0) return 1.0 - x;
    return 0.0;
}

struct Kernel {
    double (*fn)(double);
    double support;
};

Kernel KernelOf(TResampleFilter f) {
    switch (f) {
        case rfTriangle: return {KernelTriangle, 1.0};
        case rfHermite: return {KernelHermite, 1.0};
        case rfBell: return {KernelBell, 1.5};
        case rfBSpline: return {KernelBSpline, 2.0};
        case rfLanczos3: return {KernelLanczos3, 3.0};
        case rfMitchell: return {KernelMitchell, 2.0};
        // The box is visited over a support of 1.0; it is zero beyond 0.5 anyway.
        case rfNearest: return {KernelBox, 1.0};
        default: return {KernelLinear, 1.0};
    }
}

// ---------------------------------------------------------------- contributor resampler

// Pairs (source index, weight on a scale of 256) of each destination position; position i owns
// [first[i], first[i + 1]). sum[i] is the sum of its weights.
struct Contributors {
    std::vector<int32_t> first, index, weight, sum;
};

inline int32_t MirrorIndex(int64_t j, int n) {
    if (j < 0) j = -j;
    if (j >= n) j = 2 * int64_t(n) - 1 - j;
    return int32_t(std::clamp<int64_t>(j, 0, n - 1));
}

Contributors BuildContributors(int srcN, int dstN, const Kernel& k) {
    Contributors c;
    c.first.reserve(size_t(dstN) + 1);
    c.sum.reserve(size_t(dstN));
    c.first.push_back(0);
    const double scale =
        (srcN == 1 || dstN == 1) ? double(dstN) / double(srcN) : double(dstN - 1) / double(srcN - 1);
    for (int i = 0; i < dstN; ++i) {
        const double m = double(i) / scale;
        const size_t start = c.index.size();
        int32_t sum = 0;
        auto add = [&](int64_t j, double w) {
            const int32_t wt = int32_t(RoundEven(w));
            if (wt == 0) return;
            c.index.push_back(MirrorIndex(j, srcN));
            c.weight.push_back(wt);
            sum += wt;
        };
        if (scale < 1.0) {
            const double w = k.support / scale;
            const double f = 1.0 / scale;
            const int64_t lo = int64_t(std::floor(m - w)), hi = int64_t(std::ceil(m + w));
            for (int64_t j = lo; j <= hi; ++j) add(j, k.fn((m - double(j)) / f) * 256.0 / f);
        } else {
            const double w = k.support;
            const int64_t lo = int64_t(std::floor(m - w)), hi = int64_t(std::ceil(m + w));
            for (int64_t j = lo; j <= hi; ++j) add(j, k.fn(m - double(j)) * 256.0);
        }
        if (c.index.size() == start) {
            // A shrink by more than about 512 rounds every weight to 0, which would make the pixel black;
            // take the source pixel under the centre instead.
            c.index.push_back(MirrorIndex(int64_t(std::floor(m + 0.5)), srcN));
            c.weight.push_back(256);
            sum = 256;
        }
        c.sum.push_back(sum);
        c.first.push_back(int32_t(c.index.size()));
    }
    return c;
}

inline uint8_t FinishContribution(int32_t acc, int32_t sum) {
    if (sum != 0) return Clamp255(acc / sum);
    return Clamp255(int64_t(uint32_t(acc) >> 8));
}

// The two passes of the contributor resampler from a srcW x srcH image of C-channel bytes into dstW x dstH:
// the horizontal pass row by row into a dstW x srcH work image, then the vertical pass from it.
template <int C>
class ContributorPasses {
public:
    ContributorPasses(int srcW, int srcH, int dstW, int dstH, TResampleFilter filter)
        : srcH_(srcH), dstW_(dstW), dstH_(dstH), vector_(simd::Enabled()) {
        const Kernel kernel = KernelOf(filter);
        cx_ = BuildContributors(srcW, dstW, kernel);
        cy_ = BuildContributors(srcH, dstH, kernel);
        // The vector kernel takes the positions it computes exactly; the plain loop does the rest (all of
        // them without the kernel).
        if (vector_) {
            taps_.emplace(C, srcW, dstW, cx_.first.data(), cx_.index.data(), cx_.weight.data(), cx_.sum.data());
        } else {
            all_.resize(size_t(dstW));
            for (int i = 0; i < dstW; ++i) all_[size_t(i)] = i;
        }
    }

    // One source row s into one work row out.
    void Horizontal(const uint8_t* s, uint8_t* out) const {
        if (vector_) taps_->Run(s, out);
        for (const int32_t i : vector_ ? taps_->Rest() : all_) {
            int32_t acc[C] = {};
            for (int32_t n = cx_.first[i]; n < cx_.first[i + 1]; ++n) {
                const int32_t w = cx_.weight[n];
                const uint8_t* p = s + size_t(cx_.index[n]) * C;
                for (int c = 0; c < C; ++c) acc[c] += w * int32_t(p[c]);
            }
            for (int c = 0; c < C; ++c) out[size_t(i) * C + c] = FinishContribution(acc[c], cx_.sum[i]);
        }
    }

    // The vertical pass from the finished work image into dst (C channels, or grey into px24RGB when Grey).
    // It goes column by column; strips of columns keep the reads row-wise and the progress sequence
    // unchanged. Progress continues from the horizontal pass's srcH rows at k per cent a step.
    template <bool Grey>
    void Vertical(const TImgBitmap& work, TImgBitmap& dst, const Progress& progress, double k) const {
        constexpr int kStrip = 256;
        const int dstW = dstW_, srcH = srcH_;
        std::vector<const uint8_t*> wrow(static_cast<size_t>(srcH));
        for (int r = 0; r < srcH; ++r) wrow[size_t(r)] = work.Scanline(r);
        const int strips = (dstW + kStrip - 1) / kStrip;
        ParallelParts(strips, progress.Threads(), 1, [&](int s0, int s1) {
            std::vector<int32_t> acc(size_t(kStrip) * C);
            std::vector<uint8_t> part(size_t(kStrip) * C);
            std::vector<const uint8_t*> tapRows;
            for (int x0 = s0 * kStrip; x0 < std::min(dstW, s1 * kStrip); x0 += kStrip) {
                const int x1 = std::min(dstW, x0 + kStrip);
                const int n = (x1 - x0) * C;
                for (int y = 0; y < dstH_; ++y) {
                    const int32_t q0 = cy_.first[y], taps = cy_.first[y + 1] - q0;
                    bool done = false;
                    if (vector_) {
                        tapRows.resize(size_t(taps));
                        for (int32_t q = 0; q < taps; ++q)
                            tapRows[size_t(q)] = wrow[size_t(cy_.index[q0 + q])] + size_t(x0) * C;
                        done = simd::VerticalRow(n, tapRows.data(), &cy_.weight[size_t(q0)], taps, cy_.sum[y],
                                                 part.data());
                    }
                    if (!done) {
                        std::fill(acc.begin(), acc.begin() + n, 0);
                        for (int32_t q = q0; q < q0 + taps; ++q) {
                            const int32_t w = cy_.weight[q];
                            const uint8_t* p = wrow[size_t(cy_.index[q])] + size_t(x0) * C;
                            for (int t = 0; t < n; ++t) acc[size_t(t)] += w * int32_t(p[t]);
                        }
                        for (int t = 0; t < n; ++t) part[size_t(t)] = FinishContribution(acc[size_t(t)], cy_.sum[y]);
                    }
                    uint8_t* out = dst.Scanline(y) + size_t(x0) * (Grey ? 3 : C);
                    StoreRow<C, Grey>(part.data(), x1 - x0, out);
                }
                if (progress.Active())
                    for (int x = x0; x < x1; ++x) progress(int(k * double(srcH + x + 1)));
            }
        });
    }

private:
    int srcH_, dstW_, dstH_;
    bool vector_;
    Contributors cx_, cy_;
    std::optional<simd::HorizontalTaps> taps_;
    std::vector<int32_t> all_;
};

// Fills dst (C channels, or grey into px24RGB when Grey) with the one pixel of a 1 x 1 source: nothing to
// weigh, and every destination pixel is that pixel (rather than left unwritten).
template <int C, bool Grey>
void FillWithPixel(const uint8_t* p, TImgBitmap& dst) {
    std::vector<uint8_t> line(size_t(dst.Width()) * C);
    for (int x = 0; x < dst.Width(); ++x) std::memcpy(&line[size_t(x) * C], p, C);
    for (int y = 0; y < dst.Height(); ++y) StoreRow<C, Grey>(line.data(), dst.Width(), dst.Scanline(y));
}

// Resamples a srcW x srcH image of C-channel bytes, whose rows rowOf(y) yields, into dst (C channels, or
// grey into px24RGB when Grey). Horizontal pass into a dstW x srcH work image, then the vertical pass.
template <int C, bool Grey, class RowOf>
void ContributorResample(int srcW, int srcH, RowOf rowOf, TImgBitmap& dst, TResampleFilter filter,
                         const Progress& progress) {
    const int dstW = dst.Width(), dstH = dst.Height();
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return;
    if (srcW == 1 && srcH == 1) {
        FillWithPixel<C, Grey>(rowOf(0), dst);
        return;
    }
    const ContributorPasses<C> passes(srcW, srcH, dstW, dstH, filter);
    const double k = 100.0 / (double(dstW) + double(srcH) + 0.5);
    TImgBitmap work(dstW, srcH, C == 3 ? px24RGB : px8g);
    ParallelParts(srcH, progress.Threads(), 64, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            passes.Horizontal(rowOf(r), work.Scanline(r));
            progress(int(k * double(r + 1)));
        }
    });
    passes.template Vertical<Grey>(work, dst, progress, k);
}

// ---------------------------------------------------------------- fast linear / box resampler

constexpr int32_t kFracOne = 131072;  // 17-bit fractions

inline uint8_t Lerp17(int32_t a, int32_t b, int32_t frac) { return uint8_t(a + (((b - a) * frac) >> 17)); }

// Per destination column of the fast resampler: first source column, 17-bit fraction and, for the box,
// the last source column of the range.
struct FastColumns {
    std::vector<int32_t> q, frac, last;
};

FastColumns BuildFastColumns(int srcW, int dstW, double xs) {
    FastColumns f;
    f.q.resize(size_t(dstW));
    f.frac.resize(size_t(dstW));
    f.last.resize(size_t(dstW));
    for (int i = 0; i < dstW; ++i) {
        const double pos = double(i) / xs;
        const int32_t q = std::min(int32_t(pos), int32_t(srcW - 1));
        f.q[size_t(i)] = q;
        f.frac[size_t(i)] = int32_t((pos - double(q)) * double(kFracOne));
        const int32_t last = int32_t(double(std::min(i + 1, dstW - 1)) / xs + 1e-10);
        f.last[size_t(i)] = std::clamp(last, q, int32_t(srcW - 1));
    }
    return f;
}

// The fast linear / box resampler on C-channel bytes: linear interpolation along a magnified axis, box
// means along a shrunk one.
// The same-size copy is the caller's business.
template <int C, class RowOf>
void FastLinearResample(int srcW, int srcH, RowOf rowOf, TImgBitmap& dst, const Progress& progress) {
    const int dstW = dst.Width(), dstH = dst.Height();
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return;
    const double xs = double(dstW) / double(srcW), ys = double(dstH) / double(srcH);
    const FastColumns fc = BuildFastColumns(srcW, dstW, xs);
    const double k = 100.0 / (double(srcH) + double(dstH) + 0.5);

    TImgBitmap work(dstW, srcH, C == 3 ? px24RGB : px8g);
    for (int r = 0; r < srcH; ++r) {
        progress(int(k * double(r)));
        const uint8_t* s = rowOf(r);
        uint8_t* out = work.Scanline(r);
        if (xs > 1.0) {
            for (int i = 0; i < dstW; ++i) {
                const int32_t q = fc.q[size_t(i)];
                const uint8_t* a = s + size_t(q) * C;
                const uint8_t* b = s + size_t(std::min(q + 1, srcW - 1)) * C;
                for (int c = 0; c < C; ++c) out[size_t(i) * C + c] = Lerp17(a[c], b[c], fc.frac[size_t(i)]);
            }
        } else {
            for (int i = 0; i < dstW; ++i) {
                const int32_t q = fc.q[size_t(i)], last = fc.last[size_t(i)];
                int64_t sum[C] = {};
                for (int32_t x = q; x <= last; ++x)
                    for (int c = 0; c < C; ++c) sum[c] += s[size_t(x) * C + c];
                const int64_t count = last - q + 1;
                for (int c = 0; c < C; ++c) out[size_t(i) * C + c] = uint8_t(sum[c] / count);
            }
        }
    }

    const int n = dstW * C;
    std::vector<int64_t> sum;
    std::vector<const uint8_t*> rows;
    if (!(ys > 1.0)) sum.resize(size_t(n));
    for (int j = 0; j < dstH; ++j) {
        progress(int(k * double(srcH + j)));
        uint8_t* out = dst.Scanline(j);
        const double pos = double(j) / ys;
        if (ys > 1.0) {
            const int32_t h = std::min(int32_t(pos), int32_t(srcH - 1));
            const int32_t f = int32_t((pos - double(h)) * double(kFracOne));
            const uint8_t* a = work.Scanline(h);
            const uint8_t* b = work.Scanline(h + 1 < srcH ? h + 1 : h);
            if (simd::LerpRows(a, b, f, n, out)) continue;
            for (int t = 0; t < n; ++t) out[t] = Lerp17(a[t], b[t], f);
        } else {
            const int32_t r0 = std::min(int32_t(pos), int32_t(srcH - 1));
            const int32_t r1 =
                std::clamp(int32_t(double(std::min(j + 1, dstH - 1)) / ys), r0, int32_t(srcH - 1));
            rows.clear();
            for (int32_t r = r0; r <= r1; ++r) rows.push_back(work.Scanline(r));
            if (simd::MeanOfRows(rows.data(), int(rows.size()), n, out)) continue;
            std::fill(sum.begin(), sum.end(), 0);
            for (int32_t r = r0; r <= r1; ++r) {
                const uint8_t* a = work.Scanline(r);
                for (int t = 0; t < n; ++t) sum[size_t(t)] += a[t];
            }
            const int64_t count = r1 - r0 + 1;
            for (int t = 0; t < n; ++t) out[t] = uint8_t(sum[size_t(t)] / count);
        }
    }
}

// Copies the rows of a same-size image (the fast resampler's shortcut for an alpha channel, where Assign
// would also carry flags that belong to the container).
void CopyRows(const TImgBitmap& src, TImgBitmap& dst) {
    const size_t len = size_t(std::min(src.RowLength(), dst.RowLength()));
    const int rows = std::min(src.Height(), dst.Height());
    for (int y = 0; y < rows; ++y) std::memcpy(dst.Scanline(y), src.Scanline(y), len);
}

// ---------------------------------------------------------------- area-interpolating resampler

// One piece of a destination pixel's footprint cut by source pixel boundaries, along one axis.
struct Piece {
    int32_t src;     // source pixel the piece lies in
    int32_t dst;     // destination pixel it belongs to
    double length;   // in source pixels; 0 (or a hair below) where two boundaries meet
    double frac;     // position of the piece's end within its source pixel
    bool endsDst;    // ends at a destination boundary
};

// The sweep over one axis: boundaries of source pixels at 1, 2, ... and of destination pixels at g, 2g, ...
// in one merged order, a destination boundary winning when the two are within 0.0001.
class PieceSweep {
public:
    PieceSweep(int srcN, int dstN, double g) : srcN_(srcN), g_(g) {}
    Piece Next() {
        Piece pc;
        pc.src = std::min(s_, srcN_ - 1);
        pc.dst = di_;
        if (double(s_ + 1) + 0.0001 < d_ + g_) {
            pc.length = double(s_ + 1) - p_;
            pc.frac = 1.0;
            pc.endsDst = false;
            ++s_;
        } else {
            d_ += g_;
            pc.length = d_ - p_;
            pc.frac = d_ - double(s_);
            pc.endsDst = true;
            ++di_;
        }
        p_ += pc.length;
        return pc;
    }

private:
    int srcN_;
    double g_;
    int s_ = 0, di_ = 0;
    double d_ = 0.0, p_ = 0.0;
};

// Cubic convolution with a = -1.
inline double CubicW(double t) {
    const double a = std::fabs(t);
    if (a <= 1.0) return a * a * a - 2.0 * (t * t) + 1.0;
    if (a < 2.0) return -(a * a * a) + 5.0 * (t * t) - 8.0 * a + 4.0;
    return 0.0;
}

struct CubicWeights {
    double w[4];
    explicit CubicWeights(double t) : w{CubicW(t + 1.0), CubicW(t), CubicW(t - 1.0), CubicW(t - 2.0)} {}
    double operator()(double a, double b, double c, double d) const {
        const double v = a * w[0] + b * w[1] + c * w[2] + d * w[3];
        return v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v;
    }
};

// A horizontal piece with its source neighbours (clamped at the edges) and its cubic weights.
struct HPiece {
    int32_t dst, cur, left, right, right2;
    double length, k;
    CubicWeights cw;
};

// The rows around the current source row (clamped at the edges) and the vertical piece being added.
struct VPiece {
    const uint8_t *above, *cur, *below, *below2;
    double length, f;
    CubicWeights cw;
};

// Adds one vertical piece of one source row to the destination row's accumulators, M = horizontal piece
// length x vertical piece length times the piece's value; Mode 0 magnifies both axes, 1 only x, 2 only y,
// 3 neither.
template <bool Cubic, int Mode>
void AccumulatePiece(const std::vector<HPiece>& hp, const VPiece& v, double* acc) {
    const double F = v.f;
    const uint8_t *above = v.above, *cur = v.cur, *below = v.below, *below2 = v.below2;
    for (const HPiece& h : hp) {
        const double M = h.length * v.length;
        const double K = h.k;
        double* a = acc + size_t(h.dst) * 3;
        const size_t xc = size_t(h.cur) * 3, xl = size_t(h.left) * 3, xr = size_t(h.right) * 3,
                     xr2 = size_t(h.right2) * 3;
        for (size_t c = 0; c < 3; ++c) {
            double value;
            if constexpr (Mode == 3) {
                value = cur[xc + c];
            } else if constexpr (!Cubic && Mode == 0) {
                value = (1.0 - F) * ((1.0 - K) * cur[xc + c] + K * cur[xr + c]) +
                        F * ((1.0 - K) * below[xc + c] + K * below[xr + c]);
            } else if constexpr (!Cubic && Mode == 1) {
                value = (1.0 - K) * cur[xc + c] + K * cur[xr + c];
            } else if constexpr (!Cubic && Mode == 2) {
                value = (1.0 - F) * cur[xc + c] + F * below[xc + c];
            } else if constexpr (Mode == 0) {
                auto rowK = [&](const uint8_t* r) {
                    return std::trunc(h.cw(r[xl + c], r[xc + c], r[xr + c], r[xr2 + c]));
                };
                value = v.cw(rowK(above), rowK(cur), rowK(below), rowK(below2));
            } else if constexpr (Mode == 1) {
                value = h.cw(cur[xl + c], cur[xc + c], cur[xr + c], cur[xr2 + c]);
            } else {
                value = v.cw(above[xc + c], cur[xc + c], below[xc + c], below2[xc + c]);
            }
            a[c] += M * value;
        }
    }
}

using AccumulateFn = void (*)(const std::vector<HPiece>&, const VPiece&, double*);

// Bicubic magnification of both axes: a source row's horizontal cubic values (one per piece and channel)
// do not depend on the vertical piece, and a few source rows serve many destination rows, so each is
// computed once and kept while the sweep needs it. The sums are the same numbers in the same order as
// AccumulatePiece<true, 0> adds them.
class CubicRows {
public:
    CubicRows(TImgBitmap& src, const std::vector<HPiece>& hp) : src_(src), hp_(hp) {}

    void Accumulate(int32_t y, const VPiece& v, double* acc) {
        const int32_t last = src_.Height() - 1;
        const double* above = Row(std::max(y - 1, 0));
        const double* cur = Row(y);
        const double* below = Row(std::min(y + 1, last));
        const double* below2 = Row(std::min(y + 2, last));
        for (size_t j = 0; j < hp_.size(); ++j) {
            const HPiece& h = hp_[j];
            const double M = h.length * v.length;
            double* a = acc + size_t(h.dst) * 3;
            for (size_t c = 0; c < 3; ++c) {
                const size_t t = j * 3 + c;
                a[c] += M * v.cw(above[t], cur[t], below[t], below2[t]);
            }
        }
    }

private:
    // The sweep only moves down, and at most four rows are in use at a time.
    static constexpr size_t kSlots = 5;

    const double* Row(int32_t y) {
        for (Slot& s : slots_)
            if (s.row == y) return s.values.data();
        Slot& s = slots_[next_];
        next_ = (next_ + 1) % kSlots;
        s.row = y;
        s.values.resize(hp_.size() * 3);
        const uint8_t* r = src_.Scanline(y);
        for (size_t j = 0; j < hp_.size(); ++j) {
            const HPiece& h = hp_[j];
            const size_t xc = size_t(h.cur) * 3, xl = size_t(h.left) * 3, xr = size_t(h.right) * 3,
                         xr2 = size_t(h.right2) * 3;
            for (size_t c = 0; c < 3; ++c)
                s.values[j * 3 + c] = std::trunc(h.cw(r[xl + c], r[xc + c], r[xr + c], r[xr2 + c]));
        }
        return s.values.data();
    }

    struct Slot {
        int32_t row = -1;
        std::vector<double> values;
    };
    TImgBitmap& src_;
    const std::vector<HPiece>& hp_;
    Slot slots_[kSlots];
    size_t next_ = 0;
};

AccumulateFn AccumulatorFor(bool cubic, int mode) {
    static constexpr AccumulateFn linear[4] = {AccumulatePiece<false, 0>, AccumulatePiece<false, 1>,
                                               AccumulatePiece<false, 2>, AccumulatePiece<false, 3>};
    static constexpr AccumulateFn cubics[4] = {AccumulatePiece<true, 0>, AccumulatePiece<true, 1>,
                                               AccumulatePiece<true, 2>, AccumulatePiece<true, 3>};
    return cubic ? cubics[mode] : linear[mode];
}

void AreaResample(TImgBitmap& src, TImgBitmap& dst, bool cubic, const Progress& progress) {
    const int srcW = src.Width(), srcH = src.Height(), dstW = dst.Width(), dstH = dst.Height();
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return;
    const double gx = double(srcW) / double(dstW), gy = double(srcH) / double(dstH);
    const int mode = gx < 1.0 ? (gy < 1.0 ? 0 : 1) : (gy < 1.0 ? 2 : 3);
    const double area = gx * gy;
    const AccumulateFn accumulate = AccumulatorFor(cubic, mode);

    std::vector<HPiece> hp;
    hp.reserve(size_t(srcW) + size_t(dstW));
    {
        PieceSweep sweep(srcW, dstW, gx);
        for (int64_t it = 0; it < int64_t(srcW) + dstW; ++it) {
            const Piece pc = sweep.Next();
            if (pc.dst >= dstW) continue;  // past the last destination pixel: weightless
            const int32_t x = pc.src;
            hp.push_back({pc.dst, x, std::max(x - 1, 0), std::min(x + 1, srcW - 1), std::min(x + 2, srcW - 1),
                          pc.length, pc.frac, CubicWeights(pc.frac)});
        }
    }

    // Only the four rows around the current one are read while the sweep runs down the image.
    std::vector<double> acc(size_t(dstW) * 3, 0.0);
    std::optional<CubicRows> cubicRows;
    if (cubic && mode == 0) cubicRows.emplace(src, hp);
    PieceSweep sweep(srcH, dstH, gy);
    int rowsDone = 0;
    for (int64_t it = 0; it < int64_t(srcH) + dstH && rowsDone < dstH; ++it) {
        const Piece pc = sweep.Next();
        const int32_t y = pc.src;
        if (cubicRows) {
            cubicRows->Accumulate(y, VPiece{nullptr, nullptr, nullptr, nullptr, pc.length, pc.frac,
                                            CubicWeights(pc.frac)},
                                  acc.data());
        } else {
            const VPiece vp{src.Scanline(std::max(y - 1, 0)), src.Scanline(y),
                            src.Scanline(std::min(y + 1, srcH - 1)), src.Scanline(std::min(y + 2, srcH - 1)),
                            pc.length, pc.frac, CubicWeights(pc.frac)};
            accumulate(hp, vp, acc.data());
        }
        if (pc.endsDst) {
            uint8_t* out = dst.Scanline(pc.dst);
            for (size_t t = 0; t < acc.size(); ++t) {
                const double v = std::trunc(acc[t] / area);
                out[t] = uint8_t(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
                acc[t] = 0.0;
            }
            ++rowsDone;
            progress(int(double(rowsDone) / double(dstH) * 100.0));
        }
    }
}

// ---------------------------------------------------------------- projections

// Black wins (rfProjectBW) or white wins (rfProjectWB) over blocks of neighbouring source pixels that share
// their border column and row. src is px24RGB or px1g; dst becomes px1g.
void Project(TImgBitmap& src, TImgBitmap& dst, bool blackWins, const Progress& progress) {
    const int srcW = src.Width(), srcH = src.Height();
    const int dstW = dst.Width(), dstH = dst.Height();
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return;
    if (dst.PixelFormat() != px1g) dst.Allocate(dstW, dstH, px1g);
    const bool bits = src.PixelFormat() == px1g;

    const double xr = double(srcW) / double(dstW);
    std::vector<int32_t> m(static_cast<size_t>(dstW));
    for (int k = 0; k < dstW; ++k) m[size_t(k)] = std::clamp(int32_t(double(k) * xr), 0, srcW - 1);
    const double yr = double(srcH) / double(dstH);

    // hits[x + 1] - hits[c0] counts the source columns c0..x holding a deciding pixel in the row range.
    std::vector<uint8_t> hit(static_cast<size_t>(srcW));
    std::vector<int32_t> hits(size_t(srcW) + 1);
    for (int j = 0; j < dstH; ++j) {
        if (!bits) progress(int(double(j) * 100.0 / (double(dstH) + 0.5)));
        int32_t r0 = 0, r1 = 0;
        if (j > 0) {
            r0 = std::clamp(int32_t(yr * double(j - 1)), 0, srcH - 1);
            r1 = std::clamp(int32_t(yr * double(j)), r0, srcH - 1);
        }
        std::fill(hit.begin(), hit.end(), 0);
        for (int32_t r = r0; r <= r1; ++r) {
            const uint8_t* s = src.Scanline(r);
            if (bits) {
                for (int x = 0; x < srcW; ++x)
                    if (BitAt(s, x) != blackWins) hit[size_t(x)] = 1;
            } else if (blackWins) {
                for (int x = 0; x < srcW; ++x, s += 3)
                    if (s[0] < 128 && s[1] < 128 && s[2] < 128) hit[size_t(x)] = 1;
            } else {
                for (int x = 0; x < srcW; ++x, s += 3)
                    if (s[0] > 128 && s[1] > 128 && s[2] > 128) hit[size_t(x)] = 1;
            }
        }
        hits[0] = 0;
        for (int x = 0; x < srcW; ++x) hits[size_t(x) + 1] = hits[size_t(x)] + hit[size_t(x)];

        uint8_t* out = dst.Scanline(j);
        std::memset(out, blackWins ? 0xFF : 0x00, size_t(dst.RowLength()));
        for (int k = 0; k < dstW; ++k) {
            const int32_t c0 = k == 0 ? 0 : m[size_t(k) - 1];
            const int32_t c1 = k == 0 ? 0 : m[size_t(k)];
            if (hits[size_t(c1) + 1] - hits[size_t(c0)] == 0) continue;
            const uint8_t bit = uint8_t(0x80 >> (k & 7));
            if (blackWins)
                out[k >> 3] &= uint8_t(~bit);
            else
                out[k >> 3] |= bit;
        }
    }
}

// ---------------------------------------------------------------- 1-bit sources

// Row provider unpacking px1g rows to 0/255 bytes.
class BitRows {
public:
    explicit BitRows(const TImgBitmap& src) : src_(src), buf_(size_t(src.Width())) {}
    const uint8_t* operator()(int y) {
        UnpackBits(src_.Scanline(y), src_.Width(), buf_.data());
        return buf_.data();
    }

private:
    const TImgBitmap& src_;
    std::vector<uint8_t> buf_;
};

// Bilinear interpolation on 0/255 with 17-bit fractions along both axes, written as grey.
void FastLinear1Bit(const TImgBitmap& src, TImgBitmap& dst) {
    const int srcW = src.Width(), srcH = src.Height(), dstW = dst.Width(), dstH = dst.Height();
    const double xs = double(dstW) / double(srcW), ys = double(dstH) / double(srcH);
    const FastColumns fc = BuildFastColumns(srcW, dstW, xs);
    std::vector<uint8_t> bits(static_cast<size_t>(srcW));
    auto interpolateRow = [&](int y, std::vector<uint8_t>& out) {
        UnpackBits(src.Scanline(y), srcW, bits.data());
        for (int i = 0; i < dstW; ++i) {
            const int32_t q = fc.q[size_t(i)];
            out[size_t(i)] = Lerp17(bits[size_t(q)], bits[size_t(std::min(q + 1, srcW - 1))], fc.frac[size_t(i)]);
        }
    };
    std::vector<uint8_t> top(static_cast<size_t>(dstW)), bottom(static_cast<size_t>(dstW)), line(static_cast<size_t>(dstW));
    int topRow = -1, bottomRow = -1;
    for (int j = 0; j < dstH; ++j) {
        const double pos = double(j) / ys;
        const int32_t h = std::min(int32_t(pos), int32_t(srcH - 1));
        const int32_t f = int32_t((pos - double(h)) * double(kFracOne));
        const int32_t h2 = h + 1 < srcH ? h + 1 : h;
        if (topRow != h) {
            if (bottomRow == h) {
                std::swap(top, bottom);
                std::swap(topRow, bottomRow);
            } else {
                interpolateRow(h, top);
                topRow = h;
            }
        }
        if (bottomRow != h2) {
            interpolateRow(h2, bottom);
            bottomRow = h2;
        }
        for (int i = 0; i < dstW; ++i) line[size_t(i)] = Lerp17(top[size_t(i)], bottom[size_t(i)], f);
        StoreRow<1, true>(line.data(), dstW, dst.Scanline(j));
    }
}

// Both axes shrink: the mean of each destination pixel's block, 255 per set bit, as grey.
void AreaMean1Bit(const TImgBitmap& src, TImgBitmap& dst) {
    const int srcW = src.Width(), srcH = src.Height(), dstW = dst.Width(), dstH = dst.Height();
    const double e = double(srcW) / double(dstW), f = double(srcH) / double(dstH);
    std::vector<int32_t> c0(static_cast<size_t>(dstW)), c1(static_cast<size_t>(dstW));
    for (int i = 0; i < dstW; ++i) {
        c0[size_t(i)] = std::clamp(int32_t(double(i) * e - e / 2.0), 0, srcW - 1);
        c1[size_t(i)] = std::clamp(int32_t(double(i) * e + e / 2.0), c0[size_t(i)], srcW - 1);
    }
    std::vector<int32_t> colSet(static_cast<size_t>(srcW)), prefix(size_t(srcW) + 1);
    std::vector<uint8_t> line(static_cast<size_t>(dstW));
    for (int j = 0; j < dstH; ++j) {
        const int32_t r0 = std::clamp(int32_t(double(j) * f - f / 2.0), 0, srcH - 1);
        const int32_t r1 = std::clamp(int32_t(double(j) * f + std::trunc(f) / 2.0), r0, srcH - 1);
        std::fill(colSet.begin(), colSet.end(), 0);
        for (int32_t r = r0; r <= r1; ++r) {
            const uint8_t* s = src.Scanline(r);
            for (int x = 0; x < srcW; ++x) colSet[size_t(x)] += BitAt(s, x);
        }
        prefix[0] = 0;
        for (int x = 0; x < srcW; ++x) prefix[size_t(x) + 1] = prefix[size_t(x)] + colSet[size_t(x)];
        const int64_t rows = r1 - r0 + 1;
        for (int i = 0; i < dstW; ++i) {
            const int64_t set = prefix[size_t(c1[size_t(i)]) + 1] - prefix[size_t(c0[size_t(i)])];
            const int64_t count = rows * (c1[size_t(i)] - c0[size_t(i)] + 1);
            line[size_t(i)] = uint8_t(set * 255 / count);
        }
        StoreRow<1, true>(line.data(), dstW, dst.Scanline(j));
    }
}

void Resample1Bit(TImgBitmap& src, TImgBitmap& dst, TResampleFilter filter) {
    const int srcW = src.Width(), srcH = src.Height(), dstW = dst.Width(), dstH = dst.Height();
    if (IsProjection(filter)) {
        Project(src, dst, filter == rfProjectBW, kNoProgress);
        return;
    }
    if (filter == rfFastLinear || filter == rfBilinear || filter == rfBicubic) {
        const double xr = double(dstW) / double(srcW), yr = double(dstH) / double(srcH);
        if (xr == 1.0 && yr == 1.0)
            dst.Assign(src);
        else if (xr >= 1.0 || yr >= 1.0)
            FastLinear1Bit(src, dst);
        else
            AreaMean1Bit(src, dst);
        return;
    }
    ContributorResample<1, true>(srcW, srcH, BitRows(src), dst, filter, kNoProgress);
}

// ---------------------------------------------------------------- px24RGB path

void ResampleRGB24Path(TImgBitmap& src, TImgBitmap& dst, TResampleFilter filter, const Progress& progress) {
    const int dstW = dst.Width(), dstH = dst.Height();
    if (IsProjection(filter)) {
        Project(src, dst, filter == rfProjectBW, progress);
        return;
    }
    if (dst.PixelFormat() != px24RGB) dst.Allocate(dstW, dstH, px24RGB);
    auto rows = [&src](int y) -> const uint8_t* { return src.Scanline(y); };
    if (IsContributorFilter(filter)) {
        ContributorResample<3, false>(src.Width(), src.Height(), rows, dst, filter, progress);
    } else if (filter == rfFastLinear) {
        if (dstW == src.Width() && dstH == src.Height())
            dst.Assign(src);
        else
            FastLinearResample<3>(src.Width(), src.Height(), rows, dst, progress);
    } else if (filter == rfBilinear || filter == rfBicubic) {
        AreaResample(src, dst, filter == rfBicubic, progress);
    }
}

// Transparent pixels carry colours nobody sees; grey keeps them from bleeding into their neighbours.
void GreyTransparentPixels(TImgBitmap& img, const TImgBitmap& alpha) {
    if (img.PixelFormat() != px24RGB || alpha.Width() != img.Width() || alpha.Height() != img.Height()) return;
    for (int y = 0; y < img.Height(); ++y) {
        uint8_t* p = img.Scanline(y);
        const uint8_t* a = alpha.Scanline(y);
        for (int x = 0; x < img.Width(); ++x, p += 3)
            if (a[x] == 0) p[0] = p[1] = p[2] = 128;
    }
}

void ResampleAlpha(TImgBitmap& srcAlpha, TImgBitmap& dst, TResampleFilter filter) {
    TImgBitmap* da = dst.AlphaChannel();
    if (!da || srcAlpha.IsEmpty()) return;
    if (da->Width() != dst.Width() || da->Height() != dst.Height() || da->PixelFormat() != px8g)
        da->Allocate(dst.Width(), dst.Height(), px8g);
    auto rows = [&srcAlpha](int y) -> const uint8_t* { return srcAlpha.Scanline(y); };
    if (IsContributorFilter(filter)) {
        ContributorResample<1, false>(srcAlpha.Width(), srcAlpha.Height(), rows, *da, filter, kNoProgress);
    } else if (da->Width() == srcAlpha.Width() && da->Height() == srcAlpha.Height()) {
        CopyRows(srcAlpha, *da);
    } else {
        FastLinearResample<1>(srcAlpha.Width(), srcAlpha.Height(), rows, *da, kNoProgress);
    }
    da->SetFull(srcAlpha.Full());
}

void HookResample(TImgBitmap& src, TImgBitmap& dst, int filter) {
    ResampleImage(src, dst, filter >= rfNone && filter <= rfProjectWB ? TResampleFilter(filter) : rfNone);
}

// DrawTo of the container resamples through the processing library once it is linked in.
[[maybe_unused]] const bool kHookInstalled = [] {
    TImgBitmap::ResampleHook = &HookResample;
    return true;
}();

int32_t Wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// |v| as a 32-bit integer would give it: the magnitude of the most negative value stays negative.
int32_t Abs32(int32_t v) { return v == INT32_MIN ? v : (v < 0 ? -v : v); }

}  // namespace

// ---------------------------------------------------------------- public routines

void ResampleRGB24(TImgBitmap& src, TImgBitmap& dst, TResampleFilter filter, TImgProc* sender,
                   const TResampleProgress& progress) {
    if (src.PixelFormat() != px24RGB || src.IsEmpty() || dst.Width() <= 0 || dst.Height() <= 0) return;
    if (filter == rfNone || filter > rfProjectWB) return;
    ResampleRGB24Path(src, dst, filter, Progress(sender, &progress));
}

void ResampleImage(TImgBitmap& src, TImgBitmap& dst, TResampleFilter filter, TImgProc* sender,
                   const TResampleProgress& progress) {
    if (src.IsEmpty() || dst.Width() <= 0 || dst.Height() <= 0 || &src == &dst) return;
    if (filter > rfProjectWB) filter = rfNone;
    const Progress prog(sender, &progress);
    TImgBitmap* srcAlpha = src.HasAlphaChannel() ? src.AlphaChannel() : nullptr;
    if (srcAlpha && src.PixelFormat() == px24RGB) GreyTransparentPixels(src, *srcAlpha);

    if (filter == rfNone) {
        // The nearest-neighbour copy carries the alpha channel and its opaque flag itself.
        std::function<void(int)> rows;
        if (prog.Active()) rows = [&prog](int percent) { prog(percent); };
        ResampleNearest(src, dst, rows);
        return;
    }
    // A reused destination must not keep the transparency of an earlier image.
    if (!srcAlpha && dst.HasAlphaChannel()) dst.RemoveAlphaChannel();

    const int dstW = dst.Width(), dstH = dst.Height();
    if (src.PixelFormat() == px1g) {
        dst.Allocate(dstW, dstH, IsProjection(filter) ? px1g : px24RGB);
        Resample1Bit(src, dst, filter);
    } else if (src.PixelFormat() == px24RGB) {
        ResampleRGB24Path(src, dst, filter, prog);
    } else {
        // Other formats are filtered as colour: a px24RGB copy leaves the source as it was.
        TImgBitmap copy;
        copy.AssignImage(src);
        copy.SetPixelFormat(px24RGB);
        if (copy.PixelFormat() == px24RGB && !copy.IsEmpty()) {
            if (srcAlpha) GreyTransparentPixels(copy, *srcAlpha);
            ResampleRGB24Path(copy, dst, filter, prog);
        }
    }

    if (srcAlpha) ResampleAlpha(*srcAlpha, dst, filter);
}

void TImgProc::ResampleInto(TImgBitmap& dest, int newWidth, int newHeight, TResampleFilter filter) {
    if (!MakeConsistentBitmap(0)) return;
    TImgBitmap* src = AttachedImgBitmap();
    if (!src || src->Width() == 0 || src->Height() == 0 || src->IsEmpty()) return;
    if (newWidth < 0 && newHeight < 0) return;
    const int W = src->Width(), H = src->Height();

    int32_t w;
    if (newWidth == -1)
        w = Wrap32(int64_t(W) * newHeight) / H;
    else if (newWidth == 0)
        w = W;
    else
        w = Abs32(newWidth);
    if (w < 1) w = 1;

    int32_t h;
    if (newHeight == -1)
        h = Wrap32(int64_t(H) * w) / W;
    else if (newHeight == 0)
        h = H;
    else
        h = Abs32(newHeight);
    if (h < 1) h = 1;

    if (&dest == src) {
        // Resampling a container into itself would free the pixels being read.
        TImgBitmap tmp(w, h, src->PixelFormat());
        ResampleImage(*src, tmp, filter, this, OnProgress);
        dest.Assign(tmp);
    } else {
        dest.Allocate(w, h, src->PixelFormat());
        ResampleImage(*src, dest, filter, this, OnProgress);
    }
    DoFinishWork();
}

void TImgProc::Resample(int newWidth, int newHeight, TResampleFilter filter) {
    if (!MakeConsistentBitmap(0)) return;
    TImgBitmap* img = AttachedImgBitmap();
    if (!img || img->Width() == 0 || img->Height() == 0 || img->IsEmpty()) return;
    // ResampleInto does nothing for these; assigning its untouched temporary would empty the image.
    if (newWidth < 0 && newHeight < 0) return;
    if (AutoUndo)
        PushUndoCaptioned("Resample " + std::to_string(newWidth) + "," + std::to_string(newHeight), undoImage);
    TImgBitmap tmp;
    ResampleInto(tmp, newWidth, newHeight, filter);
    if (!tmp.IsEmpty()) img->Assign(tmp);
    Update();
    DoFinishWork();
}

// ---------------------------------------------------------------- row by row

struct TRowResampler::Impl {
    Impl(int srcW, int srcH, int dstW, int dstH, TResampleFilter filter)
        : srcH(srcH), dstW(dstW), dstH(dstH), single(srcW == 1 && srcH == 1) {
        if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0 || single) return;
        passes.emplace(srcW, srcH, dstW, dstH, filter);
        work.Allocate(dstW, srcH, px24RGB);  // zero-filled: the rows that never come
    }
    int srcH, dstW, dstH;
    bool single;
    uint8_t pixel[3] = {};
    std::optional<ContributorPasses<3>> passes;
    TImgBitmap work;
};

bool TRowResampler::Supports(TResampleFilter filter) { return IsContributorFilter(filter); }

TRowResampler::TRowResampler(int srcW, int srcH, int dstW, int dstH, TResampleFilter filter)
    : impl_(std::make_unique<Impl>(srcW, srcH, dstW, dstH, IsContributorFilter(filter) ? filter : rfTriangle)) {}

TRowResampler::~TRowResampler() = default;

void TRowResampler::Row(int y, const uint8_t* bgr) {
    Impl& m = *impl_;
    if (y < 0 || y >= m.srcH) return;
    if (m.single)
        std::memcpy(m.pixel, bgr, 3);
    else if (m.passes)
        m.passes->Horizontal(bgr, m.work.Scanline(y));
}

void TRowResampler::Finish(TImgBitmap& dst) {
    Impl& m = *impl_;
    if (m.dstW <= 0 || m.dstH <= 0) return;
    dst.Allocate(m.dstW, m.dstH, px24RGB);
    if (dst.HasAlphaChannel()) dst.RemoveAlphaChannel();
    if (m.single)
        FillWithPixel<3, false>(m.pixel, dst);
    else if (m.passes)
        m.passes->Vertical<false>(m.work, dst, kNoProgress, 0.0);
}

}  // namespace tvx
