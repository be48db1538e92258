/*
 * Tests ResampleNearest, the nearest-neighbour copy, by writing each source pixel's index or a set
 * of distinct bytes into the source and reading back which source pixel landed where. ColumnMap
 * and RowMap turn one axis of the copy into a list of source indices. The parameterized suite
 * checks that whole pixels are copied for each byte-sized format. Further cases cover 1-bit rows,
 * palettes, the alpha channel and its Full flag, access modes, and a destination that starts in
 * another format.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/img_bitmap.h"
#include "processing/resample.h"

namespace tvx {
namespace {

// One byte per pixel holding the pixel's x (or y) index shows the column (row) map directly.
std::vector<int> ColumnMap(int srcW, int dstW) {
    // Each source byte holds its own column index, so every destination byte names the source
    // column it came from; srcW must stay at or below 256 for the index to fit in a byte.
    TImgBitmap src(srcW, 1, px8g), dst(dstW, 1, px8g);
    for (int x = 0; x < srcW; ++x) src.SetByte(x, 0, uint8_t(x));
    // dst already has its target size, and ResampleNearest fills it at that size.
    ResampleNearest(src, dst);
    std::vector<int> map;
    for (int x = 0; x < dstW; ++x) map.push_back(dst.GetByte(x, 0));
    return map;
}

// Same as ColumnMap, but a one-column image whose bytes hold their row index.
std::vector<int> RowMap(int srcH, int dstH) {
    TImgBitmap src(1, srcH, px8g), dst(1, dstH, px8g);
    for (int y = 0; y < srcH; ++y) src.SetByte(0, y, uint8_t(y));
    ResampleNearest(src, dst);
    std::vector<int> map;
    for (int y = 0; y < dstH; ++y) map.push_back(dst.GetByte(0, y));
    return map;
}

TEST(ResampleNearest, ColumnAndRowMaps) {
    struct Case {
        int src, dst;
        std::vector<int> map;
    };
    // Most maps truncate i * src / dst: 5 -> 3 gives 0, 1.67, 3.33, so 0, 1, 3, and 10 -> 4 gives
    // 0, 2.5, 5, 7.5, so 0, 2, 5, 7.
    const Case cases[] = {
        {5, 3, {0, 1, 3}},
        {3, 5, {0, 0, 1, 1, 2}},
        {4, 4, {0, 1, 2, 3}},
        {7, 1, {0}},
        {1, 4, {0, 0, 0, 0}},
        // The ratio 1/3 is stored just below a third; the extended product at i = 3 stays below 1,
        // where a double product would round up to 1.
        {2, 6, {0, 0, 0, 0, 1, 1}},
        {10, 4, {0, 2, 5, 7}},
    };
    for (const Case& c : cases) {
        // Columns and rows follow the same rule, so one expected list serves both axes.
        EXPECT_EQ(ColumnMap(c.src, c.dst), c.map) << "columns " << c.src << " -> " << c.dst;
        EXPECT_EQ(RowMap(c.src, c.dst), c.map) << "rows " << c.src << " -> " << c.dst;
    }
}

// Every byte of every source pixel is distinct, so a wrong pixel size or a shifted copy shows.
class ResampleNearestFormat : public ::testing::TestWithParam<TPixelFormat> {};

TEST_P(ResampleNearestFormat, CopiesWholePixelsBySize) {
    const TPixelFormat f = GetParam();
    // Every instantiated format has a whole number of bytes per pixel, so bytes is both the
    // pixel's size and its stride in a scanline.
    const int bytes = FormatBitCount(f) / 8;
    TImgBitmap src(5, 3, f), dst(7, 2, f);
    for (int y = 0; y < 3; ++y) {
        uint8_t* row = src.Scanline(y);
        // Each row is offset by 64, so a pixel taken from the wrong row shows up as well as one
        // taken from the wrong column.
        for (int i = 0; i < 5 * bytes; ++i) row[i] = uint8_t(y * 64 + i + 1);
    }
    ResampleNearest(src, dst);
    ASSERT_EQ(dst.PixelFormat(), f);
    // Step 5/7 is about 0.714: i = 3 gives 2.14, so 2, and i = 6 gives 4.29, so 4.
    const int col[7] = {0, 0, 1, 2, 2, 3, 4};  // 5/7 in steps
    const int row[2] = {0, 1};                 // 3/2 = 1.5
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(0, std::memcmp(dst.Scanline(j) + i * bytes, src.Scanline(row[j]) + col[i] * bytes, bytes))
                << FormatName(f) << " pixel " << i << "," << j;
}

// FormatName supplies each instance's test-name suffix.
INSTANTIATE_TEST_SUITE_P(AllByteFormats, ResampleNearestFormat,
                         ::testing::Values(px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab),
                         [](const auto& info) { return std::string(FormatName(info.param)); });

TEST(ResampleNearest, OneBitSetsAndClearsBits) {
    // 11 source pixels cover a byte boundary; the destination starts all set so cleared bits show.
    TImgBitmap src(11, 2, px1g), dst(22, 4, px1g);
    for (int x = 0; x < 11; ++x) {
        src.SetBit(x, 0, x % 3 == 0);
        src.SetBit(x, 1, x % 2 == 1);
    }
    // Every bit of each destination row, padding included, starts at 1, so a bit stays clear only
    // if the copy clears it.
    for (int y = 0; y < 4; ++y) std::memset(dst.Scanline(y), 0xFF, size_t(dst.RowLength()));
    ResampleNearest(src, dst);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 22; ++x) EXPECT_EQ(dst.GetBit(x, y), src.GetBit(x / 2, y / 2)) << x << "," << y;
}

TEST(ResampleNearest, PalettedSourceGivesItsPalette) {
    TImgBitmap src(4, 4, px8p), dst(2, 2, px8p);
    src.SetPaletteLength(3);
    src.SetPaletteEntry(0, TRGB{1, 2, 3});
    src.SetPaletteEntry(1, TRGB{40, 50, 60});
    src.SetPaletteEntry(2, TRGB{200, 100, 0});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) src.SetByte(x, y, uint8_t((x + y) % 3));
    ResampleNearest(src, dst);
    // The destination takes over the source's palette length and entries, not just the indices.
    ASSERT_EQ(dst.PaletteLength(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dst.PaletteEntry(i), src.PaletteEntry(i));
    // Halving both axes maps destination 1 to source 2.
    EXPECT_EQ(dst.GetByte(1, 1), src.GetByte(2, 2));
    EXPECT_EQ(dst.GetByte(1, 0), src.GetByte(2, 0));
}

TEST(ResampleNearest, AlphaFollowsWithItsFullFlag) {
    TImgBitmap src(4, 2, px24RGB), dst(8, 1, px24RGB);
    for (int x = 0; x < 4; ++x) {
        src.SetRGB(x, 0, TRGB{uint8_t(x), 0, 0});
        src.SetAlpha(x, 0, uint8_t(10 + x));
        // Row 1 is never sampled, because one destination row maps to source row 0, so its 99 must
        // not appear.
        src.SetAlpha(x, 1, 99);
    }
    src.AlphaChannel()->SetFull(false);
    ResampleNearest(src, dst);
    ASSERT_TRUE(dst.HasAlphaChannel());
    const TImgBitmap& a = *dst.AlphaChannelIfAny();
    EXPECT_EQ(a.Width(), 8);
    EXPECT_EQ(a.Height(), 1);
    // The alpha follows its pixel: destination x reads source x / 2, so its alpha is 10 + x / 2.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.GetAlpha(x, 0), 10 + x / 2) << x;
    EXPECT_FALSE(a.Full());

    TImgBitmap opaque(3, 3, px8g), out(2, 2, px8g);
    // AlphaChannel() gives this image an alpha channel, which is marked Full here, so the
    // destination's channel must carry the same flag.
    opaque.AlphaChannel()->SetFull(true);
    ResampleNearest(opaque, out);
    ASSERT_TRUE(out.HasAlphaChannel());
    EXPECT_TRUE(out.AlphaChannelIfAny()->Full());
}

TEST(ResampleNearest, RestoresAccessModes) {
    TImgBitmap src(3, 3, px24RGB), dst(2, 2, px24RGB);
    // The two images get different modes, so restoring one image's mode onto the other would show.
    src.SetAccess(accReadWrite);
    dst.SetAccess(accRead);
    ResampleNearest(src, dst);
    EXPECT_EQ(src.Access(), accReadWrite);
    EXPECT_EQ(dst.Access(), accRead);
}

TEST(ResampleNearest, DestinationOfAnotherLayoutIsNotOverrun) {
    TImgBitmap src(4, 4, pxRGB48), dst(9, 9, px8g);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) src.SetRGB48(x, y, TRGB48{uint16_t(x * 1000), uint16_t(y), 7});
    // dst starts as 9 x 9 px8g; it keeps its size but takes the source's pxRGB48 format.
    ResampleNearest(src, dst);
    EXPECT_EQ(dst.PixelFormat(), pxRGB48);
    EXPECT_EQ(dst.Width(), 9);
    // Column 8 maps to 8 * 4 / 9 = 3.56, truncated to 3, so r is 3 * 1000.
    EXPECT_EQ(dst.GetRGB48(8, 8).r, 3000);
}

}  // namespace
}  // namespace tvx
