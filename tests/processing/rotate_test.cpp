// Rotate (three shears, quarter turns, 1-bit inverse mapping, other formats, alpha), Flip and the
// previews dialog's "Rotate" page.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "processing/img_proc.h"
#include "processing/rotate.h"

namespace tvx {
namespace {

// Builds the fixed colour pattern used for comparisons; each channel wraps modulo 256 through the
// uint8_t casts.
void Pattern(TImgBitmap& img, int w, int h) {
    img.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.SetRGB(x, y, TRGB{uint8_t(x * 37 + y), uint8_t(y * 41 + 3), uint8_t(x * y + 9)});
}

// Compares size, format and each pixel's colour; the alpha channel is not compared here.
bool SamePixels(const TImgBitmap& a, const TImgBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (a.GetPixelColor(x, y) != b.GetPixelColor(x, y)) return false;
    return true;
}

// proc edits img in place, and finished counts OnFinishWork calls so a test can tell a completed
// operation from a skipped one.
class RotateTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc.SetAttachedImgBitmap(&img);
        proc.OnFinishWork = [this](TImgProc*) { ++finished; };
    }
    TImgBitmap img;
    TImgProc proc;
    int finished = 0;
};

TEST_F(RotateTest, CanvasOfTheThreeShears) {
    img.Allocate(10, 10, px24RGB);
    // A 45-degree turn of a square 10 x 10 image gives a 16 x 14 canvas, not a square one.
    proc.Rotate(45);
    EXPECT_EQ(img.Width(), 16);
    EXPECT_EQ(img.Height(), 14);

    // -30 and 330 differ by a full turn of quarter turns: the same image.
    TImgBitmap other;
    Pattern(img, 9, 6);
    Pattern(other, 9, 6);
    proc.Rotate(-30);
    TImgProc p2;
    p2.SetAttachedImgBitmap(&other);
    // A second processor turns an identical image by 330 degrees, and both results must match
    // pixel for pixel.
    p2.Rotate(330);
    EXPECT_TRUE(SamePixels(img, other));
}

TEST_F(RotateTest, QuarterTurnsArePixelPermutations) {
    const int W = 5, H = 3;
    TImgBitmap src;
    Pattern(src, W, H);
    struct Case {
        double angle;
        bool swap;
        // sx and sy map a destination pixel (X, Y) back to the source pixel it must hold.
        int (*sx)(int X, int Y);
        int (*sy)(int X, int Y);
    } cases[] = {
        {90, true, [](int, int Y) { return W - 1 - Y; }, [](int X, int) { return X; }},
        {450, true, [](int, int Y) { return W - 1 - Y; }, [](int X, int) { return X; }},
        {-90, true, [](int, int Y) { return Y; }, [](int X, int) { return H - 1 - X; }},
        {270, true, [](int, int Y) { return Y; }, [](int X, int) { return H - 1 - X; }},
        {180, false, [](int X, int) { return W - 1 - X; }, [](int, int Y) { return H - 1 - Y; }},
        {360, false, [](int X, int) { return X; }, [](int, int Y) { return Y; }},
    };
    for (TPixelFormat fmt : {px24RGB, px8g, px1g}) {
        for (const Case& c : cases) {
            // 1-bit images take their angle as given: only the exact quarter and half turns are permutations.
            if (fmt == px1g && (c.angle == 450 || c.angle == 360)) continue;
            SCOPED_TRACE(std::string(FormatName(fmt)) + " " + std::to_string(c.angle));
            TImgBitmap from;
            from.Assign(src);
            // SetPixelFormat converts the pattern, so every format starts from the same picture;
            // from stays untouched as the reference.
            if (fmt != px24RGB) from.SetPixelFormat(fmt);
            img.Assign(from);
            proc.Rotate(c.angle);
            // Quarter turns swap the sides, so 5 x 3 becomes 3 x 5.
            ASSERT_EQ(img.Width(), c.swap ? H : W);
            ASSERT_EQ(img.Height(), c.swap ? W : H);
            ASSERT_EQ(img.PixelFormat(), fmt);
            // For 90 degrees, destination (0, 0) must hold source (W - 1 - 0, 0) = (4, 0).
            for (int Y = 0; Y < img.Height(); ++Y)
                for (int X = 0; X < img.Width(); ++X)
                    ASSERT_EQ(img.GetPixelColor(X, Y), from.GetPixelColor(c.sx(X, Y), c.sy(X, Y))) << X << "," << Y;
        }
    }
}

TEST_F(RotateTest, ZeroAndTruncatedAngles) {
    Pattern(img, 6, 4);
    TImgBitmap before;
    before.Assign(img);
    // A zero angle is a no-op: no undo step and no finish notification.
    proc.Rotate(0);
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(finished, 0);

    // 0.0004 is no thousandth of a degree: no shear, but undo and the finish notification happen.
    proc.Rotate(0.0004);
    EXPECT_TRUE(SamePixels(img, before));
    ASSERT_EQ(proc.UndoCount(), 1);
    // The caption carries the angle as it was passed in.
    EXPECT_EQ(proc.UndoCaption(0), "Rotate 0.0004");
    EXPECT_EQ(finished, 1);
}

TEST_F(RotateTest, BlendsAddHalfAndRoundToEven) {
    // Blend(P, Q) = Round((P*D + Q*E + 2048) / 4096): inside a uniform area that is v + 0.5, so even values
    // stay and odd values go up by one (255 is clamped).
    img.Allocate(20, 20, px24RGB);
    img.Fill(0xFFC9C8);  // blue 255, green 201, red 200
    // Blending is on and the background is black; the corners outside the turned image show that
    // background.
    proc.Rotate(30, true, 0, 0x000000);
    // Worked through: green 201 + 0.5 = 201.5 rounds to the even 202, red 200.5 rounds to 200, and
    // blue is clamped at 255.
    EXPECT_EQ(img.GetRGB(img.Width() / 2, img.Height() / 2), (TRGB{255, 202, 200}));
    EXPECT_EQ(img.GetRGB(0, 0), (TRGB{0, 0, 0}));

    // Without blending only source and background colours occur.
    img.Allocate(20, 20, px24RGB);
    img.Fill(0xFFC9C8);
    proc.Rotate(30, false, 0, 0x0000FF);
    // Each distinct b, g, r triple is collected, and exactly two may occur.
    std::set<std::vector<int>> colours;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
            const TRGB c = img.GetRGB(x, y);
            colours.insert({c.b, c.g, c.r});
        }
    // The TColor 0x0000FF reads back as TRGB{0, 0, 255}, with red in the low byte.
    EXPECT_EQ(colours, (std::set<std::vector<int>>{{255, 201, 200}, {0, 0, 255}}));
}

TEST_F(RotateTest, BackgroundMinusOneIsTheComponentsBackground) {
    img.Allocate(10, 10, px24RGB);
    proc.SetBackground(0x00FF00);
    // No background is passed, so the colour given to SetBackground fills both corners.
    proc.Rotate(20);
    EXPECT_EQ(img.GetRGB(0, 0), (TRGB{0, 255, 0}));
    EXPECT_EQ(img.GetRGB(img.Width() - 1, img.Height() - 1), (TRGB{0, 255, 0}));
}

TEST_F(RotateTest, ProgressRunsOverTheThreeShears) {
    img.Allocate(10, 10, px24RGB);
    std::vector<int> seen;
    proc.OnProgress = [&](TImgProc*, int per) { seen.push_back(per); };
    proc.Rotate(45);
    // H + w1 + h2 reports (10 + 15 + 14), then DoFinishWork's 100.
    ASSERT_EQ(seen.size(), size_t(10 + 15 + 14 + 1));
    // Reports across the three passes never go backwards, starting at 0.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
}

TEST_F(RotateTest, OneBitCornersFollowTheBackground) {
    struct Case {
        TColor bg;
        bool white;
    } cases[] = {{0xFFFFFF, true}, {0x010101, true}, {0xFFFF00, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bg);
        img.Allocate(10, 10, px1g);
        img.Fill(0);
        // The image is all black, so the centre stays 0 while the corners show the bit chosen for
        // each background colour.
        proc.Rotate(45, true, 0, c.bg);
        ASSERT_EQ(img.PixelFormat(), px1g);
        // cs and sn are cut to 0.7071: 14 x 14.
        EXPECT_EQ(img.Width(), 14);
        EXPECT_EQ(img.Height(), 14);
        EXPECT_EQ(img.GetBit(0, 0), c.white);
        EXPECT_EQ(img.GetBit(13, 13), c.white);
        EXPECT_FALSE(img.GetBit(7, 7));
    }
}

// A 10-pixel 1-bit row leaves padding bits in its last byte, and pixels turned into that padding
// would be lost.
TEST_F(RotateTest, OneBitHalfTurnLeavesNoPaddingBits) {
    img.Allocate(10, 2, px1g);
    img.Fill(0);
    img.SetBit(0, 0, true);
    img.SetBit(3, 1, true);
    proc.Rotate(180);
    ASSERT_EQ(img.Width(), 10);
    // Half turn: (0, 0) goes to (9, 1) and (3, 1) goes to (6, 0).
    EXPECT_TRUE(img.GetBit(9, 1));
    EXPECT_TRUE(img.GetBit(6, 0));
    int set = 0;
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < img.RowLength(); ++i) set += __builtin_popcount(img.Scanline(y)[i]);
    EXPECT_EQ(set, 2);
}

TEST_F(RotateTest, AlphaFollowsWithATransparentBackground) {
    for (TPixelFormat fmt : {px24RGB, px1g, px8g}) {
        SCOPED_TRACE(FormatName(fmt));
        img.Allocate(12, 8, fmt);
        img.Fill(fmt == px24RGB ? 0x808080 : 1);
        // AlphaChannel() creates an all-opaque channel, which the next line checks.
        img.AlphaChannel();  // all opaque
        ASSERT_TRUE(img.AlphaChannel()->Full());
        proc.Rotate(30);
        ASSERT_TRUE(img.HasAlphaChannel());
        TImgBitmap* a = img.AlphaChannel();
        EXPECT_EQ(a->Width(), img.Width());
        EXPECT_EQ(a->Height(), img.Height());
        // The corners left outside the turned image become transparent while the centre stays 255,
        // so the Full flag must be cleared.
        EXPECT_EQ(img.GetAlpha(0, 0), 0);
        EXPECT_EQ(img.GetAlpha(img.Width() - 1, img.Height() - 1), 0);
        EXPECT_EQ(img.GetAlpha(img.Width() / 2, img.Height() / 2), 255);
        EXPECT_FALSE(a->Full());
    }
    // A quarter turn permutes the alpha with the pixels.
    img.Allocate(3, 2, px24RGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) img.SetAlpha(x, y, uint8_t(10 * x + y));
    proc.Rotate(90);
    ASSERT_EQ(img.AlphaChannel()->Width(), 2);
    for (int Y = 0; Y < 3; ++Y)
        for (int X = 0; X < 2; ++X) EXPECT_EQ(img.GetAlpha(X, Y), 10 * (2 - Y) + X);
}

TEST_F(RotateTest, OtherFormatsTakeSourceOrBackgroundPixels) {
    img.Allocate(10, 10, px16g);
    img.Fill(1000);
    proc.Rotate(45, true, 0, 0x808080);
    ASSERT_EQ(img.PixelFormat(), px16g);
    EXPECT_EQ(img.Width(), 16);
    EXPECT_EQ(img.Height(), 14);
    std::set<int> values;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) values.insert(img.GetWord(x, y));
    // The 16-bit form of background grey 128 is 128 * 257 = 32896, and no blended values may
    // appear in between.
    EXPECT_EQ(values, (std::set<int>{1000, 128 * 257}));

    // A paletted image keeps its palette; the background is its nearest entry.
    img.Allocate(6, 6, px8p);
    img.SetPaletteEntry(0, TRGB{0, 0, 0});
    img.SetPaletteEntry(1, TRGB{250, 250, 250});
    img.SetPaletteLength(2);
    img.Fill(0);
    // A white background has to use palette index 1, the 250 grey, as it is the nearest entry.
    proc.Rotate(30, true, 0, 0xFFFFFF);
    ASSERT_EQ(img.PixelFormat(), px8p);
    EXPECT_EQ(img.PaletteEntry(1), (TRGB{250, 250, 250}));
    EXPECT_EQ(img.GetByte(0, 0), 1);
    EXPECT_EQ(img.GetByte(img.Width() / 2, img.Height() / 2), 0);
}

TEST_F(RotateTest, AlternativeResamplerKeepsTheCanvas) {
    img.Allocate(10, 10, px24RGB);
    img.Fill(0x326496);
    // The third argument 1 picks the other resampler; the canvas is still 16 x 14, and a uniform
    // centre keeps its colour exactly.
    proc.Rotate(45, true, 1, 0);
    EXPECT_EQ(img.Width(), 16);
    EXPECT_EQ(img.Height(), 14);
    // TColor 0x326496 has red 0x96 and blue 0x32, giving TRGB{0x32, 0x64, 0x96}.
    EXPECT_EQ(img.GetRGB(8, 7), (TRGB{0x32, 0x64, 0x96}));
    EXPECT_EQ(img.GetRGB(0, 0), (TRGB{0, 0, 0}));
}

TEST(FloatToStrGeneral, ShortestGeneralForm) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{45, "45"},          {-30, "-30"},     {22.5, "22.5"},     {0.0004, "0.0004"},
                 {1e-5, "0.00001"},   {1e-6, "1E-6"},   {0.1 + 0.2, "0.3"}, {1.5e20, "1.5E20"},
                 {123.45, "123.45"},  {-179.99, "-179.99"}, {100, "100"}};
    // Plain decimals go down to 1e-5, E notation is used from 1e-6, and 0.1 + 0.2 prints as 0.3.
    for (const Case& c : cases) EXPECT_EQ(FloatToStrGeneral(c.v), c.text) << c.v;
}

// Reuses the rotate fixture, so undo captions and finished apply to Flip as well.
class FlipTest : public RotateTest {};

TEST_F(FlipTest, OneBitHorizontalDropsThePadding) {
    img.Allocate(10, 2, px1g);
    img.Fill(0);
    for (int y = 0; y < 2; ++y) {
        uint8_t* row = img.Scanline(y);
        row[1] |= 0x3F;  // padding bits of the second byte
        row[2] = row[3] = 0xFF;
    }
    img.SetBit(0, 0, true);
    img.SetBit(2, 1, true);
    img.SetBit(9, 1, true);
    // Flip(0) mirrors horizontally; bits run high bit first, so pixel 9 is 0x40 of byte 1 and
    // pixels 0 and 7 make 0x81.
    proc.Flip(0);
    EXPECT_EQ(proc.UndoCaption(0), "Flip");
    EXPECT_EQ(finished, 1);
    const uint8_t* r0 = img.Scanline(0);
    const uint8_t* r1 = img.Scanline(1);
    EXPECT_EQ((std::vector<int>{r0[0], r0[1], r0[2], r0[3]}), (std::vector<int>{0x00, 0x40, 0, 0}));
    // The padding bits and the bytes set to 0xFF past the pixels all come out zero.
    EXPECT_EQ((std::vector<int>{r1[0], r1[1], r1[2], r1[3]}), (std::vector<int>{0x81, 0x00, 0, 0}));
}

TEST_F(FlipTest, EveryFormatBothWaysWithAlpha) {
    TImgBitmap src;
    Pattern(src, 5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) src.SetAlpha(x, y, uint8_t(x * 50 + y));
    for (TPixelFormat fmt : {px24RGB, px8g, px1g, px16g, pxRGB48, pxCMYK}) {
        for (int dir : {0, 1}) {
            SCOPED_TRACE(std::string(FormatName(fmt)) + " " + std::to_string(dir));
            TImgBitmap from;
            from.Assign(src);
            if (fmt != px24RGB) from.SetPixelFormat(fmt);
            img.Assign(from);
            proc.Flip(dir);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 5; ++x) {
                    // Direction 0 mirrors x (4 - x) and direction 1 mirrors y (2 - y); the alpha
                    // must move with its pixel.
                    const int sx = dir == 0 ? 4 - x : x, sy = dir == 1 ? 2 - y : y;
                    ASSERT_EQ(img.GetPixelColor(x, y), from.GetPixelColor(sx, sy)) << x << "," << y;
                    ASSERT_EQ(img.GetAlpha(x, y), from.GetAlpha(sx, sy));
                }
        }
    }
}

TEST(RotatePage, MirrorsThenTurns) {
    TImgBitmap a, b;
    Pattern(a, 7, 4);
    Pattern(b, 7, 4);
    // Both mirror flags plus 30 degrees must equal Flip(0), then Flip(1), then Rotate(30) with the
    // same background.
    RotatePageApply(a, TRotatePageSettings{true, true, 30.0}, 0x00FF00);
    TImgProc p;
    p.SetAttachedImgBitmap(&b);
    p.SetBackground(0x00FF00);
    p.Flip(0);
    p.Flip(1);
    p.Rotate(30);
    EXPECT_TRUE(SamePixels(a, b));
    // The slider stops at 180 degrees.
    Pattern(a, 7, 4);
    Pattern(b, 7, 4);
    // An angle of 400 is limited to 180, matching p's half turn of b, which is still attached to
    // p.
    RotatePageApply(a, TRotatePageSettings{false, false, 400.0}, 0);
    p.Rotate(180);
    EXPECT_TRUE(SamePixels(a, b));
}

}  // namespace
}  // namespace tvx
