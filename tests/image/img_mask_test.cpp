/*
 * Tests TImgMask, a 1-bit or 8-bit mask that keeps a bounding box and a Full flag beside its
 * pixels. Both are updated cheaply as pixels are written: the box only grows on SetPixel, and Full
 * is only cleared by it. RecomputeBounds and RecomputeFull rescan the pixels when exact values are
 * needed. CopyMasked writes a box-sized copy bitmap into a destination through the set pixels, and
 * FromBitmap builds a mask from a grey bitmap.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "image/img_bitmap.h"
#include "image/img_mask.h"

namespace tvx {
namespace {

// Checks all four edges at once, so each expected box is one call.
void ExpectBox(const TImgMask& m, int l, int t, int r, int b) {
    EXPECT_EQ(m.Left(), l);
    EXPECT_EQ(m.Top(), t);
    EXPECT_EQ(m.Right(), r);
    EXPECT_EQ(m.Bottom(), b);
}

TEST(Mask, NewMaskIsEmptyAndZero) {
    for (int bits : {1, 8}) {
        TImgMask m(10, 10, bits);
        EXPECT_TRUE(m.IsEmpty());
        EXPECT_FALSE(m.Full());
        // An empty mask reports kEmptyLeft for both left and top, with right and bottom at 0.
        ExpectBox(m, TImgMask::kEmptyLeft, TImgMask::kEmptyLeft, 0, 0);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) ASSERT_EQ(m.GetPixel(x, y), 0);
    }
    // Only depths 1 and 8 are tried as valid; a depth of 4 throws Error.
    EXPECT_THROW(TImgMask(2, 2, 4), Error);
}

TEST(Mask, BoxGrowsWithSetPixelsAndIsRecomputedOnDemand) {
    for (int bits : {1, 8}) {
        TImgMask m(10, 10, bits);
        m.SetPixel(3, 4, 1);
        ExpectBox(m, 3, 4, 3, 4);
        m.SetPixel(3, 4, 0);
        ExpectBox(m, 3, 4, 3, 4);  // clearing never shrinks the box
        // IsPointInside follows the pixel and not the box, which still covers (3,4) after the
        // clear.
        EXPECT_FALSE(m.IsPointInside(3, 4));
        m.RecomputeBounds();
        EXPECT_TRUE(m.IsEmpty());

        m.SetPixel(7, 2, 1);
        m.SetPixel(1, 8, 1);
        ExpectBox(m, 1, 2, 7, 8);
        // Writes one step outside each of the four sides are dropped: no pixel is set and the box
        // stays 1..7 by 2..8.
        for (auto [x, y] : {std::pair{-1, 0}, {10, 0}, {0, -1}, {0, 10}}) m.SetPixel(x, y, 1);
        ExpectBox(m, 1, 2, 7, 8);
        EXPECT_EQ(m.GetPixel(-1, 0), 0);
        EXPECT_EQ(m.GetPixel(10, 10), 0);
    }
}

TEST(Mask, FullRules) {
    TImgMask m8(4, 3, 8);
    m8.Fill(255);
    EXPECT_TRUE(m8.Full());
    m8.SetPixel(1, 1, 255);
    EXPECT_TRUE(m8.Full());
    // Any value below 255 clears Full, and writing 255 back does not restore it until
    // RecomputeFull rescans.
    m8.SetPixel(1, 1, 254);
    EXPECT_FALSE(m8.Full());
    m8.SetPixel(1, 1, 255);
    m8.RecomputeFull();
    EXPECT_TRUE(m8.Full());
    // Arguments are value, first x, row and last x. A span of 10 over x 0..1 on row 2 clears Full
    // just as SetPixel does.
    m8.SetSpan(10, 0, 2, 1);
    EXPECT_FALSE(m8.Full());
    m8.Fill(254);
    EXPECT_FALSE(m8.Full());

    TImgMask m1(9, 2, 1);
    m1.Fill(0);
    EXPECT_TRUE(m1.Full()) << "Fill makes a 1-bit mask full whatever the byte";
    // Unlike the 8-bit case, clearing a 1-bit pixel does not clear Full; only the rescan on the
    // next line notices it.
    m1.SetPixel(0, 0, 0);
    EXPECT_TRUE(m1.Full());
    m1.RecomputeFull();
    EXPECT_FALSE(m1.Full());
    m1.Fill(0xFF);
    m1.RecomputeFull();
    EXPECT_TRUE(m1.Full());
    m1.Clear();
    EXPECT_TRUE(m1.IsEmpty());
    // Clear zeroes the last pixel of the padded row too.
    EXPECT_EQ(m1.GetPixel(8, 1), 0);
}

TEST(Mask, RowsAreBottomUp) {
    TImgMask m(9, 2, 1);
    // Nine 1-bit pixels fill two bytes, and the row rounds up to 4 bytes.
    EXPECT_EQ(m.RowLength(), 4);
    // Row 0 sits one row length after row 1 in memory, so rows are stored bottom-up.
    EXPECT_EQ(m.RowAddress(0), m.RowAddress(1) + 4);
    m.SetPixel(8, 0, 1);
    m.SetPixel(0, 1, 1);
    // Bits run from the most significant bit: x = 8 is the top bit of the second byte.
    EXPECT_EQ(m.RowAddress(0)[1], 0x80);
    EXPECT_EQ(m.RowAddress(1)[0], 0x80);
}

TEST(Mask, SetSpanClampsAndLeavesTheBox) {
    TImgMask m1(12, 3, 1);
    // x = -4 clamps to 0 and row 7 clamps to the last row, 2, so x 0..9 are set.
    m1.SetSpan(1, -4, 7, 9);  // y limited to row 2
    for (int x = 0; x < 12; ++x) EXPECT_EQ(m1.GetPixel(x, 2), x <= 9 ? 1 : 0) << x;
    // Span writes leave the box alone, so the mask still reports empty.
    EXPECT_TRUE(m1.IsEmpty());
    // In a 1-bit mask a value other than 1 clears the span. x 3..100 clips to 3..11 and is
    // cleared.
    m1.SetSpan(2, 3, 2, 100);  // only 1 sets bits
    for (int x = 0; x < 12; ++x) EXPECT_EQ(m1.GetPixel(x, 2), x < 3 ? 1 : 0) << x;

    TImgMask m8(5, 2, 8);
    // Row -3 clamps to 0, so x 1..3 of row 0 get 77.
    m8.SetSpan(77, 1, -3, 3);
    EXPECT_EQ(m8.GetPixel(0, 0), 0);
    EXPECT_EQ(m8.GetPixel(1, 0), 77);
    EXPECT_EQ(m8.GetPixel(3, 0), 77);
    EXPECT_EQ(m8.GetPixel(4, 0), 0);
}

TEST(Mask, ResizeKeepsTopLeftAndLimitsTheBox) {
    TImgMask m(6, 5, 8);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) m.SetPixel(x, y, 10 * y + x + 1);
    m.Resize(4, 3);
    EXPECT_EQ(m.Width(), 4);
    EXPECT_EQ(m.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(m.GetPixel(x, y), 10 * y + x + 1);
    // Shrinking to 4 x 3 clips the full box to 0..3 by 0..2.
    ExpectBox(m, 0, 0, 3, 2);
    m.Resize(8, 6);
    // Enlarging keeps the old pixel, 10 * 2 + 3 + 1 = 24, and the new area reads 0.
    EXPECT_EQ(m.GetPixel(3, 2), 24);
    EXPECT_EQ(m.GetPixel(7, 5), 0);

    TImgMask column(6, 5, 1);
    column.SetPixel(5, 1, 1);
    column.Resize(3, 3);  // a one-column box is left as it is
    ExpectBox(column, 5, 1, 5, 1);
}

// The write-back of an operation's result through an 8-bit mask.
TEST(Mask, CopyMaskedBlendsThroughAnEightBitMask) {
    // With dest 0 and copy 255, the result is (255 * m) >> 8. For m = 128 that is 32640 >> 8 =
    // 127, and for m = 255 it is 65025 >> 8 = 254, so even a full mask value falls one short.
    struct Case {
        int m;
        uint8_t expected;
    } cases[] = {{128, 127}, {255, 254}, {0, 0}};
    for (const Case& c : cases) {
        TImgMask mask(2, 1, 8);
        mask.SetPixel(0, 0, 1);  // box 0..1, then the values: 0 and m
        mask.SetPixel(1, 0, 1);
        // Pixel 0 ends at 0, so dest (0,0) must stay black.
        mask.SetPixel(0, 0, 0);
        mask.SetPixel(1, 0, c.m);
        TImgBitmap dest(2, 1, px24RGB), copy(2, 1, px24RGB);
        dest.Fill(0);
        copy.Fill(0xFFFFFF);
        mask.CopyMasked(dest, copy);
        EXPECT_EQ(dest.GetRGB(1, 0), (TRGB{c.expected, c.expected, c.expected})) << c.m;
        EXPECT_EQ(dest.GetRGB(0, 0), (TRGB{0, 0, 0}));

        TImgBitmap gd(2, 1, px8g), gs(2, 1, px8g);
        gd.Fill(0);
        gs.Fill(255);
        mask.CopyMasked(gd, gs);
        EXPECT_EQ(gd.GetByte(1, 0), (255 * c.m) >> 8) << c.m;
    }
}

TEST(Mask, CopyMaskedTakesTheBoxCopyAtTheBoxOrigin) {
    TImgMask mask(6, 4, 1);
    mask.SetPixel(2, 1, 1);
    // The copy is box-sized, 3 x 2: copy (x - 2, y - 1) lands on dest (x, y), and only set mask
    // pixels are written.
    mask.SetPixel(4, 2, 1);  // box (2,1)-(4,2); (3,1) etc. not set
    for (TPixelFormat f : {px24RGB, px8g, px16g, pxRGB48, px1g}) {
        SCOPED_TRACE(FormatName(f));
        TImgBitmap dest(6, 4, f), copy(3, 2, f);
        dest.Fill(0);
        copy.Fill(f == px16g ? 65535 : f == px8g ? 255 : f == px1g ? 1 : 0xFFFFFF);
        mask.CopyMasked(dest, copy);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool set = (x == 2 && y == 1) || (x == 4 && y == 2);
                // Each format's all-ones fill reads back as green 255.
                EXPECT_EQ(dest.GetPixelColor(x, y).g, set ? 255 : 0) << x << "," << y;
            }
    }
    TImgBitmap a(6, 4, px24RGB), b(3, 2, px8g);
    a.Fill(0);
    b.Fill(255);
    mask.CopyMasked(a, b);
    EXPECT_TRUE(a.IsAllZero()) << "different formats copy nothing";

    // An empty mask copies nothing, so c keeps its fill of 1.
    TImgMask empty(6, 4, 1);
    TImgBitmap c(6, 4, px8g);
    c.Fill(1);
    empty.CopyMasked(c, b);
    EXPECT_EQ(c.GetByte(0, 0), 1);
}

TEST(Mask, FromBitmapCopiesRowsAndFull) {
    TImgBitmap alpha(5, 3, px8g);
    alpha.Fill(255);
    TImgMask m;
    m.FromBitmap(alpha);
    // The depth follows the source format: px8g gives 8 bits, and px1g gives 1 bit below.
    EXPECT_EQ(m.Bits(), 8);
    EXPECT_TRUE(m.Full());
    ExpectBox(m, 0, 0, 4, 2);
    alpha.SetByte(4, 2, 9);
    m.FromBitmap(alpha);
    // Full is recomputed from the new rows, so the single 9 clears it.
    EXPECT_FALSE(m.Full());
    EXPECT_EQ(m.GetPixel(4, 2), 9);
    EXPECT_EQ(m.GetPixel(0, 0), 255);

    TImgBitmap bits(10, 2, px1g);
    bits.Fill(0);
    bits.SetBit(9, 1, true);
    m.FromBitmap(bits);
    EXPECT_EQ(m.Bits(), 1);
    EXPECT_EQ(m.GetPixel(9, 1), 1);
    EXPECT_EQ(m.GetPixel(8, 1), 0);
    // The 1-bit box is taken from the set bits, narrowing to the single pixel (9,1).
    ExpectBox(m, 9, 1, 9, 1);
}

}  // namespace
}  // namespace tvx
