// Pixel format conversions: every source/target pair on a black-and-white pattern, one hand-computed
// probe value per direct rule, and the colour models.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "image/convert.h"
#include "image/img_bitmap.h"

namespace tvx {
namespace {

// The ten formats are looped over in both roles. pxNone is included, so the pair test also
// converts out of an empty image and converts into an empty one. Skipping from == to leaves 90
// ordered pairs.
constexpr TPixelFormat kAllFormats[] = {pxNone, px1g,    px8p,  px8g,    px16g,
                                        px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab};

// Finds the byte address of pixel x in row y from the bit count. For 24-bit pixels x = 3 gives
// offset 9. For px1g x = 9 gives byte 1, the byte that holds that bit, so bit-level access uses
// BitAt and PutBit instead.
uint8_t* Px(TImgBitmap& img, int x, int y = 0) { return img.Scanline(y) + x * img.BitCount() / 8; }
// Reads 16-bit channel c of pixel x in row 0, in native byte order. memcpy avoids the alignment
// and aliasing rules that reading through a cast uint16_t pointer would break.
uint16_t U16(TImgBitmap& img, int x, int c = 0) {
    uint16_t v;
    std::memcpy(&v, Px(img, x) + 2 * c, 2);
    return v;
}
void PutU16(TImgBitmap& img, int x, int c, uint16_t v) { std::memcpy(Px(img, x) + 2 * c, &v, 2); }
float F32(TImgBitmap& img, int x) {
    float v;
    std::memcpy(&v, Px(img, x), 4);
    return v;
}
void PutF32(TImgBitmap& img, int x, float v) { std::memcpy(Px(img, x), &v, 4); }
// Bits are packed most significant first: x = 9 lies in byte 1 at shift 7 - 1 = 6.
bool BitAt(TImgBitmap& img, int x, int y = 0) { return (img.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1; }
void PutBit(TImgBitmap& img, int x, int y, bool v) {
    uint8_t& b = img.Scanline(y)[x >> 3];
    // Sets or clears only the one bit and leaves the other seven bits of the byte as they were.
    b = uint8_t(v ? b | (0x80 >> (x & 7)) : b & ~(0x80 >> (x & 7)));
}
// TRGB's fields run blue, green, red. This helper takes red-first arguments and builds the struct
// in that stored order, matching RGB48ByteOrder, where px24RGB holds blue in its first byte.
TRGB Rgb(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

// Writes white or black in the format's own encoding.
void PutBW(TImgBitmap& img, int x, int y, bool white) {
    uint8_t* p = img.Scanline(y) + x * img.BitCount() / 8;
    switch (img.PixelFormat()) {
        case px1g: PutBit(img, x, y, white); break;
        case px8p: *p = white ? 0 : 1; break;  // palette: 0 white, 1 black
        case px8g: *p = white ? 255 : 0; break;
        case px16g: std::memset(p, white ? 0xFF : 0, 2); break;
        case px24RGB: std::memset(p, white ? 0xFF : 0, 3); break;
        case px32f: {
            float v = white ? 1.0f : 0.0f;
            std::memcpy(p, &v, 4);
            break;
        }
        // CMYK white has all four bytes at 255. Black differs only in the fourth byte, just as
        // CMYKRule reads {255, 255, 255, 0} as black.
        case pxCMYK: p[0] = p[1] = p[2] = 255, p[3] = white ? 255 : 0; break;
        case pxRGB48: std::memset(p, white ? 0xFF : 0, 6); break;
        // Lab white sets only the lightness byte; a and b stay 0 for any grey.
        case pxCIELab: p[0] = white ? 255 : 0, p[1] = p[2] = 0; break;
        default: break;
    }
}

// Checks white or black in the target's encoding; `from` tells which source the value came from.
void ExpectBW(TImgBitmap& img, int x, int y, bool white, TPixelFormat from) {
    const uint8_t* p = img.Scanline(y) + x * img.BitCount() / 8;
    const uint8_t full = white ? 255 : 0;
    switch (img.PixelFormat()) {
        case px1g: EXPECT_EQ(BitAt(img, x, y), white); break;
        // A palette target is checked by colour, not by index, because the converter builds its
        // own palette and may order it differently from PutBW's.
        case px8p: EXPECT_EQ(img.PaletteEntry(*p), (TRGB{full, full, full})); break;
        case px8g: EXPECT_EQ(*p, full); break;
        // The two bytes are assembled little-endian, so 65535 means both bytes are 0xFF.
        case px16g: EXPECT_EQ(p[0] | p[1] << 8, white ? 65535 : 0); break;
        case px24RGB: EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16, white ? 0xFFFFFF : 0); break;
        case px32f: {
            float v;
            std::memcpy(&v, p, 4);
            // The 48-bit grey rule divides by 256 and then 255, so its white lands just above 1.0.
            const double expected = !white ? 0.0 : from == pxRGB48 ? 65535.0 / 256 / 255 : 1.0;
            EXPECT_NEAR(v, expected, 1e-6);
            break;
        }
        case pxCMYK:
            // Black comes back with fourth byte 1, not 0, because RGBToCMYK takes K' as 1 when the
            // largest component is 0.
            EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                      (white ? std::array<int, 4>{255, 255, 255, 255} : std::array<int, 4>{0, 0, 0, 1}));
            break;
        case pxRGB48: {
            uint16_t v[3];
            std::memcpy(v, p, 6);
            const int e = white ? 65535 : 0;
            EXPECT_TRUE(v[0] == e && v[1] == e && v[2] == e);
            break;
        }
        // Lab white is 250, not 255: the forward rule scales L 100 by 2.5, and a and b stay 0.
        case pxCIELab: EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16, white ? 250 : 0); break;
        default: break;
    }
}

// Every ordered pair of distinct formats, on a 10 x 2 pattern of white and black: runs, and keeps
// white as the target's white and black as its black (threshold, palettes, "via px24RGB" included).
TEST(ConvertPairs, EveryPairKeepsBlackAndWhite) {
    for (TPixelFormat from : kAllFormats)
        for (TPixelFormat to : kAllFormats) {
            if (from == to) continue;
            SCOPED_TRACE(std::string(FormatName(from)) + " -> " + FormatName(to));
            TImgBitmap img(10, 2, from);
            // A palette source needs entries 0 and 1 to hold the white and black that PutBW writes
            // as indices.
            if (from == px8p) {
                img.SetPaletteEntry(0, Rgb(255, 255, 255));
                img.SetPaletteEntry(1, Rgb(0, 0, 0));
            }
            // pxNone has no pixels to write. Every other source gets pixel (x, y) white where (x +
            // y) % 3 == 0: x = 0, 3, 6, 9 in row 0 and x = 2, 5, 8 in row 1. Both tones therefore
            // meet within each byte of a px1g row.
            if (from != pxNone)
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < 10; ++x) PutBW(img, x, y, (x + y) % 3 == 0);
            img.SetPixelFormat(to);
            ASSERT_EQ(img.PixelFormat(), to);
            // Converting to pxNone must free the pixels, so there is nothing further to compare.
            if (to == pxNone) {
                EXPECT_TRUE(img.IsEmpty());
                continue;
            }
            ASSERT_EQ(img.Width(), 10);
            ASSERT_EQ(img.Height(), 2);
            if (from == pxNone) continue;  // only allocated: nothing to compare
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 10; ++x) ExpectBW(img, x, y, (x + y) % 3 == 0, from);
        }
}

// One hand-computed value per direct rule (colour 200,100,50 and friends).
std::unique_ptr<TImgBitmap> Converted(TPixelFormat from, TPixelFormat to, const std::function<void(TImgBitmap&)>& fill) {
    // Builds a 1 x 1 image of the source format, lets the callback write its one pixel, and
    // converts in place. Ownership is returned so that *Converted(...) stays alive until the end
    // of the full expression that uses it.
    auto img = std::make_unique<TImgBitmap>(1, 1, from);
    fill(*img);
    img->SetPixelFormat(to);
    return img;
}

TEST(ConvertProbe, FromPalette) {
    auto fill = [](TImgBitmap& i) {
        i.SetPaletteEntry(3, Rgb(200, 100, 50));
        *Px(i, 0) = 3;
    };
    EXPECT_EQ(*Px(*Converted(px8p, px8g, fill), 0), 117);  // (4200 + 7100 + 400) div 100
    EXPECT_EQ(U16(*Converted(px8p, px16g, fill), 0), 30184);
    EXPECT_EQ(Converted(px8p, px24RGB, fill)->GetRGB(0, 0), Rgb(200, 100, 50));
    // The float rule weights 0.2126, 0.7152 and 0.0722 without truncating: 42.52 + 71.52 + 3.61 =
    // 117.65, which is then divided by 255.
    EXPECT_NEAR(F32(*Converted(px8p, px32f, fill), 0), 117.65 / 255, 1e-6);
    auto c48 = Converted(px8p, pxRGB48, fill);
    // Widening from 8 to 16 bits multiplies by 257, so 255 maps to 65535. Here 200 gives 51400,
    // 100 gives 25700 and 50 gives 12850.
    EXPECT_EQ(U16(*c48, 0, 0), 51400);
    EXPECT_EQ(U16(*c48, 0, 1), 25700);
    EXPECT_EQ(U16(*c48, 0, 2), 12850);
}

TEST(ConvertProbe, FromGrey8) {
    auto fill = [](TImgBitmap& i) { *Px(i, 0) = 100; };
    auto p = Converted(px8g, px8p, fill);
    // Grey to palette keeps the byte as the index and fills a grey ramp, entry i holding (i, i,
    // i). The next two checks sample that ramp at two indices.
    EXPECT_EQ(*Px(*p, 0), 100);
    EXPECT_EQ(p->PaletteEntry(100), Rgb(100, 100, 100));
    EXPECT_EQ(p->PaletteEntry(7), Rgb(7, 7, 7));
    EXPECT_EQ(U16(*Converted(px8g, px16g, fill), 0), 25700);
    EXPECT_EQ(Converted(px8g, px24RGB, fill)->GetRGB(0, 0), Rgb(100, 100, 100));
    EXPECT_NEAR(F32(*Converted(px8g, px32f, fill), 0), 100.0 / 255, 1e-7);
    auto c48 = Converted(px8g, pxRGB48, fill);
    // Only the sum of the three channels is checked, 3 * 25700. Each channel equal to 100 * 257
    // would give that sum.
    EXPECT_EQ(U16(*c48, 0, 0) + U16(*c48, 0, 1) + U16(*c48, 0, 2), 3 * 25700);
}

TEST(ConvertProbe, FromGrey16) {
    auto fill = [](TImgBitmap& i) { PutU16(i, 0, 0, 0x1234); };
    auto p = Converted(px16g, px8p, fill);
    // Narrowing from 16 to 8 bits keeps the high byte: 0x1234 gives 0x12, with no rounding from
    // the low 0x34.
    EXPECT_EQ(*Px(*p, 0), 0x12);
    EXPECT_EQ(p->PaletteEntry(0x12), Rgb(0x12, 0x12, 0x12));
    EXPECT_EQ(*Px(*Converted(px16g, px8g, fill), 0), 0x12);
    EXPECT_EQ(Converted(px16g, px24RGB, fill)->GetRGB(0, 0), Rgb(0x12, 0x12, 0x12));
    // 4660 is 0x1234; the float rule divides the whole 16-bit value by 65535.
    EXPECT_NEAR(F32(*Converted(px16g, px32f, fill), 0), 4660.0 / 65535, 1e-7);
    auto c48 = Converted(px16g, pxRGB48, fill);
    EXPECT_EQ(U16(*c48, 0, 0) + U16(*c48, 0, 1) + U16(*c48, 0, 2), 3 * 4660);
}

TEST(ConvertProbe, FromRGB24) {
    auto fill = [](TImgBitmap& i) { i.SetRGB(0, 0, Rgb(200, 100, 50)); };
    EXPECT_EQ(*Px(*Converted(px24RGB, px8g, fill), 0), 117);
    EXPECT_EQ(U16(*Converted(px24RGB, px16g, fill), 0), 30184);  // 30184650 div 1000
    EXPECT_NEAR(F32(*Converted(px24RGB, px32f, fill), 0), 117.65 / 255, 1e-6);
    auto cmyk = Converted(px24RGB, pxCMYK, fill);  // K' = 200; 25500 div 200, 12750 div 200
    // Each ink byte is 255 * component / K', truncated, where K' is the largest component and is
    // stored as the fourth byte. Red gives 255 * 200 / 200 = 255, green 127 and blue 63.
    EXPECT_EQ((std::array<int, 4>{Px(*cmyk, 0)[0], Px(*cmyk, 0)[1], Px(*cmyk, 0)[2], Px(*cmyk, 0)[3]}),
              (std::array<int, 4>{255, 127, 63, 200}));
    auto lab = Converted(px24RGB, pxCIELab, fill);  // L 53.63 * 2.5, a 36.3, b 45.4
    // L is stored as L * 2.5 truncated to a byte (53.63 * 2.5 = 134.07). a and b are stored as
    // signed bytes, read back through int8_t.
    EXPECT_EQ(Px(*lab, 0)[0], 134);
    EXPECT_EQ(int8_t(Px(*lab, 0)[1]), 36);
    EXPECT_EQ(int8_t(Px(*lab, 0)[2]), 45);
    auto pal = Converted(px24RGB, px8p, fill);  // one colour: the exact palette
    // A single distinct colour ends up at index 0, with its exact value in entry 0.
    EXPECT_EQ(*Px(*pal, 0), 0);
    EXPECT_EQ(pal->PaletteEntry(0), Rgb(200, 100, 50));
}

TEST(ConvertProbe, FromFloatGrey) {
    auto fill = [](TImgBitmap& i) { PutF32(i, 0, 0.25f); };
    auto p = Converted(px32f, px8p, fill);
    // Float to 8 bits scales by 255 and truncates: 0.25 * 255 = 63.75 gives 63. The palette path
    // uses that same value as both index and grey entry.
    EXPECT_EQ(*Px(*p, 0), 63);
    EXPECT_EQ(p->PaletteEntry(63), Rgb(63, 63, 63));
    EXPECT_EQ(*Px(*Converted(px32f, px8g, fill), 0), 63);
    // 0.25 * 65535 = 16383.75 truncates to 16383, both in 16-bit grey and in each RGB48 channel;
    // only channel 1 is checked.
    EXPECT_EQ(U16(*Converted(px32f, px16g, fill), 0), 16383);
    EXPECT_EQ(Converted(px32f, px24RGB, fill)->GetRGB(0, 0), Rgb(63, 63, 63));
    EXPECT_EQ(U16(*Converted(px32f, pxRGB48, fill), 0, 1), 16383);
}

TEST(ConvertProbe, FromCMYKLabAndRGB48) {
    // The backward rule is ink * K' / 255, truncated. Red gives 255 * 200 / 255 = 200, green 127 *
    // 200 / 255 = 99 and blue 63 * 200 / 255 = 49. The bytes FromRGB24 produced from (200, 100,
    // 50) thus come back one step lower in green and blue.
    auto cmyk = Converted(pxCMYK, px24RGB, [](TImgBitmap& i) {
        const uint8_t v[4] = {255, 127, 63, 200};
        std::memcpy(Px(i, 0), v, 4);
    });
    EXPECT_EQ(cmyk->GetRGB(0, 0), Rgb(200, 99, 49));  // 25400 div 255, 12600 div 255
    auto lab = Converted(pxCIELab, px24RGB, [](TImgBitmap& i) {
        // a and b hold signed values, so -30 is written as its two's complement byte.
        const uint8_t v[3] = {128, 20, uint8_t(int8_t(-30))};
        std::memcpy(Px(i, 0), v, 3);
    });
    EXPECT_EQ(lab->GetRGB(0, 0), Rgb(127, 110, 171));
    auto fill48 = [](TImgBitmap& i) {
        // 51500 is not a multiple of 257, so rules that divide by 256 give a visibly different
        // red: 51500 / 256 = 201.17.
        PutU16(i, 0, 0, 51500);
        PutU16(i, 0, 1, 25700);
        PutU16(i, 0, 2, 12850);
    };
    EXPECT_EQ(*Px(*Converted(pxRGB48, px8g, fill48), 0), 117);  // (201*21 + 100*71 + 50*8) div 100
    EXPECT_EQ(U16(*Converted(pxRGB48, px16g, fill48), 0), 30205);
    // Narrowing to px24RGB divides each channel by 256 and truncates: 51500 gives 201, 25700 gives
    // 100 and 12850 gives 50.
    EXPECT_EQ(Converted(pxRGB48, px24RGB, fill48)->GetRGB(0, 0), Rgb(201, 100, 50));
    // The float rule keeps the fractions of channel / 256 (201.17, 100.39, 50.20). It weights them
    // by 0.2126, 0.7152 and 0.0722 to get 118.19, then divides by 255.
    EXPECT_NEAR(F32(*Converted(pxRGB48, px32f, fill48), 0), 0.4635004596, 1e-6);
}

TEST(ConvertEdge, WhiteAndRedToGrey) {
    auto white = [](TImgBitmap& i) { i.SetRGB(0, 0, Rgb(255, 255, 255)); };
    EXPECT_EQ(*Px(*Converted(px24RGB, px8g, white), 0), 255);
    EXPECT_EQ(U16(*Converted(px24RGB, px16g, white), 0), 65535);
    EXPECT_NEAR(F32(*Converted(px24RGB, px32f, white), 0), 1.0f, 1e-6);
    // Pure red gives 255 * 21 div 100 = 53 under the integer grey rule.
    EXPECT_EQ(*Px(*Converted(px24RGB, px8g, [](TImgBitmap& i) { i.SetRGB(0, 0, Rgb(255, 0, 0)); }), 0), 53);
}

TEST(ConvertEdge, OneBitToPaletteAndLab) {
    // Two identical one-bit images have their odd pixels set. They are 9 wide, so pixel 8 sits
    // alone in the second byte. One goes to px8p and the other to pxCIELab.
    TImgBitmap img(9, 1, px1g);
    for (int x = 0; x < 9; ++x) PutBit(img, x, 0, x % 2 == 1);
    TImgBitmap lab(9, 1, px1g);
    for (int x = 0; x < 9; ++x) PutBit(lab, x, 0, x % 2 == 1);
    img.SetPixelFormat(px8p);
    // The one-bit palette is black then white, so each pixel's index equals its source bit.
    EXPECT_EQ(img.PaletteEntry(0), Rgb(0, 0, 0));
    EXPECT_EQ(img.PaletteEntry(1), Rgb(255, 255, 255));
    for (int x = 0; x < 9; ++x) EXPECT_EQ(*Px(img, x), x % 2);
    lab.SetPixelFormat(pxCIELab);
    // Pixel 0 is black, and black reaches Lab as all three bytes 0.
    EXPECT_EQ(Px(lab, 0)[0] | Px(lab, 0)[1] | Px(lab, 0)[2], 0);
    EXPECT_EQ(Px(lab, 1)[0], 250);  // white through px24RGB: L 100 * 2.5
}

TEST(ConvertEdge, ThresholdOfAllEqualIsWhite) {
    TImgBitmap img(11, 3, px24RGB);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x) img.SetRGB(x, y, Rgb(10, 200, 30));
    // Every pixel equals the mean, so every pixel sits exactly at the threshold, and a value equal
    // to the threshold must come out white.
    img.SetPixelFormat(px1g);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x) EXPECT_TRUE(BitAt(img, x, y)) << x << "," << y;
    // Width 11 uses bits 8 to 10 of byte 1. The low five bits, 0x1F, are row padding, and the
    // conversion must not set them even though every real pixel is white.
    EXPECT_EQ(img.Scanline(0)[1] & 0x1F, 0) << "padding bits stay clear";
}

// A threshold of 0 would make everything white: near-uniform pages keep their tone.
TEST(ConvertEdge, ThresholdKeepsDarkAndLightPagesAsTheyAre) {
    struct Case {
        const char* name;
        uint8_t ground, dot;  // the page and every 1000th pixel
        bool groundWhite;
    };
    const Case cases[] = {
        {"all black", 0, 0, false},
        {"all white", 255, 255, true},
        {"black page with white dots", 0, 255, false},
        {"white page with black dots", 255, 0, true},
    };
    for (const Case& c : cases) {
        TImgBitmap img(100, 20, px8g);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 100; ++x) img.Scanline(y)[x] = (y * 100 + x) % 1000 == 7 ? c.dot : c.ground;
        img.SetPixelFormat(px1g);
        // The page keeps its tone even when every pixel is equal and the mean lies at 0 or 255.
        EXPECT_EQ(BitAt(img, 0, 0), c.groundWhite) << c.name;
        EXPECT_EQ(BitAt(img, 7, 0), c.dot == 255) << c.name << ": the dot keeps its tone";
    }
}

TEST(ConvertEdge, ThresholdDividesEachRowBeforeTheImage) {
    // Row means 5 div 3 = 1 and 8 div 3 = 2, so T = (1 + 2) div 2 = 1; the whole-image mean 13 div 6
    // would give 2 and turn the 1 pixel black.
    TImgBitmap img(3, 2, px8g);
    const uint8_t rows[2][3] = {{2, 2, 1}, {3, 3, 2}};
    for (int y = 0; y < 2; ++y) std::memcpy(img.Scanline(y), rows[y], 3);
    EXPECT_EQ(ThresholdOf(img), 1);
    img.SetPixelFormat(px1g);
    EXPECT_TRUE(BitAt(img, 2, 0));

    TImgBitmap colour(2, 1, px24RGB);  // mean (100, 50, 0) -> T = (2100 + 3550) div 100 = 56
    colour.SetRGB(0, 0, Rgb(200, 0, 0));  // Y 42 -> black
    colour.SetRGB(1, 0, Rgb(0, 100, 0));  // Y 71 -> white
    EXPECT_EQ(ThresholdOf(colour), 56);
    colour.SetPixelFormat(px1g);
    EXPECT_FALSE(BitAt(colour, 0));
    EXPECT_TRUE(BitAt(colour, 1));
}

TEST(ConvertEdge, RGB48ByteOrder) {
    // Only red is set, to its maximum. RGB48 stores red in its first 16-bit word, while px24RGB
    // puts red in its third byte.
    auto to24 = Converted(pxRGB48, px24RGB, [](TImgBitmap& i) { PutU16(i, 0, 0, 65535); });
    EXPECT_EQ(Px(*to24, 0)[0], 0);    // blue
    EXPECT_EQ(Px(*to24, 0)[1], 0);    // green
    EXPECT_EQ(Px(*to24, 0)[2], 255);  // red
    auto to48 = Converted(px24RGB, pxRGB48, [](TImgBitmap& i) { i.SetRGB(0, 0, Rgb(255, 0, 0)); });
    // Going the other way, red 255 widens to 65535 in the first word, and the other words stay 0.
    EXPECT_EQ(U16(*to48, 0, 0), 65535);
    EXPECT_EQ(U16(*to48, 0, 1), 0);
    EXPECT_EQ(U16(*to48, 0, 2), 0);
}

TEST(ConvertEdge, CMYKRule) {
    const uint8_t white[4] = {255, 255, 255, 255}, black[4] = {255, 255, 255, 0};
    // With the fourth byte at 255 the inks pass straight through. With it at 0 every component
    // comes out 0 whatever the inks hold.
    EXPECT_EQ(CMYKToRGB(white), Rgb(255, 255, 255));
    EXPECT_EQ(CMYKToRGB(black), Rgb(0, 0, 0));
    uint8_t out[4];
    RGBToCMYK(Rgb(255, 255, 255), out);
    EXPECT_EQ((std::array<int, 4>{out[0], out[1], out[2], out[3]}), (std::array<int, 4>{255, 255, 255, 255}));
    RGBToCMYK(Rgb(0, 0, 0), out);  // K' taken as 1
    EXPECT_EQ((std::array<int, 4>{out[0], out[1], out[2], out[3]}), (std::array<int, 4>{0, 0, 0, 1}));
    EXPECT_EQ(CMYKToRGB(out), Rgb(0, 0, 0));
    RGBToCMYK(Rgb(10, 20, 40), out);  // 2550 div 40, 5100 div 40
    // K' is the largest component, 40: 255 * 10 / 40 = 63, 255 * 20 / 40 = 127 and 255 * 40 / 40 =
    // 255.
    EXPECT_EQ((std::array<int, 4>{out[0], out[1], out[2], out[3]}), (std::array<int, 4>{63, 127, 255, 40}));
}

TEST(ConvertEdge, FloatGreyTruncatesAndStaysInRange) {
    auto half = [](TImgBitmap& i) { PutF32(i, 0, 0.5f); };
    // 0.5 * 255 = 127.5 and 0.5 * 65535 = 32767.5 are both truncated rather than rounded.
    EXPECT_EQ(*Px(*Converted(px32f, px8g, half), 0), 127);
    EXPECT_EQ(U16(*Converted(px32f, px16g, half), 0), 32767);
    // Values outside 0..1 (or not numbers) clamp instead of wrapping.
    EXPECT_EQ(*Px(*Converted(px32f, px8g, [](TImgBitmap& i) { PutF32(i, 0, 1.5f); }), 0), 255);
    EXPECT_EQ(*Px(*Converted(px32f, px8g, [](TImgBitmap& i) { PutF32(i, 0, -0.25f); }), 0), 0);
    // A quiet NaN must come out as 0 in 16-bit grey.
    EXPECT_EQ(U16(*Converted(px32f, px16g, [](TImgBitmap& i) {
        PutF32(i, 0, std::numeric_limits<float>::quiet_NaN());
    }), 0), 0);
}

TEST(ConvertLab, RoundTripStaysClose) {
    uint8_t lab[3];
    RGBToLab(Rgb(0, 0, 0), lab);
    // Black maps to L 0 with a and b at 0, and reads back as black exactly.
    EXPECT_EQ(lab[0] | lab[1] | lab[2], 0);
    EXPECT_EQ(LabToRGB(lab), Rgb(0, 0, 0));
    const uint8_t labWhite[3] = {255, 0, 0};
    // An L byte of 255 with a and b at 0 reads back as white.
    EXPECT_EQ(LabToRGB(labWhite), Rgb(255, 255, 255));
    // The forward rule scales L by 2.5 and the backward one by 100 / 255, so a round trip loses about
    // 2 per cent of lightness, and a and b are truncated to whole units.
    const TRGB colours[] = {Rgb(200, 100, 50), Rgb(50, 100, 200), Rgb(255, 0, 0), Rgb(0, 255, 0),
                            Rgb(0, 0, 255), Rgb(128, 128, 128), Rgb(30, 60, 90), Rgb(250, 200, 150)};
    for (TRGB c : colours) {
        RGBToLab(c, lab);
        const TRGB back = LabToRGB(lab);
        // A tolerance of 8 per channel absorbs the lightness loss and the truncation of a and b.
        EXPECT_NEAR(back.r, c.r, 8) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(back.g, c.g, 8);
        EXPECT_NEAR(back.b, c.b, 8);
    }
}

TEST(ConvertStorage, FileBackedImagesConvert) {
    // The threshold is shared by the whole process, so it is saved here and put back at the end.
    const int64_t saved = TImgBitmap::DefaultMemoryThreshold;
    // 64 bytes forces this 20 x 20 px24RGB image, with 60-byte rows and 1200 bytes in all, into a
    // temporary file.
    TImgBitmap::DefaultMemoryThreshold = 64;
    {
        TImgBitmap img(20, 20, px24RGB);
        ASSERT_EQ(img.Location(), locTempFile);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) img.SetRGB(x, y, Rgb(uint8_t(x * 10), uint8_t(y * 10), 7));
        img.SetPixelFormat(px8g);
        ASSERT_EQ(img.PixelFormat(), px8g);
        // GrayOf computes the expected values by the same rule. What is checked is that conversion
        // reads and writes file-backed rows at the right places, pixel (19, 19) being red 190,
        // green 190, blue 7.
        EXPECT_EQ(*Px(img, 19, 19), GrayOf(190, 190, 7));
        EXPECT_EQ(*Px(img, 3, 15), GrayOf(30, 150, 7));
    }
    TImgBitmap::DefaultMemoryThreshold = saved;
}

}  // namespace
}  // namespace tvx
