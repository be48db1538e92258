// The fax coders: round trips of every coding over varied rows and widths, pages compressed by
// libtiff's tiffcp decoded here (against the source bits and Pillow's reading), our strips decoded by
// libtiff, and broken data (bad codes, runs past the width, cut data) that must stop cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/coders/fax.h"
#include "io/coders/tiff_ifd.h"
#include "io/stream.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::Quote;
using test::RunCapture;
using test::ScratchDir;

// --- pages of 1-bit rows (a set bit is black) --------------------------------------------------------

struct Page {
    // Pixel size of the page; bits holds height rows back to back, each Stride() bytes long.
    int width = 0, height = 0;
    std::vector<uint8_t> bits;  // rows of (width + 7) / 8 bytes, padding bits clear
    // Bytes per row, rounded up to whole bytes: width 9 gives 2 and width 1728 gives 216.
    size_t Stride() const { return (size_t(width) + 7) / 8; }
    const uint8_t* Row(int y) const { return bits.data() + size_t(y) * Stride(); }
    // Pixel x sits in byte x >> 3 at bit 7 - (x & 7), so pixel 0 is the most significant bit. For
    // example, x = 10 reads byte 1 shifted right by 5.
    bool Black(int x, int y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
};

// An all-white page, since a clear bit is white, sized Stride() * height so that every row and its
// padding bits start clear.
Page Blank(int width, int height) {
    Page p;
    p.width = width;
    p.height = height;
    p.bits.assign(p.Stride() * size_t(height), 0);
    return p;
}

// Sets one pixel black with no bounds check; x = 10 ORs 0x20 into byte 1 of row y.
void Set(Page& p, int x, int y) { p.bits[size_t(y) * p.Stride() + size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7)); }

enum class Pattern { White, Black, AlternatingPixels, AlternatingRows, Random, RandomRuns, Shifting };

// The seed makes every page reproducible. One generator runs over all rows, so each Random or
// RandomRuns row differs from the others.
Page MakePage(Pattern pattern, int width, int height, uint32_t seed = 1) {
    Page p = Blank(width, height);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        switch (pattern) {
            case Pattern::White:
                break;
            case Pattern::Black:
                for (int x = 0; x < width; ++x) Set(p, x, y);
                break;
            case Pattern::AlternatingPixels:
                // Odd rows start at pixel 1 and even rows at pixel 0, giving a checkerboard in
                // which every run is one pixel long.
                for (int x = (y & 1); x < width; x += 2) Set(p, x, y);
                break;
            case Pattern::AlternatingRows:
                if (y & 1)
                    for (int x = 0; x < width; ++x) Set(p, x, y);
                break;
            case Pattern::Random:
                for (int x = 0; x < width; ++x)
                    if (rng() & 1) Set(p, x, y);
                break;
            case Pattern::RandomRuns: {
                // Runs of all lengths, short ones most often: what scanned text looks like.
                int x = 0;
                // Each row starts with a randomly chosen colour, so rows beginning with a
                // zero-length white run are also covered.
                bool black = rng() & 1;
                while (x < width) {
                    // Mostly 1 to 12 pixels; when the inner draw is a multiple of 4 (about one
                    // time in four) it is 1 to 3000, long enough to need make-up codes at the wide
                    // widths.
                    const int run = 1 + int(rng() % (rng() % 4 == 0 ? 3000 : 12));
                    // The last run is clipped at the width, and x may overshoot, which ends the
                    // loop.
                    for (int i = x; i < std::min(width, x + run); ++i)
                        if (black) Set(p, i, y);
                    x += run;
                    black = !black;
                }
                break;
            }
            case Pattern::Shifting:
                // A black bar moving right, then a diagonal: the vertical modes and pass mode.
                for (int x = 0; x < width; ++x)
                    if ((x + y) % 37 < 11 || x == (y * 3) % width) Set(p, x, y);
                break;
        }
    }
    return p;
}

// Every terminating and make-up code of both colours: for each run length L of a set that holds
// every terminating length and every make-up multiple up to the width, a row starting with a white run
// of L and one starting with a black run of L.
Page EveryRunLength(int width) {
    // Lengths 0 to 63 exercise every terminating code on their own.
    std::vector<int> lengths;
    for (int l = 0; l < 64; ++l) lengths.push_back(l);
    // Each make-up multiple 64k gets a remainder of k % 64, so k = 3 gives 195 = 192 + 3. At width
    // 2592 the last k is 40, and 2600 is clipped to 2592.
    for (int k = 1; 64 * k <= width; ++k) lengths.push_back(std::min(width, 64 * k + k % 64));
    // Two rows per length, one for each colour of the first run.
    Page p = Blank(width, int(2 * lengths.size()));
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Even row: white run of L, then black to the end. L = 0 makes the row all black, starting
        // with a zero white run.
        for (int x = lengths[i]; x < width; ++x) Set(p, x, int(2 * i));
        // Odd row: black run of L, then white, after the white run of 0 that every row must begin
        // with.
        for (int x = 0; x < lengths[i]; ++x) Set(p, x, int(2 * i + 1));
    }
    return p;
}

// Decodes height rows; failures are reported through the test's assertions.
Page Decode(const std::vector<uint8_t>& data, int width, int height, const FaxOptions& o) {
    Page p = Blank(width, height);
    FaxDecoder d(data.data(), data.size(), width, o);
    for (int y = 0; y < height; ++y) {
        if (!d.NextRow(p.bits.data() + size_t(y) * p.Stride())) {
            ADD_FAILURE() << "row " << y << " of " << height << ": " << d.Error();
            break;
        }
    }
    return p;
}

// Pixels only: the padding bits of a row are not part of the picture.
::testing::AssertionResult SamePixels(const Page& a, const Page& b) {
    if (a.width != b.width || a.height != b.height) return ::testing::AssertionFailure() << "size differs";
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.Black(x, y) != b.Black(x, y))
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") differs";
    return ::testing::AssertionSuccess();
}

const char* Name(FaxCoding c) {
    switch (c) {
        case FaxCoding::ModifiedHuffman: return "MH";
        case FaxCoding::T4OneD: return "T4-1D";
        case FaxCoding::T4TwoD: return "T4-2D";
        case FaxCoding::T6: return "T6";
    }
    return "?";
}

// Each coding with both bit orders, and byte-aligned EOLs only for the two T.4 codings: 2 + 4 + 4
// + 2 = 12 option sets.
std::vector<FaxOptions> AllOptions() {
    std::vector<FaxOptions> all;
    for (FaxCoding c : {FaxCoding::ModifiedHuffman, FaxCoding::T4OneD, FaxCoding::T4TwoD, FaxCoding::T6})
        for (bool lsb : {false, true})
            for (bool aligned : {false, true}) {
                // Byte-aligned EOLs are skipped for modified Huffman and T.6, which get only
                // unaligned option sets.
                if (aligned && (c == FaxCoding::ModifiedHuffman || c == FaxCoding::T6)) continue;
                all.push_back(FaxOptions{c, lsb, aligned});
            }
    return all;
}

std::string Describe(const FaxOptions& o) {
    // For example "T4-2D lsb-first aligned", used to name the failing case in traces.
    return std::string(Name(o.Coding)) + (o.LsbFirst ? " lsb-first" : "") + (o.EolByteAligned ? " aligned" : "");
}

// 12 option sets, 6 widths and 7 patterns make 504 round trips. Widths 1, 7, 8 and 9 sit around
// the byte boundary; 1728 and 2592 are wide rows.
TEST(FaxCoder, RoundTripsEveryCodingOverVariedRows) {
    const Pattern patterns[] = {Pattern::White,  Pattern::Black,      Pattern::AlternatingPixels,
                                Pattern::AlternatingRows, Pattern::Random, Pattern::RandomRuns,
                                Pattern::Shifting};
    for (const FaxOptions& o : AllOptions())
        for (int width : {1, 7, 8, 9, 1728, 2592})
            for (Pattern pattern : patterns) {
                SCOPED_TRACE(Describe(o) + " width " + std::to_string(width) + " pattern " +
                             std::to_string(int(pattern)));
                // 21 rows at the wide widths and 13 at the narrow ones, so the 2-D codings see
                // several reference rows.
                const int height = width > 100 ? 21 : 13;
                const Page page = MakePage(pattern, width, height, uint32_t(width));
                const auto data = FaxEncode(page.bits.data(), page.Stride(), width, height, o);
                FaxDecoder d(data.data(), data.size(), width, o);
                Page back = Blank(width, height);
                for (int y = 0; y < height; ++y)
                    ASSERT_TRUE(d.NextRow(back.bits.data() + size_t(y) * back.Stride())) << y << ": " << d.Error();
                EXPECT_TRUE(SamePixels(page, back));
                // The page then ends cleanly (RTC, EOFB, or the data simply stops).
                std::vector<uint8_t> extra(page.Stride());
                // One more row is asked for and must be refused, because the page has no more
                // rows.
                EXPECT_FALSE(d.NextRow(extra.data()));
                // Ended with an empty error is what separates a clean end of page from a failure.
                EXPECT_TRUE(d.Ended());
                EXPECT_EQ(d.Error(), "");
            }
}

TEST(FaxCoder, EncodesEveryRunLengthOfBothColours) {
    const Page page = EveryRunLength(2592);
    for (const FaxOptions& o : AllOptions()) {
        // Bit order is covered by the round trips, so only the six MSB-first option sets run here.
        if (o.LsbFirst) continue;
        SCOPED_TRACE(Describe(o));
        const auto data = FaxEncode(page.bits.data(), page.Stride(), page.width, page.height, o);
        EXPECT_TRUE(SamePixels(page, Decode(data, page.width, page.height, o)));
    }
}

TEST(FaxCoder, KnownCodeStreams) {
    // Width 16: white 3, black 2, white 11 as modified Huffman: 1000 11 01000 -> 10001101 000 + padding.
    Page p = Blank(16, 1);
    Set(p, 3, 0);
    Set(p, 4, 0);
    auto mh = FaxEncode(p.bits.data(), p.Stride(), 16, 1, {FaxCoding::ModifiedHuffman});
    EXPECT_EQ(mh, (std::vector<uint8_t>{0x8D, 0x00}));
    // The same row as T.6 against a white line: H, white 3, black 2; then V0 closes at 16 (b1 = 16).
    // 001 1000 11 1 then EOFB (2 x 000000000001), padded.
    auto t6 = FaxEncode(p.bits.data(), p.Stride(), 16, 1, {FaxCoding::T6});
    // 001 1000 11 1 is 10 bits, and the two 12-bit EOFBs make 34 bits, padded to 5 bytes: 00110001
    // 11000000 00000100 00000000 01000000.
    EXPECT_EQ(t6, (std::vector<uint8_t>{0x31, 0xC0, 0x04, 0x00, 0x40}));
    // Fill order 2 reverses each byte.
    auto t6r = FaxEncode(p.bits.data(), p.Stride(), 16, 1, {FaxCoding::T6, true});
    // Each byte bit-reversed: 0x31 becomes 0x8C, 0xC0 becomes 0x03, 0x04 becomes 0x20 and 0x40
    // becomes 0x02.
    EXPECT_EQ(t6r, (std::vector<uint8_t>{0x8C, 0x03, 0x20, 0x00, 0x02}));
    // A byte-aligned EOL ends on a byte boundary: 4 fill bits, EOL, then the row.
    auto t4 = FaxEncode(p.bits.data(), p.Stride(), 16, 1, {FaxCoding::T4OneD, false, true});
    ASSERT_GE(t4.size(), 3u);
    EXPECT_EQ(t4[0], 0x00);
    EXPECT_EQ(t4[1], 0x01);
    // The same 1000 11 01000 codes as the modified Huffman stream, now after the EOL.
    EXPECT_EQ(t4[2], 0x8D);  // the row's codes start on the next byte
}

// --- broken data ---------------------------------------------------------------------------------------

// Decodes rows into buffers watched by guard bytes until the decoder stops; returns the rows it gave.
int DecodeGuarded(const std::vector<uint8_t>& bytes, int width, const FaxOptions& o, std::string* error,
                  int maxRows = 64) {
    // An exact-size copy, so that a read past the end is caught by the sanitizer build.
    std::unique_ptr<uint8_t[]> data(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    FaxDecoder d(data.get(), bytes.size(), width, o);
    // A width of zero or less gives stride 0, so the guards around an empty row are still checked.
    const size_t stride = width > 0 ? (size_t(width) + 7) / 8 : 0;
    // Eight 0xA5 guard bytes on each side of the row; NextRow writes from offset 8.
    std::vector<uint8_t> row(stride + 16, 0xA5);
    int rows = 0;
    // maxRows bounds the loop, so a decoder that never stops still ends the test.
    for (; rows < maxRows; ++rows) {
        const bool ok = d.NextRow(row.data() + 8);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(row[size_t(i)], 0xA5) << "written before the row";
            EXPECT_EQ(row[8 + stride + size_t(i)], 0xA5) << "written past the row";
        }
        if (!ok) {
            // A stop must be exactly one of the two: Ended() with no error, or an error without
            // Ended().
            EXPECT_NE(d.Ended(), !d.Error().empty()) << "a stop is either a clean end or an error";
            break;
        }
    }
    if (error) *error = d.Error();
    return rows;
}

// Codes written out bit by bit, most significant first, zero-padded to a byte.
std::vector<uint8_t> Bits(const std::string& s) {
    // One output bit per character, most significant first: "0111" "10" gives 011110 and then zero
    // padding, that is 0x78.
    std::vector<uint8_t> out((s.size() + 7) / 8, 0);
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

TEST(FaxDecoderHostile, BrokenCodesStopWithAReason) {
    struct Case {
        const char* what;
        FaxCoding coding;
        int width;
        std::string bits;
        // Matched as a substring, so the rest of the message is free to change.
        const char* reason;  // a word the error must hold
    };
    const std::vector<Case> cases = {
        {"white code that exists nowhere", FaxCoding::ModifiedHuffman, 16, "000000001000" "1111", "no table"},
        {"white run past the width", FaxCoding::ModifiedHuffman, 10, "00110100", "width"},
        {"make-up run past the width", FaxCoding::ModifiedHuffman, 100, "11011" "11011" "00110101", "width"},
        {"black run past the width", FaxCoding::ModifiedHuffman, 4, "1000" "0011" "0000", "width"},
        {"EOL inside a row", FaxCoding::ModifiedHuffman, 16, "1000" "000000000001", "EOL"},
        {"1-D uncompressed mode", FaxCoding::T4OneD, 16, "000000000001" "000000001111", "uncompressed"},
        {"horizontal run past the width", FaxCoding::T6, 10, "001" "0100111" "010", "width"},
        {"vertical right past the width", FaxCoding::T6, 1, "0000011", "width"},
        // Row 1: white 1, black 1, V0 to the end; row 2: white 6, black 1, then VL3 lands left of a0.
        {"vertical left before a0", FaxCoding::T6, 8, "001" "000111" "010" "1" "001" "1110" "010" "0000010", "width"},
        {"2-D extension other than uncompressed", FaxCoding::T6, 16, "0000001000", "no table"},
        {"2-D uncompressed mode", FaxCoding::T6, 16, "0000001111", "uncompressed"},
        {"EOL inside a 2-D row", FaxCoding::T6, 16, "001" "1000" "11" "000000000001", "EOL"},
        {"missing EOL before a T.4 row", FaxCoding::T4OneD, 4, "000000000001" "1011" "1011", "EOL"},
        {"too few zeros for an EOL", FaxCoding::T4OneD, 4, "000000000001" "1011" "000000001" "1011", "EOL"},
        {"data ends inside a row", FaxCoding::ModifiedHuffman, 1728, "010011011", "ends"},
        {"data ends inside a 2-D row", FaxCoding::T6, 1728, "001" "010011011", "ends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // Only the coding is given; bit order and alignment take their defaults, and the number of
        // rows decoded is not checked.
        DecodeGuarded(Bits(c.bits), c.width, {c.coding}, &error);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(FaxDecoderHostile, RowCutShortKeepsWhatWasDecoded) {
    // Width 16, modified Huffman: white 2, black 3, then a broken code.
    const auto data = Bits("0111" "10" "000000001000" "00000000");
    FaxDecoder d(data.data(), data.size(), 16, {FaxCoding::ModifiedHuffman});
    // The buffer starts all black, so the bytes show which pixels the decoder wrote before it
    // stopped.
    uint8_t row[2] = {0xFF, 0xFF};
    EXPECT_FALSE(d.NextRow(row));
    EXPECT_FALSE(d.Error().empty());
    // White 2 and black 3 make pixels 2 to 4 black: 00111000. The rest of the row reads white, not
    // the 0xFF it held.
    EXPECT_EQ(row[0], 0x38);  // ..XXX...
    EXPECT_EQ(row[1], 0x00);
    // Once stopped, the decoder refuses every later row too.
    EXPECT_FALSE(d.NextRow(row));  // stays stopped
}

TEST(FaxDecoderHostile, BadWidthsReadNothing) {
    const auto data = Bits("1011");
    for (int width : {0, -5, (1 << 30) + 1}) {
        FaxDecoder d(data.data(), data.size(), width, {FaxCoding::T6});
        uint8_t row[1] = {0x5A};
        // Only the widths of zero or less are asked for a row; for the oversized width only the
        // error is checked.
        if (width <= 0) {
            EXPECT_FALSE(d.NextRow(row));
            EXPECT_EQ(row[0], 0x5A);
        }
        EXPECT_FALSE(d.Error().empty());
    }
    // Empty data is a clean end, not an error: the decoder reports Ended.
    FaxDecoder empty(nullptr, 0, 8, {FaxCoding::T6});
    uint8_t row[1];
    EXPECT_FALSE(empty.NextRow(row));
    EXPECT_TRUE(empty.Ended());
}

TEST(FaxDecoderHostile, CutAndCorruptedPagesNeverOverrun) {
    std::mt19937 rng(7);
    for (const FaxOptions& o : AllOptions()) {
        SCOPED_TRACE(Describe(o));
        // 61 is not a multiple of 8, so every row ends with padding bits.
        const int width = 61;
        const Page page = MakePage(Pattern::RandomRuns, width, 20, 3);
        const auto data = FaxEncode(page.bits.data(), page.Stride(), width, page.height, o);
        // The step 1 + cut / 8 tries every cut up to 8 bytes, then thins out: 8, 10, 12, 14, 16,
        // 19 and so on.
        for (size_t cut = 0; cut < data.size(); cut += 1 + cut / 8) {
            std::vector<uint8_t> part(data.begin(), data.begin() + long(cut));
            // A cut stream may yield fewer rows, but never more than the page had.
            EXPECT_LE(DecodeGuarded(part, width, o, nullptr), page.height);
        }
        for (int trial = 0; trial < 200; ++trial) {
            auto bad = data;
            // Flips three random bits of the valid stream; the same bit may be hit twice and flip
            // back.
            for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= uint8_t(1 << (rng() % 8));
            DecodeGuarded(bad, width, o, nullptr);
        }
        for (int trial = 0; trial < 100; ++trial) {
            // 1 to 200 bytes of noise, decoded at a random width from 1 to 3000.
            std::vector<uint8_t> noise(1 + rng() % 200);
            for (auto& b : noise) b = uint8_t(rng());
            DecodeGuarded(noise, 1 + int(rng() % 3000), o, nullptr);
        }
    }
}

// --- cross-checks with libtiff --------------------------------------------------------------------------

bool HaveTiffTools() { return access("/usr/bin/tiffcp", X_OK) == 0; }

// One tag with a single value, written as SHORT or LONG by OneStripTiff.
struct TiffTag {
    uint16_t tag;
    uint32_t value;
};

// A little-endian TIFF of one strip: the strip bytes and SHORT/LONG tags of one value.
std::vector<uint8_t> OneStripTiff(int width, int height, const std::vector<uint8_t>& strip, std::vector<TiffTag> tags) {
    // ImageWidth, ImageLength, StripOffsets (8, just past the header), RowsPerStrip (the whole
    // page) and StripByteCounts.
    tags.push_back({256, uint32_t(width)});
    tags.push_back({257, uint32_t(height)});
    tags.push_back({273, 8});
    tags.push_back({278, uint32_t(height)});
    tags.push_back({279, uint32_t(strip.size())});
    // TIFF requires IFD entries in ascending tag order.
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.Bytes("II", 2);
    w.U16LE(42);
    // The IFD follows the strip, rounded up to an even offset: a 5-byte or a 6-byte strip both put
    // it at 14.
    const size_t ifd = (8 + strip.size() + 1) & ~size_t(1);
    w.U32LE(uint32_t(ifd));
    w.Bytes(strip.data(), strip.size());
    // Writes the one zero byte of padding when the strip length is odd.
    w.Zeros(ifd - out.size());
    w.U16LE(uint32_t(tags.size()));
    for (const TiffTag& t : tags) {
        // StripOffsets, StripByteCounts, T4Options, T6Options and any value over 65535 are LONG;
        // every other tag is SHORT.
        const bool isLong = t.tag == 273 || t.tag == 279 || t.tag == 292 || t.tag == 293 || t.value > 65535;
        w.U16LE(t.tag);
        w.U16LE(isLong ? 4 : 3);
        w.U32LE(1);
        if (isLong)
            w.U32LE(t.value);
        else
            w.U16LE(t.value), w.U16LE(0);
    }
    // A next-IFD offset of 0 makes this the only directory.
    w.U32LE(0);
    return out;
}

// The first page of a TIFF file: its fax tags and strips.
struct TiffPage {
    // Compression 1 (none) and fill order 1 match the TIFF defaults for absent tags.
    int width = 0, height = 0, compression = 1, photometric = -1, fillOrder = 1, rowsPerStrip = 0;
    uint32_t t4Options = 0;
    std::vector<std::vector<uint8_t>> strips;
};

// Any header or IFD failure returns the defaults: width 0 and no strips, which the callers'
// assertions then catch.
TiffPage ReadTiff(const std::vector<uint8_t>& file) {
    TiffPage p;
    TiffDirectoryReader r(file.data(), file.size());
    if (!r.ReadHeader()) return p;
    const auto ifd = r.ReadIfd(r.FirstIfdOffset());
    if (!ifd) return p;
    auto value = [&](uint16_t tag, uint32_t def) {
        const TiffIfdEntry* e = ifd->Find(tag);
        // A missing tag or an unreadable first value both give the default.
        return e ? e->Uint(0).value_or(def) : def;
    };
    p.width = int(value(256, 0));
    p.height = int(value(257, 0));
    p.compression = int(value(259, 1));
    p.photometric = int(value(262, 0));
    p.fillOrder = int(value(266, 1));
    // An absent RowsPerStrip means one strip, and any value above the height is clamped to it, so
    // the strip arithmetic below stays in range.
    p.rowsPerStrip = int(std::min<uint32_t>(value(278, uint32_t(p.height)), uint32_t(p.height)));
    p.t4Options = value(292, 0);
    const TiffIfdEntry* offsets = ifd->Find(273);
    const TiffIfdEntry* counts = ifd->Find(279);
    if (!offsets || !counts) return p;
    for (uint32_t i = 0; i < offsets->Count; ++i) {
        const uint32_t at = offsets->Uint(i).value_or(0), n = counts->Uint(i).value_or(0);
        // Summed in 64 bits so offset plus count cannot wrap; reading stops at the first strip
        // that runs past the file.
        if (uint64_t(at) + n > file.size()) break;
        p.strips.emplace_back(file.begin() + at, file.begin() + at + n);
    }
    return p;
}

// Compression 2 is modified Huffman and 3 is T.4, 2-D when T4Options bit 0 is set; every other
// value is taken as T.6. T4Options bit 2 means byte-aligned EOLs, and fill order 2 means LSB
// first.
FaxOptions OptionsOf(const TiffPage& p) {
    FaxOptions o;
    o.LsbFirst = p.fillOrder == 2;
    o.EolByteAligned = p.t4Options & 4;
    if (p.compression == 2)
        o.Coding = FaxCoding::ModifiedHuffman;
    else if (p.compression == 3)
        o.Coding = (p.t4Options & 1) ? FaxCoding::T4TwoD : FaxCoding::T4OneD;
    else
        o.Coding = FaxCoding::T6;
    return o;
}

// An uncompressed min-is-white file of the page (a set bit is black in both).
std::vector<uint8_t> PlainTiff(const Page& p) {
    // One bit per sample, no compression, WhiteIsZero and one sample per pixel.
    return OneStripTiff(p.width, p.height, p.bits, {{258, 1}, {259, 1}, {262, 0}, {277, 1}});
}

// The pages of the cross-checks: text and shapes drawn by Pillow, every run length, and runs of every
// kind at an odd width.
std::vector<Page> CrossCheckPages(const ScratchDir& dir) {
    std::vector<Page> pages;
    const std::string raw = dir / "drawn.raw";
    int status = 0;
    // Pillow draws text, an ellipse, a filled rectangle and a diagonal line on a white 1728 x 300
    // one-bit image, and writes its packed rows raw.
    RunCapture("/usr/bin/python3 -c \"import sys\nfrom PIL import Image, ImageDraw\n"
               "im = Image.new('1', (1728, 300), 1)\nd = ImageDraw.Draw(im)\n"
               "for i in range(14): d.text((20 + 3 * i, 10 + 20 * i), 'Invoice 4711 - fax page %d: the quick brown fox' % i, fill=0)\n"
               "d.ellipse((900, 20, 1400, 280), outline=0, width=9)\nd.rectangle((1500, 40, 1700, 260), fill=0)\n"
               "d.line((0, 299, 1727, 0), fill=0, width=3)\n"
               "open(sys.argv[1], 'wb').write(im.tobytes())\" " + Quote(raw) + " 2>&1",
               status);
    const auto drawn = test::ReadAll(raw);
    EXPECT_EQ(status, 0);
    // 1728 pixels make 216 bytes per row, so anything of another size means the drawing failed.
    if (drawn.size() == 216u * 300u) {
        Page p = Blank(1728, 300);
        for (size_t i = 0; i < drawn.size(); ++i) p.bits[i] = uint8_t(~drawn[i]);  // Pillow: a set bit is white
        pages.push_back(p);
    } else {
        ADD_FAILURE() << "Pillow drew nothing";
    }
    // Widths 2592, 1001 and 9 add rows with no byte-aligned end and a page narrower than two
    // bytes.
    pages.push_back(EveryRunLength(2592));
    pages.push_back(MakePage(Pattern::RandomRuns, 1001, 150, 11));
    pages.push_back(MakePage(Pattern::Random, 9, 40, 12));
    return pages;
}

TEST(FaxCrossCheck, DecodesPagesCompressedByLibtiff) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const std::vector<Page> pages = CrossCheckPages(dir);
    // T.4 1-D and 2-D, byte-aligned EOLs, T.6, LSB-first fill order, and 7 rows per strip so that
    // a page spans several strips.
    const std::vector<std::string> variants = {"-c g3",         "-c g3:2d",         "-c g3:fill", "-c g3:2d:fill",
                                               "-c g4",         "-c g4 -f lsb2msb", "-c g3:2d -f lsb2msb",
                                               "-c g3 -r 7"};
    std::vector<std::string> files;
    std::vector<const Page*> sources;
    int checked = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string plain = dir / ("plain" + std::to_string(i) + ".tif");
        test::WriteAll(plain, PlainTiff(pages[i]));
        for (size_t v = 0; v < variants.size(); ++v) {
            SCOPED_TRACE("page " + std::to_string(i) + " " + variants[v]);
            const std::string file = dir / ("p" + std::to_string(i) + "v" + std::to_string(v) + ".tif");
            int status = 0;
            const auto msg = RunCapture("/usr/bin/tiffcp " + variants[v] + " " + Quote(plain) + " " + Quote(file) + " 2>&1", status);
            ASSERT_EQ(status, 0) << std::string(msg.begin(), msg.end());
            const TiffPage tp = ReadTiff(test::ReadAll(file));
            ASSERT_EQ(tp.width, pages[i].width);
            ASSERT_GT(tp.rowsPerStrip, 0);
            // One strip per rowsPerStrip rows, rounded up: 300 rows at 7 per strip make 43 strips.
            ASSERT_EQ(tp.strips.size(), size_t((tp.height + tp.rowsPerStrip - 1) / tp.rowsPerStrip));
            // Each strip is a code stream of its own.
            Page got = Blank(tp.width, tp.height);
            for (size_t s = 0; s < tp.strips.size(); ++s) {
                // The last strip may hold fewer rows: 300 - 42 * 7 = 6.
                const int y0 = int(s) * tp.rowsPerStrip, n = std::min(tp.rowsPerStrip, tp.height - y0);
                const Page part = Decode(tp.strips[s], tp.width, n, OptionsOf(tp));
                // Each decoded strip is copied into the page starting at row y0.
                std::copy(part.bits.begin(), part.bits.end(), got.bits.begin() + long(size_t(y0) * got.Stride()));
            }
            EXPECT_TRUE(SamePixels(pages[i], got));
            files.push_back(file);
            // The pointers stay valid because pages is not changed after this point.
            sources.push_back(&pages[i]);
            ++checked;
        }
    }
    // Every page and variant pair must have reached the end of the loop body.
    EXPECT_EQ(checked, int(pages.size() * variants.size()));
    // Pillow reads the same pictures out of libtiff's files.
    int status = 0;
    const auto decoded = test::DecodeAllWithPillow(files, status);
    ASSERT_EQ(decoded.size(), files.size());
    for (size_t f = 0; f < files.size(); ++f) {
        const Page& src = *sources[f];
        // Pillow gives three bytes per pixel, row by row.
        ASSERT_EQ(decoded[f].size(), size_t(src.width) * size_t(src.height) * 3) << files[f];
        bool same = true;
        for (int y = 0; y < src.height && same; ++y)
            for (int x = 0; x < src.width && same; ++x)
                same = (decoded[f][(size_t(y) * size_t(src.width) + size_t(x)) * 3] == 0) == src.Black(x, y);
        EXPECT_TRUE(same) << files[f];
    }
}

TEST(FaxCrossCheck, LibtiffDecodesOurStrips) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const std::vector<Page> pages = CrossCheckPages(dir);
    int n = 0;
    for (size_t i = 0; i < pages.size(); ++i)
        for (const FaxOptions& o : AllOptions()) {
            SCOPED_TRACE("page " + std::to_string(i) + " " + Describe(o));
            const Page& p = pages[i];
            const auto strip = FaxEncode(p.bits.data(), p.Stride(), p.width, p.height, o);
            // BitsPerSample 1, WhiteIsZero, FillOrder 2 for LSB-first data, and one sample per
            // pixel.
            std::vector<TiffTag> tags = {{258, 1}, {262, 0}, {266, o.LsbFirst ? 2u : 1u}, {277, 1}};
            switch (o.Coding) {
                case FaxCoding::ModifiedHuffman: tags.push_back({259, 2}); break;
                // T4Options bit 0 marks 2-D coding and bit 2 byte-aligned EOLs, so aligned 2-D is
                // 5.
                case FaxCoding::T4OneD: tags.push_back({259, 3}), tags.push_back({292, o.EolByteAligned ? 4u : 0u}); break;
                case FaxCoding::T4TwoD: tags.push_back({259, 3}), tags.push_back({292, o.EolByteAligned ? 5u : 1u}); break;
                // Compression 4 with T6Options 0.
                case FaxCoding::T6: tags.push_back({259, 4}), tags.push_back({293, 0}); break;
            }
            const std::string ours = dir / ("ours" + std::to_string(n) + ".tif");
            const std::string plain = dir / ("plain" + std::to_string(n++) + ".tif");
            test::WriteAll(ours, OneStripTiff(p.width, p.height, strip, tags));
            int status = 0;
            // libtiff decodes the strip and writes it uncompressed, MSB first, in the same bit
            // layout as Page.
            const auto msg = RunCapture("/usr/bin/tiffcp -c none -f msb2lsb " + Quote(ours) + " " + Quote(plain) + " 2>&1", status);
            EXPECT_EQ(status, 0);
            // Any output from tiffcp, warnings included, fails the case.
            EXPECT_EQ(std::string(msg.begin(), msg.end()), "") << "libtiff complained";
            const TiffPage tp = ReadTiff(test::ReadAll(plain));
            ASSERT_EQ(tp.compression, 1);
            Page got = Blank(tp.width, tp.height);
            // Uncompressed strips hold rows of Stride() bytes, so joining them in order rebuilds
            // the page; the size check below confirms nothing is missing.
            got.bits.clear();
            for (const auto& s : tp.strips) got.bits.insert(got.bits.end(), s.begin(), s.end());
            ASSERT_EQ(got.bits.size(), p.bits.size());
            EXPECT_TRUE(SamePixels(p, got));
        }
}

}  // namespace
}  // namespace tvx
