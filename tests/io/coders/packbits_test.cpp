// PackBits: the header rules on hand-made data (runs, literals, the skipped -128, output cut at the
// row, data that ends early), round trips with their size bound, and rows exchanged with libtiff.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/coders/packbits.h"
#include "io/coders/tiff_ifd.h"
#include "io/stream.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::Quote;
using test::RunCapture;
using test::ScratchDir;

// Holds the bytes the decoder produced and how many source bytes it reported as consumed; both are
// compared against each case.
struct Decoded {
    std::vector<uint8_t> out;
    size_t consumed = 0;
};

// Decodes into exactly dstSize bytes behind which guard bytes must stay untouched, from an exact-size
// copy of the source (so that the sanitizer build catches a read past it).
Decoded Unpack(const std::vector<uint8_t>& src, size_t dstSize) {
    // The copy is exactly src.size() bytes, so any read past the source hits the sanitizer; the
    // max with 1 gives an empty source a real allocation to point at.
    std::unique_ptr<uint8_t[]> in(new uint8_t[std::max<size_t>(src.size(), 1)]);
    std::copy(src.begin(), src.end(), in.get());
    // Eight 0xEE guard bytes sit behind the dstSize bytes the decoder is allowed to fill; the loop
    // below checks that each one is unchanged.
    std::vector<uint8_t> dst(dstSize + 8, 0xEE);
    Decoded d;
    const size_t n = PackBitsDecode(in.get(), src.size(), dst.data(), dstSize, &d.consumed);
    EXPECT_LE(n, dstSize);
    EXPECT_LE(d.consumed, src.size());
    for (size_t i = dstSize; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE) << "written past the output";
    // Only the n bytes the decoder reports as written are kept, so a short output compares
    // directly with the expected vector.
    d.out.assign(dst.begin(), dst.begin() + long(n));
    return d;
}

TEST(PackBits, DecodesTheHeaderRules) {
    struct Case {
        const char* what;
        std::vector<uint8_t> src;
        size_t dstSize;
        std::vector<uint8_t> out;
        size_t consumed;
    };
    // Header h from 0 to 127 copies h+1 literal bytes, for example 2 copies 'a','b','c'. 0x81 to
    // 0xFF, read as -127 to -1, repeats the next byte 1-h times: 0xFE gives 3 and 0x81 gives 128.
    // 0x80 is skipped. Once the output is full, decoding stops before the next header. A run or
    // literal that is cut by the output still counts all of its source bytes: 4 literal bytes
    // means 1+5 consumed.
    const std::vector<Case> cases = {
        {"literal", {2, 'a', 'b', 'c'}, 10, {'a', 'b', 'c'}, 4},
        {"repeat", {0xFE, 'x'}, 10, {'x', 'x', 'x'}, 2},
        {"longest repeat", {0x81, 7}, 200, std::vector<uint8_t>(128, 7), 2},
        {"-128 is skipped", {0x80, 0, 'q'}, 10, {'q'}, 3},
        {"mixed", {1, 'a', 'b', 0xFD, 'z', 0, 'c'}, 10, {'a', 'b', 'z', 'z', 'z', 'z', 'c'}, 7},
        {"stops when the output is full", {0, 'a', 0, 'b', 0, 'c'}, 2, {'a', 'b'}, 4},
        {"a run past the end still consumes its bytes", {0xFB, 'r', 0, 's'}, 4, {'r', 'r', 'r', 'r'}, 2},
        {"a literal past the end too", {4, '1', '2', '3', '4', '5', 0, 'n'}, 3, {'1', '2', '3'}, 6},
        {"literal cut by the end of the data", {5, 'a', 'b'}, 10, {'a', 'b'}, 3},
        {"repeat header with no byte", {'a' - 'a', 'a', 0xFE}, 10, {'a'}, 3},
        {"no data", {}, 10, {}, 0},
        {"no room", {0, 'a'}, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = Unpack(c.src, c.dstSize);
        EXPECT_EQ(d.out, c.out);
        EXPECT_EQ(d.consumed, c.consumed);
    }
    // A null consumed pointer is allowed.
    const uint8_t src[] = {0xFF, 9};
    uint8_t dst[2];
    // 0xFF means -1, so byte 9 is written twice, filling both bytes of dst.
    EXPECT_EQ(PackBitsDecode(src, 2, dst, 2, nullptr), 2u);
}

// Kind 0 gives zeros, 1 random bytes, 2 alternating 0x55/0xAA with no runs, and 3 and above are
// described inline.
std::vector<uint8_t> Row(int kind, size_t n, std::mt19937& rng) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
            case 0: v[i] = 0; break;
            case 1: v[i] = uint8_t(rng()); break;
            case 2: v[i] = uint8_t(i & 1 ? 0xAA : 0x55); break;
            // The divisor is drawn again for every byte, so run lengths vary irregularly.
            case 3: v[i] = uint8_t((i / (1 + rng() % 5)) & 3); break;  // short runs among literals
            // The value changes only every 200 bytes, so each run must be split across more than
            // one repeat header.
            default: v[i] = uint8_t(i / 200); break;                   // runs longer than 128
        }
    }
    return v;
}

TEST(PackBits, RoundTripsWithinTheSizeBound) {
    std::mt19937 rng(4);
    for (int kind = 0; kind < 5; ++kind)
        for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(127), size_t(128), size_t(129), size_t(1000), size_t(5000)}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " length " + std::to_string(n));
            const auto row = Row(kind, n, rng);
            // The leading 0x11 checks that the encoder appends to the vector and leaves earlier
            // contents alone.
            std::vector<uint8_t> code = {0x11};  // appended behind what is there
            PackBitsEncode(row.data(), row.size(), code);
            ASSERT_EQ(code[0], 0x11);
            code.erase(code.begin());
            // Never worse than one header per 128 literal bytes.
            EXPECT_LE(code.size(), n + (n + 127) / 128);
            const Decoded d = Unpack(code, n);
            EXPECT_EQ(d.out, row);
            EXPECT_EQ(d.consumed, code.size());
            if (kind == 0 && n >= 3) {
                // Zeros must code as 2-byte repeats of at most 128 each: n=1000 needs 8 chunks, so
                // at most 16 bytes.
                EXPECT_LE(code.size(), 2 * ((n + 127) / 128));
            }
        }
}

// No expected output here; Unpack's own checks on the output bound, the consumed count and the
// guard bytes do the work on random input.
TEST(PackBits, HostileDataNeverOverruns) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<uint8_t> src(rng() % 300);
        for (auto& b : src) b = uint8_t(rng());
        Unpack(src, rng() % 400);
    }
}

// --- cross-checks with libtiff --------------------------------------------------------------------------

bool HaveTiffTools() { return access("/usr/bin/tiffcp", X_OK) == 0; }

// A little-endian TIFF of one strip of 8-bit grey samples.
std::vector<uint8_t> GreyTiff(int width, int height, int compression, const std::vector<uint8_t>& strip) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.Bytes("II", 2);
    w.U16LE(42);
    // The IFD follows the 8-byte header and the strip, rounded up to an even offset: a 5-byte
    // strip gives 14, and a 6-byte strip also gives 14.
    const size_t ifd = (8 + strip.size() + 1) & ~size_t(1);
    w.U32LE(uint32_t(ifd));
    w.Bytes(strip.data(), strip.size());
    w.Zeros(ifd - out.size());
    // Each row is tag, type (3 SHORT, 4 LONG), count and value. StripOffsets (273) is 8 because
    // the strip sits directly after the header. RowsPerStrip equals the height, so the whole image
    // is one strip.
    const uint32_t entries[][4] = {
        {256, 4, 1, uint32_t(width)}, {257, 4, 1, uint32_t(height)},     {258, 3, 1, 8},
        {259, 3, 1, uint32_t(compression)}, {262, 3, 1, 1},              {273, 4, 1, 8},
        {277, 3, 1, 1},               {278, 4, 1, uint32_t(height)},     {279, 4, 1, uint32_t(strip.size())},
    };
    // A SHORT value written as a little-endian 32-bit field puts its two bytes first, which is
    // where a SHORT belongs.
    w.U16LE(uint32_t(std::size(entries)));
    for (const auto& e : entries) {
        w.U16LE(e[0]);
        w.U16LE(e[1]);
        w.U32LE(e[2]);
        w.U32LE(e[3]);
    }
    // A next-IFD offset of 0 ends the chain after this one page.
    w.U32LE(0);
    return out;
}

// The strips of the first page and its rows per strip.
std::vector<std::vector<uint8_t>> Strips(const std::vector<uint8_t>& file, int* rowsPerStrip, int* compression) {
    // Any failure returns no strips, which the caller's ASSERT_FALSE(strips.empty()) reports.
    std::vector<std::vector<uint8_t>> strips;
    TiffDirectoryReader r(file.data(), file.size());
    if (!r.ReadHeader()) return strips;
    const auto ifd = r.ReadIfd(r.FirstIfdOffset());
    if (!ifd || !ifd->Find(273) || !ifd->Find(279)) return strips;
    *rowsPerStrip = ifd->Find(278) ? int(ifd->Find(278)->Uint(0).value_or(0)) : 1 << 30;
    *compression = ifd->Find(259) ? int(ifd->Find(259)->Uint(0).value_or(1)) : 1;
    const TiffIfdEntry& offsets = *ifd->Find(273);
    const TiffIfdEntry& counts = *ifd->Find(279);
    // The sum is taken in 64 bits so a large offset cannot wrap. The first strip that runs past
    // the file ends the list.
    for (uint32_t i = 0; i < offsets.Count; ++i) {
        const uint32_t at = offsets.Uint(i).value_or(0), n = counts.Uint(i).value_or(0);
        if (uint64_t(at) + n > file.size()) break;
        strips.emplace_back(file.begin() + at, file.begin() + at + n);
    }
    return strips;
}

// Text, shapes and a band of noise drawn by Pillow, as grey bytes.
std::vector<uint8_t> DrawnGrey(const ScratchDir& dir, int width, int height) {
    // The exit status is not checked here; a failed script shows up as a wrong size in the
    // caller's ASSERT.
    const std::string raw = dir / "drawn.grey";
    int status = 0;
    RunCapture("/usr/bin/python3 -c \"import sys, random\nfrom PIL import Image, ImageDraw\n"
               "w, h = " + std::to_string(width) + ", " + std::to_string(height) + "\n"
               "im = Image.new('L', (w, h), 255)\nd = ImageDraw.Draw(im)\n"
               "for i in range(10): d.text((8, 14 * i), 'PackBits row %d' % i, fill=0)\n"
               "d.rectangle((w // 2, 10, w - 10, h // 2), fill=128)\n"
               "random.seed(1)\n"
               "for y in range(h - 30, h):\n"
               "  for x in range(w): im.putpixel((x, y), random.randrange(256))\n"
               "open(sys.argv[1], 'wb').write(im.tobytes())\" " + Quote(raw) + " 2>&1",
               status);
    return test::ReadAll(raw);
}

TEST(PackBitsCrossCheck, RowsExchangedWithLibtiff) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const int width = 300, height = 200;
    const auto grey = DrawnGrey(dir, width, height);
    ASSERT_EQ(grey.size(), size_t(width) * height);

    // libtiff's strips, decoded row after row (each row is coded on its own).
    const std::string plain = dir / "plain.tif", packed = dir / "packed.tif", back = dir / "back.tif";
    test::WriteAll(plain, GreyTiff(width, height, 1, grey));
    int status = 0;
    // tiffcp re-encodes the plain strip with libtiff's PackBits, possibly with its own strip
    // layout, which Strips reads back.
    auto msg = RunCapture("/usr/bin/tiffcp -c packbits " + Quote(plain) + " " + Quote(packed) + " 2>&1", status);
    ASSERT_EQ(status, 0) << std::string(msg.begin(), msg.end());
    int rowsPerStrip = 0, compression = 0;
    const auto strips = Strips(test::ReadAll(packed), &rowsPerStrip, &compression);
    // 32773 is the TIFF compression code for PackBits.
    ASSERT_EQ(compression, 32773);
    ASSERT_FALSE(strips.empty());
    std::vector<uint8_t> got;
    for (const auto& s : strips) {
        size_t at = 0;
        // Rows are decoded into exactly width bytes, one at a time, moving through the strip by
        // the consumed count. The check on got.size() stops a final short strip from decoding more
        // rows than it holds.
        for (int y = 0; y < rowsPerStrip && got.size() < grey.size(); ++y) {
            std::vector<uint8_t> row(static_cast<size_t>(width));
            size_t used = 0;
            ASSERT_EQ(PackBitsDecode(s.data() + at, s.size() - at, row.data(), row.size(), &used), row.size());
            at += used;
            got.insert(got.end(), row.begin(), row.end());
        }
        // The rows must use up the strip exactly, with no padding between or after them.
        EXPECT_EQ(at, s.size());
    }
    EXPECT_EQ(got, grey);

    // Our rows, read by libtiff.
    std::vector<uint8_t> ours;
    // Each row is encoded separately and the results are concatenated into the single strip that
    // GreyTiff declares.
    for (int y = 0; y < height; ++y) PackBitsEncode(grey.data() + size_t(y) * width, size_t(width), ours);
    test::WriteAll(packed, GreyTiff(width, height, 32773, ours));
    // Decompressing with tiffcp makes libtiff decode our rows; any text it prints counts as a
    // failure.
    msg = RunCapture("/usr/bin/tiffcp -c none " + Quote(packed) + " " + Quote(back) + " 2>&1", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(msg.begin(), msg.end()), "") << "libtiff complained";
    got.clear();
    // The back file is uncompressed, so its strips joined together must equal the drawn image.
    for (const auto& s : Strips(test::ReadAll(back), &rowsPerStrip, &compression)) got.insert(got.end(), s.begin(), s.end());
    EXPECT_EQ(got, grey);
}

}  // namespace
}  // namespace tvx
