// GIF reader, frame composition and writer: hand-built files that state exactly what the file says,
// files made by Pillow and ImageMagick decoded side by side with them, and our files opened by Pillow.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "image/img_mask.h"
#include "io/file_format.h"
#include "io/formats/formats.h"
#include "io/formats/gif.h"
#include "io/coders/gif_lzw.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::AlphaAt;
using test::Loaded;
using test::Rgb;
using test::RGBv;

// One colour table entry, stored in the file as three bytes in the order red, green, blue.
struct C3 {
    uint8_t r, g, b;
};

// A GIF file put together block by block (image data through our encoder).
struct GifFile {
    // The file's bytes so far. Header assigns rather than appends, so it must be the first call;
    // every later builder method appends in call order.
    std::vector<uint8_t> b;

    // Smallest depth of at least 1 bit whose table holds `entries` colours. For example, 4 entries
    // give 2 bits, 5 give 3, 16 give 4 and 256 give 8, while 0, 1 or 2 entries give 1, since a GIF
    // table has at least two entries.
    static int BitsFor(size_t entries) {
        int bits = 1;
        while ((size_t(1) << bits) < entries) ++bits;
        return bits;
    }
    void Table(const std::vector<C3>& t) {
        // A GIF table always has a power of two entries, so a shorter list is padded with black: 3
        // colours are written as 4 entries, 7 colours as 8.
        const size_t n = size_t(1) << BitsFor(t.size());
        for (size_t i = 0; i < n; ++i) {
            const C3 c = i < t.size() ? t[i] : C3{0, 0, 0};
            b.insert(b.end(), {c.r, c.g, c.b});
        }
    }
    // GIF's 16-bit fields are little-endian; every width, height, position and delay goes through
    // this.
    void U16(int v) { test::Put16(b, uint32_t(v)); }

    // Screen descriptor: six signature bytes, screen width and height, the packed flags byte,
    // background index and aspect byte, 13 bytes in all, then the global table. With kPal4 that
    // table is 12 bytes, hence the 13 + 12 offsets in the tests below.
    GifFile& Header(int w, int h, const std::vector<C3>& global, int bg = 0, std::string version = "GIF89a",
                    int aspect = 0) {
        b.assign(version.begin(), version.end());
        U16(w);
        U16(h);
        const int bits = BitsFor(global.size());
        // Packed byte: 0x80 marks a global table, and the colour resolution and the table size
        // both hold bits - 1, so kPal4 gives 0x80 | 0x10 | 0x01 = 0x91. An empty list writes 0 and
        // no table.
        b.push_back(global.empty() ? 0 : uint8_t(0x80 | ((bits - 1) << 4) | (bits - 1)));
        b.push_back(uint8_t(bg));
        b.push_back(uint8_t(aspect));
        if (!global.empty()) Table(global);
        return *this;
    }
    // Graphic control extension, always 8 bytes: introducer, label, block size 4, flags, delay,
    // transparent index and the block terminator. In the flags, bit 0 is transparency and bits 2
    // to 4 are the disposal, so callers pass disposal << 2.
    GifFile& Gce(int flags, int delay, int transparentIndex) {
        b.insert(b.end(), {0x21, 0xF9, 0x04, uint8_t(flags)});
        U16(delay);
        b.insert(b.end(), {uint8_t(transparentIndex), 0});
        return *this;
    }
    // px row-major; codeBits is the table depth the data is coded with.
    GifFile& Image(int x, int y, int w, int h, const std::vector<uint8_t>& px, int codeBits,
                   const std::vector<C3>& local = {}, bool interlaced = false) {
        // Image descriptor, 10 bytes from the 0x2C separator to the flags byte, so image data
        // begins at the descriptor plus 10.
        b.push_back(0x2C);
        U16(x);
        U16(y);
        U16(w);
        U16(h);
        // 0x40 marks interlaced rows. A local table adds 0x80 and its size as bits - 1, like the
        // global flags but without a colour resolution field.
        uint8_t flags = interlaced ? 0x40 : 0;
        if (!local.empty()) flags |= uint8_t(0x80 | (BitsFor(local.size()) - 1));
        b.push_back(flags);
        if (!local.empty()) Table(local);
        TMemoryStream s;
        // The encoder's output is appended whole, and the tests below read its first byte as the
        // minimum code size and the next as the first sub-block's length. Height is passed before
        // width here.
        GifLzwEncode(s, h, w, interlaced, px.data(), codeBits);
        b.insert(b.end(), s.Data().begin(), s.Data().end());
        return *this;
    }
    // Each string becomes one sub-block with a one-byte length, so strings must be at most 255
    // bytes, and an empty string would write the zero byte that ends the extension.
    GifFile& Comment(const std::vector<std::string>& blocks) {
        b.insert(b.end(), {0x21, 0xFE});
        for (const auto& t : blocks) {
            b.push_back(uint8_t(t.size()));
            b.insert(b.end(), t.begin(), t.end());
        }
        b.push_back(0);
        return *this;
    }
    GifFile& Raw(const std::vector<uint8_t>& bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Appends the trailer and returns a copy; calling it again adds a second trailer.
    std::vector<uint8_t> End() {
        b.push_back(0x3B);
        return b;
    }
};

// Index 0 is red, 1 green, 2 blue, 3 white; most expected colours below are read from these
// positions.
const std::vector<C3> kPal4 = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// Decodes bytes as GIF. `native` keeps palette indices instead of converting (the tests then see
// px8p or px1g), and `index` chooses which frame is composed.
Loaded Load(const std::vector<uint8_t>& bytes, bool native = false, int index = 0) {
    return test::LoadBytes(iftGIF, bytes, [&](TImgIOParams& p) {
        p.IsNativePixelFormat = native;
        p.ImageIndex = index;
    });
}

std::vector<uint8_t> Save(TImgIO& io) { return test::SaveBytes(io, iftGIF); }

// Four bytes per pixel, row by row, the same layout as Pillow's and ImageMagick's RGBA output, so
// buffers compare byte for byte.
std::vector<uint8_t> Rgba(const TImgBitmap& img) { return test::RgbaBytes(img); }

// Frame 0 of each file as RGBA with its size, decoded by Pillow in one process.
struct RefImage {
    // Size as Pillow reports it: the logical screen for the files here, not the frame.
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
};
std::vector<RefImage> PillowRgba(const std::vector<std::string>& files) {
    std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                      "for f in sys.argv[1:]:\n"
                      "  im = Image.open(f); r = im.convert('RGBA')\n"
                      "  open(f + '.rgba', 'wb').write(b'%d %d ' % r.size + r.tobytes())\" ";
    for (const auto& f : files) cmd += " " + test::Quote(f);
    int status = 0;
    test::RunCapture(cmd + " 2>&1", status);
    EXPECT_EQ(status, 0);
    std::vector<RefImage> out;
    for (const auto& f : files) {
        auto raw = test::ReadAll(f + ".rgba");
        RefImage r;
        int spaces = 0;
        size_t pos = 0;
        std::string head;
        // Stops just after the second space, so pos lands on the first pixel byte. A pixel byte
        // equal to a space is never read as header, since counting ends first. For "13 11 ", head
        // is that string and 13 x 11 x 4 bytes follow.
        for (; pos < raw.size() && spaces < 2; ++pos) {
            if (raw[pos] == ' ') ++spaces;
            head.push_back(char(raw[pos]));
        }
        std::sscanf(head.c_str(), "%d %d", &r.w, &r.h);
        // long(pos) because iterator arithmetic takes a signed offset.
        r.rgba.assign(raw.begin() + long(pos), raw.end());
        out.push_back(r);
    }
    return out;
}

// "[0]" picks the first frame and -coalesce paints it onto the logical screen, so the result has
// the screen's size as ours does. Stderr is dropped so only pixels reach the buffer.
std::vector<uint8_t> ImageMagickFrame0Rgba(const std::string& file) {
    int status = 0;
    auto out = test::RunCapture("/usr/bin/convert " + test::Quote(file + "[0]") + " -coalesce -depth 8 rgba:- 2>/dev/null",
                                status);
    EXPECT_EQ(status, 0);
    return out;
}

// Stderr is merged into the captured output so a failing tool's message appears in the assertion.
// An ASSERT in a helper returns from the helper only; the calling test goes on.
void RunTool(const std::string& cmd) {
    int status = 0;
    auto out = test::RunCapture(cmd + " 2>&1", status);
    ASSERT_EQ(status, 0) << cmd << "\n" << std::string(out.begin(), out.end());
}

// Image data of the given codes, each `width` bits wide, least significant bit first, in sub-blocks
// after the minimum code size byte.
std::vector<uint8_t> PackedCodes(int minSize, int width, const std::vector<int>& codes) {
    // Codes are packed least significant bit first through a 32-bit accumulator. Bits is below 8
    // before each code is added, so at most 20 bits are held even with 13-bit codes. Example with
    // minSize 2, width 3 and codes 4 0 5 (clear, index 0, end): 4 | 0 << 3 | 5 << 6 = 0x144,
    // written as 0x44 then 0x01.
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
        acc |= uint32_t(c) << bits;
        for (bits += width; bits >= 8; bits -= 8, acc >>= 8) bytes.push_back(uint8_t(acc));
    }
    // A last, partial byte keeps the leftover bits at its low end, with the high bits zero.
    if (bits > 0) bytes.push_back(uint8_t(acc));
    std::vector<uint8_t> out{uint8_t(minSize)};
    // Split into sub-blocks of at most 255 bytes, each led by its length: 300 bytes become 255
    // then 45, and a zero byte ends the data.
    for (size_t at = 0; at < bytes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, bytes.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
    }
    out.push_back(0);
    return out;
}

// A 7 x 5 file whose data uses 11- or 12-bit literals (the widest minimum code sizes there are), and
// the indices it stands for. With 11 bits the codes are 12 bits wide and the table still takes
// strings: two of them here, one a code that names the entry being made. With 12 bits the clear code
// is 4096 itself, every code is a 13-bit literal and the table takes nothing.
struct WideCodeFile {
    // The whole file: header, table, raw descriptor, the packed codes and the trailer.
    std::vector<uint8_t> bytes;
    // The 35 palette indices, row by row, that the data decodes to.
    std::vector<uint8_t> indices;
};
WideCodeFile WideMinimumCodeSize(int minSize) {
    // With minSize 11, clear is 2048, end 2049, the first free entry 2050, and codes are 12 bits
    // wide. With minSize 12, clear is 4096 and codes are 13 bits wide.
    const int clear = 1 << minSize, width = minSize + 1;
    WideCodeFile f;
    std::vector<int> codes{clear};
    if (minSize == 11) {
        // Entries are made as the codes arrive: 2050 = 0 1 when 1 follows 0, 2051 = 1 0, 2052 = 0
        // 1 3, 2053 = 3 0. Code 2054 is read while it is being made, so it decodes as the previous
        // string 0 1 3 plus that string's first index 0.
        codes.insert(codes.end(), {0, 1, 2050, 3, 2052, 2054});  // 0 | 1 | 0 1 | 3 | 0 1 3 | 0 1 3 0
        f.indices = {0, 1, 0, 1, 3, 0, 1, 3, 0, 1, 3, 0};
    }
    // Literals fill the rest of the 7 x 5 frame; (n * 3 / 2) % 4 gives, for n = 12, 18 % 4 = 2.
    // With minSize 11 these literals keep adding entries, but far fewer than would widen the codes
    // past 12 bits.
    while (f.indices.size() < 35) {
        const uint8_t i = uint8_t((f.indices.size() * 3 / 2) % 4);
        f.indices.push_back(i);
        codes.push_back(i);
    }
    // The end code, clear + 1, closes the data after the last pixel.
    codes.push_back(clear + 1);
    // The descriptor is written raw (at (0, 0), 7 x 5, no local table, not interlaced) so the
    // image data is exactly these codes rather than what the encoder would produce.
    f.bytes = GifFile().Header(7, 5, kPal4).Raw({0x2C, 0, 0, 0, 0, 7, 0, 5, 0, 0}).Raw(PackedCodes(minSize, width, codes)).End();
    return f;
}

// ---------------------------------------------------------------------------------------------------
// Decoding files of other makers

TEST(GifCrossCheck, FilesMadeByPillowAndImageMagickDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    const std::string d = dir.path().string();
    // Pillow writes five files: 16 colours interlaced and not, 16 colours with transparent index
    // 5, a 1-bit image, and 256 colours on a 32 x 24 picture.
    RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image\n"
        "d = sys.argv[1]\n"
        "def pal(cols): return [c for rgb in cols for c in rgb] + [0] * (768 - 3 * len(cols))\n"
        "p16 = [(i * 17, 255 - i * 17, (i * 53) % 256) for i in range(16)]\n"
        "im = Image.new('P', (13, 11)); im.putpalette(pal(p16))\n"
        "im.putdata([(x * 3 + y * 5) % 16 for y in range(11) for x in range(13)])\n"
        "im.save(d + '/p_interlaced16.gif', interlace=True, optimize=False)\n"
        "im.save(d + '/p_16.gif', interlace=False, optimize=False)\n"
        "im.save(d + '/p_transparent.gif', transparency=5, interlace=False, optimize=False)\n"
        "b = Image.new('1', (9, 5)); b.putdata([255 if (x + y) % 3 == 0 else 0 for y in range(5) for x in range(9)])\n"
        "b.save(d + '/p_2colour.gif')\n"
        "p256 = [(i, (i * 7) % 256, 255 - i) for i in range(256)]\n"
        "im = Image.new('P', (32, 24)); im.putpalette(pal(p256))\n"
        "im.putdata([(x * 11 + y * 32) % 256 for y in range(24) for x in range(32)])\n"
        "im.save(d + '/p_256.gif', optimize=False)\" " +
        test::Quote(d));
    // ImageMagick adds an interlaced, a 256-colour, a monochrome and a transparent file.
    RunTool("/usr/bin/convert -size 17x9 gradient:red-blue -colors 16 -interlace GIF " + test::Quote(d + "/im_interlaced.gif"));
    RunTool("/usr/bin/convert -size 40x30 gradient:yellow-navy -swirl 90 -colors 256 " + test::Quote(d + "/im_256.gif"));
    RunTool("/usr/bin/convert -size 12x8 xc:white -fill black -draw 'rectangle 2,2 8,5' -monochrome " +
        test::Quote(d + "/im_2colour.gif"));
    RunTool("/usr/bin/convert -size 10x6 xc:red -fill blue -draw 'rectangle 3,1 6,4' -transparent red " +
        test::Quote(d + "/im_transparent.gif"));

    // This order is the order of `pillow` and of the frames in ImageMagick's combined output.
    const std::vector<std::string> names = {"p_interlaced16", "p_16",         "p_transparent", "p_2colour", "p_256",
                                            "im_interlaced",  "im_256",       "im_2colour",    "im_transparent"};
    std::vector<std::string> files;
    for (const auto& n : names) files.push_back(d + "/" + n + ".gif");
    const auto pillow = PillowRgba(files);
    // ImageMagick in one run: single-frame files, their RGBA one after the other.
    std::string cmd = "/usr/bin/convert";
    // One convert run writes the RGBA of all files one after another. As each is a single frame,
    // its bytes lie at a running offset equal to the sizes of those before it.
    for (const auto& f : files) cmd += " " + test::Quote(f + "[0]");
    int status = 0;
    const auto magick = test::RunCapture(cmd + " -depth 8 rgba:- 2>/dev/null", status);
    ASSERT_EQ(status, 0);
    size_t magickAt = 0;
    bool sawInterlaced = false, sawTransparent = false, sawBilevel = false;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(names[i]);
        Loaded l;
        l.io->LoadFromFile(files[i]);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().Width(), pillow[i].w);
        ASSERT_EQ(l.img().Height(), pillow[i].h);
        const auto ours = Rgba(l.img());
        EXPECT_EQ(ours, pillow[i].rgba) << "Pillow";
        // Guards the equal() below against reading past the combined output.
        ASSERT_LE(magickAt + ours.size(), magick.size());
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(), magick.begin() + long(magickAt))) << "ImageMagick";
        magickAt += ours.size();
        // The set must include an interlaced, a transparent and a bilevel file, so each of those
        // decoding paths was taken at least once.
        sawInterlaced |= l.params().GifInterlaced;
        sawTransparent |= l.img().HasAlphaChannel();
        sawBilevel |= l.img().PixelFormat() == px1g;
    }
    EXPECT_TRUE(sawInterlaced);
    EXPECT_TRUE(sawTransparent);
    EXPECT_TRUE(sawBilevel);
}

TEST(GifCrossCheck, AnimatedFileGivesFrameZeroOnTheLogicalScreen) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    // Frame 0 is a 3x2 patch at (2, 1) of a 6x4 screen with a transparent pixel; frame 1 covers all.
    const auto file = GifFile()
                          .Header(6, 4, kPal4, 2)
                          .Gce(1, 10, 3)
                          .Image(2, 1, 3, 2, {0, 3, 1, 2, 1, 0}, 2)
                          .Gce(0, 10, 0)
                          .Image(0, 0, 6, 4, std::vector<uint8_t>(24, 1), 2)
                          .End();
    test::ScratchDir dir;
    const std::string name = dir / "anim.gif";
    test::WriteAll(name, file);
    Loaded l;
    l.io->LoadFromFile(name);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().ImageCount, 2);
    ASSERT_EQ(l.img().Width(), 6);
    ASSERT_EQ(l.img().Height(), 4);
    const auto ours = Rgba(l.img());
    const auto im = ImageMagickFrame0Rgba(name);
    const auto pil = PillowRgba({name})[0].rgba;
    // Sizes are checked first so the per-pixel loop can index all three buffers alike.
    ASSERT_EQ(im.size(), ours.size());
    ASSERT_EQ(pil.size(), ours.size());
    int opaque = 0;
    for (size_t p = 0; p < ours.size(); p += 4) {
        // The colour under alpha 0 is each decoder's own choice; alpha and visible colours are not.
        EXPECT_EQ(ours[p + 3], im[p + 3]) << "pixel " << p / 4;
        EXPECT_EQ(ours[p + 3], pil[p + 3]) << "pixel " << p / 4;
        if (ours[p + 3] == 0) continue;
        ++opaque;
        EXPECT_TRUE(std::equal(&ours[p], &ours[p + 3], &im[p])) << "pixel " << p / 4;
        EXPECT_TRUE(std::equal(&ours[p], &ours[p + 3], &pil[p])) << "pixel " << p / 4;
    }
    EXPECT_EQ(opaque, 5);
    // Outside the frame: the background colour, fully transparent.
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{0, 0, 255}));
}

TEST(GifCrossCheck, WideMinimumCodeSizesDecodeLikePillowAndImageMagick) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    for (int minSize : {11, 12}) {
        SCOPED_TRACE(minSize);
        const std::string name = dir / ("s" + std::to_string(minSize) + ".gif");
        test::WriteAll(name, WideMinimumCodeSize(minSize).bytes);
        Loaded l;
        l.io->LoadFromFile(name);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(Rgba(l.img()), PillowRgba({name})[0].rgba) << "Pillow";
        EXPECT_EQ(Rgba(l.img()), ImageMagickFrame0Rgba(name)) << "ImageMagick";
    }
}

// One frame on a larger logical screen: the picture is the screen (Pillow and ImageMagick agree on the
// size, the frame's place, and on alpha), the screen around the frame in the background colour as
// ImageMagick shows it. A frame reaching past the screen enlarges it rather than lose its pixels, as
// Pillow does.
TEST(GifCrossCheck, LoneFrameOnALargerScreenIsShownAtItsPlace) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    // A 3 x 2 frame: row 0 red, white, green; row 1 blue, green, red.
    const std::vector<uint8_t> px{0, 3, 1, 2, 1, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int w, h;
        bool imagemagick;  // ImageMagick shows the same picture (it cuts a frame off at the screen's edge)
    };
    // The last case's frame at (5, 3), 3 x 2, reaches x = 8 and y = 5, so the picture grows from 6
    // x 4 to 8 x 5.
    const Case cases[] = {
        {"inside", GifFile().Header(6, 4, kPal4, 2).Image(2, 1, 3, 2, px, 2).End(), 6, 4, true},
        {"inside, with a transparent index", GifFile().Header(6, 4, kPal4, 2).Gce(1, 0, 3).Image(2, 1, 3, 2, px, 2).End(),
         6, 4, true},
        {"at the corner of a larger screen", GifFile().Header(5, 3, kPal4, 1).Image(0, 0, 3, 2, px, 2).End(), 5, 3, true},
        {"reaching past the screen", GifFile().Header(6, 4, kPal4, 2).Image(5, 3, 3, 2, px, 2).End(), 8, 5, false},
    };
    test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir / "f.gif";
        test::WriteAll(name, c.bytes);
        Loaded l;
        l.io->LoadFromFile(name);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().Width(), c.w);
        ASSERT_EQ(l.img().Height(), c.h);
        const auto ours = Rgba(l.img());
        const auto pil = PillowRgba({name})[0];
        ASSERT_EQ(pil.w, c.w);
        ASSERT_EQ(pil.h, c.h);
        // Where ImageMagick cuts the frame off, our own pixels stand in, which makes its checks
        // pass while Pillow's alpha is still compared.
        const auto im = c.imagemagick ? ImageMagickFrame0Rgba(name) : ours;
        ASSERT_EQ(im.size(), ours.size());
        for (size_t p = 0; p < ours.size(); p += 4) {
            EXPECT_EQ(ours[p + 3], pil.rgba[p + 3]) << "Pillow, pixel " << p / 4;
            EXPECT_EQ(ours[p + 3], im[p + 3]) << "ImageMagick, pixel " << p / 4;
            if (ours[p + 3] == 0) continue;
            EXPECT_TRUE(std::equal(&ours[p], &ours[p + 3], &im[p])) << "ImageMagick, pixel " << p / 4;
        }
        // The frame's pixels themselves: every decoder shows them alike.
        const int left = test::Get16(c.bytes, 13 + 12 + (c.bytes[13 + 12] == 0x21 ? 8 : 0) + 1);
        const int top = test::Get16(c.bytes, 13 + 12 + (c.bytes[13 + 12] == 0x21 ? 8 : 0) + 3);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                // Offset into the screen-sized buffer. Only opaque pixels are compared, since the
                // colour under alpha 0 is each decoder's own.
                const size_t p = 4 * (size_t(top + y) * size_t(c.w) + size_t(left + x));
                if (ours[p + 3] != 0) EXPECT_TRUE(std::equal(&ours[p], &ours[p + 3], &pil.rgba[p])) << x << "," << y;
            }
    }
}

// ---------------------------------------------------------------------------------------------------
// The reader's own rules

TEST(GifRead, HeaderDescriptorAndControlFieldsReachTheRecord) {
    // GIF87a signature, aspect 49 and background index 1 (green). The control extension sets
    // transparency, disposal 3, delay 0x1234 and transparent index 2, and the frame is interlaced
    // with its own table.
    const auto file = GifFile()
                          .Header(20, 10, kPal4, 1, "GIF87a", 49)
                          .Gce(1 | (3 << 2), 0x1234, 2)
                          .Image(4, 5, 3, 2, {0, 1, 2, 3, 2, 1}, 2, {{9, 8, 7}, {6, 5, 4}, {3, 2, 1}, {0, 0, 0}}, true)
                          .End();
    Loaded l = Load(file);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    const TImgIOParams& p = l.params();
    EXPECT_EQ(p.GifVersion, "GIF87a");
    EXPECT_EQ(p.GifScreenWidth, 20);
    EXPECT_EQ(p.GifScreenHeight, 10);
    EXPECT_EQ(p.GifAspectRatio, 49);
    EXPECT_EQ(p.GifBackgroundColor, Rgb(0, 255, 0));
    EXPECT_EQ(p.GifFrameLeft, 4);
    EXPECT_EQ(p.GifFrameTop, 5);
    EXPECT_EQ(p.Width, 3);
    EXPECT_EQ(p.Height, 2);
    EXPECT_EQ(p.GifDelay, 0x1234);
    EXPECT_EQ(p.GifDisposal, 3);
    EXPECT_TRUE(p.GifTransparent);
    EXPECT_EQ(p.GifTransparentColor, Rgb(3, 2, 1));  // from the local table
    EXPECT_TRUE(p.GifInterlaced);
    EXPECT_EQ(p.BitsPerSample, 2);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    EXPECT_EQ(p.ColorMapCount(), 4);
    EXPECT_EQ(p.ColorMap[0], Rgb(9, 8, 7));
    EXPECT_EQ(p.DpiX, 300);
    EXPECT_EQ(p.ImageCount, 1);
    EXPECT_EQ(p.FileType, iftGIF);
    // One frame on a larger screen: the picture is the screen with the frame at (4, 5), the rest in the
    // background colour and, as the file has transparency, transparent.
    ASSERT_EQ(l.img().Width(), 20);
    ASSERT_EQ(l.img().Height(), 10);
    EXPECT_EQ(l.img().PixelFormat(), px24RGB);
    // Frame pixels 0 1 2 / 3 2 1 go through the local table: (5, 5) is index 1, giving (6, 5, 4);
    // (4, 6) is index 3, giving black; (6, 6) is index 1 again.
    EXPECT_EQ(test::ColorAt(l.img(), 4 + 1, 5 + 0), (RGBv{6, 5, 4}));
    EXPECT_EQ(test::ColorAt(l.img(), 4 + 0, 5 + 1), (RGBv{0, 0, 0}));
    EXPECT_EQ(test::ColorAt(l.img(), 4 + 2, 5 + 1), (RGBv{6, 5, 4}));
    // Index 2 is the transparent one: (6, 5) and (5, 6) hold it, while (4, 6) holds index 3 and
    // stays opaque.
    EXPECT_EQ(AlphaAt(l.img(), 4 + 2, 5 + 0), 0);
    EXPECT_EQ(AlphaAt(l.img(), 4 + 1, 5 + 1), 0);
    EXPECT_EQ(AlphaAt(l.img(), 4 + 0, 5 + 1), 255);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{0, 255, 0}));
    EXPECT_EQ(AlphaAt(l.img(), 0, 0), 0);
    EXPECT_EQ(AlphaAt(l.img(), 19, 9), 0);
    // The probe tells the picture's size, not the frame's.
    TMemoryStream s(file);
    const TProbeResult probe = ProbeStream(s, kGifFormat, {});
    ASSERT_TRUE(probe.Ok) << probe.Reason;
    EXPECT_EQ(probe.Header.Width, 20);
    EXPECT_EQ(probe.Header.Height, 10);
}

// Without transparency the screen around a lone frame is opaque background and the picture has no
// alpha channel; a frame filling the screen from its corner is the picture as it is.
TEST(GifRead, LoneFrameTakesItsPlaceOnTheScreen) {
    const std::vector<uint8_t> px{0, 1, 2, 3, 2, 1};
    // Background index 3 (white) fills the screen around the frame at (1, 2). Pixel (1, 2) is
    // index 0, red; (3, 3) is row 1, column 2, index 1, green; (4, 3) lies right of the frame.
    Loaded placed = Load(GifFile().Header(5, 4, kPal4, 3).Image(1, 2, 3, 2, px, 2).End());
    ASSERT_FALSE(placed.io->Aborting) << placed.io->AbortReason;
    ASSERT_EQ(placed.img().Width(), 5);
    ASSERT_EQ(placed.img().Height(), 4);
    EXPECT_FALSE(placed.img().HasAlphaChannel());
    EXPECT_EQ(test::ColorAt(placed.img(), 0, 0), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::ColorAt(placed.img(), 1, 2), (RGBv{255, 0, 0}));
    EXPECT_EQ(test::ColorAt(placed.img(), 3, 3), (RGBv{0, 255, 0}));
    EXPECT_EQ(test::ColorAt(placed.img(), 4, 3), (RGBv{255, 255, 255}));

    // A frame filling its screen, loaded native, keeps its indices as px8p.
    Loaded whole = Load(GifFile().Header(3, 2, kPal4, 3).Image(0, 0, 3, 2, px, 2).End(), true);
    ASSERT_FALSE(whole.io->Aborting) << whole.io->AbortReason;
    EXPECT_EQ(whole.img().Width(), 3);
    EXPECT_EQ(whole.img().PixelFormat(), px8p);
}

TEST(GifRead, WideMinimumCodeSizesAreRead) {
    for (int minSize : {11, 12}) {
        SCOPED_TRACE(minSize);
        const WideCodeFile f = WideMinimumCodeSize(minSize);
        // Native loading keeps the indices, so they are checked against f.indices directly rather
        // than through colours.
        Loaded l = Load(f.bytes, true);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_TRUE(l.io->DamageReason.empty()) << l.io->DamageReason;
        ASSERT_EQ(l.img().PixelFormat(), px8p);
        // Pixel i is at column i % 7, row i / 7.
        for (int i = 0; i < 35; ++i) EXPECT_EQ(l.img().GetByte(i % 7, i / 7), f.indices[size_t(i)]) << i;
    }
}

TEST(GifRead, PixelFormatFollowsTheTable) {
    std::vector<uint8_t> px;
    // Indices alternate 0 and 1 like a checkerboard. The two-entry tables give a 1-bit table,
    // while the data is coded with minimum code size 2.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 9; ++x) px.push_back(uint8_t((x + y) % 2));
    const C3 black{0, 0, 0}, white{255, 255, 255};
    struct Case {
        const char* what;
        std::vector<C3> table;
        bool native;
        TPixelFormat format;
    };
    // Black then white gives px1g whether native or not; the reverse order gives px24RGB when not
    // native; two other colours, native, give px8p with two palette entries.
    const Case cases[] = {
        {"black then white", {black, white}, false, px1g},
        {"black then white, native", {black, white}, true, px1g},
        {"white then black", {white, black}, false, px24RGB},
        {"two colours, native", {{255, 0, 0}, {0, 0, 255}}, true, px8p},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = Load(GifFile().Header(9, 3, c.table).Image(0, 0, 9, 3, px, 2).End(), c.native);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().PixelFormat(), c.format);
        ASSERT_EQ(l.img().Width(), 9);  // all nine pixels of each row
        EXPECT_EQ(l.params().BitsPerSample, 1);
        if (c.format == px8p) EXPECT_EQ(l.img().PaletteLength(), 2);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 9; ++x) {
                const C3 e = c.table[px[size_t(y * 9 + x)]];
                EXPECT_EQ(test::ColorAt(l.img(), x, y), (RGBv{e.r, e.g, e.b})) << x << "," << y;
            }
    }
}

TEST(GifRead, CommentsAnywhereAreCollectedAndEmptyOnesSkipped) {
    // The first comment holds three sub-blocks, and each sub-block becomes its own entry. Text is
    // kept up to a zero byte, so "cut\0here" comes back as "cut", and two zero bytes leave nothing
    // and are skipped.
    auto file = GifFile()
                    .Header(2, 1, kPal4)
                    .Comment({"first", std::string("cut\0here", 8), std::string(2, '\0')})
                    .Image(0, 0, 2, 1, {0, 1}, 2)
                    .Comment({"second frame's"})
                    .Image(0, 0, 2, 1, {1, 0}, 2)
                    .Raw({0x21, 0x01, 3, 'a', 'b', 'c', 0})  // a plain-text extension is stepped over
                    .Comment({"last"})
                    .End();
    Loaded l = Load(file);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().GifComments, (std::vector<std::string>{"first", "cut", "second frame's", "last"}));
    EXPECT_EQ(l.params().ImageCount, 2);
    // Another load clears them.
    TMemoryStream again(GifFile().Header(2, 1, kPal4).Image(0, 0, 2, 1, {0, 1}, 2).End());
    l.io->LoadFromStreamGIF(again);
    EXPECT_TRUE(l.params().GifComments.empty());
}

// Three frames on an 8x6 screen (background index 2, blue): a full green frame, a 3x3 patch at
// (2, 1) to be disposed to background, and a 3x3 patch at (5, 3) with a transparent corner.
std::vector<uint8_t> ThreeFrames() {
    // A NETSCAPE2.0 application extension with loop count 0 (repeat forever by that convention),
    // which the reader must step over before frame 0.
    return GifFile()
        .Header(8, 6, kPal4, 2)
        .Raw({0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0})
        .Image(0, 0, 8, 6, std::vector<uint8_t>(48, 1), 2)
        .Gce(2 << 2, 10, 0)
        .Image(2, 1, 3, 3, std::vector<uint8_t>(9, 3), 2)
        .Gce(1 | (1 << 2), 10, 1)
        .Image(5, 3, 3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 2)
        .End();
}

TEST(GifCompose, FramesAreComposedUpToTheWantedOne) {
    const auto file = ThreeFrames();
    // Composing frame 1 means drawing frame 0, then frame 1 over it.
    Loaded f1 = Load(file, false, 1);
    ASSERT_FALSE(f1.io->Aborting) << f1.io->AbortReason;
    EXPECT_EQ(f1.params().ImageCount, 3);
    EXPECT_EQ(f1.params().ImageIndex, 1);  // restored
    EXPECT_EQ(f1.params().GifDisposal, 2);
    EXPECT_EQ(f1.params().GifFrameLeft, 0);
    ASSERT_EQ(f1.img().Width(), 8);
    // (3, 2) lies inside frame 1's white patch at (2, 1); (0, 0) keeps frame 0's green.
    EXPECT_EQ(test::ColorAt(f1.img(), 3, 2), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::ColorAt(f1.img(), 0, 0), (RGBv{0, 255, 0}));
    EXPECT_EQ(AlphaAt(f1.img(), 0, 0), 255);

    // Frame 2: frame 1's patch went back to the background (alpha 0); frame 2's transparent pixel
    // shows what lay beneath.
    Loaded f2 = Load(file, false, 2);
    ASSERT_FALSE(f2.io->Aborting) << f2.io->AbortReason;
    EXPECT_EQ(test::ColorAt(f2.img(), 3, 2), (RGBv{0, 0, 255}));
    EXPECT_EQ(AlphaAt(f2.img(), 3, 2), 0);
    EXPECT_EQ(test::ColorAt(f2.img(), 5, 3), (RGBv{0, 255, 0}));  // transparent index 1 over green
    EXPECT_EQ(AlphaAt(f2.img(), 5, 3), 255);
    EXPECT_EQ(test::ColorAt(f2.img(), 6, 3), (RGBv{255, 0, 0}));
    // (1, 1) lies outside both patches and keeps frame 0's green.
    EXPECT_EQ(test::ColorAt(f2.img(), 1, 1), (RGBv{0, 255, 0}));

    // Beyond the last frame: every frame is composed, as for the last.
    Loaded f9 = Load(file, false, 9);
    ASSERT_FALSE(f9.io->Aborting);
    EXPECT_EQ(Rgba(f9.img()), Rgba(f2.img()));
    // The record keeps the requested 9, not the last frame's index.
    EXPECT_EQ(f9.params().ImageIndex, 9);
}

TEST(GifCompose, GifReadOfAMissingFrameDecodesNothingAndCountsAll) {
    const auto file = ThreeFrames();
    TMemoryStream s(file);
    TImgIOParams params;
    params.ImageIndex = 7;
    uint8_t aborting = 0;
    ProgressRec progress;
    progress.Aborting = &aborting;
    TImgBitmap img;
    std::unique_ptr<TImgMask> mask;
    // count starts at -1 so the check shows GifRead wrote it. Index 7 lies past the three frames,
    // so every frame is counted, none decoded, and no abort is raised.
    int count = -1;
    GifRead(s, img, count, params, progress, false, mask, false);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(params.ImageCount, 3);
    EXPECT_TRUE(img.IsEmpty());

    test::ScratchDir dir;
    test::WriteAll(dir / "three.gif", file);
    // GifFrameCount gives the same count from a file path.
    EXPECT_EQ(GifFrameCount(dir / "three.gif"), 3);
}

TEST(GifCompose, ALargerFrameEnlargesTheScreenOpaque) {
    // Screen 4 x 2 with a blue background: frame 0 fills it red, frame 1 is 2 x 5 white, frame 2
    // is 6 x 3 green. Composing up to frame 1 grows the height to 5 but not the width, as frame 1
    // is only 2 wide; frame 2 is never composed, so its width 6 does not apply.
    const auto file = GifFile()
                          .Header(4, 2, kPal4, 2)
                          .Image(0, 0, 4, 2, std::vector<uint8_t>(8, 0), 2)
                          .Image(0, 0, 2, 5, std::vector<uint8_t>(10, 3), 2)
                          .Image(0, 0, 6, 3, std::vector<uint8_t>(18, 1), 2)
                          .End();
    Loaded l = Load(file, false, 1);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    ASSERT_EQ(l.img().Width(), 4);
    ASSERT_EQ(l.img().Height(), 5);
    EXPECT_EQ(test::ColorAt(l.img(), 3, 4), (RGBv{0, 0, 255}));  // new area: background colour...
    EXPECT_EQ(AlphaAt(l.img(), 3, 4), 255);                       // ...and opaque
    // (1, 4) lies in frame 1's white column; (3, 0) keeps frame 0's red.
    EXPECT_EQ(test::ColorAt(l.img(), 1, 4), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::ColorAt(l.img(), 3, 0), (RGBv{255, 0, 0}));
}

TEST(GifRead, BrokenFilesAbortAndKeepThePreviousImage) {
    // 7 x 5 with every pixel index 2, so the offsets below are fixed: minimum code size at 13 + 12
    // + 10 = 35, sub-block length at 36, first data byte at 37.
    const auto good = GifFile().Header(7, 5, kPal4).Image(0, 0, 7, 5, std::vector<uint8_t>(35, 2), 2).End();
    auto badCode = good;
    // 0x3C is 00111100; read three bits at a time from the low end, 100 is 4 and 111 is 7.
    badCode[13 + 12 + 10 + 2] = 0x3C;  // first data byte: clear, then code 7 beyond the next free code 6
    auto badSize = good;
    badSize[13 + 12 + 10] = 13;  // minimum code size: codes are at most 12 bits
    auto bigFrame = GifFile().Header(1, 1, kPal4).Image(0, 0, 65100, 1, std::vector<uint8_t>(65100, 0), 2).End();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 13 + 12)},
        {"code beyond the table", badCode},
        {"minimum code size 13", badSize},
        {"wide colour frame in a short file", bigFrame},
        {"no image at all", GifFile().Header(7, 5, kPal4).Comment({"x"}).End()},
        {"zero-width frame", GifFile().Header(7, 5, kPal4).Image(0, 0, 0, 3, {}, 2).End()},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIO io;
        // A 2 x 2 px8g bitmap is in place beforehand, and every case must leave it as it was.
        io.AttachedImgBitmap()->Allocate(2, 2, px8g);
        TMemoryStream s(c.bytes);
        io.LoadFromStreamGIF(s);
        EXPECT_TRUE(io.Aborting);
        EXPECT_FALSE(io.AbortReason.empty());
        EXPECT_EQ(io.AttachedImgBitmap()->PixelFormat(), px8g);
        EXPECT_EQ(io.AttachedImgBitmap()->Width(), 2);
    }
}

TEST(GifRead, TruncatedDataKeepsWhatWasDecodedAndThePixelLimitHolds) {
    // Indices i * 7 % 4 run 0 3 2 1, so pixel (0, 0) is red and (1, 0) white.
    std::vector<uint8_t> px(40 * 30);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 % 4);
    const auto good = GifFile().Header(40, 30, kPal4).Image(0, 0, 40, 30, px, 2).End();
    // The cuts drop the trailer; the last data byte, block terminator and trailer; and half the
    // file. Each decodes what it got and reports damage without aborting.
    for (size_t cut : {good.size() - 1, good.size() - 3, good.size() / 2}) {
        SCOPED_TRACE(cut);
        Loaded l = Load(std::vector<uint8_t>(good.begin(), good.begin() + long(cut)));
        EXPECT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_NE(l.io->DamageReason, "");
        ASSERT_EQ(l.img().Width(), 40);
        EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{255, 0, 0}));
        EXPECT_EQ(test::ColorAt(l.img(), 1, 0), (RGBv{255, 255, 255}));
    }
    // The pixel limit is global. The old value is saved and put back right after the load, before
    // any assertion could end the test.
    const int64_t before = MaxImagePixels();
    // 1000 pixels is below the frame's 40 x 30 = 1200.
    SetMaxImagePixels(1000);
    Loaded over = Load(good);
    SetMaxImagePixels(before);
    EXPECT_TRUE(over.io->Aborting);
    EXPECT_NE(over.io->AbortReason.find("limit"), std::string::npos) << over.io->AbortReason;
}

// A frame descriptor with the smallest image data: a clear, one pixel of index 0, the end.
std::vector<uint8_t> TinyFrame(int x, int y, int w, int h) {
    // A control extension with all fields zero (8 bytes), then the descriptor's separator.
    std::vector<uint8_t> b = {0x21, 0xF9, 4, 0, 0, 0, 0, 0, 0x2C};
    for (int v : {x, y, w, h}) test::Put16(b, uint32_t(v));
    // Image data: minimum code size 2, a two-byte sub-block 0x44 0x01 that reads at 3 bits as 4 0
    // 5 (clear, index 0, end), and the terminator, making 23 bytes per call.
    b.insert(b.end(), {0, 2, 2, 0x44, 0x01, 0});
    return b;
}

// What only the data can vouch for: a frame above 16 megapixels needs image data able to fill it, and
// an animation's logical screen above 16 megapixels must not be more than 16 times the area its
// frames' data can fill. Both are refused before anything is allocated (the memory limit is set low
// enough here that an allocation would fail with another reason).
TEST(GifRead, SizesTheDataCannotFillAreRefused) {
    const std::vector<C3> bw = {{0, 0, 0}, {255, 255, 255}};
    // A 13-byte header, a 6-byte table of two colours, two tiny frames of 23 bytes each and the
    // trailer make 66 bytes for a screen of 31622 x 31622, nearly 10^9 pixels.
    auto screenBomb = GifFile().Header(31622, 31622, bw).Raw(TinyFrame(0, 0, 1, 1)).Raw(TinyFrame(1, 1, 1, 1)).End();
    ASSERT_EQ(screenBomb.size(), 66u);
    // 4100 x 4100 = 16,810,000 pixels of one index, which the data codes compactly and can fill.
    std::vector<uint8_t> flat(4100 * 4100, 1);
    const auto bigFrame = GifFile().Header(4100, 4100, kPal4).Image(0, 0, 4100, 4100, flat, 2).End();
    // Keeps header, table, descriptor and minimum code size byte (36 bytes) plus 255 more: the
    // first sub-block's length byte and 254 of its bytes. A zero and the trailer are then
    // appended.
    auto bigFrameCut = std::vector<uint8_t>(bigFrame.begin(), bigFrame.begin() + 13 + 12 + 10 + 1 + 255);
    bigFrameCut.insert(bigFrameCut.end(), {0, 0x3B});
    flat.resize(1000 * 1000);
    // Two frames of frameWidth x 1000 on a 4400 x 4000 screen (17.6 megapixels). Width 1000 gives
    // 2,000,000 pixels of data, 1/8.8 of the screen and within the factor 16; width 500 gives
    // 1,000,000, 1/17.6, beyond it.
    auto animation = [&](int frameWidth) {
        return GifFile()
            .Header(4400, 4000, kPal4)
            .Image(0, 0, frameWidth, 1000, std::vector<uint8_t>(size_t(frameWidth) * 1000, 1), 2)
            .Image(100, 100, frameWidth, 1000, std::vector<uint8_t>(size_t(frameWidth) * 1000, 2), 2)
            .End();
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int index;
        std::string refusal;  // part of the reason; "" when the file loads
    };
    const Case cases[] = {
        {"66 bytes: two pixels on a 31622 x 31622 screen", screenBomb, 0,
         "logical screen of 31622 x 31622 pixels is far larger than its frames' data can fill (2 pixels)"},
        {"two pixels in opposite corners",
         GifFile().Header(31622, 31622, bw).Raw(TinyFrame(0, 0, 1, 1)).Raw(TinyFrame(31621, 31621, 1, 1)).End(), 0,
         "logical screen of 31622 x 31622"},
        {"frames that grow the screen",
         GifFile().Header(1, 1, bw).Raw(TinyFrame(0, 0, 31622, 1)).Raw(TinyFrame(0, 0, 1, 31622)).End(), 1,
         "logical screen of 31622 x 31622"},
        {"a frame of 31622 x 31622 pixels with one pixel of data",
         GifFile().Header(1, 1, bw).Raw(TinyFrame(0, 0, 31622, 31622)).End(), 0,
         "frame 0 of 31622 x 31622 pixels is larger than its 2 bytes of image data can fill"},
        {"16.8 megapixels of one colour", bigFrame, 0, ""},
        {"the same cut after its first sub-block", bigFrameCut, 0, "larger than its 254 bytes of image data"},
        {"an animation covering 1/8.8 of a 17.6 megapixel screen", animation(1000), 1, ""},
        {"an animation covering 1/17.6 of it", animation(500), 1, "logical screen of 4400 x 4000"},
    };
    // The memory limit is global and lowered to 400 MiB so that a size not refused by the data
    // check fails with another reason. The cases use EXPECT, so the loop always reaches the
    // restore.
    const int64_t memory = MaxDecodeBytes();
    SetMaxDecodeBytes(int64_t(400) << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIO io;
        io.Params.ImageIndex = c.index;
        io.Params.IsNativePixelFormat = true;
        TMemoryStream s(c.bytes);
        io.LoadFromStreamGIF(s);
        if (c.refusal.empty()) {
            EXPECT_FALSE(io.Aborting) << io.AbortReason;
            EXPECT_EQ(io.DamageReason, "");
        } else {
            EXPECT_TRUE(io.Aborting);
            EXPECT_NE(io.AbortReason.find(c.refusal), std::string::npos) << io.AbortReason;
        }
    }
    SetMaxDecodeBytes(memory);
}

// 40 x 30 pixels of the four colours, whole.
std::vector<uint8_t> Pixels40x30() {
    // i * 7 % 4 gives the repeating indices 0 3 2 1 over all 1200 pixels.
    std::vector<uint8_t> px(40 * 30);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 % 4);
    return px;
}

// Files that end early, or whose data stops short: they load as far as they go and say what is missing.
struct DamageCase {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string damage;  // "" for a whole file
    int rows;            // rows of frame 0 that come out whole (-1: not checked)
    bool restZero = true;  // the rows after them are index 0 (false: where the cut falls is not known)
};
std::vector<DamageCase> DamageCases() {
    const auto px = Pixels40x30();
    const auto one = GifFile().Header(40, 30, kPal4).Image(0, 0, 40, 30, px, 2).End();
    const size_t data = 13 + 12 + 10;  // the minimum code size byte of frame 0
    // The codes of 40 x 10 pixels, properly ended, in a 40 x 30 frame.
    auto shortCodes =
        GifFile().Header(40, 30, kPal4).Image(0, 0, 40, 10, std::vector<uint8_t>(px.begin(), px.begin() + 400), 2).End();
    // The descriptor starts at 25, so its height sits at 32 and 33, which is data - 3. Raising the
    // height from 10 to 30 leaves 20 rows without codes.
    shortCodes[data - 3] = 30;  // the height's low byte
    const auto two = GifFile()
                         .Header(40, 30, kPal4)
                         .Image(0, 0, 40, 30, px, 2)
                         .Image(5, 5, 10, 10, std::vector<uint8_t>(100, 2), 2)
                         .End();
    // `two` shares `one`'s bytes except the trailer, so frame 1's descriptor starts where one's
    // trailer stood.
    const size_t second = one.size() - 1;  // where frame 1's descriptor starts
    auto head = [](const std::vector<uint8_t>& b, size_t n) { return std::vector<uint8_t>(b.begin(), b.begin() + long(n)); };
    // Cutting at data + 30 keeps the minimum code size, the length byte and 28 data bytes, enough
    // for only one whole row. Cutting at second + 10 + 4 keeps frame 1's descriptor, code size,
    // length byte and two data bytes. The 1 x 1 frame's 0x7C 0x01 reads at 3 bits as 4 7 5: clear,
    // then a code above the literals 0 to 3 where a string must start.
    return {
        {"whole", one, "", 30},
        {"the trailer missing", head(one, one.size() - 1), "the GIF file ends before its trailer", 30},
        {"the file ends inside the image data", head(one, data + 30), "the image data of frame 0 ends early", 1, false},
        {"the codes stop a third of the way", shortCodes, "the image data of frame 0 ends early", 10},
        {"a string starts with a code that is no literal",
         GifFile().Header(1, 1, kPal4).Raw({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x7C, 0x01, 0}).End(),
         "the image data of frame 0 holds a broken code", -1},
        {"two frames, whole", two, "", 30},
        {"two frames, the second cut short", head(two, second + 10 + 4), "the image data of frame 1 ends early", 30},
        {"two frames, the second missing", head(two, second), "the GIF file ends before its trailer", 30},
    };
}

TEST(GifRead, DataCutShortLoadsAndSaysWhatIsMissing) {
    const auto px = Pixels40x30();
    for (const DamageCase& c : DamageCases()) {
        SCOPED_TRACE(c.what);
        Loaded l = Load(c.bytes);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason, c.damage);
        if (c.rows < 0) continue;
        ASSERT_EQ(l.img().Width(), 40);
        ASSERT_EQ(l.img().Height(), 30);
        // With restZero every row is checked, and rows past c.rows are compared with index 0
        // (red); without it, only the whole rows are checked.
        for (int y = 0; y < (c.restZero ? 30 : c.rows); ++y)
            for (int x = 0; x < 40; ++x) {
                const C3 e = kPal4[y < c.rows ? px[size_t(y * 40 + x)] : 0];
                ASSERT_EQ(test::ColorAt(l.img(), x, y), (RGBv{e.r, e.g, e.b})) << x << "," << y;
            }
    }
}

TEST(GifCrossCheck, FrameDataEndingEarlyIsDamagedForPillowAndImageMagickToo) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    test::ScratchDir dir;
    std::vector<std::string> files;
    std::vector<DamageCase> cases;
    for (const DamageCase& c : DamageCases()) {
        // Only the whole file and the cases whose frame 0 data ends early are kept, three files as
        // the assertion checks.
        if (c.damage.find("frame 0 ends early") == std::string::npos && std::string(c.what) != "whole") continue;
        files.push_back(dir / (std::to_string(files.size()) + ".gif"));
        test::WriteAll(files.back(), c.bytes);
        cases.push_back(c);
    }
    ASSERT_EQ(cases.size(), 3u);
    // Pillow: whether a plain load calls the data truncated, then the pixels of a load that takes it.
    std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageFile\n"
                      "for f in sys.argv[1:]:\n"
                      "  try:\n"
                      "    Image.open(f).load(); print('whole')\n"
                      "  except OSError: print('damaged')\n"
                      "ImageFile.LOAD_TRUNCATED_IMAGES = True\n"
                      "for f in sys.argv[1:]: open(f + '.rgb', 'wb').write(Image.open(f).convert('RGB').tobytes())\" ";
    for (const auto& f : files) cmd += " " + test::Quote(f);
    int status = 0;
    const auto said = test::RunCapture(cmd + " 2>/dev/null", status);
    ASSERT_EQ(status, 0);
    // Splits stdout at newlines. The final newline leaves an empty last entry, hence ASSERT_GE
    // rather than equality.
    std::vector<std::string> verdicts(1);
    for (uint8_t ch : said) {
        if (ch == '\n')
            verdicts.emplace_back();
        else
            verdicts.back().push_back(char(ch));
    }
    ASSERT_GE(verdicts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const bool damaged = !cases[i].damage.empty();
        Loaded l;
        l.io->LoadFromFile(files[i]);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason.empty(), !damaged);
        EXPECT_EQ(verdicts[i], damaged ? "damaged" : "whole") << "Pillow";
        // ImageMagick's exit status: non-zero counts as calling the file damaged.
        test::RunCapture("/usr/bin/convert " + test::Quote(files[i]) + " rgb:/dev/null 2>/dev/null", status);
        EXPECT_EQ(status != 0, damaged) << "ImageMagick";
        // Pillow leaves out the last, incomplete sub-block of a cut file; where the codes simply stop,
        // both fill the rest with index 0.
        if (cases[i].restZero) {
            EXPECT_EQ(test::RgbBytes(l.img()), test::ReadAll(files[i] + ".rgb")) << "Pillow's pixels";
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The writer

// A 24-bit image of `colours` distinct colours in stripes.
void Stripes(TImgBitmap& img, int w, int h, int colours) {
    // Colour index i = (x + 3 y) % colours gives diagonal stripes; max(colours - 1, 1) keeps the
    // red ramp from dividing by zero for one colour.
    test::FillRGB(img, w, h, [&](int x, int y) {
        const int i = (x + 3 * y) % colours;
        return Rgb(i * 255 / std::max(colours - 1, 1), (i * 97) % 256, 255 - (i * 41) % 256);
    });
}

TEST(GifWrite, TwentyFourBitsAtEightBitsHasTheDocumentedLayout) {
    TImgIO io;
    Stripes(*io.AttachedImgBitmap(), 21, 7, 40);
    io.Params.BitsPerSample = 8;
    const auto f = Save(io);
    ASSERT_GT(f.size(), 13u + 768 + 8 + 10 + 1);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
    EXPECT_EQ(test::Get16(f, 6), 21);
    EXPECT_EQ(test::Get16(f, 8), 7);
    // 0xF7 means a global table, 8-bit colour resolution and 256 entries, so the table is 768
    // bytes and the control extension follows at 13 + 768.
    EXPECT_EQ(f[10], 0xF7);
    EXPECT_EQ(f[12], 0);
    const size_t gce = 13 + 768;
    // Flags 2 << 2 mean disposal 2 and no transparency, as the image has no alpha; gce + 7 is the
    // block terminator.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + gce, f.begin() + gce + 4), (std::vector<uint8_t>{0x21, 0xF9, 4, 2 << 2}));
    EXPECT_EQ(f[gce + 7], 0);
    const size_t desc = gce + 8;
    EXPECT_EQ(f[desc], 0x2C);
    EXPECT_EQ(test::Get16(f, desc + 5), 21);
    // Descriptor flags 0 mean no local table and not interlaced. The width sits at desc + 5, after
    // separator, left and top.
    EXPECT_EQ(f[desc + 9], 0);
    EXPECT_EQ(f[desc + 10], 8);  // minimum code size
    // Empty comment extension, then the trailer.
    EXPECT_EQ(std::vector<uint8_t>(f.end() - 4, f.end()), (std::vector<uint8_t>{0x21, 0xFE, 0, 0x3B}));

    // The exact palette keeps every colour.
    Loaded back = Load(f);
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(*io.AttachedImgBitmap()));
}

// Pixels less than half opaque take the transparent index 255; the others keep their colour, whatever
// their alpha.
TEST(GifWrite, AlphaBecomesTransparentIndex255) {
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    // 255 colours leave index 255 free for transparency.
    Stripes(img, 16, 16, 255);
    const uint8_t partial[] = {254, 128, 127, 1};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            img.SetAlpha(x, y, (x + y) % 5 == 0 ? 0 : x % 4 == 3 ? partial[(x / 4 + y) % 4] : 255);
    io.Params.BitsPerSample = 8;
    const auto f = Save(io);
    EXPECT_TRUE(io.Params.GifTransparent);
    const size_t gce = 13 + 768;
    // Bit 0 of the control flags marks transparency, and gce + 6 holds the transparent index.
    EXPECT_EQ(f[gce + 3] & 1, 1);
    EXPECT_EQ(f[gce + 6], 255);

    Loaded back = Load(f, true);
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    ASSERT_EQ(back.img().PixelFormat(), px8p);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool clear = img.GetAlpha(x, y) < 128;
            EXPECT_EQ(back.img().GetByte(x, y) == 255, clear) << x << "," << y;
            EXPECT_EQ(AlphaAt(back.img(), x, y), clear ? 0 : 255);
            if (!clear) EXPECT_EQ(back.img().GetPixelColor(x, y), img.GetRGB(x, y));
        }
}

// A picture translucent all over (a soft shadow, a layer at 60 %) keeps its picture: the parts at least
// half opaque are shown with their colours, only the faint rest becomes transparent.
TEST(GifWrite, SoftTransparencyKeepsThePicture) {
    // Both depths are tried: 8 bits with an exact table, and 1 bit, where black and white are the
    // image's two colours.
    for (int bits : {8, 1}) {
        SCOPED_TRACE(bits);
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        test::FillRGB(img, 20, 10, [](int x, int) { return x < 10 ? Rgb(0, 0, 0) : Rgb(255, 255, 255); });
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) img.SetAlpha(x, y, uint8_t(y < 8 ? 150 + x : 40));
        io.Params.BitsPerSample = bits;
        Loaded back = Load(Save(io));
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) {
                EXPECT_EQ(AlphaAt(back.img(), x, y), y < 8 ? 255 : 0) << x << "," << y;
                if (y < 8) EXPECT_EQ(test::ColorAt(back.img(), x, y), test::ColorAt(img, x, y)) << x << "," << y;
            }
    }
}

// A two-colour image written at one bit keeps its two colours as the table, the darker first; any
// other image becomes black and white.
TEST(GifWrite, OneBitWritesTheTwoColoursOfTheImageDarkerFirst) {
    struct Case {
        const char* what;
        TRGB a, b;
        std::vector<uint8_t> table;  // the file's two entries, R G B
    };
    // In "red logo on white", white is met first at (0, 0), yet red is darker and becomes entry 0.
    const Case cases[] = {
        {"dark first", Rgb(20, 20, 90), Rgb(200, 180, 10), {20, 20, 90, 200, 180, 10}},
        {"light first", Rgb(200, 180, 10), Rgb(20, 20, 90), {20, 20, 90, 200, 180, 10}},
        {"red logo on white", Rgb(255, 255, 255), Rgb(255, 0, 0), {255, 0, 0, 255, 255, 255}},
        {"black and white", Rgb(255, 255, 255), Rgb(0, 0, 0), {0, 0, 0, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        test::FillRGB(img, 9, 4, [&](int x, int y) { return (x * y) % 3 ? c.b : c.a; });
        io.Params.BitsPerSample = 1;
        const auto f = Save(io);
        // 0x80 means a global table of two entries (size field 0) with colour resolution field 0.
        EXPECT_EQ(f[10], 0x80);
        // The table's two entries are bytes 13 to 18.
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 13, f.begin() + 19), c.table);
        Loaded back = Load(f);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        EXPECT_EQ(back.params().BitsPerSample, 1);
        EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(img));
    }
    // Three colours: the 1-bit conversion, in black and white.
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 9, 4, [](int x, int) { return Rgb(x * 30, 10, 200 - x * 20); });
    io.Params.BitsPerSample = 1;
    const auto f = Save(io);
    // A third colour means the image cannot keep its own two colours, so the table is black then
    // white.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 13, f.begin() + 19), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
}

TEST(GifCrossCheck, TwoColourOneBitFileShowsItsColoursInPillowAndImageMagick) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    // A red ring on white, with a transparent corner (two bits then: red, white, transparent).
    test::ScratchDir dir;
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "with alpha" : "opaque");
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        // Pixels at squared distance 9 to 20 from (7, 5) are red; the rest are white.
        test::FillRGB(img, 15, 11, [](int x, int y) {
            const int d = (x - 7) * (x - 7) + (y - 5) * (y - 5);
            return d >= 9 && d <= 20 ? Rgb(255, 0, 0) : Rgb(255, 255, 255);
        });
        // One transparent pixel at (0, 0) brings a third value, so the file needs two bits.
        if (alpha) img.SetAlpha(0, 0, 0);
        io.Params.BitsPerSample = 1;
        const std::string name = dir / (alpha ? "ring_alpha.gif" : "ring.gif");
        io.SaveToFile(name);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        const auto rgb = test::RgbBytes(img);
        const auto pil = PillowRgba({name})[0];
        ASSERT_EQ(pil.w, 15);
        ASSERT_EQ(pil.h, 11);
        int status = 0;
        const auto im = test::RunCapture("/usr/bin/convert " + test::Quote(name) + " -depth 8 rgba:- 2>/dev/null", status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(im.size(), pil.rgba.size());
        // p counts pixels: RGB has 3 bytes per pixel and RGBA 4. Only pixel 0 may be transparent.
        for (size_t p = 0; p < rgb.size() / 3; ++p) {
            const bool clear = alpha && p == 0;
            EXPECT_EQ(pil.rgba[4 * p + 3], clear ? 0 : 255) << p;
            EXPECT_EQ(im[4 * p + 3], clear ? 0 : 255) << p;
            if (clear) continue;
            EXPECT_TRUE(std::equal(&rgb[3 * p], &rgb[3 * p + 3], &pil.rgba[4 * p])) << "Pillow, pixel " << p;
            EXPECT_TRUE(std::equal(&rgb[3 * p], &rgb[3 * p + 3], &im[4 * p])) << "ImageMagick, pixel " << p;
        }
    }
}

TEST(GifWrite, OneBitWithAlphaKeepsBlackWhiteAndTransparent) {
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    img.Allocate(9, 2, px1g);
    for (int x = 0; x < 9; ++x) {
        // Row 0 alternates black and white, all opaque; row 1 is white and transparent in its
        // first four pixels.
        img.SetBit(x, 0, x % 2);
        img.SetBit(x, 1, true);
        img.SetAlpha(x, 1, x < 4 ? 0 : 255);
    }
    io.Params.BitsPerSample = 1;
    Loaded back = Load(Save(io));
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(test::ColorAt(back.img(), x, 0), x % 2 ? (RGBv{255, 255, 255}) : (RGBv{0, 0, 0}));
        EXPECT_EQ(AlphaAt(back.img(), x, 0), 255);
        EXPECT_EQ(AlphaAt(back.img(), x, 1), x < 4 ? 0 : 255);
        if (x >= 4) EXPECT_EQ(test::ColorAt(back.img(), x, 1), (RGBv{255, 255, 255}));
    }
}

TEST(GifWrite, PaletteIndicesBeyondTheTableTakeTheNearestColour) {
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    // Index 200 lies outside the 4-entry table a 2-bit file holds. Its colour (240, 10, 0) is
    // nearer entry 1's (250, 0, 0) than black, so pixel 2 comes back as (250, 0, 0).
    img.Allocate(3, 1, px8p);
    img.SetPaletteEntry(0, Rgb(0, 0, 0));
    img.SetPaletteEntry(1, Rgb(250, 0, 0));
    img.SetPaletteEntry(200, Rgb(240, 10, 0));
    img.SetByte(0, 0, 0);
    img.SetByte(1, 0, 1);
    img.SetByte(2, 0, 200);
    io.Params.BitsPerSample = 2;
    Loaded back = Load(Save(io));
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    EXPECT_EQ(test::ColorAt(back.img(), 2, 0), (RGBv{250, 0, 0}));
}

TEST(GifWrite, RecordCarriesDepthAndTransparencyToTheNextSave) {
    // A 16-colour transparent GIF loaded, then saved: 4 bits again, the transparency flag kept, and
    // the transparent index where the old transparent colour went.
    std::vector<C3> pal16;
    // Entry i is (16 i, 255 - 16 i, 5 i), so transparent index 7 is (112, 143, 35).
    for (int i = 0; i < 16; ++i) pal16.push_back({uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)});
    std::vector<uint8_t> px(12 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i % 16);
    Loaded l = Load(GifFile().Header(12, 4, pal16).Gce(1, 0, 7).Image(0, 0, 12, 4, px, 4).End());
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    // With alpha removed, only the record's transparency flag and colour remain for the save to go
    // by.
    l.img().RemoveAlphaChannel();
    const auto f = Save(*l.io);
    // 0xB3 = 0x80 | 3 << 4 | 3: a global table of 16 entries with 4-bit resolution, 48 bytes, so
    // the extension follows at 13 + 48.
    EXPECT_EQ(f[10], 0xB3);
    const size_t gce = 13 + 48;
    EXPECT_EQ(f[gce + 3] & 1, 1);
    const int t = f[gce + 6];
    // The transparent index is looked up in the written table, where entry t starts at 13 + 3 t.
    EXPECT_EQ((RGBv{f[13 + 3 * t], f[14 + 3 * t], f[15 + 3 * t]}), (RGBv{112, 143, 35}));
    Loaded back = Load(f);
    EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(l.img()));
}

TEST(GifWrite, CommentsAndInterlaceRoundTrip) {
    TImgIO io;
    Stripes(*io.AttachedImgBitmap(), 5, 3, 6);
    io.Params.GifInterlaced = true;
    // The empty comment is not written back, and the 300-character one returns split into
    // sub-blocks of 255 and 45, each its own entry.
    io.Params.GifComments = {"hello", "", std::string(300, 'x')};
    const auto f = Save(io);
    Loaded back = Load(f);
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    EXPECT_TRUE(back.params().GifInterlaced);
    EXPECT_EQ(test::RgbBytes(back.img()), test::RgbBytes(*io.AttachedImgBitmap()));
    EXPECT_EQ(back.params().GifComments, (std::vector<std::string>{"hello", std::string(255, 'x'), std::string(45, 'x')}));
}

// The written screen is the image itself: a frame read at an offset of a larger screen comes as that
// screen, and is written as one frame filling it from (0, 0), which every reader shows alike.
TEST(GifCrossCheck, FrameReadAtAnOffsetIsWrittenInsideTheWrittenScreen) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    // A 3 x 2 frame at (4, 5) on a 20 x 10 screen; loading gives the whole 20 x 10 picture.
    Loaded l = Load(GifFile().Header(20, 10, kPal4).Image(4, 5, 3, 2, {0, 1, 2, 3, 2, 1}, 2).End());
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    test::ScratchDir dir;
    const std::string name = dir / "moved.gif";
    l.io->SaveToFile(name);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().GifFrameLeft, 4);  // the record keeps what was read
    EXPECT_EQ(l.params().GifFrameTop, 5);

    const auto f = test::ReadAll(name);
    // The header, the 12-byte table of four entries and an 8-byte control extension come before
    // the descriptor.
    const size_t desc = 13 + 12 + 8;
    ASSERT_GT(f.size(), desc + 10);
    EXPECT_EQ((std::vector<int>{test::Get16(f, 6), test::Get16(f, 8)}), (std::vector<int>{20, 10}));
    ASSERT_EQ(f[desc], 0x2C);
    EXPECT_EQ((std::vector<int>{test::Get16(f, desc + 1), test::Get16(f, desc + 3)}), (std::vector<int>{0, 0}));

    const auto pil = PillowRgba({name})[0];
    EXPECT_EQ(pil.w, 20);
    EXPECT_EQ(pil.h, 10);
    EXPECT_EQ(pil.rgba, Rgba(l.img()));
    int status = 0;
    // identify's %g prints the page geometry: screen size and the frame's offset.
    const auto page = test::RunCapture("/usr/bin/identify -format '%g' " + test::Quote(name), status);
    EXPECT_EQ(std::string(page.begin(), page.end()), "20x10+0+0");
    EXPECT_EQ(ImageMagickFrame0Rgba(name), Rgba(l.img()));
}

// A stream that takes only so many bytes.
class ShortStream : public TMemoryStream {
public:
    explicit ShortStream(int64_t room) : room_(room) {}
    int64_t Write(const void* buf, int64_t n) override {
        // Each write keeps only what fits below room_ from the current position (nothing once past
        // it) and returns that count, less than asked, which the writer must treat as a failure.
        const int64_t k = std::min(n, std::max<int64_t>(0, room_ - Position()));
        return TMemoryStream::Write(buf, k);
    }

private:
    int64_t room_;
};

TEST(GifWrite, RefusalsAndWriteErrorsAbort) {
    TImgIO io;
    Stripes(*io.AttachedImgBitmap(), 30, 30, 5);
    // A 30 x 30 image cannot fit in 100 bytes, so a write comes up short.
    ShortStream s(100);
    io.SaveToStreamGIF(s);
    EXPECT_TRUE(io.Aborting);

    TImgIO wide;
    // 65536 is one more than the largest width a 16-bit field holds; the refusal comes before any
    // byte is written.
    wide.AttachedImgBitmap()->Allocate(65536, 1, px1g);
    TMemoryStream w;
    wide.SaveToStreamGIF(w);
    EXPECT_TRUE(wide.Aborting);
    EXPECT_TRUE(w.Data().empty());

    TImgIO empty;
    TMemoryStream e;
    empty.SaveToStreamGIF(e);
    EXPECT_TRUE(empty.Aborting);
}

TEST(GifCrossCheck, PillowDecodesOurFiles) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    test::ScratchDir dir;
    struct Case {
        const char* name;
        int colours, bits;
        bool interlaced, alpha;
    };
    const Case cases[] = {{"exact256", 256, 8, false, false},  {"exact16", 16, 4, true, false},
                          {"grey2", 2, 1, false, false},        {"exact7_alpha", 7, 3, false, true},
                          {"exact40_interlaced", 40, 8, true, false}};
    std::vector<std::string> files;
    // The TImgIO objects are kept so their images can be compared after Pillow has read all files
    // in one run.
    std::vector<std::unique_ptr<TImgIO>> ios;
    for (const Case& c : cases) {
        auto io = std::make_unique<TImgIO>();
        TImgBitmap& img = *io->AttachedImgBitmap();
        Stripes(img, 37, 23, c.colours);
        // grey2 replaces the stripes with a black and white pattern in blocks of four, from (x ^
        // y) & 4.
        if (c.colours == 2) test::FillRGB(img, 37, 23, [](int x, int y) { return (x ^ y) & 4 ? Rgb(255, 255, 255) : Rgb(0, 0, 0); });
        if (c.alpha)
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x) img.SetAlpha(x, y, (x + y) % 4 ? 255 : 0);
        io->Params.BitsPerSample = c.bits;
        io->Params.GifInterlaced = c.interlaced;
        files.push_back(dir / (std::string(c.name) + ".gif"));
        io->SaveToFile(files.back());
        ASSERT_FALSE(io->Aborting) << io->AbortReason;
        ios.push_back(std::move(io));
    }
    const auto pillow = PillowRgba(files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const TImgBitmap& img = *ios[i]->AttachedImgBitmap();
        ASSERT_EQ(pillow[i].w, 37);
        ASSERT_EQ(pillow[i].h, 23);
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) {
                // p points at pixel (x, y) in Pillow's RGBA.
                const uint8_t* p = &pillow[i].rgba[size_t(4 * (y * 37 + x))];
                const uint8_t a = AlphaAt(img, x, y);
                ASSERT_EQ(p[3], a) << x << "," << y;
                if (a == 0) continue;
                const TRGB c = img.GetPixelColor(x, y);
                ASSERT_EQ((RGBv{p[0], p[1], p[2]}), (RGBv{c.r, c.g, c.b})) << x << "," << y;
            }
    }
}

// GIF orders the two colours of a 1-bit file by brightness rounded to a whole number (BMP and PNG
// truncate it); equal brightness leaves the first colour met as entry 0.
TEST(GifWrite, OneBitOrdersTwoColoursByRoundedBrightness) {
    struct Case {
        const char* what;
        TRGB first, second;  // first is the colour met first
        bool firstIsEntry0;
    };
    // Brightness (21 R + 71 G + 8 B) / 100: blue 6 is 0.48, blue 12 is 0.96, blue 18 is 1.44.
    const Case cases[] = {
        {"0.96 against 0.48: the second is darker once rounded", Rgb(0, 0, 12), Rgb(0, 0, 6), false},
        {"0.48 against 0.96", Rgb(0, 0, 6), Rgb(0, 0, 12), true},
        {"1.44 against 0.96: equal once rounded", Rgb(0, 0, 18), Rgb(0, 0, 12), true},
        {"0.96 against 1.44", Rgb(0, 0, 12), Rgb(0, 0, 18), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIO io;
        // img refers to the bitmap filled on the next line.
        const TImgBitmap& img = *io.AttachedImgBitmap();
        // (x + y) % 3 is 0 at (0, 0), so `first` is the colour met first when scanning from the
        // top left.
        test::FillRGB(*io.AttachedImgBitmap(), 9, 4, [&](int x, int y) { return (x + y) % 3 ? c.second : c.first; });
        io.Params.BitsPerSample = 1;
        const auto f = Save(io);
        const TRGB entry0 = c.firstIsEntry0 ? c.first : c.second;
        EXPECT_EQ((RGBv{f[13], f[14], f[15]}), (RGBv{entry0.r, entry0.g, entry0.b}));
        Loaded back = Load(f, true);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        const TImgBitmap& indices = back.img();
        ASSERT_EQ(indices.PixelFormat(), px8p);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 9; ++x) EXPECT_EQ(indices.GetByte(x, y), img.GetRGB(x, y) != entry0) << x << "," << y;
    }
}

}  // namespace
}  // namespace tvx
