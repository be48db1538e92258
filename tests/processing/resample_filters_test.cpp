// The filtering resamplers, the free routine's dispatch and the two TImgProc entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processing/img_proc.h"
#include "processing/resample.h"

namespace tvx {
namespace {

// A px24RGB image whose pixel (x, y) is {b, g, r} = {x * 37 + y * 11, x * 5 + y * 53 + 7, x * y * 13 + 90}.
void Pattern(TImgBitmap& img, int w, int h) {
    img.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.SetRGB(x, y, TRGB{uint8_t(x * 37 + y * 11), uint8_t(x * 5 + y * 53 + 7), uint8_t(x * y * 13 + 90)});
}

// A one-row grey px24RGB image.
void GreyRow(TImgBitmap& img, const std::vector<uint8_t>& v) {
    img.Allocate(int(v.size()), 1, px24RGB);
    for (int x = 0; x < int(v.size()); ++x) img.SetRGB(x, 0, TRGB{v[size_t(x)], v[size_t(x)], v[size_t(x)]});
}

std::vector<int> RedRow(const TImgBitmap& img, int y) {
    std::vector<int> out;
    for (int x = 0; x < img.Width(); ++x) out.push_back(img.GetRGB(x, y).r);
    return out;
}

bool SamePixels(const TImgBitmap& a, const TImgBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (a.GetPixelColor(x, y) != b.GetPixelColor(x, y)) return false;
    return true;
}

const char* FilterName(TResampleFilter f) {
    static const char* names[] = {"None",    "Triangle",   "Hermite",  "Bell",     "BSpline",
                                  "Lanczos3", "Mitchell",  "Nearest",  "Linear",   "FastLinear",
                                  "Bilinear", "Bicubic",   "ProjectBW", "ProjectWB"};
    return names[f];
}

TEST(Resample, SameSizeReproducingFiltersGiveTheSourceBack) {
    TImgBitmap src;
    Pattern(src, 7, 5);
    for (TResampleFilter f : {rfTriangle, rfHermite, rfLanczos3, rfNearest, rfLinear, rfFastLinear, rfBilinear,
                              rfBicubic}) {
        SCOPED_TRACE(FilterName(f));
        TImgBitmap dst(7, 5, px24RGB);
        ResampleImage(src, dst, f);
        EXPECT_TRUE(SamePixels(src, dst));
    }
}

TEST(Resample, SameSizeBlurringFiltersSpreadAnImpulseByTheirRoundedWeights) {
    // One row keeps the vertical pass out of it; the weights at offsets -1, 0, 1 are Bell 32/192/32,
    // BSpline 43/171/43 (sum 257) and Mitchell 14/228/14, each sum divided out with truncation.
    struct Case {
        TResampleFilter filter;
        std::vector<int> expected;
    } cases[] = {
        {rfBell, {0, 25, 150, 25, 0}},
        {rfBSpline, {0, 33, 133, 33, 0}},
        {rfMitchell, {0, 10, 178, 10, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FilterName(c.filter));
        TImgBitmap src, dst(5, 1, px24RGB);
        GreyRow(src, {0, 0, 200, 0, 0});
        ResampleImage(src, dst, c.filter);
        EXPECT_EQ(RedRow(dst, 0), c.expected);
    }
}

TEST(Resample, OnePixelWideDestinationMirrorsSamplesAroundColumnZero) {
    // sx = 1/3: Triangle weights 85, 57, 28 at distances 0, 1, 2, each mirrored sample counted twice
    // (85 + 2 * 57 + 2 * 28 = 255).
    TImgBitmap src, dst(1, 1, px24RGB);
    GreyRow(src, {255, 0, 0});
    ResampleImage(src, dst, rfTriangle);
    EXPECT_EQ(dst.GetRGB(0, 0).r, 85);
    GreyRow(src, {0, 0, 255});
    ResampleImage(src, dst, rfTriangle);
    EXPECT_EQ(dst.GetRGB(0, 0).r, 56);
}

TEST(Resample, ExtremeShrinkKeepsTheColour) {
    // At 1/1200 every weight rounds to 0 on the 256 scale; the pixel under the centre stands in rather
    // than the sum of nothing turning it black.
    TImgBitmap src(1200, 2, px24RGB), dst(1, 1, px24RGB);
    src.Fill(0x646464);
    ResampleImage(src, dst, rfLanczos3);
    EXPECT_EQ(dst.GetRGB(0, 0), (TRGB{100, 100, 100}));
}

TEST(Resample, FastLinearDoublingOnlyTheWidthAveragesEachRowWithTheNext) {
    TImgBitmap src(2, 2, px24RGB), dst(4, 2, px24RGB);
    const uint8_t v[2][2] = {{0, 100}, {200, 200}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) src.SetRGB(x, y, TRGB{v[y][x], v[y][x], v[y][x]});
    ResampleImage(src, dst, rfFastLinear);
    EXPECT_EQ(RedRow(dst, 0), (std::vector<int>{100, 125, 150, 150}));
    EXPECT_EQ(RedRow(dst, 1), (std::vector<int>{200, 200, 200, 200}));
}

TEST(Resample, AreaResamplers) {
    // Shrinking by two in both axes is the mean of each 2 x 2 block.
    TImgBitmap src(4, 2, px24RGB), dst(2, 1, px24RGB);
    const uint8_t v[2][4] = {{10, 20, 0, 255}, {30, 40, 255, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) src.SetRGB(x, y, TRGB{v[y][x], v[y][x], v[y][x]});
    for (TResampleFilter f : {rfBilinear, rfBicubic}) {
        SCOPED_TRACE(FilterName(f));
        ResampleImage(src, dst, f);
        EXPECT_EQ(RedRow(dst, 0), (std::vector<int>{25, 127}));
    }
    // Magnifying takes each piece's value at the piece's end (K = 0.5, 1, 0.5, 1 on source pixels 0, 0, 1,
    // 1); the cubic's left neighbour of pixel 1 is the 0 of pixel 0: 0.625 * 100 * 2 - 0.125 * 100 = 112.5.
    TImgBitmap row, wide(4, 1, px24RGB);
    GreyRow(row, {0, 100});
    ResampleImage(row, wide, rfBilinear);
    EXPECT_EQ(RedRow(wide, 0), (std::vector<int>{50, 100, 100, 100}));
    ResampleImage(row, wide, rfBicubic);
    EXPECT_EQ(RedRow(wide, 0), (std::vector<int>{50, 100, 112, 100}));
}

TEST(Resample, ProjectionsGrowTheWinningColourRightAndDown) {
    for (TPixelFormat fmt : {px24RGB, px1g}) {
        for (TResampleFilter f : {rfProjectBW, rfProjectWB}) {
            SCOPED_TRACE(std::string(FormatName(fmt)) + " " + FilterName(f));
            const bool blackWins = f == rfProjectBW;
            // Background of the losing colour, one pixel of the winning colour at (3, 4).
            TImgBitmap src(8, 8, fmt);
            if (fmt == px1g) {
                src.Fill(blackWins ? 1 : 0);
                src.SetBit(3, 4, !blackWins);
            } else {
                src.Fill(blackWins ? 0xFFFFFF : 0);
                src.SetRGB(3, 4, blackWins ? TRGB{127, 127, 127} : TRGB{129, 129, 129});
            }
            TImgBitmap dst(8, 8, fmt);
            ResampleImage(src, dst, f);
            ASSERT_EQ(dst.PixelFormat(), px1g);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const bool grown = (x == 3 || x == 4) && (y == 4 || y == 5);
                    EXPECT_EQ(dst.GetBit(x, y), grown != blackWins) << x << "," << y;
                }
        }
    }
    // The thresholds are strict: 128 is neither black for BW nor white for WB.
    TImgBitmap grey(2, 2, px24RGB), out(2, 2, px24RGB);
    grey.Fill(0x808080);
    ResampleImage(grey, out, rfProjectBW);
    EXPECT_TRUE(out.GetBit(0, 0) && out.GetBit(1, 1));
    out.Allocate(2, 2, px24RGB);
    ResampleImage(grey, out, rfProjectWB);
    EXPECT_FALSE(out.GetBit(0, 0) || out.GetBit(1, 1));
}

TEST(Resample, OneBitSources) {
    TImgBitmap src(13, 5, px1g);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) src.SetBit(x, y, (x * 3 + y) % 4 == 0);

    TImgBitmap lanczos(13, 5, px1g);
    ResampleImage(src, lanczos, rfLanczos3);
    ASSERT_EQ(lanczos.PixelFormat(), px24RGB);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) {
            const uint8_t v = src.GetBit(x, y) ? 255 : 0;
            ASSERT_EQ(lanczos.GetRGB(x, y), (TRGB{v, v, v})) << x << "," << y;
        }

    TImgBitmap wb(7, 3, px1g);
    ResampleImage(src, wb, rfProjectWB);
    EXPECT_EQ(wb.PixelFormat(), px1g);

    TImgBitmap copy(13, 5, px1g);
    ResampleImage(src, copy, rfBilinear);
    ASSERT_EQ(copy.PixelFormat(), px1g);
    EXPECT_TRUE(SamePixels(src, copy));

    // Shrinking both axes takes the block mean: a 4 x 4 source of one white pixel per 2 x 2 block.
    TImgBitmap quarter(4, 4, px1g), half(2, 2, px1g);
    quarter.Fill(0);
    for (int y = 0; y < 4; y += 2)
        for (int x = 0; x < 4; x += 2) quarter.SetBit(x, y, true);
    ResampleImage(quarter, half, rfFastLinear);
    ASSERT_EQ(half.PixelFormat(), px24RGB);
    // e = f = 2: block of pixel 0 is rows/columns 0..1 (4 pixels, one white), of pixel 1 columns 1..3.
    EXPECT_EQ(half.GetRGB(0, 0).r, 255 / 4);
    EXPECT_EQ(half.GetRGB(1, 1).r, 255 / 9);
}

TEST(Resample, TransparentPixelsTurnGreyAndTheDestinationGetsItsOwnAlpha) {
    for (TResampleFilter f : {rfNone, rfTriangle, rfFastLinear, rfBicubic}) {
        SCOPED_TRACE(FilterName(f));
        TImgBitmap src(4, 4, px24RGB);
        src.Fill(0x0000FF);  // red
        for (int y = 0; y < 4; ++y) src.SetAlpha(0, y, 0);
        TImgBitmap dst(8, 6, px24RGB);
        ResampleImage(src, dst, f);
        EXPECT_EQ(src.GetRGB(0, 2), (TRGB{128, 128, 128}));
        EXPECT_EQ(src.GetRGB(1, 2), (TRGB{0, 0, 255}));
        ASSERT_TRUE(dst.HasAlphaChannel());
        EXPECT_EQ(dst.AlphaChannel()->Width(), 8);
        EXPECT_EQ(dst.AlphaChannel()->Height(), 6);
        EXPECT_FALSE(dst.AlphaChannel()->Full());
        EXPECT_EQ(dst.GetAlpha(0, 3), 0);
        EXPECT_EQ(dst.GetAlpha(7, 3), 255);
    }
    // A reused destination loses the alpha of an earlier image.
    TImgBitmap opaque(4, 4, px24RGB), dst(8, 6, px24RGB);
    dst.SetAlpha(0, 0, 0);
    ResampleImage(opaque, dst, rfTriangle);
    EXPECT_FALSE(dst.HasAlphaChannel());
}

TEST(Resample, EveryFilterWritesEveryPixelOfOtherFormats) {
    // Uniform grey sources and a poisoned, non-grey destination: every pixel must come out as the grey.
    struct Size {
        int sw, sh, dw, dh;
    } sizes[] = {{13, 9, 5, 4}, {13, 9, 20, 15}, {13, 9, 13, 9}, {13, 9, 1, 9}, {1, 1, 3, 2}, {3, 1, 1, 7}};
    for (TPixelFormat fmt : {px1g, px8p, px16g, px8g}) {
        for (const Size& s : sizes) {
            TImgBitmap src(s.sw, s.sh, fmt);
            int grey = 77;
            switch (fmt) {
                case px1g: src.Fill(1); grey = 255; break;
                case px8p:
                    for (int i = 0; i < 256; ++i) src.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
                    src.Fill(77);
                    break;
                case px16g: src.Fill(77 * 257); break;
                default: src.Fill(77); break;
            }
            for (int f = rfTriangle; f <= rfProjectWB; ++f) {
                const auto filter = TResampleFilter(f);
                SCOPED_TRACE(std::string(FormatName(fmt)) + " " + FilterName(filter) + " " + std::to_string(s.sw) +
                             "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" + std::to_string(s.dh));
                TImgBitmap dst(s.dw, s.dh, px24RGB);
                dst.Fill(0x030201);
                ResampleImage(src, dst, filter);
                ASSERT_EQ(dst.Width(), s.dw);
                ASSERT_EQ(dst.Height(), s.dh);
                if (dst.PixelFormat() == px1g) {
                    const bool white = filter == rfProjectBW ? grey >= 128 : grey > 128;
                    for (int y = 0; y < s.dh; ++y)
                        for (int x = 0; x < s.dw; ++x) ASSERT_EQ(dst.GetBit(x, y), white);
                    continue;
                }
                ASSERT_EQ(dst.PixelFormat(), px24RGB);
                // The area resampler sums floating-point pieces and truncates (twice for bicubic): a value
                // that is whole in exact arithmetic may land a hair below it.
                const int low = filter == rfBicubic ? grey - 2 : filter == rfBilinear ? grey - 1 : grey;
                for (int y = 0; y < s.dh; ++y)
                    for (int x = 0; x < s.dw; ++x) {
                        const TRGB c = dst.GetRGB(x, y);
                        ASSERT_TRUE(c.b == c.g && c.g == c.r && c.r >= low && c.r <= grey)
                            << x << "," << y << ": " << int(c.b) << "," << int(c.g) << "," << int(c.r);
                    }
            }
        }
    }
}

class ResampleInto : public ::testing::Test {
protected:
    void SetUp() override {
        src.Allocate(400, 200, px24RGB);
        proc.SetAttachedImgBitmap(&src);
        proc.OnFinishWork = [this](TImgProc*) { ++finished; };
    }
    TImgBitmap src;
    TImgProc proc;
    int finished = 0;
};

TEST_F(ResampleInto, SizeRules) {
    struct Case {
        int w, h, ew, eh;
    } cases[] = {
        {-1, 100, 200, 100}, {200, -1, 200, 100}, {-1, 0, 1, 200},  {0, 0, 400, 200},
        {0, -1, 400, 200},   {-50, 30, 50, 30},   {-1, 1, 2, 1},    {3, -1, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "," + std::to_string(c.h));
        TImgBitmap dst;
        finished = 0;
        proc.ResampleInto(dst, c.w, c.h, rfNone);
        EXPECT_EQ(dst.Width(), c.ew);
        EXPECT_EQ(dst.Height(), c.eh);
        EXPECT_EQ(dst.PixelFormat(), px24RGB);
        EXPECT_EQ(finished, 1);
    }
    EXPECT_EQ(src.Width(), 400);

    TImgBitmap untouched(3, 3, px8g);
    finished = 0;
    proc.ResampleInto(untouched, -1, -1, rfTriangle);
    EXPECT_EQ(untouched.Width(), 3);
    EXPECT_EQ(finished, 0);
}

TEST_F(ResampleInto, ProgressOfTheContributorResamplerEndsAtOneHundred) {
    std::vector<int> seen;
    proc.OnProgress = [&](TImgProc* sender, int per) {
        EXPECT_EQ(sender, &proc);
        seen.push_back(per);
    };
    TImgBitmap dst;
    proc.ResampleInto(dst, 40, 20, rfTriangle);
    // One report per source row and per destination column, then DoFinishWork's 100.
    ASSERT_EQ(seen.size(), size_t(200 + 40 + 1));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), 100);
}

TEST_F(ResampleInto, ProgressOfTheNearestNeighbourCopyCountsRows) {
    std::vector<int> seen;
    proc.OnProgress = [&](TImgProc*, int per) { seen.push_back(per); };
    TImgBitmap dst;
    proc.ResampleInto(dst, 40, 20, rfNone);
    // Before each destination row j: trunc(j * 100 / (20 + 0.5)); then DoFinishWork's 100.
    ASSERT_EQ(seen.size(), size_t(20 + 1));
    for (int j = 0; j < 20; ++j) EXPECT_EQ(seen[size_t(j)], int(j * 100 / 20.5)) << j;
    EXPECT_EQ(seen.back(), 100);
}

// The live preview splits a filtered resample over threads; any count must give the bytes of one, shrinking
// and enlarging, with an alpha channel, and with a progress handler (which keeps it on one thread).
TEST_F(ResampleInto, ThreadsGiveTheBytesOfOne) {
    Pattern(src, 403, 301);
    TImgBitmap* a = src.AlphaChannel();
    for (int y = 0; y < a->Height(); ++y)
        for (int x = 0; x < a->Width(); ++x) a->Scanline(y)[x] = uint8_t(x * 7 + y);
    a->SetFull(false);
    for (TResampleFilter f : {rfTriangle, rfLanczos3, rfMitchell, rfBSpline}) {
        for (auto [w, h] : {std::pair{61, 45}, std::pair{700, 520}, std::pair{1, 300}}) {
            SCOPED_TRACE(std::string(FilterName(f)) + " " + std::to_string(w) + "x" + std::to_string(h));
            TImgBitmap one, many;
            proc.ResampleThreads = 1;
            proc.ResampleInto(one, w, h, f);
            proc.ResampleThreads = 7;
            proc.ResampleInto(many, w, h, f);
            EXPECT_TRUE(SamePixels(one, many));
            ASSERT_TRUE(one.AlphaChannelIfAny() && many.AlphaChannelIfAny());
            EXPECT_TRUE(SamePixels(*one.AlphaChannelIfAny(), *many.AlphaChannelIfAny()));
        }
    }
    int reports = 0;
    proc.OnProgress = [&](TImgProc*, int) { ++reports; };
    TImgBitmap withProgress, reference;
    proc.ResampleInto(withProgress, 61, 45, rfLanczos3);
    EXPECT_EQ(reports, 301 + 61 + 1);
    proc.OnProgress = nullptr;
    proc.ResampleThreads = 1;
    proc.ResampleInto(reference, 61, 45, rfLanczos3);
    EXPECT_TRUE(SamePixels(withProgress, reference));
}

TEST_F(ResampleInto, ResampleInPlaceWithUndo) {
    Pattern(src, 6, 4);
    proc.Resample(12, 8, rfTriangle);
    EXPECT_EQ(src.Width(), 12);
    EXPECT_EQ(src.Height(), 8);
    EXPECT_EQ(finished, 2);  // once inside ResampleInto
    ASSERT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.UndoCaption(0), "Resample 12,8");
    proc.Resample(-1, 4, rfNone);
    EXPECT_EQ(proc.UndoCaption(0), "Resample -1,4");
    EXPECT_EQ(src.Width(), 6);
    EXPECT_EQ(src.Height(), 4);

    // Both sizes negative: nothing at all, rather than the image emptied.
    finished = 0;
    proc.Resample(-1, -1, rfTriangle);
    EXPECT_EQ(src.Width(), 6);
    EXPECT_EQ(finished, 0);

    // Into itself.
    proc.ResampleInto(src, 3, 2, rfBell);
    EXPECT_EQ(src.Width(), 3);
    EXPECT_EQ(src.Height(), 2);
}

}  // namespace
}  // namespace tvx
