// Photoshop reader and writer: every colour mode and depth of the composite image, raw and PackBits,
// the resources, the writer's choice of mode and depth, hostile files, and cross-checks against
// ImageMagick and Pillow in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "image/convert.h"
#include "image/img_mask.h"
#include "image/pixel_format.h"
#include "io/coders/packbits.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"
#include "io/formats/psd_params.h"

namespace tvx {
namespace {

using test::Rgb;
using test::RGBv;

// Appends the low 16 bits of x, high byte first, as every multi-byte field of the document is
// stored; higher bits are dropped.
void Put16BE(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x >> 8), uint8_t(x)}); }
// Writes the upper half and then the lower half, so 72 << 16 comes out as the bytes 00 48 00 00.
void Put32BE(std::vector<uint8_t>& v, uint32_t x) {
    Put16BE(v, x >> 16);
    Put16BE(v, x);
}

// A document put together field by field. planes[c] holds channel c's rows (each (w * depth + 7) / 8
// bytes), written raw or PackBits-coded row by row.
struct PsdFields {
    // The defaults are a 2 x 1 RGB document of 8 bits; mode holds the header's colour-mode number
    // as the cases use it: 0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK, 7 multichannel, 8 duotone,
    // 9 Lab.
    int channels = 3, width = 2, height = 1, depth = 8, mode = 3;
    std::vector<uint8_t> colourModeData;
    std::vector<uint8_t> resources;  // the section's content
    std::vector<uint8_t> layers;     // the section's content, skipped by the reader
    bool packBits = false;
    std::vector<std::vector<uint8_t>> planes;
};

// Builds one resource block: signature, 16-bit id, a short name, a 32-bit size that counts only
// the data, and then the data itself.
std::vector<uint8_t> Resource(uint16_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r = {'8', 'B', 'I', 'M'};
    Put16BE(r, id);
    r.insert(r.end(), {3, 'a', 'b', 'c'});  // a name, whose padding the reader must skip
    Put32BE(r, uint32_t(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    // An odd data size gets one zero byte after it so the next block starts at an even length; the
    // size field still holds the unpadded count, so the one-byte block below takes two bytes.
    if (data.size() & 1) r.push_back(0);
    return r;
}

// The header is 26 bytes: signature, version 1, six reserved zeros, channels at offset 12, height
// at 14, width at 18, depth at 22 and mode at 24; the hostile and writer tests patch and read
// these offsets directly.
std::vector<uint8_t> MakePsd(const PsdFields& p) {
    std::vector<uint8_t> f = {'8', 'B', 'P', 'S'};
    Put16BE(f, 1);
    f.insert(f.end(), 6, 0);
    Put16BE(f, uint32_t(p.channels));
    Put32BE(f, uint32_t(p.height));
    Put32BE(f, uint32_t(p.width));
    Put16BE(f, uint32_t(p.depth));
    Put16BE(f, uint32_t(p.mode));
    // Each section is written as a 32-bit length followed by its bytes, so the colour-mode data
    // length sits at offset 26, and with all three sections empty the compression word sits at
    // offset 38.
    for (const auto* section : {&p.colourModeData, &p.resources, &p.layers}) {
        Put32BE(f, uint32_t(section->size()));
        f.insert(f.end(), section->begin(), section->end());
    }
    // 0 marks raw data and 1 marks PackBits; the header tests patch in other values at this word.
    Put16BE(f, p.packBits ? 1 : 0);
    // Bytes per row of one channel, rounded up: width 2 at depth 1 gives (2 + 7) / 8 = 1, and
    // width 2 at depth 16 gives 4.
    const size_t rowBytes = (size_t(p.width) * p.depth + 7) / 8;
    if (!p.packBits) {
        // Raw data is the planes back to back, channel after channel; nothing checks that a plane
        // holds height rows, and the hostile tests rely on that to build files that are short on
        // data.
        for (const auto& plane : p.planes) f.insert(f.end(), plane.begin(), plane.end());
        return f;
    }
    // PackBits output is a table with one 16-bit coded length for each row of each channel,
    // followed by all coded rows in the same order; a plane's tail that is shorter than a full row
    // is dropped, and no planes means an empty table.
    std::vector<uint8_t> table, data;
    for (const auto& plane : p.planes)
        for (size_t at = 0; at + rowBytes <= plane.size(); at += rowBytes) {
            const size_t before = data.size();
            PackBitsEncode(plane.data() + at, rowBytes, data);
            // Records how many bytes this row coded to, so the table has one entry per row that
            // was actually coded.
            Put16BE(table, uint32_t(data.size() - before));
        }
    f.insert(f.end(), table.begin(), table.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Without native form the reader converts to 8-bit colour, so a 16-bit grey sample 0x1234 arrives
// as 0x12; with IsNativePixelFormat set it keeps the document's own depth and, for CMYK, its inks.
test::Loaded Load(const std::vector<uint8_t>& bytes, bool native = false) {
    return test::LoadBytes(iftPSD, bytes, [&](TImgIOParams& p) { p.IsNativePixelFormat = native; });
}

// Each case is decoded both raw and PackBits-coded; the test checks the two colours, the alpha
// channel and the parameters the reader reports.
TEST(PsdRead, EveryColourModeRawAndPackBits) {
    struct Case {
        const char* name;
        PsdFields f;
        std::vector<RGBv> expect;  // the two pixels
        std::vector<int> alpha;    // empty: no alpha channel
    };
    // The palette is stored as 256 reds, then 256 greens, then 256 blues, so entry 5 is (200, 100,
    // 50); the indexed case's second pixel, value 0, reads the all-zero entry 0.
    std::vector<uint8_t> pal(768, 0);
    pal[5] = 200, pal[256 + 5] = 100, pal[512 + 5] = 50;  // entry 5
    const uint8_t lab[3] = {128, 0, 0}, lab2[3] = {255, uint8_t(-28), 40};  // L, a and b as the container holds them
    // The references come from the library's own Lab conversion, so no exact RGB numbers are fixed
    // here; in the lab case the stored 100 and 168 lose their offset and become the -28 and 40 of
    // lab2.
    const TRGB labGrey = LabToRGB(lab), labColour = LabToRGB(lab2);
    // Worked values: 16-bit samples come out as their high byte (0x1234 gives 0x12); in bitmap
    // mode a set bit is black, so 0x80 makes pixel 0 black; the CMYK second pixel, with full
    // magenta ink and stored K of 128, gives (128, 0, 128); and in the multichannel cases the
    // first three channels come out as red, green and blue.
    std::vector<Case> cases = {
        {"rgb", {3, 2, 1, 8, 3, {}, {}, {}, false, {{10, 20}, {30, 40}, {50, 60}}}, {{10, 30, 50}, {20, 40, 60}}, {}},
        {"rgba", {4, 2, 1, 8, 3, {}, {}, {}, false, {{10, 20}, {30, 40}, {50, 60}, {255, 7}}},
         {{10, 30, 50}, {20, 40, 60}}, {255, 7}},
        {"grey", {1, 2, 1, 8, 1, {}, {}, {}, false, {{0, 200}}}, {{0, 0, 0}, {200, 200, 200}}, {}},
        {"grey+alpha", {2, 2, 1, 8, 1, {}, {}, {}, false, {{0, 200}, {0, 255}}}, {{0, 0, 0}, {200, 200, 200}}, {0, 255}},
        {"grey 16", {1, 2, 1, 16, 1, {}, {}, {}, false, {{0x12, 0x34, 0xAB, 0xCD}}}, {{0x12, 0x12, 0x12}, {0xAB, 0xAB, 0xAB}}, {}},
        {"rgb 16", {3, 2, 1, 16, 3, {}, {}, {}, false, {{1, 0, 2, 0}, {3, 0, 4, 0}, {5, 0, 6, 0}}}, {{1, 3, 5}, {2, 4, 6}}, {}},
        {"bitmap", {1, 2, 1, 1, 0, {}, {}, {}, false, {{0x80}}}, {{0, 0, 0}, {255, 255, 255}}, {}},
        // A bitmap document's extra 1-bit channel is not transparency.
        {"bitmap+extra", {2, 2, 1, 1, 0, {}, {}, {}, false, {{0x80}, {0x40}}}, {{0, 0, 0}, {255, 255, 255}}, {}},
        {"indexed", {1, 2, 1, 8, 2, pal, {}, {}, false, {{5, 0}}}, {{200, 100, 50}, {0, 0, 0}}, {}},
        // CMYK stores 255 minus the ink: (255, 255, 255, 255) is paper, K = 0 stored is full black.
        {"cmyk", {4, 2, 1, 8, 4, {}, {}, {}, false, {{255, 255}, {255, 0}, {255, 255}, {255, 128}}},
         {{255, 255, 255}, {128, 0, 128}}, {}},
        {"cmyk+alpha", {5, 2, 1, 8, 4, {}, {}, {}, false, {{255, 255}, {255, 255}, {255, 255}, {255, 0}, {9, 255}}},
         {{255, 255, 255}, {0, 0, 0}}, {9, 255}},
        // The document's a and b are offset by 128.
        {"lab", {3, 2, 1, 8, 9, {}, {}, {}, false, {{128, 255}, {128, 100}, {128, 168}}},
         {{labGrey.r, labGrey.g, labGrey.b}, {labColour.r, labColour.g, labColour.b}}, {}},
        {"duotone", {1, 2, 1, 8, 8, std::vector<uint8_t>(20, 1), {}, {}, false, {{30, 60}}}, {{30, 30, 30}, {60, 60, 60}}, {}},
        {"multichannel 1", {1, 2, 1, 8, 7, {}, {}, {}, false, {{30, 60}}}, {{30, 30, 30}, {60, 60, 60}}, {}},
        // Multichannel inks, no alpha even with a channel to spare.
        {"multichannel 3", {3, 2, 1, 8, 7, {}, {}, {}, false, {{255, 0}, {255, 255}, {0, 255}}}, {{255, 255, 0}, {0, 255, 255}}, {}},
        {"multichannel 5", {5, 2, 1, 8, 7, {}, {}, {}, false, {{255, 0}, {255, 255}, {255, 255}, {255, 255}, {0, 0}}},
         {{255, 255, 255}, {0, 255, 255}}, {}},
    };
    for (const Case& c : cases)
        for (bool packBits : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (packBits ? " PackBits" : " raw"));
            PsdFields f = c.f;
            f.packBits = packBits;
            // The five bytes are not valid layer data, which shows the section is skipped by its
            // length rather than parsed.
            f.layers = {1, 2, 3, 4, 5};  // whatever it holds is skipped
            auto l = Load(MakePsd(f));
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            ASSERT_EQ(l.img().Width(), 2);
            EXPECT_EQ(test::ColorAt(l.img(), 0, 0), c.expect[0]);
            EXPECT_EQ(test::ColorAt(l.img(), 1, 0), c.expect[1]);
            EXPECT_EQ(l.img().HasAlphaChannel(), !c.alpha.empty());
            for (size_t x = 0; x < c.alpha.size(); ++x) EXPECT_EQ(test::AlphaAt(l.img(), int(x), 0), c.alpha[x]);
            // The parameters keep the header's own mode, depth and channel count even though the
            // image is converted; only an indexed document reports a 256-entry colour map, and a
            // document without a resolution resource reports 96 dpi.
            EXPECT_EQ(l.params().Group<TPsdParams>().PsdColorMode, f.mode);
            EXPECT_EQ(l.params().BitsPerSample, f.depth);
            EXPECT_EQ(l.params().SamplesPerPixel, f.channels);
            EXPECT_EQ(l.params().ColorMapCount(), f.mode == 2 ? 256 : 0);
            EXPECT_EQ(l.params().DpiX, 96);
            EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        }
}

// In native form, grey and RGB keep their 8 or 16 bits, and CMYK keeps its four channels instead
// of being turned into RGB.
TEST(PsdRead, NativeFormatsKeepDepthAndInks) {
    struct Case {
        PsdFields f;
        TPixelFormat format;
    } cases[] = {
        {{1, 2, 1, 8, 1, {}, {}, {}, true, {{1, 2}}}, px8g},
        {{1, 2, 1, 16, 1, {}, {}, {}, true, {{1, 2, 3, 4}}}, px16g},
        {{3, 2, 1, 16, 3, {}, {}, {}, true, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}}, pxRGB48},
        {{4, 2, 1, 8, 4, {}, {}, {}, true, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}}, pxCMYK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(c.format));
        auto l = Load(MakePsd(c.f), true);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().PixelFormat(), c.format);
        switch (c.format) {
            // Samples are big-endian in the file, so the second pixel's bytes 3 and 4 make 0x0304.
            case px16g: EXPECT_EQ(l.img().GetWord(1, 0), 0x0304); break;
            case pxRGB48: {
                const TRGB48 v = l.img().GetRGB48(1, 0);
                EXPECT_EQ(v.r, 0x0304);
                EXPECT_EQ(v.g, 0x0708);
                EXPECT_EQ(v.b, 0x0B0C);
                break;
            }
            // The second pixel's four inks sit at bytes 4 to 7, interleaved from the four planes;
            // the stored bytes 2, 4, 6 and 8 come through unchanged.
            case pxCMYK: EXPECT_EQ(std::memcmp(l.img().Scanline(0) + 4, "\x02\x04\x06\x08", 4), 0); break;
            default: EXPECT_EQ(l.img().GetByte(1, 0), 2); break;
        }
    }
}

TEST(PsdRead, ResourcesGiveResolutionProfileAndIptc) {
    PsdFields f{1, 1, 1, 8, 1, {}, {}, {}, false, {{9}}};
    std::vector<uint8_t> res;
    // Resolution is a 16.16 fixed-point value: 72 << 16 | 0x8000 is 72.5, and the test expects 73.
    Put32BE(res, 72u << 16 | 0x8000);  // 72.5 pixels per inch rounds to 73
    Put16BE(res, 2);                   // shown in centimetres: the value is still per inch
    Put16BE(res, 1);
    // 150 pixels per inch vertically, followed by its two unit words.
    Put32BE(res, 150u << 16);
    Put16BE(res, 1);
    Put16BE(res, 1);
    const std::vector<uint8_t> icc = {1, 2, 3, 4, 5};
    // One IPTC record: the 0x1C marker, record 2, dataset 120, a 16-bit length of 5, and then
    // "hello".
    const std::vector<uint8_t> iptc = {0x1C, 2, 120, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    // The last block holds a single byte and so is padded; nothing below reads it, but its padding
    // must not upset the walk.
    for (const auto& r : {Resource(0x03ED, res), Resource(0x040F, icc), Resource(0x0404, iptc), Resource(0x0400, {7})})
        f.resources.insert(f.resources.end(), r.begin(), r.end());
    auto l = Load(MakePsd(f));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().DpiX, 73);
    EXPECT_EQ(l.params().DpiY, 150);
    EXPECT_EQ(l.params().InputICCProfile, icc);
    ASSERT_EQ(l.params().IPTC_Info.Count(), 1);
    EXPECT_EQ(l.params().IPTC_Info.DataSet(0), 120);
    EXPECT_EQ(l.params().IPTC_Info.Data(0), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));

    // A block that runs past its section stops the walk and costs nothing else.
    f.resources = Resource(0x03ED, res);
    // Dropping four bytes leaves the block's size field claiming more data than the section holds,
    // so the resolution is never taken and the default 96 remains.
    f.resources.resize(f.resources.size() - 4);
    auto cut = Load(MakePsd(f));
    ASSERT_FALSE(cut.io->Aborting) << cut.io->AbortReason;
    EXPECT_EQ(cut.params().DpiX, 96);
}

TEST(PsdRead, HeaderChecksRefuseWithAReason) {
    const PsdFields good{3, 2, 1, 8, 3, {}, {}, {}, false, {{1, 2}, {3, 4}, {5, 6}}};
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> with;
        const char* reason;
    } cases[] = {
        {"signature", 0, {'8', 'B', 'P', 'X'}, "not a Photoshop file"},
        {"large document", 4, {0, 2}, "PSB"},
        {"no channels", 12, {0, 0}, "channel count 0"},
        {"25 channels", 12, {0, 25}, "channel count 25"},
        {"depth 4", 22, {0, 4}, "4 bits"},
        {"depth 32", 22, {0, 32}, "32 bits"},
        {"mode 5", 24, {0, 5}, "colour mode 5"},
        {"mode 10", 24, {0, 10}, "colour mode 10"},
        {"zero width", 18, {0, 0, 0, 0}, "has no image"},
        {"rgb of one channel", 12, {0, 1}, "needs 3 channels"},
        {"bitmap of 8 bits", 24, {0, 0}, "bitmap mode only"},
        {"colour mode data past the end", 26, {0, 1, 0, 0}, "colour mode data"},
        {"compression 2", 38, {0, 2}, "ZIP"},
        {"compression 9", 38, {0, 9}, "compression 9"},
    };
    // Each case overwrites bytes of a valid file at a header offset from MakePsd's layout. For
    // example, {0, 1, 0, 0} at 26 claims 65536 bytes of colour-mode data, "rgb of one channel"
    // sets channels to 1 under mode 3, and "bitmap of 8 bits" sets mode 0 while leaving the depth
    // at 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = MakePsd(good);
        std::copy(c.with.begin(), c.with.end(), f.begin() + long(c.at));
        auto l = Load(f);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
    // An indexed document needs its palette.
    auto l = Load(MakePsd({1, 2, 1, 8, 2, std::vector<uint8_t>(100), {}, {}, false, {{1, 2}}}));
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_NE(l.io->AbortReason.find("palette"), std::string::npos) << l.io->AbortReason;
}

TEST(PsdHostile, CutFilesAndLyingSizes) {
    // Every cut of a sound file, raw and PackBits: a reason, or what was there with the rest zero and
    // the damage said.
    for (bool packBits : {false, true}) {
        // A 5 x 3 RGBA document whose four planes hold 15 bytes each; for PackBits each plane is a
        // single value, so rows code as runs, while the raw planes vary along the row.
        PsdFields f{4, 5, 3, 8, 3, {}, {}, {}, packBits, {}};
        for (int c = 0; c < 4; ++c) {
            f.planes.emplace_back();
            for (int i = 0; i < 15; ++i) f.planes.back().push_back(uint8_t(c * 50 + i * (packBits ? 0 : 3)));
        }
        const auto good = MakePsd(f);
        // Every prefix shorter than the whole file, from empty up to one byte short.
        for (size_t n = 0; n < good.size(); ++n) {
            SCOPED_TRACE(std::string(packBits ? "PackBits" : "raw") + " cut at " + std::to_string(n));
            auto l = Load(std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
            // Each cut must either abort with a reason, or give the full-width image while
            // reporting damage.
            if (l.io->Aborting) {
                EXPECT_FALSE(l.io->AbortReason.empty());
            } else {
                EXPECT_EQ(l.img().Width(), 5);
                EXPECT_FALSE(l.io->DamageReason.empty());
            }
        }
    }
    // A header claiming 5000 x 5000 pixels over a few bytes is refused before anything is allocated, in
    // both codings.
    for (bool packBits : {false, true}) {
        // One 8-bit channel of 5000 x 5000 needs 25,000,000 bytes, and the file holds only a few
        // hundred after the header.
        PsdFields f{1, 5000, 5000, 8, 1, {}, {}, {}, packBits, {}};
        auto bytes = MakePsd(f);
        // 5000 zero entries form a well-formed table of empty rows, so the refusal has to come
        // from the data size, not from a short table.
        if (packBits) bytes.resize(bytes.size() + 2 * 5000, 0);  // a table of empty rows
        bytes.resize(bytes.size() + 100, 0);
        auto l = Load(bytes);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find("too little image data"), std::string::npos) << l.io->AbortReason;
    }
    // A row length table that runs past the end.
    PsdFields t{1, 1, 60000, 8, 1, {}, {}, {}, true, {}};
    auto l = Load(MakePsd(t));
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_NE(l.io->AbortReason.find("row length table"), std::string::npos) << l.io->AbortReason;
}

// What the writer makes of each source, read back in native form: mode, depth and every sample.
TEST(PsdRoundTrip, GreyRgbRgbaAndCmykAtEightAndSixteenBits) {
    // bps, spp and psdMode are the parameters handed to the writer; the expect fields are the
    // header bytes it must produce.
    struct Case {
        const char* name;
        TPixelFormat source;
        int bps, spp, psdMode;
        bool alpha;
        int expectMode, expectDepth, expectChannels;
    } cases[] = {
        {"rgb", px24RGB, 8, 3, 3, false, 3, 8, 3},
        {"rgba", px24RGB, 8, 4, 3, true, 3, 8, 4},
        {"grey", px8g, 8, 1, 3, false, 1, 8, 1},
        {"grey with alpha is written as RGBA", px8g, 8, 1, 3, true, 3, 8, 4},
        {"CMYK with alpha is written as RGBA", pxCMYK, 8, 4, 4, true, 3, 8, 4},
        {"grey 16", px16g, 16, 1, 3, false, 1, 16, 1},
        {"rgb 16", pxRGB48, 16, 3, 3, false, 3, 16, 3},
        {"rgba 16", pxRGB48, 16, 3, 3, true, 3, 16, 4},
        {"cmyk", pxCMYK, 8, 4, 4, false, 4, 8, 4},
        {"cmyk from a CMYK read", px24RGB, 8, 4, 4, false, 4, 8, 4},
        {"colour in one sample stays colour", px24RGB, 8, 1, 3, false, 3, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        const int w = 37, h = 11;
        img.Allocate(w, h, c.source);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = img.Scanline(y);
                switch (c.source) {
                    case px8g: p[x] = uint8_t(x * 7 + y); break;
                    case px16g: img.SetWord(x, y, uint16_t(x * 1771 + y * 3)); break;
                    case pxRGB48: img.SetRGB48(x, y, TRGB48{uint16_t(x * 1000 + 1), uint16_t(y * 999), uint16_t(x * y)}); break;
                    case pxCMYK: for (int i = 0; i < 4; ++i) p[4 * x + i] = uint8_t(x * 5 + y * 3 + i * 60); break;
                    default: img.SetRGB(x, y, Rgb(x * 6, y * 20, (x / 3) * 17)); break;
                }
            }
        if (c.alpha) {
            TImgBitmap* a = img.AlphaChannel();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) a->SetByte(x, y, uint8_t(x * 13 + y));
        }
        // The writer reads its choice of depth, sample count and mode from these parameters
        // together with the image's own format, as the case names describe.
        io.Params.BitsPerSample = c.bps;
        io.Params.SamplesPerPixel = c.spp;
        io.Params.Group<TPsdParams>().PsdColorMode = c.psdMode;
        io.Params.DpiX = 123;
        io.Params.DpiY = 45;
        const auto file = test::SaveBytes(io, iftPSD);
        ASSERT_GT(file.size(), 26u);
        // Each value fits in the low byte of its big-endian field: mode at 25, depth at 23 and
        // channel count at 13.
        EXPECT_EQ(file[25], c.expectMode);
        EXPECT_EQ(file[23], c.expectDepth);
        EXPECT_EQ(file[13], c.expectChannels);

        auto back = Load(file, true);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        EXPECT_TRUE(back.io->DamageReason.empty()) << back.io->DamageReason;
        EXPECT_EQ(back.params().DpiX, 123);
        EXPECT_EQ(back.params().DpiY, 45);
        ASSERT_EQ(back.img().Width(), w);
        ASSERT_EQ(back.img().Height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
                // When the native read gives back the source format, bytes must match exactly; a
                // CMYK document written from RGB must hold RGBToCMYK of each source colour;
                // anything else is compared as colour. Alpha is checked in every case.
                if (back.img().PixelFormat() == c.source) {
                    const int bytes = FormatBitCount(c.source) / 8;
                    ASSERT_EQ(std::memcmp(back.img().Scanline(y) + x * bytes, img.Scanline(y) + x * bytes, size_t(bytes)), 0);
                } else if (c.expectMode == 4) {
                    uint8_t ink[4];
                    RGBToCMYK(img.GetPixelColor(x, y), ink);
                    ASSERT_EQ(std::memcmp(back.img().Scanline(y) + 4 * x, ink, 4), 0);
                } else {
                    ASSERT_EQ(test::ColorAt(back.img(), x, y), test::ColorAt(img, x, y));
                }
                ASSERT_EQ(test::AlphaAt(back.img(), x, y), test::AlphaAt(img, x, y));
            }
    }
}

TEST(PsdWrite, RefusesWhatADocumentCannotHold) {
    TImgIO io;
    // A width of 30001 is refused as too large before anything is written.
    io.AttachedImgBitmap()->Allocate(30001, 1, px24RGB);
    TMemoryStream s;
    io.SaveToStream(s, iftPSD);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("too large"), std::string::npos) << io.AbortReason;

    // An image with nothing allocated is refused too.
    TImgIO empty;
    TMemoryStream s2;
    empty.SaveToStream(s2, iftPSD);
    EXPECT_TRUE(empty.Aborting);
}

// --- cross-checks ---------------------------------------------------------------------------------------

// The composite image as stored. ImageMagick otherwise takes the colours of translucent composite
// pixels as matted against white and takes the matte out, although its own writer stores them unmatted.
// Its export of a grey image with alpha loses the alpha values unless the image is relabelled sRGB
// (which leaves grey values as they are).
std::vector<uint8_t> ImageMagickRgba(const std::string& file, int& status, bool greyAlpha = false) {
    // The "[0]" suffix picks the first image in the file, and the output is raw 8-bit RGBA on
    // stdout; status receives the command's result for the caller.
    return test::RunCapture("/usr/bin/convert -define psd:alpha-unblend=false " + test::Quote(file + "[0]") +
                                (greyAlpha ? " -set colorspace sRGB" : "") + " -depth 8 rgba:- 2>/dev/null",
                            status);
}
std::vector<uint8_t> PillowRgba(const std::string& file, int& status) {
    // Pillow's RGBA conversion is written to stdout as raw bytes, in the same layout as the
    // ImageMagick output above.
    return test::RunCapture("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                            "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                test::Quote(file) + " 2>/dev/null",
                            status);
}

// Same alpha and colour everywhere, within `tolerance` per channel.
void ExpectClose(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref, int tolerance, const std::string& what) {
    // Only the first five channels out of tolerance are reported, which keeps a wholly wrong image
    // from flooding the log; a size mismatch stops the comparison.
    ASSERT_EQ(ours.size(), ref.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < ours.size() && bad < 5; ++i)
        if (std::abs(int(ours[i]) - int(ref[i])) > tolerance) {
            ADD_FAILURE() << what << ": pixel " << i / 4 << " channel " << i % 4 << " ours " << int(ours[i])
                          << " reference " << int(ref[i]);
            ++bad;
        }
}

// Each case is written by our writer and then read three ways: by our reader, by ImageMagick and,
// for 8-bit files, by Pillow.
TEST(PsdCrossCheck, OurFilesDecodeTheSameInImageMagickAndPillow) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    struct Case {
        const char* name;
        int bps, spp, psdMode;
        bool grey, alpha;
        bool pillow;  // Pillow reads 8-bit documents only
    } cases[] = {
        {"rgb", 8, 3, 3, false, false, true},   {"rgba", 8, 3, 3, false, true, true},
        {"grey", 8, 1, 3, true, false, true},   {"grey+alpha", 8, 1, 3, true, true, true},
        {"grey16", 16, 1, 3, true, false, false},
        {"rgb16", 16, 3, 3, false, false, false}, {"rgba16", 16, 3, 3, false, true, false},
        {"cmyk", 8, 4, 4, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        test::FillRGB(img, 29, 13, [&](int x, int y) {
            // Grey values climb from 0 to 224 across the row; the colour case varies all three
            // channels so that channel mix-ups show.
            return c.grey ? Rgb(x * 8, x * 8, x * 8) : Rgb(x * 8, y * 19, 255 - x * 5);
        });
        if (c.alpha) {
            TImgBitmap* a = img.AlphaChannel();
            for (int y = 0; y < 13; ++y)
                for (int x = 0; x < 29; ++x) a->SetByte(x, y, uint8_t(x < 3 ? 0 : 255 - y * 9));
        }
        io.Params.BitsPerSample = c.bps;
        io.Params.SamplesPerPixel = c.spp;
        io.Params.Group<TPsdParams>().PsdColorMode = c.psdMode;
        const std::string file = dir / (std::string(c.name) + ".psd");
        test::WriteAll(file, test::SaveBytes(io, iftPSD));
        auto back = test::LoadFile(file, [](TImgIOParams&) {});
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        const auto ours = test::RgbaBytes(back.img());
        // The file holds what we meant (exact for RGB and grey; CMYK comes back through its inks).
        if (c.psdMode != 4) ExpectClose(ours, test::RgbaBytes(img), 0, std::string(c.name) + " read back");
        int status = 0;
        // The relabelling is asked for only for grey with alpha, where ImageMagick would otherwise
        // lose the alpha values.
        ExpectClose(ours, ImageMagickRgba(file, status, c.grey && c.alpha), 1, std::string(c.name) + " ImageMagick");
        if (c.pillow) ExpectClose(ours, PillowRgba(file, status), 1, std::string(c.name) + " Pillow");
    }
}

TEST(PsdCrossCheck, FilesWrittenByImageMagickDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    test::ScratchDir dir;
    const std::string src = dir / "src.png";
    int status = 0;
    // The source is a gradient with a lime square and an alpha channel that is opaque in the left
    // columns and ramps down the rows elsewhere, so both flat and varying areas are exercised.
    test::RunCapture("/usr/bin/convert -size 31x17 gradient:orange-navy -fill lime -draw 'rectangle 3,3 9,9' "
                     "-alpha set -channel A -fx 'i<20?1:j/h' +channel -depth 8 " + test::Quote(src),
                     status);
    ASSERT_EQ(status, 0);
    struct Case {
        const char* name;
        const char* options;
        int tolerance;
    } cases[] = {
        {"rgb_raw", "-alpha off -compress none -depth 8", 0},
        {"rgb_rle", "-alpha off -compress rle -depth 8", 0},
        {"rgba", "-depth 8", 0},
        {"grey", "-alpha off -colorspace gray -depth 8", 0},
        {"grey16", "-alpha off -colorspace gray -depth 16", 1},
        {"rgb16", "-alpha off -depth 16", 1},
        {"cmyk", "-alpha off -colorspace cmyk -depth 8", 1},
        // (ImageMagick cannot read its own indexed documents back: Pillow checks those, below.)
        {"bitmap", "-alpha off -monochrome", 0},
    };
    // Each case has ImageMagick write the same source with different options; our decoding must
    // then match ImageMagick's own reading of that file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / (std::string(c.name) + ".psd");
        test::RunCapture("/usr/bin/convert " + test::Quote(src) + " " + c.options + " " + test::Quote(file) + " 2>/dev/null",
                         status);
        ASSERT_EQ(status, 0);
        auto l = test::LoadFile(file, [](TImgIOParams&) {});
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // A tolerance of 1 is allowed where 16-bit reduction or CMYK conversion can round
        // differently.
        ExpectClose(test::RgbaBytes(l.img()), ImageMagickRgba(file, status), c.tolerance, c.name);
    }
}

TEST(PsdCrossCheck, FilesWrittenByPillowDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    // Pillow reads documents but does not write them: make them with ImageMagick and let Pillow judge
    // the ones it reads, so every mode is checked by a second reader.
    test::ScratchDir dir;
    const std::string src = dir / "src.png";
    int status = 0;
    // The gradient has no alpha channel, so every option below gives an opaque document.
    test::RunCapture("/usr/bin/convert -size 23x9 gradient:yellow-purple -depth 8 " + test::Quote(src), status);
    ASSERT_EQ(status, 0);
    for (const char* options : {"-compress rle", "-compress none", "-colorspace gray", "-colorspace cmyk",
                                "-colors 9 -type palette"}) {
        SCOPED_TRACE(options);
        // The same file name is reused, so each pass overwrites the previous document.
        const std::string file = dir / "f.psd";
        test::RunCapture("/usr/bin/convert " + test::Quote(src) + " " + options + " " + test::Quote(file), status);
        ASSERT_EQ(status, 0);
        auto l = test::LoadFile(file, [](TImgIOParams&) {});
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // Pillow's reading is the reference here, including for the palette document that
        // ImageMagick cannot read back.
        ExpectClose(test::RgbaBytes(l.img()), PillowRgba(file, status), 1, options);
    }
}

}  // namespace
}  // namespace tvx
