// JPEG reader and writer: decoding against independent decoders, the writer's colour spaces and
// options, the reader's own rules (start search, density, scale, warnings, errors), and the markers a
// load keeps for the next save.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "image/convert.h"
#include "io/formats/jpeg.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::Loaded;
using test::Quote;
using test::Rgb;
using test::RgbBytes;
using test::RGBv;

// --- file helpers ------------------------------------------------------------------------------------

struct Segment {
    uint8_t code;
    std::vector<uint8_t> data;
};

// The marker segments from SOI up to and including the first SOS.
std::vector<Segment> Segments(const std::vector<uint8_t>& f) {
    std::vector<Segment> out;
    size_t p = 2;
    while (p + 4 <= f.size() && f[p] == 0xFF) {
        const uint8_t code = f[p + 1];
        const size_t len = size_t(f[p + 2] << 8 | f[p + 3]);
        if (len < 2 || p + 2 + len > f.size()) break;
        out.push_back({code, std::vector<uint8_t>(f.begin() + long(p + 4), f.begin() + long(p + 2 + len))});
        p += 2 + len;
        if (code == 0xDA) break;
    }
    return out;
}

std::vector<uint8_t> Seg(uint8_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> s = {0xFF, code, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A smooth colour image (JPEG keeps it close).
void Smooth(TImgBitmap& img, int w, int h) {
    test::FillRGB(img, w, h, [&](int x, int y) { return Rgb(x * 255 / (w - 1), y * 255 / (h - 1), 128 + (x - y) / 2); });
}

template <class Setup>
Loaded Load(const std::vector<uint8_t>& bytes, Setup setup) {
    return test::LoadBytes(iftJPEG, bytes, setup);
}
Loaded Load(const std::vector<uint8_t>& bytes) { return test::LoadBytes(iftJPEG, bytes); }

std::vector<uint8_t> Save(TImgIO& io) { return test::SaveBytes(io, iftJPEG); }

// A JPEG of our own writer: 48 x 32 smooth colours.
std::vector<uint8_t> OurJpeg(int quality = 90, int w = 48, int h = 32) {
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), w, h);
    io.Params.JpegQuality = quality;
    return Save(io);
}

// The file with its frame header claiming another size (the scan data stays as it is).
std::vector<uint8_t> Claiming(std::vector<uint8_t> f, int w, int h) {
    size_t p = 2;
    for (const auto& s : Segments(f)) {
        if (s.code >= 0xC0 && s.code <= 0xC2) {
            f[p + 5] = uint8_t(h >> 8), f[p + 6] = uint8_t(h);
            f[p + 7] = uint8_t(w >> 8), f[p + 8] = uint8_t(w);
            break;
        }
        p += 4 + s.data.size();
    }
    return f;
}

// Offsets of the file's start-of-scan markers.
std::vector<size_t> ScanStarts(const std::vector<uint8_t>& f) {
    std::vector<size_t> out;
    for (size_t i = 0; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDA) out.push_back(i);
    return out;
}

// A w x h JPEG written by the library itself, for what our writer does not offer (restart markers,
// arithmetic coding, a scan per component); setup adjusts the compressor after its defaults. The
// pixels are a colour gradient, or one flat grey.
template <class Setup>
std::vector<uint8_t> LibraryJpeg(int w, int h, bool flat, Setup setup) {
    jpeg_compress_struct ci{};
    jpeg_error_mgr jerr{};
    ci.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&ci);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&ci, &data, &size);
    ci.image_width = JDIMENSION(w);
    ci.image_height = JDIMENSION(h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci);
    setup(ci);
    jpeg_start_compress(&ci, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            row[size_t(x) * 3] = flat ? 128 : uint8_t(x * 255 / w);
            row[size_t(x) * 3 + 1] = flat ? 128 : uint8_t(y * 255 / h);
            row[size_t(x) * 3 + 2] = flat ? 128 : uint8_t((x * y) % 251);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&ci, &r, 1);
    }
    jpeg_finish_compress(&ci);
    std::vector<uint8_t> file(data, data + size);
    jpeg_destroy_compress(&ci);
    std::free(data);
    return file;
}

// Sets the decode memory limit for a scope.
class DecodeLimit {
public:
    explicit DecodeLimit(int64_t bytes) : saved_(MaxDecodeBytes()) { SetMaxDecodeBytes(bytes); }
    ~DecodeLimit() { SetMaxDecodeBytes(saved_); }

private:
    int64_t saved_;
};

// Runs a Python script with Pillow; the script's standard output comes back.
std::vector<uint8_t> Python(const std::string& script, const std::vector<std::string>& args, int& status) {
    std::string cmd = "/usr/bin/python3 -c " + Quote(script);
    for (const auto& a : args) cmd += " " + Quote(a);
    return test::RunCapture(cmd + " 2>&1", status);
}

const char* const kPattern =
    "from PIL import Image\n"
    "import sys\n"
    "def pattern(w, h):\n"
    "    return Image.frombytes('RGB', (w, h), bytes(((x * 7 + y * 3) % 256, (x * x + y * 11) % 256,\n"
    "        (255 - x * 5 + y * y) % 256)[c] for y in range(h) for x in range(w) for c in range(3)))\n";

double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

// --- reference decoders ------------------------------------------------------------------------------

// Files written by Pillow and ImageMagick in their usual variants, and the odd ones of the seed corpus,
// decode to exactly Pillow's pixels: both run the same decoder with its default settings (accurate
// integer DCT, fancy upsampling), so not even rounding may differ.
TEST(JpegCrossCheck, FilesOfOtherWritersDecodeLikePillow) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    struct Case {
        std::string name;
        int colorSpace;
        bool progressive;
    };
    const std::vector<Case> cases = {
        {"pil_420.jpg", 2, false},      {"pil_444.jpg", 2, false},    {"pil_422.jpg", 2, false},
        {"pil_progressive.jpg", 2, true}, {"pil_grey.jpg", 1, false}, {"pil_grey_progressive.jpg", 1, true},
        {"im_progressive.jpg", 2, true},  {"im_grey.jpg", 1, false},  {"im_21.jpg", 2, false},
        {"restart_rows.jpg", 2, false},   {"rgb_stored.jpg", 0, false}, {"arithmetic.jpg", 1, false},
    };
    int status = 0;
    const std::string script = std::string(kPattern) +
                               "d = sys.argv[1]\n"
                               "p = pattern(37, 23)\n"
                               "p.save(d + '/pil_420.jpg', quality=85)\n"
                               "p.save(d + '/pil_444.jpg', quality=95, subsampling=0)\n"
                               "p.save(d + '/pil_422.jpg', quality=75, subsampling=1)\n"
                               "p.save(d + '/pil_progressive.jpg', quality=80, progressive=True)\n"
                               "p.convert('L').save(d + '/pil_grey.jpg', quality=70)\n"
                               "p.convert('L').save(d + '/pil_grey_progressive.jpg', progressive=True, optimize=True)\n";
    Python(script, {dir.path().string()}, status);
    ASSERT_EQ(status, 0);
    const std::string im = "/usr/bin/convert -size 41x27 gradient:orange-navy -swirl 120 ";
    ASSERT_EQ(std::system((im + "-interlace Plane -quality 70 " + Quote(dir / "im_progressive.jpg")).c_str()), 0);
    ASSERT_EQ(std::system((im + "-colorspace Gray -quality 60 " + Quote(dir / "im_grey.jpg")).c_str()), 0);
    ASSERT_EQ(std::system((im + "-sampling-factor 2x1 -quality 50 " + Quote(dir / "im_21.jpg")).c_str()), 0);
    const std::string corpus = std::string(TVX_SOURCE_DIR) + "/fuzz/corpus/jpeg/";
    for (const char* seed : {"restart_rows.jpg", "rgb_stored.jpg", "arithmetic.jpg"})
        std::filesystem::copy_file(corpus + seed, dir / seed);

    std::vector<std::string> files;
    for (const auto& c : cases) files.push_back(dir / c.name);
    const auto reference = test::DecodeAllWithPillow(files, status);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        TImgIO io;
        io.LoadFromFile(files[i]);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        EXPECT_EQ(io.Params.FileType, iftJPEG);
        EXPECT_EQ(io.Params.JpegColorSpace, cases[i].colorSpace);
        EXPECT_EQ(io.Params.JpegProgressive, cases[i].progressive);
        EXPECT_EQ(io.Params.SamplesPerPixel, cases[i].colorSpace == 1 ? 1 : 3);
        EXPECT_EQ(io.Params.JpegWarningTotal, 0);
        ASSERT_FALSE(reference[i].empty());
        EXPECT_TRUE(RgbBytes(*io.AttachedImgBitmap()) == reference[i]);
    }
}

// Every stored colour space of the writer opens in Pillow in the matching mode with close pixels, and
// reads back through our reader with the same colour space.
TEST(JpegCrossCheck, PillowOpensEveryColourSpaceWeWrite) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    test::ScratchDir dir;
    struct Case {
        int colorSpace;
        bool progressive;
        const char* mode;
    };
    const Case cases[] = {{0, false, "RGB"},  {1, false, "L"},    {2, false, "RGB"},
                          {2, true, "RGB"},   {3, false, "CMYK"}, {4, false, "CMYK"}};
    TImgBitmap source;
    Smooth(source, 40, 30);
    std::vector<std::string> files;
    for (const auto& c : cases) {
        TImgIO io;
        io.AttachedImgBitmap()->AssignImage(source);
        io.Params.JpegColorSpace = c.colorSpace;
        io.Params.JpegProgressive = c.progressive;
        io.Params.JpegQuality = 95;
        files.push_back(dir / ("cs" + std::to_string(files.size()) + ".jpg"));
        io.SaveToFile(files.back());
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
    }
    // Pillow prints each file's mode, then its pixels as it holds them (CMYK as ink amounts).
    int status = 0;
    const std::string script =
        "from PIL import Image\nimport sys\n"
        "for f in sys.argv[1:]:\n"
        "    im = Image.open(f)\n"
        "    sys.stdout.buffer.write(im.mode.encode() + b'\\n' + im.tobytes())\n";
    const auto out = Python(script, files, status);
    ASSERT_EQ(status, 0) << std::string(out.begin(), out.end());
    size_t pos = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(files[i]);
        const size_t nl = std::find(out.begin() + long(pos), out.end(), '\n') - out.begin();
        const std::string mode(out.begin() + long(pos), out.begin() + long(nl));
        ASSERT_EQ(mode, c.mode);
        const size_t channels = mode == "L" ? 1 : mode == "RGB" ? 3 : 4;
        const std::vector<uint8_t> pixels(out.begin() + long(nl + 1), out.begin() + long(nl + 1 + 40 * 30 * channels));
        pos = nl + 1 + pixels.size();
        std::vector<uint8_t> expected;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const TRGB p = source.GetRGB(x, y);
                if (channels == 1) {
                    expected.push_back(uint8_t((p.r * 299 + p.g * 587 + p.b * 114 + 500) / 1000));
                } else if (channels == 3) {
                    expected.insert(expected.end(), {p.r, p.g, p.b});
                } else {
                    uint8_t cmyk[4];
                    RGBToCMYK(p, cmyk);  // stored inverted; Pillow hands back the ink
                    for (uint8_t v : cmyk) expected.push_back(uint8_t(255 - v));
                }
            }
        EXPECT_LT(MeanAbsDiff(pixels, expected), 2.5);

        TImgIO back;
        back.LoadFromFile(files[i]);
        ASSERT_FALSE(back.Aborting) << back.AbortReason;
        EXPECT_EQ(back.Params.JpegColorSpace, c.colorSpace);
        EXPECT_EQ(back.Params.JpegProgressive, c.progressive);
        if (channels != 1) {
            EXPECT_LT(MeanAbsDiff(RgbBytes(*back.AttachedImgBitmap()), RgbBytes(source)), 2.5);
        }
    }
}

// A CMYK file as common editors write it (inverted, Adobe marker) loads with red = C x K / 255 of the
// stored bytes, or byte for byte as pxCMYK; saved again it stays CMYK with Adobe and JFIF markers.
TEST(JpegCrossCheck, CmykFileOfPillow) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    test::ScratchDir dir;
    const std::string file = dir / "cmyk.jpg";
    int status = 0;
    // Four flat quarters of ink, and the ink Pillow decodes (the stored bytes are 255 - ink).
    const std::string script =
        "from PIL import Image\nimport sys\n"
        "im = Image.new('CMYK', (16, 16), (0, 0, 0, 0))\n"
        "im.paste((200, 30, 0, 10), (8, 0, 16, 8)); im.paste((0, 0, 0, 255), (0, 8, 8, 16))\n"
        "im.paste((40, 120, 220, 60), (8, 8, 16, 16))\n"
        "im.save(sys.argv[1], quality=100)\n"
        "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())\n";
    const auto ink = Python(script, {file}, status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(ink.size(), 16u * 16u * 4u);

    TImgIO native;
    native.Params.IsNativePixelFormat = true;
    native.LoadFromFile(file);
    ASSERT_FALSE(native.Aborting) << native.AbortReason;
    ASSERT_EQ(native.AttachedImgBitmap()->PixelFormat(), pxCMYK);
    EXPECT_EQ(native.Params.JpegColorSpace, 3);
    EXPECT_EQ(native.Params.SamplesPerPixel, 4);
    TImgIO rgb;
    rgb.LoadFromFile(file);
    ASSERT_EQ(rgb.AttachedImgBitmap()->PixelFormat(), px24RGB);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* stored = native.AttachedImgBitmap()->Scanline(y) + 4 * x;
            const uint8_t* k = &ink[size_t(y * 16 + x) * 4];
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(stored[ch], 255 - k[ch]) << x << "," << y;
            const TRGB p = rgb.AttachedImgBitmap()->GetRGB(x, y);
            ASSERT_EQ(p.r, stored[0] * stored[3] / 255);
            ASSERT_EQ(p.g, stored[1] * stored[3] / 255);
            ASSERT_EQ(p.b, stored[2] * stored[3] / 255);
        }

    // The loaded colour space applies to the next save.
    const auto again = Save(rgb);
    bool jfif = false, adobe = false;
    for (const auto& s : Segments(again)) {
        jfif = jfif || (s.code == 0xE0 && s.data.size() >= 5 && std::memcmp(s.data.data(), "JFIF", 5) == 0);
        adobe = adobe || (s.code == 0xEE && s.data.size() >= 5 && std::memcmp(s.data.data(), "Adobe", 5) == 0);
        if (s.code == 0xC0) {
            EXPECT_EQ(s.data[5], 4);  // components
        }
    }
    EXPECT_TRUE(jfif);
    EXPECT_TRUE(adobe);
}

// Scaled decoding by the library's reduced IDCT: the sizes, the automatic choice from a requested size,
// and the half-size pixels of Pillow's own reduced decode.
TEST(JpegRead, ScaledDecoding) {
    const auto file = OurJpeg(90, 64, 48);
    struct Case {
        int scale, reqW, reqH;
        int denom, w, h;
    };
    const Case cases[] = {
        {1, 0, 0, 1, 64, 48},  {2, 0, 0, 2, 32, 24},   {3, 0, 0, 4, 16, 12},  {4, 0, 0, 8, 8, 6},
        {0, 30, 20, 2, 32, 24}, {0, 9, 7, 4, 16, 12},  {0, 8, 6, 8, 8, 6},    {0, 64, 48, 1, 64, 48},
        {0, 0, 20, 1, 64, 48},  {0, 100, 100, 1, 64, 48}, {9, 0, 0, 1, 64, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " request " + std::to_string(c.reqW) + "x" +
                     std::to_string(c.reqH));
        Loaded l = Load(file, [&](TImgIOParams& p) {
            p.JpegScale = c.scale;
            p.Width = c.reqW;
            p.Height = c.reqH;
        });
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.params().JpegScaleUsed, c.denom);
        EXPECT_EQ(l.img().Width(), c.w);
        EXPECT_EQ(l.img().Height(), c.h);
        EXPECT_EQ(l.params().Width, c.w);
        EXPECT_EQ(l.params().Height, c.h);
        EXPECT_EQ(l.params().JpegOriginalWidth, 64);
        EXPECT_EQ(l.params().JpegOriginalHeight, 48);
    }

    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");  // the sizes above needed no reference tool
    test::ScratchDir dir;
    test::WriteAll(dir / "s.jpg", file);
    int status = 0;
    const auto half = Python(
        "from PIL import Image\nimport sys\nim = Image.open(sys.argv[1]); im.draft('RGB', (32, 24))\n"
        "sys.stdout.buffer.write(im.convert('RGB').tobytes())\n",
        {dir / "s.jpg"}, status);
    ASSERT_EQ(status, 0);
    Loaded l = Load(file, [](TImgIOParams& p) { p.JpegScale = 2; });
    EXPECT_TRUE(RgbBytes(l.img()) == half);
}

// --- the reader's own rules --------------------------------------------------------------------------

TEST(JpegRead, StartMarkerWithinTheFirstHundredBytes) {
    const auto jpeg = OurJpeg();
    for (int junk : {0, 1, 50, 99, 100, 150}) {
        SCOPED_TRACE(junk);
        std::vector<uint8_t> f(size_t(junk), 0x20);
        if (junk > 2) f[1] = 0xFF, f[2] = 0xD8;  // a start marker without the third byte does not count
        f.insert(f.end(), jpeg.begin(), jpeg.end());
        Loaded l;
        test::FillRGB(l.img(), 3, 2, [](int, int) { return Rgb(1, 2, 3); });
        TMemoryStream s(f);
        l.io->LoadFromStreamJPEG(s);
        if (junk < 100) {
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            EXPECT_EQ(l.img().Width(), 48);
        } else {
            EXPECT_TRUE(l.io->Aborting);
            EXPECT_NE(l.io->AbortReason.find("not a JPEG file"), std::string::npos) << l.io->AbortReason;
            EXPECT_EQ(l.img().Width(), 3);  // the previous image stays
            EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{1, 2, 3}));
        }
        EXPECT_EQ(l.params().FileType, iftJPEG);
    }
}

TEST(JpegRead, DensityOfTheJfifHeaderGivesDpi) {
    const auto jpeg = OurJpeg();
    ASSERT_EQ(jpeg[2], 0xFF);
    ASSERT_EQ(jpeg[3], 0xE0);  // our writer's JFIF header: unit at 13, densities at 14 and 16
    struct Case {
        int unit, xd, yd, dpiX, dpiY;
    };
    const Case cases[] = {
        {0, 1, 1, 300, 300},  // no resolution: CheckDPI's 300
        {0, 10, 20, 10, 20},  {1, 72, 96, 72, 96}, {2, 118, 118, 299, 299}, {2, 1, 1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.unit) + ": " + std::to_string(c.xd) + "x" + std::to_string(c.yd));
        auto f = jpeg;
        f[4 + 2 + 7] = uint8_t(c.unit);
        f[4 + 2 + 8] = uint8_t(c.xd >> 8), f[4 + 2 + 9] = uint8_t(c.xd);
        f[4 + 2 + 10] = uint8_t(c.yd >> 8), f[4 + 2 + 11] = uint8_t(c.yd);
        Loaded l = Load(f);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.params().DpiX, c.dpiX);
        EXPECT_EQ(l.params().DpiY, c.dpiY);
    }
    // The writer stores DPI with unit 1.
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 8, 8);
    io.Params.DpiX = 150;
    io.Params.DpiY = 0;  // written as 300
    const auto app0 = Segments(Save(io))[0];
    EXPECT_EQ(app0.data[7], 1);
    EXPECT_EQ(app0.data[8] << 8 | app0.data[9], 150);
    EXPECT_EQ(app0.data[10] << 8 | app0.data[11], 300);
}

// Cut short inside the image data: the library warns, completes the image from an inserted end
// marker, and the rows it had keep their pixels. The load is noted as damaged with the rows that came
// whole: up to there the pixels are the whole file's, and the next row of MCUs (16 rows) differs.
TEST(JpegRead, TruncatedDataLoadsWithAWarning) {
    const auto jpeg = OurJpeg(90, 64, 128);
    const Loaded full = Load(jpeg);
    const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 2 / 3));
    Loaded l = Load(cut);
    EXPECT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_GT(l.params().JpegWarningTotal, 0);
    // The last warning: the end of the data, or the entropy decoder running into the inserted marker.
    EXPECT_NE(JpegMessageText(l.params().JpegWarningCode).find("remature end"), std::string::npos)
        << JpegMessageText(l.params().JpegWarningCode);
    ASSERT_EQ(l.img().Width(), 64);
    ASSERT_EQ(l.img().Height(), 128);
    for (int y = 0; y < 32; ++y)
        EXPECT_EQ(std::memcmp(l.img().Scanline(y), full.io->AttachedImgBitmap()->Scanline(y), 64 * 3), 0) << y;
    const std::string& note = l.io->DamageReason;
    int rows = -1;
    ASSERT_EQ(std::sscanf(note.c_str(), "the file ends inside the image data (%d", &rows), 1) << note;
    EXPECT_EQ(note, "the file ends inside the image data (" + std::to_string(rows) + " of 128 rows decoded)");
    ASSERT_EQ(rows % 16, 0);
    ASSERT_LT(rows, 128);
    auto sameRow = [&](int y) {
        return std::memcmp(l.img().Scanline(y), full.io->AttachedImgBitmap()->Scanline(y), 64 * 3) == 0;
    };
    // The last of them takes a little of the next row's colour (smooth chroma upsampling).
    for (int y = 0; y < rows - 1; ++y) EXPECT_TRUE(sameRow(y)) << y;
    bool differs = false;
    for (int y = rows; y < rows + 16; ++y) differs = differs || !sameRow(y);
    EXPECT_TRUE(differs);
    EXPECT_TRUE(full.io->DamageReason.empty()) << full.io->DamageReason;
    // The next load starts again from no warnings.
    Loaded again = Load(jpeg);
    EXPECT_EQ(again.params().JpegWarningTotal, 0);
    EXPECT_EQ(again.params().JpegWarningCode, 0);
}

// Whatever a damaged file lacks, the image is delivered as a standard decoder shows it (ImageMagick on
// the same bytes) and the load says what was missing or broken, with the library's values in its
// message. A file that only lacks its end marker is whole.
TEST(JpegRead, DamageIsNotedWithThePixelsOfAStandardDecoder) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 96, 64,
                  [](int x, int y) { return Rgb(x * 7 + y * 3, x * x + y * 11, x * y); });
    io.Params.JpegQuality = 95;
    const auto baseline = Save(io);
    io.Params.JpegProgressive = true;
    const auto progressive = Save(io);
    auto cut = [](const std::vector<uint8_t>& f, size_t n) {
        return std::vector<uint8_t>(f.begin(), f.begin() + long(n));
    };
    // The progressive file cut in the middle of its largest scan, and just before its fourth.
    const auto scans = ScanStarts(progressive);
    ASSERT_GE(scans.size(), 6u);
    size_t largest = 0;
    for (size_t i = 1; i + 1 < scans.size(); ++i)
        if (scans[i + 1] - scans[i] > scans[largest + 1] - scans[largest]) largest = i;
    // Restart markers after every MCU, the fourth of them turned into another one.
    auto restarts = LibraryJpeg(64, 64, false, [](jpeg_compress_struct& c) { c.restart_interval = 1; });
    std::vector<size_t> markers;
    for (size_t i = ScanStarts(restarts)[0]; i + 1 < restarts.size(); ++i)
        if (restarts[i] == 0xFF && restarts[i + 1] >= 0xD0 && restarts[i + 1] <= 0xD7) markers.push_back(i);
    ASSERT_GE(markers.size(), 4u);
    ASSERT_EQ(restarts[markers[3] + 1], 0xD3);
    restarts[markers[3] + 1] = 0xD6;
    const auto arithmetic = LibraryJpeg(64, 64, false, [](jpeg_compress_struct& c) { c.arith_code = TRUE; });

    struct Case {
        std::string name;
        std::vector<uint8_t> file;
        std::string note;
        bool notePrefix;  // the note starts with it (its numbers depend on the encoder)
    };
    const std::string ends = "the file ends inside the image data (";
    const Case cases[] = {
        {"whole", progressive, "", false},
        {"baseline without its end marker", cut(baseline, baseline.size() - 2), "", false},
        {"progressive without its end marker", cut(progressive, progressive.size() - 2), "", false},
        {"progressive cut inside scan " + std::to_string(largest + 1),
         cut(progressive, (scans[largest] + scans[largest + 1]) / 2),
         ends + "scan " + std::to_string(largest + 1) + " stops at row ", true},
        {"progressive cut between scans", cut(progressive, scans[3]),
         ends + "after scan 3, before the image is complete)", false},
        {"arithmetic coding cut", cut(arithmetic, arithmetic.size() * 2 / 3), ends, true},
        {"restart marker out of order", restarts, "corrupt image data: found marker 0xd6 instead of RST3", false},
    };
    std::vector<Loaded> loaded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loaded.push_back(Load(c.file));
        ASSERT_FALSE(loaded.back().io->Aborting) << loaded.back().io->AbortReason;
        const std::string& note = loaded.back().io->DamageReason;
        if (c.notePrefix)
            EXPECT_EQ(note.compare(0, c.note.size(), c.note), 0) << note;
        else
            EXPECT_EQ(note, c.note);
    }

    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        test::WriteAll(dir / "f.jpg", cases[i].file);
        int status = 0;
        const auto reference = test::DecodeWithImageMagick(dir / "f.jpg", status);
        ASSERT_FALSE(reference.empty());
        EXPECT_TRUE(RgbBytes(loaded[i].img()) == reference);
    }
}

// A progressive file of ours and the offsets of the markers of its later scans' tables (DHT) and
// headers (SOS).
struct ScanSegments {
    std::vector<uint8_t> file;
    size_t tables = 0, header = 0;  // a DHT and an SOS marker after the third scan
};
ScanSegments ProgressiveWithSegments() {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 96, 64, [](int x, int y) { return Rgb(x * 7 + y * 3, x * x + y * 11, x * y); });
    io.Params.JpegQuality = 95;
    io.Params.JpegProgressive = true;
    ScanSegments f;
    f.file = Save(io);
    const auto scans = ScanStarts(f.file);
    EXPECT_GE(scans.size(), 5u);
    if (scans.size() < 5) return f;
    f.header = scans[3];
    for (size_t i = scans[2]; i < scans[3] && f.tables == 0; ++i)
        if (f.file[i] == 0xFF && f.file[i + 1] == 0xC4) f.tables = i;
    EXPECT_NE(f.tables, 0u);
    return f;
}

std::vector<uint8_t> Head(const std::vector<uint8_t>& f, size_t n) { return {f.begin(), f.begin() + long(n)}; }

// A file cut inside a marker segment (the tables or the header of a scan to come) is cut short like
// any other: the scans before the segment make the picture, noted as damaged, just as for the file cut
// where the segment starts (the library alone would read the end of the data as the segment's content
// and fail). Cut inside the headers before any scan there is no picture, and the reason says why.
TEST(JpegRead, CutInsideAMarkerSegmentIsDamagedLikeAnyCut) {
    const ScanSegments f = ProgressiveWithSegments();
    for (size_t marker : {f.tables, f.header}) {
        SCOPED_TRACE(marker);
        Loaded atStart = Load(Head(f.file, marker));
        ASSERT_FALSE(atStart.io->Aborting) << atStart.io->AbortReason;
        for (size_t into : {size_t(1), size_t(3), size_t(9)}) {
            Loaded l = Load(Head(f.file, marker + into));
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            EXPECT_EQ(l.io->DamageReason, "the file ends inside the image data (after scan 3, before the image is complete)");
            EXPECT_TRUE(RgbBytes(l.img()) == RgbBytes(atStart.img()));
        }
    }
    const auto baseline = OurJpeg(90, 64, 48);
    size_t tables = 0;
    while (tables + 1 < baseline.size() && !(baseline[tables] == 0xFF && baseline[tables + 1] == 0xC4)) ++tables;
    for (size_t n : {size_t(20), tables + 9, ScanStarts(baseline)[0] + 4}) {
        SCOPED_TRACE(n);
        Loaded l = Load(Head(baseline, n));
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_EQ(l.io->AbortReason.rfind("the JPEG file is cut short (", 0), 0u) << l.io->AbortReason;
    }
}

// ImageMagick fails on such a file; on the file cut where the segment starts it shows what we show
// for both.
TEST(JpegCrossCheck, CutInsideAMarkerSegmentShowsWhatImageMagickShowsOfTheScansBefore) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    const ScanSegments f = ProgressiveWithSegments();
    test::ScratchDir dir;
    for (size_t marker : {f.tables, f.header}) {
        SCOPED_TRACE(marker);
        test::WriteAll(dir / "at.jpg", Head(f.file, marker));
        int status = 0;
        const auto reference = test::DecodeWithImageMagick(dir / "at.jpg", status);
        ASSERT_FALSE(reference.empty());
        Loaded l = Load(Head(f.file, marker + 5));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(RgbBytes(l.img()) == reference);
    }
}

// A header may claim any size; the data after it must be able to hold the first scan at one bit per
// block (less than any coding spends: a sequential scan needs a DC and an end-of-block code per block,
// a progressive first scan a DC code), or the file is refused before anything is allocated for it.
// The densest files there are, one flat colour with optimised Huffman tables, stay within the bound;
// arithmetic coding can spend less than a bit per block and has none.
TEST(JpegRead, HeadersClaimingMoreThanTheDataCanHoldAreRefused) {
    // Should the bound not hold, the memory limit refuses instead, with another reason.
    DecodeLimit limit(int64_t(256) << 20);
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 8, 8);
    const auto baseline = Claiming(Save(io), 31622, 31622);
    io.Params.JpegProgressive = true;
    const auto progressive = Claiming(Save(io), 31622, 31622);
    for (const auto* f : {&baseline, &progressive}) {
        Loaded l = Load(*f);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find("too short for a 31622 x 31622 JPEG image"), std::string::npos)
            << l.io->AbortReason;
        EXPECT_TRUE(l.img().IsEmpty());
    }

    const std::vector<uint8_t> densest[] = {
        LibraryJpeg(1024, 1024, true, [](jpeg_compress_struct& c) { c.optimize_coding = TRUE; }),
        LibraryJpeg(1024, 1024, true, [](jpeg_compress_struct& c) {
            c.optimize_coding = TRUE;
            jpeg_simple_progression(&c);
        }),
        LibraryJpeg(1024, 1024, true, [](jpeg_compress_struct& c) { c.arith_code = TRUE; }),
    };
    for (const auto& f : densest) {
        SCOPED_TRACE(f.size());
        Loaded l = Load(f);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.img().Width(), 1024);
        EXPECT_EQ(test::ColorAt(l.img(), 700, 900), (RGBv{128, 128, 128}));
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
    }

    // An independent reader sees the same claim in the header.
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    test::WriteAll(dir / "claim.jpg", progressive);
    int status = 0;
    const auto size = test::RunCapture("/usr/bin/identify -ping -format '%w x %h' " + Quote(dir / "claim.jpg"), status);
    EXPECT_EQ(std::string(size.begin(), size.end()), "31622 x 31622");
}

// A file of several scans keeps every coefficient until its last scan (two bytes per sample of each
// component); they count with the decoded image against the memory limit. Just above that count the
// library's own buffers still do not fit, and its memory cap stops it with an error rather than let it
// allocate. A file of one scan is decoded row by row and needs no such buffers.
TEST(JpegRead, CoefficientBuffersCountAgainstTheMemoryLimit) {
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 256, 256);
    const auto oneScan = Save(io);
    io.Params.JpegProgressive = true;
    const auto progressive = Save(io);
    static jpeg_scan_info perComponent[3] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    const auto componentScans = LibraryJpeg(256, 256, false, [](jpeg_compress_struct& c) {
        c.scan_info = perComponent;
        c.num_scans = 3;
    });
    // Both writers sample luminance 2 x 2: 32 x 32 blocks of it and 16 x 16 of each chroma component.
    const int64_t image = 256 * 256 * 4, coefficients = (32 * 32 + 2 * 16 * 16) * 128;
    struct Case {
        int64_t limit;
        const char* multiScanReason;  // nullptr: loads
    };
    const Case cases[] = {
        {image + coefficients - 1, "above the memory limit"},
        {image + coefficients, "needs more memory than the limit"},
        {image + coefficients + (1 << 20), nullptr},
    };
    for (const Case& c : cases) {
        DecodeLimit limit(c.limit);
        Loaded single = Load(oneScan);
        EXPECT_FALSE(single.io->Aborting) << single.io->AbortReason;
        for (const auto* f : {&progressive, &componentScans}) {
            SCOPED_TRACE(std::to_string(c.limit) + (f == &progressive ? " progressive" : " a scan per component"));
            Loaded l = Load(*f);
            if (!c.multiScanReason) {
                EXPECT_FALSE(l.io->Aborting) << l.io->AbortReason;
                EXPECT_EQ(l.img().Width(), 256);
            } else {
                EXPECT_TRUE(l.io->Aborting);
                EXPECT_NE(l.io->AbortReason.find(c.multiScanReason), std::string::npos) << l.io->AbortReason;
            }
        }
    }
}

// A library error while reading sets Aborting with the library's text as the reason; the load still
// ends as a JPEG load, and no input makes the reader crash or raise.
TEST(JpegRead, LibraryErrorsSetAbortingWithTheMessage) {
    const auto jpeg = OurJpeg();
    const auto segs = Segments(jpeg);
    auto offsetOf = [&](uint8_t code) {
        size_t p = 2;
        for (const auto& s : segs) {
            if (s.code == code) return p;
            p += 4 + s.data.size();
        }
        return size_t(0);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    };
    auto precision = jpeg;
    precision[offsetOf(0xC0) + 4] = 12;
    auto huffman = jpeg;
    for (int i = 0; i < 16; ++i) huffman[offsetOf(0xC4) + 5 + size_t(i)] = 0xFF;  // counts far over 256
    auto noFrame = std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i', 0xFF, 0xD9};
    auto badComponents = jpeg;
    badComponents[offsetOf(0xC0) + 9] = 0;  // no components
    const Case cases[] = {
        {"12-bit precision", precision, "JPEG library error: Unsupported JPEG data precision 12"},
        {"Huffman counts", huffman, "Bogus Huffman table definition"},
        {"no frame", noFrame, "JPEG datastream contains no image"},
        {"no components", badComponents, "Empty JPEG image"},
        {"start marker only", {0xFF, 0xD8, 0xFF}, "JPEG library error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(c.file);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
        EXPECT_EQ(l.params().FileType, iftJPEG);
    }
    // Over the pixel limit: refused before the library or the container allocates anything.
    const int64_t limit = MaxImagePixels();
    SetMaxImagePixels(48 * 32 - 1);
    Loaded big = Load(jpeg);
    SetMaxImagePixels(limit);
    EXPECT_TRUE(big.io->Aborting);
    EXPECT_NE(big.io->AbortReason.find("above the limit"), std::string::npos) << big.io->AbortReason;
    EXPECT_TRUE(big.img().IsEmpty());
}

// A two-channel file has no colour rule: the load must fail rather than hand back an empty image.
TEST(JpegRead, UnknownColourSpaceFailsWithAReason) {
    jpeg_compress_struct ci{};
    jpeg_error_mgr jerr{};
    ci.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&ci);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&ci, &data, &size);
    ci.image_width = 8;
    ci.image_height = 8;
    ci.input_components = 2;
    ci.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&ci);
    jpeg_set_colorspace(&ci, JCS_UNKNOWN);
    jpeg_start_compress(&ci, TRUE);
    std::vector<uint8_t> row(16, 100);
    for (int y = 0; y < 8; ++y) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&ci, &r, 1);
    }
    jpeg_finish_compress(&ci);
    std::vector<uint8_t> file(data, data + size);
    jpeg_destroy_compress(&ci);
    std::free(data);

    Loaded l = Load(file);
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_NE(l.io->AbortReason.find("unsupported JPEG colour space"), std::string::npos) << l.io->AbortReason;
}

// The reason of a library error carries the values of the library's message, as the library itself
// prints it (ImageMagick reports the same text for the same file).
TEST(JpegRead, LibraryMessagesCarryTheirValues) {
    auto file = OurJpeg();
    size_t p = 2;
    for (const auto& s : Segments(file)) {
        if (s.code == 0xC0) break;
        p += 4 + s.data.size();
    }
    file[p + 4] = 12;  // sample precision
    Loaded l = Load(file);
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_EQ(l.io->AbortReason, "JPEG library error: Unsupported JPEG data precision 12");

    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    test::WriteAll(dir / "p.jpg", file);
    int status = 0;
    const auto out = test::RunCapture("/usr/bin/identify " + Quote(dir / "p.jpg") + " 2>&1", status);
    EXPECT_NE(std::string(out.begin(), out.end()).find("Unsupported JPEG data precision 12"), std::string::npos);
}

TEST(JpegRead, MessageTextsShowValuesAsQuestionMarks) {
    EXPECT_EQ(JpegMessageText(JERR_NO_SOI), "Not a JPEG file: starts with ?");
    EXPECT_EQ(JpegMessageText(JERR_BAD_HUFF_TABLE), "Bogus Huffman table definition");
    EXPECT_EQ(JpegMessageText(JWRN_EXTRANEOUS_DATA), "Corrupt JPEG data: ? extraneous bytes before marker ?");
    EXPECT_EQ(JpegMessageText(JERR_BAD_LIB_VERSION), "Wrong JPEG library version: library is ?, caller expects ?");
    EXPECT_EQ(JpegMessageText(JERR_TOO_LITTLE_DATA), "Application transferred too few scanlines");
    EXPECT_EQ(JpegMessageText(99999), "Corrupted");
    EXPECT_EQ(JpegMessageText(-1), "Corrupted");
}

TEST(JpegRead, NativeFormatsParamsOnlyAndStreamHeader) {
    TImgIO grey;
    Smooth(*grey.AttachedImgBitmap(), 20, 10);
    grey.Params.JpegColorSpace = 1;
    const auto greyFile = Save(grey);
    Loaded asRgb = Load(greyFile);
    EXPECT_EQ(asRgb.img().PixelFormat(), px24RGB);
    EXPECT_EQ(asRgb.params().SamplesPerPixel, 1);
    Loaded native = Load(greyFile, [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
    ASSERT_EQ(native.img().PixelFormat(), px8g);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const TRGB c = asRgb.img().GetRGB(x, y);
            ASSERT_EQ(c.r, native.img().GetByte(x, y));
            ASSERT_TRUE(c.g == c.r && c.b == c.r);
        }

    // Parameters only: the full size, and the container is not touched.
    const auto colour = OurJpeg(90, 64, 48);
    TImgBitmap untouched;
    test::FillRGB(untouched, 2, 2, [](int, int) { return Rgb(9, 9, 9); });
    TImgIOParams params;
    params.JpegScale = 4;
    uint8_t aborting = 0;
    ProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream s(colour);
    JpegRead(s, untouched, progress, params, {.ReadICC = true, .ParseMetadata = true, .ParamsOnly = true});
    EXPECT_FALSE(aborting);
    EXPECT_EQ(params.Width, 64);
    EXPECT_EQ(params.Height, 48);
    EXPECT_EQ(params.JpegScaleUsed, 8);
    EXPECT_EQ(untouched.Width(), 2);

    // Tables in a stream of their own (as TIFF keeps them) and an abbreviated image stream.
    std::vector<uint8_t> tablesOnly = {0xFF, 0xD8}, abbreviated = {0xFF, 0xD8};
    size_t p = 2;
    for (const auto& seg : Segments(colour)) {
        auto& to = (seg.code == 0xDB || seg.code == 0xC4) ? tablesOnly : abbreviated;
        to.insert(to.end(), colour.begin() + long(p), colour.begin() + long(p + 4 + seg.data.size()));
        p += 4 + seg.data.size();
    }
    abbreviated.insert(abbreviated.end(), colour.begin() + long(p), colour.end());
    tablesOnly.insert(tablesOnly.end(), {0xFF, 0xD9});
    const Loaded whole = Load(colour);
    for (bool withTables : {true, false}) {
        TImgIOParams tp;
        TImgBitmap img;
        uint8_t abortFlag = 0;
        ProgressRec pr;
        pr.Aborting = &abortFlag;
        TMemoryStream ts(tablesOnly), is(abbreviated);
        JpegRead(is, img, pr, tp, {.Tables = withTables ? &ts : nullptr});
        EXPECT_EQ(bool(abortFlag), !withTables);
        if (withTables) {
            EXPECT_TRUE(RgbBytes(img) == RgbBytes(*whole.io->AttachedImgBitmap()));
        }
    }

    // A stream header "JFIF" frames the data; the stream is left just past it.
    std::vector<uint8_t> framed = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
    test::Put32(framed, uint32_t(colour.size()));
    framed.insert(framed.end(), colour.begin(), colour.end());
    framed.insert(framed.end(), {'n', 'e', 'x', 't'});
    TMemoryStream fs(framed);
    TImgIO io;
    io.LoadFromStreamJPEG(fs);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 64);
    EXPECT_EQ(fs.Position(), int64_t(12 + colour.size()));
}

// --- the writer ----------------------------------------------------------------------------------------

// Quantisation tables: quality 100 all ones, 50 the standard tables, 25 the standard tables doubled
// (first entries 16 and 17); quality is forced into baseline tables (no entry above 255).
TEST(JpegWrite, QualityScalesTheQuantisationTables) {
    struct Case {
        int quality, lumaDC, chromaDC, maxEntry;
    };
    const Case cases[] = {{100, 1, 1, 1}, {50, 16, 17, 121}, {25, 32, 34, 242}, {1, 255, 255, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        std::vector<std::vector<uint8_t>> tables(4);
        for (const auto& s : Segments(OurJpeg(c.quality))) {
            if (s.code != 0xDB) continue;
            for (size_t p = 0; p + 65 <= s.data.size(); p += 65) {
                ASSERT_EQ(s.data[p] >> 4, 0);  // 8-bit entries
                tables[s.data[p] & 3].assign(s.data.begin() + long(p + 1), s.data.begin() + long(p + 65));
            }
        }
        ASSERT_EQ(tables[0].size(), 64u);
        ASSERT_EQ(tables[1].size(), 64u);
        EXPECT_EQ(tables[0][0], c.lumaDC);
        EXPECT_EQ(tables[1][0], c.chromaDC);
        EXPECT_EQ(*std::max_element(tables[0].begin(), tables[0].end()), std::min(c.maxEntry, 255));
        if (c.quality == 100) {
            EXPECT_EQ(*std::min_element(tables[1].begin(), tables[1].end()), 1);
            EXPECT_EQ(*std::max_element(tables[1].begin(), tables[1].end()), 1);
        }
    }
}

// The writer's options reach the file: progressive and optimised Huffman coding, 2x2 luminance
// sampling, and what a save does to the caller's container.
TEST(JpegWrite, OptionsAndContainerFormats) {
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 32, 16);
    auto sofOf = [](const std::vector<uint8_t>& f) {
        for (const auto& s : Segments(f))
            if (s.code >= 0xC0 && s.code <= 0xC2) return s;
        return Segment{0, {}};
    };
    const auto plain = Save(io);
    const Segment sof = sofOf(plain);
    EXPECT_EQ(sof.code, 0xC0);
    EXPECT_EQ(sof.data[7], 0x22);  // luminance sampled 2x2
    io.Params.JpegProgressive = true;
    const auto progressive = Save(io);
    EXPECT_EQ(sofOf(progressive).code, 0xC2);
    EXPECT_TRUE(Load(progressive).params().JpegProgressive);
    io.Params.JpegProgressive = false;
    io.Params.JpegOptimalHuffman = true;
    const auto optimised = Save(io);
    EXPECT_LT(optimised.size(), plain.size());
    io.Params.JpegOptimalHuffman = false;
    for (int dct : {1, 2}) {
        io.Params.JpegDCTMethod = dct;
        EXPECT_LT(MeanAbsDiff(RgbBytes(Load(Save(io)).img()), RgbBytes(*io.AttachedImgBitmap())), 3) << dct;
    }

    // A paletted container becomes px24RGB in place; a 1-bit one is written from a copy and stays.
    TImgIO pal;
    pal.AttachedImgBitmap()->Allocate(8, 8, px8p);
    pal.AttachedImgBitmap()->SetPaletteEntry(1, Rgb(255, 0, 0));
    for (int x = 0; x < 8; ++x) pal.AttachedImgBitmap()->SetByte(x, 3, 1);
    Save(pal);
    EXPECT_EQ(pal.AttachedImgBitmap()->PixelFormat(), px24RGB);
    TImgIO bits;
    bits.AttachedImgBitmap()->Allocate(16, 8, px1g);
    for (int x = 8; x < 16; ++x)
        for (int y = 0; y < 8; ++y) bits.AttachedImgBitmap()->SetBit(x, y, true);
    Loaded back = Load(Save(bits));
    EXPECT_EQ(bits.AttachedImgBitmap()->PixelFormat(), px1g);
    EXPECT_LT(test::ColorAt(back.img(), 2, 4).r, 10);
    EXPECT_GT(test::ColorAt(back.img(), 13, 4).r, 245);
}

// Library errors in the writer raise EImgJpegException after setting Aborting; a short write only sets
// Aborting; an empty image writes nothing.
TEST(JpegWrite, FailuresRaiseOrSetAborting) {
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 16, 16);
    io.Params.JpegMarkers.AddMarker(0xFE, std::vector<uint8_t>(70000, 'x'));  // no marker holds that much
    TMemoryStream s;
    try {
        io.SaveToStreamJPEG(s);
        ADD_FAILURE() << "no exception";
    } catch (const EImgJpegException& e) {
        EXPECT_STREQ(e.what(), "Bogus marker length");
    }
    EXPECT_TRUE(io.Aborting);
    test::ScratchDir dir;
    EXPECT_THROW(io.SaveToFile(dir / "x.jpg"), EImgJpegException);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.jpg"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    class FullStream : public TMemoryStream {
    public:
        int64_t Write(const void* buf, int64_t n) override {
            if (Size() + n > 300) return 0;
            return TMemoryStream::Write(buf, n);
        }
    };
    io.Params.JpegMarkers.Clear();
    io.Params.JpegMarkers.AddMarker(0xFE, std::vector<uint8_t>(60000, 'x'));  // fills the first buffer
    FullStream full;
    io.SaveToStreamJPEG(full);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("write error"), std::string::npos) << io.AbortReason;

    TImgIO empty;
    TMemoryStream e;
    empty.SaveToStreamJPEG(e);
    EXPECT_TRUE(empty.Aborting);
    EXPECT_EQ(e.Size(), 0);
}

// --- markers and metadata ------------------------------------------------------------------------------

std::vector<uint8_t> ExifBlock(uint16_t orientation) {
    // Little-endian TIFF: IFD0 with Make, Orientation, XResolution 72/1, YResolution 144/2, unit inches.
    std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint32_t entries = 5, dataAt = 8 + 2 + entries * 12 + 4;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        test::Put16(t, tag);
        test::Put16(t, type);
        test::Put32(t, count);
        test::Put32(t, value);
    };
    test::Put16(t, entries);
    entry(0x010F, 2, 4, 'T' | 'v' << 8 | 'x' << 16);  // "Tvx\0" inline
    entry(0x0112, 3, 1, orientation);
    entry(0x011A, 5, 1, dataAt);
    entry(0x011B, 5, 1, dataAt + 8);
    entry(0x0128, 3, 1, 2);
    test::Put32(t, 0);
    for (uint32_t v : {72u, 1u, 144u, 2u}) test::Put32(t, v);
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

std::vector<uint8_t> IccChunk(int seq, int count, const std::vector<uint8_t>& part) {
    auto b = Bytes(std::string("ICC_PROFILE") + '\0');
    b.push_back(uint8_t(seq));
    b.push_back(uint8_t(count));
    b.insert(b.end(), part.begin(), part.end());
    return b;
}

TEST(JpegMarkers, KeptThroughLoadAndSave) {
    std::vector<uint8_t> icc(300);
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7);
    TImgIPTCInfoList iptc;
    iptc.Add(2, 5, Bytes("Title"));
    iptc.Add(2, 120, Bytes("A caption"));
    const auto app13 = iptc.SerializeAPP13();
    const auto xmp = Bytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>");
    // File order: COM, EXIF, the second ICC chunk, APP13, XMP, the first ICC chunk, and a second APP0.
    std::vector<uint8_t> extra;
    for (const auto& s : {Seg(0xFE, Bytes("a comment")), Seg(0xE1, ExifBlock(1)),
                          Seg(0xE2, IccChunk(2, 2, {icc.begin() + 100, icc.end()})), Seg(0xED, app13),
                          Seg(0xE1, xmp), Seg(0xE2, IccChunk(1, 2, {icc.begin(), icc.begin() + 100})),
                          Seg(0xE0, Bytes("JFXX-like"))})
        extra.insert(extra.end(), s.begin(), s.end());
    // Our writer's JFIF header first (density 1 x 1), so EXIF decides the resolution.
    TImgIO w;
    Smooth(*w.AttachedImgBitmap(), 16, 16);
    w.Params.DpiX = w.Params.DpiY = 1;
    const auto base = Save(w);
    const auto app0Len = size_t(base[4] << 8 | base[5]);
    std::vector<uint8_t> file(base.begin(), base.begin() + long(4 + app0Len));
    file.insert(file.end(), extra.begin(), extra.end());
    file.insert(file.end(), base.begin() + long(4 + app0Len), base.end());

    Loaded l = Load(file);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    const TImgMarkerList& m = l.params().JpegMarkers;
    const uint8_t order[] = {0xFE, 0xE1, 0xE2, 0xED, 0xE1, 0xE2, 0xE0};  // the JFIF header left out
    ASSERT_EQ(m.Count(), int(std::size(order)));
    for (int i = 0; i < m.Count(); ++i) EXPECT_EQ(m.MarkerType(i), order[i]) << i;
    EXPECT_EQ(m.MarkerData(3), app13);
    EXPECT_EQ(l.params().InputICCProfile, icc);
    ASSERT_EQ(l.params().IPTC_Info.Count(), 2);
    EXPECT_EQ(l.params().IPTC_Info.Data(1), Bytes("A caption"));
    EXPECT_FALSE(l.params().IPTC_Info.Changed);
    EXPECT_EQ(l.params().XmpPacket, "<x:xmpmeta/>");
    EXPECT_TRUE(l.params().EXIF_HasEXIFData);
    EXPECT_EQ(l.params().EXIF_Make, "Tvx");
    EXPECT_EQ(l.params().DpiX, 72);
    EXPECT_EQ(l.params().DpiY, 72);

    // Saved again: sorted by code, EXIF first among the APP1 markers, APP13 unchanged, the profile whole.
    const auto saved = Save(*l.io);
    std::vector<uint8_t> codes;
    std::vector<Segment> app1;
    for (const auto& s : Segments(saved)) {
        if ((s.code >= 0xE0 && s.code <= 0xEF) || s.code == 0xFE) codes.push_back(s.code);
        if (s.code == 0xE1) app1.push_back(s);
        if (s.code == 0xED) {
            EXPECT_EQ(s.data, app13);
        }
        if (s.code == 0xFE) {
            EXPECT_EQ(s.data, Bytes("a comment"));
        }
    }
    EXPECT_EQ(codes, (std::vector<uint8_t>{0xE0, 0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xED, 0xFE}));
    ASSERT_EQ(app1.size(), 2u);
    EXPECT_TRUE(IsExifPayload(app1[0].data));
    EXPECT_EQ(app1[0].data, ExifBlock(1));
    Loaded again = Load(saved);
    EXPECT_EQ(again.params().InputICCProfile, icc);
    EXPECT_EQ(again.params().XmpPacket, "<x:xmpmeta/>");
    EXPECT_EQ(again.params().JpegMarkers.Count(), 7);
}

TEST(JpegMarkers, EditedIptcAndXmpReplaceTheirBlocks) {
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 8, 8);
    io.Params.IPTC_Info.Add(2, 25, Bytes("keyword"));
    io.Params.XmpPacket = "<one/>";
    Loaded first = Load(Save(io));
    ASSERT_EQ(first.params().IPTC_Info.Count(), 1);
    EXPECT_EQ(first.params().IPTC_Info.Data(0), Bytes("keyword"));
    EXPECT_EQ(first.params().XmpPacket, "<one/>");

    first.params().IPTC_Info.Add(2, 25, Bytes("second"));
    first.params().XmpPacket = "<two/>";
    const auto saved = Save(*first.io);
    int app13 = 0, xmp = 0;
    for (const auto& s : Segments(saved)) app13 += s.code == 0xED, xmp += s.code == 0xE1;
    EXPECT_EQ(app13, 1);
    EXPECT_EQ(xmp, 1);
    Loaded second = Load(saved);
    ASSERT_EQ(second.params().IPTC_Info.Count(), 2);
    EXPECT_EQ(second.params().IPTC_Info.Data(1), Bytes("second"));
    EXPECT_EQ(second.params().XmpPacket, "<two/>");

    // A cleared list removes the block.
    second.params().IPTC_Info.Clear();
    for (const auto& s : Segments(Save(*second.io))) EXPECT_NE(s.code, 0xED);
}

TEST(JpegMarkers, IptcBlockLayout) {
    TImgIPTCInfoList list;
    EXPECT_TRUE(list.SerializeAPP13().empty());
    list.Add(2, 0, {0, 4});                              // record version: never written
    list.Add(2, 5, {});                                  // empty: never written
    list.Add(2, 105, Bytes("Head"));
    list.Add(2, 116, std::vector<uint8_t>(0x8000, 'c'));  // extended length
    const auto block = list.SerializeAPP13();
    ASSERT_GE(block.size(), 26u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 14), std::string("Photoshop 3.0") + '\0');
    EXPECT_EQ(std::string(block.begin() + 14, block.begin() + 18), "8BIM");
    EXPECT_EQ(block[18], 0x04);
    EXPECT_EQ(block[19], 0x04);
    const uint32_t size = uint32_t(block[22]) << 24 | block[23] << 16 | block[24] << 8 | block[25];
    EXPECT_EQ(size, (5u + 4u) + (3u + 2u + 4u + 0x8000u));
    EXPECT_EQ(block.size() % 2, 0u);
    EXPECT_EQ(block[26 + 9 + 3], 0x80);
    EXPECT_EQ(block[26 + 9 + 4], 0x04);

    TImgIPTCInfoList parsed;
    parsed.Add(9, 9, {1});
    parsed.ParseAPP13(block.data(), block.size());
    EXPECT_FALSE(parsed.Changed);
    ASSERT_EQ(parsed.Count(), 2);
    EXPECT_EQ(parsed.DataSet(0), 105);
    EXPECT_EQ(parsed.Data(1).size(), 0x8000u);

    // Parsing begins at the last of several tag bytes and stops at a dataset that runs past the end.
    const std::vector<uint8_t> odd = {7, 0x1C, 0x1C, 2, 5, 0, 2, 'h', 'i', 0x1C, 2, 6, 0, 9, 'x', 'y'};
    parsed.ParseAPP13(odd.data(), odd.size());
    ASSERT_EQ(parsed.Count(), 1);
    EXPECT_EQ(parsed.Data(0), Bytes("hi"));
}

TEST(JpegMarkers, SortKeepsCodesAscendingWithExifFirst) {
    TImgMarkerList list;
    const std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
    list.AddMarker(0xFE, {1});
    list.AddMarker(0xE1, {2});
    list.AddMarker(0xE2, {3});
    list.AddMarker(0xE0, {4});
    list.AddMarker(0xE1, exif);
    list.AddMarker(0xED, {5});
    list.SortForWriting();
    std::vector<uint8_t> codes;
    for (int i = 0; i < list.Count(); ++i) codes.push_back(list.MarkerType(i));
    EXPECT_EQ(codes, (std::vector<uint8_t>{0xE0, 0xE1, 0xE1, 0xE2, 0xED, 0xFE}));
    EXPECT_EQ(list.MarkerData(1), exif);
    EXPECT_EQ(list.IndexOf(0xE2), 3);
    EXPECT_EQ(list.IndexOf(0xE5), -1);
}

TEST(JpegMarkers, ExifOrientationTurnsTheImageWhenEnabled) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 32, 16, [](int x, int y) { return x < 16 ? Rgb(255, 0, 0) : Rgb(0, 0, 255); });
    io.Params.JpegMarkers.AddMarker(0xE1, ExifBlock(6));  // turned 90 degrees clockwise for display
    io.Params.JpegQuality = 100;
    const auto file = Save(io);
    Loaded plain = Load(file);
    EXPECT_EQ(plain.img().Width(), 32);
    Loaded turned = Load(file, [](TImgIOParams& p) { p.JpegEnableAdjustOrientation = true; });
    ASSERT_EQ(turned.img().Width(), 16);
    ASSERT_EQ(turned.img().Height(), 32);
    EXPECT_GT(test::ColorAt(turned.img(), 8, 4).r, 200);   // the left half is now on top
    EXPECT_GT(test::ColorAt(turned.img(), 8, 28).b, 200);
}

// --- through the component -------------------------------------------------------------------------------

TEST(JpegIO, LoadAndSaveByNameKeepTheState) {
    test::ScratchDir dir;
    TImgIO io;
    Smooth(*io.AttachedImgBitmap(), 64, 32);
    io.Params.JpegColorSpace = 1;
    io.SaveToFile(dir / "grey.JPG");
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    io.Params.JpegColorSpace = 2;
    io.SaveToFile(dir / "colour.jpeg");

    TImgIO reader;
    reader.LoadFromFile(dir / "grey.JPG");
    ASSERT_FALSE(reader.Aborting) << reader.AbortReason;
    EXPECT_EQ(reader.Params.FileName, dir / "grey.JPG");
    EXPECT_EQ(reader.Params.FileType, iftJPEG);
    EXPECT_EQ(reader.Params.JpegColorSpace, 1);
    // A grey JPEG loaded before a colour image makes the colour image's JPEG output grey.
    Smooth(*reader.AttachedImgBitmap(), 64, 32);
    reader.SaveToFile(dir / "out.jpg");
    TImgIO check;
    check.LoadFromFile(dir / "out.jpg");
    EXPECT_EQ(check.Params.SamplesPerPixel, 1);
    check.LoadFromFile(dir / "colour.jpeg");
    EXPECT_EQ(check.Params.SamplesPerPixel, 3);
    EXPECT_LT(MeanAbsDiff(RgbBytes(*check.AttachedImgBitmap()), RgbBytes(*io.AttachedImgBitmap())), 2.5);
}

// --- EXIF through the TIFF directory reader ----------------------------------------------------------------

struct ExifTag {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> data;  // in the block's byte order; more than four bytes go behind the IFD
};

// An APP1 "Exif" payload in either byte order: IFD0 with the tags, then an IFD1 naming the thumbnail
// (placed behind it) when there is one.
std::vector<uint8_t> ExifPayload(bool le, const std::vector<ExifTag>& tags, const std::vector<uint8_t>& thumbnail = {}) {
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
    ByteWriter w(b);
    auto u16 = [&](uint32_t v) { le ? w.U16LE(v) : w.U16BE(v); };
    auto u32 = [&](uint32_t v) { le ? w.U32LE(v) : w.U32BE(v); };
    w.Bytes(le ? "II" : "MM", 2);
    u16(42);
    u32(8);
    const uint32_t dataAt = 8 + 2 + 12 * uint32_t(tags.size()) + 4;
    std::vector<uint8_t> data;
    u16(uint32_t(tags.size()));
    for (const ExifTag& t : tags) {
        u16(t.tag);
        u16(t.type);
        u32(t.count);
        if (t.data.size() <= 4) {
            w.Bytes(t.data.data(), t.data.size());
            w.Zeros(4 - t.data.size());
        } else {
            u32(dataAt + uint32_t(data.size()));
            data.insert(data.end(), t.data.begin(), t.data.end());
        }
    }
    const uint32_t ifd1 = dataAt + uint32_t(data.size());
    u32(thumbnail.empty() ? 0 : ifd1);
    w.Bytes(data.data(), data.size());
    if (!thumbnail.empty()) {
        u16(2);  // JPEGInterchangeFormat and its length; the data follows the 30 bytes of IFD1
        u16(0x0201), u16(4), u32(1), u32(ifd1 + 30);
        u16(0x0202), u16(4), u32(1), u32(uint32_t(thumbnail.size()));
        u32(0);
        w.Bytes(thumbnail.data(), thumbnail.size());
    }
    return b;
}

std::vector<uint8_t> ExifShorts(bool le, uint32_t v) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    le ? w.U16LE(v) : w.U16BE(v);
    return out;
}

std::vector<uint8_t> ExifLongs(bool le, std::initializer_list<uint32_t> vs) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    for (uint32_t v : vs) le ? w.U32LE(v) : w.U32BE(v);
    return out;
}

std::vector<uint8_t> ExifText(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

struct ExifRead {
    bool has;
    int32_t dpiX, dpiY;
    std::string description, make, model, software, dateTime;
    std::vector<uint8_t> thumbnail;
};

// Writes an 8 x 8 JPEG whose JFIF density is dpi x dpi, with the payload as its APP1 marker, and loads it.
ExifRead LoadWithExif(const std::vector<uint8_t>& payload, int32_t dpi = 1) {
    TImgIO w;
    w.AttachedImgBitmap()->Allocate(8, 8, px24RGB);
    for (int y = 0; y < 8; ++y) std::memset(w.AttachedImgBitmap()->Scanline(y), 90, 8 * 3);
    w.Params.DpiX = w.Params.DpiY = dpi;
    w.Params.JpegMarkers.AddMarker(0xE1, payload);
    TMemoryStream file;
    w.SaveToStreamJPEG(file);
    EXPECT_FALSE(w.Aborting) << w.AbortReason;
    TImgIO r;
    file.Seek(0);
    r.LoadFromStreamJPEG(file);
    EXPECT_FALSE(r.Aborting) << r.AbortReason;
    const TImgIOParams& p = r.Params;
    return {p.EXIF_HasEXIFData, p.DpiX,          p.DpiY,         p.EXIF_ImageDescription, p.EXIF_Make, p.EXIF_Model,
            p.EXIF_Software,    p.EXIF_DateTime, p.EXIF_Thumbnail};
}

TEST(JpegExif, BothByteOrdersGiveTextsResolutionAndThumbnail) {
    const std::vector<uint8_t> thumbnail = {0xFF, 0xD8, 't', 'h', 'u', 'm', 'b', 0xFF, 0xD9};
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "little-endian" : "big-endian");
        const auto payload = ExifPayload(le,
                                         {{0x010E, 2, 19, ExifText("A long description")},
                                          {0x010F, 2, 4, ExifText("Tvx")},
                                          {0x0110, 2, 8, ExifText("Model 7")},
                                          {0x0131, 2, 5, ExifText("Soft")},
                                          {0x0132, 2, 20, ExifText("2024:01:02 03:04:05")},
                                          {0x011A, 5, 1, ExifLongs(le, {100, 1})},
                                          {0x011B, 5, 1, ExifLongs(le, {47, 3})},
                                          {0x0128, 3, 1, ExifShorts(le, 3)}},
                                         thumbnail);
        const ExifRead e = LoadWithExif(payload);
        EXPECT_TRUE(e.has);
        EXPECT_EQ(e.description, "A long description");
        EXPECT_EQ(e.make, "Tvx");
        EXPECT_EQ(e.model, "Model 7");
        EXPECT_EQ(e.software, "Soft");
        EXPECT_EQ(e.dateTime, "2024:01:02 03:04:05");
        // Centimetres: 100 -> 254 and 15.67 -> 39.8, truncated to 39.
        EXPECT_EQ(e.dpiX, 254);
        EXPECT_EQ(e.dpiY, 39);
        EXPECT_EQ(e.thumbnail, thumbnail);
        // A JFIF density other than 1 x 1 wins over the EXIF resolution.
        const ExifRead jfif = LoadWithExif(payload, 96);
        EXPECT_EQ(jfif.dpiX, 96);
        EXPECT_EQ(jfif.dpiY, 96);
    }
}

TEST(JpegExif, DamagedBlocksKeepWhatCanBeRead) {
    const bool le = false;
    const ExifTag make = {0x010F, 2, 4, ExifText("Tvx")};
    const ExifTag xres = {0x011A, 5, 1, ExifLongs(le, {200, 1})}, yres = {0x011B, 5, 1, ExifLongs(le, {100, 1})};
    const ExifTag yresZero = {0x011B, 5, 1, ExifLongs(le, {100, 0})};
    const ExifTag yresSigned = {0x011B, 10, 1, ExifLongs(le, {100, 1})};
    const std::vector<uint8_t> thumbnail(40, 0xAB);
    auto cut = [](std::vector<uint8_t> v, long n) { return v.erase(v.end() - n, v.end()), v; };
    auto patch = [](std::vector<uint8_t> v, size_t at, uint8_t x) { return v[at] = x, v; };
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        int32_t dpiX, dpiY;
        const char* make;
        size_t thumbnail;
    };
    const Case cases[] = {
        {"intact", ExifPayload(le, {make, xres, yres}, thumbnail), 200, 100, "Tvx", 40},
        {"zero denominator", ExifPayload(le, {make, xres, yresZero}), 300, 300, "Tvx", 0},
        {"signed rational", ExifPayload(le, {make, xres, yresSigned}), 300, 300, "Tvx", 0},
        {"unit as LONG", ExifPayload(le, {xres, yres, {0x0128, 4, 1, ExifLongs(le, {3})}}), 508, 254, "", 0},
        {"thumbnail past the end", cut(ExifPayload(le, {make}, thumbnail), 1), 300, 300, "Tvx", 0},
        {"IFD0 cut in its last entry", cut(ExifPayload(le, {make, {0x0110, 2, 4, ExifText("abc")}}), 6), 300, 300,
         "Tvx", 0},
        {"magic not 42", patch(ExifPayload(le, {make, xres, yres}), 6 + 3, 43), 300, 300, "", 0},
        {"IFD0 past the end", patch(ExifPayload(le, {make, xres, yres}), 6 + 4, 0x7F), 300, 300, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExifRead e = LoadWithExif(c.payload);
        EXPECT_TRUE(e.has);
        EXPECT_EQ(e.dpiX, c.dpiX);
        EXPECT_EQ(e.dpiY, c.dpiY);
        EXPECT_EQ(e.make, c.make);
        EXPECT_EQ(e.thumbnail.size(), c.thumbnail);
    }
}

}  // namespace
}  // namespace tvx
