// Neighbourhood operations: 3x3 convolution (with the stored presets) and the unsharp-mask Sharpen.
// Both read the image as it was and write into a separate image, copied back at the end.
#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "common/numeric.h"
#include "common/error.h"
#include "processing/img_proc.h"
#include "processing/simd.h"

namespace tvx {

namespace {

struct Preset {
    std::string name;
    TConvolutionKernel kernel;
};

TConvolutionKernel Kernel(std::initializer_list<int32_t> k, int32_t divisor) {
    TConvolutionKernel r;
    std::copy(k.begin(), k.end(), r.k);
    r.divisor = divisor;
    return r;
}

// A deque keeps references handed out by PresetKernel/PresetName valid when presets are appended.
// Empty until the engine's start-up fills it.
std::deque<Preset>& Presets() {
    static std::deque<Preset> list;
    return list;
}

}  // namespace

void ResetPresets() {
    Presets() = {
        {"None", Kernel({0, 0, 0, 0, 1, 0, 0, 0, 0}, 0)},
        {"Blur", Kernel({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9)},
        {"Edges", Kernel({1, 1, 1, 1, -8, 1, 1, 1, 1}, 1)},
        {"Emboss", Kernel({-1, 0, 1, -1, 1, 1, -1, 0, 1}, 1)},
        {"High Pass 1", Kernel({0, -1, 0, -1, 5, -1, 0, -1, 0}, 1)},
        {"High Pass 2", Kernel({-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1)},
        {"High Pass 3", Kernel({1, -2, 1, -2, 5, -2, 1, -2, 1}, 1)},
        {"Low Pass 1", Kernel({1, 1, 1, 1, 1, 1, 1, 1, 1}, 10)},
        {"Low Pass 2", Kernel({1, 2, 1, 2, 4, 2, 1, 2, 1}, 16)},
    };
}

namespace {

const Preset& PresetAt(int index) {
    auto& list = Presets();
    if (index < 0 || size_t(index) >= list.size())
        throw Error("List index out of bounds (" + std::to_string(index) + ")");
    return list[size_t(index)];
}


// Copies columns x1..x2-1 of rows y1..y2-1 from src into dst (both px24RGB of the same size).
void CopyArea(const TImgBitmap& src, TImgBitmap& dst, int x1, int y1, int x2, int y2) {
    if (x2 <= x1) return;
    for (int y = y1; y < y2; ++y)
        std::copy_n(src.Scanline(y) + size_t(x1) * 3, size_t(x2 - x1) * 3, dst.Scanline(y) + size_t(x1) * 3);
}

}  // namespace

int PresetCount() { return int(Presets().size()); }
const TConvolutionKernel& PresetKernel(int index) { return PresetAt(index).kernel; }
const std::string& PresetName(int index) { return PresetAt(index).name; }
void AppendPreset(const std::string& name, const TConvolutionKernel& kernel) {
    Presets().push_back({name, kernel});
}

void TImgProc::ApplyPreset(int index) {
    // Looked up before the frame: a bad index fails without leaving a snapshot behind.
    const TConvolutionKernel kernel = PresetKernel(index);
    ApplyFilter(kernel);
}

void TImgProc::ApplyFilter(const TConvolutionKernel& kernel) {
    Operation op = BeginOperation(FormatBit(px24RGB), "ApplyFilter");
    if (!op.ok) return;
    TImgBitmap& img = *op.work;
    const int w = img.Width(), h = img.Height();
    const int x1 = std::max(op.x1, 0), x2 = std::min(op.x2, w);
    const int y1 = std::max(op.y1, 0), y2 = std::min(op.y2, h);

    // One product table per tap; 64-bit so that no kernel, however large, overflows the sum.
    std::vector<int64_t> products(9 * 256);
    for (int j = 0; j < 9; ++j)
        for (int v = 0; v < 256; ++v) products[size_t(j) * 256 + size_t(v)] = int64_t(kernel.k[j]) * v;
    const int64_t divisor = kernel.divisor == 0 ? 1 : kernel.divisor;

    // Byte offsets of the left and right neighbour of each column; edge pixels repeat.
    std::vector<int> left(size_t(std::max(w, 0))), right(size_t(std::max(w, 0)));
    for (int x = 0; x < w; ++x) {
        left[size_t(x)] = std::max(x - 1, 0) * 3;
        right[size_t(x)] = std::min(x + 1, w - 1) * 3;
    }

    // k4 = divisor > 0 and every other tap 0 gives |d * v| / d = v: nothing to compute.
    bool identity = SkipIdentityPasses && divisor > 0 && kernel.k[4] == divisor;
    for (int j = 0; j < 9 && identity; ++j) identity = j == 4 || kernel.k[j] == 0;
    if (identity) {
        if (OnProgress)
            for (int y = y1; y < y2; ++y) RowProgress(y, y1, y2);
        EndOperation(op);
        return;
    }

    TImgBitmap result(w, h, px24RGB);
    const int64_t* t[9];
    for (int j = 0; j < 9; ++j) t[j] = products.data() + size_t(j) * 256;
    for (int y = y1; y < y2; ++y) {
        const uint8_t* above = img.Scanline(std::max(y - 1, 0));
        const uint8_t* own = img.Scanline(y);
        const uint8_t* below = img.Scanline(std::min(y + 1, h - 1));
        uint8_t* out = result.Scanline(y);
        // Columns with both neighbours go to the vector kernel when it runs; the edges stay here.
        const int xa = std::max(x1, 1), xb = std::min(x2, w - 1);
        const bool inner = xa < xb && simd::Convolve3x3(above + xa * 3, own + xa * 3, below + xa * 3, (xb - xa) * 3,
                                                        kernel.k, divisor, out + xa * 3);
        for (int x = x1; x < x2; ++x) {
            if (inner && x == xa) x = xb;
            if (x >= x2) break;
            const int l = left[size_t(x)], c = x * 3, r = right[size_t(x)];
            for (int ch = 0; ch < 3; ++ch) {
                const int64_t sum = t[0][above[l + ch]] + t[1][above[c + ch]] + t[2][above[r + ch]] +
                                    t[3][own[l + ch]] + t[4][own[c + ch]] + t[5][own[r + ch]] +
                                    t[6][below[l + ch]] + t[7][below[c + ch]] + t[8][below[r + ch]];
                // The magnitude: negative responses (edges) come out bright rather than black.
                out[c + ch] = Clamp255((sum < 0 ? -sum : sum) / divisor);
            }
        }
        RowProgress(y, y1, y2);
    }
    CopyArea(result, img, x1, y1, x2, y2);
    EndOperation(op);
}

void TImgProc::Sharpen(int amount, int windowSize) {
    Operation op = BeginOperation(FormatBit(px24RGB), "Sharpen");
    if (!op.ok) return;
    TImgBitmap& img = *op.work;
    const int w = img.Width(), h = img.Height();
    const int x1 = std::max(op.x1, 0), x2 = std::min(op.x2, w);
    const int y1 = std::max(op.y1, 0), y2 = std::min(op.y2, h);
    // A negative window has no neighbourhood; one wider than the image is the whole image.
    const int half = std::min(std::max(windowSize / 2, 0), std::max(w, h));
    const double factor = amount / 10.0;

    TImgBitmap result;
    // A factor of 0 gives trunc(v): the image as it is.
    if (w > 0 && h > 0 && y1 < y2 && x1 < x2 && !(SkipIdentityPasses && amount == 0)) {
        result.Allocate(w, h, px24RGB);
        // The neighbourhood (block without the pixel's own row and column) is summed as
        //   block - own row's part of the block - own column's part of the block + the pixel,
        // from per-column sums over the current rows of the block kept as the rows slide down.
        const size_t n = size_t(w) * 3;
        std::vector<int64_t> colSum(n, 0);   // per column and channel, rows lo..hi
        std::vector<int64_t> colPre(n + 3);  // prefix sums of colSum over columns
        std::vector<int64_t> rowPre(n + 3);  // prefix sums of the own row over columns
        int lo = std::max(0, y1 - half), hi = lo - 1;
        for (int y = y1; y < y2; ++y) {
            const int rlo = std::max(0, y - half), rhi = std::min(h - 1, y + half);
            while (hi < rhi) {
                const uint8_t* s = img.Scanline(++hi);
                for (size_t i = 0; i < n; ++i) colSum[i] += s[i];
            }
            while (lo < rlo) {
                const uint8_t* s = img.Scanline(lo++);
                for (size_t i = 0; i < n; ++i) colSum[i] -= s[i];
            }
            const uint8_t* own = img.Scanline(y);
            for (size_t i = 0; i < n; ++i) {
                colPre[i + 3] = colPre[i] + colSum[i];
                rowPre[i + 3] = rowPre[i] + own[i];
            }
            const int64_t rows = rhi - rlo + 1;
            uint8_t* out = result.Scanline(y);
            // Columns whose window lies inside the row share one count: the vector kernel's run.
            const int xa = std::max(x1, half), xb = std::min(x2, w - half);
            const bool inner = xa < xb && simd::SharpenRun(colPre.data() + xa * 3, rowPre.data() + xa * 3,
                                                           colSum.data() + xa * 3, own + xa * 3, (xb - xa) * 3,
                                                           3 * half, 3 * half + 3, int64_t(2 * half) * (rows - 1),
                                                           factor, out + xa * 3);
            for (int x = x1; x < x2; ++x) {
                if (inner && x == xa) x = xb;
                if (x >= x2) break;
                const int clo = std::max(0, x - half), chi = std::min(w - 1, x + half);
                const int64_t count = (int64_t(chi - clo + 1) - 1) * (rows - 1);
                for (int ch = 0; ch < 3; ++ch) {
                    const size_t a = size_t(clo) * 3 + ch, b = size_t(chi + 1) * 3 + ch, c = size_t(x) * 3 + ch;
                    const int v = own[c];
                    const int64_t sum = (colPre[b] - colPre[a]) - (rowPre[b] - rowPre[a]) - colSum[c] + v;
                    const int64_t mean = count > 0 ? sum / count : 0;
                    const double r = std::trunc(double(v - mean) * factor + v);
                    out[c] = r <= 0 ? 0 : r >= 255 ? 255 : uint8_t(r);
                }
            }
            RowProgress(y, y1, y2);
        }
        CopyArea(result, img, x1, y1, x2, y2);
    } else if (OnProgress) {
        for (int y = y1; y < y2; ++y) RowProgress(y, y1, y2);
    }
    EndOperation(op);
    DoFinishWork();
}

}  // namespace tvx
