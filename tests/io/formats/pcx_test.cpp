// PCX and DCX: every pixel layout decoded as the reference readers decode it, runs that cross plane and
// row ends, files written by ImageMagick, Pillow and netpbm, our written files opened by them, the
// depth rule of the writer, damaged and hostile files, and DCX page tables (reading, writing, appending).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io.h"
#include "io/stream.h"
#include "../io_test_helpers.h"
#include "io/formats/pcx_params.h"

namespace tvx {
namespace {

using test::Rgb;
using test::ScratchDir;

// ---------------------------------------------------------------------------------------------------
// Hand-built files

// A PCX file put together field by field; `data` is the pixel data exactly as in the file.
struct PcxFields {
    int maker = 10, version = 5, encoding = 1, bits = 8, planes = 1;
    int xmin = 0, ymin = 0, width = 1, height = 1;
    int hres = 0, vres = 0;
    int bytesPerLine = -1;        // -1: the row's bytes rounded up to even
    std::vector<TRGB> palette16;  // header palette
    std::vector<uint8_t> data;
    std::vector<TRGB> palette256;  // written after a marker byte when not empty
};

int LineBytes(const PcxFields& f) {
    if (f.bytesPerLine >= 0) return f.bytesPerLine;
    const int n = (f.width * f.bits + 7) / 8;
    return n + (n & 1);
}

std::vector<uint8_t> MakePcx(const PcxFields& f) {
    std::vector<uint8_t> v = {uint8_t(f.maker), uint8_t(f.version), uint8_t(f.encoding), uint8_t(f.bits)};
    test::Put16(v, uint32_t(f.xmin));
    test::Put16(v, uint32_t(f.ymin));
    test::Put16(v, uint32_t(f.xmin + f.width - 1));
    test::Put16(v, uint32_t(f.ymin + f.height - 1));
    test::Put16(v, uint32_t(f.hres));
    test::Put16(v, uint32_t(f.vres));
    for (int i = 0; i < 16; ++i) {
        const TRGB c = i < int(f.palette16.size()) ? f.palette16[size_t(i)] : TRGB{};
        v.insert(v.end(), {c.r, c.g, c.b});
    }
    v.push_back(0);
    v.push_back(uint8_t(f.planes));
    test::Put16(v, uint32_t(LineBytes(f)));
    test::Put16(v, 1);
    v.resize(128, 0);
    v.insert(v.end(), f.data.begin(), f.data.end());
    if (!f.palette256.empty()) {
        v.push_back(12);
        for (const TRGB& c : f.palette256) v.insert(v.end(), {c.r, c.g, c.b});
    }
    return v;
}

// Run-length codes plane bytes. With perLine the runs stop at every line end, as writers do; without,
// they run on across plane and row ends, as the format allows.
std::vector<uint8_t> Rle(const std::vector<uint8_t>& raw, int lineBytes, bool perLine = true) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < raw.size()) {
        const size_t lineEnd = perLine ? (i / size_t(lineBytes) + 1) * size_t(lineBytes) : raw.size();
        size_t r = 1;
        while (r < 63 && i + r < lineEnd && raw[i + r] == raw[i]) ++r;
        if (r > 1 || raw[i] >= 192) out.push_back(uint8_t(192 | r));
        out.push_back(raw[i]);
        i += r;
    }
    return out;
}

std::vector<TRGB> Palette(int n, int seed) {
    std::vector<TRGB> p;
    for (int i = 0; i < n; ++i)
        p.push_back(Rgb((i * 37 + seed) & 255, (i * 91 + 3 * seed) & 255, (i * 53 + 7 * seed + 11) & 255));
    return p;
}

// A picture of every layout: palette indices (or channel values) per pixel, the planes as the file
// holds them, and the colours every reader should show.
struct LayoutFixture {
    PcxFields fields;
    std::vector<uint8_t> rgb;    // expected colours, rows top-down
    std::vector<uint8_t> alpha;  // expected alpha (8 bits x 4 planes only)
};

LayoutFixture MakeLayout(int bits, int planes, int w, int h) {
    LayoutFixture fx;
    PcxFields& f = fx.fields;
    f.bits = bits, f.planes = planes, f.width = w, f.height = h;
    f.palette16 = Palette(16, 5);
    if (bits == 1 && planes == 1) f.palette16 = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
    if (bits == 8 && planes == 1) f.palette256 = Palette(256, 9);
    const int lb = LineBytes(f);
    std::vector<uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        std::vector<uint8_t> line(size_t(lb * planes), 0);
        for (int x = 0; x < w; ++x) {
            const int v = (x * 7 + y * 13 + x * y) & 255;  // index or channel seed
            if (bits == 8) {
                TRGB c{};
                if (planes == 1) {
                    line[size_t(x)] = uint8_t(v);
                    c = f.palette256[size_t(v)];
                } else {
                    const uint8_t ch[4] = {uint8_t(v), uint8_t(255 - v), uint8_t(v * 3), uint8_t(x * 19 + y)};
                    for (int k = 0; k < planes; ++k) line[size_t(k * lb + x)] = ch[k];
                    c = Rgb(ch[0], ch[1], ch[2]);
                    if (planes == 4) fx.alpha.push_back(ch[3]);
                }
                fx.rgb.insert(fx.rgb.end(), {c.r, c.g, c.b});
                continue;
            }
            const int idx = v & ((1 << (bits * planes)) - 1);
            if (planes == 1) {
                const int perByte = 8 / bits;
                const int shift = 8 - bits * (x % perByte + 1);
                line[size_t(x / perByte)] |= uint8_t(idx << shift);
            } else {
                for (int k = 0; k < planes; ++k)
                    if (idx >> k & 1) line[size_t(k * lb + x / 8)] |= uint8_t(0x80 >> (x & 7));
            }
            const TRGB c = f.palette16[size_t(idx)];
            fx.rgb.insert(fx.rgb.end(), {c.r, c.g, c.b});
        }
        raw.insert(raw.end(), line.begin(), line.end());
    }
    f.data = Rle(raw, lb);
    return fx;
}

// ---------------------------------------------------------------------------------------------------
// Loading

struct Loaded {
    std::unique_ptr<TImgIO> io = std::make_unique<TImgIO>();
    TImgBitmap& img() const { return *io->AttachedImgBitmap(); }
};

Loaded LoadBytes(const std::vector<uint8_t>& bytes, IOFileType type = iftPCX, int imageIndex = 0) {
    Loaded l;
    l.io->Params.ImageIndex = imageIndex;
    TMemoryStream s(bytes);
    l.io->LoadFromStreamFormat(s, type);
    return l;
}

std::vector<uint8_t> SaveBytes(TImgIO& io, IOFileType type, std::vector<uint8_t> existing = {}) {
    TMemoryStream s(std::move(existing));
    io.SaveToStream(s, type);
    return s.Data();
}

std::vector<uint8_t> Alphas(const TImgBitmap& img) {
    std::vector<uint8_t> a;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) a.push_back(test::AlphaAt(img, x, y));
    return a;
}

std::vector<uint8_t> DecodeWithNetpbm(const std::string& file, int& status) {
    auto ppm = test::RunCapture("/usr/bin/pcxtoppm " + test::Quote(file) + " 2>/dev/null", status);
    // Binary PPM: "P6", width, height, maxval, each followed by one whitespace byte.
    size_t pos = 0;
    for (int fields = 0; fields < 4 && pos < ppm.size(); ++pos)
        if (ppm[pos] == '\n' || ppm[pos] == ' ') ++fields;
    return std::vector<uint8_t>(ppm.begin() + long(std::min(pos, ppm.size())), ppm.end());
}
bool HaveNetpbm() { return access("/usr/bin/pcxtoppm", X_OK) == 0 && access("/usr/bin/ppmtopcx", X_OK) == 0; }

// ---------------------------------------------------------------------------------------------------
// Layouts

struct LayoutCase {
    int bits, planes;
    int bitsPerSample, samplesPerPixel, colorMap;
    TPixelFormat format;
};
const LayoutCase kLayouts[] = {
    {1, 1, 1, 1, 2, px1g},      {1, 2, 2, 1, 4, px24RGB},   {1, 3, 3, 1, 8, px24RGB},
    {1, 4, 4, 1, 16, px24RGB},  {2, 1, 2, 1, 4, px24RGB},   {4, 1, 4, 1, 16, px24RGB},
    {8, 1, 8, 1, 256, px24RGB}, {8, 3, 8, 3, 0, px24RGB},   {8, 4, 8, 4, 0, px24RGB},
};

std::string LayoutName(const LayoutCase& c) {
    return std::to_string(c.bits) + " bits x " + std::to_string(c.planes) + " planes";
}

TEST(PcxRead, EveryLayoutDecodesWithItsFields) {
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(LayoutName(c));
        const LayoutFixture fx = MakeLayout(c.bits, c.planes, 13, 5);
        Loaded l = LoadBytes(MakePcx(fx.fields));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        EXPECT_EQ(l.img().PixelFormat(), c.format);
        EXPECT_EQ(test::RgbBytes(l.img()), fx.rgb);
        EXPECT_EQ(l.io->Params.BitsPerSample, c.bitsPerSample);
        EXPECT_EQ(l.io->Params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(l.io->Params.ColorMapCount(), c.colorMap);
        if (c.colorMap == 256) EXPECT_EQ(l.io->Params.ColorMap[200], fx.fields.palette256[200]);
        if (c.colorMap && c.colorMap <= 16) EXPECT_EQ(l.io->Params.ColorMap[1], fx.fields.palette16[1]);
        if (c.planes == 4 && c.bits == 8)
            EXPECT_EQ(Alphas(l.img()), fx.alpha);
        else
            EXPECT_FALSE(l.img().HasAlphaChannel());
    }
}

// The model of the layouts above is what the reference readers show: ImageMagick reads every layout
// (1 bit x 1 plane aside: it ignores the palette and shows set bits black), netpbm all but RGBA.
TEST(PcxCrossCheck, ReferenceReadersAgreeWithTheLayoutFixtures) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (pcxtoppm, ppmtopcx)");
    ScratchDir dir;
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(LayoutName(c));
        const LayoutFixture fx = MakeLayout(c.bits, c.planes, 13, 5);
        const std::string file = dir / "layout.pcx";
        test::WriteAll(file, MakePcx(fx.fields));
        int status = 0;
        if (!(c.bits == 1 && c.planes == 1)) {
            EXPECT_EQ(test::DecodeWithImageMagick(file, status), fx.rgb);
            EXPECT_EQ(status, 0);
        }
        if (c.bits == 8 && c.planes == 4) {
            auto rgba = test::RunCapture("/usr/bin/convert " + test::Quote(file) + " -depth 8 rgba:-", status);
            std::vector<uint8_t> alpha;
            for (size_t i = 3; i < rgba.size(); i += 4) alpha.push_back(rgba[i]);
            EXPECT_EQ(alpha, fx.alpha);
        }
        if (c.planes != 4 || c.bits != 8) EXPECT_EQ(DecodeWithNetpbm(file, status), fx.rgb);
    }
}

TEST(PcxRead, RunsCrossPlaneAndRowEnds) {
    // 24 bits, 3 x 2 pixels in lines of 4 bytes: coded as one stream whose runs ignore every line end.
    const LayoutFixture fx = MakeLayout(8, 3, 3, 2);
    PcxFields f = fx.fields;
    f.bytesPerLine = 4;
    std::vector<uint8_t> raw;
    for (int y = 0; y < 2; ++y)
        for (int k = 0; k < 3; ++k) {
            for (int x = 0; x < 3; ++x) raw.push_back(uint8_t(y == 0 || (k == 0 && x == 0) ? 200 : 10 * k + x));
            raw.push_back(y == 0 ? 200 : 0);  // the pad byte
        }
    f.data = Rle(raw, 4, false);
    ASSERT_EQ(f.data[0], 192 | 13);  // one run: every plane of row 0 and the first byte of row 1
    Loaded l = LoadBytes(MakePcx(f));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(test::ColorAt(l.img(), 2, 0), (test::RGBv{200, 200, 200}));
    EXPECT_EQ(test::ColorAt(l.img(), 0, 1), (test::RGBv{200, 10, 20}));
    EXPECT_EQ(test::ColorAt(l.img(), 1, 1), (test::RGBv{1, 11, 21}));

    // 8 bits x 1 plane, 4 x 3 pixels in lines of 4: one run of 10 spans rows 0, 1 and half of row 2.
    PcxFields g;
    g.width = 4, g.height = 3;
    g.palette256 = Palette(256, 1);
    g.data = {192 | 10, 7, 3, 4};
    Loaded m = LoadBytes(MakePcx(g));
    ASSERT_FALSE(m.io->Aborting) << m.io->AbortReason;
    EXPECT_TRUE(m.io->DamageReason.empty()) << m.io->DamageReason;
    const TRGB c7 = g.palette256[7];
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m.img().GetRGB(i % 4, i / 4), c7) << i;
    EXPECT_EQ(m.img().GetRGB(2, 2), g.palette256[3]);
    EXPECT_EQ(m.img().GetRGB(3, 2), g.palette256[4]);
}

TEST(PcxRead, HeaderFieldsAndUncodedData) {
    PcxFields f;
    f.encoding = 0, f.bits = 8, f.planes = 3, f.width = 2, f.height = 1, f.xmin = 100, f.ymin = 7;
    f.hres = 150, f.vres = 0, f.version = 3;
    f.data = {255, 200, 1, 2, 192, 193};  // raw bytes: values above 191 are not run codes here
    Loaded l = LoadBytes(MakePcx(f));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.img().Width(), 2);
    EXPECT_EQ(l.io->Params.Width, 2);
    EXPECT_EQ(l.io->Params.DpiX, 150);
    EXPECT_EQ(l.io->Params.DpiY, 300);  // zero: the system default
    EXPECT_EQ(l.io->Params.PcxVersion, 3);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (test::RGBv{255, 1, 192}));
    EXPECT_EQ(test::ColorAt(l.img(), 1, 0), (test::RGBv{200, 2, 193}));

    // Reading the header only fills the record and leaves the container alone.
    TImgIO io;
    TMemoryStream s(MakePcx(MakeLayout(8, 1, 13, 5).fields));
    io.LoadFromStreamFormat(s, iftPCX);
    const auto before = test::RgbBytes(*io.AttachedImgBitmap());
    PcxFields other = MakeLayout(4, 1, 9, 3).fields;
    TMemoryStream t(MakePcx(other));
    io.ParamsFromStream(t);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.Width, 9);
    EXPECT_EQ(io.Params.BitsPerSample, 4);
    EXPECT_EQ(io.Params.ColorMapCount(), 16);
    EXPECT_EQ(test::RgbBytes(*io.AttachedImgBitmap()), before);
}

TEST(PcxRead, LayoutWithoutADecoderIsBlankAndNoted) {
    PcxFields f;
    f.bits = 2, f.planes = 2, f.width = 8, f.height = 2;
    f.data = Rle(std::vector<uint8_t>(8, 0x5A), 2);
    Loaded l = LoadBytes(MakePcx(f));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.io->DamageReason, "PCX pixels of 2 bits x 2 planes cannot be decoded; the image is left blank");
    EXPECT_EQ(l.io->Params.BitsPerSample, 2);
    EXPECT_EQ(l.io->Params.SamplesPerPixel, 2);
    EXPECT_EQ(l.img().Width(), 8);
    EXPECT_TRUE(l.img().IsAllZero());
}

// ---------------------------------------------------------------------------------------------------
// Damaged and hostile files

TEST(PcxRead, BadHeadersAreRefusedWithAReason) {
    const auto good = MakePcx(MakeLayout(8, 3, 5, 2).fields);
    auto with = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    auto emptyWindow = good;
    emptyWindow[8] = 0, emptyWindow[9] = 0, emptyWindow[4] = 5;  // xmax 0 < xmin 5
    PcxFields huge;
    huge.width = 8000, huge.height = 1000, huge.palette256 = Palette(256, 0);
    huge.data = {192 | 63, 1, 192 | 63, 2};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"not 10 at byte 0", with(0, 11), "not a PCX file"},
        {"16 bits per plane", with(3, 16), "16 bits per plane"},
        {"encoding 2", with(2, 2), "PCX encoding 2"},
        {"empty window", emptyWindow, "is empty"},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 100), "header is cut short"},
        {"8000 x 1000 from a few bytes", MakePcx(huge), "too few"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = LoadBytes(c.bytes);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
}

TEST(PcxRead, ShortDataKeepsTheDecodedRows) {
    LayoutFixture fx = MakeLayout(8, 3, 6, 4);
    PcxFields f = fx.fields;
    // Uncoded: each row is 3 planes of 6 bytes; the data stops in the middle of row 2's green plane.
    f.encoding = 0;
    std::vector<uint8_t> raw;
    for (int y = 0; y < 4; ++y)
        for (int k = 0; k < 3; ++k)
            for (int x = 0; x < 6; ++x) raw.push_back(fx.rgb[size_t(3 * (y * 6 + x) + k)]);
    f.data.assign(raw.begin(), raw.begin() + 2 * 18 + 6 + 3);
    Loaded l = LoadBytes(MakePcx(f));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.io->DamageReason, "the pixel data ends in row 3 of 4");
    const auto got = test::RgbBytes(l.img());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 36, fx.rgb.begin()));  // rows 0 and 1 whole
    EXPECT_EQ(got[36], fx.rgb[36]);                                           // row 2's red plane
    EXPECT_EQ(got[36 + 3 * 2 + 1], fx.rgb[36 + 3 * 2 + 1]);                   // green, as far as it got
    EXPECT_EQ(got[36 + 3 * 4 + 1], 0);
    EXPECT_EQ(test::ColorAt(l.img(), 5, 3), (test::RGBv{0, 0, 0}));

    // A picture too short to hold its 256-colour palette shows its indices as grey levels.
    PcxFields g;
    g.width = 2, g.height = 1, g.encoding = 0;
    g.data = {9, 250};
    Loaded m = LoadBytes(MakePcx(g));
    ASSERT_FALSE(m.io->Aborting) << m.io->AbortReason;
    EXPECT_NE(m.io->DamageReason.find("palette is missing"), std::string::npos) << m.io->DamageReason;
    EXPECT_EQ(test::ColorAt(m.img(), 1, 0), (test::RGBv{250, 250, 250}));
}

// ---------------------------------------------------------------------------------------------------
// Files written by the reference tools

// A 37 x 9 source of `colours` colours, as PPM bytes and as the image our reader should give.
std::vector<uint8_t> SourcePpm(int colours) {
    static const TRGB kColours[] = {Rgb(0, 0, 0),     Rgb(255, 255, 255), Rgb(255, 0, 0),   Rgb(0, 255, 0),
                                    Rgb(0, 0, 255),   Rgb(255, 255, 0),   Rgb(0, 255, 255), Rgb(255, 0, 255),
                                    Rgb(128, 64, 32), Rgb(200, 200, 200), Rgb(10, 250, 100), Rgb(77, 77, 177)};
    const std::string head = "P6\n37 9\n255\n";
    std::vector<uint8_t> v(head.begin(), head.end());
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 37; ++x) {
            const TRGB c = kColours[(x / 3 + 2 * y) % colours];
            v.insert(v.end(), {c.r, c.g, c.b});
        }
    return v;
}

TEST(PcxCrossCheck, FilesWrittenByReferenceToolsDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (pcxtoppm, ppmtopcx)");
    ScratchDir dir;
    test::WriteAll(dir / "c12.ppm", SourcePpm(12));
    test::WriteAll(dir / "c4.ppm", SourcePpm(4));
    test::WriteAll(dir / "c2.ppm", SourcePpm(2));
    std::vector<uint8_t> pam;
    {
        const std::string head = "P7\nWIDTH 37\nHEIGHT 9\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        pam.assign(head.begin(), head.end());
        const auto ppm = SourcePpm(12);
        for (size_t i = 12, x = 0; i < ppm.size(); i += 3, ++x)
            pam.insert(pam.end(), {ppm[i], ppm[i + 1], ppm[i + 2], uint8_t(x * 7)});
        test::WriteAll(dir / "c12.pam", pam);
    }
    const std::string py = "/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1])";
    const struct {
        const char* name;
        std::string command;  // writes out.pcx from the sources in the folder
        int bits, planes;
        const char* reader;   // the tool whose decode we match: "im", "pil" or "netpbm"
    } cases[] = {
        {"ImageMagick 24-bit", "/usr/bin/convert c12.ppm -type TrueColor out.pcx", 8, 3, "im"},
        {"ImageMagick palette", "/usr/bin/convert c12.ppm -type Palette out.pcx", 8, 1, "im"},
        {"ImageMagick RGBA", "/usr/bin/convert c12.pam out.pcx", 8, 4, "im"},
        {"Pillow RGB", py + ".save('out.pcx')\" c12.ppm", 8, 3, "pil"},
        {"Pillow P", py + ".quantize(12).save('out.pcx')\" c12.ppm", 8, 1, "pil"},
        {"Pillow L", py + ".convert('L').save('out.pcx')\" c12.ppm", 8, 1, "pil"},
        {"Pillow 1", py + ".convert('1').save('out.pcx')\" c12.ppm", 1, 1, "pil"},
        {"netpbm 24-bit", "/usr/bin/ppmtopcx -24bit c12.ppm > out.pcx", 8, 3, "netpbm"},
        {"netpbm 8-bit", "/usr/bin/ppmtopcx -8bit c12.ppm > out.pcx", 8, 1, "netpbm"},
        {"netpbm 4 planes", "/usr/bin/ppmtopcx c12.ppm > out.pcx", 1, 4, "netpbm"},
        {"netpbm 3 planes", "/usr/bin/ppmtopcx -planes 3 c4.ppm > out.pcx", 1, 3, "netpbm"},
        {"netpbm 2 planes", "/usr/bin/ppmtopcx -planes 2 c4.ppm > out.pcx", 1, 2, "netpbm"},
        {"netpbm packed 4 bits", "/usr/bin/ppmtopcx -packed c12.ppm > out.pcx", 4, 1, "netpbm"},
        {"netpbm packed 2 bits", "/usr/bin/ppmtopcx -packed c4.ppm > out.pcx", 2, 1, "netpbm"},
        {"netpbm 1 bit", "/usr/bin/ppmtopgm c2.ppm | /usr/bin/pgmtopbm -threshold | /usr/bin/ppmtopcx > out.pcx", 1, 1,
         "netpbm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "out.pcx";
        int status = 0;
        const std::string cd = "cd " + test::Quote(dir.path().string());
        test::RunCapture(cd + " && rm -f out.pcx && " + c.command + " 2>/dev/null", status);
        const auto bytes = test::ReadAll(file);
        ASSERT_GT(bytes.size(), 128u);
        ASSERT_EQ(bytes[3], c.bits);
        ASSERT_EQ(bytes[65], c.planes);
        const std::string reader = c.reader;
        const auto ref = reader == "im"    ? test::DecodeWithImageMagick(file, status)
                         : reader == "pil" ? test::DecodeWithPillow(file, status)
                                           : DecodeWithNetpbm(file, status);
        ASSERT_EQ(status, 0);
        Loaded l = LoadBytes(bytes);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        EXPECT_EQ(test::RgbBytes(l.img()), ref);
        if (c.planes == 4 && c.bits == 8) {
            auto rgba = test::RunCapture("/usr/bin/convert " + test::Quote(file) + " -depth 8 rgba:-", status);
            std::vector<uint8_t> alpha;
            for (size_t i = 3; i < rgba.size(); i += 4) alpha.push_back(rgba[i]);
            EXPECT_EQ(Alphas(l.img()), alpha);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Writing

// Images for the writer: their container, the depth fields of the record, and what the file must hold.
struct WriteCase {
    const char* name;
    int bitsPerSample, samplesPerPixel;
    bool oneBitSource;
    int bits, planes;  // expected in the written header
};
const WriteCase kWrites[] = {
    {"24-bit", 8, 3, false, 8, 3},
    {"8-bit paletted", 8, 1, false, 8, 1},
    {"1-bit container", 1, 1, true, 1, 1},
    {"1-bit from two colours", 1, 1, false, 1, 1},
};

// Long runs (more than 63), values that look like run codes (192 and up) and an odd width.
void WriterPicture(TImgBitmap& img, bool oneBit, bool twoColours) {
    const int w = 141, h = 7;
    if (oneBit) {
        img.Allocate(w, h, px1g);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) img.SetBit(x, y, x < 70 ? y & 1 : (x * 3 + y) % 5 < 2);
        return;
    }
    test::FillRGB(img, w, h, [&](int x, int y) {
        if (twoColours) return (x / 9 + y) % 2 ? Rgb(255, 255, 255) : Rgb(0, 0, 0);
        if (x < 100) return Rgb(200, 192 + y, 7);
        return Rgb(x * 5 & 255, 255 - (y & 1) * 20, (x + y) % 3 ? 250 : 193);  // fewer than 256 colours
    });
}

void PrepareWrite(TImgIO& io, const WriteCase& c) {
    WriterPicture(*io.AttachedImgBitmap(), c.oneBitSource, c.bitsPerSample == 1);
    io.Params.BitsPerSample = c.bitsPerSample;
    io.Params.SamplesPerPixel = c.samplesPerPixel;
    io.Params.DpiX = 96, io.Params.DpiY = 120;
}

TEST(PcxWrite, LayoutFollowsTheRecordAndReadsBack) {
    for (const auto& c : kWrites) {
        SCOPED_TRACE(c.name);
        TImgIO io;
        PrepareWrite(io, c);
        const auto expected = test::RgbBytes(*io.AttachedImgBitmap());
        const auto bytes = SaveBytes(io, iftPCX);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        ASSERT_GT(bytes.size(), 128u);
        EXPECT_EQ(bytes[1], 5);
        EXPECT_EQ(bytes[2], 1);
        EXPECT_EQ(bytes[3], c.bits);
        EXPECT_EQ(bytes[65], c.planes);
        EXPECT_EQ(test::Get16(bytes, 66) % 2, 0);
        EXPECT_LT(bytes.size(), 128u + 3 * 142 * 7);  // the runs did code
        if (c.planes == 1 && c.bits == 8) EXPECT_EQ(bytes[bytes.size() - 769], 12);
        Loaded l = LoadBytes(bytes);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        EXPECT_EQ(test::RgbBytes(l.img()), expected);
        EXPECT_EQ(l.io->Params.DpiX, 96);
        EXPECT_EQ(l.io->Params.DpiY, 120);
    }
}

// A paletted or 1-bit file loaded (into a 24-bit or 1-bit container) and saved keeps its depth.
TEST(PcxWrite, LoadedDepthIsKept) {
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(LayoutName(c));
        const LayoutFixture fx = MakeLayout(c.bits, c.planes, 13, 5);
        Loaded l = LoadBytes(MakePcx(fx.fields));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        const auto bytes = SaveBytes(*l.io, iftPCX);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        const bool oneBit = c.bits == 1 && c.planes == 1;
        EXPECT_EQ(bytes[3], oneBit ? 1 : 8);
        EXPECT_EQ(bytes[65], oneBit || c.samplesPerPixel == 1 ? 1 : 3);
        Loaded back = LoadBytes(bytes);
        EXPECT_EQ(test::RgbBytes(back.img()), fx.rgb);
    }
}

TEST(PcxWrite, EmptyImageIsRefused) {
    TImgIO io;
    SaveBytes(io, iftPCX);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("empty"), std::string::npos) << io.AbortReason;
}

TEST(PcxCrossCheck, ReferenceReadersDecodeOurFiles) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (pcxtoppm, ppmtopcx)");
    ScratchDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& c : kWrites) {
        TImgIO io;
        PrepareWrite(io, c);
        files.push_back(dir / (std::string(c.name) + ".pcx"));
        io.SaveToFile(files.back());
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        expected.push_back(test::RgbBytes(*io.AttachedImgBitmap()));
    }
    int status = 0;
    const auto pillow = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(kWrites[i].name);
        EXPECT_EQ(pillow[i], expected[i]);
        EXPECT_EQ(DecodeWithNetpbm(files[i], status), expected[i]);
        // ImageMagick shows the set bits of 1-bit pictures black whatever their palette says.
        if (kWrites[i].bits != 1) EXPECT_EQ(test::DecodeWithImageMagick(files[i], status), expected[i]);
    }
}

// ---------------------------------------------------------------------------------------------------
// DCX

// Three pages of different layouts and sizes, written by appending to one stream.
struct ThreePages {
    std::vector<uint8_t> file;
    std::vector<std::vector<uint8_t>> rgb;
    std::vector<int> widths;
};

ThreePages WriteThreePages() {
    ThreePages t;
    for (int p = 0; p < 3; ++p) {
        TImgIO io;
        PrepareWrite(io, kWrites[p]);
        io.AttachedImgBitmap()->SetWidth(141 - 40 * p);
        io.Params.Group<TPcxParams>().DcxAppend = true;
        t.file = SaveBytes(io, iftDCX, t.file);
        EXPECT_FALSE(io.Aborting) << io.AbortReason;
        EXPECT_EQ(io.Params.ImageCount, p + 1);
        t.rgb.push_back(test::RgbBytes(*io.AttachedImgBitmap()));
        t.widths.push_back(io.AttachedImgBitmap()->Width());
    }
    return t;
}

TEST(DcxRead, PagesAndTheClampedIndex) {
    const ThreePages t = WriteThreePages();
    EXPECT_EQ(test::Get32(t.file, 0), 987654321u);
    const struct {
        int asked, read;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 2}, {-3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        Loaded l = LoadBytes(t.file, iftDCX, c.asked);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        EXPECT_EQ(l.io->Params.ImageIndex, c.read);
        EXPECT_EQ(l.io->Params.ImageCount, 3);
        EXPECT_EQ(l.img().Width(), t.widths[size_t(c.read)]);
        EXPECT_EQ(test::RgbBytes(l.img()), t.rgb[size_t(c.read)]);
    }
}

// A page runs to the next page in the file, whatever the order of the table: here the second entry
// points at the first page in the file, and the 256-colour palette of each is found at its own end.
TEST(DcxRead, PagesListedOutOfFileOrder) {
    const auto p0 = MakePcx(MakeLayout(8, 1, 13, 5).fields);
    const auto p1 = MakePcx(MakeLayout(8, 1, 7, 3).fields);
    std::vector<uint8_t> file;
    test::Put32(file, 987654321u);
    test::Put32(file, uint32_t(16 + p1.size()));  // page 0 lies second in the file
    test::Put32(file, 16);
    test::Put32(file, 0);
    file.insert(file.end(), p1.begin(), p1.end());
    file.insert(file.end(), p0.begin(), p0.end());
    for (int page = 0; page < 2; ++page) {
        Loaded l = LoadBytes(file, iftDCX, page);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(test::RgbBytes(l.img()), MakeLayout(8, 1, page ? 7 : 13, page ? 3 : 5).rgb) << page;
    }
}

TEST(DcxRead, BadPageTablesAreRefused) {
    const ThreePages t = WriteThreePages();
    auto with32 = [&](size_t at, uint32_t v) {
        auto b = t.file;
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
        return b;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"wrong signature", with32(0, 12345), "not a DCX file"},
        {"no pages", with32(4, 0), "no pages"},
        {"offset beyond the end", with32(8, uint32_t(t.file.size())), "beyond the end of the file"},
        {"table cut short", std::vector<uint8_t>{0xB1, 0x68, 0xDE, 0x3A, 4, 0, 0, 0, 1, 2}, "cut short"},
        {"page that is no PCX", with32(4, 6), "not a PCX file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = LoadBytes(c.bytes, iftDCX);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
}

TEST(DcxWrite, AppendNeedsADcxWithRoomInItsTable) {
    TImgIO io;
    PrepareWrite(io, kWrites[0]);
    io.Params.Group<TPcxParams>().DcxAppend = true;
    const auto pcx = SaveBytes(io, iftPCX);
    SaveBytes(io, iftDCX, pcx);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("only to a DCX file"), std::string::npos) << io.AbortReason;

    // A table of two entries followed at once by the first page has no room for a third.
    std::vector<uint8_t> tight;
    test::Put32(tight, 987654321u);
    test::Put32(tight, 12);
    test::Put32(tight, 0);
    const auto page = SaveBytes(io, iftPCX);
    tight.insert(tight.end(), page.begin(), page.end());
    const auto after = SaveBytes(io, iftDCX, tight);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("no room"), std::string::npos) << io.AbortReason;
    EXPECT_EQ(after, tight);  // nothing was written
}

// Saving by name with DcxAppend adds the page to the file there; without it the file is replaced.
TEST(DcxWrite, SavingByNameAppendsToTheFileThere) {
    ScratchDir dir;
    const std::string name = dir / "pages.dcx";
    for (int p = 0; p < 2; ++p) {
        TImgIO io;
        PrepareWrite(io, kWrites[p]);
        io.Params.Group<TPcxParams>().DcxAppend = p > 0;
        io.SaveToFile(name);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
    }
    TImgIO back;
    back.LoadFromFile(name);
    ASSERT_FALSE(back.Aborting) << back.AbortReason;
    EXPECT_EQ(back.Params.ImageCount, 2);

    TImgIO replace;
    PrepareWrite(replace, kWrites[2]);
    replace.SaveToFile(name);
    back.LoadFromFile(name);
    EXPECT_EQ(back.Params.ImageCount, 1);
}

TEST(DcxCrossCheck, ImageMagickReadsOurPagesAndWeReadItsOwn) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    ScratchDir dir;
    const ThreePages t = WriteThreePages();
    test::WriteAll(dir / "ours.dcx", t.file);
    int status = 0;
    const auto count = test::RunCapture("/usr/bin/identify " + test::Quote(dir / "ours.dcx") + " | wc -l", status);
    EXPECT_EQ(std::string(count.begin(), count.end()), "3\n");
    // Page 0 holds the 24-bit picture, page 1 the paletted one (page 2 is 1-bit, which ImageMagick
    // shows inverted). Pillow looks for a 256-colour palette only at the end of the whole file, so it
    // shows a paletted page before the last one as grey: it checks pages 0 and 2.
    for (int p = 0; p < 2; ++p) {
        const std::string page = dir / ("ours.dcx[" + std::to_string(p) + "]");
        EXPECT_EQ(test::DecodeWithImageMagick(page, status), t.rgb[size_t(p)]) << p;
    }

    if (test::HavePillow()) {
        for (int p = 0; p < 3; p += 2) {
            const auto pil = test::RunCapture(
                "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                "im.seek(int(sys.argv[2])); sys.stdout.buffer.write(im.convert('RGB').tobytes())\" " +
                    test::Quote(dir / "ours.dcx") + " " + std::to_string(p),
                status);
            EXPECT_EQ(pil, t.rgb[size_t(p)]) << "Pillow, page " << p;
        }
    }

    test::WriteAll(dir / "c12.ppm", SourcePpm(12));
    test::WriteAll(dir / "c4.ppm", SourcePpm(4));
    test::RunCapture("cd " + test::Quote(dir.path().string()) +
                         " && /usr/bin/convert c12.ppm -type Palette c4.ppm -type TrueColor c12.ppm theirs.dcx",
                     status);
    const auto theirs = test::ReadAll(dir / "theirs.dcx");
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        Loaded l = LoadBytes(theirs, iftDCX, p);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->Params.ImageCount, 3);
        const std::string page = dir / ("theirs.dcx[" + std::to_string(p) + "]");
        EXPECT_EQ(test::RgbBytes(l.img()), test::DecodeWithImageMagick(page, status));
    }
}

}  // namespace
}  // namespace tvx
