// The GIF LZW coder pair: round trips, the encoder's byte layout and table reset, and the decoder's
// refusals and tolerances on hand-built code streams.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "io/formats/gif.h"
#include "io/coders/gif_lzw.h"
#include "io/img_io.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

// --- a small independent LZW packer for hand-built code streams ---------------------------------

struct Code {
    int value, width;
};

std::vector<uint8_t> PackCodes(const std::vector<Code>& codes) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    for (const Code& c : codes) {
        acc |= uint32_t(c.value) << n;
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

struct RefOptions {
    bool clearFirst = true;
    bool endCode = true;
    bool deferredClear = false;  // keep going with a full table instead of clearing
};

// Textbook dictionary encoder: the code stream of pixels with minimum code size s. fullAt receives
// the index of the pixel at which the last table entry (4095) was first assigned.
std::vector<Code> RefEncode(const std::vector<uint8_t>& pixels, int s, RefOptions o = {}, size_t* fullAt = nullptr) {
    const int clear = 1 << s, eoi = clear + 1;
    int w = s + 1, next = clear + 2;
    std::map<std::vector<uint8_t>, int> table;
    auto reset = [&] {
        table.clear();
        for (int i = 0; i < clear; ++i) table[{uint8_t(i)}] = i;
        w = s + 1;
        next = clear + 2;
    };
    reset();
    std::vector<Code> codes;
    if (o.clearFirst) codes.push_back({clear, w});
    std::vector<uint8_t> cur;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t p = pixels[i];
        auto t = cur;
        t.push_back(p);
        if (table.count(t)) {
            cur = t;
            continue;
        }
        codes.push_back({table[cur], w});
        if (next < 4096) {
            table[t] = next++;
            if (next == 4096 && fullAt && !*fullAt) *fullAt = i;
            if (next > (1 << w) && w < 12) ++w;
        } else if (!o.deferredClear) {
            codes.push_back({clear, w});
            reset();
        }
        cur = {p};
    }
    if (!cur.empty()) codes.push_back({table[cur], w});
    if (o.endCode) codes.push_back({eoi, w});
    return codes;
}

// Image data as a GIF stores it: code size byte, sub-blocks (254 bytes, as our encoder cuts them),
// terminator.
std::vector<uint8_t> ImageData(int s, const std::vector<uint8_t>& packed, size_t block = 254) {
    std::vector<uint8_t> out = {uint8_t(s)};
    for (size_t i = 0; i < packed.size(); i += block) {
        const size_t n = std::min<size_t>(block, packed.size() - i);
        out.push_back(uint8_t(n));
        out.insert(out.end(), packed.begin() + long(i), packed.begin() + long(i + n));
    }
    out.push_back(0);
    return out;
}

struct Decoded {
    bool ok;                     // the stream moved (the hook's only success signal)
    int64_t position;            // where it left the stream
    std::vector<uint8_t> pixels;
    GifLzwOutcome outcome;       // what the decoder tells its own reader
};

// Decodes data placed after a few leading bytes, so a failure is told by the unchanged position.
Decoded Decode(const std::vector<uint8_t>& data, int w, int h, bool interlaced = false, uint8_t fill = 0xEE) {
    std::vector<uint8_t> bytes = {1, 2, 3};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(0x3B);
    TMemoryStream s(bytes);
    s.Seek(3);
    Decoded d{false, 0, std::vector<uint8_t>(size_t(w) * h, fill), {}};
    d.outcome = GifLzwDecodeFrame(s, h, w, d.pixels.data(), interlaced);
    d.position = s.Position();
    d.ok = d.position != 3;
    EXPECT_EQ(d.outcome.refused, !d.ok);
    return d;
}

std::vector<uint8_t> RandomPixels(size_t n, int bits, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& p : v) p = uint8_t(rng() & ((1u << bits) - 1));
    return v;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& pixels, int w, int h, int bits, bool interlaced = false) {
    TMemoryStream s;
    GifLzwEncode(s, h, w, interlaced, pixels.data(), bits);
    return s.Data();
}

// Rows of an interlaced image in the order they are stored.
std::vector<int> InterlacedOrder(int h) {
    std::vector<int> rows;
    for (int start : {0, 4, 2, 1})
        for (int r = start; r < h; r += start == 0 ? 8 : start * 2) rows.push_back(r);
    return rows;
}

// --- round trips ---------------------------------------------------------------------------------

TEST(GifLzw, RoundTripsRandomDataOfEveryCodeSize) {
    struct Case {
        int bits, w, h;
        bool interlaced;
    };
    const Case cases[] = {{1, 9, 3, false},   {1, 64, 64, true},  {2, 7, 5, false},    {3, 33, 17, true},
                          {4, 100, 61, false}, {5, 1, 40, true},   {6, 257, 3, false},  {7, 80, 80, false},
                          {8, 1, 1, false},    {8, 199, 143, true}, {8, 320, 240, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.w << "x" << c.h << (c.interlaced ? " interlaced" : ""));
        const auto px = RandomPixels(size_t(c.w) * c.h, c.bits, unsigned(c.bits * 1000 + c.w));
        const auto data = Encode(px, c.w, c.h, c.bits, c.interlaced);
        ASSERT_EQ(data[0], std::max(c.bits, 2));
        // Sub-blocks of at most 254 bytes, then one terminator as the last byte.
        size_t at = 1;
        while (data[at] != 0) {
            EXPECT_LE(data[at], 254);
            at += 1 + data[at];
            ASSERT_LT(at, data.size());
        }
        EXPECT_EQ(at + 1, data.size());

        const Decoded d = Decode(data, c.w, c.h, c.interlaced);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.position, int64_t(3 + data.size()));
        EXPECT_EQ(d.pixels, px);
        EXPECT_EQ(d.outcome.pixels, int64_t(px.size()));
        EXPECT_FALSE(d.outcome.brokenCode);
    }
}

TEST(GifLzw, EncoderMatchesTheTextbookCoderOnUniformAndRandomRuns) {
    // The hashed table must find exactly the strings a dictionary finds, so the code streams agree
    // code for code as long as no table reset intervenes.
    const auto random = RandomPixels(900, 2, 5);
    const std::vector<uint8_t> uniform(1000, 3);
    for (const auto* px : {&random, &uniform}) {
        const auto ours = Encode(*px, int(px->size()), 1, 2);
        EXPECT_EQ(ours, ImageData(2, PackCodes(RefEncode(*px, 2))));
    }
}

TEST(GifLzw, FullTableIsFollowedByAClearAtTwelveBitsAndCodesRestartNarrow) {
    // 8-bit noise fills the table quickly; the reference coder clears the same way, so the streams
    // are identical bit for bit, and decoding gives the pixels back.
    const auto px = RandomPixels(70 * 70, 8, 11);
    const auto ours = Encode(px, 70, 70, 8);
    const auto codes = RefEncode(px, 8);
    int clears = 0;
    for (size_t i = 1; i < codes.size(); ++i)
        if (codes[i].value == 256) {
            ++clears;
            EXPECT_EQ(codes[i].width, 12);  // written at the full width
            EXPECT_EQ(codes[i + 1].width, 9);
        }
    ASSERT_GE(clears, 1);
    EXPECT_EQ(ours, ImageData(8, PackCodes(codes)));
    const Decoded d = Decode(ours, 70, 70);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels, px);
}

TEST(GifLzw, EndCodeRightAfterTheTableFillsIsAccepted) {
    // Data that ends just as the last entry is assigned: the decoder's table fills on the final
    // code, and the end code follows instead of a clear.
    auto px = RandomPixels(70 * 70, 8, 11);
    size_t fullAt = 0;
    RefEncode(px, 8, {}, &fullAt);
    ASSERT_GT(fullAt, 0u);
    px.resize(fullAt + 1);
    const auto ours = Encode(px, int(px.size()), 1, 8);
    EXPECT_EQ(ours, ImageData(8, PackCodes(RefEncode(px, 8))));
    const Decoded d = Decode(ours, int(px.size()), 1);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels, px);
}

TEST(GifLzw, EmptyImageEncodesClearAndEndOnly) {
    const auto data = Encode({}, 0, 0, 8);
    EXPECT_EQ(data, ImageData(8, PackCodes({{256, 9}, {257, 9}})));
}

// --- decoder tolerances and refusals -------------------------------------------------------------

TEST(GifLzw, AFullTableIsKeptUntilTheEncoderClearsIt) {
    // An encoder may go on with 12-bit codes of the full table instead of clearing it (a deferred
    // clear); the strings sent after that point must come out of the table as it stood.
    const auto px = RandomPixels(100 * 100, 8, 11);
    RefOptions o;
    o.deferredClear = true;
    size_t fullAt = 0;
    const auto codes = RefEncode(px, 8, o, &fullAt);
    ASSERT_GT(fullAt, 0u);
    ASSERT_LT(fullAt, px.size() / 2);  // half the image is coded with the full table
    for (size_t i = 1; i < codes.size(); ++i) ASSERT_NE(codes[i].value, 256) << "a clear at code " << i;
    const auto data = ImageData(8, PackCodes(codes));
    const Decoded d = Decode(data, 100, 100);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.position, int64_t(3 + data.size()));
    EXPECT_EQ(d.pixels, px);

    // A clear after a long deferral starts a fresh table.
    const auto tailPx = RandomPixels(500, 8, 12);
    const auto tail = RefEncode(tailPx, 8);
    auto more = codes;
    more.back() = {256, 12};  // the clear in place of the end code, at the width in force
    more.insert(more.end(), tail.begin() + 1, tail.end());
    auto want = px;
    want.insert(want.end(), tailPx.begin(), tailPx.end());
    const Decoded both = Decode(ImageData(8, PackCodes(more)), int(want.size()), 1);
    ASSERT_TRUE(both.ok);
    EXPECT_EQ(both.pixels, want);
}

TEST(GifLzwCrossCheck, DeferredClearDecodesAsPillowAndImageMagickDecodeIt) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    // 120 x 100 with a 256-colour table: noise fills the table in the first rows, and the smooth rest
    // is coded with the full table and no clear.
    const int w = 120, h = 100;
    std::vector<uint8_t> px = RandomPixels(size_t(w) * 40, 8, 21);
    for (int y = 40; y < h; ++y)
        for (int x = 0; x < w; ++x) px.push_back(uint8_t((x / 7 + y / 5) % 256));
    RefOptions o;
    o.deferredClear = true;
    size_t fullAt = 0;
    const auto data = ImageData(8, PackCodes(RefEncode(px, 8, o, &fullAt)));
    ASSERT_GT(fullAt, 0u);

    std::vector<uint8_t> file = {'G', 'I', 'F', '8', '9', 'a'};
    test::Put16(file, w);
    test::Put16(file, h);
    file.insert(file.end(), {0xF7, 0, 0});
    std::vector<uint8_t> expected;
    auto colour = [](int i) { return std::vector<uint8_t>{uint8_t(i), uint8_t(i * 7), uint8_t(255 - i)}; };
    for (int i = 0; i < 256; ++i) {
        const auto c = colour(i);
        file.insert(file.end(), c.begin(), c.end());
    }
    for (uint8_t p : px) {
        const auto c = colour(p);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    file.push_back(0x2C);
    for (int v : {0, 0, w, h}) test::Put16(file, uint32_t(v));
    file.push_back(0);
    file.insert(file.end(), data.begin(), data.end());
    file.push_back(0x3B);

    test::ScratchDir dir;
    const std::string name = dir / "deferred.gif";
    test::WriteAll(name, file);
    TImgIO io;
    io.LoadFromFile(name);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.DamageReason, "");
    EXPECT_EQ(test::RgbBytes(*io.AttachedImgBitmap()), expected);
    int status = 0;
    EXPECT_EQ(test::DecodeWithPillow(name, status), expected);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::DecodeWithImageMagick(name, status), expected);
    EXPECT_EQ(status, 0);
}

TEST(GifLzw, DataWithoutEndCodeKeepsWhatWasDecoded) {
    const auto px = RandomPixels(7 * 5, 2, 3);
    RefOptions o;
    o.endCode = false;
    const auto data = ImageData(2, PackCodes(RefEncode(px, 2, o)));
    const Decoded d = Decode(data, 7, 5);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.position, int64_t(3 + data.size()));
    EXPECT_EQ(d.pixels, px);
    EXPECT_EQ(d.outcome.pixels, 35);

    // Cut inside: the pixels up to the cut are there, the rest keep the buffer's values.
    auto codes = RefEncode(RandomPixels(40 * 10, 2, 4), 2, o);
    const auto all = RandomPixels(40 * 10, 2, 4);
    codes.resize(codes.size() / 2);
    const Decoded half = Decode(ImageData(2, PackCodes(codes)), 40, 10);
    ASSERT_TRUE(half.ok);
    size_t same = 0;
    while (same < all.size() && half.pixels[same] == all[same]) ++same;
    EXPECT_GT(same, 40u);
    EXPECT_LT(same, all.size());
    EXPECT_EQ(half.pixels.back(), 0xEE);
    // The count tells the reader where the delivered pixels end.
    ASSERT_GE(half.outcome.pixels, int64_t(same));
    ASSERT_LT(half.outcome.pixels, int64_t(all.size()));
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(half.pixels[i] == 0xEE, int64_t(i) >= half.outcome.pixels) << i;
}

TEST(GifLzw, FirstCodeNeedNotBeAClear) {
    const auto px = RandomPixels(6 * 6, 3, 9);
    RefOptions o;
    o.clearFirst = false;
    const Decoded d = Decode(ImageData(3, PackCodes(RefEncode(px, 3, o))), 6, 6);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels, px);
}

TEST(GifLzw, DecoderRefusals) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        bool ok;
    };
    const std::vector<uint8_t> ab = {PackCodes({{4, 3}, {1, 3}, {2, 3}, {5, 3}})};
    const Case cases[] = {
        {"code size 1", ImageData(1, ab), false},
        {"code size 13", ImageData(13, ab), false},
        {"code size 9", ImageData(9, PackCodes({{512, 10}, {7, 10}, {513, 10}})), true},
        {"code size 12", ImageData(12, PackCodes({{4096, 13}, {7, 13}, {4095, 13}, {4097, 13}})), true},
        // At 12 bits the table has no room: the code after the end code names nothing.
        {"code size 12, the next free code", ImageData(12, PackCodes({{4096, 13}, {1, 13}, {4098, 13}, {4097, 13}})),
         false},
        {"code beyond the next free one", ImageData(2, PackCodes({{4, 3}, {1, 3}, {7, 3}, {5, 3}})), false},
        {"the next free code itself", ImageData(2, PackCodes({{4, 3}, {1, 3}, {6, 3}, {5, 3}})), true},
        {"clear then end, data left", ImageData(2, PackCodes({{4, 3}, {5, 3}, {0, 8}, {0, 8}})), false},
        {"clear then end, nothing left", ImageData(2, PackCodes({{4, 3}, {5, 3}})), true},
        {"no data sub-blocks", std::vector<uint8_t>{2, 0}, true},
        {"nothing at all", std::vector<uint8_t>{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = Decode(c.data, 4, 2);
        EXPECT_EQ(d.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(d.position, int64_t(3 + c.data.size()));
        }
    }
    // A code beyond the table after a clear reads as 0, and the reader hears of it.
    const Decoded z = Decode(ImageData(2, PackCodes({{4, 3}, {7, 3}, {5, 3}})), 2, 1);
    ASSERT_TRUE(z.ok);
    EXPECT_EQ(z.pixels[0], 0);
    EXPECT_EQ(z.pixels[1], 0xEE);
    EXPECT_TRUE(z.outcome.brokenCode);
    EXPECT_EQ(z.outcome.pixels, 1);
}

TEST(GifLzw, InterlacedRowsLandInPlaceAndSurplusDataIsDropped) {
    for (int h : {1, 2, 3, 4, 5, 8, 9, 11, 17}) {
        SCOPED_TRACE(h);
        const int w = 3;
        // Row r holds the value r + 1 everywhere; stored in interlace order, plus surplus pixels.
        std::vector<uint8_t> stored;
        for (int r : InterlacedOrder(h))
            for (int x = 0; x < w; ++x) stored.push_back(uint8_t(r + 1));
        stored.insert(stored.end(), 2 * w, 0xFF);
        const Decoded d = Decode(ImageData(8, PackCodes(RefEncode(stored, 8))), w, h, true);
        ASSERT_TRUE(d.ok);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) EXPECT_EQ(d.pixels[size_t(r * w + x)], r + 1) << "row " << r;
    }
}

TEST(GifLzw, ZeroSizedFramesConsumeTheirDataAndStop) {
    const auto data = ImageData(2, PackCodes(RefEncode(RandomPixels(50, 2, 1), 2)));
    for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
        for (bool interlaced : {false, true}) {
            const Decoded d = Decode(data, w, h, interlaced);
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.position, int64_t(3 + data.size()));
        }
    }
}

TEST(GifLzw, GarbageNeverOverrunsOrHangs) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> data(1 + rng() % 600);
        for (auto& b : data) b = uint8_t(rng());
        data[0] = uint8_t(2 + rng() % 8);
        const int w = 1 + int(rng() % 20), h = 1 + int(rng() % 20);
        Decode(data, w, h, rng() & 1);  // the sanitizers and the bounded loops are the check
    }
}

// --- hooks ---------------------------------------------------------------------------------------

int gDecodeCalls = 0, gEncodeCalls = 0;
void CountingDecode(TStream& s, int h, int w, uint8_t* px, bool il) {
    ++gDecodeCalls;
    GifLzwDecode(s, h, w, px, il);
}
void CountingEncode(TStream& s, int h, int w, bool il, const uint8_t* px, int bits) {
    ++gEncodeCalls;
    GifLzwEncode(s, h, w, il, px, bits);
}

TEST(GifLzw, RecordHooksWinOverTheSystemPairAndAMissingEncoderAborts) {
    TImgIO io;
    io.AttachedImgBitmap()->Allocate(4, 3, px24RGB);
    io.Params.GifDecodeHook = CountingDecode;
    io.Params.GifEncodeHook = CountingEncode;
    TMemoryStream out;
    io.SaveToStreamGIF(out);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    TMemoryStream in(out.Data());
    io.LoadFromStreamGIF(in);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(gEncodeCalls, 1);
    EXPECT_EQ(gDecodeCalls, 1);

    // No hook anywhere: the writer stops after the image descriptor, the reader cannot decode.
    SetGifSystemHooks(nullptr, nullptr);
    TImgIO bare;
    bare.AttachedImgBitmap()->Allocate(4, 3, px24RGB);
    EXPECT_EQ(bare.Params.GifEncodeHook, nullptr);
    TMemoryStream none;
    bare.SaveToStreamGIF(none);
    EXPECT_TRUE(bare.Aborting);
    EXPECT_NE(none.Data().back(), 0x3B);
    TMemoryStream again(out.Data());
    bare.LoadFromStreamGIF(again);
    EXPECT_TRUE(bare.Aborting);
    SetGifSystemHooks(GifLzwDecode, GifLzwEncode);
}

}  // namespace
}  // namespace tvx
