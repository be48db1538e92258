// Icon and cursor reader, icon writer: every depth both ways, the directory and the choice of entry,
// the AND mask, cursors, bitmaps named .ico, hostile files, and cross-checks against ImageMagick and
// Pillow in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "image/img_mask.h"
#include "image/pixel_format.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"
#include "io/formats/ico_params.h"

namespace tvx {
namespace {

using test::Put16;
using test::Put32;
using test::Rgb;
using test::RGBv;

// One entry of a hand-built icon file: the directory's fields and the entry's bytes.
struct IcoEntry {
    int width = 0, height = 0, colours = 0;
    int planes = 1, bitCount = 0;  // a cursor's hot spot
    std::vector<uint8_t> data;
};

std::vector<uint8_t> MakeIco(const std::vector<IcoEntry>& entries, int type = 1) {
    std::vector<uint8_t> f;
    Put16(f, 0);
    Put16(f, uint32_t(type));
    Put16(f, uint32_t(entries.size()));
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const IcoEntry& e : entries) {
        f.insert(f.end(), {uint8_t(e.width), uint8_t(e.height), uint8_t(e.colours), 0});
        Put16(f, uint32_t(e.planes));
        Put16(f, uint32_t(e.bitCount));
        Put32(f, uint32_t(e.data.size()));
        Put32(f, offset);
        offset += uint32_t(e.data.size());
    }
    for (const IcoEntry& e : entries) f.insert(f.end(), e.data.begin(), e.data.end());
    return f;
}

// A bitmap entry: 40-byte header (height doubled), palette, colour rows and AND-mask rows as given
// (bottom-up, padded rows already in place).
std::vector<uint8_t> MakeDib(int w, int h, int bits, const std::vector<TRGB>& palette, const std::vector<uint8_t>& rows,
                             const std::vector<uint8_t>& andRows, int32_t ppm = 0, uint32_t colorsUsed = 0) {
    std::vector<uint8_t> d;
    Put32(d, 40);
    Put32(d, uint32_t(w));
    Put32(d, uint32_t(2 * h));
    Put16(d, 1);
    Put16(d, uint32_t(bits));
    Put32(d, 0);
    Put32(d, 0);
    Put32(d, uint32_t(ppm));
    Put32(d, uint32_t(ppm));
    Put32(d, colorsUsed);
    Put32(d, 0);
    for (const TRGB& c : palette) d.insert(d.end(), {c.b, c.g, c.r, 0});
    d.insert(d.end(), rows.begin(), rows.end());
    d.insert(d.end(), andRows.begin(), andRows.end());
    return d;
}

// A 2 x 2 24-bit entry: bottom row red, blue; top row green, white; the top-left pixel transparent.
IcoEntry Small24(int hotX = 1, int hotY = 0) {
    std::vector<uint8_t> rows = {0, 0, 255, 255, 0, 0, 0, 0,  // bottom: red, blue, pad
                                 0, 255, 0, 255, 255, 255, 0, 0};  // top: green, white, pad
    std::vector<uint8_t> andRows = {0, 0, 0, 0, 0x80, 0, 0, 0};
    return IcoEntry{2, 2, 0, hotX, hotY, MakeDib(2, 2, 24, {}, rows, andRows)};
}

test::Loaded Load(const std::vector<uint8_t>& bytes, IOFileType type = iftICO, int index = 0) {
    return test::LoadBytes(type, bytes, [&](TImgIOParams& p) { p.ImageIndex = index; });
}

// A px24RGB image, optionally with an alpha channel: a pattern of 16 colours, and alpha 0 on a
// diagonal (binary, so that every depth's mask carries it).
void Pattern(TImgBitmap& img, int w, int h, bool withAlpha, bool translucent = false) {
    test::FillRGB(img, w, h, [](int x, int y) { return Rgb((x / 4) % 4 * 80, (y / 4) % 2 * 200, (y / 8) % 2 * 150); });
    if (!withAlpha) return;
    TImgBitmap* a = img.AlphaChannel();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a->SetByte(x, y, x == y ? 0 : translucent ? uint8_t((x * 37 + y * 11) % 256) : 255);
}

TEST(IcoRead, BitmapEntryRowsPaletteAndMask) {
    auto l = Load(MakeIco({Small24()}));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    ASSERT_EQ(l.img().Width(), 2);
    ASSERT_EQ(l.img().Height(), 2);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 1), (RGBv{255, 0, 0}));
    EXPECT_EQ(test::ColorAt(l.img(), 1, 1), (RGBv{0, 0, 255}));
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{0, 255, 0}));
    EXPECT_EQ(test::AlphaAt(l.img(), 0, 0), 0);
    EXPECT_EQ(test::AlphaAt(l.img(), 1, 0), 255);
    EXPECT_EQ(test::AlphaAt(l.img(), 0, 1), 255);
    EXPECT_EQ(l.params().BitsPerSample, 8);
    EXPECT_EQ(l.params().SamplesPerPixel, 3);
    EXPECT_EQ(l.params().ImageCount, 1);
    EXPECT_EQ(l.params().DpiX, 300);  // no resolution in the header
    EXPECT_TRUE(l.params().ColorMap.empty());

    // 4 bits with a palette, and a resolution.
    const std::vector<TRGB> pal = {Rgb(0, 0, 0), Rgb(10, 20, 30), Rgb(200, 100, 50)};
    std::vector<TRGB> full = pal;
    full.resize(16);
    auto f = MakeIco({IcoEntry{3, 1, 16, 1, 4, MakeDib(3, 1, 4, full, {0x12, 0x00, 0, 0}, {0, 0, 0, 0}, 3937)}});
    auto m = Load(f);
    ASSERT_FALSE(m.io->Aborting) << m.io->AbortReason;
    EXPECT_EQ(test::ColorAt(m.img(), 0, 0), (RGBv{10, 20, 30}));
    EXPECT_EQ(test::ColorAt(m.img(), 1, 0), (RGBv{200, 100, 50}));
    EXPECT_EQ(test::ColorAt(m.img(), 2, 0), (RGBv{0, 0, 0}));
    EXPECT_FALSE(m.img().HasAlphaChannel());  // an empty AND mask says nothing
    EXPECT_EQ(m.params().BitsPerSample, 4);
    EXPECT_EQ(m.params().SamplesPerPixel, 1);
    EXPECT_EQ(m.params().ColorMapCount(), 16);
    EXPECT_EQ(m.params().DpiX, 100);
}

TEST(IcoRead, DirectoryListsSizesAndImageIndexChooses) {
    // Entry 0: 2 x 2 24-bit; entry 1: 1 x 1 32-bit with its own alpha; entry 2: sizes 0 mean 256
    // (a PNG-sized entry whose data here is too short to read).
    const IcoEntry a = Small24();
    const IcoEntry b{1, 1, 0, 1, 32, MakeDib(1, 1, 32, {}, {1, 2, 3, 77}, {0, 0, 0, 0})};
    const IcoEntry c{0, 0, 16, 1, 0, std::vector<uint8_t>(8, 0)};
    const auto file = MakeIco({a, b, c});

    auto l = Load(file, iftICO, 1);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.img().Width(), 1);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{3, 2, 1}));
    EXPECT_EQ(test::AlphaAt(l.img(), 0, 0), 77);
    EXPECT_EQ(l.params().ImageCount, 3);
    EXPECT_EQ(l.params().ImageIndex, 1);
    EXPECT_EQ(l.params().SamplesPerPixel, 4);
    ASSERT_EQ(l.params().IcoSizes.size(), 3u);
    EXPECT_EQ(l.params().IcoSizes[0].Width, 2);
    EXPECT_EQ(l.params().IcoSizes[0].BitCount, 24);  // no bit count, no colour count
    EXPECT_EQ(l.params().IcoSizes[1].BitCount, 32);
    EXPECT_EQ(l.params().IcoSizes[2].Width, 256);
    EXPECT_EQ(l.params().IcoSizes[2].Height, 256);
    EXPECT_EQ(l.params().IcoSizes[2].BitCount, 4);  // from its colour count

    // An index beyond the count reads nothing: the image stays as it was, with a reason.
    TImgIO& io = *l.io;
    test::LoadBytes(io, iftICO, MakeIco({a}));  // ImageIndex is still 1
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("icon 1 was asked for"), std::string::npos) << io.AbortReason;
    EXPECT_EQ(l.img().Width(), 1);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{3, 2, 1}));
    EXPECT_EQ(l.params().ImageCount, 1);
}

TEST(IcoRead, SeventeenEntriesListSixteen) {
    std::vector<IcoEntry> many(17, Small24());
    auto l = Load(MakeIco(many), iftICO, 16);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().IcoSizes.size(), 16u);
    EXPECT_EQ(l.params().ImageCount, 17);
}

TEST(IcoRead, ThirtyTwoBitsUseTheirAlphaBytesOrTheMaskWhenAllAreZero) {
    // Alpha bytes 10 and 0 with an AND mask that says the opposite: the bytes win.
    auto own = Load(MakeIco({IcoEntry{2, 1, 0, 1, 32, MakeDib(2, 1, 32, {}, {9, 9, 9, 10, 8, 8, 8, 0}, {0x80, 0, 0, 0})}}));
    ASSERT_FALSE(own.io->Aborting);
    EXPECT_EQ(test::AlphaAt(own.img(), 0, 0), 10);
    EXPECT_EQ(test::AlphaAt(own.img(), 1, 0), 0);
    // Every alpha byte 0: an icon from before alpha, drawn by its mask.
    auto old = Load(MakeIco({IcoEntry{2, 1, 0, 1, 32, MakeDib(2, 1, 32, {}, {9, 9, 9, 0, 8, 8, 8, 0}, {0x80, 0, 0, 0})}}));
    ASSERT_FALSE(old.io->Aborting);
    EXPECT_EQ(test::AlphaAt(old.img(), 0, 0), 0);
    EXPECT_EQ(test::AlphaAt(old.img(), 1, 0), 255);
}

TEST(IcoRead, OneBitIconsAreDrawnAgainstTheBackground) {
    // Pixels: 0 1 0 1 (black, white, black, white); mask over the first two.
    const auto file = MakeIco({IcoEntry{4, 1, 2, 1, 1,
                                        MakeDib(4, 1, 1, {Rgb(0, 0, 0), Rgb(255, 255, 255)}, {0x50, 0, 0, 0}, {0xC0, 0, 0, 0})}});
    auto white = Load(file);
    ASSERT_FALSE(white.io->Aborting) << white.io->AbortReason;
    EXPECT_EQ(white.img().PixelFormat(), px1g);
    EXPECT_EQ(white.params().BitsPerSample, 1);
    // Against white the masked pixels show inverted; both are transparent.
    EXPECT_EQ(test::ColorAt(white.img(), 0, 0), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::ColorAt(white.img(), 1, 0), (RGBv{0, 0, 0}));
    EXPECT_EQ(test::ColorAt(white.img(), 2, 0), (RGBv{0, 0, 0}));
    EXPECT_EQ(test::ColorAt(white.img(), 3, 0), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::AlphaAt(white.img(), 0, 0), 0);
    EXPECT_EQ(test::AlphaAt(white.img(), 1, 0), 0);
    EXPECT_EQ(test::AlphaAt(white.img(), 2, 0), 255);

    auto black = test::LoadBytes(iftICO, file, [](TImgIOParams& p) { p.IcoBackground = TRGB{0, 0, 0}; });
    EXPECT_EQ(test::ColorAt(black.img(), 0, 0), (RGBv{0, 0, 0}));
    EXPECT_EQ(test::ColorAt(black.img(), 1, 0), (RGBv{255, 255, 255}));
}

TEST(CurRead, HotSpotDirectIndexAndColourCountPalette) {
    // A 1-bit cursor whose entry says 2 colours; a second 24-bit one.
    const IcoEntry one{2, 1, 2, 5, 7, MakeDib(2, 1, 1, {Rgb(255, 255, 255), Rgb(0, 0, 0)}, {0x40, 0, 0, 0}, {0, 0, 0, 0})};
    const auto file = MakeIco({one, Small24(1, 0)}, 2);
    auto l = Load(file, iftCUR, 0);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().Group<TIcoParams>().CurHotSpotX, 5);
    EXPECT_EQ(l.params().Group<TIcoParams>().CurHotSpotY, 7);
    EXPECT_EQ(l.params().ColorMapCount(), 2);
    EXPECT_TRUE(l.params().IcoSizes.empty());
    // White, black palette: bit 0 is white.
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::ColorAt(l.img(), 1, 0), (RGBv{0, 0, 0}));

    // An 8-bit cursor whose header says 3 colours used: the palette is 3 entries long, whatever the
    // entry's colour count says.
    const IcoEntry three{2, 1, 0, 0, 0,
                         MakeDib(2, 1, 8, {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9)}, {2, 1, 0, 0}, {0, 0, 0, 0}, 0, 3)};
    auto short8 = Load(MakeIco({three}, 2), iftCUR);
    ASSERT_FALSE(short8.io->Aborting) << short8.io->AbortReason;
    EXPECT_EQ(short8.params().ColorMapCount(), 3);
    EXPECT_EQ(test::ColorAt(short8.img(), 0, 0), (RGBv{7, 8, 9}));
    EXPECT_EQ(test::ColorAt(short8.img(), 1, 0), (RGBv{4, 5, 6}));

    auto second = Load(file, iftCUR, 1);
    ASSERT_FALSE(second.io->Aborting) << second.io->AbortReason;
    EXPECT_EQ(second.img().Width(), 2);
    EXPECT_EQ(second.params().Group<TIcoParams>().CurHotSpotX, 1);
    EXPECT_EQ(second.params().SamplesPerPixel, 1);
    EXPECT_EQ(second.params().ImageCount, 2);
}

TEST(IcoRead, BitmapFileNamedIcoReadsAsBitmap) {
    test::BmpFields b;
    b.width = 1;
    b.height = 1;
    b.pixels = {1, 2, 3, 0};
    auto l = Load(test::MakeBmp(b));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{3, 2, 1}));
}

// Every depth the writer chooses (from the record, the BMP writer's way) reads back with its pixels
// and its mask; 256-pixel icons are PNG entries.
TEST(IcoRoundTrip, EveryDepth) {
    struct Case {
        int bps, spp;
        bool alpha;
        int size;
        int depthInDirectory;
    } cases[] = {
        {1, 1, true, 16, 1}, {4, 1, true, 16, 4}, {8, 1, true, 24, 8}, {8, 3, true, 32, 32},
        {8, 3, false, 20, 24}, {8, 4, true, 256, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bps) + " samples " + std::to_string(c.spp) + " size " +
                     std::to_string(c.size));
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        if (c.bps == 1) {
            img.Allocate(c.size, c.size - 3, px1g);
            for (int y = 0; y < img.Height(); ++y)
                for (int x = 0; x < img.Width(); ++x) img.SetBit(x, y, (x * y) % 3 == 0);
            TImgBitmap* a = img.AlphaChannel();
            for (int y = 0; y < img.Height(); ++y) a->SetByte(y % img.Width(), y, 0);
        } else {
            Pattern(img, c.size, c.size - 3, c.alpha, c.bps == 8 && c.spp >= 3);
        }
        io.Params.BitsPerSample = c.bps;
        io.Params.SamplesPerPixel = c.spp;
        const auto file = test::SaveBytes(io, iftICO);
        ASSERT_GT(file.size(), 22u);
        EXPECT_EQ(file[6], uint8_t(c.size & 255));
        if (c.size == 256) {
            EXPECT_EQ(file[22], 0x89);  // PNG signature
        } else {
            EXPECT_EQ(test::Get16(file, 12), c.depthInDirectory);
        }

        auto back = Load(file);
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        ASSERT_EQ(back.img().Width(), img.Width());
        ASSERT_EQ(back.img().Height(), img.Height());
        for (int y = 0; y < img.Height(); ++y)
            for (int x = 0; x < img.Width(); ++x) {
                const uint8_t a = test::AlphaAt(img, x, y);
                const uint8_t expectA = c.depthInDirectory == 32 ? a : a < 128 ? 0 : 255;
                ASSERT_EQ(test::AlphaAt(back.img(), x, y), expectA) << x << "," << y;
                if (expectA == 0 && c.depthInDirectory != 32) continue;  // the colour of a hole is not kept
                ASSERT_EQ(test::ColorAt(back.img(), x, y), test::ColorAt(img, x, y)) << x << "," << y;
            }
    }
}

TEST(IcoWrite, RefusesMoreThan256PixelsAndEmptyImages) {
    TImgIO io;
    Pattern(*io.AttachedImgBitmap(), 257, 10, false);
    TMemoryStream s;
    io.SaveToStream(s, iftICO);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("at most 256 x 256"), std::string::npos) << io.AbortReason;

    TImgIO empty;
    TMemoryStream s2;
    empty.SaveToStream(s2, iftICO);
    EXPECT_TRUE(empty.Aborting);
}

// A solid w x h 24-bit entry of one colour, an empty AND mask.
IcoEntry Solid(int w, int h, TRGB c, int bitCount = 24) {
    std::vector<uint8_t> rows, andRows;
    const size_t rowBytes = size_t((w * 24 + 31) / 32 * 4), maskBytes = size_t((w + 31) / 32 * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) rows.insert(rows.end(), {c.b, c.g, c.r});
        rows.resize(rows.size() + rowBytes - size_t(3 * w), 0);
        andRows.resize(andRows.size() + maskBytes, 0);
    }
    return IcoEntry{w, h, 0, 1, bitCount, MakeDib(w, h, 24, {}, rows, andRows)};
}

// Asked for the best entry, a reader takes the largest, and of equal sizes the deepest (by what the
// directory announces); ImageIndex still chooses when the caller asks for it.
TEST(IcoRead, BestImageIsTheLargestAndDeepestEntry) {
    const IcoEntry small = Solid(16, 16, Rgb(255, 0, 0));
    const IcoEntry shallow = Solid(32, 32, Rgb(0, 255, 0), 8);
    const IcoEntry deep = Solid(32, 32, Rgb(0, 0, 255), 24);
    struct Case {
        const char* name;
        std::vector<IcoEntry> entries;
        int width;
        RGBv colour;
    } cases[] = {
        {"largest last", {small, shallow, deep}, 32, {0, 0, 255}},
        {"largest first", {deep, small}, 32, {0, 0, 255}},
        {"same size, deeper first", {deep, shallow}, 32, {0, 0, 255}},
        {"one entry", {small}, 16, {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TImgIO io;
        io.Request.BestImage = true;
        test::LoadBytes(io, iftICO, MakeIco(c.entries));
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        EXPECT_EQ(io.AttachedImgBitmap()->Width(), c.width);
        EXPECT_EQ(test::ColorAt(*io.AttachedImgBitmap(), 0, 0), c.colour);
    }
    auto first = Load(MakeIco({small, shallow, deep}));
    EXPECT_EQ(first.img().Width(), 16);
    auto chosen = Load(MakeIco({small, shallow, deep}), iftICO, 1);
    EXPECT_EQ(test::ColorAt(chosen.img(), 0, 0), (RGBv{0, 255, 0}));
}

// A directory that states too few bytes for an entry: the bitmap's own header says how many it has.
// 16-bit entries are scaled to the full range (31 is 255).
TEST(IcoRead, EntrySizeComesFromTheBitmapHeader) {
    const IcoEntry e16{1, 1, 0, 1, 16, MakeDib(1, 1, 16, {}, {0xFF, 0x7F, 0, 0}, {0, 0, 0, 0})};
    for (uint32_t stated : {0u, 8u, 40u, 44u}) {
        SCOPED_TRACE(stated);
        for (int type : {1, 2}) {
            auto f = MakeIco({Solid(5, 3, Rgb(10, 20, 30)), e16}, type);
            f[6 + 8] = uint8_t(stated), f[6 + 9] = 0, f[6 + 10] = 0, f[6 + 11] = 0;
            auto l = Load(f, type == 1 ? iftICO : iftCUR);
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            EXPECT_EQ(l.io->DamageReason, "");
            EXPECT_EQ(test::ColorAt(l.img(), 4, 2), (RGBv{10, 20, 30}));
            auto second = Load(f, type == 1 ? iftICO : iftCUR, 1);
            EXPECT_EQ(test::ColorAt(second.img(), 0, 0), (RGBv{255, 255, 255}));
        }
    }
}

TEST(IcoHostile, BrokenFilesEndWithAReasonOrAPartialImage) {
    const auto good = MakeIco({Small24()});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;  // nullptr: loads (perhaps damaged)
    };
    std::vector<Case> cases;
    auto patched = [&](size_t at, std::vector<uint8_t> with) {
        auto f = good;
        for (size_t i = 0; i < with.size(); ++i) f[at + i] = with[i];
        return f;
    };
    cases.push_back({"wrong type", patched(2, {3, 0}), "not a"});
    cases.push_back({"no entries", patched(4, {0, 0}), "lists no images"});
    cases.push_back({"directory past the end", patched(4, {0xFF, 0x7F}), "runs past the end"});
    cases.push_back({"offset outside", patched(18, {0xFF, 0xFF, 0, 0}), "outside the file"});
    cases.push_back({"header size", patched(22, {0xFF, 0, 0, 0}), "header size"});
    cases.push_back({"compressed", patched(22 + 16, {1, 0, 0, 0}), "compressed"});
    cases.push_back({"odd depth", patched(22 + 14, {7, 0}), "7 bits"});
    // A header claiming 4000 x 4000 pixels over a few bytes of data.
    cases.push_back({"huge", patched(22 + 4, {0xA0, 0x0F, 0, 0, 0x40, 0x1F, 0, 0}), "bytes of pixel data"});
    // 8 bits, but no palette follows the header.
    cases.push_back({"palette past the end", MakeIco({IcoEntry{2, 1, 0, 1, 8, MakeDib(2, 1, 8, {}, {}, {})}}), "palette"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = Load(c.bytes);
        if (c.reason) {
            EXPECT_TRUE(l.io->Aborting);
            EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
        } else {
            EXPECT_FALSE(l.io->Aborting) << l.io->AbortReason;
        }
    }

    // Every cut of a sound file ends with a reason, or delivers what was there and says it is damaged.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        auto l = Load(std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
        if (!l.io->Aborting) {
            // Only the padding of the last mask row may be missing without anything being lost.
            if (n < good.size() - 3) EXPECT_FALSE(l.io->DamageReason.empty());
            EXPECT_EQ(l.img().Width(), 2);
        } else {
            EXPECT_FALSE(l.io->AbortReason.empty());
        }
    }
}

// --- cross-checks ---------------------------------------------------------------------------------------

// RGBA bytes (rows top-down) of a file as ImageMagick or Pillow decode it; the icon's first image.
std::vector<uint8_t> ImageMagickRgba(const std::string& file, int& status) {
    return test::RunCapture("/usr/bin/convert " + test::Quote(file + "[0]") + " -depth 8 rgba:- 2>/dev/null", status);
}
std::vector<uint8_t> PillowRgba(const std::string& file, int& status) {
    return test::RunCapture("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                            "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                                test::Quote(file) + " 2>/dev/null",
                            status);
}

// Same alpha everywhere and the same colour wherever a pixel is not fully transparent.
void ExpectSameRgba(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref, const std::string& what) {
    ASSERT_EQ(ours.size(), ref.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < ours.size() && bad < 5; i += 4) {
        const bool alphaDiffers = ours[i + 3] != ref[i + 3];
        const bool colourDiffers = ref[i + 3] != 0 && std::memcmp(&ours[i], &ref[i], 3) != 0;
        if (alphaDiffers || colourDiffers) {
            ADD_FAILURE() << what << ": pixel " << i / 4 << " ours " << int(ours[i]) << "," << int(ours[i + 1]) << ","
                          << int(ours[i + 2]) << "," << int(ours[i + 3]) << " reference " << int(ref[i]) << ","
                          << int(ref[i + 1]) << "," << int(ref[i + 2]) << "," << int(ref[i + 3]);
            ++bad;
        }
    }
}

TEST(IcoCrossCheck, OurFilesDecodeTheSameInImageMagickAndPillow) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    struct Case {
        int bps, spp;
        bool alpha, translucent;
        int w, h;
    } cases[] = {
        {1, 1, false, false, 13, 7}, {1, 1, true, false, 16, 16}, {4, 1, true, false, 31, 9},
        {8, 1, true, false, 32, 32}, {8, 3, false, false, 48, 48}, {8, 3, true, true, 33, 17},
        {8, 3, true, true, 256, 256},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "case" + std::to_string(n++);
        SCOPED_TRACE(name);
        TImgIO io;
        Pattern(*io.AttachedImgBitmap(), c.w, c.h, c.alpha, c.translucent);
        io.Params.BitsPerSample = c.bps;
        io.Params.SamplesPerPixel = c.spp;
        const std::string file = dir / (name + ".ico");
        test::WriteAll(file, test::SaveBytes(io, iftICO));
        // What we wrote, as we read it back.
        auto back = test::LoadFile(file, [](TImgIOParams&) {});
        ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
        const auto ours = test::RgbaBytes(back.img());
        int status = 0;
        ExpectSameRgba(ours, ImageMagickRgba(file, status), name + " ImageMagick");
        ExpectSameRgba(ours, PillowRgba(file, status), name + " Pillow");
    }
}

TEST(IcoCrossCheck, FilesWrittenByImageMagickAndPillowDecodeTheSame) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    // A source with colours, a gradient and alpha.
    const std::string src = dir / "src.png";
    int status = 0;
    test::RunCapture("/usr/bin/convert -size 24x20 gradient:red-blue -fill lime -draw 'rectangle 3,3 9,9' "
                     "-alpha set -channel A -fx 'i<12?1:0.5*j/h' +channel " + test::Quote(src),
                     status);
    ASSERT_EQ(status, 0);
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"im32.ico", "/usr/bin/convert " + test::Quote(src) + " %s"},
        {"im4.ico", "/usr/bin/convert " + test::Quote(src) + " -alpha off -colors 12 -type palette %s"},
        {"im8.ico", "/usr/bin/convert " + test::Quote(src) + " -alpha off -colors 200 -type palette %s"},
        {"im1.ico", "/usr/bin/convert " + test::Quote(src) + " -alpha off -colors 2 -type palette %s"},
        {"im256.ico", "/usr/bin/convert " + test::Quote(src) + " -resize 256x256! -depth 8 %s"},
        {"pil_png.ico", "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                        "Image.open(sys.argv[1]).save(sys.argv[2], sizes=[(24, 20)])\" " + test::Quote(src) + " %s"},
        {"pil_bmp.ico", "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                        "Image.open(sys.argv[1]).save(sys.argv[2], sizes=[(24, 20)], bitmap_format='bmp')\" " +
                            test::Quote(src) + " %s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / c.name;
        std::string cmd = c.command;
        cmd.replace(cmd.find("%s"), 2, test::Quote(file));
        test::RunCapture(cmd + " 2>/dev/null", status);
        ASSERT_EQ(status, 0) << cmd;
        auto l = test::LoadFile(file, [](TImgIOParams&) {});
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        const auto ours = test::RgbaBytes(l.img());
        ExpectSameRgba(ours, ImageMagickRgba(file, status), std::string(c.name) + " ImageMagick");
        ExpectSameRgba(ours, PillowRgba(file, status), std::string(c.name) + " Pillow");
    }
}

// A multi-size icon as Pillow opens it (its largest entry), and one whose directory understates its
// entries' sizes, which both tools read.
TEST(IcoCrossCheck, BestEntryAndUnderstatedSizesAgreeWithTheReferences) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    const std::string multi = dir / "multi.ico", understated = dir / "understated.ico";
    auto f = MakeIco({Solid(16, 16, Rgb(255, 0, 0)), Solid(48, 48, Rgb(0, 0, 255)), Solid(32, 32, Rgb(0, 255, 0))});
    test::WriteAll(multi, f);
    for (size_t i = 0; i < 3; ++i) std::memset(&f[6 + 16 * i + 8], 0, 4);  // every size field 0
    test::WriteAll(understated, f);
    int status = 0;
    TImgIO io;
    io.Request.BestImage = true;
    test::LoadBytes(io, iftICO, test::ReadAll(multi));
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 48);
    ExpectSameRgba(test::RgbaBytes(*io.AttachedImgBitmap()), PillowRgba(multi, status), "multi Pillow");
    auto l = Load(test::ReadAll(understated));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    ExpectSameRgba(test::RgbaBytes(l.img()), ImageMagickRgba(understated, status), "understated ImageMagick");
}

// Cursors made from icons that the reference tools wrote (type 2, a hot spot in place of planes and bit
// count): the same pixels as both tools decode them.
TEST(CurCrossCheck, CursorsDecodeTheSameAsInImageMagickAndPillow) {
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow (/usr/bin/python3 -c 'import PIL')");
    test::ScratchDir dir;
    const std::string src = dir / "src.png";
    int status = 0;
    test::RunCapture("/usr/bin/convert -size 16x12 gradient:white-darkgreen -fill red -draw 'rectangle 2,2 6,6' "
                     "-alpha set -channel A -fx 'i<4?0:1' +channel -depth 8 " + test::Quote(src),
                     status);
    ASSERT_EQ(status, 0);
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"im1", "/usr/bin/convert " + test::Quote(src) + " -colors 2 -type palette %s"},
        {"im4", "/usr/bin/convert " + test::Quote(src) + " -colors 9 -type palette %s"},
        {"im32", "/usr/bin/convert " + test::Quote(src) + " %s"},
        // (Pillow's 8-bit icons end inside their AND mask: the tools disagree about the missing rows.)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ico = dir / (std::string(c.name) + ".ico"), cur = dir / (std::string(c.name) + ".cur");
        std::string cmd = c.command;
        cmd.replace(cmd.find("%s"), 2, test::Quote(ico));
        test::RunCapture(cmd + " 2>/dev/null", status);
        ASSERT_EQ(status, 0) << cmd;
        auto bytes = test::ReadAll(ico);
        ASSERT_GT(bytes.size(), 22u);
        bytes[2] = 2;
        bytes[10] = 3, bytes[11] = 0, bytes[12] = 4, bytes[13] = 0;  // hot spot (3, 4)
        test::WriteAll(cur, bytes);
        auto l = test::LoadFile(cur, [](TImgIOParams&) {});
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.params().Group<TIcoParams>().CurHotSpotX, 3);
        EXPECT_EQ(l.params().Group<TIcoParams>().CurHotSpotY, 4);
        const auto ours = test::RgbaBytes(l.img());
        ExpectSameRgba(ours, ImageMagickRgba(cur, status), std::string(c.name) + " ImageMagick");
        ExpectSameRgba(ours, PillowRgba(cur, status), std::string(c.name) + " Pillow");
    }
}

}  // namespace
}  // namespace tvx
