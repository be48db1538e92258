// TGA reader and writer: every image type and colour map depth, the origin bits, run-length packets
// across rows, the 2.0 extension area both ways, alpha, refusals, data that ends early, the writer's
// layouts, and cross-checks with ImageMagick, Pillow and netpbm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"
#include "io/formats/tga_params.h"

namespace tvx {
namespace {

using test::Loaded;
using test::Put16;
using test::Rgb;
using test::RGBv;

// Loads with default params; TGA tests have no native-format switch.
Loaded Load(const std::vector<uint8_t>& bytes) { return test::LoadBytes(iftTGA, bytes); }

// A TGA file put together field by field.
struct TgaFields {
    // Defaults give an uncompressed true-colour 1 x 1 at 24 bits. Descriptor 0 means no alpha bits
    // and rows stored bottom-up, left to right.
    int type = 2;
    int width = 1, height = 1, depth = 24, descriptor = 0;
    // mapFirst is the index of the first stored entry, mapLength the entry count, and mapBits the
    // entry size in bits.
    int mapFirst = 0, mapLength = 0, mapBits = 0;
    // Sets the colour-map-type byte on its own, so a header can announce a map that has no
    // entries.
    bool mapPresent = false;
    std::string id;
    std::vector<uint8_t> map;     // as stored
    std::vector<uint8_t> pixels;  // as stored
};

std::vector<uint8_t> MakeTga(const TgaFields& t) {
    // The map-type byte is 1 when a map is announced or has entries, 0 otherwise.
    std::vector<uint8_t> f = {uint8_t(t.id.size()), uint8_t(t.mapPresent || t.mapLength ? 1 : 0), uint8_t(t.type)};
    Put16(f, uint32_t(t.mapFirst));
    Put16(f, uint32_t(t.mapLength));
    f.push_back(uint8_t(t.mapBits));
    // The x and y origins are left at zero. Row placement comes from the descriptor bits alone.
    Put16(f, 0);
    Put16(f, 0);
    Put16(f, uint32_t(t.width));
    Put16(f, uint32_t(t.height));
    f.push_back(uint8_t(t.depth));
    f.push_back(uint8_t(t.descriptor));
    // The id, map and pixels follow the 18-byte header with no footer. AppendExtension adds the
    // 2.0 area when a test needs one.
    f.insert(f.end(), t.id.begin(), t.id.end());
    f.insert(f.end(), t.map.begin(), t.map.end());
    f.insert(f.end(), t.pixels.begin(), t.pixels.end());
    return f;
}

// A 2.0 extension area and footer appended to a file.
struct Extension {
    std::string author, comments[4], job, software;
    // Entered in the file's own field order (month, day, year, hour, minute, second), unlike
    // TTgaDate's order.
    int date[6] = {0, 0, 0, 0, 0, 0};  // month, day, year, hour, minute, second
};

void AppendExtension(std::vector<uint8_t>& f, const Extension& e) {
    // The file size before appending is where the area starts, and the footer points back to it.
    const uint32_t offset = uint32_t(f.size());
    // Each string is cut or padded with NUL to its fixed field width.
    auto text = [&](const std::string& s, size_t n) {
        for (size_t i = 0; i < n; ++i) f.push_back(i < s.size() ? uint8_t(s[i]) : 0);
    };
    // 495 is the size field that opens the extension area, and it counts itself.
    Put16(f, 495);
    text(e.author, 41);
    for (const auto& c : e.comments) text(c, 81);
    for (int v : e.date) Put16(f, uint32_t(v));
    text(e.job, 41);
    // The 6-byte job time, left zero.
    text("", 6);
    text(e.software, 41);
    // 28 zero bytes: software version, key colour, aspect ratio, gamma, colour correction, postage
    // stamp and scan line offsets, and attributes type. The sizes add up as 2 + 41 + 324 + 12 + 41
    // + 6 + 41 + 28 = 495.
    text("", 3 + 4 + 4 + 4 + 4 + 4 + 4 + 1);
    // The footer holds the extension offset, a developer area offset of 0, and the 18-byte
    // signature with its NUL, 26 bytes in all.
    test::Put32(f, offset);
    test::Put32(f, 0);
    const char sig[] = "TRUEVISION-XFILE.";
    f.insert(f.end(), sig, sig + 18);
}

// Top row first, left to right, the order the expected vectors use.
std::vector<RGBv> Pixels(const TImgBitmap& img) {
    std::vector<RGBv> v;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) v.push_back(test::ColorAt(img, x, y));
    return v;
}

// ---------------------------------------------------------------------------------------------------
// Reading

// Four pixels of a 2 x 2 image as stored, blue-green-red: file order a, b (first stored row), c, d.
const std::vector<uint8_t> kFour = {0, 0, 255, 0, 255, 0, 255, 0, 0, 9, 9, 9};
// kFour stores a as red, b as green, c as blue and d as grey 9, because each stored pixel is blue,
// green, red.
const RGBv kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kGrey9{9, 9, 9};

TEST(TgaRead, OriginBitsPlaceTheRows) {
    const struct {
        int descriptor;
        std::vector<RGBv> expect;  // top-left, top-right, bottom-left, bottom-right
    } cases[] = {
        {0x00, {kBlue, kGrey9, kRed, kGreen}},  // bottom-up: the first stored row is the bottom one
        {0x20, {kRed, kGreen, kBlue, kGrey9}},  // top-down
        {0x10, {kGrey9, kBlue, kGreen, kRed}},  // bottom-up, right to left
        {0x30, {kGreen, kRed, kGrey9, kBlue}},  // top-down, right to left
    };
    // Bit 0x20 puts the first stored row at the top, and 0x10 runs each row from right to left.
    // With descriptor 0, a and b form the bottom row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        TgaFields t;
        t.width = t.height = 2;
        t.descriptor = c.descriptor;
        t.pixels = kFour;
        Loaded l = Load(MakeTga(t));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(Pixels(l.img()), c.expect);
    }
}

TEST(TgaRead, EveryTypeAndColourMap) {
    const struct {
        const char* name;
        // Aggregate order of TgaFields: type, width, height, depth, descriptor, mapFirst,
        // mapLength, mapBits, mapPresent, id, map, pixels. In the first case, entries start at
        // index 2, so index 2 gives stored 1 2 3 (RGB 3 2 1), index 3 gives 6 5 4, and index 7,
        // outside the map, gives black.
        TgaFields t;
        // The 15-bit entry 0x001F is full blue, and 0x7FE0 sets red and green to 31, so it is
        // yellow. The 16-bit entry 0xFC00 is red 31 plus the top bit. Mapped index 0x0001 with
        // mapFirst 0x100 is 256, the first entry.
        std::vector<RGBv> expect;
        // mapCount is the number of map entries stored. 16-bit true colour reports 5 bits by 3
        // samples.
        int bits, samples, mapCount;
        // Bit replication turns level 16 into 16 << 3 | 16 >> 2 = 132 and level 1 into 8. In RLE,
        // 0x82 is a run of 3 and 0x00 is one raw pixel, so the run fills row 0 and the start of
        // row 1.
        bool alpha;
    } cases[] = {
        {"24-bit map from entry 2, an index outside it black",
         {1, 3, 1, 8, 0x20, 2, 2, 24, true, "", {1, 2, 3, 4, 5, 6}, {2, 3, 7}},
         {{3, 2, 1}, {6, 5, 4}, {0, 0, 0}}, 8, 1, 2, false},
        {"15-bit map: each field scaled to its full range",
         {1, 2, 1, 8, 0x20, 0, 2, 15, true, "", {0x1F, 0x00, 0xE0, 0x7F}, {0, 1}},
         {{0, 0, 255}, {255, 255, 0}}, 8, 1, 2, false},
        {"16-bit map", {1, 1, 1, 8, 0, 0, 1, 16, true, "", {0x00, 0xFC}, {0}}, {{255, 0, 0}}, 8, 1, 1, false},
        {"32-bit map with alpha", {1, 2, 1, 8, 0x28, 0, 2, 32, true, "", {1, 2, 3, 255, 4, 5, 6, 0}, {0, 1}},
         {{3, 2, 1}, {6, 5, 4}}, 8, 1, 2, true},
        {"16-bit indices", {1, 1, 1, 16, 0, 0x100, 1, 24, true, "", {7, 8, 9}, {0x00, 0x01}}, {{9, 8, 7}}, 8, 1, 1, false},
        {"16-bit true colour", {2, 1, 1, 16, 0, 0, 0, 0, false, "", {}, {0xE0, 0x03}}, {{0, 255, 0}}, 5, 3, 0, false},
        {"16-bit true colour: levels scaled by bit replication",
         {2, 2, 1, 16, 0, 0, 0, 0, false, "", {}, {0x10, 0x42, 0x21, 0x04}}, {{132, 132, 132}, {8, 8, 8}}, 5, 3, 0, false},
        {"grey", {3, 2, 1, 8, 0x20, 0, 0, 0, false, "", {}, {0, 200}}, {{0, 0, 0}, {200, 200, 200}}, 8, 1, 0, false},
        {"grey and alpha", {3, 2, 1, 16, 0x28, 0, 0, 0, false, "", {}, {50, 255, 60, 0}}, {{50, 50, 50}, {60, 60, 60}},
         8, 2, 0, true},
        {"1-bit grey", {3, 10, 1, 1, 0x20, 0, 0, 0, false, "", {}, {0xA0, 0x40}},
         {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
          {255, 255, 255}},
         1, 1, 0, false},
        // Run-length packets run on across the row end: a run of 3 covers row 0 and the start of row 1.
        {"RLE grey across rows", {11, 2, 2, 8, 0x20, 0, 0, 0, false, "", {}, {0x82, 77, 0x00, 5}},
         {{77, 77, 77}, {77, 77, 77}, {77, 77, 77}, {5, 5, 5}}, 8, 1, 0, false},
        {"RLE true colour", {10, 3, 1, 24, 0x20, 0, 0, 0, false, "", {}, {0x01, 1, 2, 3, 4, 5, 6, 0x80, 7, 8, 9}},
         {{3, 2, 1}, {6, 5, 4}, {9, 8, 7}}, 8, 3, 0, false},
        {"RLE colour-mapped", {9, 3, 1, 8, 0x20, 0, 1, 24, true, "", {10, 20, 30}, {0x82, 0}},
         {{30, 20, 10}, {30, 20, 10}, {30, 20, 10}}, 8, 1, 1, false},
        {"RLE 32-bit", {10, 2, 1, 32, 0x28, 0, 0, 0, false, "", {}, {0x81, 1, 2, 3, 128}}, {{3, 2, 1}, {3, 2, 1}}, 8, 4, 0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(MakeTga(c.t));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason, "");
        EXPECT_EQ(Pixels(l.img()), c.expect);
        // Only the 1-bit grey file gives px1g. Mapped, grey and 16-bit files all decode to
        // px24RGB.
        EXPECT_EQ(l.img().PixelFormat(), c.t.depth == 1 ? px1g : px24RGB);
        EXPECT_EQ(l.params().BitsPerSample, c.bits);
        EXPECT_EQ(l.params().SamplesPerPixel, c.samples);
        EXPECT_EQ(l.params().ColorMapCount(), c.mapCount);
        // Alpha is expected only where the descriptor gives alpha bits (0x28) and the alpha values
        // vary or are not all opaque.
        EXPECT_EQ(l.img().HasAlphaChannel(), c.alpha);
        EXPECT_EQ(l.params().DpiX, 300);
    }
}

TEST(TgaRead, AlphaIsKeptOnlyWhenItSaysSomething) {
    TgaFields t;
    t.width = 2;
    t.depth = 32;
    // Descriptor 8 declares 8 alpha bits, and the origin bits stay 0, bottom-up.
    t.descriptor = 8;
    t.pixels = {1, 2, 3, 255, 4, 5, 6, 255};
    EXPECT_FALSE(Load(MakeTga(t)).img().HasAlphaChannel());  // opaque everywhere
    t.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
    // All zero with alpha declared: the reader keeps it, an image that is wholly transparent.
    EXPECT_TRUE(Load(MakeTga(t)).img().HasAlphaChannel());  // said to be alpha: invisible it is
    t.descriptor = 0;
    // With no alpha bits declared and every fourth byte 0, the reader drops the channel and keeps
    // the colours visible.
    Loaded unset = Load(MakeTga(t));  // no alpha bits and every byte 0: a writer that left it unset
    EXPECT_FALSE(unset.img().HasAlphaChannel());
    EXPECT_EQ(test::ColorAt(unset.img(), 1, 0), (RGBv{6, 5, 4}));
    // Descriptor still 0, but alpha 0 and 128 differ, so the reader keeps them as alpha.
    t.pixels = {1, 2, 3, 0, 4, 5, 6, 128};
    Loaded half = Load(MakeTga(t));
    ASSERT_TRUE(half.img().HasAlphaChannel());
    EXPECT_EQ(test::AlphaAt(half.img(), 0, 0), 0);
    EXPECT_EQ(test::AlphaAt(half.img(), 1, 0), 128);
}

TEST(TgaRead, ExtensionAreaFillsTheMetadata) {
    TgaFields t;
    // The image id field, read back as TGA_Descriptor.
    t.id = "scan 7";
    t.pixels = {1, 2, 3};
    auto f = MakeTga(t);
    Extension e;
    e.author = "A. Painter";
    e.comments[0] = "first line";
    e.comments[1] = "second";
    e.job = "job 12";
    e.software = "Brush 3";
    const int date[6] = {12, 24, 2001, 23, 59, 58};
    std::copy(date, date + 6, e.date);
    AppendExtension(f, e);
    Loaded l = Load(f);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{3, 2, 1}));
    EXPECT_EQ(l.params().Group<TTgaParams>().TGA_Descriptor, "scan 7");
    EXPECT_EQ(l.params().Group<TTgaParams>().TGA_Author, "A. Painter");
    // The four comment lines are joined with newlines, and the two empty ones are left out.
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaComments, "first line\nsecond");
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaJobName, "job 12");
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaSoftware, "Brush 3");
    const TTgaDate& d = l.params().Group<TTgaParams>().TgaDate;
    // TTgaDate lists the fields year first, so the file's month, day, year order is rearranged on
    // reading.
    EXPECT_EQ(std::vector<int>({d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second}),
              std::vector<int>({2001, 12, 24, 23, 59, 58}));

    // A date with any field out of range is not taken; the strings are.
    for (int field = 0; field < 6; ++field) {
        SCOPED_TRACE(field);
        // Each value is one step past its field's range: month 13, day 32, year 2500, hour 24,
        // minute 60, second 60.
        const int bad[6] = {13, 32, 2500, 24, 60, 60};
        Extension e2 = e;
        e2.date[field] = bad[field];
        auto f2 = MakeTga(t);
        AppendExtension(f2, e2);
        Loaded l2 = Load(f2);
        EXPECT_FALSE(l2.params().Group<TTgaParams>().TgaDate.IsSet());
        EXPECT_EQ(l2.params().Group<TTgaParams>().TGA_Author, "A. Painter");
    }
    // An extension offset that points outside the file is ignored.
    auto f3 = f;
    // size - 26 is the first byte of the extension offset in the footer.
    f3[f3.size() - 26] = 0xF0;
    Loaded l3 = Load(f3);
    EXPECT_FALSE(l3.io->Aborting);
    EXPECT_EQ(l3.params().Group<TTgaParams>().TGA_Author, "");
}

TEST(TgaRead, RefusalsSayWhy) {
    // Starts from a valid 1 x 1 24-bit file, so each case breaks exactly one field.
    auto with = [](auto change) {
        TgaFields t;
        t.pixels = {1, 2, 3};
        change(t);
        return MakeTga(t);
    };
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    } cases[] = {
        {"no image data (type 0)", with([](TgaFields& t) { t.type = 0; }), "image type 0"},
        {"type 4", with([](TgaFields& t) { t.type = 4; }), "image type 4"},
        {"type 32", with([](TgaFields& t) { t.type = 32; }), "image type 32"},
        {"mapped without a map", with([](TgaFields& t) { t.type = 1, t.depth = 8; }), "without a colour map"},
        {"map entries of 8 bits",
         with([](TgaFields& t) { t.type = 1, t.depth = 8, t.mapLength = 1, t.mapBits = 8, t.map = {0}; }), "8 bits"},
        {"12-bit pixels", with([](TgaFields& t) { t.depth = 12; }), "12-bit pixels"},
        {"zero width", with([](TgaFields& t) { t.width = 0; }), "no area"},
        {"map past the end", with([](TgaFields& t) { t.mapLength = 5000, t.mapBits = 24; }), "runs past the end"},
        {"id past the end", std::vector<uint8_t>{200, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0}, "identification"},
        {"cut header", std::vector<uint8_t>{0, 0, 2, 0, 0}, "cut short"},
    };
    // The cases cover: type 1 without a map, 8-bit map entries, a map of 5000 x 3 = 15000 bytes in
    // a 21-byte file, and a hand-made header whose id length 200 has no bytes behind it. The cut
    // header has 5 of its 18 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(c.file);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
}

TEST(TgaRead, ShortDataIsReportedAndLargeClaimsRefused) {
    for (int type : {2, 10}) {
        SCOPED_TRACE(type);
        TgaFields t;
        t.type = type;
        t.width = 2;
        t.height = 3;
        t.descriptor = 0x20;
        // Top-down 2 x 3. Nine raw bytes are three pixels, and the run 0x82 repeats 7 8 9 three
        // times. Either way row 0 is whole and row 1 holds one pixel.
        t.pixels = type == 2 ? std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9} : std::vector<uint8_t>{0x82, 7, 8, 9};
        Loaded l = Load(MakeTga(t));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // Rows are counted from 1, so the missing second row of three is "row 2 of 3".
        EXPECT_NE(l.io->DamageReason.find("pixel data ends in row 2 of 3"), std::string::npos) << l.io->DamageReason;
        // The third stored pixel, blue-green-red 7 8 9, is the first pixel of row 1.
        EXPECT_EQ(test::ColorAt(l.img(), 0, 1), (RGBv{9, 8, 7}));
        EXPECT_EQ(test::ColorAt(l.img(), 1, 1), (RGBv{0, 0, 0}));
        EXPECT_EQ(test::ColorAt(l.img(), 1, 2), (RGBv{0, 0, 0}));
    }
    for (int type : {2, 10}) {
        TgaFields t;
        t.type = type;
        // 60000 x 60000 is 3.6 billion pixels, refused for any type whatever the reason.
        t.width = t.height = 60000;
        t.pixels = {0x81, 1, 2, 3};
        Loaded l = Load(MakeTga(t));
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_FALSE(l.io->AbortReason.empty());
    }
    TgaFields t;
    // 5000 x 5000 at 24 bits needs 75,000,000 bytes of pixels and gets 3.
    t.width = t.height = 5000;
    t.pixels = {1, 2, 3};
    Loaded l = Load(MakeTga(t));
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_NE(l.io->AbortReason.find("bytes of pixel data"), std::string::npos) << l.io->AbortReason;
}

// ---------------------------------------------------------------------------------------------------
// Writing

struct Written {
    int idLength, mapType, type, mapLength, mapBits, width, height, depth, descriptor;
};
Written Head(const std::vector<uint8_t>& f) {
    // Header offsets: 0 id length, 1 map type, 2 image type, 5 map length, 7 entry bits, 12 width,
    // 14 height, 16 depth, 17 descriptor.
    return {f[0], f[1], f[2], test::Get16(f, 5), f[7], test::Get16(f, 12), test::Get16(f, 14), f[16], f[17]};
}

TEST(TgaWrite, LayoutFollowsTheLastLoad) {
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    const struct {
        const char* name;
        int bits, samples;
        bool grey, alpha, rle;
        int type, depth, descriptor, mapLength;
    } cases[] = {
        {"24-bit", 8, 3, false, false, false, 2, 24, 0, 0},
        {"32-bit with alpha", 8, 4, false, true, false, 2, 32, 8, 0},
        {"24-bit when there is no alpha", 8, 4, false, false, true, 10, 24, 0, 0},
        {"colour-mapped after one sample", 8, 1, false, false, false, 1, 8, 0, 256},
        {"colour-mapped after 1 bit", 1, 1, false, false, true, 9, 8, 0, 256},
        {"grey when the image is grey", 8, 1, true, false, false, 3, 8, 0, 0},
        {"16-bit source: 24", 5, 3, false, false, true, 10, 24, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FillRGB(img, 5, 3, [&](int x, int y) {
            // 15 pixels with distinct values, so the 256-entry map can hold every colour and the
            // round trip below is exact.
            const uint8_t v = uint8_t(x * 40 + y);
            return c.grey ? Rgb(v, v, v) : Rgb(v, 255 - v, 7);
        });
        // Pixel (1,1) gets alpha 77, so the image carries alpha, which the writer shows by
        // choosing 32 bits.
        if (c.alpha) img.AlphaChannel()->SetByte(1, 1, 77);
        // Set as a load would leave them; the writer's layout follows these together with the
        // image's grey and alpha state.
        io.Params.BitsPerSample = c.bits;
        io.Params.SamplesPerPixel = c.samples;
        io.Params.Group<TTgaParams>().TgaRle = c.rle;
        auto f = test::SaveBytes(io, iftTGA);
        const Written h = Head(f);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.depth, c.depth);
        // With alpha, the descriptor's low nibble is 8 for the alpha bits, and 0x20 is never set.
        EXPECT_EQ(h.descriptor, c.descriptor);  // origin bottom left
        EXPECT_EQ(h.mapLength, c.mapLength);
        EXPECT_EQ(h.mapType, c.mapLength ? 1 : 0);
        EXPECT_EQ(h.width, 5);
        EXPECT_EQ(h.height, 3);
        // The 2.0 footer closes every file.
        ASSERT_GT(f.size(), 26u + 495u);
        // Compares the 17 signature characters and leaves out the final NUL.
        EXPECT_EQ(std::string(f.end() - 18, f.end() - 1), "TRUEVISION-XFILE.");
        // The footer's offset finds the area, and byte 494 is its attributes type: 3 when alpha is
        // stored, 0 when it is not.
        EXPECT_EQ(f[test::Get32(f, f.size() - 26) + 494], c.alpha ? 3 : 0);
        Loaded back = Load(f);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        // RGBA must match for every layout, the colour-mapped ones included.
        EXPECT_EQ(test::RgbaBytes(back.img()), test::RgbaBytes(img));
        // The same bitmap is refilled for the next case, so the alpha added here has to go.
        img.RemoveAlphaChannel();
    }
}

TEST(TgaWrite, MetadataGoesRoundTrip) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 3, 2, [](int x, int y) { return Rgb(x, y, 9); });
    io.Params.Group<TTgaParams>().TGA_Descriptor = "my image";
    io.Params.Group<TTgaParams>().TGA_Author = "someone";
    io.Params.Group<TTgaParams>().TgaComments = "one\ntwo\nthree";
    io.Params.Group<TTgaParams>().TgaJobName = "job";
    io.Params.Group<TTgaParams>().TgaSoftware = "tool";
    io.Params.Group<TTgaParams>().TgaDate = TTgaDate{2020, 2, 29, 8, 5, 1};
    auto f = test::SaveBytes(io, iftTGA);
    // 8 is the length of "my image", which is stored in the id field.
    EXPECT_EQ(Head(f).idLength, 8);
    Loaded l = Load(f);
    EXPECT_EQ(l.params().Group<TTgaParams>().TGA_Descriptor, "my image");
    EXPECT_EQ(l.params().Group<TTgaParams>().TGA_Author, "someone");
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaComments, "one\ntwo\nthree");
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaJobName, "job");
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaSoftware, "tool");
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaDate.Year, 2020);
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaDate.Day, 29);
    EXPECT_EQ(l.params().Group<TTgaParams>().TgaDate.Second, 1);
}

TEST(TgaWrite, RunLengthPacketsStayInsideRowsAndHold128AtMost) {
    TImgIO io;
    // Both rows are 200 equal pixels followed by 100 pixels that all differ.
    test::FillRGB(*io.AttachedImgBitmap(), 300, 2, [](int x, int y) { return x < 200 ? Rgb(1, 2, 3) : Rgb(x, y, 0); });
    io.Params.Group<TTgaParams>().TgaRle = true;
    auto f = test::SaveBytes(io, iftTGA);
    // Row from the bottom: runs of 128 and 72, then 100 different pixels as one raw packet.
    const size_t p = 18;
    // Run flag plus count - 1: 127 means 128 pixels, followed by 3 pixel bytes.
    EXPECT_EQ(f[p], 0x80 | 127);
    // 200 - 128 leaves 72, so count field 71.
    EXPECT_EQ(f[p + 4], 0x80 | 71);
    // A raw packet of 100 pixels, count 99, at 18 + 8, followed by 300 pixel bytes.
    EXPECT_EQ(f[p + 8], 99);
    // 18 + 9 + 300: the second stored row starts a new run and does not extend the raw packet.
    EXPECT_EQ(f[p + 9 + 300], 0x80 | 127);  // the next row starts with its own packet
    Loaded l = Load(f);
    EXPECT_EQ(test::RgbBytes(l.img()), test::RgbBytes(*io.AttachedImgBitmap()));
}

TEST(TgaFiles, EverySaveExtensionWritesATargaAndAllButWinLoad) {
    test::ScratchDir dir;
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 4, 3, [](int x, int y) { return Rgb(x * 50, y * 80, 7); });
    const auto pixels = test::RgbBytes(*io.AttachedImgBitmap());
    // Every one of these extensions saves as the same uncompressed type 2 Targa.
    for (const char* ext : {"tga", "TARGA", "vda", "icb", "vst", "win", "pix"}) {
        SCOPED_TRACE(ext);
        const std::string file = dir / (std::string("a.") + ext);
        io.SaveToFile(file);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        auto bytes = test::ReadAll(file);
        ASSERT_GT(bytes.size(), 18u);
        EXPECT_EQ(Head(bytes).type, 2);
        // LoadFile picks the reader from the file name, which is why win is refused.
        Loaded l = test::LoadFile(file, [](TImgIOParams&) {});
        if (std::string(ext) == "win") {
            EXPECT_TRUE(l.io->Aborting);  // saved as Targa, never read as one
            continue;
        }
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.params().FileType, iftTGA);
        EXPECT_EQ(test::RgbBytes(l.img()), pixels);
    }
}

// ---------------------------------------------------------------------------------------------------
// Cross-checks

bool HaveNetpbm() { return access("/usr/bin/ppmtotga", X_OK) == 0 && access("/usr/bin/tgatoppm", X_OK) == 0; }

// ImageMagick keeps a Targa's rows as stored and notes the origin as the orientation: -auto-orient
// turns them upright.
std::vector<uint8_t> ImageMagickDecode(const std::string& file, bool alpha, int& status) {
    // Output is raw 8-bit RGB or RGBA, top row first after -auto-orient.
    return test::RunCapture("/usr/bin/convert " + test::Quote(file) + " -auto-orient -depth 8 " +
                                (alpha ? "rgba" : "rgb") + ":- 2>/dev/null",
                            status);
}

// A 37 x 9 RGBA source with ramps, a grey row and transparency.
std::vector<uint8_t> SourceRgba() {
    std::vector<uint8_t> px;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 37; ++x) {
            const bool grey = y == 4;
            const uint8_t r = uint8_t(x * 7), g = grey ? r : uint8_t(y * 31), b = grey ? r : uint8_t((x * y * 13) & 255);
            // Alpha is 0 in column 0 and 255 - 3x elsewhere, so every pixel is partly transparent.
            px.insert(px.end(), {r, g, b, uint8_t(x == 0 ? 0 : 255 - x * 3)});
        }
    return px;
}

TEST(TgaCrossCheck, OriginBitsAgreeWithPillowAndImageMagick) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    std::vector<std::string> files;
    // The four origin combinations: bottom-up, bottom-up right to left, top-down, and top-down
    // right to left.
    for (int d : {0x00, 0x10, 0x20, 0x30}) {
        TgaFields t;
        t.width = t.height = 2;
        t.descriptor = d;
        t.pixels = kFour;
        files.push_back(dir / ("o" + std::to_string(d) + ".tga"));
        test::WriteAll(files.back(), MakeTga(t));
    }
    int status = 0;
    auto pillow = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        Loaded l = Load(test::ReadAll(files[i]));
        // Each reference must place the same four pixels in the same corners as our reader.
        EXPECT_EQ(test::RgbBytes(l.img()), pillow[i]);
        EXPECT_EQ(test::RgbBytes(l.img()), ImageMagickDecode(files[i], false, status));
    }
}

// 16-bit colours: every 5-bit level of each channel over the full range (31 is 255). Both references
// scale by v * 255 / 31 truncated, a level below bit replication at 16 of the 32 levels.
TEST(TgaCrossCheck, SixteenBitLevelsAgreeWithPillowAndImageMagick) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    TgaFields t;
    t.width = 32;
    t.depth = 16;
    t.descriptor = 0x20;
    // Pixel v has red v, green 31 - v and blue (7v) & 31, so every level from 0 to 31 appears in
    // each channel.
    for (uint32_t v = 0; v < 32; ++v) Put16(t.pixels, (v << 10) | ((31 - v) << 5) | ((v * 7) & 31));
    const std::string file = dir / "levels.tga";
    test::WriteAll(file, MakeTga(t));
    int status = 0;
    const auto pillow = test::DecodeAllWithPillow({file}, status);
    ASSERT_EQ(status, 0);
    Loaded l = Load(MakeTga(t));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    const auto ours = test::RgbBytes(l.img());
    for (const auto& ref : {pillow[0], ImageMagickDecode(file, false, status)}) {
        ASSERT_EQ(ref.size(), ours.size());
        // Bytes are promoted to int, so the difference can be negative before abs.
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_LE(std::abs(ours[i] - ref[i]), 1) << i;
        // Pixel 31 starts at byte 3 * 31 = 93, its red sample at level 31.
        EXPECT_EQ(ours[size_t(3 * 31)], 255);  // level 31 of red
        EXPECT_EQ(ref[size_t(3 * 31)], 255);
    }
}

TEST(TgaCrossCheck, FilesWrittenByTheReferencesDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (/usr/bin/ppmtotga, /usr/bin/tgatoppm)");
    test::ScratchDir dir;
    std::vector<uint8_t> pam;
    const std::string head = "P7\nWIDTH 37\nHEIGHT 9\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    pam.assign(head.begin(), head.end());
    auto px = SourceRgba();
    pam.insert(pam.end(), px.begin(), px.end());
    test::WriteAll(dir / "src.pam", pam);
    const std::string src = test::Quote(dir / "src.pam");
    const std::string ppm = test::Quote(dir / "src.ppm");
    // Needed for the Pillow cases, which read this file.
    const std::string png = test::Quote(dir / "src.png");  // Pillow does not read arbitrary maps
    int status = 0;
    test::RunCapture("/usr/bin/convert " + src + " -alpha off " + ppm + " && /usr/bin/convert " + src + " " + png +
                         " 2>/dev/null",
                     status);
    ASSERT_EQ(status, 0);
    // Each case closes this script and then names the png. The output path is appended later and
    // becomes argv[2].
    const std::string pil = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); ";
    const struct {
        const char* file;
        std::string cmd;
        bool alpha;
    } cases[] = {
        {"im_rgb.tga", "/usr/bin/convert " + src + " -alpha off", false},
        {"im_rgb_rle.tga", "/usr/bin/convert " + src + " -alpha off -compress RLE", false},
        {"im_rgba.tga", "/usr/bin/convert " + src, true},
        {"im_rgba_rle.tga", "/usr/bin/convert " + src + " -compress RLE", true},
        {"im_grey.tga", "/usr/bin/convert " + src + " -alpha off -type Grayscale", false},
        {"im_grey_rle.tga", "/usr/bin/convert " + src + " -alpha off -type Grayscale -compress RLE", false},
        {"im_palette.tga", "/usr/bin/convert " + src + " -alpha off -type Palette", false},
        {"im_palette_rle.tga", "/usr/bin/convert " + src + " -alpha off -type Palette -compress RLE", false},
        {"pil_rgb_top.tga", pil + "im.convert('RGB').save(sys.argv[2], orientation=1)\" " + png, false},
        {"pil_rgba_rle.tga", pil + "im.save(sys.argv[2], compression='tga_rle')\" " + png, true},
        {"pil_l.tga", pil + "im.convert('L').save(sys.argv[2])\" " + png, false},
        // ImageMagick takes 16-bit grey pixels as one 16-bit sample: Pillow, which wrote grey and alpha, is
        // the reference here.
        {"pil_la_rle.tga", pil + "im.convert('LA').save(sys.argv[2], compression='tga_rle')\" " + png, true},
        {"pil_p.tga", pil + "im.convert('RGB').convert('P').save(sys.argv[2])\" " + png, false},
        {"pil_p_rle.tga", pil + "im.convert('RGB').quantize(50).save(sys.argv[2], compression='tga_rle')\" " + png, false},
        {"nb_rgb.tga", "/usr/bin/ppmtotga -rgb -norle " + ppm + " >", false},
        {"nb_rgb_rle.tga", "/usr/bin/ppmtotga -rgb " + ppm + " >", false},
        {"nb_cmap.tga", "/usr/bin/pnmquant 64 " + ppm + " 2>/dev/null | /usr/bin/ppmtotga -cmap >", false},
        {"nb_mono.tga", "/usr/bin/ppmtopgm " + ppm + " | /usr/bin/ppmtotga -mono >", false},
    };
    // convert gets the output path as its last argument. The netpbm commands end in ">", so the
    // path appended later becomes the stdout target.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = dir / c.file;
        test::RunCapture(c.cmd + " " + test::Quote(file) + " 2>/dev/null", status);
        ASSERT_EQ(status, 0);
        // For pil_la_rle.tga, Pillow decodes its own file to RGBA. Every other file is decoded by
        // ImageMagick.
        auto ref = std::string(c.file) == "pil_la_rle.tga"
                       ? test::RunCapture("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                          "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                              test::Quote(file),
                                          status)
                       : ImageMagickDecode(file, c.alpha, status);
        ASSERT_EQ(status, 0);
        Loaded l = Load(test::ReadAll(file));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason, "");
        // Pixels must match the reference exactly, alpha included where the case asks for it.
        EXPECT_EQ(test::PixelBytes(l.img(), c.alpha), ref);
        if (std::string(c.file).rfind("nb_", 0) == 0) {
            // netpbm reads its own files back the same way.
            auto nb = test::RunCapture("/usr/bin/tgatoppm " + test::Quote(file) + " 2>/dev/null | /usr/bin/ppmtoppm", status);
            ASSERT_EQ(status, 0);
            // The last 37 x 9 x 3 bytes are the pixels, whatever the length of tgatoppm's header.
            const size_t at = nb.size() - size_t(37 * 9 * 3);
            EXPECT_EQ(std::vector<uint8_t>(nb.begin() + long(at), nb.end()), test::RgbBytes(l.img()));
        }
    }
}

TEST(TgaCrossCheck, OurFilesOpenInPillowAndImageMagick) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    auto px = SourceRgba();
    const struct {
        const char* name;
        int bits, samples;
        bool grey, alpha;
    } layouts[] = {
        {"rgb", 8, 3, false, false}, {"rgba", 8, 4, false, true}, {"grey", 8, 1, true, false},
        {"mapped", 8, 1, false, false},
    };
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> expect;
    std::vector<bool> alpha;
    for (const auto& l : layouts)
        for (bool rle : {false, true}) {
            test::FillRGB(img, 37, 9, [&](int x, int y) {
                const uint8_t* p = &px[size_t(y * 37 + x) * 4];
                // Grey layouts use the red sample for all three, so the image is truly grey.
                return l.grey ? Rgb(p[0], p[0], p[0]) : Rgb(p[0], p[1], p[2]);
            });
            if (l.alpha)
                for (int y = 0; y < 9; ++y)
                    for (int x = 0; x < 37; ++x) img.AlphaChannel()->SetByte(x, y, px[size_t(y * 37 + x) * 4 + 3]);
            // These mimic what a load would report and pick the layout: 8 by 1 on a colour image
            // gives the colour map.
            io.Params.BitsPerSample = l.bits;
            io.Params.SamplesPerPixel = l.samples;
            io.Params.Group<TTgaParams>().TgaRle = rle;
            files.push_back(dir / (std::string(l.name) + (rle ? "_rle" : "") + ".tga"));
            test::WriteAll(files.back(), test::SaveBytes(io, iftTGA));
            // The mapped file holds at most 256 colours: what we read back is what the references must show.
            Loaded back = Load(test::ReadAll(files.back()));
            ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
            // The mapped file is limited to 256 colours, so only the other layouts must round-trip
            // exactly.
            if (std::string(l.name) != "mapped") EXPECT_EQ(test::RgbaBytes(back.img()), test::RgbaBytes(img));
            // Expected bytes come from our own read-back, which for mapped files is the quantised
            // result.
            expect.push_back(test::PixelBytes(back.img(), l.alpha));
            alpha.push_back(l.alpha);
            // The bitmap is reused, so the alpha from an rgba layout must not leak into the next
            // file.
            img.RemoveAlphaChannel();
        }
    int status = 0;
    // One Python run writes a .raw next to each file, RGBA for names containing "rgba" and RGB
    // otherwise.
    std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image\nfor f in sys.argv[1:]:\n"
                      " im = Image.open(f)\n"
                      " open(f + '.raw', 'wb').write(im.convert('RGBA' if 'rgba' in f else 'RGB').tobytes())\" ";
    for (const auto& f : files) cmd += " " + test::Quote(f);
    test::RunCapture(cmd + " 2>/dev/null", status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // Pillow's bytes must match what we read back, byte for byte.
        EXPECT_EQ(test::ReadAll(files[i] + ".raw"), expect[i]);
        auto im = ImageMagickDecode(files[i], alpha[i], status);
        ASSERT_EQ(status, 0);
        // ImageMagick must give the same bytes, after its orientation is applied.
        EXPECT_EQ(im, expect[i]);
    }
}

}  // namespace
}  // namespace tvx
