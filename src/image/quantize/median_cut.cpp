/*
 * Builds a palette of up to target_ colours from a px24RGB image. The constructor counts pixels
 * into 32768 cells of 5-bit R, G, B levels and into the per-channel histograms of one box spanning
 * the whole cube. It then keeps splitting the box with the largest error until target_ boxes exist
 * or none can split. Finally, each cell inside a box's bounds gets that box's index in lookup_,
 * which Map reads.
 */
#include "image/quantize/median_cut.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx {

TMedianCutQuantizer::TMedianCutQuantizer(const TImgBitmap& source, int n)
    : target_(std::clamp(n, 1, kMaxBoxes)), cells_(32768, 0), lookup_(32768, 0) {
    // Each successful split appends one box and splitting stops at target_, so this one allocation
    // is enough.
    boxes_.reserve(size_t(target_));
    boxes_.emplace_back();
    Box& box0 = boxes_[0];
    // For any other format or an empty image, total_ stays 0 and box0 is empty with error 0. The
    // loop then stops at once, and the palette is one black entry.
    if (source.PixelFormat() == px24RGB && !source.IsEmpty()) {
        const int w = source.Width();
        for (int y = 0; y < source.Height(); ++y) {
            const uint8_t* p = source.Scanline(y);
            for (int x = 0; x < w; ++x, p += 3) {
                // Bytes are B, G, R, and dropping three low bits gives 5-bit levels. The cell is
                // r*1024 + g*32 + b, so (R, G, B) = (255, 8, 0) lands in cell 31776.
                const int b = p[0] >> 3, g = p[1] >> 3, r = p[2] >> 3;
                ++cells_[size_t((r << 10) | (g << 5) | b)];
                ++box0.hist[0][r];
                ++box0.hist[1][g];
                ++box0.hist[2][b];
            }
        }
        total_ = int64_t(w) * source.Height();
    }
    box0.count = total_;
    Statistics(box0);

    boxCount_ = 1;
    // Only a box with positive error is picked, and a box that cannot split gets error 0. Each
    // pass therefore either adds a box or retires one, so the loop ends.
    while (boxCount_ < target_) {
        int best = -1;
        double bestError = 0;
        for (int i = 0; i < boxCount_; ++i)
            if (boxes_[size_t(i)].error > bestError) {
                bestError = boxes_[size_t(i)].error;
                best = i;
            }
        if (best < 0) break;
        if (Split(best))
            ++boxCount_;
        else
            boxes_[size_t(best)].error = 0;
    }

    // A split cuts a box's range in two and Shrink only narrows, so boxes never overlap and each
    // cell is written at most once. Cells trimmed off every box keep index 0.
    for (int i = 0; i < boxCount_; ++i) {
        const Box& box = boxes_[size_t(i)];
        for (int r = box.lo[0]; r < box.hi[0]; ++r)
            for (int g = box.lo[1]; g < box.hi[1]; ++g)
                for (int b = box.lo[2]; b < box.hi[2]; ++b) lookup_[size_t((r << 10) | (g << 5) | b)] = uint8_t(i);
    }
}

// Error is the summed squared deviation over the three channels divided by total_. For one channel
// holding levels 2 and 4 once each, sum is 6, sumsq is 20 and mean is 3, so that channel adds 20 -
// 9*2 = 2.
void TMedianCutQuantizer::Statistics(Box& box) const {
    box.error = 0;
    if (box.count == 0) return;
    for (int k = 0; k < 3; ++k) {
        int64_t sum = 0, sumsq = 0;
        for (int v = box.lo[k]; v < box.hi[k]; ++v) {
            sum += v * box.hist[k][v];
            sumsq += int64_t(v) * v * box.hist[k][v];
        }
        const double mean = double(sum) / double(box.count);
        box.mean[k] = mean;
        box.error += double(sumsq) - mean * mean * double(box.count);
    }
    box.error = box.error / double(total_);
}

// A channel whose histogram is all zero keeps its old bounds, so lo < hi always holds.
void TMedianCutQuantizer::Shrink(Box& box) {
    for (int k = 0; k < 3; ++k) {
        int lo = box.lo[k], hi = box.hi[k];
        while (lo < hi && box.hist[k][lo] == 0) ++lo;
        while (hi > lo && box.hist[k][hi - 1] == 0) --hi;
        if (lo < hi) {
            box.lo[k] = lo;
            box.hi[k] = hi;
        }
    }
}

// Cuts are searched only between the midpoint of lo and the mean and the midpoint of hi and the
// mean. For example, lo 0, hi 32 and mean 10 give levels 5..21. Each level scores cum/(count -
// cum) times (mean - partial) squared, and the highest score wins.
bool TMedianCutQuantizer::SplitAlong(const Box& box, int k, Box& first, Box& second) const {
    const int lo = box.lo[k], hi = box.hi[k];
    if (hi - lo <= 1 || box.count <= 0) return false;
    const int64_t* h = box.hist[k];
    const double mean = box.mean[k];
    const int start = int(std::nearbyint((lo + mean) * 0.5));
    const int end = int(std::nearbyint((hi + mean) * 0.5));
    int64_t cum = 0;
    // Counts below start are added first so cum is the whole share at or below each candidate
    // level.
    for (int v = lo; v < start; ++v) cum += h[v];
    double partial = 0, bestScore = -1;
    int bestLevel = start;
    // If no level gets scored, bestCount stays the full count, second.count becomes 0 and the
    // split is refused below.
    int64_t bestCount = box.count;
    // The running count reaches the box count at its last occupied level (< hi <= 32), so the loop
    // never reads past the histogram; the bound only makes that explicit.
    for (int v = start; v <= end && v < 32; ++v) {
        cum += h[v];
        // Stopping when cum reaches the count keeps the second half non-empty and the score's
        // divisor above zero.
        if (cum == box.count) break;
        partial += double(v * h[v]) / double(box.count);
        const double d = mean - partial;
        const double score = double(cum) / double(box.count - cum) * (d * d);
        if (score > bestScore) {
            bestScore = score;
            bestLevel = v;
            bestCount = cum;
        }
    }
    // The first half keeps levels lo..bestLevel and the second keeps bestLevel+1..hi-1 along
    // channel k.
    const int s = bestLevel + 1;
    first = box;
    second = box;
    first.count = bestCount;
    second.count = box.count - bestCount;
    if (first.count == 0 || second.count == 0) return false;
    first.hi[k] = s;
    second.lo[k] = s;

    // Recount the first half from the cells inside its bounds; the second half keeps the rest.
    for (auto& row : first.hist) std::fill(std::begin(row), std::end(row), 0);
    for (int r = first.lo[0]; r < first.hi[0]; ++r)
        for (int g = first.lo[1]; g < first.hi[1]; ++g) {
            // c points at cell (r, g, 0), so c[b] is cell (r, g, b).
            const int64_t* c = &cells_[size_t((r << 10) | (g << 5))];
            for (int b = first.lo[2]; b < first.hi[2]; ++b) {
                const int64_t n = c[b];
                if (n == 0) continue;
                first.hist[0][r] += n;
                first.hist[1][g] += n;
                first.hist[2][b] += n;
            }
        }
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 32; ++v) second.hist[c][v] -= first.hist[c][v];
    Shrink(first);
    Shrink(second);
    Statistics(first);
    Statistics(second);
    return true;
}

// The channel whose halves give the smallest summed error wins, and ties go to the lower channel.
// The first half replaces the box in place and the second is appended, so the indices of existing
// boxes stay put.
bool TMedianCutQuantizer::Split(int index) {
    const Box box = boxes_[size_t(index)];
    Box firsts[3], seconds[3];
    double score[3];
    int bestK = -1;
    for (int k = 0; k < 3; ++k) {
        score[k] = SplitAlong(box, k, firsts[k], seconds[k]) ? firsts[k].error + seconds[k].error
                                                             : std::numeric_limits<double>::infinity();
        if (score[k] != std::numeric_limits<double>::infinity() && (bestK < 0 || score[k] < score[bestK])) bestK = k;
    }
    if (bestK < 0) {
        boxes_[size_t(index)].error = 0;
        return false;
    }
    boxes_[size_t(index)] = firsts[bestK];
    boxes_.push_back(seconds[bestK]);
    return true;
}

// Each mean is rounded to a 0..31 level and scaled by 8; for example, 17.6 becomes 18, then 144.
// mean[2] goes first because TRGB stores b, g, r.
void TMedianCutQuantizer::WritePalette(TRGB* palette) const {
    for (int i = 0; i < boxCount_; ++i) {
        const Box& box = boxes_[size_t(i)];
        auto level = [](double m) { return uint8_t(std::clamp(int(std::nearbyint(m)), 0, 31) * 8); };
        palette[i] = TRGB{level(box.mean[2]), level(box.mean[1]), level(box.mean[0])};
    }
}

}  // namespace tvx
