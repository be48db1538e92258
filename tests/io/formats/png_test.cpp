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
#include "processing/img_proc.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"
#include "io/formats/png_params.h"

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
# options: piece=N (IDAT chunks of N bytes), phys=XxY, text=K:V, ztxt=K:V, itxt=K:V, after=K:V,
# intl=K:LANGUAGE:TRANSLATED_KEY:V (an iTXt chunk with all its fields)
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
    if 'intl' in o:
        k, lang, tkey, t = o['intl'].split(':', 3)
        out += chunk(b'iTXt', k.encode('latin-1') + b'\0\0\0' + lang.encode('ascii') + b'\0' + tkey.encode('utf-8') +
                     b'\0' + t.encode('utf-8'))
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
# RULE for transparency: pillow (as Pillow applies it), ignore (none), grey (grey, the key compared at
# the file's depth), magick (the alpha as ImageMagick decodes it: Pillow compares a 16-bit RGB key with
# 8-bit samples; the colours as Pillow reduces them, by the upper byte).
def decode(path, rule, depth):
    from PIL import Image
    im = Image.open(path)
    im.load()
    info = ['mode %s' % im.mode, 'size %d %d' % im.size]
    if 'dpi' in im.info: info.append('dpi %.3f %.3f' % im.info['dpi'])
    for k, v in getattr(im, 'text', {}).items():
        info.append('text %s=%s' % (k, v))
        if hasattr(v, 'lang'): info.append('intl %s=%s:%s' % (k, v.lang, v.tkey))
    t = im.info.get('transparency')
    base = im
    keyed16 = None
    if im.mode in ('I', 'I;16', 'I;16B'):
        vals = list(im.getdata())
        info.append('first16 %d' % vals[0])
        base = Image.new('L', im.size)
        base.putdata([v >> 8 for v in vals])
        if rule == 'grey' and t is not None: keyed16 = [v == t for v in vals]
    elif rule != 'pillow':
        base.info.pop('transparency', None)
    rgba = base.convert('RGBA')
    if rule == 'magick':
        import subprocess
        magick = subprocess.run(['/usr/bin/convert', path, '-depth', '8', 'rgba:-'], check=True, capture_output=True)
        rgba.putalpha(Image.frombytes('RGBA', im.size, magick.stdout).getchannel('A'))
    elif keyed16 is not None:
        rgba.putdata([(r, g, b, 0 if k else a) for (r, g, b, a), k in zip(rgba.getdata(), keyed16)])
    elif rule == 'grey' and t is not None:
        scale = 255 // ((1 << depth) - 1)
        rgba.putdata([(r, g, b, 0 if r == t * scale else a) for (r, g, b, a) in rgba.getdata()])
    open(path + '.rgba', 'wb').write(rgba.tobytes())
    open(path + '.info', 'w', encoding='utf-8').write('\n'.join(info) + '\n')

# latin1 PATH KEY VALUE: a tEXt chunk with the value in Latin-1, added before the file's end chunk.
def latin1(path, key, value):
    data = open(path, 'rb').read()
    added = chunk(b'tEXt', key.encode('latin-1') + b'\0' + value.encode('latin-1'))
    open(path, 'wb').write(data[:-12] + added + data[-12:])

for line in open(sys.argv[1], encoding='utf-8'):
    a = line.split()
    if not a: continue
    if a[0] == 'make': make(a[1], *[int(v) for v in a[2:8]], a[8], a[9:])
    elif a[0] == 'decode': decode(a[1], a[2], int(a[3]))
    elif a[0] == 'latin1': latin1(a[1], a[2], a[3])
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
    {"grey1_trns", 13, 11, 0, 1, false, 0, "1", "grey", px24RGB, true},
    {"grey2_trns", 13, 11, 0, 2, false, 0, "2", "grey", px24RGB, true},
    {"grey4", 13, 11, 0, 4, false, 0, "-", "pillow", px24RGB, false},
    {"grey4_trns", 13, 11, 0, 4, false, 0, "5", "grey", px24RGB, true},
    {"grey8", 13, 11, 0, 8, false, 0, "-", "pillow", px24RGB, false},
    {"grey8_trns", 13, 11, 0, 8, false, 0, "16", "grey", px24RGB, true},
    {"grey16", 13, 11, 0, 16, false, 0, "-", "pillow", px24RGB, false},
    {"grey16_trns", 13, 11, 0, 16, false, 0, "624", "grey", px24RGB, true},
    {"greyalpha8", 13, 11, 4, 8, false, 0, "-", "pillow", px24RGB, true},
    {"greyalpha16", 13, 11, 4, 16, false, 0, "-", "pillow", px24RGB, true},
    {"rgb8", 13, 11, 2, 8, false, 0, "-", "pillow", px24RGB, false},
    {"rgb8_trns", 13, 11, 2, 8, false, 0, "16,69,122", "pillow", px24RGB, true},
    {"rgb16", 13, 11, 2, 16, false, 0, "-", "pillow", px24RGB, false},
    {"rgb16_trns", 13, 11, 2, 16, false, 0, "624,677,730", "magick", px24RGB, true},
    {"rgba8", 13, 11, 6, 8, false, 0, "-", "pillow", px24RGB, true},
    {"rgba16", 13, 11, 6, 16, false, 0, "-", "pillow", px24RGB, true},
    {"pal1", 13, 11, 3, 1, false, 2, "-", "pillow", px24RGB, false},
    {"pal1_trns", 13, 11, 3, 1, false, 2, "0", "pillow", px24RGB, true},
    {"pal2_trns", 13, 11, 3, 2, false, 4, "0,128", "pillow", px24RGB, true},
    {"pal4", 13, 11, 3, 4, false, 16, "-", "pillow", px24RGB, false},
    {"pal4_trns", 13, 11, 3, 4, false, 16, "0,64,200", "pillow", px24RGB, true},
    {"pal8", 13, 11, 3, 8, false, 256, "-", "pillow", px24RGB, false},
    {"pal8_trns", 13, 11, 3, 8, false, 200, "10,20,30,0,255,128", "pillow", px24RGB, true},
    {"grey1_interlaced", 13, 11, 0, 1, true, 0, "-", "pillow", px1g, false},
    {"grey1_trns_interlaced", 13, 11, 0, 1, true, 0, "1", "grey", px24RGB, true},
    {"grey2_interlaced", 13, 11, 0, 2, true, 0, "-", "pillow", px24RGB, false},
    {"greyalpha8_interlaced", 13, 11, 4, 8, true, 0, "-", "pillow", px24RGB, true},
    {"rgb8_interlaced", 13, 11, 2, 8, true, 0, "-", "pillow", px24RGB, false},
    {"rgb8_trns_interlaced", 13, 11, 2, 8, true, 0, "16,69,122", "pillow", px24RGB, true},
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
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");  // the 16-bit RGB key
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
        ASSERT_EQ(l.img().HasAlphaChannel(), c.alpha);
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

// A file cut inside its image data fails, keeping the rows before the cut; one that breaks only after its
// last row (the last chunk's CRC or the end chunk cut off) loads whole, with a note of the damage.
TEST(PngRead, CutInsideTheImageDataFailsCutAfterItLoadsWithANote) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    // Noisy rows in small IDAT chunks, so the rows before the cut can be decoded. The interlaced RGBA file
    // goes through the row buffer, whose last row libpng hands over just before it fails.
    const ReadCase cases[] = {{"rgb", 64, 64, 2, 8, false, 0, "-", "", px24RGB, false},
                              {"rgba_interlaced", 64, 64, 6, 8, true, 0, "-", "", px24RGB, true}};
    std::vector<std::string> cmds;
    for (const ReadCase& c : cases) {
        const std::string f = dir / (std::string(c.name) + ".png");
        cmds.push_back(MakeCommand(f, c, "piece=256"));
        cmds.push_back("decode " + f + " pillow 8");
    }
    ASSERT_EQ(RunPngTool(dir, cmds), "");

    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = dir / (std::string(c.name) + ".png");
        const auto full = test::ReadAll(f);
        const auto reference = test::ReadAll(f + ".rgba");
        Loaded whole = LoadBytes(full);
        ASSERT_FALSE(whole.io->Aborting) << whole.io->AbortReason;
        EXPECT_EQ(whole.io->DamageReason, "");
        EXPECT_EQ(FirstDifference(RgbaBytes(whole.img()), reference, 64), "");

        for (size_t cut : {full.size() / 2, full.size() - 13, full.size() - 1}) {
            SCOPED_TRACE(cut);
            Loaded part = LoadBytes(std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
            ASSERT_EQ(part.img().Width(), 64);
            ASSERT_EQ(part.img().Height(), 64);
            if (cut == full.size() / 2) {
                EXPECT_TRUE(part.io->Aborting);
                EXPECT_NE(part.io->AbortReason.find("cut short"), std::string::npos) << part.io->AbortReason;
                if (!c.interlaced) {
                    EXPECT_EQ(std::memcmp(part.img().Scanline(0), whole.img().Scanline(0), 64 * 3), 0);
                    const uint8_t* last = part.img().Scanline(63);
                    EXPECT_TRUE(std::all_of(last, last + 64 * 3, [](uint8_t v) { return v == 0; }));
                }
            } else {
                // Cut after the image data: every row arrived.
                EXPECT_FALSE(part.io->Aborting) << part.io->AbortReason;
                EXPECT_NE(part.io->DamageReason.find("ends after the image data"), std::string::npos)
                    << part.io->DamageReason;
                EXPECT_EQ(FirstDifference(RgbaBytes(part.img()), reference, 64), "");
            }
        }
    }
}

// Byte offset of the first occurrence of text in the file.
size_t Find(const std::vector<uint8_t>& f, const std::string& text) {
    return size_t(std::search(f.begin(), f.end(), text.begin(), text.end()) - f.begin());
}

// A chunk libpng can do without (a text chunk before or after the image data) or the end chunk, damaged:
// the image is whole, so it loads, with a note; the damaged text is left out.
TEST(PngRead, DamageOutsideTheImageDataLoadsWithANote) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const ReadCase c{"t", 13, 11, 2, 8, false, 0, "-", "", px24RGB, false};
    const std::string f = dir / "t.png";
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(f, c, "text=Title:Hello after=After:behind"), "decode " + f + " pillow 8"}),
              "");
    const auto intact = test::ReadAll(f);
    const auto reference = test::ReadAll(f + ".rgba");
    struct Case {
        const char* what;
        size_t at;  // the byte changed
        std::vector<std::string> keysLeft;
    };
    const Case cases[] = {
        {"text before the image", Find(intact, "Hello"), {"After"}},
        {"text after the image", Find(intact, "behind"), {"Title"}},
        {"the end chunk's CRC", intact.size() - 1, {"Title", "After"}},
    };
    for (const Case& d : cases) {
        SCOPED_TRACE(d.what);
        ASSERT_LT(d.at, intact.size());
        auto bytes = intact;
        bytes[d.at] ^= 0x20;
        Loaded l = LoadBytes(bytes);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_NE(l.io->DamageReason.find("CRC error"), std::string::npos) << l.io->DamageReason;
        EXPECT_EQ(l.params().PngTextKeys, d.keysLeft);
        EXPECT_EQ(FirstDifference(RgbaBytes(l.img()), reference, c.w), "");
    }
    Loaded whole = LoadBytes(intact);
    EXPECT_EQ(whole.io->DamageReason, "");
}

// A PNG chunk with its CRC.
void AppendChunk(std::vector<uint8_t>& f, const char* type, const std::vector<uint8_t>& data) {
    const uint32_t len = uint32_t(data.size());
    f.insert(f.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    const size_t start = f.size();
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), data.begin(), data.end());
    const uint32_t crc = uint32_t(crc32(0, &f[start], uInt(f.size() - start)));
    f.insert(f.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// A 1-bit grey PNG whose image data is `raw` (filter bytes included) compressed at level 9, followed by
// `padding` bytes of a chunk libpng skips.
std::vector<uint8_t> OneBitPng(uint32_t w, uint32_t h, const std::vector<uint8_t>& raw, size_t padding,
                               size_t* idatBytes = nullptr) {
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    AppendChunk(f, "IHDR", {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24),
                            uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 1, 0, 0, 0, 0});
    std::vector<uint8_t> z(compressBound(uLong(raw.size())));
    uLongf zlen = uLongf(z.size());
    EXPECT_EQ(compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 9), Z_OK);
    z.resize(zlen);
    if (idatBytes) *idatBytes = z.size();
    AppendChunk(f, "IDAT", z);
    if (padding) AppendChunk(f, "ruBb", std::vector<uint8_t>(padding, 0x55));
    AppendChunk(f, "IEND", {});
    return f;
}

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> z(compressBound(uLong(raw.size())));
    uLongf zlen = uLongf(z.size());
    EXPECT_EQ(compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 9), Z_OK);
    z.resize(zlen);
    return z;
}

// A 6 x 4 RGB file around image data chunks of our choosing, and the pixels they are meant to hold.
struct ImageDataCase {
    const char* what;
    std::vector<uint8_t> file;
    std::string damage;  // what the load says ("" for nothing); the pixels are whole in every case
};
std::vector<uint8_t> RgbRows() {
    std::vector<uint8_t> raw;
    for (int y = 0; y < 4; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < 6 * 3; ++x) raw.push_back(uint8_t(x * 13 + y * 71));
    }
    return raw;
}
std::vector<uint8_t> RgbPng(const std::vector<std::vector<uint8_t>>& idats, int badCrcAt = -1) {
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    AppendChunk(f, "IHDR", {0, 0, 0, 6, 0, 0, 0, 4, 8, 2, 0, 0, 0});
    for (size_t i = 0; i < idats.size(); ++i) {
        AppendChunk(f, "IDAT", idats[i]);
        if (int(i) == badCrcAt) f.back() ^= 0x01;
    }
    AppendChunk(f, "IEND", {});
    return f;
}
// Data left over once the image is complete costs nothing the picture needs: not damage. A wrong CRC
// on the image data is, and the note says where it is.
std::vector<ImageDataCase> ImageDataCases() {
    const auto raw = RgbRows();
    auto longer = raw;
    longer.insert(longer.end(), 40, 0x33);  // the zlib stream unpacks to more than the image
    auto z = Deflated(raw);
    auto trailing = z;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});  // bytes after the zlib stream's end
    const std::vector<uint8_t> head(z.begin(), z.begin() + long(z.size() / 2)), tail(z.begin() + long(z.size() / 2), z.end());
    const std::string crc = "the PNG image data fails its checksum (IDAT: CRC error)";
    return {
        {"whole", RgbPng({z}), ""},
        {"stream unpacking to more than the image", RgbPng({Deflated(longer)}), ""},
        {"bytes after the stream's end", RgbPng({trailing}), ""},
        {"a further chunk after the stream's end", RgbPng({z, Deflated({9, 9, 9})}), ""},
        {"wrong CRC of the image data", RgbPng({z}, 0), crc + ": the pixels may be wrong"},
        {"wrong CRC of the last of two chunks", RgbPng({head, tail}, 1), crc + ": the pixels may be wrong"},
    };
}

TEST(PngRead, SurplusImageDataIsNoDamageAndABadImageDataCrcSaysSo) {
    const auto raw = RgbRows();
    for (const ImageDataCase& c : ImageDataCases()) {
        SCOPED_TRACE(c.what);
        Loaded l = LoadBytes(c.file);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason, c.damage);
        std::vector<uint8_t> pixels;  // the rows without their filter bytes
        for (size_t at = 0; at < raw.size(); at += 19) pixels.insert(pixels.end(), &raw[at + 1], &raw[at + 19]);
        EXPECT_EQ(test::RgbBytes(l.img()), pixels);
    }
    // A bad CRC on an image data chunk before the last stops the rows there: the load fails, saying why.
    auto z = Deflated(raw);
    const std::vector<uint8_t> head(z.begin(), z.begin() + long(z.size() / 2)), tail(z.begin() + long(z.size() / 2), z.end());
    Loaded l = LoadBytes(RgbPng({head, tail}, 0));
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_EQ(l.io->AbortReason, "the PNG image data fails its checksum (IDAT: CRC error)");
}

// Pillow reads every one of those files whole, with the same pixels.
TEST(PngCrossCheck, SurplusImageDataLoadsWholeInPillowToo) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    std::vector<std::string> cmds;
    const auto cases = ImageDataCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string f = dir / ("c" + std::to_string(i) + ".png");
        test::WriteAll(f, cases[i].file);
        cmds.push_back("decode " + f + " pillow 8");
    }
    ASSERT_EQ(RunPngTool(dir, cmds), "");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Loaded l = LoadBytes(cases[i].file);
        EXPECT_EQ(FirstDifference(RgbaBytes(l.img()), test::ReadAll(dir / ("c" + std::to_string(i) + ".png.rgba")), 6), "");
    }
}

// Deflate unpacks at most 1032 bytes from one: a header announcing more than the image data can unpack
// to is refused before anything is allocated, however large the rest of the file.
TEST(PngRead, HeaderClaimingMoreThanTheImageDataCanHoldIsRefused) {
    const int64_t memory = MaxDecodeBytes();
    SetMaxDecodeBytes(int64_t(1) << 40);  // only the image data may refuse these sizes
    const std::vector<uint8_t> twoRows(2 * (1 + 30000 / 8), 0);
    {
        SCOPED_TRACE("30000 x 30000 pixels from a few hundred bytes");
        Loaded l = LoadBytes(OneBitPng(30000, 30000, twoRows, 0));
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find("bytes of image data can hold"), std::string::npos) << l.io->AbortReason;
        EXPECT_TRUE(l.img().IsEmpty());
    }
    {
        // 112 MB unpacked need at least 109 kB of image data: the file is that large, its image data is not.
        SCOPED_TRACE("the same padded by another chunk");
        Loaded l = LoadBytes(OneBitPng(30000, 30000, twoRows, 200'000));
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find("bytes of image data can hold"), std::string::npos) << l.io->AbortReason;
        EXPECT_TRUE(l.img().IsEmpty());
    }
    {
        SCOPED_TRACE("zlib's best ratio on a blank image loads");
        const std::vector<uint8_t> blank(size_t(4000) * (1 + 4000 / 8), 0);
        size_t idat = 0;
        Loaded l = LoadBytes(OneBitPng(4000, 4000, blank, 0, &idat));
        EXPECT_GT(blank.size(), idat * 1000);  // close to the bound
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().Width(), 4000);
        EXPECT_FALSE(l.img().GetBit(3999, 3999));
    }
    SetMaxDecodeBytes(memory);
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
    auto clearInBackground = [](const TImgBitmap& img) {
        auto px = RgbaBytes(img);
        for (size_t i = 0; i < px.size(); i += 4)
            if (px[i + 3] == 0) px[i] = kBackground.r, px[i + 1] = kBackground.g, px[i + 2] = kBackground.b;
        return px;
    };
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
        // Translucent pixels keep their alpha; the fully transparent ones share an entry in the
        // background colour.
        {"palette_transparent", 1, 4, false, 8, 3, WithAlpha, clearInBackground},
        {"palette_transparent_from_px8p", 1, 8, false, 8, 3,
         [](TImgBitmap& img) {
             WithAlpha(img);
             img.SetPixelFormat(px8p);
         },
         clearInBackground},
        {"onebit_px1g", 1, 1, false, 1, 0,
         [](TImgBitmap& img) {
             img.Allocate(13, 5, px1g);
             for (int y = 0; y < 5; ++y)
                 for (int x = 0; x < 13; ++x) img.SetBit(x, y, (x * 3 + y) % 4 == 0);
         },
         same},
        // Two colours of their own keep them in a two-entry palette (navy, the darker, at entry 0).
        {"onebit_two_colours", 1, 1, false, 1, 3,
         [](TImgBitmap& img) {
             test::FillRGB(img, 13, 5, [](int x, int y) { return (x + y) % 3 ? Rgb(255, 0, 0) : Rgb(0, 0, 128); });
         },
         same},
        {"onebit_red_logo_on_white", 1, 1, false, 1, 3,
         [](TImgBitmap& img) {
             test::FillRGB(img, 13, 5, [](int x, int y) {
                 return x > 3 && x < 9 && y > 0 ? Rgb(220, 0, 0) : Rgb(255, 255, 255);
             });
         },
         same},
        {"onebit_one_colour", 1, 1, false, 1, 3,
         [](TImgBitmap& img) { test::FillRGB(img, 13, 5, [](int, int) { return Rgb(0, 90, 200); }); }, same},
        {"onebit_black_and_white", 1, 1, false, 1, 0,
         [](TImgBitmap& img) {
             test::FillRGB(img, 13, 5, [](int x, int y) { return (x + y) % 3 ? Rgb(0, 0, 0) : Rgb(255, 255, 255); });
         },
         same},
        // More colours go through the 1-bit conversion.
        {"onebit_many_colours", 1, 1, false, 1, 0, [](TImgBitmap& img) { Pattern(img, 13, 5, 12); },
         [](const TImgBitmap& img) {
             TImgBitmap bits;
             bits.AssignImage(img);
             bits.SetPixelFormat(px1g);
             return RgbaBytes(bits);
         }},
        {"onebit_rgb_output", 3, 1, false, 8, 2,
         [](TImgBitmap& img) { test::FillRGB(img, 13, 5, [](int x, int y) { return (x + y) % 3 ? Rgb(255, 0, 0) : Rgb(0, 0, 128); }); },
         same},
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
        // A 16-bit sample of an 8-bit value v is v x 257, which ImageMagick scales back to v exactly.
        ASSERT_EQ(im.size(), rgb.size());
        for (size_t k = 0; k < rgb.size(); ++k)
            if (im[k] != rgb[k]) {
                ADD_FAILURE() << "ImageMagick byte " << k << ": " << int(im[k]) << " vs " << int(rgb[k]);
                break;
            }
    }
    // The fully transparent entry comes first, in the background colour, then the translucent ones: the
    // transparency chunk lists those and stops.
    const auto tp = test::ReadAll(dir / "palette_transparent.png");
    const auto trns = ChunkData(tp, "tRNS");
    ASSERT_GE(trns.size(), 2u);
    EXPECT_EQ(trns[0], 0);
    EXPECT_TRUE(std::all_of(trns.begin() + 1, trns.end(), [](uint8_t a) { return a == 100; }));
    const auto plte = ChunkData(tp, "PLTE");
    ASSERT_GT(plte.size(), trns.size() * 3);
    EXPECT_EQ(std::vector<uint8_t>(plte.begin(), plte.begin() + 3), (std::vector<uint8_t>{10, 20, 30}));
    // The two-entry palette of a 1-bit file: the darker colour first.
    EXPECT_EQ(ChunkData(test::ReadAll(dir / "onebit_two_colours.png"), "PLTE"),
              (std::vector<uint8_t>{0, 0, 128, 255, 0, 0}));
}

// What the last load left in the parameters decides the next save.
TEST(PngWrite, TheDepthTheLastLoadLeftSteersTheSave) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    struct Case {
        ReadCase source;
        int depth, colourType, interlace, bpsAfter;
        size_t trnsEntries;  // 0: no transparency chunk
    };
    const Case cases[] = {
        // A 4-bit palette with alpha 0, 64 and 200: an 8-bit palette of every colour with its alpha, the
        // fully transparent entry first.
        {{"pal4_trns", 13, 11, 3, 4, false, 16, "0,64,200", "", px24RGB, true}, 8, 3, 0, 8, 3},
        {{"pal8", 13, 11, 3, 8, false, 256, "-", "", px24RGB, false}, 8, 3, 0, 8, 0},
        {{"rgba8", 13, 11, 6, 8, false, 0, "-", "", px24RGB, true}, 8, 6, 0, 8, 0},
        {{"rgb16", 13, 11, 2, 16, false, 0, "-", "", px24RGB, false}, 8, 2, 0, 16, 0},
        {{"rgb8_interlaced", 13, 11, 2, 8, true, 0, "-", "", px24RGB, false}, 8, 2, 1, 8, 0},
        {{"grey8", 13, 11, 0, 8, false, 0, "-", "", px24RGB, false}, 8, 0, 0, 8, 0},
        {{"grey16", 13, 11, 0, 16, false, 0, "-", "", px24RGB, false}, 16, 0, 0, 16, 0},
        {{"grey1", 13, 11, 0, 1, false, 0, "-", "", px1g, false}, 1, 0, 0, 1, 0},
        // Two palette colours at one bit keep their colours: a 1-bit palette.
        {{"pal1", 13, 11, 3, 1, false, 2, "-", "", px24RGB, false}, 1, 3, 0, 1, 0},
        // A colour keyed out stays transparent: RGB as RGBA; one channel as a palette with the
        // transparent entry first, at one bit when the key and one colour are all there is.
        {{"rgb8_trns", 13, 11, 2, 8, false, 0, "16,69,122", "", px24RGB, true}, 8, 6, 0, 8, 0},
        {{"grey8_trns", 13, 11, 0, 8, false, 0, "16", "", px24RGB, true}, 8, 3, 0, 8, 1},
        {{"grey16_trns", 13, 11, 0, 16, false, 0, "624", "", px24RGB, true}, 8, 3, 0, 16, 1},
        {{"grey1_trns", 13, 11, 0, 1, false, 0, "1", "", px24RGB, true}, 1, 3, 0, 1, 1},
        {{"pal1_trns", 13, 11, 3, 1, false, 2, "0", "", px24RGB, true}, 1, 3, 0, 1, 1},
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
        ASSERT_EQ(l.img().HasAlphaChannel(), c.source.alpha);
        // Every pixel as loaded; a palette gives the fully transparent ones the background colour.
        auto px = RgbaBytes(l.img());
        const TRGB bg = l.params().PngBackground;
        for (size_t i = 0; i < px.size(); i += 4)
            if (c.colourType == 3 && px[i + 3] == 0) px[i] = bg.r, px[i + 1] = bg.g, px[i + 2] = bg.b;
        expected.push_back(px);
        const std::string out = dir / (std::string(c.source.name) + "_out.png");
        SaveWith(*l.io, out);
        const auto bytes = test::ReadAll(out);
        const Ihdr h = ParseIhdr(bytes);
        EXPECT_EQ(h.depth, c.depth);
        EXPECT_EQ(h.colourType, c.colourType);
        EXPECT_EQ(h.interlace, c.interlace);
        EXPECT_EQ(l.params().BitsPerSample, c.bpsAfter);
        const auto trns = ChunkData(bytes, "tRNS");
        EXPECT_EQ(trns.size(), c.trnsEntries);
        if (!trns.empty()) {
            EXPECT_EQ(trns[0], 0);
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

TEST(PngWrite, ShortWritesAbortAndAnEmptyImageIsRefused) {
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 9, 6, 12);
    TMemoryStream s;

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

// Whatever depth and channel count the last load left (PNG 1 to 16 bits, GIF 1 to 8, BMP's 5 for 16-bit
// colour; one to four samples) and whatever the container holds, with or without translucent pixels, the
// save gives a file Pillow reads: with the container's own pixels for an image of two colours, with the
// pixels our reader reads back for one of many (which a palette quantizes).
TEST(PngWrite, EveryContainerFormatWithEveryDepthALoadLeavesIsWritten) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    const TPixelFormat formats[] = {px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab};
    const int depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 16};
    struct Combination {
        bool twoColours, translucent;
        TPixelFormat format;
        int bps, spp;
    };
    std::vector<Combination> combinations;
    for (const bool twoColours : {true, false})
        for (const bool translucent : {false, true})
            for (const TPixelFormat format : formats)
                for (const int bps : depths)
                    for (int spp = 1; spp <= 4; ++spp)
                        combinations.push_back({twoColours, translucent, format, bps, spp});

    struct Saved {
        std::string name, file;
        std::vector<uint8_t> expected;
        int width;
    };
    std::vector<Saved> saved;
    std::vector<std::string> cmds;
    ScratchDir dir;
    for (const Combination& c : combinations) {
        const std::string name = std::string(c.twoColours ? "two" : "many") + (c.translucent ? "_alpha" : "") + "_f" +
                                 std::to_string(c.format) + "_b" + std::to_string(c.bps) + "_s" + std::to_string(c.spp);
        SCOPED_TRACE(name);
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        if (c.twoColours)
            test::FillRGB(img, 12, 7, [](int x, int y) { return (x * y) % 5 ? Rgb(220, 0, 0) : Rgb(255, 255, 255); });
        else
            test::FillRGB(img, 24, 16, [](int x, int y) { return Rgb(x * 10, y * 15, (x * y) % 256); });
        if (c.translucent) {
            TImgBitmap* a = img.AlphaChannel();
            for (int y = 0; y < img.Height(); ++y)
                for (int x = 0; x < img.Width(); ++x) a->SetByte(x, y, uint8_t(x % 3 == 0 ? 0 : x % 3 == 1 ? 96 : 255));
            a->SetFull(false);
        }
        img.SetPixelFormat(c.format);
        ASSERT_EQ(img.PixelFormat(), c.format);
        io.Params.BitsPerSample = c.bps;
        io.Params.SamplesPerPixel = c.spp;
        const auto bytes = test::SaveBytes(io, iftPNG);
        const std::string f = dir / (name + ".png");
        test::WriteAll(f, bytes);
        saved.push_back({name, f, c.twoColours ? RgbaBytes(img) : RgbaBytes(LoadBytes(bytes).img()), img.Width()});
        cmds.push_back("decode " + f + " pillow 8");
    }
    ASSERT_EQ(RunPngTool(dir, cmds), "");
    for (const Saved& e : saved) {
        SCOPED_TRACE(e.name);
        auto got = test::ReadAll(e.file + ".rgba");
        ASSERT_EQ(got.size(), e.expected.size());
        // A fully transparent pixel's colour is the palette's (the background), or whatever RGBA keeps.
        auto expected = e.expected;
        for (size_t i = 0; i < got.size(); i += 4)
            if (got[i + 3] == 0 && expected[i + 3] == 0) std::memcpy(&expected[i], &got[i], 3);
        EXPECT_EQ(FirstDifference(got, expected, e.width), "");
    }
}

// A one-channel save of translucent pixels too many for a palette (every pair of colour and alpha its
// own entry) writes RGBA; with only fully transparent and opaque pixels it quantizes the colours after a
// transparent entry 0, keeping the transparency exactly.
TEST(PngWrite, PalettedSaveOfTooManyColoursKeepsTheAlpha) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    ScratchDir dir;
    for (const bool translucent : {true, false}) {
        SCOPED_TRACE(translucent ? "translucent" : "transparent or opaque");
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        test::FillRGB(img, 40, 20, [](int x, int y) { return Rgb(x * 6, y * 12, 100); });
        TImgBitmap* a = img.AlphaChannel();
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) a->SetByte(x, y, uint8_t(x < 5 ? 0 : translucent ? 40 + x * 5 : 255));
        a->SetFull(false);
        io.Params.SamplesPerPixel = 1;
        io.Params.BitsPerSample = 8;
        io.Params.PngBackground = kBackground;
        const std::string f = dir / (std::string(translucent ? "translucent" : "binary") + ".png");
        const auto bytes = test::SaveBytes(io, iftPNG);
        test::WriteAll(f, bytes);
        const Ihdr h = ParseIhdr(bytes);
        EXPECT_EQ(h.colourType, translucent ? 6 : 3);
        if (!translucent) {
            EXPECT_EQ(ChunkData(bytes, "tRNS"), (std::vector<uint8_t>{0}));
            EXPECT_EQ(ChunkData(bytes, "PLTE").size(), 256u * 3);
        }
        ASSERT_EQ(RunPngTool(dir, {"decode " + f + " pillow 8"}), "");
        const auto got = test::ReadAll(f + ".rgba");
        const auto want = RgbaBytes(img);
        ASSERT_EQ(got.size(), want.size());
        int status = 0;
        const auto magick =
            test::RunCapture("/usr/bin/convert " + test::Quote(f) + " -depth 8 rgba:- 2>/dev/null", status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(magick.size(), want.size());
        for (size_t i = 0; i < want.size(); i += 4) {
            ASSERT_EQ(got[i + 3], want[i + 3]) << "alpha of pixel " << i / 4;
            ASSERT_EQ(magick[i + 3], want[i + 3]) << "ImageMagick's alpha of pixel " << i / 4;
            if (translucent) {
                ASSERT_EQ(std::memcmp(&got[i], &want[i], 3), 0) << "pixel " << i / 4;
            }
        }
    }
}

// The samples of a 16-bit grey file as written: big-endian 16-bit values after each row's filter byte
// (the rows are unfiltered back here).
std::vector<int> Grey16Samples(const std::vector<uint8_t>& f, int w, int h) {
    const auto z = ChunkData(f, "IDAT");
    std::vector<uint8_t> raw(size_t(h) * (1 + 2 * size_t(w)));
    uLongf n = uLongf(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &n, z.data(), uLong(z.size())), Z_OK);
    const size_t stride = 1 + 2 * size_t(w);
    std::vector<int> out;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = &raw[size_t(y) * stride];
        const uint8_t* up = y > 0 ? row - stride : nullptr;
        for (size_t i = 1; i < stride; ++i) {  // filters 0 to 4, two bytes a pixel
            const int a = i > 2 ? row[i - 2] : 0, b = up ? up[i] : 0, c = up && i > 2 ? up[i - 2] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int pred[] = {0, a, b, (a + b) / 2, paeth};
            row[i] = uint8_t(row[i] + pred[row[0] % 5]);
        }
        for (int x = 0; x < w; ++x) out.push_back(row[1 + 2 * x] << 8 | row[2 + 2 * x]);
    }
    return out;
}

// 16-bit grey written at 16 bits keeps every bit; an 8-bit grey value v written at 16 bits becomes
// v x 257, so that black and white stay at the ends of the range. Pillow reads back the same values.
TEST(PngWrite, SixteenBitGreyKeepsItsSixteenBits) {
    const std::vector<int> values = {0, 1, 255, 256, 4660, 32768, 65280, 65534, 65535, 12345, 257, 43981};
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    img.Allocate(4, 3, px16g);
    for (int i = 0; i < 12; ++i) img.SetWord(i % 4, i / 4, uint16_t(values[size_t(i)]));
    io.Params.SamplesPerPixel = 1;
    io.Params.BitsPerSample = 16;
    const auto f = test::SaveBytes(io, iftPNG);
    ASSERT_EQ(ParseIhdr(f).depth, 16);
    ASSERT_EQ(ParseIhdr(f).colourType, 0);
    EXPECT_EQ(Grey16Samples(f, 4, 3), values);
    Loaded back = test::LoadBytes(iftPNG, f, [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
    ASSERT_EQ(back.img().PixelFormat(), px16g);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(back.img().GetWord(i % 4, i / 4), values[size_t(i)]) << i;

    TImgIO grey8;
    grey8.AttachedImgBitmap()->Allocate(3, 1, px8g);
    for (int x = 0; x < 3; ++x) grey8.AttachedImgBitmap()->SetByte(x, 0, uint8_t(x == 0 ? 0 : x == 1 ? 18 : 255));
    grey8.Params.SamplesPerPixel = 1;
    grey8.Params.BitsPerSample = 16;
    EXPECT_EQ(Grey16Samples(test::SaveBytes(grey8, iftPNG), 3, 1), (std::vector<int>{0, 18 * 257, 65535}));
}

TEST(PngCrossCheck, SixteenBitGreyReadsBackInPillowWithEveryBit) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    img.Allocate(5, 2, px16g);
    for (int i = 0; i < 10; ++i) img.SetWord(i % 5, i / 5, uint16_t(i * 7281 + (i == 9 ? 6 : 0)));
    io.Params.SamplesPerPixel = 1;
    io.Params.BitsPerSample = 16;
    ScratchDir dir;
    const std::string name = dir / "g16.png";
    test::WriteAll(name, test::SaveBytes(io, iftPNG));
    int status = 0;
    const auto out = test::RunCapture("/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                                      "print(' '.join(str(v) for v in Image.open(sys.argv[1]).getdata()))\" " +
                                          test::Quote(name),
                                      status);
    ASSERT_EQ(status, 0);
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += (i ? " " : "") + std::to_string(img.GetWord(i % 5, i / 5));
    EXPECT_EQ(std::string(out.begin(), out.end()), expected + "\n");
}

// A 16-bit grey source whose colours an adjustment changed asks for 16-bit samples of one channel,
// which only grey has: the colours are written as an 8-bit palette.
TEST(PngWrite, SixteenBitGreySourceWithColourIsWrittenAsAPalette) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const ReadCase c{"g16", 13, 11, 0, 16, false, 0, "-", "", px24RGB, false};
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(dir / "g16.png", c)}), "");
    Loaded l = LoadFile(dir / "g16.png");
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    TImgProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedImgBitmap(&l.img());
    proc.IntensityRGBall(40, 0, 0);
    ASSERT_NE(l.img().GetRGB(5, 5).r, l.img().GetRGB(5, 5).g);
    const std::string out = dir / "out.png";
    SaveWith(*l.io, out);
    const auto bytes = test::ReadAll(out);
    EXPECT_EQ(ParseIhdr(bytes).colourType, 3);
    EXPECT_EQ(ParseIhdr(bytes).depth, 8);
    EXPECT_EQ(l.params().BitsPerSample, 16);  // the next grey image is 16-bit grey again
    ASSERT_EQ(RunPngTool(dir, {"decode " + out + " pillow 8"}), "");
    EXPECT_EQ(FirstDifference(test::ReadAll(out + ".rgba"), RgbaBytes(l.img()), 13), "");  // fewer than 257 colours
}

// International text (iTXt) keeps its UTF-8, language and translated keyword through a load and a save;
// plain text keeps its Latin-1 bytes; UTF-8 text set without a description is written as iTXt.
TEST(PngText, InternationalTextStaysInternational) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const ReadCase c{"t", 5, 4, 2, 8, false, 0, "-", "", px24RGB, false};
    ASSERT_EQ(RunPngTool(dir, {MakeCommand(dir / "in.png", c, "intl=Author:de:Autor:J\u00fcrgen_Stra\u00dfe"),
                               "latin1 " + dir / "in.png" + " Size Gr\u00f6\u00dfe"}),
              "");
    Loaded l = LoadFile(dir / "in.png");
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    const std::string jurgen = "J\xc3\xbcrgen_Stra\xc3\x9f" "e";  // UTF-8
    const std::string latin1 = "Gr\xf6\xdf" "e";
    EXPECT_EQ(l.params().PngTextKeys, (std::vector<std::string>{"Author", "Size"}));
    EXPECT_EQ(l.params().PngTextValues, (std::vector<std::string>{jurgen, latin1}));
    ASSERT_EQ(l.params().Group<TPngParams>().PngTextIntl.size(), 2u);
    EXPECT_TRUE(l.params().Group<TPngParams>().PngTextIntl[0].International);
    EXPECT_EQ(l.params().Group<TPngParams>().PngTextIntl[0].Language, "de");
    EXPECT_EQ(l.params().Group<TPngParams>().PngTextIntl[0].TranslatedKey, "Autor");
    EXPECT_FALSE(l.params().Group<TPngParams>().PngTextIntl[1].International);

    l.params().PngTextKeys.push_back("Note");
    l.params().PngTextValues.push_back("Gr\xc3\xbc\xc3\x9f" "e");  // set by hand, UTF-8
    l.params().PngTextKeys.push_back("Plain");
    l.params().PngTextValues.push_back("ascii only");
    const std::string out = dir / "out.png";
    SaveWith(*l.io, out);
    const auto bytes = test::ReadAll(out);
    const auto itxt = ChunkData(bytes, "iTXt");
    const std::string itxtText(itxt.begin(), itxt.end());
    EXPECT_EQ(itxtText, std::string("Author\0\0\0de\0Autor\0", 18) + jurgen + std::string("Note\0\0\0\0\0", 9) +
                            "Gr\xc3\xbc\xc3\x9f" "e");
    const auto text = ChunkData(bytes, "tEXt");
    EXPECT_EQ(std::string(text.begin(), text.end()), std::string("Size\0", 5) + latin1 + std::string("Plain\0", 6) +
                                                         "ascii only");

    ASSERT_EQ(RunPngTool(dir, {"decode " + out + " pillow 8"}), "");
    const auto info = PillowInfo(out);
    EXPECT_TRUE(HasLine(info, "text Author=" + jurgen));
    EXPECT_TRUE(HasLine(info, "intl Author=de:Autor"));
    EXPECT_TRUE(HasLine(info, "text Size=Gr\xc3\xb6\xc3\x9f" "e"));  // Pillow gives it as UTF-8
    EXPECT_TRUE(HasLine(info, "text Note=Gr\xc3\xbc\xc3\x9f" "e"));
}

// A 1-bit PNG of two colours puts the darker one, by brightness truncated to a whole number (GIF rounds
// it), at entry 0; equal brightness leaves the first colour met there.
TEST(PngWrite, OneBitOrdersTwoColoursByTruncatedBrightness) {
    struct Case {
        const char* what;
        TRGB first, second;  // first is the colour met first
        bool firstDark;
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
        const auto f = test::SaveBytes(io, iftPNG);
        const TRGB dark = c.firstDark ? c.first : c.second, light = c.firstDark ? c.second : c.first;
        EXPECT_EQ(ChunkData(f, "PLTE"), (std::vector<uint8_t>{dark.r, dark.g, dark.b, light.r, light.g, light.b}));
        // Each pixel's bit names its own colour.
        const auto idat = ChunkData(f, "IDAT");
        std::vector<uint8_t> raw(4 * 3);
        uLongf len = uLongf(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &len, idat.data(), uLong(idat.size())), Z_OK);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 9; ++x) {
                const bool bit = (raw[size_t(y) * 3 + 1 + size_t(x / 8)] >> (7 - x % 8)) & 1;
                EXPECT_EQ(bit, img.GetRGB(x, y) == light) << x << "," << y;
            }
        Loaded back = LoadBytes(f);
        EXPECT_EQ(RgbaBytes(back.img()), RgbaBytes(img));
    }
}

}  // namespace
}  // namespace tvx
