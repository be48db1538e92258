// The TIFF LZW coder pair: round trips read back in pieces of every size, hand-built code streams (the
// early width change, the string just being defined, the old LSB-first variant), corrupt streams, and
// strips exchanged with libtiff in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/coders/tiff_ifd.h"
#include "io/coders/tiff_lzw.h"
#include "io/stream.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::Quote;
using test::RunCapture;
using test::ScratchDir;

std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, size_t piece = 0) {
    std::vector<uint8_t> out;
    TiffLzwEncoder e(out);
    if (piece == 0) piece = std::max<size_t>(data.size(), 1);
    for (size_t at = 0; at < data.size(); at += piece) e.Add(data.data() + at, std::min(piece, data.size() - at));
    e.Finish();
    return out;
}

// Reads everything in requests of `chunk` bytes, from an exact-size copy of the stream (so that the
// sanitizer build catches a read past its end).
std::vector<uint8_t> Decode(const std::vector<uint8_t>& code, size_t chunk, bool* corrupt = nullptr,
                            size_t limit = size_t(1) << 24) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(code.size(), 1)]);
    std::copy(code.begin(), code.end(), copy.get());
    TiffLzwDecoder d(copy.get(), code.size());
    std::vector<uint8_t> out, buf(chunk + 8, 0xA5);
    while (out.size() < limit) {
        const size_t got = d.Read(buf.data(), chunk);
        EXPECT_LE(got, chunk);
        for (size_t i = chunk; i < chunk + 8; ++i) EXPECT_EQ(buf[i], 0xA5) << "written past the request";
        out.insert(out.end(), buf.begin(), buf.begin() + long(got));
        if (got < chunk) break;
    }
    if (corrupt) *corrupt = d.Corrupt();
    EXPECT_EQ(d.Corrupt(), !d.Error().empty());
    return out;
}

std::vector<uint8_t> Sample(int kind, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
            case 0: v[i] = 0x42; break;                                       // one long run
            case 1: v[i] = uint8_t(rng()); break;                              // noise: fills the table fast
            case 2: v[i] = uint8_t("the rain in spain "[i % 18]); break;       // repeats: long strings
            case 3: v[i] = uint8_t((i / 3) % 7 + (rng() % 16 == 0 ? 1 : 0)); break;  // image-like
            default: v[i] = uint8_t(rng() % 3); break;                        // few symbols
        }
    }
    return v;
}

TEST(TiffLzw, RoundTripsReadInPiecesOfAnySize) {
    for (int kind = 0; kind < 5; ++kind)
        for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(300), size_t(5000), size_t(200000)}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(n));
            const auto data = Sample(kind, n, uint32_t(n + kind));
            const auto code = Encode(data);
            for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(100000)}) {
                bool corrupt = true;
                EXPECT_EQ(Decode(code, chunk, &corrupt), data) << "chunk " << chunk;
                EXPECT_FALSE(corrupt);
            }
            // Given in pieces, the encoder makes the very same stream.
            EXPECT_EQ(Encode(data, 1), code);
            EXPECT_EQ(Encode(data, 333), code);
        }
}

TEST(TiffLzw, EmptyStripIsClearAndEnd) {
    // 256 and 257 in 9 bits, most significant bit first: 100000000 100000001 -> 80 40 40.
    EXPECT_EQ(Encode({}), (std::vector<uint8_t>{0x80, 0x40, 0x40}));
}

// --- hand-built code streams ------------------------------------------------------------------------------

struct Code {
    int value, width;
};

std::vector<uint8_t> PackMsbFirst(const std::vector<Code>& codes) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int n = 0;
    for (const Code& c : codes) {
        acc = (acc << c.width) | uint64_t(c.value);
        n += c.width;
        while (n >= 8) {
            out.push_back(uint8_t(acc >> (n - 8)));
            n -= 8;
        }
    }
    if (n) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

std::vector<uint8_t> PackLsbFirst(const std::vector<Code>& codes) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int n = 0;
    for (const Code& c : codes) {
        acc |= uint64_t(c.value) << n;
        n += c.width;
        while (n >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    if (n) out.push_back(uint8_t(acc));
    return out;
}

// Codes of a textbook encoder over data (each output code followed by a new entry), with the width each
// code is written in: early (TIFF) or late (the old variant) change.
std::vector<Code> Textbook(const std::vector<uint8_t>& data, bool early) {
    std::map<std::vector<uint8_t>, int> table;
    for (int i = 0; i < 256; ++i) table[{uint8_t(i)}] = i;
    int next = 258, width = 9;
    std::vector<Code> codes = {{256, 9}};
    std::vector<uint8_t> cur;
    for (uint8_t b : data) {
        auto t = cur;
        t.push_back(b);
        if (cur.empty() || table.count(t)) {
            cur = t;
            continue;
        }
        codes.push_back({table[cur], width});
        table[t] = next++;
        // The decoder is one entry behind the encoder when it reads the next code.
        if (width < 12 && next - 1 + (early ? 1 : 0) >= (1 << width)) ++width;
        cur = {b};
    }
    if (!cur.empty()) {
        codes.push_back({table[cur], width});
        // The decoder still adds an entry for this code, which may widen the end code.
        if (codes.size() > 2 && width < 12 && next + (early ? 1 : 0) >= (1 << width)) ++width;
    }
    codes.push_back({257, width});
    return codes;
}

TEST(TiffLzw, WidensOneCodeEarlyAsTiffRequires) {
    // Noise keeps every code short-lived, so the table crosses 511 and 1023 quickly; 1500 codes stay
    // below the 4093 clear.
    const auto data = Sample(1, 1600, 5);
    const auto ours = Encode(data);
    EXPECT_EQ(ours, PackMsbFirst(Textbook(data, true)));
    EXPECT_EQ(Decode(PackMsbFirst(Textbook(data, true)), 999), data);
}

TEST(TiffLzw, ReadsTheOldLsbFirstVariant) {
    const auto data = Sample(3, 3000, 9);
    EXPECT_EQ(Decode(PackLsbFirst(Textbook(data, false)), 64), data);
}

TEST(TiffLzw, StringDefinedByItsOwnCode) {
    // "AAA": A, then 258 (= "AA") before the decoder has it in the table.
    EXPECT_EQ(Decode(PackMsbFirst({{256, 9}, {65, 9}, {258, 9}, {257, 9}}), 10), (std::vector<uint8_t>{65, 65, 65}));
}

TEST(TiffLzw, ClearsBeforeCodesOutgrowTwelveBits) {
    // Noise adds an entry per byte: 30000 bytes clear the table several times.
    const auto data = Sample(1, 30000, 3);
    const auto code = Encode(data);
    EXPECT_EQ(Decode(code, 500), data);
    // A stream that never clears is refused once the table is full.
    const auto noClear = PackMsbFirst(Textbook(Sample(1, 6000, 4), true));
    bool corrupt = false;
    const auto got = Decode(noClear, 1000, &corrupt);
    EXPECT_TRUE(corrupt);
    EXPECT_LT(got.size(), 6000u);
}

TEST(TiffLzwHostile, CorruptStreamsStopWithAReason) {
    struct Case {
        const char* what;
        std::vector<Code> codes;
        std::vector<uint8_t> before;  // what comes out before the stop
        bool corrupt;
    };
    const std::vector<Case> cases = {
        {"code beyond the next free one", {{256, 9}, {65, 9}, {300, 9}, {66, 9}}, {65}, true},
        {"string code just after a clear", {{256, 9}, {65, 9}, {256, 9}, {258, 9}}, {65}, true},
        {"string code first of all", {{259, 9}}, {}, true},
        {"end code stops", {{256, 9}, {65, 9}, {257, 9}, {66, 9}}, {65}, false},
        {"clear then end", {{256, 9}, {257, 9}}, {}, false},
        {"no clear at the start", {{72, 9}, {105, 9}, {257, 9}}, {72, 105}, false},
        {"data ends without an end code", {{256, 9}, {65, 9}, {66, 9}}, {65, 66}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool corrupt = !c.corrupt;
        EXPECT_EQ(Decode(PackMsbFirst(c.codes), 16, &corrupt), c.before);
        EXPECT_EQ(corrupt, c.corrupt);
    }
    // No data at all, and no pointer.
    TiffLzwDecoder none(nullptr, 12);
    uint8_t b[4];
    EXPECT_EQ(none.Read(b, 4), 0u);
    EXPECT_FALSE(none.Corrupt());
}

TEST(TiffLzwHostile, CutAndDamagedStreamsNeverOverrun) {
    std::mt19937 rng(1);
    const auto data = Sample(3, 20000, 2);
    const auto code = Encode(data);
    for (size_t cut = 0; cut < code.size(); cut += 1 + cut / 4) {
        std::vector<uint8_t> part(code.begin(), code.begin() + long(cut));
        const auto got = Decode(part, 97);
        EXPECT_LE(got.size(), data.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "a cut stream decodes a prefix";
    }
    for (int trial = 0; trial < 300; ++trial) {
        auto bad = code;
        for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] ^= uint8_t(1 << (rng() % 8));
        Decode(bad, 1 + rng() % 5000, nullptr, 1 << 20);
    }
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> noise(rng() % 3000);
        for (auto& x : noise) x = uint8_t(rng());
        if (!noise.empty() && trial % 2) noise[0] = 0x80;  // starts like a real stream
        Decode(noise, 1 + rng() % 700, nullptr, 1 << 20);
    }
}

TEST(TiffLzw, HooksDefaultToTheBuiltInPair) {
    // The engine's start-up installs them; the parameter record copies them from here.
    ASSERT_NE(TiffSystemDecodeHook(), nullptr);
    ASSERT_NE(TiffSystemEncodeHook(), nullptr);
    std::vector<uint8_t> out;
    std::unique_ptr<TiffLzwEncoder> e(TiffSystemEncodeHook()(out));
    const uint8_t text[] = "hooks hooks hooks";
    e->Add(text, sizeof text);
    e->Finish();
    std::unique_ptr<TiffLzwDecoder> d(TiffSystemDecodeHook()(out.data(), out.size()));
    uint8_t back[sizeof text + 4];
    EXPECT_EQ(d->Read(back, sizeof back), sizeof text);
    EXPECT_TRUE(std::equal(text, text + sizeof text, back));
}

// --- cross-checks with libtiff --------------------------------------------------------------------------

bool HaveTiffTools() { return access("/usr/bin/tiffcp", X_OK) == 0; }

// A little-endian TIFF of one strip of 8-bit samples.
std::vector<uint8_t> OneStripTiff(int width, int height, int samples, int compression, const std::vector<uint8_t>& strip) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.Bytes("II", 2);
    w.U16LE(42);
    const size_t bitsAt = (8 + strip.size() + 1) & ~size_t(1);
    const size_t ifd = bitsAt + 8;
    w.U32LE(uint32_t(ifd));
    w.Bytes(strip.data(), strip.size());
    w.Zeros(bitsAt - out.size());
    for (int i = 0; i < 4; ++i) w.U16LE(8);
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const E entries[] = {
        {256, 4, 1, uint32_t(width)},
        {257, 4, 1, uint32_t(height)},
        {258, 3, uint32_t(samples), samples <= 2 ? 8u | (samples == 2 ? 8u << 16 : 0u) : uint32_t(bitsAt)},
        {259, 3, 1, uint32_t(compression)},
        {262, 3, 1, samples >= 3 ? 2u : 1u},
        {273, 4, 1, 8},
        {277, 3, 1, uint32_t(samples)},
        {278, 4, 1, uint32_t(height)},
        {279, 4, 1, uint32_t(strip.size())},
    };
    w.U16LE(uint32_t(std::size(entries)));
    for (const E& e : entries) {
        w.U16LE(e.tag);
        w.U16LE(e.type);
        w.U32LE(e.count);
        w.U32LE(e.value);
    }
    w.U32LE(0);
    return out;
}

struct TiffStrips {
    int width = 0, height = 0, samples = 1, compression = 1, predictor = 1, rowsPerStrip = 0;
    std::vector<std::vector<uint8_t>> strips;
};

TiffStrips ReadStrips(const std::vector<uint8_t>& file) {
    TiffStrips p;
    TiffDirectoryReader r(file.data(), file.size());
    if (!r.ReadHeader()) return p;
    const auto ifd = r.ReadIfd(r.FirstIfdOffset());
    if (!ifd) return p;
    auto value = [&](uint16_t tag, uint32_t def) {
        const TiffIfdEntry* e = ifd->Find(tag);
        return e ? e->Uint(0).value_or(def) : def;
    };
    p.width = int(value(256, 0));
    p.height = int(value(257, 0));
    p.samples = int(value(277, 1));
    p.compression = int(value(259, 1));
    p.predictor = int(value(317, 1));
    p.rowsPerStrip = int(std::min<uint32_t>(value(278, uint32_t(p.height)), uint32_t(p.height)));
    const TiffIfdEntry* offsets = ifd->Find(273);
    const TiffIfdEntry* counts = ifd->Find(279);
    if (!offsets || !counts) return p;
    for (uint32_t i = 0; i < offsets->Count; ++i) {
        const uint32_t at = offsets->Uint(i).value_or(0), n = counts->Uint(i).value_or(0);
        if (uint64_t(at) + n > file.size()) break;
        p.strips.emplace_back(file.begin() + at, file.begin() + at + n);
    }
    return p;
}

// A photo-like RGB picture drawn by Pillow: gradients, shapes, text and a band of noise.
std::vector<uint8_t> DrawnRgb(const ScratchDir& dir, int width, int height) {
    const std::string raw = dir / "drawn.rgb";
    int status = 0;
    RunCapture("/usr/bin/python3 -c \"import sys, random\nfrom PIL import Image, ImageDraw\n"
               "w, h = " + std::to_string(width) + ", " + std::to_string(height) + "\n"
               "im = Image.new('RGB', (w, h))\nd = ImageDraw.Draw(im)\n"
               "for y in range(h): d.line((0, y, w, y), fill=(y * 255 // h, 90, 255 - y * 255 // h))\n"
               "d.ellipse((20, 20, w // 2, h - 20), fill=(250, 200, 0))\n"
               "for i in range(12): d.text((10, 12 * i), 'strip %d of a page' % i, fill=(0, 0, 0))\n"
               "random.seed(3)\n"
               "for y in range(h // 2, h // 2 + 40):\n"
               "  for x in range(w): im.putpixel((x, y), (random.randrange(256), random.randrange(256), random.randrange(256)))\n"
               "open(sys.argv[1], 'wb').write(im.tobytes())\" " + Quote(raw) + " 2>&1",
               status);
    return test::ReadAll(raw);
}

TEST(TiffLzwCrossCheck, DecodesStripsCompressedByLibtiff) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const int width = 640, height = 480;
    const auto rgb = DrawnRgb(dir, width, height);
    ASSERT_EQ(rgb.size(), size_t(width) * height * 3);
    std::vector<uint8_t> grey(size_t(width) * height);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = rgb[3 * i + 1];
    int checked = 0;
    for (int samples : {1, 3}) {
        const auto& pixels = samples == 3 ? rgb : grey;
        const std::string plain = dir / "plain.tif", lzw = dir / "lzw.tif";
        test::WriteAll(plain, OneStripTiff(width, height, samples, 1, pixels));
        // One strip of the whole picture (many clears), and libtiff's own strip size.
        for (const std::string rows : {"-r 100000", ""}) {
            SCOPED_TRACE(std::to_string(samples) + " samples " + rows);
            int status = 0;
            const auto msg = RunCapture("/usr/bin/tiffcp -c lzw " + rows + " " + Quote(plain) + " " + Quote(lzw) + " 2>&1", status);
            ASSERT_EQ(status, 0) << std::string(msg.begin(), msg.end());
            const TiffStrips t = ReadStrips(test::ReadAll(lzw));
            ASSERT_EQ(t.compression, 5);
            ASSERT_EQ(t.predictor, 1);
            ASSERT_FALSE(t.strips.empty());
            std::vector<uint8_t> got;
            const size_t rowBytes = size_t(width) * size_t(samples);
            for (size_t s = 0; s < t.strips.size(); ++s) {
                const int rowsHere = std::min(t.rowsPerStrip, height - int(s) * t.rowsPerStrip);
                TiffLzwDecoder d(t.strips[s].data(), t.strips[s].size());
                std::vector<uint8_t> row(rowBytes);
                for (int y = 0; y < rowsHere; ++y) {
                    ASSERT_EQ(d.Read(row.data(), rowBytes), rowBytes) << "strip " << s << " row " << y;
                    got.insert(got.end(), row.begin(), row.end());
                }
                EXPECT_FALSE(d.Corrupt());
            }
            EXPECT_EQ(got, pixels);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 4);
}

TEST(TiffLzwCrossCheck, LibtiffDecodesOurStrips) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const int width = 500, height = 400;
    const auto rgb = DrawnRgb(dir, width, height);
    ASSERT_EQ(rgb.size(), size_t(width) * height * 3);
    // The drawn picture, pure noise (every code a fresh entry, clears every few thousand bytes) and a
    // flat area (long strings).
    const std::vector<std::vector<uint8_t>> pictures = {rgb, Sample(1, rgb.size(), 8), Sample(0, rgb.size(), 1)};
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        // Encoded a row at a time, as a writer hands it over.
        std::vector<uint8_t> strip;
        {
            TiffLzwEncoder e(strip);
            for (int y = 0; y < height; ++y) e.Add(pictures[i].data() + size_t(y) * width * 3, size_t(width) * 3);
            e.Finish();
        }
        const std::string ours = dir / "ours.tif", plain = dir / "plain.tif";
        test::WriteAll(ours, OneStripTiff(width, height, 3, 5, strip));
        int status = 0;
        const auto msg = RunCapture("/usr/bin/tiffcp -c none " + Quote(ours) + " " + Quote(plain) + " 2>&1", status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::string(msg.begin(), msg.end()), "") << "libtiff complained";
        const TiffStrips t = ReadStrips(test::ReadAll(plain));
        std::vector<uint8_t> got;
        for (const auto& s : t.strips) got.insert(got.end(), s.begin(), s.end());
        EXPECT_TRUE(got == pictures[i]);
    }
}

}  // namespace
}  // namespace tvx
