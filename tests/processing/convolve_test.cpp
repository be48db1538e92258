// 3x3 convolution presets and Sharpen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/error.h"
#include "image/img_bitmap.h"
#include "processing/img_proc.h"

namespace tvx {
namespace {

// TRGB is aggregate-initialised in blue, green, red order, so this helper takes r, g, b and places
// each value in its matching field.
TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// Rows of one channel (all three channels equal) as a px24RGB image.
void FromRows(TImgBitmap& img, const std::vector<std::vector<int>>& rows) {
    // The width comes from the first row, so every row is expected to be as long as the first, and
    // at least one row must be given because rows[0] is read.
    img.Allocate(int(rows[0].size()), int(rows.size()), px24RGB);
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x) img.SetRGB(int(x), int(y), Rgb(rows[y][x], rows[y][x], rows[y][x]));
}

// Only the red channel is read back; FromRows writes the same value to all three channels, so one
// channel is enough for comparing against expected rows.
std::vector<std::vector<int>> ToRows(const TImgBitmap& img) {
    std::vector<std::vector<int>> rows(size_t(img.Height()), std::vector<int>(size_t(img.Width())));
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) rows[size_t(y)][size_t(x)] = img.GetRGB(x, y).r;
    return rows;
}

// Checks the order of the first nine preset names, the weights of one kernel, two divisors, and
// that invalid indices are rejected.
TEST(ConvolvePreset, ListHoldsTheNineKernelsByName) {
    const char* names[] = {"None",        "Blur",        "Edges",      "Emboss",    "High Pass 1",
                           "High Pass 2", "High Pass 3", "Low Pass 1", "Low Pass 2"};
    ASSERT_GE(PresetCount(), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(PresetName(i), names[i]);
    // Index 4 is "High Pass 1": centre weight 5 with -1 on the four edge neighbours, so the
    // weights add up to 1 and a flat area keeps its value.
    const TConvolutionKernel& hp1 = PresetKernel(4);
    EXPECT_EQ(std::vector<int>(hp1.k, hp1.k + 9), (std::vector<int>{0, -1, 0, -1, 5, -1, 0, -1, 0}));
    EXPECT_EQ(PresetKernel(8).divisor, 16);
    // "None" carries a zero divisor, yet UniformImage below expects it to leave a flat 200
    // unchanged.
    EXPECT_EQ(PresetKernel(0).divisor, 0);
    EXPECT_THROW(PresetKernel(-1), Error);

    // A bad index fails before the frame: no snapshot is left behind.
    TImgBitmap img(3, 3, px24RGB);
    img.Fill(0);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    // PresetCount() is one past the last valid index, so this is the first index out of range.
    EXPECT_THROW(proc.ApplyPreset(PresetCount()), Error);
    // No undo entry means the index was checked before the snapshot that ApplyPreset otherwise
    // takes.
    EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(ConvolvePreset, UniformImage) {
    // Value 200 (and 10 for the darkening case) everywhere: what each preset makes of it.
    struct Case {
        int index, in, out;
    };
    // Each case gives a preset index, the flat input value and the flat value expected everywhere:
    // Edges turns a flat area to 0, Low Pass 1 darkens (200 to 180, 10 to 9), and all the others
    // keep it.
    const Case cases[] = {
        {0, 200, 200}, {1, 200, 200}, {2, 200, 0},   {3, 200, 200}, {4, 200, 200},
        {5, 200, 200}, {6, 200, 200}, {7, 200, 180}, {7, 10, 9},    {8, 200, 200},
    };
    for (const Case& c : cases) {
        // A new image and component for each case, so undo entries and the finish counter never
        // carry over from one preset to the next.
        TImgBitmap img(5, 4, px24RGB);
        img.Fill(RGBToColor(Rgb(c.in, c.in, c.in)));
        TImgProc proc;
        proc.SetAttachedImgBitmap(&img);
        int finished = 0;
        proc.OnFinishWork = [&](TImgProc*) { ++finished; };
        proc.ApplyPreset(c.index);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                ASSERT_EQ(img.GetRGB(x, y), Rgb(c.out, c.out, c.out)) << PresetName(c.index) << " " << x << "," << y;
        // Entry 0 is the newest, and presets are recorded under the caption of the general filter
        // they run through.
        EXPECT_EQ(proc.UndoCaption(0), "ApplyFilter");
        EXPECT_EQ(finished, 0);  // ApplyFilter ends without the finish notification
    }
}

TEST(ConvolvePreset, SinglePixelAndRepeatedEdges) {
    // A single 255 in the middle of 5x5: each pixel one step away sees it in exactly one kernel
    // position, and the outer ring, two steps away, never sees it and stays 0.
    const std::vector<std::vector<int>> dot = {
        {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    struct Case {
        int index;
        std::vector<std::vector<int>> in, out;
    };
    // For Low Pass 2 (divisor 16) the expected values are 255 times 1, 2 and 4, each divided by 16
    // and truncated: 15, 31 and 63; Edges and Emboss saturate to 0 or 255.
    const Case cases[] = {
        {2, dot, {{0, 0, 0, 0, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 0, 0, 0, 0}}},
        {8, dot, {{0, 0, 0, 0, 0}, {0, 15, 31, 15, 0}, {0, 31, 63, 31, 0}, {0, 15, 31, 15, 0}, {0, 0, 0, 0, 0}}},
        {3, dot, {{0, 0, 0, 0, 0}, {0, 255, 0, 255, 0}, {0, 255, 255, 255, 0}, {0, 255, 0, 255, 0}, {0, 0, 0, 0, 0}}},
        // A corner pixel is its own neighbour four times over: 4 * 255 div 9.
        {1, {{255, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{113, 56, 0}, {56, 28, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        TImgBitmap img;
        FromRows(img, c.in);
        TImgProc proc;
        proc.SetAttachedImgBitmap(&img);
        proc.ApplyPreset(c.index);
        EXPECT_EQ(ToRows(img), c.out) << PresetName(c.index);
    }
}

// Also shows how the border is handled: the last pixel's right neighbour is itself.
TEST(ConvolveFilter, NegativeSumsAreTakenAsMagnitudes) {
    // Only the right neighbour, weight -3: |-3 * v| div 2.
    TConvolutionKernel k;
    std::fill(k.k, k.k + 9, 0);
    k.k[5] = -3;
    k.divisor = 2;
    TImgBitmap img;
    FromRows(img, {{10, 100, 40}});
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.ApplyFilter(k);
    // Pixel 0: |-3 * 100| div 2 = 150; pixel 1: |-3 * 40| div 2 = 60; pixel 2 has no right
    // neighbour, so its own 40 is used, again giving 60.
    EXPECT_EQ(ToRows(img), (std::vector<std::vector<int>>{{150, 60, 60}}));
}

// The definition, written out directly: mean over the block without the own row and column.
std::vector<std::vector<int>> ReferenceSharpen(const std::vector<std::vector<int>>& in, int amount, int window) {
    const int h = int(in.size()), w = int(in[0].size()), half = window / 2;
    const double factor = amount / 10.0;
    std::vector<std::vector<int>> out = in;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int c0 = std::max(0, x - half), c1 = std::min(w - 1, x + half);
            const int r0 = std::max(0, y - half), r1 = std::min(h - 1, y + half);
            long sum = 0;
            for (int yy = r0; yy <= r1; ++yy)
                for (int xx = c0; xx <= c1; ++xx)
                    if (yy != y && xx != x) sum += in[size_t(yy)][size_t(xx)];
            // Leaving out one row and one column shrinks a (c1-c0+1) x (r1-r0+1) box to (c1-c0) x
            // (r1-r0), so a one-row image or a window below 2 gives count 0 and mean 0.
            const long count = long(c1 - c0) * long(r1 - r0);
            const long mean = count ? sum / count : 0;
            const int v = in[size_t(y)][size_t(x)];
            // Truncation comes before clamping, e.g. amount -5 on 255 with mean 0: 255 - 127.5 =
            // 127.5, truncated to 127.
            const double r = std::trunc((v - mean) * factor + v);
            out[size_t(y)][size_t(x)] = int(std::clamp(r, 0.0, 255.0));
        }
    return out;
}

TEST(Sharpen, WorkedNeighbourhoods) {
    // 100 everywhere but 180 in the centre; window 4, factor 1.
    std::vector<std::vector<int>> in(5, std::vector<int>(5, 100));
    in[2][2] = 180;
    TImgBitmap img;
    FromRows(img, in);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    int finished = 0;
    proc.OnFinishWork = [&](TImgProc*) { ++finished; };
    // Window 4 gives half 2, so the box reaches two pixels each way; amount 10 gives factor 1, so
    // each result is 2v - mean, and the centre's 260 is clamped to 255.
    proc.Sharpen(10, 4);
    const auto out = ToRows(img);
    EXPECT_EQ(out[2][2], 255);  // its own row and column are left out: mean 100, 180 + 80
    EXPECT_EQ(out[0][0], 80);   // 4 neighbours, one of them 180: mean 120
    EXPECT_EQ(out[1][1], 92);   // 9 neighbours: 980 div 9 = 108
    // Column 2 is left out here, so all remaining pixels are 100, mean 100, and the value is kept.
    EXPECT_EQ(out[0][2], 100);  // the centre sits in its own column
    EXPECT_EQ(proc.UndoCaption(0), "Sharpen");
    // Unlike a preset, Sharpen records its own caption and fires the finish notification exactly
    // once.
    EXPECT_EQ(finished, 1);
}

TEST(Sharpen, AmountZeroOneRowAndAgreementWithTheDefinition) {
    // A fixed seed keeps the random image the same on every run.
    std::mt19937 rng(11);
    std::vector<std::vector<int>> in(9, std::vector<int>(13));
    for (auto& row : in)
        for (int& v : row) v = int(rng() % 256);

    TImgBitmap img;
    FromRows(img, in);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    // Amount 0 gives factor 0, so each result is the truncated integer v itself.
    proc.Sharpen(0, 4);
    EXPECT_EQ(ToRows(img), in);

    // One row: the mean is 0, so every value is multiplied by 1 + amount / 10.
    struct Row {
        int amount;
        std::vector<int> out;
    };
    // With amount 20 the factor is 3: 100 gives 300, clamped to 255, and 40 gives 120.
    for (const Row& r : {Row{5, {0, 150, 60, 255}}, Row{-5, {0, 50, 20, 127}}, Row{20, {0, 255, 120, 255}}}) {
        // The same container is reallocated as 4x1 each time, and the component stays attached to
        // it.
        FromRows(img, {{0, 100, 40, 255}});
        proc.Sharpen(r.amount, 4);
        EXPECT_EQ(ToRows(img)[0], r.out) << "amount " << r.amount;
    }

    // Windows 0 and 1 have half 0 (mean 0, as in the one-row case), 40 covers the whole 13x9
    // image, and -6 is expected to act like 0.
    for (int window : {0, 1, 2, 3, 4, 7, 40, -6}) {
        for (int amount : {10, -7, 33}) {
            FromRows(img, in);
            proc.Sharpen(amount, window);
            EXPECT_EQ(ToRows(img), ReferenceSharpen(in, amount, std::max(window, 0)))
                << "window " << window << " amount " << amount;
        }
    }
}

}  // namespace
}  // namespace tvx
