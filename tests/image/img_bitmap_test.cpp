/*
 * Exercises TImgBitmap's storage and pixel operations. It covers row layout and padding, the
 * choice between memory and a mapped temporary file driven by the process-wide
 * DefaultMemoryThreshold, and copying and moving between bitmaps. It also covers the lazily
 * created alpha channel, resizing and cropping, fills and setters with the Full flag they
 * maintain, and drawing with blending and scaling. Tests that touch the static threshold, temp
 * folder or resample hook run under BitmapTest, which saves those settings in SetUp, sends
 * temporary files to a scratch directory and restores everything in TearDown. MakeSample writes a
 * distinctive px8p image with alpha, and ExpectSameAsSample checks it value by value, so any copy
 * or storage move that loses data is caught.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "common/error.h"
#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "test_util.h"

namespace tvx {
namespace {

// Every test here sets the process-wide storage settings it needs and gets the defaults back after.
class BitmapTest : public ::testing::Test {
protected:
    // Temporary files go to the scratch directory so that TempFilesLeft can count them.
    void SetUp() override {
        savedThreshold_ = TImgBitmap::DefaultMemoryThreshold;
        savedFolder_ = TImgBitmap::TempFolderOverride;
        TImgBitmap::TempFolderOverride = scratch_.path().string();
    }
    void TearDown() override {
        TImgBitmap::DefaultMemoryThreshold = savedThreshold_;
        TImgBitmap::TempFolderOverride = savedFolder_;
        // The hook is cleared rather than restored; otherwise a test that installs one would leave
        // its callback in force for later tests.
        TImgBitmap::ResampleHook = nullptr;
    }
    // Counts the regular files left in the scratch directory. A non-zero count after the bitmaps
    // are destroyed means a temporary file outlived its owner.
    int TempFilesLeft() const {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(scratch_.path())) n += e.is_regular_file();
        return n;
    }
    test::ScratchDir scratch_;
    // SetUp overwrites this; -1 is also the value that asks for the automatic threshold.
    int64_t savedThreshold_ = -1;
    std::string savedFolder_;
};

// A px8p image with a recognisable palette, pixels and alpha channel.
void MakeSample(TImgBitmap& b, int w, int h) {
    // Palette entry i is (i, 255 - i, i * 7), pixel (x, y) holds x * 13 + y * 31 and alpha x + 2y,
    // each reduced modulo 256 by the byte cast. Neighbouring pixels and entries all differ, so a
    // shifted or swapped copy shows up.
    b.Allocate(w, h, px8p);
    for (int i = 0; i < 256; ++i) b.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            b.SetByte(x, y, uint8_t(x * 13 + y * 31));
            b.SetAlpha(x, y, uint8_t(x + y * 2));
        }
}

// Checks the size, format, a full 256-entry palette, every index and every alpha value against
// MakeSample's formulas. ASSERT stops at the first mismatch instead of flooding the log.
void ExpectSameAsSample(TImgBitmap& b, int w, int h) {
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    ASSERT_EQ(b.PixelFormat(), px8p);
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_TRUE(b.AlphaChannel()->IsAlphaChannel());
    EXPECT_EQ(b.PaletteLength(), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(b.PaletteEntry(i), (TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)})) << i;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(b.GetByte(x, y), uint8_t(x * 13 + y * 31)) << x << "," << y;
            ASSERT_EQ(b.GetAlpha(x, y), uint8_t(x + y * 2)) << x << "," << y;
        }
}

// Rows are padded to a multiple of 4 bytes. 33 px1g pixels need 5 bytes and get 8, 5 px24RGB
// pixels need 15 and get 16, one pxRGB48 pixel needs 6 and gets 8, while two pxRGB48 pixels fill
// 12 exactly.
TEST(BitmapLayout, RowLengthOfEveryFormat) {
    struct Case {
        int w;
        TPixelFormat f;
        int rowLength;
    } cases[] = {
        {1, px1g, 4},    {9, px1g, 4},     {33, px1g, 8},    {3, px24RGB, 12}, {5, px24RGB, 16},
        {1, pxRGB48, 8}, {3, px8g, 4},     {5, px8p, 8},     {3, px16g, 8},    {3, px32f, 12},
        {3, pxCMYK, 12}, {5, pxCIELab, 16}, {2, pxRGB48, 12},
    };
    for (const Case& c : cases) {
        TImgBitmap b(c.w, 1, c.f);
        EXPECT_EQ(b.RowLength(), c.rowLength) << FormatName(c.f) << " width " << c.w;
        EXPECT_EQ(b.BitCount(), FormatBitCount(c.f));
    }
}

// In memory the rows are stored bottom-up. The last row starts the block, on a 32-byte boundary,
// and row r lies Height - 1 - r row lengths after it; with 16-byte rows, row 0 sits 96 bytes past
// the start.
TEST_F(BitmapTest, MemoryRowsAreBottomUpAndAligned) {
    TImgBitmap::DefaultMemoryThreshold = 1 << 20;
    TImgBitmap b(5, 7, px24RGB);
    ASSERT_EQ(b.Location(), locInMemory);
    const uint8_t* start = b.Scanline(b.Height() - 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % 32, 0u);
    for (int r = 0; r < b.Height(); ++r) EXPECT_EQ(b.Scanline(r), start + b.RowLength() * (b.Height() - 1 - r));
}

// In a file the rows run top-down from offset 0. With 16-byte rows and 7 rows the file holds 112
// bytes, and a write to row 1 through the scanline shows up at offset 16 when the file is read
// back.
TEST_F(BitmapTest, FileRowsAreTopDownInTheMappedFile) {
    TImgBitmap::DefaultMemoryThreshold = 0;
    TImgBitmap b(5, 7, px24RGB);
    ASSERT_EQ(b.Location(), locTempFile);
    for (int r = 0; r < b.Height(); ++r) EXPECT_EQ(b.Scanline(r), b.Scanline(0) + b.RowLength() * r);
    // Row 1 must land at file offset RowLength.
    b.Scanline(1)[0] = 0xAB;
    auto bytes = test::ReadAll(b.TempFileName());
    ASSERT_EQ(bytes.size(), size_t(b.RowLength() * b.Height()));
    EXPECT_EQ(bytes[size_t(b.RowLength())], 0xAB);
}

// A locTempFile request, the default, still gets memory below the threshold (320 and 760 bytes).
// Above it (1040 bytes) even locInMemory goes to a file. At exactly 1000 bytes the default becomes
// a file but an explicit memory request stays in memory, and locTBitmap falls back to memory.
// Sizes are padded rows times height: 25 px24RGB pixels are 75 bytes padded to 76, times 10.
TEST_F(BitmapTest, StorageFollowsTheThreshold) {
    TImgBitmap::DefaultMemoryThreshold = 1000;
    struct Case {
        int w, h;
        TPixelFormat f;
        TLocation asked, expected;
    } cases[] = {
        {10, 10, px24RGB, locTempFile, locInMemory},  // 320 bytes
        {25, 10, px24RGB, locTempFile, locInMemory},  // 760 bytes
        {50, 20, px8g, locTempFile, locTempFile},     // 1040 bytes
        {50, 20, px8g, locInMemory, locTempFile},     // explicit memory only up to the threshold
        {100, 10, px8g, locTempFile, locTempFile},    // exactly 1000 bytes, default location
        {100, 10, px8g, locInMemory, locInMemory},    // exactly 1000 bytes, explicit memory
        {100, 10, px8g, locTBitmap, locInMemory},     // no system bitmaps here: memory
    };
    for (const Case& c : cases) {
        TImgBitmap b;
        // A fresh bitmap takes the process-wide threshold as its own at construction.
        EXPECT_EQ(b.MemoryThreshold(), 1000);
        b.SetLocation(c.asked);
        b.Allocate(c.w, c.h, c.f);
        EXPECT_EQ(b.Location(), c.expected) << c.w << "x" << c.h << " " << FormatName(c.f) << " asked " << int(c.asked);
        // A temp file name exists exactly when the pixels are not in memory.
        EXPECT_EQ(b.TempFileName().empty(), c.expected == locInMemory);
    }
}

TEST_F(BitmapTest, AutomaticThresholdIsHalfOfFreeMemoryWithinSigned32Bits) {
    TImgBitmap::DefaultMemoryThreshold = -1;
    // The resolved value is positive and capped at INT32_MAX, and a new bitmap takes it as its own
    // threshold.
    const int64_t t = TImgBitmap::ResolvedDefaultThreshold();
    EXPECT_GT(t, 0);
    EXPECT_LE(t, INT32_MAX);
    EXPECT_EQ(TImgBitmap().MemoryThreshold(), t);
}

TEST_F(BitmapTest, TempFilesArePrivateAndDeletedWhenFreed) {
    TImgBitmap::DefaultMemoryThreshold = 0;
    std::string name;
    {
        TImgBitmap b(20, 20, px8g);
        ASSERT_EQ(b.Location(), locTempFile);
        name = b.TempFileName();
        const std::string file = std::filesystem::path(name).filename().string();
        // Files are named IMG-, eight upper-case hex digits and .tmp. They are created in the
        // overridden folder with owner-only read and write (0600).
        EXPECT_TRUE(std::regex_match(file, std::regex("IMG-[0-9A-F]{8}\\.tmp"))) << file;
        EXPECT_EQ(std::filesystem::path(name).parent_path(), scratch_.path());
        struct stat st {};
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // 20 px8g pixels fill a 20-byte row with no padding, so the file holds exactly 400 bytes.
        EXPECT_EQ(st.st_size, 20 * 20);

        // FreeImage removes the file at once, not only at destruction.
        b.FreeImage();
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_TRUE(b.IsEmpty());
        b.Allocate(20, 20, px8g);  // a second file, dropped by the destructor
        name = b.TempFileName();
        EXPECT_TRUE(std::filesystem::exists(name));
    }
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(BitmapTest, UnusableTempFolderFallsBackToMemory) {
    TImgBitmap::DefaultMemoryThreshold = 0;
    // A folder that does not exist makes a temp file impossible, so the bitmap falls back to
    // memory even at threshold 0 and still reads and writes pixels.
    TImgBitmap::TempFolderOverride = scratch_ / "does-not-exist";
    TImgBitmap b(8, 8, px24RGB);
    EXPECT_EQ(b.Location(), locInMemory);
    EXPECT_TRUE(b.TempFileName().empty());
    b.SetRGB(7, 7, TRGB{1, 2, 3});
    EXPECT_EQ(b.GetRGB(7, 7), (TRGB{1, 2, 3}));
}

TEST_F(BitmapTest, AllocateKeepsPixelsUntilForced) {
    // Runs once in memory and once file-backed, so both storage paths keep the same reuse rules.
    for (int64_t threshold : {int64_t(1) << 20, int64_t(0)}) {
        TImgBitmap::DefaultMemoryThreshold = threshold;
        TImgBitmap b;
        // ForceAllocate starts true on an empty bitmap, and Allocate clears it.
        EXPECT_TRUE(b.ForceAllocate());
        b.Allocate(6, 4, px8g);
        EXPECT_FALSE(b.ForceAllocate());
        b.Fill(77);
        b.Allocate(6, 4, px8g);
        EXPECT_EQ(b.GetByte(5, 3), 77) << "same size and format must not reallocate";

        TImgBitmap other(6, 4, px8g);
        other.Fill(9);
        // Assign sets ForceAllocate again. The next Allocate then replaces the storage with
        // zero-filled pixels even though size and format match.
        b.Assign(other);
        EXPECT_TRUE(b.ForceAllocate());
        EXPECT_EQ(b.GetByte(5, 3), 9);
        b.Allocate(6, 4, px8g);  // forced: fresh (zero-filled) storage
        EXPECT_FALSE(b.ForceAllocate());
        EXPECT_EQ(b.GetByte(5, 3), 0);
    }
}

TEST_F(BitmapTest, AssignAndLocationChangeKeepPixelsPaletteAndAlpha) {
    // Thresholds: 0 puts everything in a temporary file, 1 MiB everything of this size in memory.
    for (int64_t from : {int64_t(0), int64_t(1) << 20})
        for (int64_t to : {int64_t(0), int64_t(1) << 20}) {
            SCOPED_TRACE(::testing::Message() << "from " << from << " to " << to);
            TImgBitmap::DefaultMemoryThreshold = from;
            TImgBitmap src;
            MakeSample(src, 7, 5);
            ASSERT_EQ(src.Location(), from == 0 ? locTempFile : locInMemory);
            // dst reads the threshold when it is constructed, so Assign places the copy by the
            // `to` setting wherever src lives.
            TImgBitmap::DefaultMemoryThreshold = to;
            TImgBitmap dst;
            dst.Assign(src);
            EXPECT_EQ(dst.Location(), to == 0 ? locTempFile : locInMemory);
            ExpectSameAsSample(dst, 7, 5);
            ExpectSameAsSample(src, 7, 5);

            // Move the copy to the other storage and back.
            dst.SetMemoryThreshold(from);
            dst.SetLocation(from == 0 ? locTempFile : locInMemory);
            EXPECT_EQ(dst.Location(), from == 0 ? locTempFile : locInMemory);
            ExpectSameAsSample(dst, 7, 5);
        }
    // Every bitmap made in the loop is destroyed by this point, so no temporary file may remain.
    EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(BitmapTest, AssignTakesEveryPaletteEntryAtTheAllocatedLength) {
    TImgBitmap src(2, 1, px8p);
    src.SetPaletteLength(4);  // as a reader of a 4-colour file leaves it
    for (int i = 0; i < 4; ++i) src.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(10 * i), 200});
    TImgBitmap dst;
    dst.Assign(src);
    // Assign copies the palette at its allocated length of 256 rather than the 4 entries in use,
    // and the first four must match.
    EXPECT_EQ(dst.PaletteLength(), 256);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.PaletteEntry(i), src.PaletteEntry(i)) << i;
}

TEST_F(BitmapTest, AssignDropsOldAlphaAndAssignImageKeepsIt) {
    TImgBitmap src(3, 3, px24RGB);
    src.Fill(0x00FF0000);
    TImgBitmap dst(3, 3, px24RGB);
    dst.SetAlpha(1, 1, 10);
    TImgBitmap copy;
    // Assign copies the alpha channel along with the pixels.
    copy.Assign(dst);
    EXPECT_EQ(copy.GetAlpha(1, 1), 10);

    // AssignImage takes only the pixels and keeps dst's own alpha, whose 10 at (1, 1) leaves Full
    // false.
    dst.AssignImage(src);
    ASSERT_TRUE(dst.HasAlphaChannel());
    EXPECT_EQ(dst.GetAlpha(1, 1), 10);
    EXPECT_EQ(dst.GetRGB(2, 2), (TRGB{255, 0, 0}));
    EXPECT_FALSE(dst.Full());

    // Assigning from a source without alpha drops dst's own alpha channel.
    dst.Assign(src);
    EXPECT_FALSE(dst.HasAlphaChannel());

    // An image may take its own alpha channel as its new content.
    dst.SetAlpha(2, 0, 42);
    // The alpha channel is px8g, so the image turns px8g, holds the alpha values as pixels and has
    // no alpha of its own.
    dst.Assign(*dst.AlphaChannel());
    EXPECT_EQ(dst.PixelFormat(), px8g);
    EXPECT_EQ(dst.GetByte(2, 0), 42);
    EXPECT_FALSE(dst.HasAlphaChannel());
}

TEST_F(BitmapTest, TransferToMovesEverythingAndEmptiesTheSource) {
    TImgBitmap::DefaultMemoryThreshold = 0;
    TImgBitmap src;
    MakeSample(src, 4, 3);
    const std::string file = src.TempFileName();
    TImgBitmap dst(2, 2, px24RGB);
    // The transfer hands over the temporary file itself, under the same name. src is left empty,
    // with no alpha and palette length 0, and dst's own 2 x 2 content is replaced.
    src.TransferTo(dst);
    EXPECT_TRUE(src.IsEmpty());
    EXPECT_FALSE(src.HasAlphaChannel());
    EXPECT_EQ(src.PaletteLength(), 0);
    EXPECT_EQ(dst.TempFileName(), file);
    ExpectSameAsSample(dst, 4, 3);
}

// The expected values agree with bg + floor((c - bg) * a / 256) per channel. For example, 200 at
// alpha 128 over 0 gives 100, and 0 at alpha 128 over 255 gives 255 - 128 = 127.
TEST_F(BitmapTest, RemoveAlphaChannelMergesOverTheBackground) {
    struct Case {
        uint8_t c, a;
        TColor bg;
        uint8_t expected;
    } cases[] = {
        {255, 255, 0x000000, 254},  // the shift by 18 loses one step at full opacity
        {255, 0, 0x000000, 0},
        {200, 128, 0x000000, 100},
        {0, 0, 0x808080, 128},
        {0, 128, 0xFFFFFF, 127},  // below the background the shift floors away from it
    };
    for (const Case& c : cases) {
        TImgBitmap b(1, 1, px24RGB);
        b.SetRGB(0, 0, TRGB{c.c, c.c, c.c});
        b.SetAlpha(0, 0, c.a);
        b.RemoveAlphaChannel(true, c.bg);
        EXPECT_FALSE(b.HasAlphaChannel());
        EXPECT_EQ(b.GetRGB(0, 0), (TRGB{c.expected, c.expected, c.expected}))
            << int(c.c) << " alpha " << int(c.a) << " bg " << c.bg;
    }
    // Without merging (or on another format) only the channel goes.
    TImgBitmap g(1, 1, px8g);
    g.SetByte(0, 0, 200);
    g.SetAlpha(0, 0, 0);
    // Merging is asked for, yet on px8g the pixel keeps 200 although its alpha is 0.
    g.RemoveAlphaChannel(true, 0);
    EXPECT_EQ(g.GetByte(0, 0), 200);
    EXPECT_FALSE(g.HasAlphaChannel());
}

TEST_F(BitmapTest, AlphaChannelIsCreatedOpaqueOnFirstAccess) {
    TImgBitmap b(5, 4, px24RGB);
    EXPECT_FALSE(b.HasAlphaChannel());
    TImgBitmap* a = b.AlphaChannel();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->IsAlphaChannel());
    EXPECT_EQ(a->PixelFormat(), px8g);
    EXPECT_EQ(a->Width(), 5);
    EXPECT_EQ(a->Height(), 4);
    // The new channel is px8g, the same size as the image, fully opaque and marked Full.
    EXPECT_TRUE(a->Full());
    EXPECT_EQ(a->GetByte(4, 3), 255);
    EXPECT_EQ(a->AlphaChannel(), nullptr);  // an alpha channel has none of its own
    b.SetFull(true);
    // The image's Full follows its alpha: writing 254 clears Full on both the channel and the
    // image.
    b.SetAlpha(2, 2, 254);
    EXPECT_FALSE(a->Full());
    EXPECT_FALSE(b.Full());
}

// Columns of a 4x4 px8g image hold 10 + x; the background is 0, the alpha fill 7.
TEST_F(BitmapTest, ResizePlacesTheOldCanvas) {
    // hAlign and vAlign choose left or top at 0, centre at 1 and right or bottom at 2. Centring
    // offsets by (new - old) / 2, so 8 wide puts the old columns at 2..5 and 2 wide starts at old
    // column 1. Each old pixel holds the unique 10 + x + 16y, so any misplacement shows.
    struct Case {
        int w, h, hAlign, vAlign;
        int firstOldCol, oldColsFrom, oldColsTo;  // destination columns holding old columns
        int firstRow, rowsFrom, rowsTo;
    } cases[] = {
        {8, 4, 1, 0, 0, 2, 5, 0, 0, 3},   // centred wider: old columns at 2..5
        {2, 4, 1, 0, 1, 0, 1, 0, 0, 3},   // centred narrower: keeps old columns 1, 2
        {6, 4, 2, 0, 0, 2, 5, 0, 0, 3},   // right
        {3, 4, 2, 0, 1, 0, 2, 0, 0, 3},   // right narrower: last 3 columns
        {4, 6, 0, 2, 0, 0, 3, 0, 2, 5},   // bottom
        {4, 2, 0, 1, 0, 0, 3, 1, 0, 1},   // centred shorter
        {6, 6, 0, 0, 0, 0, 3, 0, 0, 3},   // top left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " align " << c.hAlign << "," << c.vAlign);
        TImgBitmap b(4, 4, px8g);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                b.SetByte(x, y, uint8_t(10 + x + 16 * y));
                b.SetAlpha(x, y, uint8_t(100 + x + 16 * y));
            }
        b.Resize(c.w, c.h, 0, 7, c.hAlign, c.vAlign);
        ASSERT_EQ(b.Width(), c.w);
        ASSERT_EQ(b.Height(), c.h);
        ASSERT_TRUE(b.HasAlphaChannel());
        ASSERT_EQ(b.AlphaChannel()->Width(), c.w);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool old = x >= c.oldColsFrom && x <= c.oldColsTo && y >= c.rowsFrom && y <= c.rowsTo;
                // ox and oy map a destination cell back to the old column and row it should hold.
                const int ox = c.firstOldCol + x - c.oldColsFrom, oy = c.firstRow + y - c.rowsFrom;
                ASSERT_EQ(b.GetByte(x, y), old ? 10 + ox + 16 * oy : 0) << x << "," << y;
                ASSERT_EQ(b.GetAlpha(x, y), old ? 100 + ox + 16 * oy : 7) << x << "," << y;
            }
    }
}

TEST_F(BitmapTest, ResizeFillsColourFormatsWithTheBackground) {
    TImgBitmap b(1, 1, px24RGB);
    b.SetRGB(0, 0, TRGB{1, 2, 3});
    // Width goes from 1 to 3, centred with offset 1. The old pixel lands in column 1, and columns
    // 0 and 2 take the background colour.
    b.Resize(3, 1, 0x00112233, 255, 1, 1);
    EXPECT_EQ(b.GetRGB(0, 0), (TRGB{0x11, 0x22, 0x33}));
    EXPECT_EQ(b.GetRGB(1, 0), (TRGB{1, 2, 3}));
    EXPECT_EQ(b.GetRGB(2, 0), (TRGB{0x11, 0x22, 0x33}));
}

TEST_F(BitmapTest, SetWidthKeepsTheTopLeftAndTheAlpha) {
    for (int64_t threshold : {int64_t(0), int64_t(1) << 20}) {
        TImgBitmap::DefaultMemoryThreshold = threshold;
        TImgBitmap b;
        MakeSample(b, 6, 4);
        b.SetFull(true);
        // Shrinking to 3 x 2 keeps columns 0..2 and rows 0..1 of the sample, alpha included, and
        // clears Full.
        b.SetWidth(3);
        b.SetHeight(2);
        ExpectSameAsSample(b, 3, 2);
        EXPECT_FALSE(b.Full());
        // Widening to 9 widens the alpha too. (2, 1) still holds 2 * 13 + 31 = 57 with alpha 2 + 2
        // = 4.
        b.SetWidth(9);
        EXPECT_EQ(b.AlphaChannel()->Width(), 9);
        EXPECT_EQ(b.GetByte(2, 1), uint8_t(2 * 13 + 31));
        EXPECT_EQ(b.GetAlpha(2, 1), 4);
    }
}

TEST_F(BitmapTest, CopyRectToClipsNegativeDestination) {
    TImgBitmap src(6, 3, px24RGB), dst(6, 3, px24RGB);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) src.SetRGB(x, y, TRGB{uint8_t(x), uint8_t(y), 9});
    // The request starts two columns left of the destination, so source columns 1 and 2 are
    // dropped along with those two columns.
    dst.Fill(0x00FFFFFF);
    src.CopyRectTo(dst, 1, 0, -2, 0, 4, 3);  // source columns 3, 4 into destination columns 0, 1
    for (int x = 0; x < 6; ++x) {
        const TRGB want = x < 2 ? TRGB{uint8_t(x + 3), 1, 9} : TRGB{255, 255, 255};
        EXPECT_EQ(dst.GetRGB(x, 1), want) << x;
    }
    // Cut at the far edges: only what fits in both images.
    dst.Fill(0);
    // From source (4, 2) to destination (5, 1), only one pixel fits in both images, however large
    // the requested size. Its green 2 comes from source row 2.
    src.CopyRectTo(dst, 4, 2, 5, 1, 10, 10);
    EXPECT_EQ(dst.GetRGB(5, 1), (TRGB{4, 2, 9}));
    EXPECT_EQ(dst.GetRGB(5, 2), (TRGB{0, 0, 0}));
}

TEST_F(BitmapTest, CopyRectToConvertsOneBitOnlyIntoItselfOrRGB) {
    TImgBitmap src(10, 1, px1g);
    src.Fill(0);
    src.SetBit(9, 0, true);
    src.SetBit(1, 0, true);
    TImgBitmap bits(10, 1, px1g), rgb(10, 1, px24RGB), grey(10, 1, px8g);
    bits.Fill(0);
    grey.Fill(5);
    // Source columns 1..9 go to destination columns 3..11, cut at 9. Source bit 1 lands at 3 and
    // bit 9 falls off the edge, so bits must shift by 2 across byte boundaries.
    src.CopyRectTo(bits, 1, 0, 3, 0, 9, 1);
    // Set bits become 255 in every channel of px24RGB; green is the channel checked.
    src.CopyRectTo(rgb, 0, 0, 0, 0, 10, 1);
    src.CopyRectTo(grey, 0, 0, 0, 0, 10, 1);
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(bits.GetBit(x, 0), x == 3) << x;
        EXPECT_EQ(rgb.GetRGB(x, 0).g, (x == 1 || x == 9) ? 255 : 0) << x;
        EXPECT_EQ(grey.GetByte(x, 0), 5) << "no px1g -> px8g copy";
    }
}

TEST_F(BitmapTest, FillStoresEveryFormatAndSetsFull) {
    struct Case {
        TPixelFormat f;
        double value;
        bool full;
        TRGB colour;
    } cases[] = {
        {px1g, 1, true, {255, 255, 255}},       {px1g, 0, false, {0, 0, 0}},
        {px8g, 255, true, {255, 255, 255}},     {px8g, 100, false, {100, 100, 100}},
        {px16g, 65535, true, {255, 255, 255}},  {px16g, 0x1234, false, {0x12, 0x12, 0x12}},
        {px32f, 1.0, true, {255, 255, 255}},    {px32f, 0.5, false, {127, 127, 127}},
        {px24RGB, 0xFFFFFF, true, {255, 255, 255}}, {px24RGB, 0x0000FF, false, {0, 0, 255}},
        {pxRGB48, 0xFFFFFF, true, {255, 255, 255}}, {pxRGB48, 0x00FF00, false, {0, 255, 0}},
        {pxCMYK, 0xFFFFFF, true, {255, 255, 255}},  {pxCMYK, 0, false, {0, 0, 0}},
        {pxCIELab, 0, false, {0, 0, 0}},
    };
    // Fill reads the value per format: an intensity for integer greys, 0..1 for px32f, and for
    // colour formats a colour with red in the low byte, as 0x00030201 shows below. Full is set
    // only for the format's maximum, and 0.5 reads back as 127 because it is truncated.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << FormatName(c.f) << " " << c.value);
        TImgBitmap b(9, 2, c.f);
        b.SetFull(!c.full);
        b.Fill(c.value);
        EXPECT_EQ(b.Full(), c.full);
        EXPECT_EQ(b.GetPixelColor(0, 0), c.colour);
        EXPECT_EQ(b.GetPixelColor(8, 1), c.colour);
    }
    TImgBitmap rgb48(1, 1, pxRGB48);
    rgb48.Fill(0x00030201);  // red 1, green 2, blue 3, stored red first
    // Each byte widens by a factor of 257: 1, 2 and 3 become 257, 514 and 771.
    EXPECT_EQ(rgb48.GetRGB48(0, 0).r, 257);
    EXPECT_EQ(rgb48.GetRGB48(0, 0).g, 514);
    EXPECT_EQ(rgb48.GetRGB48(0, 0).b, 771);
    TImgBitmap cmyk(1, 1, pxCMYK);
    cmyk.Fill(0);
    EXPECT_EQ(cmyk.GetDWord(0, 0), 0x01000000u);  // black: K' taken as 1
}

TEST_F(BitmapTest, FillRectClipsAndWritesOnlyTheRectangle) {
    TImgBitmap b(12, 3, px1g);
    b.Fill(1);
    // The result shows the corners are inclusive. Columns -5..9 of row 1 are cleared, clipped at
    // 0, and columns 10 and 11 keep their bit.
    b.FillRect(-5, 1, 9, 1, 0);
    for (int x = 0; x < 12; ++x) {
        EXPECT_TRUE(b.GetBit(x, 0));
        EXPECT_EQ(b.GetBit(x, 1), x > 9) << x;
    }
    EXPECT_FALSE(b.Full());
    TImgBitmap g(4, 4, px16g);
    g.Fill(1);
    // Corners past the image are clipped, so (2, 2) to (3, 3) get 500 and (1, 1) keeps 1.
    g.FillRect(2, 2, 100, 100, 500);
    EXPECT_EQ(g.GetWord(1, 1), 1);
    EXPECT_EQ(g.GetWord(3, 3), 500);
}

TEST_F(BitmapTest, PixelSettersClearFullUnlessMaximum) {
    TImgBitmap g8(2, 1, px8g), g16(2, 1, px16g), gf(2, 1, px32f), c48(2, 1, pxRGB48), rgb(2, 1, px24RGB);
    g8.Fill(255);
    // Writing the maximum keeps Full set; any lower value clears it.
    g8.SetByte(0, 0, 255);
    EXPECT_TRUE(g8.Full());
    g8.SetByte(0, 0, 254);
    EXPECT_FALSE(g8.Full());
    g16.Fill(65535);
    g16.SetWord(1, 0, 65535);
    EXPECT_TRUE(g16.Full());
    g16.SetWord(1, 0, 65534);
    EXPECT_FALSE(g16.Full());
    gf.Fill(1.0);
    gf.SetFloat(0, 0, 1.0f);
    EXPECT_TRUE(gf.Full());
    gf.SetFloat(0, 0, 0.99f);
    EXPECT_FALSE(gf.Full());
    c48.Fill(0xFFFFFF);
    c48.SetRGB48(0, 0, TRGB48{65535, 65535, 65535});
    EXPECT_TRUE(c48.Full());
    c48.SetRGB48(0, 0, TRGB48{65535, 65534, 65535});
    EXPECT_FALSE(c48.Full());
    rgb.Fill(0xFFFFFF);
    rgb.SetRGB(0, 0, TRGB{1, 2, 3});
    EXPECT_TRUE(rgb.Full()) << "the 3-byte setter leaves Full alone";
}

TEST_F(BitmapTest, GetPixelColorReadsEveryFormat) {
    TImgBitmap p(1, 1, px8p);
    p.SetPaletteEntry(7, TRGB{1, 2, 3});
    p.SetByte(0, 0, 7);
    EXPECT_EQ(p.GetPixelColor(0, 0), (TRGB{1, 2, 3}));
    // Shrinking the palette to 4 puts index 7 out of range, and such an index reads as black.
    p.SetPaletteLength(4);
    EXPECT_EQ(p.GetPixelColor(0, 0), (TRGB{0, 0, 0})) << "index beyond the palette reads black";

    TImgBitmap w(1, 1, px16g);
    w.SetWord(0, 0, 0xABCD);
    // Wider formats are narrowed by taking the high byte: 0xABCD gives 0xAB.
    EXPECT_EQ(w.GetPixelColor(0, 0), (TRGB{0xAB, 0xAB, 0xAB}));
    TImgBitmap c(1, 1, pxRGB48);
    c.SetRGB48(0, 0, TRGB48{0x1100, 0x22FF, 0x3380});
    // The narrowing truncates rather than rounds: 0x22FF gives 0x22 though it is almost 0x23.
    // TRGB's first field is blue, so red 0x11 appears last.
    EXPECT_EQ(c.GetPixelColor(0, 0), (TRGB{0x33, 0x22, 0x11}));
    TImgBitmap f(3, 1, px32f);
    f.SetFloat(0, 0, 0.999f);
    f.SetFloat(1, 0, 2.0f);
    f.SetFloat(2, 0, -1.0f);
    // 0.999 * 255 = 254.7 truncates to 254, and values outside 0..1 clamp to 255 and 0.
    EXPECT_EQ(f.GetPixelColor(0, 0).r, 254);
    EXPECT_EQ(f.GetPixelColor(1, 0).r, 255);
    EXPECT_EQ(f.GetPixelColor(2, 0).r, 0);
    TImgBitmap k(1, 1, pxCMYK);
    k.SetDWord(0, 0, 0x00FFFFFF);  // bytes 255, 255, 255, 0: black ink at full
    // A fourth byte of 0 means black whatever the inks hold.
    EXPECT_EQ(k.GetPixelColor(0, 0), (TRGB{0, 0, 0}));
    TImgBitmap none;
    // An empty bitmap reads black at any coordinate.
    EXPECT_EQ(none.GetPixelColor(0, 0), (TRGB{0, 0, 0}));
}

TEST_F(BitmapTest, WholeImageTestsIgnorePadding) {
    TImgBitmap a(3, 2, px8g);  // one padding byte per row
    for (int y = 0; y < 2; ++y) {
        // Each row's padding byte gets a value that is neither 0 nor 255, so it would change both
        // whole-image answers if it were examined.
        a.Scanline(y)[3] = 0x5A;
        for (int x = 0; x < 3; ++x) a.SetByte(x, y, 255);
    }
    EXPECT_TRUE(a.RecomputeFull());
    a.SetByte(2, 1, 0);
    EXPECT_FALSE(a.RecomputeFull());
    a.Fill(0);
    EXPECT_TRUE(a.IsAllZero());
    // A 9-pixel px1g row leaves bits 9..31 as padding, so only bit 8 decides Full once all real
    // bits are set.
    TImgBitmap bits(9, 1, px1g);
    bits.Fill(1);
    EXPECT_TRUE(bits.RecomputeFull());
    bits.SetBit(8, 0, false);
    EXPECT_FALSE(bits.RecomputeFull());
}

TEST_F(BitmapTest, IsGrayScale) {
    TImgBitmap rgb(2, 2, px24RGB);
    rgb.Fill(0x00404040);
    EXPECT_TRUE(rgb.IsGrayScale());
    rgb.SetRGB(1, 1, TRGB{1, 1, 2});
    EXPECT_FALSE(rgb.IsGrayScale());
    TImgBitmap p(1, 1, px8p);
    for (int i = 0; i < 256; ++i) p.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
    EXPECT_TRUE(p.IsGrayScale());
    p.SetPaletteEntry(200, TRGB{1, 2, 3});
    EXPECT_FALSE(p.IsGrayScale());
    // A grey format counts as grey without any pixels being written.
    EXPECT_TRUE(TImgBitmap(1, 1, px16g).IsGrayScale());
}

TEST_F(BitmapTest, DrawToBlendsByOpacityAndAlpha) {
    TImgBitmap src(2, 1, px8g);
    src.SetByte(0, 0, 200);
    src.SetByte(1, 0, 0);
    TImgBitmap dst(2, 1, px24RGB);

    // 0x00646464 puts 100 in each channel.
    dst.Fill(0x00646464);  // 100
    // At opacity 255 with no per-pixel alpha the source value is copied outright, and the px8g
    // source is drawn as grey RGB.
    src.DrawTo(dst, TRect{0, 0, 2, 1}, TRect{0, 0, 2, 1}, 0, 255, true);
    EXPECT_EQ(dst.GetRGB(0, 0).r, 200) << "opaque: copied";
    EXPECT_EQ(dst.GetRGB(1, 0).r, 0);

    dst.Fill(0x00646464);
    src.DrawTo(dst, TRect{0, 0, 2, 1}, TRect{0, 0, 2, 1}, 0, 128, true);
    EXPECT_EQ(dst.GetRGB(0, 0).r, 150);  // 100 + floor(128 * 100 / 256)
    EXPECT_EQ(dst.GetRGB(1, 0).r, 50);   // 100 + floor(128 * -100 / 256)

    src.SetAlpha(0, 0, 64);
    src.SetAlpha(1, 0, 255);
    dst.Fill(0x00646464);
    // With an alpha channel and opacity 255, each pixel's alpha becomes its blending weight.
    src.DrawTo(dst, TRect{0, 0, 2, 1}, TRect{0, 0, 2, 1}, 0, 255, true);
    EXPECT_EQ(dst.GetRGB(0, 0).r, 125);  // 100 + floor(64 * 100 / 256)
    EXPECT_EQ(dst.GetRGB(1, 0).r, 0);    // 100 + floor(255 * -100 / 256) = 100 - 100
    dst.Fill(0x00646464);
    src.DrawTo(dst, TRect{0, 0, 2, 1}, TRect{0, 0, 2, 1}, 0, 255, false);
    EXPECT_EQ(dst.GetRGB(0, 0).r, 200) << "alpha ignored when not asked for";
    // Drawing never gives the destination an alpha channel.
    EXPECT_FALSE(dst.HasAlphaChannel());
}

TEST_F(BitmapTest, DrawToMapsNearestAndClipsToTheDestination) {
    TImgBitmap src(2, 2, px24RGB);
    src.SetRGB(0, 0, TRGB{1, 0, 0});
    src.SetRGB(1, 0, TRGB{2, 0, 0});
    src.SetRGB(0, 1, TRGB{3, 0, 0});
    src.SetRGB(1, 1, TRGB{4, 0, 0});
    TImgBitmap dst(4, 4, px24RGB);
    dst.Fill(0);
    // Scaling 2 x 2 up to 4 x 4 with filter 0 repeats each source pixel as a 2 x 2 block. The
    // marker goes into TRGB's first field and is read back as b.
    src.DrawTo(dst, TRect{0, 0, 4, 4}, TRect{0, 0, 2, 2}, 0, 255, false);
    const int want[4][4] = {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.GetRGB(x, y).b, want[y][x]) << x << "," << y;

    // Half of the 4x4 target lies left of the destination: the left source column is cut.
    dst.Fill(0);
    // The target spans columns -2..2. Destination columns -2 and -1 would take source column 0 and
    // are cut, columns 0 and 1 show source column 1, and column 2 stays untouched.
    src.DrawTo(dst, TRect{-2, 0, 2, 4}, TRect{0, 0, 2, 2}, 0, 255, false);
    EXPECT_EQ(dst.GetRGB(0, 0).b, 2);
    EXPECT_EQ(dst.GetRGB(1, 3).b, 4);
    EXPECT_EQ(dst.GetRGB(2, 0).b, 0);

    TImgBitmap grey(4, 4, px8g);
    grey.Fill(9);
    src.DrawTo(grey, TRect{0, 0, 4, 4}, TRect{0, 0, 2, 2}, 0, 255, false);
    // A px8g destination is left as it was.
    EXPECT_EQ(grey.GetByte(0, 0), 9) << "only px24RGB destinations";
}

TEST_F(BitmapTest, DrawToUsesTheResampleHookForFilteredScaling) {
    // The counter is static, so the lambda can reach it without capturing anything.
    static int calls;
    calls = 0;
    TImgBitmap::ResampleHook = [](TImgBitmap& s, TImgBitmap& d, int filter) {
        ++calls;
        EXPECT_EQ(filter, 5);
        EXPECT_EQ(s.Width(), 2);
        d.Fill(0x00070707);
    };
    TImgBitmap src(2, 2, px24RGB), dst(4, 4, px24RGB);
    src.Fill(0);
    // A non-zero filter, 5 here, hands the scaling to the hook with source and destination, and
    // the hook's fill becomes the result.
    src.DrawTo(dst, TRect{0, 0, 4, 4}, TRect{0, 0, 2, 2}, 5, 255, false);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dst.GetRGB(3, 3), (TRGB{7, 7, 7}));
    src.DrawTo(dst, TRect{0, 0, 4, 4}, TRect{0, 0, 2, 2}, 0, 255, false);
    EXPECT_EQ(calls, 1) << "rfNone maps nearest";
    EXPECT_EQ(dst.GetRGB(3, 3), (TRGB{0, 0, 0}));
}

TEST_F(BitmapTest, SetPixelFormatConvertsAndKeepsTheAlpha) {
    TImgBitmap b(2, 1, px24RGB);
    b.SetRGB(0, 0, TRGB{255, 255, 255});
    b.SetRGB(1, 0, TRGB{0, 0, 255});  // pure red
    b.SetAlpha(1, 0, 33);
    b.SetPixelFormat(px8g);
    ASSERT_EQ(b.PixelFormat(), px8g);
    EXPECT_EQ(b.GetByte(0, 0), 255);
    // Pure red becomes 53, the same integer grey rule as in the conversion tests.
    EXPECT_EQ(b.GetByte(1, 0), 53);
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.GetAlpha(1, 0), 33);
    // The alpha channel survives the conversion, and pixels never given an alpha stay at 255.
    EXPECT_EQ(b.GetAlpha(0, 0), 255);
}

TEST_F(BitmapTest, OversizedDimensionsAreRefused) {
    TImgBitmap b(2, 2, px8g);
    // An alpha channel is created first so that the refused allocation can be seen to drop it too.
    b.AlphaChannel();
    // INT_MAX pixels of 6 bytes each give a row the bitmap refuses. Allocate throws Error and
    // leaves the bitmap empty with no scanlines.
    EXPECT_THROW(b.Allocate(INT_MAX, 1, pxRGB48), Error);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Scanline(0), nullptr);
    EXPECT_FALSE(b.HasAlphaChannel());
    // A zero width yields an empty bitmap without throwing.
    b.Allocate(0, 5, px8g);
    EXPECT_TRUE(b.IsEmpty());
    b.Fill(3);  // operations on an empty container do nothing
    b.Resize(0, 0, 0, 0, 1, 1);
    EXPECT_TRUE(b.IsEmpty());
}

TEST_F(BitmapTest, AlphaFollowsAReallocationToAnotherSize) {
    TImgBitmap b(2, 2, px24RGB);
    b.SetAlpha(0, 0, 0);
    // Reallocating to another size rebuilds the alpha at 5 x 3. Cell (4, 2), outside the old 2 x 2
    // area, reads opaque 255.
    b.Allocate(5, 3, px24RGB);
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.AlphaChannel()->Width(), 5);
    EXPECT_EQ(b.AlphaChannel()->Height(), 3);
    EXPECT_EQ(b.GetAlpha(4, 2), 255);
}

TEST_F(BitmapTest, CopyFromMask) {
    TImgBitmap a;
    TImgMask m8(3, 2, 8);
    m8.SetPixel(2, 1, 77);
    // An 8-bit mask becomes px8g with its values copied, and Full is false for this mostly zero
    // mask.
    a.CopyFromMask(&m8);
    EXPECT_EQ(a.PixelFormat(), px8g);
    EXPECT_EQ(a.GetByte(2, 1), 77);
    EXPECT_EQ(a.GetByte(0, 0), 0);
    EXPECT_FALSE(a.Full());

    TImgMask m1(9, 2, 1);
    m1.Fill(0);
    m1.SetPixel(8, 0, 1);
    // A 1-bit mask 9 wide becomes px1g, with pixel 8 in the second byte.
    a.CopyFromMask(&m1);
    EXPECT_EQ(a.PixelFormat(), px1g);
    EXPECT_TRUE(a.GetBit(8, 0));
    EXPECT_FALSE(a.GetBit(7, 0));
    EXPECT_TRUE(a.Full()) << "taken from the mask";

    // A null mask leaves the bitmap full: bit 7, clear before, now reads set.
    a.CopyFromMask(nullptr);
    EXPECT_TRUE(a.Full());
    EXPECT_TRUE(a.GetBit(7, 0));
}

}  // namespace
}  // namespace tvx
