#pragma once
// Median-cut colour quantizer with variance splitting on a 32x32x32 cell histogram: the box with the
// largest error is split where the between-halves score peaks; the palette is each box's rounded mean.
#include <array>
#include <cstdint>
#include <vector>

#include "image/img_bitmap.h"

namespace tvx {

class TMedianCutQuantizer {
public:
    static constexpr int kMaxBoxes = 256;

    // source must be px24RGB. Learns at most min(n, 256) boxes.
    TMedianCutQuantizer(const TImgBitmap& source, int n);

    // Writes entries 0..BoxCount()-1; later entries are left alone.
    void WritePalette(TRGB* palette) const;
    int BoxCount() const { return boxCount_; }
    // Box of the colour's cell; 0 for cells no box covers.
    int Map(TRGB c) const { return lookup_[CellOf(c.r, c.g, c.b)]; }

    static int CellOf(int r, int g, int b) { return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3); }

private:
    struct Box {
        double error = 0;
        double mean[3] = {0, 0, 0};  // R, G, B in 5-bit levels
        int64_t count = 0;
        int64_t hist[3][32] = {};
        int lo[3] = {0, 0, 0};       // inclusive
        int hi[3] = {32, 32, 32};    // exclusive
    };
    void Statistics(Box& box) const;
    bool SplitAlong(const Box& box, int k, Box& first, Box& second) const;
    bool Split(int index);
    static void Shrink(Box& box);

    int64_t total_ = 0;
    int target_ = 0;
    int boxCount_ = 0;
    std::vector<int64_t> cells_;  // 32768 counts
    std::vector<Box> boxes_;
    std::vector<uint8_t> lookup_;  // 32768 box indices
};

}  // namespace tvx
