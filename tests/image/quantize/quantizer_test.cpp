// Colour quantizer: the choice of way, the exact palette, the grey ramp, the neural network's sampling
// and learning, the median cut's boxes and lookup, and MapColor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <numeric>
#include <vector>

#include "image/img_bitmap.h"
#include "image/quantize/median_cut.h"
#include "image/quantize/neural.h"
#include "image/quantize/quantizer.h"

namespace tvx {
namespace {

// Builds a TRGB in its field order, blue, green, red.
TRGB Bgr(int b, int g, int r) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

void Fill24(TImgBitmap& img, const std::function<TRGB(int, int)>& colour) {
    for (int y = 0; y < img.Height(); ++y) {
        uint8_t* row = img.Scanline(y);
        for (int x = 0; x < img.Width(); ++x) {
            const TRGB c = colour(x, y);
            // px24RGB rows hold each pixel as three bytes in b, g, r order.
            row[3 * x] = c.b, row[3 * x + 1] = c.g, row[3 * x + 2] = c.r;
        }
    }
}

// Sum of absolute channel differences, the measure that nearest-entry results are checked against.
int L1(TRGB a, TRGB b) { return std::abs(a.b - b.b) + std::abs(a.g - b.g) + std::abs(a.r - b.r); }

// Entries still equal to this after quantizing were never written.
const TRGB kSentinel = Bgr(1, 2, 3);

// 16 x 16, 256 distinct colours: blue x * 17, green y * 17, red (x + y) * 8.
void FillGolden(TImgBitmap& img) {
    Fill24(img, [](int x, int y) { return Bgr(x * 17, y * 17, (x + y) * 8); });
}

TEST(QuantizerExact, FirstAppearanceOrderAndLosslessMapping) {
    const TRGB a = Bgr(1, 2, 3), b = Bgr(200, 0, 0), c = Bgr(0, 0, 200), d = Bgr(9, 9, 10), e = Bgr(255, 254, 0);
    const TRGB pixels[2][4] = {{b, a, b, c}, {d, a, e, b}};
    TImgBitmap img(4, 2, px24RGB);
    Fill24(img, [&](int x, int y) { return pixels[y][x]; });

    // The 7,7,7 fill shows which entries the quantizer left untouched.
    std::vector<TRGB> pal(256, Bgr(7, 7, 7));
    TImgQuantizer q(img, pal.data(), 256);
    ASSERT_EQ(q.UsedWay(), TImgQuantizer::Way::Exact);
    // There are five distinct colours. Scanning the top row first, left to right, gives the order
    // b, a, c, d, e.
    EXPECT_EQ(q.FilledEntries(), 5);
    const TRGB expected[] = {b, a, c, d, e};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pal[i], expected[i]) << i;
    EXPECT_EQ(pal[5], Bgr(7, 7, 7)) << "entries past the colours stay untouched";
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(pal[size_t(q.MapColor(pixels[y][x]))], pixels[y][x]);
    // A colour missing from an exact palette maps to -1.
    EXPECT_EQ(q.MapColor(Bgr(5, 5, 5)), -1);

    std::vector<TRGB> five(5);
    // Five colours fit five entries exactly. With four entries, MedianCut is chosen instead.
    EXPECT_EQ(TImgQuantizer(img, five.data(), 5).UsedWay(), TImgQuantizer::Way::Exact);
    std::vector<TRGB> four(4);
    EXPECT_EQ(TImgQuantizer(img, four.data(), 4).UsedWay(), TImgQuantizer::Way::MedianCut);
}

TEST(QuantizerExact, PaletteConversionIsLossless) {
    TImgBitmap img(30, 7, px24RGB);
    Fill24(img, [](int x, int y) { return Bgr((x * 7) % 13 * 19, y * 30, x % 3 * 100); });
    TImgBitmap copy(30, 7, px24RGB);
    copy.Assign(img);
    // 210 pixels cannot hold more than 256 colours, so the palette conversion must reproduce every
    // pixel.
    img.SetPixelFormat(px8p);
    ASSERT_EQ(img.PixelFormat(), px8p);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 30; ++x) EXPECT_EQ(img.PaletteEntry(img.Scanline(y)[x]), copy.GetRGB(x, y));
}

TEST(QuantizerGrey, RampAndMapping) {
    TImgBitmap img(16, 16, px24RGB);
    // Every pixel has equal channels, covering 0..255 once, which selects the Grey way.
    Fill24(img, [](int x, int y) { return Bgr(y * 16 + x, y * 16 + x, y * 16 + x); });
    std::vector<TRGB> pal(256);
    TImgQuantizer q256(img, pal.data(), 256);
    ASSERT_EQ(q256.UsedWay(), TImgQuantizer::Way::Grey);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(pal[size_t(i)], Bgr(i, i, i));
        EXPECT_EQ(q256.MapColor(Bgr(i, i, i)), i);
    }
    std::vector<TRGB> pal16(16);
    TImgQuantizer q16(img, pal16.data(), 16);
    // The ramp reaches white whatever N: entry i is i * 255 / (N - 1); a grey maps to its nearest entry.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pal16[size_t(i)], Bgr(17 * i, 17 * i, 17 * i));
    EXPECT_EQ(q16.MapColor(Bgr(0, 0, 200)), 12);  // 200 / 17 = 11.8, by red alone
    EXPECT_EQ(q16.MapColor(Bgr(0, 0, 255)), 15);
    EXPECT_EQ(q16.MapColor(Bgr(0, 0, 25)), 1);  // 17 is nearer than 34
    EXPECT_EQ(q16.MapColor(Bgr(0, 0, 26)), 2);  // 34 is nearer than 17
    std::vector<TRGB> pal4(4);
    TImgQuantizer q4(img, pal4.data(), 4);
    EXPECT_EQ(pal4[3], Bgr(255, 255, 255));
    // Entry 1 of a 4-step ramp is 255 / 3 = 85.
    EXPECT_EQ(pal4[1], Bgr(85, 85, 85));

    TImgBitmap grey8(3, 3, px8g);  // formats other than px24RGB and px8p count as grey
    std::vector<TRGB> pal3(3);
    EXPECT_EQ(TImgQuantizer(grey8, pal3.data(), 3).UsedWay(), TImgQuantizer::Way::Grey);
    // Integer division: 1 * 255 / 2 = 127.
    EXPECT_EQ(pal3[1], Bgr(127, 127, 127));
    EXPECT_EQ(pal3[2], Bgr(255, 255, 255));
}

// A px8p image takes the ImagePalette way and copies its own palette.
TEST(QuantizerImagePalette, CopiesAndLooksUpTheImagePalette) {
    TImgBitmap img(2, 1, px8p);
    img.SetPaletteLength(2);
    img.SetPaletteEntry(0, Bgr(255, 255, 255));
    img.SetPaletteEntry(1, Bgr(0, 0, 0));
    std::vector<TRGB> pal(2);
    TImgQuantizer q(img, pal.data(), 2);
    ASSERT_EQ(q.UsedWay(), TImgQuantizer::Way::ImagePalette);
    EXPECT_EQ(pal[0], Bgr(255, 255, 255));
    EXPECT_EQ(pal[1], Bgr(0, 0, 0));
    // A grey palette in its own order is looked up, not read as a ramp (white would become 1 = black).
    EXPECT_EQ(q.MapColor(Bgr(255, 255, 255)), 0);
    EXPECT_EQ(q.MapColor(Bgr(0, 0, 0)), 1);
    EXPECT_EQ(q.MapColor(Bgr(0, 0, 255)), 2) << "absent colours map to the palette length";
}

TEST(QuantizerChoice, NeuralForManyColoursAt256MedianCutAt16) {
    TImgBitmap img(64, 64, px24RGB);
    Fill24(img, [](int x, int y) { return Bgr(x * 4, y * 4, (x + y) * 2); });
    std::vector<TRGB> pal(256, kSentinel);
    TImgQuantizer neural(img, pal.data(), 256);
    ASSERT_EQ(neural.UsedWay(), TImgQuantizer::Way::Neural);
    EXPECT_EQ(neural.SampleFactor(), 2);  // Round(2096 * 13 / 148000 + 2)
    // The green-indexed search finds a nearest neuron (L1) for every colour, image or not.
    for (int i = 0; i < 4096; i += 7) {
        const TRGB c = Bgr(i % 256, (i * 5) % 256, (i / 16) % 256);
        const int idx = neural.MapColor(c);
        ASSERT_GE(idx, 0);
        ASSERT_LT(idx, 256);
        int best = 1 << 30;
        for (const TRGB& p : pal) best = std::min(best, L1(p, c));
        // Distances are compared instead of indices, because several entries can tie for nearest.
        EXPECT_EQ(L1(pal[size_t(idx)], c), best);
    }
    std::vector<TRGB> pal16(16);
    EXPECT_EQ(TImgQuantizer(img, pal16.data(), 16).UsedWay(), TImgQuantizer::Way::MedianCut);
    std::vector<TRGB> pal127(127);
    // With many colours, 127 entries still use MedianCut and 128 switch to Neural.
    EXPECT_EQ(TImgQuantizer(img, pal127.data(), 127).UsedWay(), TImgQuantizer::Way::MedianCut);
    std::vector<TRGB> pal128(128);
    EXPECT_EQ(TImgQuantizer(img, pal128.data(), 128).UsedWay(), TImgQuantizer::Way::Neural);
}

TEST(QuantizerNeural, SampleFactors) {
    // The factor grows with the pixel count, from 1 up to a cap of 30.
    const std::pair<int64_t, int> autoCases[] = {
        {0, 1},       {1999, 1},     {2000, 2},      {76000, 8} /* 8.5, half to even */,
        {150000, 15}, {315000, 29},  {1000000, 30},  {200000000, 30} /* past the 32-bit product */};
    for (auto [pixels, factor] : autoCases) EXPECT_EQ(TNeuralQuantizer::AutoSampleFactor(pixels), factor) << pixels;
    // Quality runs the other way: 100 and 99 give 1, and 0 gives the coarsest factor, 30.
    const std::pair<int, int> qualityCases[] = {{100, 1}, {99, 1}, {50, 15}, {1, 29}, {0, 30}};
    for (auto [quality, factor] : qualityCases)
        EXPECT_EQ(TNeuralQuantizer::QualitySampleFactor(quality), factor) << quality;

    TImgBitmap img(40, 40, px24RGB);
    Fill24(img, [](int x, int y) { return Bgr(x * 6, y * 6, 0); });
    std::vector<TRGB> pal(256);
    TImgQuantizer small(img, pal.data(), 256);
    ASSERT_EQ(small.UsedWay(), TImgQuantizer::Way::Neural);
    // 1600 pixels are under 2000, so every pixel is sampled.
    EXPECT_EQ(small.SampleFactor(), 1);
    // An explicit quality of 0 overrides the automatic factor and gives 30.
    TImgQuantizer quality(img, pal.data(), 256, 0);
    EXPECT_EQ(quality.SampleFactor(), 30);
}

TEST(QuantizerNeural, PrimeStepVisitsEveryPixelOnce) {
    struct Case {
        int w, h, step;
    } cases[] = {{40, 40, 499}, {499, 3, 491}, {499, 491, 487}};
    for (const Case& c : cases) {
        TImgBitmap img(c.w, c.h, px24RGB);
        TNeuralQuantizer nq(img, 256, 1);
        EXPECT_EQ(nq.Step(), c.step);
        const int64_t pixels = int64_t(c.w) * c.h;
        // With factor 1 the sample covers the whole image.
        EXPECT_EQ(nq.SamplePixels(), pixels);
        EXPECT_EQ(std::gcd(int64_t(nq.Step()), pixels), 1) << "the walk covers every pixel";
    }
}

TEST(QuantizerNeural, GoldenNetworkOnSmallImage) {
    TImgBitmap img(16, 16, px24RGB);
    FillGolden(img);
    std::vector<TRGB> pal(128);
    TImgQuantizer q(img, pal.data(), 128);
    ASSERT_EQ(q.UsedWay(), TImgQuantizer::Way::Neural);
    // These golden entries depend on every learning step over all 256 pixels, so any change to
    // sampling or learning shifts them.
    ASSERT_EQ(q.SampleFactor(), 1);
    EXPECT_EQ(pal[0], Bgr(3, 0, 1));
    EXPECT_EQ(pal[1], Bgr(4, 0, 2));
    EXPECT_EQ(pal[64], Bgr(55, 144, 94));
    EXPECT_EQ(pal[127], Bgr(245, 239, 229));
    EXPECT_EQ(q.MapColor(Bgr(0, 0, 0)), 0);
    EXPECT_EQ(q.MapColor(Bgr(255, 255, 240)), 127);
    EXPECT_EQ(q.MapColor(Bgr(85, 153, 112)), 62);
    EXPECT_EQ(q.MapColor(Bgr(100, 200, 50)), 79);
}

TEST(QuantizerNeural, ImageSmallerThanTheStep) {
    // Six pixels against a step of 499: the walk wraps by the pixel count and stays inside the image.
    const TRGB px[6] = {Bgr(10, 20, 30), Bgr(200, 100, 0), Bgr(0, 0, 0), Bgr(255, 255, 255), Bgr(5, 250, 5), Bgr(90, 90, 180)};
    TImgBitmap img(3, 2, px24RGB);
    Fill24(img, [&](int x, int y) { return px[y * 3 + x]; });
    TNeuralQuantizer nq(img, 256, 1);
    std::vector<TRGB> pal(256);
    nq.Run(pal.data());
    // Search takes blue, green and red separately. The dark pixels 0 and 2 share neuron 40.
    const int expected[6] = {40, 101, 40, 255, 13, 130};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(nq.Search(px[i].b, px[i].g, px[i].r), expected[i]) << i;
    // White ends up as the last entry.
    EXPECT_EQ(pal[255], Bgr(255, 255, 255));
    EXPECT_EQ(pal[101], Bgr(196, 100, 3));
}

TEST(QuantizerMedianCut, GoldenBoxesOnSmallImage) {
    TImgBitmap img(16, 16, px24RGB);
    FillGolden(img);
    std::vector<TRGB> pal(8);
    TImgQuantizer q(img, pal.data(), 8);
    ASSERT_EQ(q.UsedWay(), TImgQuantizer::Way::MedianCut);
    // Eight occupied regions exist, so all eight entries are filled.
    EXPECT_EQ(q.FilledEntries(), 8);
    const TRGB expected[8] = {Bgr(40, 56, 48),   Bgr(208, 152, 176), Bgr(32, 200, 112), Bgr(200, 48, 120),
                              Bgr(112, 96, 104), Bgr(168, 232, 192), Bgr(120, 24, 72),  Bgr(104, 176, 136)};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pal[size_t(i)], expected[i]) << i;
    EXPECT_EQ(q.MapColor(Bgr(0, 0, 0)), 0);
    EXPECT_EQ(q.MapColor(Bgr(255, 255, 240)), 5);
    EXPECT_EQ(q.MapColor(Bgr(85, 153, 112)), 7);
    EXPECT_EQ(q.MapColor(Bgr(152, 216, 144)), 7) << "absent colour inside box 7's bounds";
    EXPECT_EQ(q.MapColor(Bgr(100, 200, 50)), 0) << "absent colour in no box";
}

TEST(QuantizerMedianCut, FewerOccupiedCellsThanEntriesStopsEarly) {
    // Six colours in two cells: more colours than N = 4 (no exact palette), but only two boxes.
    TImgBitmap img(6, 1, px24RGB);
    // The five reds 0..4 lie close together, and the sixth colour is far from them.
    Fill24(img, [](int x, int) { return x < 5 ? Bgr(0, 0, x) : Bgr(50, 50, 200); });
    std::vector<TRGB> pal(4, kSentinel);
    TImgQuantizer q(img, pal.data(), 4);
    ASSERT_EQ(q.UsedWay(), TImgQuantizer::Way::MedianCut);
    EXPECT_EQ(q.FilledEntries(), 2);
    EXPECT_EQ(pal[0], Bgr(0, 0, 0));
    // Entries come out as multiples of 8: 50 becomes 48, and the reds 0..4 give 0.
    EXPECT_EQ(pal[1], Bgr(48, 48, 200));
    EXPECT_EQ(pal[2], kSentinel);
    EXPECT_EQ(pal[3], kSentinel);
    EXPECT_EQ(q.MapColor(Bgr(0, 0, 3)), 0);
    EXPECT_EQ(q.MapColor(Bgr(50, 50, 200)), 1);
    // White lies in no box and falls back to entry 0, as at the golden test's last check.
    EXPECT_EQ(q.MapColor(Bgr(255, 255, 255)), 0);
}

// Far more than 256 colours force a reduced palette, and each pixel must still get an entry at the
// least L1 distance.
TEST(QuantizerConversion, ManyColoursToPaletteMapsToNearestEntry) {
    TImgBitmap img(40, 30, px24RGB);
    Fill24(img, [](int x, int y) { return Bgr(x * 6, y * 8, (x * y) % 256); });
    TImgBitmap copy;
    copy.Assign(img);
    img.SetPixelFormat(px8p);
    ASSERT_EQ(img.PixelFormat(), px8p);
    // Every third pixel in each direction is checked, to keep the 256-entry scan cheap.
    for (int y = 0; y < 30; y += 3)
        for (int x = 0; x < 40; x += 3) {
            const TRGB c = copy.GetRGB(x, y);
            int best = 1 << 30;
            for (int i = 0; i < 256; ++i) best = std::min(best, L1(img.PaletteEntry(i), c));
            EXPECT_EQ(L1(img.PaletteEntry(img.Scanline(y)[x]), c), best);
        }
}

}  // namespace
}  // namespace tvx
