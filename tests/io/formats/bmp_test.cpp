// BMP reader and writer: every depth both ways, run-length coding, the header variants, the reader's
// own rules, corrupt files, headers claiming more than their data can fill, data that ends early, and
// cross-checks against independent decoders and encoders.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "image/img_mask.h"
#include "image/pixel_format.h"
#include "io/formats/bmp.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::BmpFields;
using test::Get16;
using test::Get32;
using test::Loaded;
using test::MakeBmp;
using test::Rgb;
using test::RGBv;

// Reads BMP bytes through the shared test loader. `native` keeps paletted files as px8p indices
// with their palette instead of expanding them to px24RGB. `transparency` lets the reader keep the
// alpha channel a 32-bit file carries.
Loaded Load(const std::vector<uint8_t>& bytes, bool native = false, bool transparency = false) {
    return test::LoadBytes(iftBMP, bytes, [&](TImgIOParams& p) {
        p.IsNativePixelFormat = native;
        p.BmpHandleTransparency = transparency;
    });
}

// Writes the attached bitmap with the current Params as a BMP and returns the bytes, so a test can
// check the header fields before reading the file back.
std::vector<uint8_t> Save(TImgIO& io) { return test::SaveBytes(io, iftBMP); }

// Header fields of a written file (40- or 64-byte header).
struct Header {
    // The colour counts, compression, sizes and resolutions stay zero when a 12-byte core header
    // is parsed, since that header has none of them.
    uint32_t size, offset, headerSize, compression, imageSize, xres, yres, used, important;
    int32_t width, height;
    uint16_t bits;
};
// Reads only the fields the tests check, little-endian, at the BMP offsets: file size at 2, pixel
// data offset at 10, header size at 14, and the information header from 18.
Header Parse(const std::vector<uint8_t>& f) {
    // Value-initialised, so the fields a core header lacks read as zero rather than as leftover
    // values.
    Header h{};
    h.size = Get32(f, 2);
    h.offset = Get32(f, 10);
    h.headerSize = Get32(f, 14);
    // A 12-byte core header stores width and height as 16-bit values at 18 and 20 and the plane
    // count at 22, so the depth sits at 24 and nothing further follows.
    if (h.headerSize == 12) {
        h.width = Get16(f, 18);
        h.height = Get16(f, 20);
        h.bits = Get16(f, 24);
        return h;
    }
    // Longer headers store width and height as signed 32-bit values; the cast keeps a negative,
    // top-down height negative.
    h.width = int32_t(Get32(f, 18));
    h.height = int32_t(Get32(f, 22));
    // Bytes 26 and 27 hold the plane count, which is skipped.
    h.bits = Get16(f, 28);
    h.compression = Get32(f, 30);
    h.imageSize = Get32(f, 34);
    h.xres = Get32(f, 38);
    h.yres = Get32(f, 42);
    h.used = Get32(f, 46);
    h.important = Get32(f, 50);
    return h;
}

// Twelve distinct colours. Pattern uses the first `colours` of them, so 2 gives black and white
// only, and 12 stays under the 16 entries of a 4-bit palette.
const TRGB kColours[] = {Rgb(0, 0, 0),     Rgb(255, 255, 255), Rgb(255, 0, 0),  Rgb(0, 255, 0),
                         Rgb(0, 0, 255),   Rgb(255, 255, 0),   Rgb(0, 255, 255), Rgb(255, 0, 255),
                         Rgb(128, 64, 32), Rgb(10, 20, 30),    Rgb(200, 100, 50), Rgb(90, 90, 90)};

// w x h with `colours` of the list above, in runs of three so the run-length coder has work.
void Pattern(TImgBitmap& img, int w, int h, int colours) {
    // Index (x / 3 + 2 * y) % colours. With 12 colours, x = 7 and y = 2 give 2 + 4 = 6, cyan.
    // Three neighbours share a colour, and each row starts two colours further on.
    test::FillRGB(img, w, h, [&](int x, int y) { return kColours[(x / 3 + 2 * y) % colours]; });
}

// ---------------------------------------------------------------------------------------------------
// Round trips

struct DepthCase {
    const char* name;
    // Inputs to the writer's Params. `compression` 1 asks for run-length coding. `version` 1 gives
    // a 40-byte header, 2 the 12-byte core header, 3 the 64-byte OS/2 2.x header, and 0 falls back
    // to 40.
    int bitsPerSample, samplesPerPixel, compression, version;
    // Adds an alpha ramp to the image and turns BmpHandleTransparency on for both the write and
    // the read.
    bool alpha;
    // How many of kColours the pattern uses.
    int colours;
    // what the file must say
    int bits;
    // fileCompression is the code in the written header: 1 for RLE8, 2 for RLE4, and 0 when the
    // request is dropped. used and important are compared only for headers of 40 bytes or more.
    uint32_t headerSize, fileCompression, used, important;
};

// Writes a 13 x 5 pattern at each depth and header, checks the fields the writer fills in, then
// reads the file back and compares pixels, alpha, version and resolution. At 13 pixels, rows of 1,
// 4, 8 and 24 bits need padding to reach a multiple of four bytes.
TEST(BmpRoundTrip, EveryDepthAndHeader) {
    // The core-header rows carry zeros for compression and colour counts that are never compared.
    // The 24-bit important count is 16777216, 2^24, and the 32-bit one is 1.
    const DepthCase cases[] = {
        {"1-bit", 1, 1, 0, 1, false, 2, 1, 40, 0, 2, 2},
        {"4-bit", 4, 1, 0, 1, false, 12, 4, 40, 0, 16, 16},
        {"4-bit RLE", 4, 1, 1, 1, false, 12, 4, 40, 2, 16, 16},
        {"8-bit", 8, 1, 0, 1, false, 12, 8, 40, 0, 256, 256},
        {"8-bit RLE", 8, 1, 1, 1, false, 12, 8, 40, 1, 256, 256},
        {"24-bit", 8, 3, 0, 1, false, 12, 24, 40, 0, 0, 16777216},
        {"24-bit asks for RLE", 8, 3, 1, 1, false, 12, 24, 40, 0, 0, 16777216},
        {"32-bit", 8, 3, 0, 1, true, 12, 32, 40, 0, 0, 1},
        {"OS/2 1.x 8-bit", 8, 1, 0, 2, false, 12, 8, 12, 0, 0, 0},
        {"OS/2 1.x 8-bit RLE ignored", 8, 1, 1, 2, false, 12, 8, 12, 0, 0, 0},
        {"OS/2 1.x 24-bit", 8, 3, 0, 2, false, 12, 24, 12, 0, 0, 0},
        {"OS/2 2.x 4-bit RLE", 4, 1, 1, 3, false, 12, 4, 64, 2, 16, 16},
        {"other header size writes 40", 8, 3, 0, 0, false, 12, 24, 40, 0, 0, 16777216},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TImgIO io;
        Pattern(*io.AttachedImgBitmap(), 13, 5, c.colours);
        // Alpha x * 19 + y peaks at (12, 4) with 232, so no value wraps past a byte.
        if (c.alpha)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 13; ++x) io.AttachedImgBitmap()->SetAlpha(x, y, uint8_t(x * 19 + y));
        io.Params.BitsPerSample = c.bitsPerSample;
        io.Params.SamplesPerPixel = c.samplesPerPixel;
        io.Params.BmpCompression = c.compression;
        io.Params.BmpVersion = c.version;
        io.Params.BmpHandleTransparency = c.alpha;
        // Different values on the two axes make a swap of x and y resolution visible.
        io.Params.DpiX = 72;
        io.Params.DpiY = 300;
        const auto file = Save(io);
        const Header h = Parse(file);
        EXPECT_EQ(h.bits, c.bits);
        EXPECT_EQ(h.headerSize, c.headerSize);
        // The size field must hold the final length, including run-length data whose size is only
        // known once it has been coded.
        EXPECT_EQ(h.size, file.size());
        EXPECT_EQ(h.width, 13);
        EXPECT_EQ(h.height, 5);
        // A core header has no compression, image size, colour counts or resolution, so these
        // checks apply only to 40- and 64-byte headers.
        if (c.headerSize != 12) {
            EXPECT_EQ(h.compression, c.fileCompression);
            EXPECT_EQ(h.used, c.used);
            EXPECT_EQ(h.important, c.important);
            // imageSize counts every byte from the pixel data offset to the end, so nothing
            // follows the pixel data.
            EXPECT_EQ(h.imageSize, file.size() - h.offset);
            // Resolution is stored in pixels per metre, rounded: 72 / 0.0254 = 2834.6 gives 2835,
            // and 300 / 0.0254 = 11811.02 gives 11811.
            EXPECT_EQ(h.xres, 2835u);   // 72 dpi
            EXPECT_EQ(h.yres, 11811u);  // 300 dpi
        }
        // The writer records the palette it wrote in Params, 2^bits entries even though the
        // pattern uses at most 12 colours.
        if (c.bits <= 8) {
            EXPECT_EQ(io.Params.ColorMapCount(), 1 << c.bits);
        }

        // Read back as RGB with transparency on, so the 32-bit case keeps its alpha channel.
        Loaded back = Load(file, false, true);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(*io.AttachedImgBitmap()));
        // Version 0 writes a 40-byte header, which reads back as version 1.
        EXPECT_EQ(back.params().BmpVersion, c.version == 0 ? 1 : c.version);
        EXPECT_EQ(back.img().HasAlphaChannel(), c.alpha);
        if (c.alpha) {
            EXPECT_EQ(back.img().GetAlpha(12, 4), 12 * 19 + 4);
        }
        if (c.headerSize != 12) {
            // The reader turns pixels per metre back into the same whole dpi values.
            EXPECT_EQ(back.params().DpiX, 72);
            EXPECT_EQ(back.params().DpiY, 300);
        }
    }
}

// Paletted containers keep their indices both ways, over widths that cross the 255-pixel piece size.
TEST(BmpRoundTrip, RunLengthCodingKeepsIndicesOfLongAndRandomRows) {
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run draws the same rows. The
    // shift keeps the upper 16 bits of the 32-bit state.
    auto rnd = [&]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int bits : {4, 8}) {
        // Widths 1 to 3 leave too few pixels for a literal stretch. 255, 256, 300 and 613 sit on
        // and across the 255-pixel limit of a single code.
        for (int w : {1, 2, 3, 255, 256, 300, 613}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(w));
            TImgIO io;
            TImgBitmap& img = *io.AttachedImgBitmap();
            img.Allocate(w, 4, px8p);
            // All 256 entries are set even for 4 bits. The test compares indices, not colours, so
            // the entries only need to exist.
            for (int i = 0; i < 256; ++i) img.SetPaletteEntry(i, Rgb(i, 255 - i, i / 2));
            // The number of indices the depth can hold: 16 for 4 bits, 256 for 8.
            const int n = 1 << bits;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < w; ++x) {
                    // row 0 random, row 1 one long run, rows 2, 3 short runs and literals
                    int v = y == 0 ? int(rnd() % n) : y == 1 ? 5 : int((x / (1 + rnd() % 4)) % n);
                    img.SetByte(x, y, uint8_t(v));
                }
            io.Params.BitsPerSample = bits;
            io.Params.SamplesPerPixel = 1;
            io.Params.BmpCompression = 1;
            const auto file = Save(io);
            // 4-bit run-length data is written as RLE4 (code 2), 8-bit as RLE8 (code 1).
            EXPECT_EQ(Parse(file).compression, bits == 4 ? 2u : 1u);
            EXPECT_EQ(file[file.size() - 2], 0);
            EXPECT_EQ(file[file.size() - 1], 1);  // end of bitmap
            // A native load keeps the indices in a px8p container at both depths, so they can be
            // compared byte for byte.
            Loaded back = Load(file, true);
            ASSERT_EQ(back.img().PixelFormat(), px8p);
            // Params report 1 for a run-length file of either depth, the same value a writer is
            // given to ask for run-length coding.
            EXPECT_EQ(back.params().BmpCompression, 1);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(back.img().GetByte(x, y), img.GetByte(x, y)) << x << "," << y;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Run-length encoder bytes

TEST(BmpRleEncoder, WritesTheExactCodes) {
    // Each case traces the coding rules. A count n > 0 and a value make a run of n. A 0 and then n
    // >= 3 start n literal pixels, padded to an even byte count. Since 0, 1 and 0, 2 are the
    // end-of-bitmap and delta escapes, one or two odd pixels go out as runs of one. In RLE4 a run
    // byte's two nibbles alternate, so 2, 0x12 spells 1 2.
    struct Case {
        const char* name;
        bool rle4;
        std::vector<uint8_t> row, expected;
    } cases[] = {
        {"single pixel", false, {5}, {1, 5, 0, 0}},
        {"literal then last pixel as a run", false, {1, 2, 3, 4}, {0, 3, 1, 2, 3, 0, 1, 4, 0, 0}},
        {"one literal before a run", false, {1, 2, 2, 2}, {1, 1, 3, 2, 0, 0}},
        {"two pixels", false, {1, 2}, {1, 1, 1, 2, 0, 0}},
        {"two literal pixels before a run", false, {1, 2, 3, 3}, {1, 1, 1, 2, 2, 3, 0, 0}},
        {"rle4 literal of four", true, {1, 2, 3, 4, 5}, {0, 4, 0x12, 0x34, 1, 0x55, 0, 0}},
        {"rle4 two literal pixels in one pair", true, {1, 2, 3}, {2, 0x12, 1, 0x33, 0, 0}},
        {"rle4 odd data bytes get a pad", true, {1, 2, 3, 4, 5, 6, 7, 7}, {0, 6, 0x12, 0x34, 0x56, 0, 2, 0x77, 0, 0}},
        {"rle4 odd literal", true, {1, 2, 3, 4, 5, 6, 6}, {0, 5, 0x12, 0x34, 0x50, 0, 2, 0x66, 0, 0}},
        {"rle4 one literal pixel", true, {9, 3, 3}, {1, 0x90, 2, 0x33, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        BmpEncodeRleRow(c.row.data(), int(c.row.size()), c.rle4, out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// 300 = 255 + 45. A run's count stops at 255, so the row splits into two runs. In RLE4 the value
// byte repeats the nibble as 0x99.
TEST(BmpRleEncoder, ThreeHundredEqualPixelsAreTwoRuns) {
    std::vector<uint8_t> row(300, 9), out;
    BmpEncodeRleRow(row.data(), 300, false, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 9, 45, 9, 0, 0}));
    out.clear();
    BmpEncodeRleRow(row.data(), 300, true, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 0x99, 45, 0x99, 0, 0}));

    // Through the writer: an 8-bit RLE file of one such row.
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    // A 300 x 1 paletted image of index 0 only, to see the same split through the writer.
    img.Allocate(300, 1, px8p);
    img.Fill(0);
    img.SetPaletteEntry(0, Rgb(1, 2, 3));
    io.Params.SamplesPerPixel = 1;
    io.Params.BmpCompression = 1;
    const auto file = Save(io);
    const uint32_t at = Parse(file).offset;
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + at, file.end()), (std::vector<uint8_t>{255, 0, 45, 0, 0, 0, 0, 1}));
}

// Alternating 0 and 1 gives no runs at all, so the whole row would be one literal but for the 255
// limit on a literal's count.
TEST(BmpRleEncoder, LiteralStretchesAreCutAt255) {
    std::vector<uint8_t> row(260), out;
    for (int i = 0; i < 260; ++i) row[size_t(i)] = uint8_t(i & 1);
    BmpEncodeRleRow(row.data(), 260, false, out);
    // (0,255) + 255 bytes + pad, (1, p255), (0,3) + 3 bytes + pad, (1, p259), end of line
    ASSERT_EQ(out.size(), 270u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    // The 255 data bytes occupy 2..256, and an odd literal count takes a pad byte at 257.
    EXPECT_EQ(out[257], 0);  // pad
    EXPECT_EQ(out[258], 1);
    // Pixel 255 holds 255 & 1 = 1.
    EXPECT_EQ(out[259], 1);  // pixel 255
    EXPECT_EQ(out[260], 0);
    EXPECT_EQ(out[261], 3);
}

// ---------------------------------------------------------------------------------------------------
// Run-length decoding of hand-made data

std::vector<TRGB> Ramp(int n) {
    // Entry i is (10i + 5, 100, 200 - i), cut to a byte. Red therefore wraps after entry 25: entry
    // 200's red is (10 * 200 + 5) % 256 = 213, as a later test expects.
    std::vector<TRGB> p;
    for (int i = 0; i < n; ++i) p.push_back(Rgb(10 * i + 5, 100, 200 - i));
    return p;
}

// Hand-made RLE8. The file's first row is the bottom one, so file row 0 becomes container row 2.
// After the run at x0 the position is x = 1, and the delta 0, 2, 2, 1 adds 2 to x and one row,
// landing on x = 3 of file row 1.
TEST(BmpRleDecoder, DeltaMovesThePositionAndSkippedPixelsAreZero) {
    BmpFields b;
    b.width = 4;
    b.height = 3;
    b.bits = 8;
    b.compression = 1;
    // Ten palette entries are stored.
    b.colorsUsed = 10;
    b.palette = Ramp(10);
    b.pixels = {1, 5,           // file row 0: x0 = 5
                0, 2, 2, 1,     // delta: x + 2 (x = 3), one row up
                1, 9,           // file row 1: x3 = 9
                0, 0,           // end of line
                3, 7,           // file row 2: x0..2 = 7
                0, 1};
    Loaded l = Load(MakeBmp(b), true);
    ASSERT_FALSE(l.io->Aborting);
    const int expect[3][4] = {{7, 7, 7, 0}, {0, 0, 0, 9}, {5, 0, 0, 0}};  // container rows, top first
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(l.img().GetByte(x, y), expect[y][x]) << x << "," << y;
    // A native 8-bit load pads the palette to 256 entries although the file lists 10, so every
    // byte value has an entry.
    EXPECT_EQ(l.img().PaletteLength(), 256);

    // Without native, the indices become RGB through the palette.
    Loaded rgb = Load(MakeBmp(b));
    // Entry 9 of the ramp: 10 * 9 + 5 = 95, 100, and 200 - 9 = 191.
    EXPECT_EQ(test::ColorAt(rgb.img(), 3, 1), (RGBv{95, 100, 191}));
    EXPECT_EQ(test::ColorAt(rgb.img(), 1, 1), (RGBv{0, 0, 0}));  // never written: zero, not entry 0
}

// Hand-made RLE4. 0, 5 starts five literal nibbles 1 2 3 4 5 in bytes 0x12 0x34 0x50, three bytes
// padded to four. 4, 0xAB repeats its two nibbles alternately. The top row's 0, 3 literal takes
// two bytes, already even, so no pad follows.
TEST(BmpRleDecoder, Rle4LiteralsRunsAndPads) {
    BmpFields b;
    b.width = 9;
    b.height = 2;
    b.bits = 4;
    b.compression = 2;
    b.palette = Ramp(16);
    b.pixels = {0, 5, 0x12, 0x34, 0x50, 0,  // five literal nibbles in three bytes + pad
                4, 0xAB,                    // A B A B
                0, 0,                       //
                0, 3, 0xCD, 0xE0,           // three nibbles in two bytes, no pad
                0, 1};
    Loaded l = Load(MakeBmp(b), true);
    // `bottom` is container row 1 and `top` is row 0. Pixels 3 to 8 of the top row are never
    // written and read as 0.
    const std::vector<int> bottom = {1, 2, 3, 4, 5, 10, 11, 10, 11}, top = {12, 13, 14, 0, 0, 0, 0, 0, 0};
    for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(l.img().GetByte(x, 1), bottom[size_t(x)]) << x;
        EXPECT_EQ(l.img().GetByte(x, 0), top[size_t(x)]) << x;
    }
    // A native 4-bit load keeps a 16-entry palette, unlike the 256 entries an 8-bit load gets.
    EXPECT_EQ(l.img().PaletteLength(), 16);
}

// ---------------------------------------------------------------------------------------------------
// The reader's rules

TEST(BmpRead, TopDownFileLoadsUpright) {
    // A negative height marks a top-down file. One 24-bit pixel takes 3 bytes plus 1 byte of
    // padding per row, stored blue, green, red, so 0, 0, 255 is red.
    BmpFields b;
    b.width = 1;
    b.height = -2;
    b.pixels = {0, 0, 255, 0, 0, 255, 0, 0};  // first row in the file is the top: red, then green
    Loaded l = Load(MakeBmp(b));
    // Params hold the absolute height.
    EXPECT_EQ(l.params().Height, 2);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{255, 0, 0}));
    EXPECT_EQ(test::ColorAt(l.img(), 0, 1), (RGBv{0, 255, 0}));
}

// Black and white files are px1g (the container's 1 is white, whatever the order of the entries); any
// other two colours are kept as colours. A palette of one entry is honoured, the missing one black.
struct OneBitCase {
    const char* name;
    std::vector<TRGB> palette;
    // Whether the reader must produce px1g rather than px24RGB.
    bool mono;
};
const OneBitCase kOneBitPalettes[] = {
    {"white, black", {Rgb(255, 255, 255), Rgb(0, 0, 0)}, true},
    {"black, white", {Rgb(0, 0, 0), Rgb(255, 255, 255)}, true},
    {"white, dark grey", {Rgb(255, 255, 255), Rgb(64, 64, 64)}, false},
    {"light grey, black", {Rgb(200, 200, 200), Rgb(0, 0, 0)}, false},
    {"red, blue", {Rgb(255, 0, 0), Rgb(0, 0, 255)}, false},
    {"blue, green", {Rgb(0, 0, 255), Rgb(0, 255, 0)}, false},
    {"equal entries", {Rgb(100, 100, 100), Rgb(100, 100, 100)}, false},
    {"one entry, white", {Rgb(255, 255, 255)}, true},
    {"one entry, red", {Rgb(200, 30, 30)}, false},
};

// A four-pixel-wide 1-bit file. Byte 0xA0 sets pixels 1 0 1 0 from the top bit down. colorsUsed is
// the palette's own size, so a one-entry palette is stored as one entry.
std::vector<uint8_t> OneBitFile(const std::vector<TRGB>& palette) {
    BmpFields b;
    b.width = 4;
    b.bits = 1;
    b.colorsUsed = uint32_t(palette.size());
    b.palette = palette;
    b.pixels = {0xA0, 0, 0, 0};  // 1 0 1 0
    return MakeBmp(b);
}

TEST(BmpRead, OneBitFilesKeepTheirTwoColours) {
    for (const auto& c : kOneBitPalettes) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(OneBitFile(c.palette));
        EXPECT_EQ(l.img().PixelFormat(), c.mono ? px1g : px24RGB);
        for (int x = 0; x < 4; ++x) {
            const size_t entry = x % 2 == 0 ? 1 : 0;  // pixels 1 0 1 0
            // An index beyond a one-entry palette reads as black.
            const TRGB want = entry < c.palette.size() ? c.palette[entry] : Rgb(0, 0, 0);
            EXPECT_EQ(test::ColorAt(l.img(), x, 0), (RGBv{want.r, want.g, want.b})) << x;
        }
        // The depth stays 1 bit whether the pixels come out as px1g or RGB.
        EXPECT_EQ(l.params().BitsPerSample, 1);
        // ColorMapCount counts the entries stored in the file, 1 or 2, not 2^bits.
        EXPECT_EQ(l.params().ColorMapCount(), int(c.palette.size()));
    }
}

// One 16-bit pixel per case, each n-bit channel scaled to 8 bits by bit replication. For 0x8410 in
// 5-6-5, red is 0x8410 >> 11 = 16, and 16 << 3 | 16 >> 2 = 132. Green is (0x8410 >> 5) & 0x3F =
// 32, and 32 << 2 | 32 >> 4 = 130.
TEST(BmpRead, SixteenBitMasks) {
    struct Case {
        const char* name;
        uint32_t headerSize, compression;
        std::vector<uint32_t> masks;
        uint16_t pixel;
        RGBv colour;
    } cases[] = {
        {"5-6-5 red", 40, 3, {0xF800, 0x07E0, 0x001F}, 0xF800, {255, 0, 0}},
        {"5-6-5 green", 40, 3, {0xF800, 0x07E0, 0x001F}, 0x07E0, {0, 255, 0}},
        {"5-6-5 blue", 40, 3, {0xF800, 0x07E0, 0x001F}, 0x001F, {0, 0, 255}},
        {"5-6-5 middle values", 40, 3, {0xF800, 0x07E0, 0x001F}, 0x8410, {132, 130, 132}},
        {"5-5-5 default", 40, 0, {}, 0x7C00 | 0x0010, {255, 0, 132}},
        {"masks inside a 56-byte header", 56, 3, {0xF800, 0x07E0, 0x001F}, 0xF800, {255, 0, 0}},
        {"masks inside a 124-byte header", 124, 3, {0x0F00, 0x00F0, 0x000F}, 0x0F80, {255, 136, 0}},
        {"header of 44 bytes has no masks", 44, 3, {}, 0xFFFF, {0, 0, 0}},
        {"masks wider than the pixel", 40, 3, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFF, {0, 0, 0}},
    };
    // Compression 0 takes 5-5-5: red 31 gives 255 and blue 16 gives 132. A 124-byte header with
    // 0x0F80 gives green 8, replicated to 0x88 = 136. The last two cases load without aborting and
    // read black.
    for (const auto& c : cases) {
        BmpFields b;
        b.headerSize = c.headerSize;
        b.bits = 16;
        b.compression = c.compression;
        b.masks = c.masks;
        // The value goes low byte first, then two zero bytes pad the row to four.
        b.pixels = {uint8_t(c.pixel), uint8_t(c.pixel >> 8), 0, 0};
        Loaded l = Load(MakeBmp(b));
        ASSERT_FALSE(l.io->Aborting) << c.name;
        EXPECT_EQ(test::ColorAt(l.img(), 0, 0), c.colour) << c.name;
        // Every 16-bit layout reports 5 bits per sample and three samples, and the bit-field code
        // 3 is reported as 0.
        EXPECT_EQ(l.params().BitsPerSample, 5);
        EXPECT_EQ(l.params().SamplesPerPixel, 3);
        EXPECT_EQ(l.params().BmpCompression, 0);
    }
}

// Bit-field layouts of 16 and 32 bits: each mask as the header states it, alpha included (read even
// with BmpHandleTransparency off: the header says what those bits are), channels scaled to their full
// range by bit replication. Two pixels each, in a one-row file. refs: the reference decoders that
// read the layout (ImageMagick shifts channels of 4 and 10 bits rather than scale them, which leaves an
// opaque 4-bit alpha at 240; no reference reads alpha bit fields, code 6). ImageMagick scales 5 and 6
// bits by bit replication as the reader does; Pillow and netpbm by v * 255 / (2^n - 1) truncated, a
// level lower at about half the levels, so they are held to within one level.
enum : unsigned { kMagick = 1, kPillow = 2, kNetpbmColours = 4 };
struct BitFieldCase {
    const char* name;
    uint32_t headerSize, compression;
    uint16_t bits;
    std::vector<uint32_t> masks;
    // The two pixel values, each written little-endian in bits / 8 bytes.
    uint32_t p0, p1;
    std::vector<uint8_t> rgba;  // the two pixels as RGBA
    bool alpha;
    // Flags of the reference decoders the cross-check asks; 0 asks none.
    unsigned refs;
};
// Worked values. In 10-10-10-2, green 512 keeps its top 8 bits, 128, and a 2-bit alpha of 1
// replicates to 01010101, 85. In 4-4-4-4, 0x8F42 gives alpha 8 as 0x88 = 136, red 0xF as 255,
// green 4 as 0x44 = 68, and blue 2 as 0x22 = 34.
const BitFieldCase kBitFields[] = {
    {"RGBA, red in the top byte", 124, 3, 32, {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF},
     0x11223380, 0xFFFFFFFF, {0x11, 0x22, 0x33, 0x80, 255, 255, 255, 255}, true, kMagick | kPillow},
    {"ABGR", 124, 3, 32, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
     0x80332211, 0xFF000000, {0x11, 0x22, 0x33, 0x80, 0, 0, 0, 255}, true, kMagick | kPillow},
    {"BGRA in a V4 header", 108, 3, 32, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
     0x80112233, 0x00FFFFFF, {0x11, 0x22, 0x33, 0x80, 255, 255, 255, 0}, true, kMagick | kPillow},
    {"XBGR after a 40-byte header", 40, 3, 32, {0x000000FF, 0x0000FF00, 0x00FF0000},
     0x77332211, 0x00FFFFFF, {0x11, 0x22, 0x33, 255, 255, 255, 255, 255}, false, kMagick},
    {"alpha bit fields after a 40-byte header", 40, 6, 32, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
     0x80112233, 0xFF000000, {0x11, 0x22, 0x33, 0x80, 0, 0, 0, 255}, true, 0},
    {"10-10-10-2", 124, 3, 32, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
     (1023u << 20) | (512u << 10) | 3u | (1u << 30), 0xFFFFFFFF, {255, 128, 0, 85, 255, 255, 255, 255}, true, 0},
    {"4-4-4-4 with alpha", 124, 3, 16, {0x0F00, 0x00F0, 0x000F, 0xF000},
     0x8F42, 0xF000, {255, 68, 34, 136, 0, 0, 0, 255}, true, kNetpbmColours},
    {"4-4-4-4 inside a 56-byte header", 56, 3, 16, {0x0F00, 0x00F0, 0x000F, 0xF000},
     0x8F42, 0xF000, {255, 68, 34, 136, 0, 0, 0, 255}, true, 0},
    {"5-6-5", 124, 3, 16, {0xF800, 0x07E0, 0x001F, 0}, 0xF800, 0x8410,
     {255, 0, 0, 255, 132, 130, 132, 255}, false, kMagick | kPillow | kNetpbmColours},
    {"5-5-5", 40, 0, 16, {}, 0x7C00, 0x4210, {255, 0, 0, 255, 132, 132, 132, 255}, false,
     kMagick | kPillow | kNetpbmColours},
};

// A two-pixel-wide file at the case's depth, header size, compression and masks.
std::vector<uint8_t> BitFieldFile(const BitFieldCase& c) {
    BmpFields b;
    b.headerSize = c.headerSize;
    b.width = 2;
    b.bits = c.bits;
    b.compression = c.compression;
    b.masks = c.masks;
    for (uint32_t p : {c.p0, c.p1})
        for (int i = 0; i < c.bits / 8; ++i) b.pixels.push_back(uint8_t(p >> (8 * i)));
    b.pixels.resize(c.bits == 16 ? 4 : 8, 0);
    return MakeBmp(b);
}

TEST(BmpRead, BitFieldsAsTheHeaderStatesThem) {
    for (const auto& c : kBitFields) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(BitFieldFile(c));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // Alpha follows the header's mask, not BmpHandleTransparency, which this Load leaves off.
        EXPECT_EQ(l.img().HasAlphaChannel(), c.alpha);
        EXPECT_EQ(test::RgbaBytes(l.img()), c.rgba);
        EXPECT_EQ(l.params().BmpCompression, 0);
    }
}

// A 40-byte header's masks come right after it and any palette after them: a 5-6-5 file that carries
// a palette (as optimising writers add) keeps its colours.
TEST(BmpRead, SixteenBitFileWithAPalette) {
    BmpFields b;
    b.width = 2;
    b.bits = 16;
    b.compression = 3;
    b.masks = {0xF800, 0x07E0, 0x001F};
    b.colorsUsed = 16;
    b.palette = Ramp(16);
    // Little-endian 0xF800, red, then 0xFFFF, white.
    b.pixels = {0x00, 0xF8, 0xFF, 0xFF};
    Loaded l = Load(MakeBmp(b));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(test::RgbBytes(l.img()), (std::vector<uint8_t>{255, 0, 0, 255, 255, 255}));
    // The palette is still reported in Params, though 16-bit pixels never index it.
    EXPECT_EQ(l.params().ColorMapCount(), 16);
}

// A writer that counted 2^bits entries but stored fewer: the pixel data's offset ends the palette (and
// the pixels are read from there). An offset into the headers themselves is refused.
std::vector<uint8_t> ShortPaletteFile() {
    BmpFields b;
    b.width = 4;
    b.bits = 8;
    b.palette = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255), Rgb(255, 255, 0)};
    b.pixels = {0, 1, 2, 3};
    return MakeBmp(b);  // colours used 0: 256 entries counted, 4 stored before the offset
}

TEST(BmpRead, PixelDataOffsetInsideThePaletteEndsIt) {
    Loaded l = Load(ShortPaletteFile());
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(test::RgbBytes(l.img()), (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}));
    // The count comes from the entries that fit before the offset: 4, not the 256 the header
    // implies.
    EXPECT_EQ(l.params().ColorMapCount(), 4);
    // A palette cut short by the offset is not reported as damage.
    EXPECT_EQ(l.io->DamageReason, "");

    auto intoHeader = ShortPaletteFile();
    // Only the low byte of the offset changes. 20 lies within the first 54 bytes, the 14-byte file
    // header plus the 40-byte information header.
    intoHeader[10] = 20;  // inside the information header
    Loaded bad = Load(intoHeader);
    EXPECT_TRUE(bad.io->Aborting);
    EXPECT_EQ(bad.io->AbortReason, "BMP pixel data offset 20 points inside the headers");
}

// A .dib saved without the 14-byte file header reads as the whole file does.
TEST(BmpRead, HeaderlessBitmapReadsLikeTheWholeFile) {
    // Three cases: the default fields with two 24-bit pixels and padding, a 3-wide 8-bit paletted
    // file, and 16-bit masks in a 124-byte header.
    std::vector<BmpFields> cases(3);
    cases[0].width = 2, cases[0].pixels = {1, 2, 3, 4, 5, 6, 0, 0};
    cases[1].width = 3, cases[1].bits = 8, cases[1].palette = Ramp(256), cases[1].pixels = {7, 200, 3, 0};
    cases[2].headerSize = 124, cases[2].width = 2, cases[2].bits = 16, cases[2].compression = 3;
    cases[2].masks = {0xF800, 0x07E0, 0x001F, 0};
    cases[2].pixels = {0x00, 0xF8, 0x1F, 0x00};
    for (const auto& c : cases) {
        // Header size and depth in one number name the case in failure output.
        SCOPED_TRACE(c.headerSize * 100 + c.bits);
        const auto file = MakeBmp(c);
        Loaded whole = Load(file);
        // Dropping the first 14 bytes leaves the information header at offset 0, whose first four
        // bytes are its size rather than "BM".
        Loaded bare = Load(std::vector<uint8_t>(file.begin() + 14, file.end()));
        ASSERT_FALSE(bare.io->Aborting) << bare.io->AbortReason;
        EXPECT_EQ(test::RgbBytes(bare.img()), test::RgbBytes(whole.img()));
        EXPECT_EQ(bare.params().BitsPerSample, whole.params().BitsPerSample);
    }
    // Anything else without "BM" is still not a bitmap.
    Loaded other = Load(std::vector<uint8_t>(40, 0x28));
    EXPECT_TRUE(other.io->Aborting);
    EXPECT_EQ(other.io->AbortReason, "not a BMP file (signature is not \"BM\")");
}

TEST(BmpRead, ThirtyTwoBitAlphaIsKeptOnlyWhenItSaysSomething) {
    // A 2 x 1 32-bit file in which each pixel's fourth byte is the alpha under test.
    auto file = [](std::vector<uint8_t> alphas) {
        BmpFields b;
        b.width = 2;
        b.bits = 32;
        b.pixels = {10, 20, 30, alphas[0], 40, 50, 60, alphas[1]};
        return MakeBmp(b);
    };
    EXPECT_FALSE(Load(file({0, 0}), false, true).img().HasAlphaChannel());      // all zero: no alpha
    EXPECT_FALSE(Load(file({255, 255}), false, true).img().HasAlphaChannel());  // all opaque
    EXPECT_FALSE(Load(file({0, 128}), false, false).img().HasAlphaChannel());   // transparency off
    // Alphas 0 and 128 are neither all 0 nor all 255, and transparency is on, so the channel is
    // kept with its exact values.
    Loaded l = Load(file({0, 128}), false, true);
    ASSERT_TRUE(l.img().HasAlphaChannel());
    EXPECT_EQ(l.img().GetAlpha(0, 0), 0);
    EXPECT_EQ(l.img().GetAlpha(1, 0), 128);
    // Stored blue, green, red: 40, 50, 60 becomes RGB 60, 50, 40.
    EXPECT_EQ(test::ColorAt(l.img(), 1, 0), (RGBv{60, 50, 40}));
    EXPECT_EQ(l.params().SamplesPerPixel, 4);
}

TEST(BmpRead, PaletteRules) {
    // Colours used of 257 or more counts as 0 (so 2^bits); indices beyond the palette read as black.
    BmpFields b;
    b.width = 3;
    b.bits = 8;
    // Only two entries are stored, so index 200 lies outside the palette.
    b.colorsUsed = 2;
    b.palette = {Rgb(1, 2, 3), Rgb(4, 5, 6)};
    // A row of three indices plus one pad byte.
    b.pixels = {1, 200, 0, 0};
    Loaded l = Load(MakeBmp(b));
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{4, 5, 6}));
    EXPECT_EQ(test::ColorAt(l.img(), 1, 0), (RGBv{0, 0, 0}));
    EXPECT_EQ(test::ColorAt(l.img(), 2, 0), (RGBv{1, 2, 3}));
    Loaded native = Load(MakeBmp(b), true);
    // The native load keeps the out-of-range index itself, and its colour lookup gives black.
    EXPECT_EQ(native.img().GetByte(1, 0), 200);
    EXPECT_EQ(test::ColorAt(native.img(), 1, 0), (RGBv{0, 0, 0}));  // stays inside the palette

    // 300 is above 256, so it counts as 0, meaning 2^8 entries, and the ramp supplies all 256.
    b.colorsUsed = 300;
    b.palette = Ramp(256);
    Loaded big = Load(MakeBmp(b));
    EXPECT_EQ(big.params().ColorMapCount(), 256);
    EXPECT_EQ(test::ColorAt(big.img(), 1, 0), (RGBv{(10 * 200 + 5) % 256, 100, 0}));  // entry 200 of the ramp

    // True-colour files may carry a table too.
    BmpFields t;
    // No depth is set; the pixel bytes are read as blue, green, red, so 1, 2, 3 becomes (3, 2, 1).
    t.colorsUsed = 3;
    t.palette = Ramp(3);
    t.pixels = {1, 2, 3, 0};
    Loaded tc = Load(MakeBmp(t));
    // The table is reported though true-colour pixels do not index it.
    EXPECT_EQ(tc.params().ColorMapCount(), 3);
    EXPECT_EQ(test::ColorAt(tc.img(), 0, 0), (RGBv{3, 2, 1}));
}

TEST(BmpRead, DepthFieldsAndVersions) {
    struct Case {
        uint32_t headerSize;
        uint16_t bits;
        // The Params the reader must set. version is the BmpVersion: 1 for 40 bytes, 2 for 12, 3
        // for 64, and 0 for 108 and 124. A 16-bit file reports 5 bits and three samples.
        int bps, spp, version;
    } cases[] = {
        {40, 1, 1, 1, 1},   {40, 4, 4, 1, 1},  {40, 8, 8, 1, 1},   {40, 16, 5, 3, 1}, {40, 24, 8, 3, 1},
        {40, 32, 8, 4, 1},  {12, 24, 8, 3, 2}, {64, 24, 8, 3, 3},  {108, 24, 8, 3, 0}, {124, 24, 8, 3, 0},
        {40, 2, 2, 1, 1},
    };
    for (const auto& c : cases) {
        BmpFields b;
        b.headerSize = c.headerSize;
        b.bits = c.bits;
        b.pixels.assign(4, 0);
        if (c.bits <= 8) b.palette = Ramp(1 << c.bits);
        Loaded l;
        // Presetting 77 in both fields shows the reader overwrites them rather than leaving
        // earlier values.
        l.params().BitsPerSample = 77;
        l.params().SamplesPerPixel = 77;
        // The stream is read into the Loaded already prepared, which keeps the preset 77s that a
        // fresh Load would not have.
        TMemoryStream s(MakeBmp(b));
        l.io->LoadFromStreamBMP(s);
        EXPECT_FALSE(l.io->Aborting) << c.headerSize << "/" << c.bits << ": " << l.io->AbortReason;
        EXPECT_EQ(l.params().BitsPerSample, c.bps) << c.headerSize << "/" << c.bits;
        EXPECT_EQ(l.params().SamplesPerPixel, c.spp) << c.headerSize << "/" << c.bits;
        EXPECT_EQ(l.params().BmpVersion, c.version) << c.headerSize;
        // Every case is one pixel wide.
        EXPECT_EQ(l.img().Width(), 1);
    }
    // A depth without a decoder is refused and leaves the fields.
    BmpFields b;
    b.bits = 3;
    b.palette = Ramp(8);
    b.pixels.assign(4, 0);
    Loaded l;
    l.params().BitsPerSample = 77;
    TMemoryStream s(MakeBmp(b));
    l.io->LoadFromStreamBMP(s);
    EXPECT_EQ(l.io->AbortReason, "BMP pixels of 3 bits cannot be read");
    // The refusal comes before any Params field is written.
    EXPECT_EQ(l.params().BitsPerSample, 77);
}

// Two bits per pixel, the leftmost pixel in the top bits, a four-entry palette: like 1 and 4 bits.
std::vector<uint8_t> TwoBitFile() {
    // Leftmost pixel in the top bits: 0x1B = 00 01 10 11 gives 0 1 2 3, and 0x64 = 01 10 01 00
    // gives 1 2 1 and a pad pixel. Seven pixels take 14 bits, 2 bytes, padded to 4.
    BmpFields b;
    b.width = 7;
    b.height = 2;
    b.bits = 2;
    b.palette = {Rgb(0, 0, 0), Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(10, 20, 230)};
    b.pixels = {0x1B, 0x64, 0, 0,   // bottom row: 0 1 2 3, 1 2 1 (and a pad pixel)
                0xE4, 0xFC, 0, 0};  // top row: 3 2 1 0, 3 3 3
    return MakeBmp(b);
}

TEST(BmpRead, TwoBitPixels) {
    const int top[7] = {3, 2, 1, 0, 3, 3, 3}, bottom[7] = {0, 1, 2, 3, 1, 2, 1};
    Loaded native = Load(TwoBitFile(), true);
    ASSERT_FALSE(native.io->Aborting) << native.io->AbortReason;
    // A native load keeps the 2-bit indices in px8p with a 4-entry palette, and Params report 2
    // bits.
    ASSERT_EQ(native.img().PixelFormat(), px8p);
    EXPECT_EQ(native.img().PaletteLength(), 4);
    EXPECT_EQ(native.params().BitsPerSample, 2);
    EXPECT_EQ(native.params().SamplesPerPixel, 1);
    Loaded rgb = Load(TwoBitFile());
    ASSERT_EQ(rgb.img().PixelFormat(), px24RGB);
    const RGBv colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {10, 20, 230}};
    for (int x = 0; x < 7; ++x) {
        EXPECT_EQ(native.img().GetByte(x, 0), top[x]) << x;
        EXPECT_EQ(native.img().GetByte(x, 1), bottom[x]) << x;
        EXPECT_EQ(test::ColorAt(rgb.img(), x, 0), colours[top[x]]) << x;
        EXPECT_EQ(test::ColorAt(rgb.img(), x, 1), colours[bottom[x]]) << x;
    }
    // Full rows with only row padding are not damage.
    EXPECT_TRUE(rgb.io->DamageReason.empty()) << rgb.io->DamageReason;
}

// Compression 4 and 5 wrap a whole JPEG or PNG stream.
std::vector<uint8_t> Wrapped(const std::vector<uint8_t>& stream, uint32_t compression, uint16_t bits = 0) {
    BmpFields b;
    b.width = 13;
    b.height = 5;
    // The depth field defaults to 0, which the embedded stream does not need.
    b.bits = bits;
    b.compression = compression;
    // imageSize gives the reader the length of the embedded stream.
    b.imageSize = uint32_t(stream.size());
    b.xres = b.yres = 3937;  // 100 dpi
    // The stream sits where the pixel data would.
    b.pixels = stream;
    return MakeBmp(b);
}

// A 13 x 5 image of 12 colours written by our own writer of `type`.
std::vector<uint8_t> InnerStream(IOFileType type) {
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 13, 5, 12);
    // 72 dpi differs from the bitmap header's 100, so the test can see which one is reported.
    io.Params.DpiX = io.Params.DpiY = 72;
    return test::SaveBytes(io, type);
}

TEST(BmpRead, EmbeddedJpegAndPngGoThroughTheirReaders) {
    const auto png = InnerStream(iftPNG), jpeg = InnerStream(iftJPEG);
    TImgBitmap pattern;
    Pattern(pattern, 13, 5, 12);
    // JPEG is lossy, so the expected pixels come from decoding the same JPEG directly rather than
    // from the pattern.
    const Loaded direct = test::LoadBytes(iftJPEG, jpeg);
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"PNG, code 5", Wrapped(png, 5), test::RgbBytes(pattern)},
        {"JPEG, code 4", Wrapped(jpeg, 4), test::RgbBytes(*direct.io->AttachedImgBitmap())},
        {"PNG under the JPEG code", Wrapped(png, 4), test::RgbBytes(pattern)},
        {"JPEG with a depth of 24 given", Wrapped(jpeg, 4, 24), test::RgbBytes(*direct.io->AttachedImgBitmap())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(c.file);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        EXPECT_EQ(test::RgbBytes(l.img()), c.expected);
        EXPECT_EQ(l.params().Width, 13);
        EXPECT_EQ(l.params().BitsPerSample, 8);
        EXPECT_EQ(l.params().SamplesPerPixel, 3);
        EXPECT_EQ(l.params().DpiX, 100);  // the bitmap header's, not the wrapped stream's 72
        EXPECT_EQ(l.params().BmpVersion, 1);
    }

    // A header-only read takes the wrapped image's depth.
    TMemoryStream s(Wrapped(png, 5));
    TImgBitmap img;
    TImgIOParams params;
    params.BitsPerSample = 77;
    // The abort flag lives outside the progress record, and BmpRead sets it through the pointer.
    uint8_t aborting = 0;
    ProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TImgMask> mask;
    // ParamsOnly stops after the headers without filling the image; Size bounds the stream.
    BmpRead(s, img, mask, progress, params, {.Size = s.Size(), .IgnoreAlpha = true, .ParamsOnly = true});
    EXPECT_FALSE(aborting);
    // The 8 comes from the wrapped PNG, not from the bitmap header's depth of 0.
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_TRUE(img.IsEmpty());

    // A wrapped stream its reader refuses fails the load, saying where the fault is.
    std::vector<uint8_t> broken(png.begin(), png.begin() + 8);
    broken.resize(40, 0);
    Loaded bad = Load(Wrapped(broken, 5));
    EXPECT_TRUE(bad.io->Aborting);
    // rfind at position 0 checks that the reason starts with the prefix.
    EXPECT_EQ(bad.io->AbortReason.rfind("the embedded PNG image: ", 0), 0u) << bad.io->AbortReason;
}

TEST(BmpRead, OffsetZeroAndFileSizeZeroStillRead) {
    BmpFields b;
    b.width = 2;
    b.bits = 8;
    b.compression = 1;
    b.palette = Ramp(256);
    // 2, 3 sets two pixels to 3, then 0, 1 ends the bitmap.
    b.pixels = {2, 3, 0, 1};
    b.zeroOffset = true;  // data follows the palette
    b.fileSizeField = 0;  // and neither the file size nor the image size is given
    Loaded l = Load(MakeBmp(b), true);
    EXPECT_EQ(l.img().GetByte(0, 0), 3);
    EXPECT_EQ(l.img().GetByte(1, 0), 3);
}

TEST(BmpRead, ZeroWidthSetsParametersOnly) {
    BmpFields b;
    b.width = 0;
    b.height = 5;
    b.xres = 2835;
    Loaded l;
    // A 2 x 2 image beforehand shows that a zero-width file leaves the bitmap in place.
    test::FillRGB(l.img(), 2, 2, [](int, int) { return Rgb(1, 1, 1); });
    TMemoryStream s(MakeBmp(b));
    l.io->LoadFromStreamBMP(s);
    EXPECT_FALSE(l.io->Aborting);
    EXPECT_EQ(l.params().Height, 5);
    // xres 2835 pixels per metre is 72 dpi.
    EXPECT_EQ(l.params().DpiX, 72);
    EXPECT_EQ(l.img().Width(), 2);  // no allocation
}

// ---------------------------------------------------------------------------------------------------
// The writer's rules

TEST(BmpWrite, ThreeColoursAfterAOneBitLoadWriteBlackAndWhite) {
    BmpFields b;
    b.width = 2;
    b.bits = 1;
    b.palette = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
    // 0x40 sets the second of the two pixels: bits 0 1.
    b.pixels = {0x40, 0, 0, 0};
    Loaded l = Load(MakeBmp(b));
    ASSERT_EQ(l.params().BitsPerSample, 1);
    // 3 colours: the mean-grey threshold decides.
    test::FillRGB(l.img(), 3, 1, [](int x, int) { return x == 0 ? Rgb(0, 0, 0) : x == 1 ? Rgb(250, 250, 250) : Rgb(255, 0, 0); });
    const auto file = Save(*l.io);
    const Header h = Parse(file);
    EXPECT_EQ(h.bits, 1);
    EXPECT_EQ(h.used, 2u);
    // The palette follows the 54 header bytes: two entries of blue, green, red and a zero byte.
    const std::vector<uint8_t> pal(file.begin() + 54, file.begin() + 62);
    EXPECT_EQ(pal, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
    Loaded back = Load(file);
    EXPECT_EQ(back.img().PixelFormat(), px1g);
    EXPECT_FALSE(back.img().GetBit(0, 0));
    // Grey 250 lands on the white side of the threshold.
    EXPECT_TRUE(back.img().GetBit(1, 0));
}

TEST(BmpWrite, TwoColoursKeepThemDarkerFirst) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 9, 2, [](int x, int y) { return (x + y) % 3 ? Rgb(255, 0, 0) : Rgb(0, 0, 255); });
    io.Params.BitsPerSample = 1;
    const auto file = Save(io);
    // blue (grey 2) is darker than red (grey 53)
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.begin() + 62),
              (std::vector<uint8_t>{255, 0, 0, 0, 0, 0, 255, 0}));
    EXPECT_EQ(io.Params.ColorMapCount(), 2);
    Loaded back = Load(file);  // and read back in the same two colours
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(test::ColorAt(back.img(), x, y), (x + y) % 3 ? (RGBv{255, 0, 0}) : (RGBv{0, 0, 255}));
    // The padding of a row is zero.
    EXPECT_EQ(file[62 + 2], 0);
    // A 9-pixel row takes 2 bytes padded to 4 from offset 62. Pixel 8 is the top bit of byte 63,
    // so that byte's other seven bits and byte 64 are padding.
    EXPECT_EQ(file[62 + 1] & 0x7F, 0);
}

TEST(BmpWrite, WriteErrorSetsAbortingAndSkipsThePatch) {
    class FullStream : public TMemoryStream {
    public:
        // Accepts a write only while the stream stays within 60 bytes and returns 0 for one that
        // would go past, which the writer takes as a write error.
        int64_t Write(const void* buf, int64_t n) override {
            if (Size() + n > 60) return 0;
            return TMemoryStream::Write(buf, n);
        }
    };
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 20, 20, 12);
    FullStream s;
    // The 54 header bytes fit; the palette-free 24-bit pixel rows of a 20 x 20 image do not.
    io.SaveToStreamBMP(s);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("write error"), std::string::npos);
    // The size field at byte 2 is still zero, not the length a finished save writes there.
    EXPECT_EQ(Get32(s.Data(), 2), 0u);  // header never patched
}

TEST(BmpWrite, EmptyImageWritesAHeaderOnly) {
    TImgIO io;
    io.Params.SamplesPerPixel = 1;  // 8 bits: the quantizer is not asked about an empty image
    const auto file = Save(io);
    const Header h = Parse(file);
    EXPECT_EQ(h.width, 0);
    // 14 + 40 + 1024: the file header, the information header and a 256-entry palette of 4 bytes
    // each, with no pixel bytes.
    EXPECT_EQ(file.size(), 14u + 40u + 1024u);
}

// ---------------------------------------------------------------------------------------------------
// Corrupt files, named after their fault: each ends with Aborting and a reason, or with a clean
// partial image; none may crash (the sanitizer build and the fuzzer check the rest).

struct Corrupt {
    const char* fault;
    std::vector<uint8_t> bytes;
    // Matched as a substring of AbortReason.
    const char* reason;  // nullptr: no Aborting
};

// `with` builds a valid 4 x 2 file after one edit to its fields. The 24 bytes are two rows of four
// 3-byte pixels, which need no padding.
std::vector<Corrupt> CorruptFiles() {
    std::vector<Corrupt> out;
    auto with = [](auto edit) {
        BmpFields b;
        b.width = 4;
        b.height = 2;
        b.pixels.assign(24, 0x55);
        edit(b);
        return MakeBmp(b);
    };
    // Four bytes cannot hold the 14-byte file header.
    out.push_back({"truncated_file_header", {'B', 'M', 0x10, 0}, "not a BMP file (the file header is cut short)"});
    out.push_back({"not_bm", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0},
                   "not a BMP file (signature is not \"BM\")"});
    {
        auto f = with([](BmpFields&) {});
        // 30 bytes end inside the 40-byte information header that starts at 14.
        f.resize(30);
        out.push_back({"truncated_info_header", f, "BMP information header of 40 bytes runs past the end of the file"});
    }
    {
        auto f = with([](BmpFields&) {});
        // 16 bytes leave only two of the four bytes of the header size.
        f.resize(16);
        out.push_back({"truncated_header_size_field", f, "BMP information header is cut short"});
    }
    {
        auto f = with([](BmpFields&) {});
        // Header size 0x7FFFFFFF, the largest positive 32-bit value.
        f[14] = f[15] = f[16] = 0xFF;
        f[17] = 0x7F;
        out.push_back({"header_size_huge", f, "runs past the end of the file"});
    }
    {
        auto f = with([](BmpFields&) {});
        // Clearing the low byte of 40 gives 0.
        f[14] = 0;
        out.push_back({"header_size_zero", f, "BMP information header size 0 is invalid"});
    }
    // 70000 * 70000 = 4.9e9 pixels.
    out.push_back({"huge_dimensions", with([](BmpFields& b) { b.width = b.height = 70000; }),
                   "image of 70000 x 70000 pixels is above the limit of 1000000000 pixels"});
    // One side of 1 << 30 is enough; the message checked names the side limit.
    out.push_back({"side_above_limit", with([](BmpFields& b) { b.width = 1 << 30; b.height = 1; }),
                   "has a side above the limit"});
    out.push_back({"negative_width", with([](BmpFields& b) { b.width = -4; }), "BMP width -4 is negative"});
    // INT_MIN has no positive int counterpart, and the file is refused as above the limit.
    out.push_back({"most_negative_height", with([](BmpFields& b) { b.height = INT_MIN; }), "above the limit"});
    // 200 entries of 4 bytes need 800 bytes, far more than the 8 pixel bytes left.
    out.push_back({"palette_count_beyond_file",
                   with([](BmpFields& b) {
                       b.bits = 8;
                       b.colorsUsed = 200;
                       b.pixels.resize(8);
                   }),
                   "BMP palette of 200 entries runs past the end of the file"});
    // A 12-byte core header at 8 bits with no colour count implies 256 entries of 3 bytes.
    out.push_back({"core_palette_beyond_file",
                   with([](BmpFields& b) {
                       b.headerSize = 12;
                       b.bits = 8;
                       b.pixels.resize(8);
                   }),
                   "BMP palette of 256 entries runs past the end of the file"});
    {
        auto f = with([](BmpFields&) {});
        // Low bytes 0x10, 0x27 make 0x2710 = 10000.
        f[10] = 0x10;
        f[11] = 0x27;  // offset 10000
        out.push_back({"pixel_offset_beyond_end", f, "BMP pixel data offset 10000 is beyond the end of the file"});
    }
    // 14 of 24 bytes: the load goes on with what is there.
    out.push_back({"short_pixel_data", with([](BmpFields& b) { b.pixels.resize(14); }), nullptr});
    out.push_back({"rle_runs_off_the_end",
                   with([](BmpFields& b) {
                       b.bits = 8;
                       b.compression = 1;
                       b.palette = Ramp(256);
                       b.pixels = {2, 1, 0, 9, 1, 2};  // absolute run of 9 with two bytes left
                   }),
                   nullptr});
    out.push_back({"rle_delta_beyond_image",
                   with([](BmpFields& b) {
                       b.bits = 8;
                       b.compression = 1;
                       b.palette = Ramp(256);
                       // Both deltas move 255 past the 4-pixel row, the first also 200 rows up;
                       // the runs of 5 and 7 after them have nowhere inside the image to land.
                       b.pixels = {0, 2, 255, 200, 5, 5, 0, 2, 255, 0, 7, 7};
                   }),
                   nullptr});
    out.push_back({"rle_run_past_row_end",
                   with([](BmpFields& b) {
                       b.bits = 4;
                       b.compression = 2;
                       b.palette = Ramp(16);
                       // A run of 255 in a 4-pixel row, then an end of line, a run of 3, and the
                       // end of bitmap.
                       b.pixels = {255, 0x12, 0, 0, 3, 0x30, 0, 1};
                   }),
                   nullptr});
    out.push_back({"rle_without_end_markers",
                   with([](BmpFields& b) {
                       b.bits = 8;
                       b.compression = 1;
                       b.palette = Ramp(256);
                       // Five runs of 4 cover more than the two 4-pixel rows, with no end-of-line
                       // or end-of-bitmap code.
                       b.pixels = {4, 1, 4, 2, 4, 3, 4, 4, 4, 5};
                   }),
                   nullptr});
    // Layouts without a decoder are refused rather than delivered black.
    out.push_back({"rle4_code_with_8_bits",
                   with([](BmpFields& b) {
                       b.bits = 8;
                       b.compression = 2;
                       b.palette = Ramp(256);
                   }),
                   "BMP pixels of 8 bits cannot be read with compression 2 (RLE4)"});
    out.push_back({"rle8_code_with_4_bits",
                   with([](BmpFields& b) {
                       b.bits = 4;
                       b.compression = 1;
                       b.palette = Ramp(16);
                   }),
                   "BMP pixels of 4 bits cannot be read with compression 1 (RLE8)"});
    out.push_back({"one_bit_with_rle",
                   with([](BmpFields& b) {
                       b.bits = 1;
                       b.compression = 1;
                   }),
                   "BMP pixels of 1 bit cannot be read with compression 1 (RLE8)"});
    out.push_back({"one_bit_with_code_3",  // OS/2 Huffman coding
                   with([](BmpFields& b) {
                       b.headerSize = 64;
                       b.bits = 1;
                       b.compression = 3;
                   }),
                   "BMP pixels of 1 bit cannot be read with compression 3 "
                   "(bit fields, or Huffman coding in OS/2 files)"});
    out.push_back({"sixteen_bits_with_rle",
                   with([](BmpFields& b) {
                       b.bits = 16;
                       b.compression = 1;
                   }),
                   "BMP pixels of 16 bits cannot be read with compression 1 (RLE8)"});
    out.push_back({"three_bits_per_pixel",
                   with([](BmpFields& b) {
                       b.bits = 3;
                       b.palette = Ramp(8);
                   }),
                   "BMP pixels of 3 bits cannot be read"});
    out.push_back({"no_bits_uncompressed", with([](BmpFields& b) { b.bits = 0; }),
                   "BMP pixels of 0 bits cannot be read"});
    out.push_back({"unknown_compression", with([](BmpFields& b) { b.compression = 7; }),
                   "BMP compression 7 is not supported"});
    out.push_back({"os2_rle24",
                   with([](BmpFields& b) {
                       b.headerSize = 64;
                       b.compression = 4;
                   }),
                   "OS/2 run-length coded 24-bit BMP pixels (compression 4) cannot be read"});
    // Code 5 needs a PNG where the 0x55 pixel bytes are.
    out.push_back({"png_code_without_png", with([](BmpFields& b) { b.bits = 0, b.compression = 5; }),
                   "the pixel data of a BMP with compression 5 is not a PNG image"});
    return out;
}

// Each file loads over a 2 x 2 image, so a partial case that kept the old bitmap would show width
// 2 rather than 4.
TEST(BmpCorrupt, EndWithAbortingOrACleanPartialImage) {
    for (const auto& c : CorruptFiles()) {
        Loaded l;
        test::FillRGB(l.img(), 2, 2, [](int, int) { return Rgb(7, 7, 7); });
        TMemoryStream s(c.bytes);
        l.io->LoadFromStreamBMP(s);
        if (c.reason) {
            EXPECT_TRUE(l.io->Aborting) << c.fault;
            EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << c.fault << ": " << l.io->AbortReason;
        } else {
            EXPECT_FALSE(l.io->Aborting) << c.fault << ": " << l.io->AbortReason;
            EXPECT_EQ(l.img().Width(), 4) << c.fault;
        }
    }
}

TEST(BmpCorrupt, RowsNotDeliveredAreZeroed) {
    // Four rows claimed, one and a half delivered: the bottom row is read, the next half row, the
    // rest is black rather than whatever memory held.
    BmpFields b;
    b.width = 2;
    b.height = 4;
    // Rows are 2 * 3 = 6 bytes plus 2 of padding. The 9s fill the bottom row, 0, 0 is its padding,
    // and 8, 8, 8 is the first pixel of the next row.
    b.pixels = {9, 9, 9, 9, 9, 9, 0, 0, 8, 8, 8};
    Loaded l;
    test::FillRGB(l.img(), 2, 4, [](int, int) { return Rgb(7, 7, 7); });  // same size: storage reused
    TMemoryStream s(MakeBmp(b));
    l.io->LoadFromStreamBMP(s);
    EXPECT_FALSE(l.io->Aborting);
    EXPECT_EQ(l.io->DamageReason, "the pixel data ends after row 1 of 4");
    // Container row 3 is the file's first row.
    EXPECT_EQ(test::ColorAt(l.img(), 1, 3), (RGBv{9, 9, 9}));
    EXPECT_EQ(test::ColorAt(l.img(), 0, 2), (RGBv{8, 8, 8}));
    // The second pixel of row 2 had no bytes and reads zero rather than the prefilled 7.
    EXPECT_EQ(test::ColorAt(l.img(), 1, 2), (RGBv{0, 0, 0}));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(test::ColorAt(l.img(), x, y), (RGBv{0, 0, 0}));
}

TEST(BmpCorrupt, RunLengthOverrunsStayInsideTheImage) {
    // Runs past the row end are dropped; a delta past the last row ends the decode.
    for (const auto& c : CorruptFiles()) {
        // Only this one file is examined here.
        if (std::string(c.fault) != "rle_run_past_row_end") continue;
        Loaded l = Load(c.bytes, true);
        // Of the run of 255 alternating 1 and 2, only the row's four pixels 1 2 1 2 are kept.
        EXPECT_EQ(l.img().GetByte(0, 1), 1);
        EXPECT_EQ(l.img().GetByte(1, 1), 2);
        EXPECT_EQ(l.img().GetByte(3, 1), 2);
        EXPECT_EQ(l.img().GetByte(0, 0), 3);  // the run after the end of line lands in the next row
        // The run 3, 0x30 alternates nibbles 3 and 0: 3 0 3.
        EXPECT_EQ(l.img().GetByte(1, 0), 0);
        EXPECT_EQ(l.img().GetByte(2, 0), 3);
    }
}

// ---------------------------------------------------------------------------------------------------
// Images the data cannot justify, and data that ends early

// Raises the decode memory limit for one test, so that the reader's own rule is what refuses.
struct DecodeLimit {
    // The default member initialiser runs before the constructor body, so the old limit is saved
    // before it is raised.
    int64_t old = MaxDecodeBytes();
    explicit DecodeLimit(int64_t n) { SetMaxDecodeBytes(n); }
    // Restores the limit when the test ends, after a failed ASSERT too.
    ~DecodeLimit() { SetMaxDecodeBytes(old); }
};

// pixelBytes may fall short of what w x h needs; the 0x40 bytes read as grey 64.
std::vector<uint8_t> Uncompressed24(int w, int h, size_t pixelBytes) {
    BmpFields b;
    b.width = w;
    b.height = h;
    b.pixels.assign(pixelBytes, 0x40);
    return MakeBmp(b);
}

TEST(BmpBombs, UncompressedDataMustFillALargeImage) {
    DecodeLimit limit(int64_t(1) << 40);
    // A bare 54-byte header claiming a gigapixel is refused before anything is allocated.
    const auto bomb = Uncompressed24(31622, 31622, 0);
    // 31622 * 31622 = 999950884 pixels, just under the limit of 1000000000, so only the rule on
    // pixel data can refuse this file.
    ASSERT_EQ(bomb.size(), 54u);
    Loaded l = Load(bomb);
    EXPECT_TRUE(l.io->Aborting);
    // Rows of 31622 * 3 = 94866 bytes pad to 94868. 31621 padded rows plus a last row without
    // padding make 94868 * 31621 + 94866 = 2999915894.
    EXPECT_EQ(l.io->AbortReason, "the file holds 0 of the 2999915894 bytes of pixel data a 31622 x 31622 image needs");
    EXPECT_TRUE(l.img().IsEmpty());

    // 3000 x 2000 x 3 bytes: uncompressed data cannot pack more than a byte into a byte, so a large
    // image needs half of it. A download cut short after two thirds loads, the rest marked as damage.
    Loaded under = Load(Uncompressed24(3000, 2000, 8999999));
    // Each row is 9000 bytes, 18000000 in all. 8999999 is one byte under half, so the file is
    // refused.
    EXPECT_EQ(under.io->AbortReason,
              "the file holds 8999999 of the 18000000 bytes of pixel data a 3000 x 2000 image needs");
    EXPECT_TRUE(under.img().IsEmpty());
    Loaded cut = Load(Uncompressed24(3000, 2000, 12000000));
    ASSERT_FALSE(cut.io->Aborting) << cut.io->AbortReason;
    // 12000000 / 9000 = 1333.3 rows. The bottom row, container row 1999, is among them.
    EXPECT_EQ(cut.io->DamageReason, "the pixel data ends after row 1333 of 2000");
    EXPECT_EQ(test::ColorAt(cut.img(), 0, 1999), (RGBv{64, 64, 64}));
    Loaded enough = Load(Uncompressed24(3000, 2000, 18000000));
    ASSERT_FALSE(enough.io->Aborting) << enough.io->AbortReason;
    EXPECT_EQ(enough.io->DamageReason, "");
    EXPECT_EQ(test::ColorAt(enough.img(), 0, 0), (RGBv{64, 64, 64}));

    // A small image loads whatever its data holds.
    Loaded small = Load(Uncompressed24(1000, 1000, 0));
    ASSERT_FALSE(small.io->Aborting) << small.io->AbortReason;
    EXPECT_EQ(small.io->DamageReason, "the pixel data ends after row 0 of 1000");
}

// w x h RLE8 whose first `coded` rows (all when -1) are `row` followed by an end of line, then an end of
// bitmap.
std::vector<uint8_t> Rle8(int w, int h, const std::vector<uint8_t>& row, int coded = -1) {
    BmpFields b;
    b.width = w;
    b.height = h;
    b.bits = 8;
    b.compression = 1;
    // Two entries: index 1 is white.
    b.colorsUsed = 2;
    b.palette = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
    for (int y = 0; y < (coded < 0 ? h : coded); ++y) {
        b.pixels.insert(b.pixels.end(), row.begin(), row.end());
        // An end of line after each coded row.
        b.pixels.insert(b.pixels.end(), {0, 0});
    }
    // The end of bitmap, after however many rows were coded.
    b.pixels.insert(b.pixels.end(), {0, 1});
    return MakeBmp(b);
}

std::vector<uint8_t> Runs(int count) {
    // Each 255, 1 sets 255 pixels to 1. 24 of them reach 6120, enough for a 6000-pixel row, with
    // the surplus dropped.
    std::vector<uint8_t> row;
    for (int i = 0; i < count; ++i) row.insert(row.end(), {255, 1});
    return row;
}

TEST(BmpBombs, RunLengthDataMustReachHalfOfALargeImage) {
    DecodeLimit limit(int64_t(1) << 40);
    // Fully coded with the longest runs: 50 KB for 6 megapixels loads.
    Loaded full = Load(Rle8(6000, 1000, Runs(24)), true);
    ASSERT_FALSE(full.io->Aborting) << full.io->AbortReason;
    EXPECT_TRUE(full.io->DamageReason.empty()) << full.io->DamageReason;
    // Each row is 48 bytes of runs plus 2 of end of line, so 1000 rows and the end code make 50002
    // bytes.
    EXPECT_EQ(full.img().GetByte(5999, 0), 1);
    EXPECT_EQ(full.img().GetByte(0, 999), 1);

    // A sparse drawing: each row skips 200 pixels with a delta, sets 100 and ends at once.
    Loaded sparse = Load(Rle8(6000, 1000, {0, 2, 200, 0, 100, 1}), true);
    // 0, 2, 200, 0 is a delta 200 pixels right in the same row; then 100 pixels of 1. That is 100
    // of 6000 per row, a sixtieth of the image.
    ASSERT_FALSE(sparse.io->Aborting) << sparse.io->AbortReason;
    EXPECT_TRUE(sparse.io->DamageReason.empty()) << sparse.io->DamageReason;
    EXPECT_EQ(sparse.img().GetByte(199, 999), 0);
    EXPECT_EQ(sparse.img().GetByte(200, 999), 1);

    // Rows ended at once reach every pixel but set none: skips alone are no picture.
    Loaded empty = Load(Rle8(6000, 1000, {}), true);
    EXPECT_EQ(empty.io->AbortReason,
              "the run-length data reaches 6000000 and sets 0 of the 6000000 pixels of a 6000 x 1000 image");
    EXPECT_TRUE(empty.img().IsEmpty());

    // A hundredth of the rows fully set, then the end of the bitmap: the rest is reached by nothing.
    Loaded share = Load(Rle8(6000, 1000, Runs(24), 10), true);
    // Ten rows of 6000 reach and set 60000 pixels, a hundredth of the image and far short of half.
    EXPECT_EQ(share.io->AbortReason,
              "the run-length data reaches 60000 and sets 60000 of the 6000000 pixels of a 6000 x 1000 image");
    EXPECT_TRUE(share.img().IsEmpty());

    // 541 bytes of runs of 255 claiming 16711728 x 36: its end-of-line codes reach every row, but at
    // most 255 pixels per two bytes set far less than a hundredth of 600 megapixels.
    auto wide = Rle8(16711728, 36, Runs(5));
    wide.resize(541, 0);
    // Five runs of 255 per row set 36 * 5 * 255 = 45900 pixels; 16711728 * 36 = 601622208.
    Loaded w = Load(wide, true);
    EXPECT_EQ(w.io->AbortReason,
              "the run-length data reaches 601622208 and sets 45900 of the 601622208 pixels of a 16711728 x 36 image");
    EXPECT_TRUE(w.img().IsEmpty());
}

// Data that ends early still loads as far as it goes, and the load says so; a last row short of its
// padding alone, or run-length data that fills the image without its end codes, lacks nothing.
struct DamageCase {
    const char* name;
    BmpFields fields;
    // The exact DamageReason expected.
    const char* damage;  // "" for none
};

std::vector<DamageCase> DamageCases() {
    std::vector<DamageCase> out;
    // Paletted depths get a ramp of 2^bits entries.
    auto add = [&](const char* name, int w, int h, uint16_t bits, uint32_t compression, std::vector<uint8_t> pixels,
                   const char* damage) {
        BmpFields b;
        b.width = w;
        b.height = h;
        b.bits = bits;
        b.compression = compression;
        if (bits <= 8) b.palette = Ramp(1 << bits);
        b.pixels = std::move(pixels);
        out.push_back({name, b, damage});
    };
    add("24-bit whole", 2, 2, 24, 0, std::vector<uint8_t>(16, 9), "");
    // A 24-bit 2 x 2 file has rows of 6 bytes plus 2 of padding, 16 in all; 14 lack only the last
    // row's padding.
    add("24-bit without the last padding", 2, 2, 24, 0, std::vector<uint8_t>(14, 9), "");
    // 13 bytes lose a pixel byte of the second row.
    add("24-bit without a last pixel byte", 2, 2, 24, 0, std::vector<uint8_t>(13, 9),
        "the pixel data ends after row 1 of 2");
    // 32-bit rows are 8 bytes, so 12 is one and a half rows.
    add("32-bit half a row", 2, 2, 32, 0, std::vector<uint8_t>(12, 9), "the pixel data ends after row 1 of 2");
    add("4-bit no pixel data", 3, 2, 4, 0, {}, "the pixel data ends after row 0 of 2");
    // 9 pixels of 1 bit take 2 bytes padded to 4, so four bytes are one row.
    add("1-bit one row of two", 9, 2, 1, 0, {0xFF, 0x80, 0, 0}, "the pixel data ends after row 1 of 2");
    add("RLE8 whole", 4, 2, 8, 1, {4, 1, 0, 0, 4, 2, 0, 0, 0, 1}, "");
    add("RLE8 without end of bitmap", 4, 2, 8, 1, {4, 1, 0, 0, 4, 2, 0, 0}, "");
    // 4, 1 and 4, 2 fill both rows, so the missing codes lose no pixel.
    add("RLE8 without the last end codes", 4, 2, 8, 1, {4, 1, 0, 0, 4, 2}, "");
    // The row number counts the rows the decoder has left; 2, 1 stops inside row 0.
    add("RLE8 ends inside the first row", 4, 2, 8, 1, {2, 1}, "the pixel data ends after row 0 of 2");
    // 0, 5 announces five literal bytes but only 1, 2 follow, after row 0 was ended.
    add("RLE8 literal cut short", 4, 2, 8, 1, {4, 1, 0, 0, 0, 5, 1, 2}, "the pixel data ends after row 1 of 2");
    // Row 0 is full, but the cut delta leaves the decoder still in it, so the count is 0.
    add("RLE8 delta cut short", 4, 2, 8, 1, {4, 1, 0, 2}, "the pixel data ends after row 0 of 2");
    // 2, 0x34 sets two of the four pixels in the last row.
    add("RLE4 ends inside the last row", 4, 2, 4, 2, {4, 0x12, 0, 0, 2, 0x34}, "the pixel data ends after row 1 of 2");
    return out;
}

TEST(BmpDamage, DataThatEndsEarlyIsReported) {
    for (const auto& c : DamageCases()) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(MakeBmp(c.fields));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // A damaged load still allocates the full width.
        EXPECT_EQ(l.img().Width(), c.fields.width);
        EXPECT_EQ(l.io->DamageReason, c.damage);
    }
}

// ---------------------------------------------------------------------------------------------------
// Cross-checks with independent decoders and encoders

struct WrittenCase {
    const char* name;
    // colours is how many pattern colours the image uses, 2 for the 1-bit file.
    int bps, spp, compression, colours;
};
const WrittenCase kWritten[] = {
    {"1", 1, 1, 0, 2},     {"4", 4, 1, 0, 12},    {"4-rle", 4, 1, 1, 12}, {"8", 8, 1, 0, 12},
    {"8-rle", 8, 1, 1, 12}, {"24", 8, 3, 0, 12}, {"32", 8, 4, 0, 12},
};

std::vector<uint8_t> WriteOurs(const WrittenCase& c, const std::string& file, TImgBitmap& expected) {
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 37, 9, c.colours);
    // The alpha ramp 255 - x runs from 255 down to 219 across 37 pixels.
    if (c.spp == 4)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 37; ++x) io.AttachedImgBitmap()->SetAlpha(x, y, uint8_t(255 - x));
    io.Params.BitsPerSample = c.bps;
    io.Params.SamplesPerPixel = c.spp;
    io.Params.BmpCompression = c.compression;
    io.SaveToFile(file);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    // The expected pixels are copied from the container after the save.
    expected.Assign(*io.AttachedImgBitmap());
    return test::ReadAll(file);
}

TEST(BmpCrossCheck, ImageMagickDecodesOurFiles) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    test::ScratchDir dir;
    for (const auto& c : kWritten) {
        TImgBitmap expected;
        const std::string file = dir / (std::string("ours-") + c.name + ".bmp");
        WriteOurs(c, file, expected);
        int status = 0;
        // status receives the decoder's exit status.
        auto ref = test::DecodeWithImageMagick(file, status);
        ASSERT_EQ(status, 0) << c.name;
        EXPECT_EQ(ref, test::RgbBytes(expected)) << c.name;
    }
}

TEST(BmpCrossCheck, PillowDecodesOurFiles) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& c : kWritten) {
        TImgBitmap img;
        files.push_back(dir / (std::string("ours-") + c.name + ".bmp"));
        WriteOurs(c, files.back(), img);
        expected.push_back(test::RgbBytes(img));
    }
    int status = 0;
    // One Python process decodes all the files, in the order given.
    auto refs = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(refs[i], expected[i]) << kWritten[i].name;
}

// A 37 x 9 source with an alpha ramp as raw RGBA, and as a PAM file ImageMagick reads.
std::vector<uint8_t> SourceRgba() {
    // Rows of 37 RGBA pixels in the Pattern colours for 12, with alpha 7x running from 0 to 252.
    std::vector<uint8_t> px;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 37; ++x) {
            TRGB c = kColours[(x / 3 + 2 * y) % 12];
            px.insert(px.end(), {c.r, c.g, c.b, uint8_t(x * 7)});
        }
    return px;
}

void ExpectSameDecode(const std::string& file, const std::vector<uint8_t>& ref, const char* name,
                      bool checkAlpha = false, const std::vector<uint8_t>& refAlpha = {}) {
    Loaded l;
    // Transparency is on only when alpha is compared, so the RGB cases load without an alpha
    // channel.
    l.params().BmpHandleTransparency = checkAlpha;
    l.io->LoadFromFile(file);
    ASSERT_FALSE(l.io->Aborting) << name << ": " << l.io->AbortReason;
    EXPECT_EQ(test::RgbBytes(l.img()), ref) << name;
    if (checkAlpha) {
        ASSERT_TRUE(l.img().HasAlphaChannel()) << name;
        std::vector<uint8_t> alpha;
        // Alpha is collected row by row, top first, matching the order of ImageMagick's rgba
        // output.
        for (int y = 0; y < l.img().Height(); ++y)
            for (int x = 0; x < l.img().Width(); ++x) alpha.push_back(l.img().GetAlpha(x, y));
        EXPECT_EQ(alpha, refAlpha) << name;
    }
}

TEST(BmpCrossCheck, FilesWrittenByImageMagickDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    test::ScratchDir dir;
    std::vector<uint8_t> pam;
    // A PAM header for 37 x 9 pixels of four 8-bit samples, RGB_ALPHA.
    const std::string head = "P7\nWIDTH 37\nHEIGHT 9\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    pam.assign(head.begin(), head.end());
    auto px = SourceRgba();
    pam.insert(pam.end(), px.begin(), px.end());
    test::WriteAll(dir / "src.pam", pam);
    const struct {
        const char* name;
        const char* options;
        bool alpha;
    } cases[] = {
        {"24-bit v3", "-alpha off BMP3:", false},
        {"24-bit v5 header", "-alpha off BMP:", false},
        {"8-bit palette", "-alpha off -type Palette BMP3:", false},
        {"8-bit RLE", "-alpha off -type Palette -compress RLE BMP3:", false},
        {"1-bit", "-alpha off -type Bilevel BMP3:", false},
        {"OS2 core header", "-alpha off BMP2:", false},
        {"OS2 core header palette", "-alpha off -type Palette BMP2:", false},
        {"32-bit bit fields with alpha", "BMP:", true},
    };
    for (const auto& c : cases) {
        const std::string file = dir / (std::string(c.name) + ".bmp");
        int status = 0;
        // convert writes src.pam in the case's subformat, with stderr discarded.
        test::RunCapture("/usr/bin/convert " + test::Quote(dir / "src.pam") + " " + c.options + test::Quote(file) +
                             " 2>/dev/null",
                         status);
        ASSERT_EQ(status, 0) << c.name;
        auto ref = test::DecodeWithImageMagick(file, status);
        ASSERT_EQ(status, 0) << c.name;
        std::vector<uint8_t> refAlpha;
        if (c.alpha) {
            // Raw RGBA at 8 bits: every fourth byte from index 3 is alpha.
            auto rgba = test::RunCapture("/usr/bin/convert " + test::Quote(file) + " -depth 8 rgba:- 2>/dev/null", status);
            for (size_t i = 3; i < rgba.size(); i += 4) refAlpha.push_back(rgba[i]);
        }
        ExpectSameDecode(file, ref, c.name, c.alpha, refAlpha);
    }
}

TEST(BmpCrossCheck, FilesWrittenByPillowDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    test::WriteAll(dir / "src.rgba", SourceRgba());
    const struct {
        const char* name;
        const char* convert;  // Python expression on `im` (RGBA)
    } cases[] = {
        {"RGB", "im.convert('RGB')"},
        {"L", "im.convert('L')"},
        {"P", "im.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=12)"},
        {"1", "im.convert('1')"},
        {"RGBA", "im"},
    };
    // The script reads the raw RGBA source, then each case adds a line saving one conversion.
    std::string script = "import sys; from PIL import Image\n"
                         "im = Image.frombytes('RGBA', (37, 9), open(sys.argv[1], 'rb').read())\n";
    std::vector<std::string> files;
    for (const auto& c : cases) {
        files.push_back(dir / (std::string(c.name) + ".bmp"));
        // sys.argv[1] is the source, so the n-th output file is argv[n + 1]: after the first push,
        // files.size() is 1, giving argv[2].
        script += std::string(c.convert) + ".save(sys.argv[" + std::to_string(files.size() + 1) + "], 'BMP')\n";
    }
    std::string cmd = "/usr/bin/python3 -c " + test::Quote(script) + " " + test::Quote(dir / "src.rgba");
    for (const auto& f : files) cmd += " " + test::Quote(f);
    int status = 0;
    test::RunCapture(cmd, status);
    ASSERT_EQ(status, 0);
    auto refs = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) ExpectSameDecode(files[i], refs[i], cases[i].name);
}


// Which of the files Pillow loads in full.
std::vector<bool> PillowLoads(const std::vector<std::string>& files, int& status) {
    // Image.open reads lazily, so load() forces the pixels; each file prints 1 if it loads and 0
    // if it raises.
    std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                      "for f in sys.argv[1:]:\n"
                      "    try: Image.open(f).load(); print(1)\n"
                      "    except Exception: print(0)\" ";
    for (const auto& f : files) cmd += " " + test::Quote(f);
    const auto out = test::RunCapture(cmd + " 2>/dev/null", status);
    std::vector<bool> loads;
    // Only the digits are kept, which skips the newlines print adds.
    for (uint8_t ch : out)
        if (ch == '0' || ch == '1') loads.push_back(ch == '1');
    return loads;
}

TEST(BmpCrossCheck, OneBitPalettesAgreeWithPillow) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    std::vector<std::string> files;
    std::vector<const OneBitCase*> cases;
    // (Pillow fills the entries a short palette lacks with a grey ramp, ImageMagick refuses them.)
    for (const auto& c : kOneBitPalettes) {
        if (c.palette.size() != 2) continue;
        files.push_back(dir / (std::to_string(files.size()) + ".bmp"));
        test::WriteAll(files.back(), OneBitFile(c.palette));
        cases.push_back(&c);
    }
    int status = 0;
    const auto refs = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i]->name);
        // The same bytes are built again and loaded from memory rather than from the written file.
        EXPECT_EQ(test::RgbBytes(Load(OneBitFile(cases[i]->palette)).img()), refs[i]);
    }
}

// Bit-field layouts as the reference decoders that read them decode them.
TEST(BmpCrossCheck, BitFieldsAgreeWithImageMagickPillowAndNetpbm) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    TVX_REQUIRE_TOOL(access("/usr/bin/bmptopnm", X_OK) == 0, "netpbm (/usr/bin/bmptopnm)");
    test::ScratchDir dir;
    for (const auto& c : kBitFields) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file.
        const std::string file = dir / "bitfields.bmp";
        test::WriteAll(file, BitFieldFile(c));
        Loaded l = Load(BitFieldFile(c));
        const auto ours = test::RgbaBytes(l.img());
        int status = 0;
        if (c.refs & kMagick) {
            EXPECT_EQ(ours, test::RunCapture("/usr/bin/convert " + test::Quote(file) + " -depth 8 rgba:- 2>/dev/null", status));
            EXPECT_EQ(status, 0);
        }
        // Allows one level of difference per byte; the uint8 values are promoted to int before
        // subtracting.
        auto within1 = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (std::abs(a[i] - b[i]) > 1) return false;
            return true;
        };
        if (c.refs & kPillow) {
            const auto ref = test::RunCapture("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                              "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                                  test::Quote(file),
                                              status);
            EXPECT_EQ(status, 0);
            // 16-bit cases get the one-level tolerance, because Pillow scales narrow channels by
            // truncated division; 8-bit channels compare exactly.
            EXPECT_TRUE(c.bits == 16 ? within1(ours, ref) : ours == ref);
        }
        if (c.refs & kNetpbmColours) {
            const auto ppm = test::RunCapture("/usr/bin/bmptopnm " + test::Quote(file) + " 2>/dev/null", status);
            ASSERT_EQ(status, 0);
            ASSERT_GE(ppm.size(), 6u);
            // The last 6 bytes of the PPM are the two pixels' RGB; netpbm is asked for colours
            // only.
            EXPECT_TRUE(within1(std::vector<uint8_t>(ppm.end() - 6, ppm.end()), test::RgbBytes(l.img())));
        }
    }
}

// Pillow takes the palette up to the pixel data's offset, as the reader does (ImageMagick refuses the
// file); ImageMagick reads a header-less bitmap as DIB.
TEST(BmpCrossCheck, ShortPaletteAndHeaderlessBitmapAgreeWithTheReferences) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    const std::string shortPalette = dir / "short.bmp", bare = dir / "bare.dib";
    test::WriteAll(shortPalette, ShortPaletteFile());
    BmpFields b;
    b.width = 5, b.height = 2, b.bits = 4, b.palette = Ramp(16);
    // 5 pixels of 4 bits take 0x01 0x23 0x40 plus a pad byte per row.
    b.pixels = {0x01, 0x23, 0x40, 0, 0x56, 0x78, 0x90, 0};
    const auto file = MakeBmp(b);
    test::WriteAll(bare, std::vector<uint8_t>(file.begin() + 14, file.end()));
    int status = 0;
    const auto pillow = test::DecodeAllWithPillow({shortPalette}, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(test::RgbBytes(Load(ShortPaletteFile()).img()), pillow[0]);
    // The DIB: prefix makes ImageMagick read the file as a bitmap without a file header.
    const auto magick = test::DecodeWithImageMagick("DIB:" + bare, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(test::RgbBytes(Load(test::ReadAll(bare)).img()), magick);
}

TEST(BmpCrossCheck, TwoBitFilesAgreeWithNetpbm) {
    TVX_REQUIRE_TOOL(access("/usr/bin/bmptopnm", X_OK) == 0 && access("/usr/bin/ppmtoppm", X_OK) == 0,
                     "netpbm (/usr/bin/bmptopnm, /usr/bin/ppmtoppm)");
    test::ScratchDir dir;
    test::WriteAll(dir / "2bit.bmp", TwoBitFile());
    int status = 0;
    // ppmtoppm rewrites bmptopnm's output as a PPM.
    const std::string cmd = "/usr/bin/bmptopnm " + test::Quote(dir / "2bit.bmp") + " 2>/dev/null | /usr/bin/ppmtoppm";
    auto ppm = test::RunCapture(cmd, status);
    ASSERT_EQ(status, 0);
    size_t pos = 0;  // "P6\n7 2\n255\n"
    // Advances past the fourth space or newline, after P6, 7, 2 and 255, where the binary pixels
    // start.
    for (int fields = 0; fields < 4 && pos < ppm.size(); ++pos)
        if (ppm[pos] == '\n' || ppm[pos] == ' ') ++fields;
    Loaded l = Load(TwoBitFile());
    EXPECT_EQ(std::vector<uint8_t>(ppm.begin() + long(pos), ppm.end()), test::RgbBytes(l.img()));
}

TEST(BmpCrossCheck, EmbeddedImagesAgreeWithImageMagick) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    test::ScratchDir dir;
    const struct {
        const char* name;
        IOFileType type;
        uint32_t compression;
        int tolerance;  // JPEG decoders may round differently
    } cases[] = {{"inner.png", iftPNG, 5, 0}, {"inner.jpg", iftJPEG, 4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto inner = InnerStream(c.type);
        test::WriteAll(dir / c.name, inner);
        int status = 0;
        const auto ref = test::DecodeWithImageMagick(dir / c.name, status);
        ASSERT_EQ(status, 0);
        Loaded l = Load(Wrapped(inner, c.compression));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        const auto ours = test::RgbBytes(l.img());
        ASSERT_EQ(ours.size(), ref.size());
        // The byte-by-byte check allows the case's tolerance: none for PNG, 2 for JPEG.
        for (size_t i = 0; i < ours.size(); ++i) ASSERT_LE(std::abs(ours[i] - ref[i]), c.tolerance) << i;
    }
}

// Pillow refuses what is short where the reader reports damage, and loads the rest; it refuses the
// images the reader finds unjustified too.
TEST(BmpCrossCheck, DamageAgreesWithPillow) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    const auto cases = DamageCases();
    std::vector<std::string> files;
    for (const auto& c : cases) {
        files.push_back(dir / (std::to_string(files.size()) + ".bmp"));
        test::WriteAll(files.back(), MakeBmp(c.fields));
    }
    // Two files the reader refuses: a bare header claiming a gigapixel, and a 3000 x 2000 image
    // holding 179999 of its 18000000 bytes.
    const std::vector<std::vector<uint8_t>> refused = {Uncompressed24(31622, 31622, 0),
                                                       Uncompressed24(3000, 2000, 179999)};
    for (const auto& f : refused) {
        files.push_back(dir / (std::to_string(files.size()) + ".bmp"));
        test::WriteAll(files.back(), f);
    }
    int status = 0;
    const auto loads = PillowLoads(files, status);
    ASSERT_EQ(loads.size(), files.size());
    // Pillow must load exactly the cases that have no damage.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(loads[i], std::string(cases[i].damage).empty()) << cases[i].name;
    for (size_t i = cases.size(); i < files.size(); ++i) EXPECT_FALSE(loads[i]) << files[i];
}

// A bitmap stored without its file header (as inside other containers) is read from the stream's
// position: the pixel data follows the palette and the masks, and the stream's size bounds run-length data.
TEST(BmpRead, WithoutFileHeaderReadsLikeTheWholeFile) {
    struct Case {
        const char* name;
        test::BmpFields fields;
    };
    std::vector<Case> cases(3);
    cases[0].name = "8-bit paletted";
    cases[0].fields.width = 3, cases[0].fields.bits = 8, cases[0].fields.palette = Ramp(256);
    cases[0].fields.pixels = {7, 200, 3, 0};
    cases[1].name = "16-bit masks after a 40-byte header";
    cases[1].fields.width = 2, cases[1].fields.bits = 16, cases[1].fields.compression = 3;
    cases[1].fields.masks = {0xF800, 0x07E0, 0x001F};
    cases[1].fields.pixels = {0x00, 0xF8, 0x1F, 0x00};
    cases[2].name = "RLE8 without an image size";
    cases[2].fields.width = 4, cases[2].fields.height = 2, cases[2].fields.bits = 8, cases[2].fields.compression = 1;
    cases[2].fields.palette = Ramp(256);
    // 4, 9 fills the bottom row. After the end of line, 0, 2, 1, 0 moves one pixel right, and 3, 5
    // fills x1 to x3.
    cases[2].fields.pixels = {4, 9, 0, 0, 0, 2, 1, 0, 3, 5, 0, 1};

    // Reads from position `at`; `reason` receives the abort message for the failure output.
    auto read = [](const std::vector<uint8_t>& bytes, size_t at, bool noFileHeader, TImgBitmap& img) {
        TMemoryStream s(bytes);
        s.Seek(int64_t(at));
        TImgIOParams params;
        uint8_t aborting = 0;
        std::string reason;
        ProgressRec progress;
        progress.Aborting = &aborting;
        progress.Reason = &reason;
        std::unique_ptr<TImgMask> mask;
        // NoFileHeader makes BmpRead start at the information header; no Size is passed here.
        BmpRead(s, img, mask, progress, params, {.IgnoreAlpha = true, .NoFileHeader = noFileHeader});
        EXPECT_FALSE(aborting) << reason;
        return params;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = test::MakeBmp(c.fields);
        // Three leading bytes make the stream position non-zero, so offsets must be counted from
        // where the bitmap starts.
        std::vector<uint8_t> bare = {'x', 'y', 'z'};
        bare.insert(bare.end(), file.begin() + 14, file.end());
        TImgBitmap whole, alone;
        const TImgIOParams pw = read(file, 0, false, whole);
        const TImgIOParams pa = read(bare, 3, true, alone);
        ASSERT_EQ(alone.Width(), c.fields.width);
        EXPECT_EQ(test::RgbBytes(alone), test::RgbBytes(whole));
        EXPECT_EQ(pa.BitsPerSample, pw.BitsPerSample);
        EXPECT_EQ(pa.BmpCompression, pw.BmpCompression);
        // The palette count must match too, which places the palette correctly after the header.
        EXPECT_EQ(pa.ColorMapCount(), pw.ColorMapCount());
    }
}

}  // namespace
}  // namespace tvx
