// WBMP reader and writer: multi-byte header integers, refusals, a full-size 300 x 200 file, data that
// ends early, the writer's threshold, and cross-checks with netpbm and ImageMagick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::Loaded;
using test::Rgb;
using test::RGBv;

// Every read in this file goes through here with the WBMP type passed explicitly, so even the
// refusal cases below are handed to the WBMP reader and reach its own checks.
Loaded Load(const std::vector<uint8_t>& bytes) { return test::LoadBytes(iftWBMP, bytes); }

// Both converters must be executable for the netpbm cross-check; when either is absent,
// TVX_REQUIRE_TOOL below decides the outcome instead of a failed assertion.
bool HaveNetpbm() { return access("/usr/bin/pbmtowbmp", X_OK) == 0 && access("/usr/bin/wbmptopbm", X_OK) == 0; }

// The bits of a 1-bit image as rows of '0' (black) and '1' (white).
std::string Bits(const TImgBitmap& img) {
    std::string s;
    for (int y = 0; y < img.Height(); ++y) {
        // GetBit true becomes '1', so the strings follow the WBMP convention of 1 for white, the
        // opposite of PBM's.
        for (int x = 0; x < img.Width(); ++x) s += img.GetBit(x, y) ? '1' : '0';
        s += '\n';
    }
    return s;
}

// The width 0x81 0x02 decodes as (0x01 << 7) | 0x02 = 130, so each row needs ceil(130 / 8) = 17
// bytes; the height byte 2 gives two rows of 17.
TEST(WbmpRead, HeaderIntegersAndRows) {
    // Width 130 takes two bytes (0x81 0x02); rows are 17 bytes, 1 white and 0 black.
    std::vector<uint8_t> f = {0, 0, 0x81, 0x02, 2};
    // Row 0 is 0xC0 (11000000: pixels 0 and 1 white, 2 to 7 black) and row 1 is 0x0F (00001111:
    // pixels 0 to 3 black, 4 to 7 white), repeated across all 17 bytes.
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 17; ++i) f.push_back(uint8_t(y ? 0x0F : 0xC0));
    Loaded l = Load(f);
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.io->DamageReason, "");
    ASSERT_EQ(l.img().Width(), 130);
    ASSERT_EQ(l.img().Height(), 2);
    EXPECT_EQ(l.img().PixelFormat(), px1g);
    EXPECT_EQ(test::ColorAt(l.img(), 0, 0), (RGBv{255, 255, 255}));
    EXPECT_EQ(test::ColorAt(l.img(), 2, 0), (RGBv{0, 0, 0}));
    // Pixel 129 lies in byte 129 / 8 = 16 at position 129 % 8 = 1 from the top bit, and 0xC0 has
    // that bit set.
    EXPECT_EQ(test::ColorAt(l.img(), 129, 0), (RGBv{255, 255, 255}));  // bit 1 of byte 16
    EXPECT_EQ(test::ColorAt(l.img(), 3, 1), (RGBv{0, 0, 0}));
    EXPECT_EQ(test::ColorAt(l.img(), 4, 1), (RGBv{255, 255, 255}));
    EXPECT_EQ(l.params().BitsPerSample, 1);
    EXPECT_EQ(l.params().SamplesPerPixel, 1);
    // A type 0 header carries only type, fixed header, width and height, so this 300 comes from
    // the reader, not from the file.
    EXPECT_EQ(l.params().DpiX, 300);
    EXPECT_EQ(l.params().ColorMapCount(), 0);
}

TEST(WbmpRead, RefusalsSayWhy) {
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    } cases[] = {
        {"type 1", {1, 0, 1, 1, 0}, "type 1"},
        {"fixed header not 0", {0, 0x20, 1, 1, 0}, "fixed header"},
        {"zero width", {0, 0, 0, 1}, "no area"},
        {"zero height", {0, 0, 1, 0}, "no area"},
        {"five-byte integer", {0, 0, 0x81, 0x80, 0x80, 0x80, 0x01, 1, 0}, "more than four bytes"},
        {"cut in the header", {0, 0, 0x81}, "cut short"},
        {"empty", {}, "cut short"},
    };
    // Each case needs the reader to abort and to name its cause; the five-byte case sets the
    // continuation bit on four bytes in a row, and the cut header ends on 0x81, whose continuation
    // bit asks for a byte that is not there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = Load(c.file);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
}

TEST(WbmpRead, ShortDataIsReportedAndLargeClaimsRefused) {
    // Width 8 gives one byte per row and height 3 needs three, but only 0xFF follows, so row 1 is
    // all white and the two missing rows come back black, with damage reported rather than an
    // abort.
    Loaded l = Load({0, 0, 8, 3, 0xFF});
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_NE(l.io->DamageReason.find("row 2 of 3"), std::string::npos) << l.io->DamageReason;
    EXPECT_EQ(Bits(l.img()), "11111111\n00000000\n00000000\n");

    // 0x7FFFFFF x 0x7FFFFFF pixels from a few bytes: refused before anything is allocated.
    Loaded big = Load({0, 0, 0xBF, 0xFF, 0xFF, 0x7F, 0x8F, 0xFF, 0x7F, 0xAA});
    // Only a non-empty reason is required here.
    EXPECT_TRUE(big.io->Aborting);
    EXPECT_FALSE(big.io->AbortReason.empty());
    // 0xA7 0x08 decodes as (0x27 << 7) | 8 = 5000, so the header claims 625 bytes per row times
    // 5000 rows = 3,125,000 bytes against the 3 present.
    Loaded wide = Load({0, 0, 0xA7, 0x08, 0xA7, 0x08, 1, 2, 3});  // 5000 x 5000
    EXPECT_TRUE(wide.io->Aborting);
    EXPECT_NE(wide.io->AbortReason.find("bytes of pixel data"), std::string::npos) << wide.io->AbortReason;
}

TEST(WbmpWrite, OneBitAsItIsAndColourByThreshold) {
    // Width 10 rounds up to 2 bytes per row; 0xC0 sets pixels 8 and 9 and leaves the six padding
    // bits at zero, which the writer must reproduce byte for byte.
    Loaded l = Load({0, 0, 10, 1, 0xA5, 0xC0});
    auto same = test::SaveBytes(*l.io, iftWBMP);
    EXPECT_EQ(same, (std::vector<uint8_t>{0, 0, 10, 1, 0xA5, 0xC0}));

    // Two colours: the lighter is white, whatever its hue.
    TImgIO io;
    // Pixels 0 to 99 are dark blue and 100 to 199 orange, so the orange half must come out white.
    test::FillRGB(*io.AttachedImgBitmap(), 200, 1, [](int x, int) { return x < 100 ? Rgb(0, 0, 150) : Rgb(255, 200, 0); });
    auto file = test::SaveBytes(io, iftWBMP);
    // Five header bytes (type, fixed header, width in two bytes, height) plus 200 / 8 = 25 data
    // bytes; the width 200 encodes as 0x81 0x48 since 128 + 72 = 200.
    ASSERT_EQ(file.size(), 4u + 1 + 25);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 5), (std::vector<uint8_t>{0, 0, 0x81, 0x48, 1}));
    // Data byte 0 covers pixels 0 to 7, all on the dark side.
    EXPECT_EQ(file[5], 0x00);
    // Data byte 12 spans the boundary: pixels 96 to 99 black, 100 to 103 white, hence 0x0F.
    EXPECT_EQ(file[17], 0x0F);  // pixels 96..103
    // The last data byte holds pixels 192 to 199, all white.
    EXPECT_EQ(file[29], 0xFF);
}

TEST(WbmpFiles, SavedAndLoadedByName) {
    test::ScratchDir dir;
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 11, 2, [](int x, int) { return x % 2 ? Rgb(255, 255, 255) : Rgb(0, 0, 0); });
    // The extension is upper case; the save must still pick WBMP by name and succeed.
    io.SaveToFile(dir / "a.WBMP");
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    // No parameter is set before loading, so FileType comes from the loader itself.
    Loaded l = test::LoadFile(dir / "a.WBMP", [](TImgIOParams&) {});
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.params().FileType, iftWBMP);
    // Odd columns were white and so read '1'; 11 pixels leave five padding bits in each row's
    // second byte.
    EXPECT_EQ(Bits(l.img()), "01010101010\n01010101010\n");
}

TEST(WbmpCrossCheck, FullSizeFileFromNetpbmAndOursBackInBoth) {
    TVX_REQUIRE_TOOL(HaveNetpbm(), "netpbm (/usr/bin/pbmtowbmp, /usr/bin/wbmptopbm)");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick (/usr/bin/convert)");
    test::ScratchDir dir;
    // A 300 x 200 pattern with a diagonal, as a raw PBM for netpbm.
    std::string pbm = "P4\n300 200\n";
    std::string expect;
    for (int y = 0; y < 200; ++y) {
        std::string row(38, '\0');
        for (int x = 0; x < 300; ++x) {
            // The stripe pattern plus the diagonal x == y; for example x = 0, y = 0 gives 0 % 11 =
            // 0 < 4, so black.
            const bool black = (x * 7 + y * 3) % 11 < 4 || x == y;
            // x >> 3 selects the byte and 0x80 >> (x & 7) the bit within it, matching P4's bit
            // order.
            if (black) row[size_t(x >> 3)] = char(row[size_t(x >> 3)] | (0x80 >> (x & 7)));
            // The expected string uses '0' for black, since Bits reports the WBMP sense of the
            // bits.
            expect += black ? '0' : '1';
        }
        pbm += row;
        expect += '\n';
    }
    test::WriteAll(dir / "src.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
    int status = 0;
    // stderr is discarded and only the exit status is checked before the output is read.
    test::RunCapture("/usr/bin/pbmtowbmp " + test::Quote(dir / "src.pbm") + " > " + test::Quote(dir / "nb.wbmp") +
                         " 2>/dev/null",
                     status);
    ASSERT_EQ(status, 0);
    Loaded l = Load(test::ReadAll(dir / "nb.wbmp"));
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_EQ(l.io->DamageReason, "");
    ASSERT_EQ(l.img().Width(), 300);
    ASSERT_EQ(l.img().Height(), 200);
    EXPECT_EQ(Bits(l.img()), expect);
    // ImageMagick decodes the same file to the same pixels.
    auto im = test::DecodeWithImageMagick(dir / "nb.wbmp", status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(im, test::RgbBytes(l.img()));

    // Ours, from the 1-bit image and from a colour one, opens in both with the same pixels.
    TImgIO colour;
    // A width of 301 is 37 full bytes plus 5 bits, so each row has padding bits; the colour image
    // goes through the writer's threshold instead of being written as is.
    test::FillRGB(*colour.AttachedImgBitmap(), 301, 7, [](int x, int y) { return (x + y) % 5 ? Rgb(x, 255, 200) : Rgb(9, 9, 9); });
    // The 1-bit image loaded from netpbm's file and the colour one are each written, read back and
    // checked against both decoders.
    for (TImgIO* io : {l.io.get(), &colour}) {
        const std::string file = dir / "ours.wbmp";
        test::WriteAll(file, test::SaveBytes(*io, iftWBMP));
        Loaded back = Load(test::ReadAll(file));
        ASSERT_FALSE(back.io->Aborting);
        auto ref = test::DecodeWithImageMagick(file, status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ref, test::RgbBytes(back.img()));
        // ppmtoppm turns the PBM output into P6 with a maximum of 255, so its body can be compared
        // directly with our RGB bytes.
        auto nb = test::RunCapture("/usr/bin/wbmptopbm " + test::Quote(file) + " 2>/dev/null | /usr/bin/ppmtoppm", status);
        ASSERT_EQ(status, 0);
        const std::string head = "P6\n" + std::to_string(back.img().Width()) + " " + std::to_string(back.img().Height()) +
                                 "\n255\n";
        ASSERT_GT(nb.size(), head.size());
        // The header must be exactly this text before its length can serve as the offset where
        // pixel data starts.
        EXPECT_EQ(std::string(nb.begin(), nb.begin() + long(head.size())), head);
        EXPECT_EQ(std::vector<uint8_t>(nb.begin() + long(head.size()), nb.end()), test::RgbBytes(back.img()));
    }
}

}  // namespace
}  // namespace tvx
