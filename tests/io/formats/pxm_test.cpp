// Portable anymap reader and writer: the header tokens and comments, every form P1..P7 with its scaling,
// 16-bit samples, refusals, data that ends early, headers claiming more than their data, the writer's
// choice of form by name and by the last load, and cross-checks with ImageMagick, Pillow and netpbm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"
#include "io/formats/pxm_params.h"

namespace tvx {
namespace {

using namespace std::string_literals;  // "..."s keeps the NUL bytes of binary samples

using test::Loaded;
using test::Rgb;
using test::RGBv;

// Copies the characters byte for byte, so the NUL and high bytes that a literal with the s suffix
// keeps reach the reader unchanged.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// With native false the reader is asked for 8-bit pixels. With true, 16-bit files keep a 16-bit
// pixel format, as SixteenBitsStayWhenNativeFormatsAreAsked shows.
Loaded Load(const std::vector<uint8_t>& bytes, bool native = false) {
    return test::LoadBytes(iftPXM, bytes, [&](TImgIOParams& p) { p.IsNativePixelFormat = native; });
}

// The container written as a portable anymap as if saved under `name` ("" for a stream save).
std::vector<uint8_t> Save(TImgIO& io, const std::string& name, bool ascii = false) {
    // Both settings are written into the container's own params, so they stay there for the
    // container's later saves. In the write tests, the extension of this name picks the form. An
    // empty or .pxm name follows the form of the last load.
    io.Params.FileName = name;
    io.Params.Group<TPxmParams>().PxmAscii = ascii;
    return test::SaveBytes(io, iftPXM);
}

// Reads the first two bytes without a size check, so the file must hold at least two bytes.
std::string Magic(const std::vector<uint8_t>& file) { return std::string(file.begin(), file.begin() + 2); }

// The cross-checks below are skipped through TVX_REQUIRE_TOOL unless both tools are executable at
// these fixed paths.
bool HaveNetpbm() { return access("/usr/bin/pamtopnm", X_OK) == 0 && access("/usr/bin/pamchannel", X_OK) == 0; }

// The pixels after a "P6\n<w> <h>\n<maxval>\n" header as netpbm prints it.
std::vector<uint8_t> AfterPnmHeader(const std::vector<uint8_t>& ppm) {
    // Example: "P6\n2 1\n255\n" has its separators at 2, 4, 6 and 10. The fourth one ends the loop
    // with pos at 11, the first pixel byte. This works only for single separators and no comments,
    // which is how netpbm prints the header.
    size_t pos = 0;
    for (int fields = 0; fields < 4 && pos < ppm.size(); ++pos)
        if (ppm[pos] == '\n' || ppm[pos] == ' ') ++fields;
    // std::min keeps the cut inside the vector when fewer than four separators turn up, giving an
    // empty result rather than reading past the end.
    return std::vector<uint8_t>(ppm.begin() + long(std::min(pos, ppm.size())), ppm.end());
}

// A 37 x 9 RGBA source with ramps, greys and a few exact colours.
std::vector<uint8_t> SourceRgba() {
    std::vector<uint8_t> px;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 37; ++x) {
            const bool grey = y == 4;
            // Red climbs by 7 per column, from 0 to 252. Row 4 copies red into green and blue to
            // make a grey row. Elsewhere green steps by 31 per row, and blue mixes x and y, masked
            // to a byte.
            const uint8_t r = uint8_t(x * 7), g = grey ? r : uint8_t(y * 31), b = grey ? r : uint8_t((x * y * 13) & 255);
            // Alpha is 0 in column 0 and 255 - 3x elsewhere: 252 at x = 1 down to 147 at x = 36.
            // No pixel is opaque, so a reader can never drop this channel as uninformative.
            px.insert(px.end(), {r, g, b, uint8_t(x == 0 ? 0 : 255 - x * 3)});
        }
    return px;
}

std::vector<uint8_t> SourcePam() {
    // Carries exactly the bytes of SourceRgba, in row order after ENDHDR, so a load can be
    // compared with SourceRgba sample for sample.
    std::vector<uint8_t> f = Bytes("P7\nWIDTH 37\nHEIGHT 9\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n");
    auto px = SourceRgba();
    f.insert(f.end(), px.begin(), px.end());
    return f;
}

// ---------------------------------------------------------------------------------------------------
// Reading

TEST(PxmRead, EveryFormWithItsScaling) {
    struct Case {
        const char* name;
        std::string file;
        int w, h;
        // bits and samples are what the reader reports in params for the file, and format is the
        // pixel format of the decoded bitmap.
        std::vector<RGBv> pixels;  // row by row
        int bits, samples;
        TPixelFormat format;
    };
    // Samples below full scale become v * 255 / maxval, truncated. P2 333 of 1000 gives 84.9,
    // stored as 84. P5 7 of 15 gives 119, and 1 of 15 gives 17. P6 5 of 15 gives 85. In P4, 0xA0
    // sets bits for x = 0 and 2, and 0x40 sets the second bit of the second byte, x = 9; the low 6
    // bits of that byte are row padding.
    const Case cases[] = {
        {"P1 digits with and without blanks", "P1\n3 2\n0 1 0\n101", 3, 2,
         {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}}, 1, 1, px1g},
        {"P4 set bits are black", std::string("P4\n10 1\n") + char(0xA0) + char(0x40), 10, 1,
         {{0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255},
          {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}},
         1, 1, px1g},
        {"P2 maxval 1000 truncates", "P2 2 1 1000 1000 333", 2, 1, {{255, 255, 255}, {84, 84, 84}}, 8, 1, px24RGB},
        {"P3", "P3\n2 1\n255\n255 0 10  1 2 3\n", 2, 1, {{255, 0, 10}, {1, 2, 3}}, 8, 3, px24RGB},
        // Every pixel of every row is scaled, not only the first.
        {"P5 maxval 15", std::string("P5 3 2 15\n") + char(15) + char(0) + char(7) + char(1) + char(14) + char(15), 3, 2,
         {{255, 255, 255}, {0, 0, 0}, {119, 119, 119}, {17, 17, 17}, {238, 238, 238}, {255, 255, 255}}, 8, 1, px24RGB},
        {"P6 maxval 255", std::string("P6 2 1 255\n") + "\x10\x20\x30\x40\x50\x60", 2, 1, {{16, 32, 48}, {64, 80, 96}}, 8,
         3, px24RGB},
        // A maxval below 255 is scaled like the other forms (as every reference reader does).
        {"P6 maxval 15", "P6 1 1 15\n\x0f\x05\x00"s, 1, 1, {{255, 85, 0}}, 8, 3, px24RGB},
        // 16 bits: maxval 65535 keeps the high byte, smaller ones are scaled.
        {"P6 maxval 65535", "P6 1 1 65535\n\xff\xff\x12\x34\x00\xff"s, 1, 1, {{255, 18, 0}}, 16, 3,
         px24RGB},
        {"P5 maxval 1023", "P5 2 1 1023\n\x03\xff\x02\x00"s, 2, 1, {{255, 255, 255}, {127, 127, 127}}, 16,
         1, px24RGB},
        {"values above maxval count as maxval", "P2 1 1 10 99", 1, 1, {{255, 255, 255}}, 8, 1, px24RGB},
        {"P7 RGB", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03", 1, 1, {{1, 2, 3}}, 8, 3,
         px24RGB},
        {"P7 black and white", std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") +
                                   char(0) + char(1),
         2, 1, {{0, 0, 0}, {255, 255, 255}}, 1, 1, px1g},
        {"P7 grey maxval 3", std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 3\nTUPLTYPE GRAYSCALE\nENDHDR\n") +
                                 char(1) + char(3),
         2, 1, {{85, 85, 85}, {255, 255, 255}}, 8, 1, px24RGB},
    };
    // Each case loads into a fresh container, so no case sees comments or params left by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(Bytes(c.file));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // A file that holds all its samples loads with an empty damage reason.
        EXPECT_EQ(l.io->DamageReason, "");
        ASSERT_EQ(l.img().Width(), c.w);
        ASSERT_EQ(l.img().Height(), c.h);
        EXPECT_EQ(l.img().PixelFormat(), c.format);
        // i walks the pixels row by row (x = i % w, y = i / w), which is the order of c.pixels.
        for (int i = 0; i < c.w * c.h; ++i) EXPECT_EQ(test::ColorAt(l.img(), i % c.w, i / c.w), c.pixels[size_t(i)]) << i;
        EXPECT_EQ(l.params().BitsPerSample, c.bits);
        EXPECT_EQ(l.params().SamplesPerPixel, c.samples);
        EXPECT_EQ(l.params().Width, c.w);
        // Anymaps carry no resolution, and every form is expected to report 300 dpi.
        EXPECT_EQ(l.params().DpiX, 300);
        // No form yields a colour map, not even P1 or P4, whose result is px1g.
        EXPECT_EQ(l.params().ColorMapCount(), 0);
        EXPECT_FALSE(l.img().HasAlphaChannel());
    }
}

TEST(PxmRead, SixteenBitsStayWhenNativeFormatsAreAsked) {
    // The native load keeps 0xfffe, 0x1234 and 0x00ff whole, where the 8-bit load keeps only their
    // high bytes.
    Loaded rgb = Load(Bytes("P6 1 1 65535\n\xff\xfe\x12\x34\x00\xff"s), true);
    ASSERT_EQ(rgb.img().PixelFormat(), pxRGB48);
    const TRGB48 c = rgb.img().GetRGB48(0, 0);
    EXPECT_EQ(c.r, 0xfffe);
    EXPECT_EQ(c.g, 0x1234);
    EXPECT_EQ(c.b, 0x00ff);
    // A smaller maxval is stretched to the full 16 bits.
    Loaded grey = Load(Bytes("P5 2 1 1023\n\x03\xff\x02\x00"s), true);
    ASSERT_EQ(grey.img().PixelFormat(), px16g);
    EXPECT_EQ(grey.img().GetWord(0, 0), 65535);
    EXPECT_EQ(grey.img().GetWord(1, 0), 32800);
    // Eight-bit files do not change with the setting.
    EXPECT_EQ(Load(Bytes("P2 1 1 255 7"), true).img().PixelFormat(), px24RGB);
}

TEST(PxmRead, CommentsAreKeptTrimmedWherever) {
    // Comments appear after the magic, straight after a number with no blank between ("2#second"),
    // and before a CR LF ending. The reader drops the '#' and trims blanks and the CR from both
    // ends.
    Loaded l = Load(Bytes("P2\n# made by hand  \n2#second\r\n 1 #  third\n255\n10 20\n"));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().PxmComments, (std::vector<std::string>{"made by hand", "second", "third"}));
    EXPECT_EQ(test::ColorAt(l.img(), 1, 0), (RGBv{20, 20, 20}));
    // The next load starts without them.
    test::LoadBytes(*l.io, iftPXM, Bytes("P2 1 1 255 7"));
    EXPECT_TRUE(l.params().PxmComments.empty());
}

TEST(PxmRead, ArbitraryMapsWithAlpha) {
    Loaded rgba = Load(SourcePam());
    ASSERT_FALSE(rgba.io->Aborting) << rgba.io->AbortReason;
    ASSERT_TRUE(rgba.img().HasAlphaChannel());
    // Alpha varies in the source, so it stays, and every RGBA byte comes back as stored.
    EXPECT_EQ(test::RgbaBytes(rgba.img()), SourceRgba());
    EXPECT_EQ(rgba.params().SamplesPerPixel, 4);

    const std::string ga = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n";
    // The explicit length 8 keeps the NUL bytes. Pixel 0 is grey 0x8000 with alpha 0xffff, and
    // pixel 1 is grey 0xffff with alpha 0x0000.
    Loaded grey = Load(Bytes(ga + std::string("\x80\x00\xff\xff\xff\xff\x00\x00", 8)));
    ASSERT_TRUE(grey.img().HasAlphaChannel());
    // The 8-bit load keeps the high byte, so 0x8000 becomes 128.
    EXPECT_EQ(test::ColorAt(grey.img(), 0, 0), (RGBv{128, 128, 128}));
    EXPECT_EQ(test::AlphaAt(grey.img(), 0, 0), 255);
    EXPECT_EQ(test::AlphaAt(grey.img(), 1, 0), 0);

    // An alpha sample that is everywhere opaque leaves no alpha channel.
    const std::string opaque = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x01\x02\x03\xff";
    // The alpha channel is dropped here because alpha is 255 at every pixel.
    EXPECT_FALSE(Load(Bytes(opaque)).img().HasAlphaChannel());
}

TEST(PxmRead, BadHeadersAreRefusedWithAReason) {
    const struct {
        const char* name;
        std::string file;
        // A fragment looked for inside AbortReason, so the cases do not depend on the full
        // wording.
        const char* reason;
    } cases[] = {
        {"not an anymap", "GIF89a", "P1..P7"},
        {"P8", "P8 1 1 255 x", "P1..P7"},
        {"zero width", "P5 0 1 255\n", "width is 0"},
        {"no height", "P5 1", "height is missing"},
        {"letters in a number", "P5 1x 1 255\n", "width is missing or not a number"},
        {"maxval 0", "P5 1 1 0\n", "outside 1..65535"},
        {"maxval above 65535", "P6 1 1 65536\n\x00\x00\x00"s, "outside 1..65535"},
        {"width beyond 32 bits", "P5 99999999999 1 255\n", "width is missing or not a number"},
        {"P7 without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "ENDHDR"},
        {"P7 depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", "depth"},
        {"P7 without maxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n", "lacks"},
    };
    // Every case must abort. A damaged load would not do, since none of these headers can be read
    // to the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(Bytes(c.file));
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
}

TEST(PxmRead, DataThatEndsEarlyKeepsWhatCameAndIsReported) {
    const struct {
        const char* name;
        std::string file;
        RGBv first, last;
    } cases[] = {
        {"P6", "P6 2 2 255\n\x01\x02\x03\x04\x05", {1, 2, 3}, {0, 0, 0}},
        {"P3", "P3 2 2 255 9 9 9 8", {9, 9, 9}, {0, 0, 0}},
        {"P1", "P1 2 2 1 1 1", {0, 0, 0}, {0, 0, 0}},
        {"P4", "P4 9 3 \xff\x80", {0, 0, 0}, {0, 0, 0}},
        {"P5 16-bit", "P5 2 1 65535\n\x12\x34\x56", {18, 18, 18}, {0, 0, 0}},
    };
    // These files stop partway through the data. The load still succeeds, DamageReason names the
    // shortfall, and pixels after the end stay black. P6 2 x 2 gets 5 bytes: one whole pixel and
    // part of another. P4 9 x 3 needs 2 bytes per row, 6 in all, and gets 2. The 16-bit P5 gets
    // one sample, 0x1234 (high byte 18), and one stray byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(Bytes(c.file));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_NE(l.io->DamageReason.find("pixel data ends"), std::string::npos) << l.io->DamageReason;
        // In P1 a 1 is black, so the first pixel of "1 1 1" is black. P4's first byte 0xff also
        // makes its first pixel black.
        EXPECT_EQ(test::ColorAt(l.img(), 0, 0), c.first);
        // In every case the last pixel lies beyond the data, so it keeps the black it started
        // with.
        EXPECT_EQ(test::ColorAt(l.img(), l.img().Width() - 1, l.img().Height() - 1), c.last);
    }
}

TEST(PxmRead, LargeClaimsNeedTheirShareOfData) {
    // 30000 x 30000 from a handful of bytes: refused before anything is allocated.
    for (const char* file : {"P6 30000 30000 255\n\x01\x02\x03", "P3 30000 30000 255 1 2 3", "P4 30000 30000 \x01"}) {
        SCOPED_TRACE(file);
        Loaded l = Load(Bytes(file));
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find("bytes of pixel data"), std::string::npos) << l.io->AbortReason;
    }
    // Beyond the pixel limit the size check speaks first.
    Loaded huge = Load(Bytes("P5 2000000000 2000000000 255\n"));
    EXPECT_TRUE(huge.io->Aborting);
    EXPECT_FALSE(huge.io->AbortReason.empty());
    // A header-only read takes the size without any data.
    TImgIO io;
    TMemoryStream s(Bytes("P6 30000 20000 255\n"));
    // ParamsFromStream reads the header only, so the size is taken without the data check that a
    // full load applies.
    io.ParamsFromStream(s);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.Width, 30000);
    EXPECT_EQ(io.Params.Height, 20000);
}

// ---------------------------------------------------------------------------------------------------
// Writing

TEST(PxmWrite, TheNameOrTheLastLoadDecidesTheForm) {
    // Each load sets the form that a later .pxm or stream save follows: P6 colour, P5 grey, P1
    // bits, and P7 with alpha.
    Loaded colour = Load(Bytes("P6 2 1 255\n\x10\x20\x30\xf0\xe0\xd0"));
    Loaded grey = Load(Bytes("P5 2 1 255\n\x10\xf0"));
    Loaded bits = Load(Bytes("P1 2 1 0 1"));
    Loaded alpha = Load(SourcePam());
    const struct {
        const char* name;
        Loaded* src;
        const char* file;
        bool ascii;
        const char* magic;
    } cases[] = {
        {"pbm from colour", &colour, "x.pbm", false, "P4"}, {"pgm from colour", &colour, "x.PGM", false, "P5"},
        {"ppm from bits", &bits, "x.ppm", false, "P6"},     {"pxm after a colour load", &colour, "x.pxm", false, "P6"},
        {"pxm after a grey load", &grey, "x.pxm", false, "P5"}, {"stream after a bit load", &bits, "", false, "P4"},
        {"alpha keeps a P7", &alpha, "x.pxm", false, "P7"},  {"ascii bits", &bits, "x.pxm", true, "P1"},
        {"ascii grey", &grey, "", true, "P2"},             {"ascii colour", &colour, "x.ppm", true, "P3"},
        {"no plain form of P7", &alpha, "", true, "P7"},
    };
    // The cases show .pbm, .pgm (in any case) and .ppm forcing P4, P5 and P6. A .pxm or empty name
    // follows the last load. ascii picks the plain twin P1, P2 or P3, and P7 stays binary because
    // it has no plain form.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Save(*c.src->io, c.file, c.ascii);
        ASSERT_GE(file.size(), 2u);
        EXPECT_EQ(Magic(file), c.magic);
        // Whatever the form, it reads back as what was written (grey and bits from colour aside).
        Loaded back = Load(file);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        EXPECT_EQ(back.img().Width(), c.src->img().Width());
        // Only the colour source saved as P6 or P3 keeps its colours exactly. P4 and P5 reduce it
        // to bits or grey, so those round trips check the width alone.
        if (c.src == &colour && std::string(c.magic) != "P4" && std::string(c.magic) != "P5") {
            EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(colour.img()));
        }
    }
    // Plain P3 writes decimal samples separated by single blanks. The loaded 0x10 0x20 0x30 print
    // as 16 32 48.
    EXPECT_EQ(Save(*colour.io, "x.ppm", true), Bytes("P3\n2 1\n255\n16 32 48 240 224 208\n"));
    // Plain P1 writes its digits with no blanks, where 0 is white and 1 is black, just as "0 1"
    // was read.
    EXPECT_EQ(Save(*bits.io, "x.pbm", true), Bytes("P1\n2 1\n01\n"));

    // Saved by name, the new name decides, not the one the image was loaded from.
    test::ScratchDir dir;
    // FileName still names a .ppm, but the name given to SaveToFile decides, so b.pbm comes out as
    // P4.
    colour.io->Params.FileName = dir / "a.ppm";
    colour.io->Params.Group<TPxmParams>().PxmAscii = false;
    colour.io->SaveToFile(dir / "b.pbm");
    ASSERT_FALSE(colour.io->Aborting) << colour.io->AbortReason;
    EXPECT_EQ(Magic(test::ReadAll(dir / "b.pbm")), "P4");
}

TEST(PxmWrite, SixteenBitImagesWriteSixteenBits) {
    Loaded rgb = Load(Bytes("P6 1 1 65535\n\xff\xfe\x12\x34\x00\xff"s), true);
    // A pxRGB48 image is written with maxval 65535 and two bytes per sample, high byte first, the
    // same bytes it was read from.
    EXPECT_EQ(Save(*rgb.io, "x.ppm"), Bytes("P6\n1 1\n65535\n\xff\xfe\x12\x34\x00\xff"s));
    Loaded grey = Load(Bytes(std::string("P5 1 1 65535\n") + "\xab\xcd"), true);
    EXPECT_EQ(Save(*grey.io, ""), Bytes(std::string("P5\n1 1\n65535\n") + "\xab\xcd"));
    // The plain form prints the whole 16-bit sample: 0xabcd is 43981.
    EXPECT_EQ(Save(*grey.io, "", true), Bytes("P2\n1 1\n65535\n43981\n"));
}

TEST(PxmWrite, CommentsGoBackAndPlainLinesStayShort) {
    TImgIO io;
    // 40 pixels of up to three digits per sample make far more than 70 characters, so the writer
    // must split each row of the plain form across lines.
    test::FillRGB(*io.AttachedImgBitmap(), 40, 2, [](int x, int) { return Rgb(x, 200, 255); });
    // The embedded newline is written as a blank. Otherwise the second part would start a line
    // without '#' and be read as header tokens.
    io.Params.PxmComments = {"first", "two\nlines"};
    auto file = Save(io, "x.ppm", true);
    const std::string text(file.begin(), file.end());
    // rfind with position 0 tests for a prefix: the comments come right after the magic and before
    // the size.
    EXPECT_EQ(text.rfind("P3\n# first\n# two lines\n40 2\n255\n", 0), 0u) << text.substr(0, 40);
    size_t lineStart = 0;
    // Checks every line, header included, for at most 70 characters before its newline.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            EXPECT_LE(i - lineStart, 70u);
            lineStart = i + 1;
        }
    Loaded back = Load(file);
    // The comments come back in order, with the newline turned into a blank as written.
    EXPECT_EQ(back.params().PxmComments, (std::vector<std::string>{"first", "two lines"}));
    EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(*io.AttachedImgBitmap()));
}

TEST(PxmWrite, ThresholdKeepsTheDarkerOfTwoColoursBlack) {
    TImgIO io;
    // Columns 0, 3 and 6 are dark blue and the rest are bright yellow. Thresholding must make the
    // blue black and the yellow white.
    test::FillRGB(*io.AttachedImgBitmap(), 9, 1, [](int x, int) { return x % 3 ? Rgb(250, 240, 0) : Rgb(0, 0, 200); });
    auto file = Save(io, "x.pbm");
    // Black pixels at x = 0, 3 and 6 set bits 7, 4 and 1 of the first byte, giving 0x80 | 0x10 |
    // 0x02 = 0x92. Only x = 8 falls in the second byte, and it is white, so that byte is 0x00 with
    // the rest as padding.
    EXPECT_EQ(file, Bytes(std::string("P4\n9 1\n") + char(0x92) + char(0x00)));
}

TEST(PxmWrite, WriteErrorSetsAborting) {
    struct Full : TMemoryStream {
        // Reports that no byte was written, whatever is passed, so the very first write of the
        // header comes up short.
        int64_t Write(const void*, int64_t) override { return 0; }
    } s;
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 4, 4, [](int, int) { return Rgb(1, 2, 3); });
    io.SaveToStream(s, iftPXM);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("write error"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Cross-checks

// Runs a shell command; the test fails when it does.
void Shell(const std::string& cmd) {
    int status = 0;
    // stderr is thrown away, so only the exit status tells whether the command worked.
    test::RunCapture(cmd + " 2>/dev/null", status);
    // A non-zero status fails the test. The assertion returns only from Shell itself, so the
    // caller keeps running.
    ASSERT_EQ(status, 0) << cmd;
}

TEST(PxmCrossCheck, FilesWrittenByImageMagickAndNetpbmDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (/usr/bin/pamtopnm, /usr/bin/pamchannel)");
    test::ScratchDir dir;
    test::WriteAll(dir / "src.pam", SourcePam());
    const std::string src = test::Quote(dir / "src.pam");
    const struct {
        const char* file;
        std::string cmd;
        bool alpha;
        // Only the 16-bit files and the pnmdepth 100 file allow a difference of 1. Every other
        // file must match exactly.
        int tolerance;  // 16-bit samples: our high byte against the reference's rounding
    } cases[] = {
        {"im.pbm", "/usr/bin/convert " + src + " -alpha off", false, 0},
        {"im_plain.pbm", "/usr/bin/convert " + src + " -alpha off -compress none", false, 0},
        {"im.pgm", "/usr/bin/convert " + src + " -alpha off", false, 0},
        {"im_plain.pgm", "/usr/bin/convert " + src + " -alpha off -compress none", false, 0},
        {"im.ppm", "/usr/bin/convert " + src + " -alpha off", false, 0},
        {"im_plain.ppm", "/usr/bin/convert " + src + " -alpha off -compress none", false, 0},
        {"im16.ppm", "/usr/bin/convert " + src + " -alpha off -depth 16", false, 1},
        {"im16.pgm", "/usr/bin/convert " + src + " -alpha off -depth 16 -colorspace gray", false, 1},
        {"im4.pgm", "/usr/bin/convert " + src + " -alpha off -depth 4 -colorspace gray", false, 0},
        {"im.pam", "/usr/bin/convert " + src, true, 0},
        {"nb.pgm", "/usr/bin/pamtopnm < " + test::Quote(dir / "im.pam") + " | /usr/bin/ppmtopgm", false, 0},
        {"nb_plain.ppm", "/usr/bin/pnmtoplainpnm " + test::Quote(dir / "im.ppm"), false, 0},
        {"nb_bits.pbm", "/usr/bin/pgmtopbm -threshold " + test::Quote(dir / "nb.pgm"), false, 0},
        {"nb_depth.ppm", "/usr/bin/pnmdepth 100 " + test::Quote(dir / "im.ppm"), false, 1},
    };
    // The cases run in order because later ones read earlier outputs: nb.pgm reads im.pam,
    // nb_plain.ppm reads im.ppm, and nb_bits.pbm reads nb.pgm.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = dir / c.file;
        const std::string out = test::Quote(file);
        // convert takes the output path as its last argument and infers the form from its
        // extension. The netpbm pipelines write to stdout, which is redirected into the file.
        Shell(c.cmd.find("convert") != std::string::npos ? c.cmd + " " + out : c.cmd + " > " + out);
        int status = 0;
        // ImageMagick's own decode of the file, as raw 8-bit RGB or RGBA, is the reference.
        auto ref = test::RunCapture("/usr/bin/convert " + out + " -depth 8 " + (c.alpha ? "rgba" : "rgb") + ":- 2>/dev/null",
                                    status);
        ASSERT_EQ(status, 0);
        Loaded ours = Load(test::ReadAll(file));
        ASSERT_FALSE(ours.io->Aborting) << ours.io->AbortReason;
        EXPECT_EQ(ours.io->DamageReason, "");
        auto got = test::PixelBytes(ours.img(), c.alpha);
        ASSERT_EQ(got.size(), ref.size());
        int worst = 0;
        // The largest byte difference over the whole image is what the tolerance bounds.
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(ref[i])));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(PxmCrossCheck, PillowAgreesOnTheFormsItReads) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    test::WriteAll(dir / "src.pam", SourcePam());
    std::vector<std::string> files;
    for (const char* name : {"a.pbm", "a.pgm", "a.ppm", "b.pgm"}) {
        files.push_back(dir / name);
        // Only b.pgm gets -depth 5, so its maxval is 31, the one file where scaling below 255
        // happens.
        Shell("/usr/bin/convert " + test::Quote(dir / "src.pam") + " -alpha off " +
            (std::string(name) == "b.pgm" ? "-depth 5 " : "") + test::Quote(files.back()));
    }
    int status = 0;
    // One Pillow run decodes every file, and refs[i] lines up with files[i].
    auto refs = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        Loaded ours = Load(test::ReadAll(files[i]));
        ASSERT_FALSE(ours.io->Aborting) << ours.io->AbortReason;
        // Pillow rounds where a maxval below 255 is scaled, which we truncate.
        auto got = test::RgbBytes(ours.img());
        ASSERT_EQ(got.size(), refs[i].size());
        // i == 3 is b.pgm, where Pillow's rounding and our truncation can differ by 1. The other
        // three files must match exactly.
        for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], refs[i][k], i == 3 ? 1 : 0) << k;
    }
}

TEST(PxmCrossCheck, OurFilesOpenInImageMagickAndNetpbm) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (/usr/bin/pamtopnm, /usr/bin/pamchannel)");
    test::ScratchDir dir;
    Loaded colour = Load(SourcePam());
    // Two 16-bit pixels with both high and low bytes in use, loaded natively so that the 16-bit
    // samples reach the writer.
    Loaded wide = Load(Bytes("P6 2 1 65535\n\xff\xfe\x12\x34\x00\xff\x80\x00\x7f\xff\x00\x01"s), true);
    Loaded wideGrey = Load(Bytes("P5 2 1 65535\n\xab\xcd\x00\x80"s), true);
    const struct {
        const char* file;
        Loaded* src;
        bool ascii, dropAlpha;
    } cases[] = {
        {"o.pbm", &colour, false, true},  {"o_plain.pbm", &colour, true, true},   {"o.pgm", &colour, false, true},
        {"o_plain.pgm", &colour, true, true}, {"o.ppm", &colour, false, true},   {"o_plain.ppm", &colour, true, true},
        {"o_alpha.pxm", &colour, false, false}, {"o16.ppm", &wide, false, false}, {"o16_plain.ppm", &wide, true, false},
        {"o16.pgm", &wideGrey, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = dir / c.file;
        // The full path is also the save name, so its extension picks the form: .pxm after the PAM
        // load gives P7 with alpha.
        auto bytes = Save(*c.src->io, file, c.ascii);
        test::WriteAll(file, bytes);
        // The expected pixels come from reading back our own bytes, so lossy forms such as P4 are
        // judged by what they actually hold.
        Loaded ours = Load(bytes);  // what we wrote, as we read it: the reference must agree
        // Among these cases only o_alpha.pxm keeps alpha, since the pbm, pgm and ppm forms carry
        // no alpha sample.
        const bool alpha = ours.img().HasAlphaChannel();
        int status = 0;
        // ImageMagick, with alpha where there is any.
        auto im = test::RunCapture("/usr/bin/convert " + test::Quote(file) + " -depth 8 " + (alpha ? "rgba" : "rgb") +
                                       ":- 2>/dev/null",
                                   status);
        ASSERT_EQ(status, 0);
        auto expect = test::PixelBytes(ours.img(), alpha);
        // 16-bit sources allow 1 for the reference's rounding against our high byte.
        const bool sixteen = c.src == &wide || c.src == &wideGrey;
        ASSERT_EQ(im.size(), expect.size());
        for (size_t i = 0; i < im.size(); ++i) EXPECT_NEAR(im[i], expect[i], sixteen ? 1 : 0) << i;
        // netpbm: the colour as a pixmap, the alpha plane on its own.
        auto nb = AfterPnmHeader(test::RunCapture(
            "/usr/bin/pamtopnm < " + test::Quote(file) + " 2>/dev/null | /usr/bin/ppmtoppm | /usr/bin/pnmdepth 255", status));
        ASSERT_EQ(status, 0);
        auto rgb = test::RgbBytes(ours.img());
        ASSERT_EQ(nb.size(), rgb.size());
        for (size_t i = 0; i < nb.size(); ++i) EXPECT_NEAR(nb[i], rgb[i], sixteen ? 1 : 0) << i;
        if (alpha) {
            // Plane 3 is the fourth sample, alpha. pamtopnm -assume turns that single-plane map
            // into a greymap, one byte per pixel.
            auto a = AfterPnmHeader(test::RunCapture(
                "/usr/bin/pamchannel -infile " + test::Quote(file) + " 3 2>/dev/null | /usr/bin/pamtopnm -assume", status));
            ASSERT_EQ(status, 0);
            std::vector<uint8_t> ourAlpha;
            for (int y = 0; y < ours.img().Height(); ++y)
                for (int x = 0; x < ours.img().Width(); ++x) ourAlpha.push_back(test::AlphaAt(ours.img(), x, y));
            EXPECT_EQ(a, ourAlpha);
            // The P7 round trip must also leave the 37 x 9 source exactly as it started.
            EXPECT_EQ(test::RgbaBytes(ours.img()), SourceRgba());
        }
    }
}

}  // namespace
}  // namespace tvx
