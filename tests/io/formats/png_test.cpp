// PNG reader and writer: every colour type and depth read as Pillow reads it, our files opened by Pillow
// and ImageMagick, the depth the last load leaves steering the next save, text, resolution, filters and
// levels, and damaged, truncated and oversized files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "image/img_mask.h"
#include "io/formats/png.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::Loaded;
using test::Rgb;
using test::RgbaBytes;
using test::ScratchDir;

// ---------------------------------------------------------------------------------------------------
// A Python helper: writes PNG files chunk by chunk (any colour type, depth, interlacing, palette,
// transparency, text and resolution chunk) and decodes files with Pillow into RGBA bytes plus a short
// description, so our reader and writer are judged by an independent decoder.

const char* const kPngTool = R"PY(
import struct, sys, zlib

def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]

def palette(n):
    return [((i * 67 + 13) % 256, (i * 131 + 7) % 256, (i * 29 + 200) % 256) for i in range(n)]

def sample(x, y, c, maxv):
    return (x * 37 + y * 91 + c * 53 + x * y * 7 + (x ^ y) * 13) % (maxv + 1)

# make PATH W H COLOURTYPE DEPTH INTERLACE PALETTE_ENTRIES TRNS(- or list) [key=value ...]
# options: piece=N (IDAT chunks of N bytes), phys=XxY, text=K:V, ztxt=K:V, itxt=K:V, after=K:V
def make(path, w, h, ct, depth, interlace, npal, trns, opts):
    ch = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ct]
    maxv = npal - 1 if ct == 3 else (1 << depth) - 1
    def packrow(xs, y):
        vals = [sample(x, y, c, maxv) for x in xs for c in range(ch)]
        if depth == 16: return b''.join(struct.pack('>H', v) for v in vals)
        if depth == 8: return bytes(vals)
        out, acc, n = bytearray(), 0, 0
        for v in vals:
            acc = (acc << depth) | v; n += depth
            if n == 8: out.append(acc); acc = 0; n = 0
        if n: out.append(acc << (8 - n))
        return bytes(out)
    raw = bytearray()
    for (x0, y0, dx, dy) in (ADAM7 if interlace else [(0, 0, 1, 1)]):
        xs = list(range(x0, w, dx))
        if not xs: continue
        for y in range(y0, h, dy): raw += b'\0' + packrow(xs, y)
    o = dict(kv.split('=', 1) for kv in opts)
    def kv(v): k, t = v.split(':', 1); return k.encode('latin-1'), t.encode('utf-8')
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ct, 0, 0, interlace))
    if 'phys' in o:
        x, y = o['phys'].split('x'); out += chunk(b'pHYs', struct.pack('>IIB', int(x), int(y), 1))
    if 'text' in o: k, t = kv(o['text']); out += chunk(b'tEXt', k + b'\0' + t)
    if 'ztxt' in o: k, t = kv(o['ztxt']); out += chunk(b'zTXt', k + b'\0\0' + zlib.compress(t))
    if 'itxt' in o: k, t = kv(o['itxt']); out += chunk(b'iTXt', k + b'\0\0\0\0\0' + t)
    if ct == 3: out += chunk(b'PLTE', bytes(v for c in palette(npal) for v in c))
    if trns != '-':
        vals = [int(v) for v in trns.split(',')]
        out += chunk(b'tRNS', bytes(vals) if ct == 3 else b''.join(struct.pack('>H', v) for v in vals))
    data = zlib.compress(bytes(raw), 9)
    piece = int(o.get('piece', 0)) or len(data)
    for i in range(0, len(data), piece): out += chunk(b'IDAT', data[i:i + piece])
    if 'after' in o: k, t = kv(o['after']); out += chunk(b'tEXt', k + b'\0' + t)
    out += chunk(b'IEND', b'')
    open(path, 'wb').write(out)

# decode PATH RULE DEPTH: PATH.rgba (RGBA bytes; 16-bit grey by its upper byte) and PATH.info.
# RULE for transparency: pillow (as Pillow applies it), ignore (none), grey (low-depth grey, scaled).
def decode(path, rule, depth):
    from PIL import Image
    im = Image.open(path)
    im.load()
    info = ['mode %s' % im.mode, 'size %d %d' % im.size]
    if 'dpi' in im.info: info.append('dpi %.3f %.3f' % im.info['dpi'])
    for k, v in getattr(im, 'text', {}).items(): info.append('text %s=%s' % (k, v))
    t = im.info.get('transparency')
    base = im
    if im.mode in ('I', 'I;16', 'I;16B'):
        vals = list(im.getdata())
        info.append('first16 %d' % vals[0])
        base = Image.new('L', im.size)
        base.putdata([v >> 8 for v in vals])
    elif rule != 'pillow':
        base.info.pop('transparency', None)
    rgba = base.convert('RGBA')
    if rule == 'grey' and t is not None:
        scale = 255 // ((1 << depth) - 1)
        rgba.putdata([(r, g, b, 0 if r == t * scale else a) for (r, g, b, a) in rgba.getdata()])
    open(path + '.rgba', 'wb').write(rgba.tobytes())
    open(path + '.info', 'w').write('\n'.join(info) + '\n')

for line in open(sys.argv[1], encoding='utf-8'):
    a = line.split()
    if not a: continue
    if a[0] == 'make': make(a[1], *[int(v) for v in a[2:8]], a[8], a[9:])
    elif a[0] == 'decode': decode(a[1], a[2], int(a[3]))
)PY";

// Runs the tool over command lines; "" on success, else its output.
std::string RunPngTool(const ScratchDir& dir, const std::vector<std::string>& commands) {
    const std::string tool = dir / "png_tool.py", list = dir / "commands.txt";
    test::WriteAll(tool, std::vector<uint8_t>(kPngTool, kPngTool + std::strlen(kPngTool)));
    std::string text;
    for (const auto& c : commands) text += c + "\n";
    test::WriteAll(list, std::vector<uint8_t>(text.begin(), text.end()));
    int status = 0;
    auto out = test::RunCapture("/usr/bin/python3 " + test::Quote(tool) + " " + test::Quote(list) + " 2>&1", status);
    if (status == 0) return "";
    return "png tool failed (" + std::to_string(status) + "): " + std::string(out.begin(), out.end());
}

// Lines of the description the decode command wrote ("mode RGB", "text Title=Hello", "first16 256").
std::vector<std::string> PillowInfo(const std::string& file) {
    std::vector<std::string> lines;
    std::string cur;
    for (uint8_t c : test::ReadAll(file + ".info")) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += char(c);
        }
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The tool's sample rule and palette, for checks that need no decoder.
int Sample(int x, int y, int c, int maxv) { return (x * 37 + y * 91 + c * 53 + x * y * 7 + (x ^ y) * 13) % (maxv + 1); }
TRGB ToolPalette(int i) { return Rgb((i * 67 + 13) % 256, (i * 131 + 7) % 256, (i * 29 + 200) % 256); }

// First differing pixel, for a readable failure.
std::string FirstDifference(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref, int width) {
    if (ours.size() != ref.size())
        return "sizes differ: " + std::to_string(ours.size()) + " vs " + std::to_string(ref.size());
    for (size_t i = 0; i < ours.size(); i += 4)
        if (std::memcmp(&ours[i], &ref[i], 4) != 0) {
            auto s = [](const uint8_t* p) {
                return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
                       std::to_string(p[3]) + ")";
            };
            const size_t px = i / 4;
            return "pixel (" + std::to_string(px % width) + "," + std::to_string(px / width) + "): ours " + s(&ours[i]) +
                   " reference " + s(&ref[i]);
        }
    return "";
}

// IHDR fields of a file: depth, colour type, interlace.
struct Ihdr {
    int depth = -1, colourType = -1, interlace = -1;
};
Ihdr ParseIhdr(const std::vector<uint8_t>& f) {
    Ihdr h;
    if (f.size() >= 29) h = {f[24], f[25], f[28]};
    return h;
}

// Data of every chunk of a type, concatenated (all IDAT chunks form one zlib stream).
std::vector<uint8_t> ChunkData(const std::vector<uint8_t>& f, const char* type) {
    std::vector<uint8_t> out;
    size_t pos = 8;
    while (pos + 12 <= f.size()) {
        const size_t len = (size_t(f[pos]) << 24) | (size_t(f[pos + 1]) << 16) | (size_t(f[pos + 2]) << 8) | f[pos + 3];
        if (pos + 12 + len > f.size()) break;
        if (std::memcmp(&f[pos + 4], type, 4) == 0) out.insert(out.end(), f.begin() + long(pos + 8), f.begin() + long(pos + 8 + len));
        pos += 12 + len;
    }
    return out;
}
bool HasChunk(const std::vector<uint8_t>& f, const char* type) {
    size_t pos = 8;
    while (pos + 12 <= f.size()) {
        const size_t len = (size_t(f[pos]) << 24) | (size_t(f[pos + 1]) << 16) | (size_t(f[pos + 2]) << 8) | f[pos + 3];
        if (std::memcmp(&f[pos + 4], type, 4) == 0) return true;
        pos += 12 + len;
    }
    return false;
}

Loaded LoadFile(const std::string& name, bool native = false) {
    return test::LoadFile(name, [&](TImgIOParams& p) { p.IsNativePixelFormat = native; });
}

Loaded LoadBytes(const std::vector<uint8_t>& bytes) { return test::LoadBytes(iftPNG, bytes); }

// ---------------------------------------------------------------------------------------------------
// Reading

struct ReadCase {
    const char* name;
    int w, h, colourType, depth;
    bool interlaced;
    int paletteEntries;
    const char* trns;  // "-" none
    const char* rule;  // how the reference applies the transparency chunk (see the tool)
    TPixelFormat format;
    bool alpha;
};

const ReadCase kReadCases[] = {
    {"grey1", 13, 11, 0, 1, false, 0, "-", "pillow", px1g, false},
    {"grey1_trns_ignored", 13, 11, 0, 1, false, 0, "1", "ignore", px1g, false},
    {"grey2_trns", 13, 11, 0, 2, false, 0, "2", "grey", px24RGB, true},
    {"grey4", 13, 11, 0, 4, false, 0, "-", "pillow", px24RGB, false},
    {"grey4_trns", 13, 11, 0, 4, false, 0, "5", "grey", px24RGB, true},
    {"grey8", 13, 11, 0, 8, false, 0, "-", "pillow", px24RGB, false},
    {"grey8_trns_ignored", 13, 11, 0, 8, false, 0, "77", "ignore", px24RGB, false},
    {"grey16", 13, 11, 0, 16, false, 0, "-", "pillow", px24RGB, false},
    {"grey16_trns_ignored", 13, 11, 0, 16, false, 0, "1000", "ignore", px24RGB, false},
    {"greyalpha8", 13, 11, 4, 8, false, 0, "-", "pillow", px24RGB, true},
    {"greyalpha16", 13, 11, 4, 16, false, 0, "-", "pillow", px24RGB, true},
    {"rgb8", 13, 11, 2, 8, false, 0, "-", "pillow", px24RGB, false},
    {"rgb8_trns_ignored", 13, 11, 2, 8, false, 0, "1,2,3", "ignore", px24RGB, false},
    {"rgb16", 13, 11, 2, 16, false, 0, "-", "pillow", px24RGB, false},
    {"rgba8", 13, 11, 6, 8, false, 0, "-", "pillow", px24RGB, true},
    {"rgba16", 13, 11, 6, 16, false, 0, "-", "pillow", px24RGB, true},
    {"pal1", 13, 11, 3, 1, false, 2, "-", "pillow", px24RGB, false},
    {"pal1_trns_ignored", 13, 11, 3, 1, false, 2, "0", "ignore", px24RGB, false},
    {"pal2_trns", 13, 11, 3, 2, false, 4, "0,128", "pillow", px24RGB, true},
    {"pal4", 13, 11, 3, 4, false, 16, "-", "pillow", px24RGB, false},
    {"pal4_trns", 13, 11, 3, 4, false, 16, "0,64,200", "pillow", px24RGB, true},
    {"pal8", 13, 11, 3, 8, false, 256, "-", "pillow", px24RGB, false},
    {"pal8_trns", 13, 11, 3, 8, false, 200, "10,20,30,0,255,128", "pillow", px24RGB, true},
    {"grey1_interlaced", 13, 11, 0, 1, true, 0, "-", "pillow", px1g, false},
    {"grey2_interlaced", 13, 11, 0, 2, true, 0, "-", "pillow", px24RGB, false},
    {"greyalpha8_interlaced", 13, 11, 4, 8, true, 0, "-", "pillow", px24RGB, true},
    {"rgb8_interlaced", 13, 11, 2, 8, true, 0, "-", "pillow", px24RGB, false},
    {"rgba16_interlaced", 13, 11, 6, 16, true, 0, "-", "pillow", px24RGB, true},
    {"pal1_interlaced", 13, 11, 3, 1, true, 2, "-", "pillow", px24RGB, false},
    {"pal4_trns_interlaced", 13, 11, 3, 4, true, 16, "0,64,200", "pillow", px24RGB, true},
    {"rgb8_interlaced_1x1", 1, 1, 2, 8, true, 0, "-", "pillow", px24RGB, false},
    {"rgba8_interlaced_3x2", 3, 2, 6, 8, true, 0, "-", "pillow", px24RGB, true},
};

std::string MakeCommand(const std::string& path, const ReadCase& c, const std::string& extra = "") {
    return "make " + path + " " + std::to_string(c.w) + " " + std::to_string(c.h) + " " + std::to_string(c.colourType) +
           " " + std::to_string(c.depth) + " " + (c.interlaced ? "1" : "0") + " " + std::to_string(c.paletteEntries) +
           " " + c.trns + (extra.empty() ? "" : " " + extra);
}

TEST(PngRead, EveryColourTypeAndDepthDecodesAsPillowDoes) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    std::vector<std::string> cmds;
    for (const ReadCase& c : kReadCases) {
        const std::string f = dir / (std::string(c.name) + ".png");
        cmds.push_back(MakeCommand(f, c));
        cmds.push_back("decode " + f + " " + c.rule + " " + std::to_string(c.depth));
    }
    ASSERT_EQ(RunPngTool(dir, cmds), "");

    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        const std::string f = dir / (std::string(c.name) + ".png");
        Loaded l = LoadFile(f);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.img().PixelFormat(), c.format);
        EXPECT_EQ(l.img().HasAlphaChannel(), c.alpha);
        if (c.alpha) {
            EXPECT_FALSE(l.img().AlphaChannelIfAny()->Full());
        }
        EXPECT_EQ(l.params().FileType, iftPNG);
        EXPECT_EQ(l.params().Width, c.w);
        EXPECT_EQ(l.params().Height, c.h);
        EXPECT_EQ(l.params().BitsPerSample, c.depth);
        const int spp[] = {1, 0, 3, 1, 2, 0, 4};
        EXPECT_EQ(l.params().SamplesPerPixel, spp[c.colourType]);
        EXPECT_EQ(l.params().ColorMapCount(), c.paletteEntries);
        EXPECT_EQ(l.params().PngInterlaced, c.interlaced);
        EXPECT_EQ(l.params().DpiX, 300);  // no resolution chunk
        EXPECT_EQ(FirstDifference(RgbaBytes(l.img()), test::ReadAll(f + ".rgba"), c.w), "");
    }
}

TEST(PngRead, NativeModeKeepsGreyAndPaletteSamples) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");  // the tool that writes the files needs only Python
    ScratchDir dir;
    const ReadCase grey8{"g8", 9, 7, 0, 8, false, 0, "-", "", px8g, false};
    const ReadCase grey16{"g16", 9, 7, 0, 16, true, 0, "-", "", px16g, false};
    const ReadCase pal8{"p8", 9, 7, 3, 8, false, 200, "0,0", "", px8p, false};
    const ReadCase pal4{"p4", 9, 7, 3, 4, false, 16, "-", "", px24RGB, false};  // native needs depth 8 or 16
    const ReadCase rgb8{"rgb", 9, 7, 2, 8, false, 0, "-", "", px24RGB, false};
    std::vector<std::string> cmds;
    for (const ReadCase* c : {&grey8, &grey16, &pal8, &pal4, &rgb8}) cmds.push_back(MakeCommand(dir / c->name, *c));
    ASSERT_EQ(RunPngTool(dir, cmds), "");

    for (const ReadCase* c : {&grey8, &grey16, &pal8, &pal4, &rgb8}) {
        SCOPED_TRACE(c->name);
        Loaded l;
        l.params().IsNativePixelFormat = true;
        l.io->LoadFromFilePNG(dir / c->name);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().PixelFormat(), c->format);
        EXPECT_FALSE(l.img().HasAlphaChannel());  // native palette: the transparency chunk is not applied
        for (int y = 0; y < c->h; ++y)
            for (int x = 0; x < c->w; ++x) {
                if (c->format == px8g) {
                    EXPECT_EQ(l.img().GetByte(x, y), Sample(x, y, 0, 255));
                }
                if (c->format == px16g) {
                    EXPECT_EQ(l.img().GetWord(x, y), Sample(x, y, 0, 65535));
                }
                if (c->format == px8p) {
                    EXPECT_EQ(l.img().GetByte(x, y), Sample(x, y, 0, 199));
                    EXPECT_EQ(l.img().PaletteEntry(l.img().GetByte(x, y)), ToolPalette(Sample(x, y, 0, 199)));
                }
            }
        if (c->format == px8p) {
            EXPECT_EQ(l.img().PaletteLength(), 256);
            EXPECT_EQ(l.img().PaletteEntry(200), TRGB{});  // entries the file does not have are black
        }
    }
}

TEST(PngRead, InterlacedProgressReachesHundredOnlyAfterTheSeventhPass) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const ReadCase c{"i", 13, 11, 6, 8, true, 0, "-", "", px24RGB, true};
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(dir / "i.png", c)}), "");
    Loaded l;
    std::vector<int> seen;
    l.io->OnProgress = [&](TImgIO*, int p) { seen.push_back(p); };
    l.io->LoadFromFile(dir / "i.png");
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    ASSERT_GE(seen.size(), size_t(7 * 11));
    EXPECT_EQ(seen[10], 11 * 100 / 77);  // the first pass's rows are a seventh of the work
    EXPECT_EQ(seen[7 * 11 - 2], (7 * 11 - 1) * 100 / 77);
    EXPECT_EQ(seen[7 * 11 - 1], 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(PngRead, ResolutionAndText) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const ReadCase c{"t", 5, 4, 2, 8, false, 0, "-", "", px24RGB, false};
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(dir / "dpi72.png", c, "phys=2835x2835"),
                               MakeCommand(dir / "dpi96x150.png", c, "phys=3780x5906"),
                               MakeCommand(dir / "text.png", c,
                                           "text=Title:Hello ztxt=Comment:zipped_words itxt=Description:plain_itxt "
                                           "after=After:behind_the_image")}),
              "");
    Loaded a = LoadFile(dir / "dpi72.png");
    EXPECT_EQ(a.params().DpiX, 72);
    EXPECT_EQ(a.params().DpiY, 72);
    Loaded b = LoadFile(dir / "dpi96x150.png");
    EXPECT_EQ(b.params().DpiX, 96);
    EXPECT_EQ(b.params().DpiY, 150);

    Loaded t = LoadFile(dir / "text.png");
    ASSERT_FALSE(t.io->Aborting) << t.io->AbortReason;
    EXPECT_EQ(t.params().PngTextKeys, (std::vector<std::string>{"Title", "Comment", "Description", "After"}));
    EXPECT_EQ(t.params().PngTextValues,
              (std::vector<std::string>{"Hello", "zipped_words", "plain_itxt", "behind_the_image"}));
    // The next load starts with no text.
    t.io->LoadFromFile(dir / "dpi72.png");
    EXPECT_TRUE(t.params().PngTextKeys.empty());
    EXPECT_TRUE(t.params().PngTextValues.empty());
}

TEST(PngRead, TruncatedFileIsPartlyDecodedAndAborts) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    // Noisy rows in small IDAT chunks, so the rows before the cut can be decoded.
    const ReadCase c{"t", 64, 64, 2, 8, false, 0, "-", "", px24RGB, false};
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(dir / "full.png", c, "piece=256")}), "");
    const auto full = test::ReadAll(dir / "full.png");
    Loaded whole = LoadBytes(full);
    ASSERT_FALSE(whole.io->Aborting) << whole.io->AbortReason;

    for (size_t cut : {full.size() / 2, full.size() - 13, full.size() - 1}) {
        SCOPED_TRACE(cut);
        Loaded part = LoadBytes(std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
        EXPECT_TRUE(part.io->Aborting);
        EXPECT_NE(part.io->AbortReason.find("cut short"), std::string::npos) << part.io->AbortReason;
        ASSERT_EQ(part.img().Width(), 64);
        ASSERT_EQ(part.img().Height(), 64);
        EXPECT_EQ(std::memcmp(part.img().Scanline(0), whole.img().Scanline(0), 64 * 3), 0);
        if (cut == full.size() / 2) {
            const uint8_t* last = part.img().Scanline(63);
            EXPECT_TRUE(std::all_of(last, last + 64 * 3, [](uint8_t v) { return v == 0; }));
        } else {
            // Cut after the image data: every row arrived.
            EXPECT_EQ(std::memcmp(part.img().Scanline(63), whole.img().Scanline(63), 64 * 3), 0);
        }
    }
}

TEST(PngRead, DamagedAndOversizedFilesAbortWithAReason) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const ReadCase c{"t", 13, 11, 2, 8, false, 0, "-", "", px24RGB, false};
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(dir / "ok.png", c)}), "");
    const auto ok = test::ReadAll(dir / "ok.png");

    auto expectFail = [](const std::vector<uint8_t>& bytes, const std::string& reasonPart) {
        Loaded l = LoadBytes(bytes);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(reasonPart), std::string::npos) << l.io->AbortReason;
        EXPECT_TRUE(l.img().IsEmpty());
    };
    {
        SCOPED_TRACE("not a PNG");
        auto bytes = ok;
        bytes[1] = 'Q';
        expectFail(bytes, "not a PNG file");
        expectFail({}, "not a PNG file");
    }
    {
        SCOPED_TRACE("header CRC");
        auto bytes = ok;
        bytes[20] ^= 1;  // a byte of the width
        expectFail(bytes, "PNG error");
    }
    {
        SCOPED_TRACE("width of 2^31 - 1 with a valid CRC");
        auto bytes = ok;
        const uint8_t w[4] = {0x7f, 0xff, 0xff, 0xff};
        std::memcpy(&bytes[16], w, 4);
        const uint32_t crc = uint32_t(crc32(0, &bytes[12], 17));
        const uint8_t cb[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        std::memcpy(&bytes[29], cb, 4);
        expectFail(bytes, "PNG error");
    }
    {
        SCOPED_TRACE("over the pixel limit");
        const int64_t before = MaxImagePixels();
        SetMaxImagePixels(13 * 11 - 1);
        expectFail(ok, "limit");
        SetMaxImagePixels(before);
    }
}

// ---------------------------------------------------------------------------------------------------
// Writing

// Writes the container with the given parameters; the file name of the result.
std::string SaveWith(TImgIO& io, const std::string& name) {
    io.SaveToFile(name);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    return name;
}

void Pattern(TImgBitmap& img, int w, int h, int colours) {
    test::FillRGB(img, w, h, [&](int x, int y) { return ToolPalette((x / 2 + 3 * y) % colours); });
}

struct WriteCase {
    const char* name;
    int spp, bps;
    bool interlaced;
    int depth, colourType;  // expected in the file
    std::function<void(TImgBitmap&)> make;
    std::function<std::vector<uint8_t>(const TImgBitmap&)> expected;  // RGBA Pillow must see
};

// A px24RGB image with alpha values 0, 100 and 255 in turn.
void WithAlpha(TImgBitmap& img) {
    Pattern(img, 11, 7, 12);
    TImgBitmap* a = img.AlphaChannel();
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) a->SetByte(x, y, uint8_t((x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 100 : 255));
    a->SetFull(false);
}

const TRGB kBackground = Rgb(10, 20, 30);

TEST(PngWrite, OurFilesOpenInPillowAndImageMagickWithTheExpectedPixelsAndColourType) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    auto same = [](const TImgBitmap& img) { return RgbaBytes(img); };
    auto grey = [](TImgBitmap& img) {
        test::FillRGB(img, 11, 7, [](int x, int y) {
            const int g = (x * 23 + y * 37) % 256;
            return Rgb(g, g, g);
        });
    };
    const WriteCase cases[] = {
        {"rgb", 3, 8, false, 8, 2, [](TImgBitmap& img) { Pattern(img, 11, 7, 12); }, same},
        {"rgb_interlaced", 3, 8, true, 8, 2, [](TImgBitmap& img) { Pattern(img, 11, 7, 12); }, same},
        {"rgba", 3, 8, false, 8, 6, WithAlpha, same},
        {"rgba_interlaced", 4, 8, true, 8, 6, WithAlpha, same},
        {"grey8_from_rgb", 1, 8, false, 8, 0, grey, same},
        {"grey8_from_px8g", 1, 8, false, 8, 0,
         [&](TImgBitmap& img) {
             grey(img);
             img.SetPixelFormat(px8g);
         },
         same},
        {"grey16_from_rgb", 1, 16, false, 16, 0, grey, same},
        {"grey16_from_px16g", 1, 16, true, 16, 0,
         [&](TImgBitmap& img) {
             grey(img);
             img.SetPixelFormat(px16g);
         },
         same},
        {"palette", 1, 8, false, 8, 3, [](TImgBitmap& img) { Pattern(img, 11, 7, 12); }, same},
        {"palette_interlaced", 1, 8, true, 8, 3, [](TImgBitmap& img) { Pattern(img, 11, 7, 12); }, same},
        {"palette_from_px8p", 1, 8, false, 8, 3,
         [](TImgBitmap& img) {
             img.Allocate(11, 7, px8p);
             for (int i = 0; i < 256; ++i) img.SetPaletteEntry(i, ToolPalette(255 - i));
             for (int y = 0; y < 7; ++y)
                 for (int x = 0; x < 11; ++x) img.SetByte(x, y, uint8_t(x * 20 + y));
         },
         same},
        {"palette_transparent", 1, 4, false, 8, 3, WithAlpha,
         [](const TImgBitmap& img) {
             auto px = RgbaBytes(img);
             for (size_t i = 0; i < px.size(); i += 4)
                 if (px[i + 3] != 255) px[i] = kBackground.r, px[i + 1] = kBackground.g, px[i + 2] = kBackground.b, px[i + 3] = 0;
             return px;
         }},
        {"palette_transparent_from_px8p", 1, 8, false, 8, 3,
         [](TImgBitmap& img) {
             WithAlpha(img);
             img.SetPixelFormat(px8p);
         },
         [](const TImgBitmap& img) {
             auto px = RgbaBytes(img);
             for (size_t i = 0; i < px.size(); i += 4)
                 if (px[i + 3] != 255) px[i] = kBackground.r, px[i + 1] = kBackground.g, px[i + 2] = kBackground.b, px[i + 3] = 0;
             return px;
         }},
        {"onebit_px1g", 1, 1, false, 1, 0,
         [](TImgBitmap& img) {
             img.Allocate(13, 5, px1g);
             for (int y = 0; y < 5; ++y)
                 for (int x = 0; x < 13; ++x) img.SetBit(x, y, (x * 3 + y) % 4 == 0);
         },
         same},
        {"onebit_two_colours", 1, 1, false, 1, 0,
         [](TImgBitmap& img) {
             // Navy is the darker of the two (grey 10 against 53): it becomes black, red white.
             test::FillRGB(img, 13, 5, [](int x, int y) { return (x + y) % 3 ? Rgb(255, 0, 0) : Rgb(0, 0, 128); });
         },
         [](const TImgBitmap& img) {
             auto px = RgbaBytes(img);
             for (size_t i = 0; i < px.size(); i += 4) std::memset(&px[i], px[i] == 255 ? 255 : 0, 3);
             return px;
         }},
        {"onebit_rgb_output", 3, 1, false, 8, 2,
         [](TImgBitmap& img) { test::FillRGB(img, 13, 5, [](int x, int y) { return (x + y) % 3 ? Rgb(255, 0, 0) : Rgb(0, 0, 128); }); },
         [](const TImgBitmap& img) {
             auto px = RgbaBytes(img);
             for (size_t i = 0; i < px.size(); i += 4) std::memset(&px[i], px[i] == 255 ? 255 : 0, 3);
             return px;
         }},
    };

    ScratchDir dir;
    std::vector<std::string> cmds;
    std::vector<std::vector<uint8_t>> expected;
    std::vector<int> widths;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TImgIO io;
        c.make(*io.AttachedImgBitmap());
        io.Params.SamplesPerPixel = c.spp;
        io.Params.BitsPerSample = c.bps;
        io.Params.PngInterlaced = c.interlaced;
        io.Params.PngBackground = kBackground;
        const std::string f = SaveWith(io, dir / (std::string(c.name) + ".png"));
        expected.push_back(c.expected(*io.AttachedImgBitmap()));
        widths.push_back(io.AttachedImgBitmap()->Width());
        cmds.push_back("decode " + f + " pillow " + std::to_string(c.depth));
        const Ihdr h = ParseIhdr(test::ReadAll(f));
        EXPECT_EQ(h.depth, c.depth);
        EXPECT_EQ(h.colourType, c.colourType);
        EXPECT_EQ(h.interlace, c.interlaced ? 1 : 0);
        if (c.bps == 4) {  // a one-channel depth other than 1, 8, 16
            EXPECT_EQ(io.Params.BitsPerSample, 8);
        }
    }
    ASSERT_EQ(RunPngTool(dir, cmds), "");

    std::vector<std::string> files;
    for (const WriteCase& c : cases) files.push_back(dir / (std::string(c.name) + ".png"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(FirstDifference(test::ReadAll(files[i] + ".rgba"), expected[i], widths[i]), "");
        // ImageMagick sees the same colours (the colour under a transparent pixel included).
        int status = 0;
        const auto im = test::DecodeWithImageMagick(files[i], status);
        ASSERT_EQ(status, 0);
        std::vector<uint8_t> rgb;
        for (size_t k = 0; k < expected[i].size(); k += 4) rgb.insert(rgb.end(), &expected[i][k], &expected[i][k] + 3);
        // A 16-bit sample is the 8-bit value times 256, which ImageMagick scales back by 255 / 65535.
        ASSERT_EQ(im.size(), rgb.size());
        const int tolerance = cases[i].depth == 16 ? 1 : 0;
        for (size_t k = 0; k < rgb.size(); ++k)
            if (std::abs(int(im[k]) - int(rgb[k])) > tolerance) {
                ADD_FAILURE() << "ImageMagick byte " << k << ": " << int(im[k]) << " vs " << int(rgb[k]);
                break;
            }
    }
    // Sixteen-bit grey samples are the 8-bit value times 256.
    const auto info = PillowInfo(dir / "grey16_from_rgb.png");
    EXPECT_TRUE(HasLine(info, "first16 " + std::to_string(((0 * 23 + 0 * 37) % 256) * 256)));
    // The transparent entry is entry 0 and only it.
    const auto tp = test::ReadAll(dir / "palette_transparent.png");
    EXPECT_EQ(ChunkData(tp, "tRNS"), (std::vector<uint8_t>{0}));
    const auto plte = ChunkData(tp, "PLTE");
    ASSERT_EQ(plte.size(), 256u * 3);
    EXPECT_EQ(std::vector<uint8_t>(plte.begin(), plte.begin() + 3), (std::vector<uint8_t>{10, 20, 30}));
}

// What the last load left in the parameters decides the next save.
TEST(PngWrite, TheDepthTheLastLoadLeftSteersTheSave) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    struct Case {
        ReadCase source;
        int depth, colourType, interlace, bpsAfter;
        bool hasTrns;
    };
    const Case cases[] = {
        // A 4-bit palette with transparency: 8-bit palette, 255 colours after the transparent entry 0.
        {{"pal4_trns", 13, 11, 3, 4, false, 16, "0,64,200", "", px24RGB, true}, 8, 3, 0, 8, true},
        {{"pal8", 13, 11, 3, 8, false, 256, "-", "", px24RGB, false}, 8, 3, 0, 8, false},
        {{"rgba8", 13, 11, 6, 8, false, 0, "-", "", px24RGB, true}, 8, 6, 0, 8, false},
        {{"rgb16", 13, 11, 2, 16, false, 0, "-", "", px24RGB, false}, 8, 2, 0, 16, false},
        {{"rgb8_interlaced", 13, 11, 2, 8, true, 0, "-", "", px24RGB, false}, 8, 2, 1, 8, false},
        {{"grey8", 13, 11, 0, 8, false, 0, "-", "", px24RGB, false}, 8, 0, 0, 8, false},
        {{"grey16", 13, 11, 0, 16, false, 0, "-", "", px24RGB, false}, 16, 0, 0, 16, false},
        {{"grey1", 13, 11, 0, 1, false, 0, "-", "", px1g, false}, 1, 0, 0, 1, false},
        // Two palette colours at one bit: written as 1-bit grey, the darker colour black.
        {{"pal1", 13, 11, 3, 1, false, 2, "-", "", px24RGB, false}, 1, 0, 0, 1, false},
    };
    ScratchDir dir;
    std::vector<std::string> cmds;
    for (const Case& c : cases) cmds.push_back(MakeCommand(dir / (std::string(c.source.name) + ".png"), c.source));
    ASSERT_EQ(RunPngTool(dir, cmds), "");

    cmds.clear();
    std::vector<std::vector<uint8_t>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.name);
        Loaded l = LoadFile(dir / (std::string(c.source.name) + ".png"));
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        auto px = RgbaBytes(l.img());
        const TRGB bg = l.params().PngBackground;
        for (size_t i = 0; i < px.size(); i += 4) {
            if (c.hasTrns && px[i + 3] != 255) px[i] = bg.r, px[i + 1] = bg.g, px[i + 2] = bg.b, px[i + 3] = 0;
            if (c.depth == 1) std::memset(&px[i], px[i] == ToolPalette(1).r || px[i] == 255 ? 255 : 0, 3);
        }
        expected.push_back(px);
        const std::string out = dir / (std::string(c.source.name) + "_out.png");
        SaveWith(*l.io, out);
        const auto bytes = test::ReadAll(out);
        const Ihdr h = ParseIhdr(bytes);
        EXPECT_EQ(h.depth, c.depth);
        EXPECT_EQ(h.colourType, c.colourType);
        EXPECT_EQ(h.interlace, c.interlace);
        EXPECT_EQ(HasChunk(bytes, "tRNS"), c.hasTrns);
        EXPECT_EQ(l.params().BitsPerSample, c.bpsAfter);
        if (c.hasTrns) {
            EXPECT_EQ(ChunkData(bytes, "PLTE").size(), 256u * 3);
        }
        cmds.push_back("decode " + out + " pillow " + std::to_string(c.depth));
    }
    ASSERT_EQ(RunPngTool(dir, cmds), "");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].source.name);
        EXPECT_EQ(FirstDifference(test::ReadAll(dir / (std::string(cases[i].source.name) + "_out.png.rgba")), expected[i], 13), "");
    }
}

TEST(PngWrite, ResolutionTextFiltersAndLevel) {
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 9, 6, 12);
    io.Params.DpiX = 72;
    io.Params.DpiY = 96;
    io.Params.PngBackground = Rgb(10, 20, 30);
    // A keyword with nothing printable would make libpng refuse the file: that pair is left out.
    io.Params.PngTextKeys = {"Title", "", "Author", "Unpaired"};
    io.Params.PngTextValues = {"Hello", "dropped", "h8"};
    TMemoryStream s;
    io.SaveToStreamPNG(s);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    const auto f = s.Data();
    EXPECT_EQ(ChunkData(f, "pHYs"), (std::vector<uint8_t>{0, 0, 0x0b, 0x13, 0, 0, 0x0e, 0xc4, 1}));  // 2835, 3780
    EXPECT_EQ(ChunkData(f, "bKGD"), (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
    const auto text = ChunkData(f, "tEXt");
    const std::string expectedText = std::string("Title\0Hello", 11) + std::string("Author\0h8", 9);
    EXPECT_EQ(std::string(text.begin(), text.end()), expectedText);

    Loaded back = LoadBytes(f);
    EXPECT_EQ(back.params().DpiX, 72);
    EXPECT_EQ(back.params().DpiY, 96);
    EXPECT_EQ(back.params().PngTextKeys, (std::vector<std::string>{"Title", "Author"}));

    // Filter 0 none, 1 sub, 2 Paeth (filter-type bytes 0, 1, 4 on every row); the level shows in the zlib
    // header's level bits (5 -> 1, 9 -> 3, 0 -> 0).
    struct FilterCase {
        int filter, level, rowByte, levelBits;
    };
    for (const FilterCase fc : {FilterCase{0, 5, 0, 1}, FilterCase{1, 9, 1, 3}, FilterCase{2, 0, 4, 0}}) {
        SCOPED_TRACE(fc.filter);
        io.Params.PngFilter = fc.filter;
        io.Params.PngCompression = fc.level;
        TMemoryStream out;
        io.SaveToStreamPNG(out);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        const auto idat = ChunkData(out.Data(), "IDAT");
        ASSERT_GE(idat.size(), 2u);
        EXPECT_EQ(idat[1] >> 6, fc.levelBits);
        std::vector<uint8_t> raw(6 * (1 + 9 * 3));
        uLongf len = uLongf(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &len, idat.data(), uLong(idat.size())), Z_OK);
        ASSERT_EQ(len, raw.size());
        for (int y = 0; y < 6; ++y) EXPECT_EQ(raw[size_t(y) * 28], fc.rowByte) << "row " << y;
        Loaded again = LoadBytes(out.Data());
        EXPECT_EQ(RgbaBytes(again.img()), RgbaBytes(*io.AttachedImgBitmap()));
    }
}

TEST(PngWrite, LibraryErrorsRaiseAndShortWritesAbort) {
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 9, 6, 12);
    // One 16-bit channel of a colour image asks for a 16-bit palette, which PNG does not have.
    io.Params.SamplesPerPixel = 1;
    io.Params.BitsPerSample = 16;
    TMemoryStream s;
    try {
        io.SaveToStreamPNG(s);
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("PNG error"), std::string::npos) << io.AbortReason;

    // A stream that takes only its first 100 bytes.
    struct ShortStream : TMemoryStream {
        int64_t Write(const void* buf, int64_t n) override {
            const int64_t room = std::max<int64_t>(0, std::min<int64_t>(n, 100 - Position()));
            return TMemoryStream::Write(buf, room);
        }
    } shortStream;
    io.Params.SamplesPerPixel = 3;
    io.Params.BitsPerSample = 8;
    io.Params.PngCompression = 0;
    EXPECT_NO_THROW(io.SaveToStreamPNG(shortStream));
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("write error"), std::string::npos) << io.AbortReason;

    // An empty image is not written.
    TImgIO empty;
    EXPECT_THROW(empty.SaveToStreamPNG(s), Error);
}

TEST(PngWrite, SaveNeverChangesTheContainer) {
    TImgIO io;
    WithAlpha(*io.AttachedImgBitmap());
    io.AttachedImgBitmap()->SetPixelFormat(px8p);
    ASSERT_TRUE(io.AttachedImgBitmap()->HasAlphaChannel());
    const auto before = RgbaBytes(*io.AttachedImgBitmap());
    for (int spp : {1, 3}) {
        io.Params.SamplesPerPixel = spp;
        TMemoryStream s;
        io.SaveToStreamPNG(s);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        EXPECT_EQ(RgbaBytes(*io.AttachedImgBitmap()), before);
        EXPECT_EQ(io.AttachedImgBitmap()->PixelFormat(), px8p);
    }
}

// A 1-bit PNG orders two colours by brightness truncated to a whole number (GIF rounds it); equal
// brightness leaves the first colour met black.
TEST(PngWrite, OneBitOrdersTwoColoursByTruncatedBrightness) {
    struct Case {
        const char* what;
        TRGB first, second;  // first is the colour met first
        bool firstBlack;
    };
    // Brightness (21 R + 71 G + 8 B) / 100: blue 6 is 0.48, blue 12 is 0.96, blue 18 is 1.44.
    const Case cases[] = {
        {"0.96 against 0.48: equal once truncated", Rgb(0, 0, 12), Rgb(0, 0, 6), true},
        {"0.48 against 0.96", Rgb(0, 0, 6), Rgb(0, 0, 12), true},
        {"1.44 against 0.96: the second is darker once truncated", Rgb(0, 0, 18), Rgb(0, 0, 12), false},
        {"0.96 against 1.44", Rgb(0, 0, 12), Rgb(0, 0, 18), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIO io;
        const TImgBitmap& img = *io.AttachedImgBitmap();
        test::FillRGB(*io.AttachedImgBitmap(), 9, 4, [&](int x, int y) { return (x + y) % 3 ? c.second : c.first; });
        io.Params.SamplesPerPixel = 1;
        io.Params.BitsPerSample = 1;
        TMemoryStream s;
        io.SaveToStreamPNG(s);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        s.Seek(0);
        TImgIO back;
        back.LoadFromStreamPNG(s);
        ASSERT_FALSE(back.Aborting) << back.AbortReason;
        const TImgBitmap& bits = *back.AttachedImgBitmap();
        ASSERT_EQ(bits.PixelFormat(), px1g);
        const TRGB black = c.firstBlack ? c.first : c.second;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 9; ++x) EXPECT_EQ(bits.GetBit(x, y), img.GetRGB(x, y) != black) << x << "," << y;
    }
}

}  // namespace
}  // namespace tvx
