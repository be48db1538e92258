// TIFF reader: hand-built files that state exactly what the file says (sample layouts, parameters,
// edge cases, hostile files), and a corpus made at test time with libtiff's tiffcp from Pillow and
// ImageMagick images, decoded side by side with Pillow.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image/convert.h"
#include "image/img_mask.h"
#include "io/coders/fax.h"
#include "io/coders/tiff_lzw.h"
#include "io/file_format.h"
#include "io/formats/formats.h"
#include "io/formats/tiff.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"

namespace tvx {
namespace {

using test::ColorAt;
using test::Loaded;
using test::RGBv;

// ---------------------------------------------------------------------------------------------------
// Hand-built files

// A TIFF file put together directory by directory: pixel data goes into blobs right after the header,
// each directory follows the blobs with its out-of-line values behind it.
class TiffMaker {
public:
    explicit TiffMaker(bool bigEndian = false) : be_(bigEndian) {}

    int Blob(std::vector<uint8_t> bytes) {
        blobs_.push_back(std::move(bytes));
        return int(blobs_.size()) - 1;
    }
    // Starts the next directory; the tags below go into the last one started.
    TiffMaker& Ifd() {
        ifds_.emplace_back();
        return *this;
    }
    TiffMaker& Short(uint16_t tag, std::vector<uint32_t> v) { return Add(tag, 3, uint32_t(v.size()), v, {}); }
    TiffMaker& Long(uint16_t tag, std::vector<uint32_t> v) { return Add(tag, 4, uint32_t(v.size()), v, {}); }
    TiffMaker& Rational(uint16_t tag, uint32_t num, uint32_t den) { return Add(tag, 5, 1, {num, den}, {}); }
    TiffMaker& Ascii(uint16_t tag, const std::string& s) {
        std::vector<uint8_t> b(s.begin(), s.end());
        b.push_back(0);
        return Add(tag, 2, uint32_t(b.size()), {}, b);
    }
    TiffMaker& Raw(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> b) {
        return Add(tag, type, count, {}, std::move(b));
    }
    // LONG offsets of blobs, and their sizes.
    TiffMaker& Offsets(uint16_t tag, std::vector<int> blobs) {
        Add(tag, 4, uint32_t(blobs.size()), {}, {});
        ifds_.back().back().offsetsOf = blobs;
        return *this;
    }
    TiffMaker& Counts(uint16_t tag, std::vector<int> blobs) {
        std::vector<uint32_t> v;
        for (int b : blobs) v.push_back(uint32_t(blobs_[size_t(b)].size()));
        return Long(tag, v);
    }
    // A LONG tag holding the offset of directory k.
    TiffMaker& IfdPointer(uint16_t tag, int k) {
        Add(tag, 4, 1, {}, {});
        ifds_.back().back().ifdRef = k;
        return *this;
    }
    // The usual tags of a page of one uncompressed strip.
    TiffMaker& Page(int w, int h, int bits, int spp, int photometric, std::vector<uint8_t> data) {
        const int b = Blob(std::move(data));
        Ifd().Long(256, {uint32_t(w)}).Long(257, {uint32_t(h)});
        const std::vector<uint32_t> depth(static_cast<size_t>(spp), static_cast<uint32_t>(bits));
        Short(258, depth).Short(259, {1}).Short(262, {uint32_t(photometric)});
        return Offsets(273, {b}).Short(277, {uint32_t(spp)}).Long(278, {uint32_t(h)}).Counts(279, {b});
    }
    // Drops a tag of the last directory.
    TiffMaker& Without(uint16_t tag) {
        auto& e = ifds_.back();
        e.erase(std::remove_if(e.begin(), e.end(), [tag](const Entry& x) { return x.tag == tag; }), e.end());
        return *this;
    }

    std::optional<uint32_t> firstIfd;          // instead of the first directory's offset
    std::map<int, uint32_t> nextOverride;      // directory k links to this offset instead
    std::map<int, int> nextTo;                 // directory k links to directory j
    bool dataLast = false;                     // the blobs after the directories, the last one ending the file

    std::vector<uint8_t> Build() {
        // Where everything goes.
        size_t at = 8;
        // Positions start right after the 8-byte header (byte-order mark, version 42,
        // first-directory offset). Nothing is written in this first pass, so every offset a tag
        // needs is known before the second pass writes it.
        std::vector<size_t> blobAt, ifdAt;
        // (size + 1) & ~1 rounds each blob up to an even length, so every blob and directory
        // starts at an even offset: a 3-byte blob takes 4 bytes, and the next item lands one byte
        // later than its length alone would put it.
        auto placeBlobs = [&] {
            for (auto& b : blobs_) {
                blobAt.push_back(at);
                at += (b.size() + 1) & ~size_t(1);
            }
        };
        if (!dataLast) placeBlobs();
        for (auto& ifd : ifds_) {
            // A directory's entries must come in ascending tag order. They are sorted here, after
            // every Add and Without, rather than kept sorted as they arrive, so tags can be
            // chained in any order.
            std::sort(ifd.begin(), ifd.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
            ifdAt.push_back(at);
            // A directory is a 2-byte entry count, 12 bytes per entry and a 4-byte next-directory
            // link. Values longer than four bytes follow it, each padded to even length. Example:
            // Page(1, 1, 8, 1, 1, {1}) puts the 1-byte blob at 8, pads to 10, and its nine inline
            // entries take 114 bytes, so the file is 124 bytes long.
            at += 2 + 12 * ifd.size() + 4;
            for (auto& e : ifd)
                if (e.Bytes() > 4) at += (e.Bytes() + 1) & ~size_t(1);
        }
        if (dataLast) placeBlobs();
        // Without this the padding byte after an odd-sized last blob would remain. The cut-strip
        // tests need the strip's last byte to be the file's last byte.
        if (dataLast && !blobs_.empty()) at = blobAt.back() + blobs_.back().size();  // no padding at the end
        // Zero-filled, so padding bytes and the unused tail of an inline value field read as 0.
        std::vector<uint8_t> out(at, 0);
        out[0] = out[1] = be_ ? 'M' : 'I';
        // 42 is the TIFF version number: 2A 00 in an 'II' file, 00 2A in an 'MM' file.
        Put16(out, 2, 42);
        // An explicit firstIfd is written as given, even past the end of the file. With no
        // directories at all the header holds 0.
        Put32(out, 4, firstIfd ? *firstIfd : ifdAt.empty() ? 0 : uint32_t(ifdAt[0]));
        for (size_t i = 0; i < blobs_.size(); ++i) std::copy(blobs_[i].begin(), blobs_[i].end(), out.begin() + long(blobAt[i]));
        for (size_t k = 0; k < ifds_.size(); ++k) {
            auto& ifd = ifds_[k];
            size_t p = ifdAt[k];
            // Out-of-line values of directory k start just behind its next-directory link. They
            // are handed out in the same sorted entry order the sizing pass used, so both passes
            // agree on where each value lies.
            size_t extra = p + 2 + 12 * ifd.size() + 4;
            Put16(out, p, uint32_t(ifd.size()));
            p += 2;
            for (auto& e : ifd) {
                // Serialise needs the blob and directory positions because offset and pointer tags
                // are only resolved now.
                std::vector<uint8_t> value = e.Serialise(*this, blobAt, ifdAt);
                Put16(out, p, e.tag);
                Put16(out, p + 2, e.type);
                Put32(out, p + 4, e.count);
                // Values of up to four bytes sit in the entry's own value field, left-justified,
                // and the rest stays zero. A single SHORT 1 in a big-endian file becomes 00 01 00
                // 00.
                if (value.size() <= 4) {
                    std::copy(value.begin(), value.end(), out.begin() + long(p + 8));
                } else {
                    // Larger values are stored out of line, and the entry holds their offset
                    // instead.
                    Put32(out, p + 8, uint32_t(extra));
                    std::copy(value.begin(), value.end(), out.begin() + long(extra));
                    extra += (value.size() + 1) & ~size_t(1);
                }
                p += 12;
            }
            // The last directory links to 0, which ends the page chain.
            uint32_t next = k + 1 < ifds_.size() ? uint32_t(ifdAt[k + 1]) : 0;
            // nextTo turns a directory index into its position, for example directory 1 linking
            // back to directory 0 to form a loop.
            if (nextTo.count(int(k))) next = uint32_t(ifdAt[size_t(nextTo[int(k)])]);
            // Applied last, so it wins over both the default link and nextTo. It is a raw offset,
            // not an index: 0 cuts the chain there, leaving later directories reachable only
            // through a pointer tag.
            if (nextOverride.count(int(k))) next = nextOverride[int(k)];
            Put32(out, p, next);
        }
        return out;
    }

private:
    // One entry as it was requested. nums holds ordinary values, raw holds bytes written verbatim,
    // offsetsOf lists the blobs whose positions become the values, and ifdRef names the directory
    // whose position becomes the single value. The last two are resolved only in Serialise.
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint32_t> nums;
        std::vector<uint8_t> raw;
        std::vector<int> offsetsOf;
        int ifdRef = -1;
        // A RATIONAL of count 1 takes 8 bytes and goes out of line, while a LONG of count 1 takes
        // 4 and stays inline. Type 13 is sized like LONG, and any other type counts one byte per
        // value. Raw bytes give their own length whatever the count says.
        size_t Bytes() const {
            const size_t unit = type == 3 ? 2 : type == 4 || type == 13 ? 4 : type == 5 ? 8 : 1;
            return raw.empty() ? unit * count : raw.size();
        }
        // SHORT values become 2 bytes each and every other numeric type 4, so a RATIONAL's {num,
        // den} pair fills its 8 bytes as two LONGs. Values that would run past Bytes() are
        // dropped, and too few values leave zeros.
        std::vector<uint8_t> Serialise(const TiffMaker& m, const std::vector<size_t>& blobAt,
                                       const std::vector<size_t>& ifdAt) const {
            if (!raw.empty()) return raw;
            std::vector<uint32_t> v = nums;
            // Blob positions are known only after placement, which is why offsetsOf wins over any
            // nums.
            if (!offsetsOf.empty()) {
                v.clear();
                for (int b : offsetsOf) v.push_back(uint32_t(blobAt[size_t(b)]));
            }
            if (ifdRef >= 0) v = {uint32_t(ifdAt[size_t(ifdRef)])};
            std::vector<uint8_t> out(Bytes(), 0);
            const size_t unit = type == 3 ? 2 : 4;
            // The bound on out.size() keeps a count smaller than the number of values from writing
            // past the value's bytes.
            for (size_t i = 0; i < v.size() && (i + 1) * unit <= out.size(); ++i) {
                if (unit == 2)
                    m.Put16(out, i * 2, v[i]);
                else
                    m.Put32(out, i * 4, v[i]);
            }
            return out;
        }
    };
    // A tag given again replaces the one before.
    TiffMaker& Add(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint32_t> nums, std::vector<uint8_t> raw) {
        Without(tag);
        ifds_.back().push_back(Entry{tag, type, count, std::move(nums), std::move(raw), {}, -1});
        return *this;
    }
    // Writes the low 16 bits of v in the maker's byte order: 0x1234 becomes 34 12 in an 'II' file
    // and 12 34 in an 'MM' file.
    void Put16(std::vector<uint8_t>& o, size_t at, uint32_t v) const {
        o[at] = uint8_t(be_ ? v >> 8 : v);
        o[at + 1] = uint8_t(be_ ? v : v >> 8);
    }
    // Byte i takes bits 8i upward for little-endian and 24 − 8i upward for big-endian: 0x12345678
    // becomes 78 56 34 12 or 12 34 56 78.
    void Put32(std::vector<uint8_t>& o, size_t at, uint32_t v) const {
        for (int i = 0; i < 4; ++i) o[at + size_t(i)] = uint8_t(v >> (be_ ? 24 - 8 * i : 8 * i));
    }

    bool be_;
    // Kept in Blob call order. Build copies them unpadded and Counts reads their sizes, so both
    // see the same lengths.
    std::vector<std::vector<uint8_t>> blobs_;
    // One entry vector per directory, in the order Ifd was called. That order is also the default
    // page chain.
    std::vector<std::vector<Entry>> ifds_;
};

// Both forms read the bytes as a TIFF through test::LoadBytes. The second lets a test set read
// parameters (native format, page index, sub-image) before loading.
Loaded LoadTiff(const std::vector<uint8_t>& bytes) { return test::LoadBytes(iftTIFF, bytes); }
template <class Setup>
Loaded LoadTiff(const std::vector<uint8_t>& bytes, Setup setup) {
    return test::LoadBytes(iftTIFF, bytes, setup);
}

// LZW codes (9 bits, most significant bit first) as a strip holds them.
std::vector<uint8_t> LzwCodes(const std::vector<int>& codes) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    for (int c : codes) {
        // acc keeps older bits above the pending ones. Only the low n bits (n stays below 17) are
        // still to be written, and the uint8 cast drops anything above them.
        acc = acc << 9 | uint32_t(c);
        n += 9;
        while (n >= 8) {
            out.push_back(uint8_t(acc >> (n - 8)));
            n -= 8;
        }
    }
    // Leftover bits go to the top of a final byte, padded with zeros below.
    if (n > 0) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Sample layouts

struct LayoutCase {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<RGBv> expected;  // the pixels left to right, top to bottom
};

// Each case is loaded without any parameters and must neither abort nor report damage. Then the
// image size must match the expected list, and pixel i is compared at (i % width, i / width).
TEST(TiffRead, SampleLayoutsBecomeTheColoursTheyStandFor) {
    const RGBv k{0, 0, 0}, w{255, 255, 255};
    std::vector<LayoutCase> cases;
    // 1-bit: black-is-zero as it is, white-is-zero inverted, "RGB" of one bit read as white-is-zero, and
    // without a BitsPerSample tag the page is 1-bit.
    cases.push_back({"1-bit black-is-zero", TiffMaker().Page(4, 1, 1, 1, 1, {0xA0}).Build(), {w, k, w, k}});
    // 0xA0 holds the bits 1010. Black-is-zero (photometric 1) reads them as white, black, white,
    // black; white-is-zero (0) and a one-sample 1-bit "RGB" (2) give the inverse.
    cases.push_back({"1-bit white-is-zero", TiffMaker().Page(4, 1, 1, 1, 0, {0xA0}).Build(), {k, w, k, w}});
    cases.push_back({"1-bit RGB", TiffMaker().Page(4, 1, 1, 1, 2, {0xA0}).Build(), {k, w, k, w}});
    // 0x30 is 0011, which reads black, black, white, white once the BitsPerSample entry is gone,
    // the same as a 1-bit page would.
    cases.push_back({"no BitsPerSample", TiffMaker().Page(4, 1, 1, 1, 1, {0x30}).Without(258).Build(), {k, k, w, w}});
    // Grey of 2, 4 and 7 bits scales by 85, 17 and 2; white-is-zero inverts.
    cases.push_back({"2-bit grey", TiffMaker().Page(4, 1, 2, 1, 1, {0x1B}).Build(), {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, w}});
    // 0x1E holds the 4-bit values 1 and 14, scaled by 17 to 17 and 238, which white-is-zero turns
    // into 238 and 17. The 2-bit 0x1B before it splits into 0, 1, 2, 3, giving 0, 85, 170, 255.
    cases.push_back({"4-bit white-is-zero", TiffMaker().Page(2, 1, 4, 1, 0, {0x1E}).Build(), {{238, 238, 238}, {17, 17, 17}}});
    // The 7-bit samples cross the byte boundary. The first seven bits 1111111 are 127, giving 254.
    // The next seven, the last bit of 0xFF and 100000 of 0x80, are 1100000 = 96, giving 192.
    cases.push_back({"7-bit grey", TiffMaker().Page(2, 1, 7, 1, 1, {0xFF, 0x80}).Build(), {{254, 254, 254}, {192, 192, 192}}});
    // 16-bit grey keeps the high byte, or a 12-bit writer's value shifted by 4.
    cases.push_back({"16-bit grey", TiffMaker().Page(1, 1, 16, 1, 1, {0x34, 0x12}).Build(), {{0x12, 0x12, 0x12}}});
    // The two little-endian words 0x0834 and 0x0FFF, shifted right by 4, give 0x83 and 0xFF.
    // Without the Software tag (305) string the first case keeps only the high byte, as 0x1234
    // gives 0x12 above.
    cases.push_back({"12 bits in 16", TiffMaker().Page(2, 1, 16, 1, 1, {0x34, 0x08, 0xFF, 0x0F}).Ascii(305, "Look@Molli v1.1 x").Build(),
                     {{0x83, 0x83, 0x83}, w}});
    // Palette: a map of 16-bit values keeps their high byte, a map whose values are all below 256 is
    // taken as it is.
    {
        // A ColorMap (320) holds all reds, then all greens, then all blues, one SHORT per palette
        // entry: 3 × 16 = 48 values for 4 bits.
        std::vector<uint32_t> map(48, 0);
        // Entry 1 gets red 0xFF00, green 0x8000 and blue 0x1200, whose high bytes give 255, 128
        // and 18.
        map[1] = 0xFF00, map[16 + 1] = 0x8000, map[32 + 1] = 0x1200;  // entry 1
        // 0x0100 is above 255, so the map counts as 16-bit, and its high byte makes entry 15's red
        // 1.
        map[15] = 0x0100;                                              // entry 15: red 1
        cases.push_back({"4-bit palette", TiffMaker().Page(2, 1, 4, 1, 3, {0x1F}).Short(320, map).Build(),
                         {{255, 128, 18}, {1, 0, 0}}});
        // Two entries per channel for 1 bit, all values below 256, so entry 1 is taken as 200,
        // 100, 50 without any shift.
        std::vector<uint32_t> small(6, 0);
        small[1] = 200, small[3] = 100, small[5] = 50;
        // 0x40 is 01 in its top bits, which selects entry 0 (black) and then entry 1.
        cases.push_back({"1-bit palette of bytes", TiffMaker().Page(2, 1, 1, 1, 3, {0x40}).Short(320, small).Build(),
                         {{0, 0, 0}, {200, 100, 50}}});
    }
    // RGB of 4 bits per sample, CMYK, L*a*b*.
    cases.push_back({"4-bit RGB", TiffMaker().Page(1, 1, 4, 3, 2, {0xF8, 0x10}).Build(), {{255, 136, 17}}});
    // With K 0 each channel is 255 minus its ink: C 0, M 255, Y 128 give 255, 0, 127. The 4-bit
    // RGB case before it holds the nibbles F, 8, 1 in 0xF8 0x10, which scale by 17 to 255, 136,
    // 17.
    cases.push_back({"CMYK", TiffMaker().Page(1, 1, 8, 4, 5, {0, 255, 128, 0}).Build(), {{255, 0, 127}}});
    {
        // The expected colour comes from the engine's own LabToRGB, so the test checks that both
        // photometric kinds reach that function with the same values, not the conversion itself.
        const uint8_t lab[3] = {200, uint8_t(int8_t(-30)), 40};
        const TRGB c = LabToRGB(lab);
        cases.push_back({"CIE L*a*b*", TiffMaker().Page(1, 1, 8, 3, 8, {200, uint8_t(int8_t(-30)), 40}).Build(), {{c.r, c.g, c.b}}});
        // Photometric 9 stores a* and b* as unsigned values offset by 128: −30 + 128 = 98 and 40 +
        // 128 = 168. It must give the same colour as the signed bytes of photometric 8.
        cases.push_back({"ICC L*a*b*", TiffMaker().Page(1, 1, 8, 3, 9, {200, 98, 168}).Build(), {{c.r, c.g, c.b}}});
    }
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = LoadTiff(c.file);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason, "");
        const int w = l.img().Width();
        // Checked with ASSERT before the pixel loop, so a wrong size stops the case before any
        // index past the image is read.
        ASSERT_EQ(size_t(w) * size_t(l.img().Height()), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(ColorAt(l.img(), int(i) % w, int(i) / w), c.expected[i]) << "pixel " << i;
    }
}

// Little-endian bytes of 32-bit values.
std::vector<uint8_t> Le32(const std::vector<uint32_t>& v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(x >> (8 * i)));
    return out;
}
// memcpy gives the float's IEEE bit pattern as an integer without breaking aliasing rules, ready
// for Le32.
uint32_t FloatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

// Tag 339 (SampleFormat) is 1 for unsigned by default, 2 for signed and 3 for floating point. Each
// case is read natively as 16-bit grey and once more through the default conversion.
TEST(TiffRead, WideSignedAndFloatSamplesComeToTheEnginesSixteenBits) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint16_t> expected;  // native 16-bit grey, left to right
    };
    // Unsigned 0x80000000 keeps its high half, 0x8000 = 32768. Signed int16 0x4000 comes to 32769,
    // not 32768, so the signed positive range is stretched to full scale rather than shifted.
    // Float 0.25 gives 16384, and 7 is held at 65535.
    const std::vector<Case> cases = {
        // Unsigned 32 bits keep their high half.
        {"uint32", TiffMaker().Page(3, 1, 32, 1, 1, Le32({0, 0x80000000u, 0xFFFFFFFFu})).Build(), {0, 32768, 65535}},
        // Signed: below zero is black, the positive range spans the whole scale.
        {"int32", TiffMaker().Page(3, 1, 32, 1, 1, Le32({uint32_t(-5), 0x40000000u, 0x7FFFFFFFu})).Short(339, {2}).Build(),
         {0, 32768, 65535}},
        {"int16", TiffMaker().Page(3, 1, 16, 1, 1, {0xFF, 0xFF, 0x00, 0x40, 0xFF, 0x7F}).Short(339, {2}).Build(),
         {0, 32769, 65535}},
        // Floating point: 0..1, held there.
        {"float", TiffMaker().Page(4, 1, 32, 1, 1, Le32({FloatBits(-1), FloatBits(0.25f), FloatBits(1), FloatBits(7)})).Short(339, {3}).Build(),
         {0, 16384, 65535, 65535}},
        {"float white-is-zero", TiffMaker().Page(2, 1, 32, 1, 0, Le32({FloatBits(0), FloatBits(1)})).Short(339, {3}).Build(),
         {65535, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Native reading keeps 16-bit grey, so GetWord shows the value before any reduction to 8
        // bits.
        Loaded l = LoadTiff(c.file, [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        ASSERT_EQ(l.img().PixelFormat(), px16g);
        for (size_t x = 0; x < c.expected.size(); ++x) EXPECT_EQ(l.img().GetWord(int(x), 0), c.expected[x]) << x;
        Loaded rgb = LoadTiff(c.file);
        // The default read of the same file must agree: its first pixel's red is the native word's
        // high byte, for example 32768 >> 8 = 128.
        EXPECT_EQ(ColorAt(rgb.img(), 0, 0).r, c.expected[0] >> 8);
    }
    // Depths no writer uses stay refused, with the depth named.
    Loaded half = LoadTiff(TiffMaker().Page(1, 1, 16, 1, 1, {0, 0x3C}).Short(339, {3}).Build());
    EXPECT_TRUE(half.io->Aborting);
    EXPECT_EQ(half.io->AbortReason, "16-bit floating-point samples are not supported");
    // A depth of 24 aborts with the depth named in the reason.
    Loaded deep = LoadTiff(TiffMaker().Page(1, 1, 24, 1, 1, {0, 0, 0}).Build());
    EXPECT_EQ(deep.io->AbortReason, "24-bit samples are not supported");
}

// Natively only a palette page of 8 bits stays paletted; one of fewer bits is read as colour.
TEST(TiffRead, NativePaletteOfFewerThanEightBitsIsColour) {
    // Maps of 3 × 16 and 3 × 256 SHORTs. Only entry 1's red is set (0xFF00), so index 1 is red and
    // index 0 black in both.
    std::vector<uint32_t> map4(48, 0), map8(768, 0);
    map4[1] = map8[1] = 0xFF00;
    for (int bits : {4, 8}) {
        SCOPED_TRACE(bits);
        // For 4 bits 0x10 packs the indices 1 and 0; for 8 bits each index is a byte.
        const std::vector<uint8_t> px = bits == 4 ? std::vector<uint8_t>{0x10} : std::vector<uint8_t>{1, 0};
        Loaded l = LoadTiff(TiffMaker().Page(2, 1, bits, 1, 3, px).Short(320, bits == 4 ? map4 : map8).Build(),
                            [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // Native reading keeps an 8-bit palette as px8p but expands a 4-bit one to px24RGB. The
        // colours are checked either way.
        EXPECT_EQ(l.img().PixelFormat(), bits == 8 ? px8p : px24RGB);
        EXPECT_EQ(ColorAt(l.img(), 0, 0), (RGBv{255, 0, 0}));
        EXPECT_EQ(ColorAt(l.img(), 1, 0), (RGBv{0, 0, 0}));
    }
}

TEST(TiffRead, AlphaGoesToTheAlphaChannelAndAssociatedAlphaIsUndone) {
    // RGBA unassociated, RGBA associated (premultiplied), grey + alpha, and alpha ignored when asked.
    const std::vector<uint8_t> px = {200, 100, 50, 128, 100, 50, 25, 128};
    // ExtraSamples 2 marks unassociated alpha: colours are kept as stored and alpha goes to the
    // alpha channel.
    Loaded plain = LoadTiff(TiffMaker().Page(2, 1, 8, 4, 2, px).Short(338, {2}).Build());
    ASSERT_FALSE(plain.io->Aborting) << plain.io->AbortReason;
    EXPECT_EQ(ColorAt(plain.img(), 0, 0), (RGBv{200, 100, 50}));
    EXPECT_EQ(test::AlphaAt(plain.img(), 0, 0), 128);

    // ExtraSamples 1 marks premultiplied colours, which are divided by alpha with fractions
    // dropped. 100 · 255 / 128 = 199.2 gives 199, 50 gives 99.6 → 99, and 200 gives 398, held at
    // 255.
    Loaded assoc = LoadTiff(TiffMaker().Page(2, 1, 8, 4, 2, px).Short(338, {1}).Build());
    ASSERT_FALSE(assoc.io->Aborting) << assoc.io->AbortReason;
    EXPECT_EQ(ColorAt(assoc.img(), 0, 0), (RGBv{255, 199, 99})) << "200 * 255 / 128 held to 255";
    EXPECT_EQ(ColorAt(assoc.img(), 1, 0), (RGBv{199, 99, 49}));
    EXPECT_EQ(test::AlphaAt(assoc.img(), 1, 0), 128);

    // Grey plus alpha: two samples per pixel, grey then alpha, so the pixels are grey 10 with
    // alpha 0 and grey 20 with alpha 255.
    Loaded grey = LoadTiff(TiffMaker().Page(2, 1, 8, 2, 1, {10, 0, 20, 255}).Short(338, {2}).Build());
    ASSERT_FALSE(grey.io->Aborting) << grey.io->AbortReason;
    EXPECT_EQ(ColorAt(grey.img(), 1, 0), (RGBv{20, 20, 20}));
    EXPECT_EQ(test::AlphaAt(grey.img(), 0, 0), 0);
    EXPECT_EQ(test::AlphaAt(grey.img(), 1, 0), 255);

    // Three samples with no ExtraSamples tag leave the image without an alpha channel.
    Loaded opaque = LoadTiff(TiffMaker().Page(1, 1, 8, 3, 2, {1, 2, 3}).Build());
    EXPECT_FALSE(opaque.img().HasAlphaChannel());

    // TiffRead is called directly, the way the format's reader does it, because IgnoreAlpha is an
    // option of TiffRead. The alpha would arrive through mask, which must stay null.
    TImgBitmap img;
    TImgIO io;
    TMemoryStream s(TiffMaker().Page(2, 1, 8, 4, 2, px).Short(338, {2}).Build());
    std::unique_ptr<TImgMask> mask;
    int pages = 0;
    TiffReadOptions o;
    o.IgnoreAlpha = true;
    ProgressRec pr = io.MakeProgress();
    TiffRead(img, s, pages, o, mask, pr, io.Params);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(mask, nullptr);
}

// std::system returns 0 only when both tiffcp and tiff2rgba are on the path.
bool HaveTiffTools() { return std::system("command -v tiffcp >/dev/null 2>&1 && command -v tiff2rgba >/dev/null 2>&1") == 0; }

// libtiff's own RGBA rendering of a file (through tiff2rgba), as RGB bytes.
std::vector<uint8_t> DecodeWithTiff2Rgba(const std::string& file) {
    int status = 0;
    // tiff2rgba writes an uncompressed RGBA TIFF beside the file. convert then prints its pixels
    // as raw 8-bit RGB on standard output, which RunCapture returns.
    return test::RunCapture("tiff2rgba -c none " + test::Quote(file) + " " + test::Quote(file + ".rgba.tif") +
                                " && /usr/bin/convert " + test::Quote(file + ".rgba.tif") + " -depth 8 rgb:- 2>/dev/null",
                            status);
}

// The reference is libtiff's own YCbCr rendering, so the subsampled layout and colour conversion
// are judged against it within 2 per byte.
TEST(TiffRead, YCbCrOfEverySubsamplingMatchesLibtiff) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "tiff2rgba (libtiff-tools)");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    // 4 x 4 pixels in every subsampling a page may have: blocks of Y samples, then Cb and Cr.
    struct Case {
        int sh, sv;
    };
    test::ScratchDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> bytes;
    // Horizontal × vertical subsampling of 1 × 1, 2 × 1, 2 × 2 and 4 × 2 samples per chroma pair.
    for (Case c : {Case{1, 1}, Case{2, 1}, Case{2, 2}, Case{4, 2}}) {
        std::vector<uint8_t> data;
        // A 4 × 4 page holds (4 / sh) × (4 / sv) blocks: 16 for 1 × 1, 8 for 2 × 1, 4 for 2 × 2, 2
        // for 4 × 2.
        const int blocks = (4 / c.sh) * (4 / c.sv);
        for (int b = 0; b < blocks; ++b) {
            // Each block is sh × sv Y samples followed by one Cb and one Cr. Values differ within
            // and between blocks so a misplaced sample shows: for 4 × 2 a block is 10 bytes and
            // the strip 20.
            for (int i = 0; i < c.sh * c.sv; ++i) data.push_back(uint8_t(30 + 13 * i + 7 * b));
            data.push_back(uint8_t(90 + 11 * b));
            data.push_back(uint8_t(170 - 9 * b));
        }
        // Tag 530 (YCbCrSubSampling) carries the horizontal and vertical factors. Photometric 6 is
        // YCbCr.
        bytes.push_back(TiffMaker().Page(4, 4, 8, 3, 6, data).Short(530, {uint32_t(c.sh), uint32_t(c.sv)}).Build());
        files.push_back(dir / ("ycc" + std::to_string(c.sh) + std::to_string(c.sv) + ".tif"));
        test::WriteAll(files.back(), bytes.back());
    }
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::vector<uint8_t> ref = DecodeWithTiff2Rgba(files[i]);
        Loaded l = LoadTiff(bytes[i]);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        const std::vector<uint8_t> ours = test::RgbBytes(l.img());
        ASSERT_EQ(ours.size(), ref.size());
        for (size_t k = 0; k < ours.size(); ++k) EXPECT_NEAR(ours[k], ref[k], 2) << "byte " << k;
    }
}

// Each of the four fax codings is encoded with the engine's FaxEncode, in fill order 1 (most
// significant bit first) and 2 (reversed bits). The decoded bilevel image must match the source
// rows bit for bit.
TEST(TiffRead, FaxCodingsInBothFillOrders) {
    // 40 x 6 pixels of runs of every length; a set bit is black, and a white-is-zero page shows it so.
    const int w = 40, h = 6, stride = 5;
    std::vector<uint8_t> rows(size_t(stride * h));
    // An arbitrary but fixed bit pattern, so runs of many lengths appear in 40 × 6 pixels at 5
    // bytes per row.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t((i * 53) ^ (i << 3));
    struct Case {
        const char* name;
        FaxCoding coding;
        uint32_t compression, t4Options;
    };
    // Compression 2 is modified Huffman, 3 is T.4 and 4 is T.6. For 3, bit 0 of T4Options (292)
    // asks for 2-D coding.
    for (Case c : {Case{"modified Huffman", FaxCoding::ModifiedHuffman, 2, 0}, Case{"T.4 1-D", FaxCoding::T4OneD, 3, 0},
                   Case{"T.4 2-D", FaxCoding::T4TwoD, 3, 1}, Case{"T.6", FaxCoding::T6, 4, 0}}) {
        for (bool lsbFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lsbFirst ? ", fill order 2" : ""));
            FaxOptions o;
            o.Coding = c.coding;
            std::vector<uint8_t> code = FaxEncode(rows.data(), stride, w, h, o);
            // Fill order 2 stores each byte with its bits reversed, so the encoded bytes are
            // mirrored here: bit k moves to bit 7 − k.
            if (lsbFirst)
                for (uint8_t& b : code) {
                    uint8_t r = 0;
                    for (int k = 0; k < 8; ++k) r = uint8_t(r | (((b >> k) & 1) << (7 - k)));
                    b = r;
                }
            TiffMaker m;
            // Photometric 0 (white-is-zero) makes a set bit black. FillOrder (266) tells the
            // reader which bit order the bytes use.
            m.Page(w, h, 1, 1, 0, code).Short(259, {c.compression}).Short(266, {lsbFirst ? 2u : 1u});
            if (c.compression == 3) m.Long(292, {c.t4Options});
            Loaded l = LoadTiff(m.Build());
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            EXPECT_EQ(l.io->DamageReason, "");
            ASSERT_EQ(l.img().PixelFormat(), px1g);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // A set source bit is black. The engine's bilevel image holds 1 for white,
                    // hence the negation in the check below.
                    const bool black = (rows[size_t(y * stride + x / 8)] >> (7 - x % 8)) & 1;
                    ASSERT_EQ(l.img().GetBit(x, y), !black) << x << "," << y;
                }
        }
    }
}

// An old-style JPEG page (compression 6) keeps its whole JPEG stream through tags 513/514 instead
// of strips. Its pixels must equal what the JPEG reader makes of the same stream.
TEST(TiffRead, OldStyleJpegPagesGoThroughTheJpegReader) {
    TImgIO jpeg;
    test::FillRGB(*jpeg.AttachedImgBitmap(), 24, 16, [](int x, int y) { return test::Rgb(x * 10, y * 15, 128); });
    const std::vector<uint8_t> stream = test::SaveBytes(jpeg, iftJPEG);
    Loaded expected = test::LoadBytes(iftJPEG, stream);
    ASSERT_FALSE(expected.io->Aborting) << expected.io->AbortReason;
    // The JPEG interchange stream of tag 513 with its length in 514; no strips at all.
    TiffMaker m;
    const int b = m.Blob(stream);
    // Photometric 6 (YCbCr) and three 8-bit samples, as the JPEG stream holds them.
    m.Ifd().Long(256, {24}).Long(257, {16}).Short(258, {8, 8, 8}).Short(259, {6}).Short(262, {6}).Short(277, {3});
    m.Offsets(513, {b}).Counts(514, {b});
    Loaded l = LoadTiff(m.Build());
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    // The record keeps compression 6 for such a page.
    EXPECT_EQ(l.params().TiffCompression, 6);
    EXPECT_EQ(test::RgbBytes(l.img()), test::RgbBytes(expected.img()));
    // The same stream as the one strip of a new-style page.
    Loaded strip = LoadTiff(TiffMaker().Page(24, 16, 8, 3, 6, stream).Short(259, {7}).Build());
    ASSERT_FALSE(strip.io->Aborting) << strip.io->AbortReason;
    EXPECT_EQ(test::RgbBytes(strip.img()), test::RgbBytes(expected.img()));
    // A strip that is no JPEG data says which strip.
    Loaded broken = LoadTiff(TiffMaker().Page(24, 16, 8, 3, 6, std::vector<uint8_t>(40, 7)).Short(259, {7}).Build());
    EXPECT_TRUE(broken.io->Aborting);
    EXPECT_NE(broken.io->AbortReason.find("the JPEG data of strip 0 cannot be read"), std::string::npos)
        << broken.io->AbortReason;
}

// A JPEG stream stored as RGB with neither an Adobe marker nor the component ids that say RGB: only the
// page's photometric interpretation tells its colours.
std::vector<uint8_t> BareRgbJpeg(int w, int h) {
    // Pixel (x, y) is (10x, 200 − 12y, 40), so (10, 5) should come back near 100, 140, 40.
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), w, h, [](int x, int y) { return test::Rgb(x * 10, 200 - y * 12, 40); });
    io.Params.JpegColorSpace = 0;
    std::vector<uint8_t> s = test::SaveBytes(io, iftJPEG);
    // Walks the marker segments from just after SOI (FF D8). Each starts with FF and a marker
    // byte, then a big-endian length that counts itself but not the marker, so the next segment is
    // 2 + length further on.
    for (size_t i = 2; i + 4 < s.size() && s[i] == 0xFF; i += 2 + size_t(s[i + 2] << 8 | s[i + 3])) {
        // Changing only the marker byte keeps the segment length valid, so the stream still parses
        // but has no APP14 any more.
        if (s[i + 1] == 0xEE) s[i + 1] = 0xEF;  // APP14 "Adobe" becomes an APP15 nobody reads
        // In SOF0 the component list starts at byte 10 of the segment (FF C0, length, precision,
        // height, width, count), 3 bytes per component with the id first. The ids become 1, 2, 3.
        if (s[i + 1] == 0xC0)
            for (int c = 0; c < 3; ++c) s[i + 10 + size_t(3 * c)] = uint8_t(c + 1);
        // In SOS the component list starts at byte 5 (FF DA, length, count), 2 bytes per component
        // with the id first.
        if (s[i + 1] == 0xDA)
            for (int c = 0; c < 3; ++c) s[i + 5 + size_t(2 * c)] = uint8_t(c + 1);
        // Entropy-coded data follows SOS and has no length field, so the walk must stop there.
        if (s[i + 1] == 0xDA) break;
    }
    return s;
}

// The stream gives no sign that it is RGB, so only photometric 2 of the page decides. The pixels
// must come out as RGB, without a YCbCr conversion, both as a strip and as an old-style page.
TEST(TiffRead, JpegPageOfPhotometricRgbIsRgbAsLibtiffReadsIt) {
    TVX_REQUIRE_TOOL(HaveTiffTools(), "tiff2rgba (libtiff-tools)");
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    const std::vector<uint8_t> stream = BareRgbJpeg(24, 16);
    test::ScratchDir dir;
    // Compression 7 stores the stream as a strip; 6 refers to it through tags 513/514.
    for (uint32_t compression : {7u, 6u}) {
        SCOPED_TRACE(compression);
        TiffMaker m;
        if (compression == 7) {
            m.Page(24, 16, 8, 3, 2, stream).Short(259, {7});
        } else {
            const int b = m.Blob(stream);
            m.Ifd().Long(256, {24}).Long(257, {16}).Short(258, {8, 8, 8}).Short(259, {6}).Short(262, {2});
            m.Short(277, {3}).Offsets(513, {b}).Counts(514, {b});
        }
        const std::vector<uint8_t> file = m.Build();
        Loaded l = LoadTiff(file);
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        // The expected values follow the fill in BareRgbJpeg: 10 · 10 = 100, 200 − 12 · 5 = 140,
        // 40. The tolerance of 6 absorbs JPEG loss.
        const RGBv c = ColorAt(l.img(), 10, 5);
        EXPECT_NEAR(c.r, 100, 6);
        EXPECT_NEAR(c.g, 140, 6);
        EXPECT_NEAR(c.b, 40, 6);
        // Only the strip form is written to disk and compared with tiff2rgba, within 1 per byte.
        if (compression == 7) {  // libtiff reads new-style pages only
            test::WriteAll(dir / "rgb.tif", file);
            const std::vector<uint8_t> ref = DecodeWithTiff2Rgba(dir / "rgb.tif");
            const std::vector<uint8_t> ours = test::RgbBytes(l.img());
            ASSERT_EQ(ours.size(), ref.size());
            for (size_t k = 0; k < ours.size(); ++k) EXPECT_NEAR(ours[k], ref[k], 1) << "byte " << k;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// What the page tells

TEST(TiffRead, TheRecordGetsWhatThePageSays) {
    // A big-endian page carrying one example of each tag the record takes over. The resolution
    // unit 3 is centimetres, so the resolutions and positions below are converted to inches.
    auto file = TiffMaker(true)
                    .Page(3, 2, 8, 1, 1, {1, 2, 3, 4, 5, 6})
                    .Rational(282, 100, 1)
                    .Rational(283, 787, 10)
                    .Short(296, {3})
                    .Rational(286, 5, 2)
                    .Rational(287, 1, 4)
                    .Ascii(269, "doc")
                    .Ascii(270, "a description")
                    .Ascii(285, "page one")
                    .Short(297, {2, 7})
                    .Short(274, {6})
                    .Short(266, {1})
                    .Ascii(271, "Maker")
                    .Ascii(315, "Artist")
                    .Raw(33723, 7, 13, {0x1C, 2, 5, 0, 3, 'a', 'b', 'c', 0x1C, 2, 120, 0, 0})
                    .Raw(34675, 7, 4, {'i', 'c', 'c', '!'})
                    .Build();
    // Read natively so the 8-bit grey page stays px8g.
    Loaded l = LoadTiff(file, [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    const TImgIOParams& p = l.params();
    EXPECT_EQ(l.img().PixelFormat(), px8g);
    EXPECT_FALSE(p.TiffLittleEndian);
    EXPECT_EQ(p.Width, 3);
    EXPECT_EQ(p.Height, 2);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    // 100 per centimetre × 2.54 = 254 dpi.
    EXPECT_EQ(p.DpiX, 254) << "100 per centimetre";
    // 787 / 10 = 78.7 per centimetre, × 2.54 = 199.9, rounded to 200.
    EXPECT_EQ(p.DpiY, 200) << "78.7 per centimetre, rounded";
    // XPosition 5 / 2 = 2.5 with the centimetre unit, × 2.54 = 6.35, truncated to 6. YPosition 1 /
    // 4 gives 0.635, truncated to 0.
    EXPECT_EQ(p.TiffXPos, 6) << "2.5 cm, truncated";
    EXPECT_EQ(p.TiffYPos, 0);
    EXPECT_EQ(p.TiffDocumentName, "doc");
    EXPECT_EQ(p.TiffImageDescription, "a description");
    EXPECT_EQ(p.TiffPageName, "page one");
    EXPECT_EQ(p.TiffPageNumber[0], 2);
    EXPECT_EQ(p.TiffPageNumber[1], 7);
    EXPECT_EQ(p.TiffOrientation, 6);
    // The record's compression is the reader's own numbering: the tag's 1 (no compression) is
    // recorded as 0.
    EXPECT_EQ(p.TiffCompression, 0);
    EXPECT_EQ(p.TiffPhotometric, 1);
    EXPECT_EQ(p.TiffPlanarConfig, 1);
    EXPECT_EQ(p.ImageCount, 1);
    EXPECT_EQ(p.EXIF_Make, "Maker");
    EXPECT_EQ(p.EXIF_Artist, "Artist");
    EXPECT_FALSE(p.EXIF_HasEXIFData);
    // The IPTC bytes hold two records of record 2, each 0x1C, record, dataset, then a 2-byte
    // big-endian length: dataset 5 with the 3 bytes "abc", then dataset 120 with none.
    ASSERT_EQ(p.IPTC_Info.Count(), 2);
    EXPECT_EQ(p.IPTC_Info.DataSet(0), 5);
    EXPECT_EQ(std::string(p.IPTC_Info.Data(0).begin(), p.IPTC_Info.Data(0).end()), "abc");
    EXPECT_EQ(p.InputICCProfile, (std::vector<uint8_t>{'i', 'c', 'c', '!'}));
    // The pixels 1 to 6 fill the 3 × 2 page row by row. (2, 1) still holding 6 shows that
    // orientation 6 was recorded but not applied.
    EXPECT_EQ(l.img().GetByte(2, 1), 6) << "the orientation is only applied when asked";

    // A page without resolution gets the default; a params-only read leaves the container alone.
    Loaded none = LoadTiff(TiffMaker().Page(1, 1, 8, 1, 1, {9}).Build());
    EXPECT_EQ(none.params().DpiX, 300);
    EXPECT_EQ(none.params().DpiY, 300);
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 5, 5, [](int, int) { return test::Rgb(1, 2, 3); });
    TMemoryStream s(file);
    // ParamsFromStream reads only the record. The attached 5 × 5 bitmap keeps its size, while the
    // page name comes from the file.
    io.ParamsFromStream(s);
    EXPECT_EQ(io.Params.TiffPageName, "page one");
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 5);
}

// Each orientation 1 to 8 is read with TiffAdjustOrientation. The result's top-left pixel must be
// the right corner of the source, in both grey and alpha, so image and alpha are turned together.
TEST(TiffRead, AdjustOrientationTurnsImageAndAlpha) {
    // 3 x 2 grey with alpha: pixel (x, y) has value 10 * y + x and alpha 100 + that.
    std::vector<uint8_t> px;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) px.insert(px.end(), {uint8_t(10 * y + x), uint8_t(100 + 10 * y + x)});
    // Where the source pixel (x, y) lands for each orientation, as (w, h) of the result and a map.
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        Loaded l = LoadTiff(TiffMaker().Page(3, 2, 8, 2, 1, px).Short(338, {2}).Short(274, {uint32_t(o)}).Build(),
                            [](TImgIOParams& p) {
                                p.TiffAdjustOrientation = true;
                                p.IsNativePixelFormat = true;
                            });
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        const TImgBitmap& img = l.img();
        ASSERT_EQ(img.Width(), o >= 5 ? 2 : 3);
        // The top-left pixel of the result: which corner of the source it was.
        const int expectedTopLeft[9] = {0, 0, 2, 12, 10, 0, 10, 12, 2};
        EXPECT_EQ(ColorAt(img, 0, 0).r, expectedTopLeft[o]);
        EXPECT_EQ(test::AlphaAt(img, 0, 0), 100 + expectedTopLeft[o]);
    }
}

// Directory 1 is reachable only through tag 330 (SubIFDs) of page 0. It counts as no page, and
// TiffSubIndex selects it.
TEST(TiffRead, SubIfdRelativeOffsetsAndPreview) {
    // Page 0 (2 x 1) points at a sub-image (1 x 1) through tag 330.
    TiffMaker m;
    // IfdPointer stores directory 1's final offset as the single LONG of tag 330.
    m.Page(2, 1, 8, 1, 1, {10, 20}).IfdPointer(330, 1);
    m.Page(1, 1, 8, 1, 1, {99});
    // Without this, directory 0 would link to directory 1 and make it a second page.
    m.nextOverride[0] = 0;  // the sub-image is no page of the chain
    const std::vector<uint8_t> file = m.Build();
    Loaded page = LoadTiff(file);
    EXPECT_EQ(page.img().Width(), 2);
    EXPECT_EQ(page.params().ImageCount, 1);
    // Index 0 of the SubIFDs tag is the 1 × 1 sub-image whose one pixel is 99.
    Loaded sub = LoadTiff(file, [](TImgIOParams& p) { p.TiffSubIndex = 0; });
    ASSERT_FALSE(sub.io->Aborting) << sub.io->AbortReason;
    EXPECT_EQ(sub.img().Width(), 1);
    EXPECT_EQ(ColorAt(sub.img(), 0, 0).r, 99);
    Loaded noSuch = LoadTiff(file, [](TImgIOParams& p) { p.TiffSubIndex = 3; });
    EXPECT_EQ(noSuch.img().Width(), 2) << "an index the tag does not hold reads the page";

    // The same file inside another stream: its offsets count from where it starts.
    std::vector<uint8_t> outer(37 + file.size(), 0xEE);
    std::copy(file.begin(), file.end(), outer.begin() + 37);
    TImgIO io;
    TMemoryStream s(outer);
    // The stream is positioned at the embedded header before the call. TiffRead takes that
    // position as the file's start.
    s.Seek(37);
    TImgBitmap img;
    std::unique_ptr<TImgMask> mask;
    int pages = 0;
    TiffReadOptions o;
    o.RelativeOffsets = true;
    ProgressRec pr = io.MakeProgress();
    TiffRead(img, s, pages, o, mask, pr, io.Params);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(pages, 1);
    // Pixel (1, 0) holding 20 shows the strip was found relative to byte 37, not to byte 0 of the
    // stream.
    EXPECT_EQ(ColorAt(img, 1, 0).r, 20);

    // A preview refuses a page above 400 pixels either way.
    TMemoryStream big(TiffMaker().Page(401, 1, 1, 1, 1, std::vector<uint8_t>(51, 0)).Build());
    // The options are reset so RelativeOffsets from the previous read does not carry over to this
    // unembedded file.
    o = TiffReadOptions{};
    o.Preview = true;
    pr = io.MakeProgress();
    TiffRead(img, big, pages, o, mask, pr, io.Params);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("too large for a preview"), std::string::npos) << io.AbortReason;
}

TEST(TiffFormat, HeaderTest) {
    auto is = [](const std::vector<uint8_t>& b) {
        TSniff data(b.data(), b.size());
        return kTiffFormat.Sniff(data);
    };
    // Both byte orders of the same one-pixel page must be recognised by the sniff.
    const std::vector<uint8_t> le = TiffMaker().Page(1, 1, 8, 1, 1, {1}).Build();
    const std::vector<uint8_t> be = TiffMaker(true).Page(1, 1, 8, 1, 1, {1}).Build();
    EXPECT_TRUE(is(le));
    EXPECT_TRUE(is(be));
    // A directory without 257 (ImageLength) is not taken as a TIFF.
    EXPECT_FALSE(is(TiffMaker().Page(1, 1, 8, 1, 1, {1}).Without(257).Build())) << "no height";
    std::vector<uint8_t> raw = be;
    raw[8] = 0xBA;
    EXPECT_FALSE(is(raw)) << "MM with 0xBA at byte 8";
    std::vector<uint8_t> beyond = le;
    // Byte 4 is the low byte of the little-endian first-directory offset: 0xF0 = 240, beyond the
    // 124-byte file.
    beyond[4] = 0xF0;
    EXPECT_FALSE(is(beyond)) << "the first directory lies past the end";
    // A correct 'II' 42 header pointing at byte 8, in a buffer of only 7 bytes.
    EXPECT_FALSE(is({'I', 'I', 42, 0, 8, 0, 0}));
    // A directory far beyond the first bytes is read where it lies.
    std::vector<uint8_t> far(0x3000, 0);
    // The header's offset bytes 00 20 00 00 read 0x2000 little-endian, well beyond the first bytes
    // of the 12 KiB buffer.
    far[0] = far[1] = 'I', far[2] = 42, far[5] = 0x20;
    // A directory of two 12-byte entries, tag 256 and tag 257, each SHORT with count 1 and value
    // 1. The zero-filled buffer supplies the next-directory link after the 26 bytes.
    const uint8_t dir[] = {2, 0, 0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(dir), std::end(dir), far.begin() + 0x2000);
    EXPECT_TRUE(is(far));
    // Byte 15 of the directory is the high byte of the second entry's tag. Setting it to 2 turns
    // 01 01 into 01 02, tag 0x0201, so no entry gives the height any more.
    far[0x2000 + 15] = 2;  // the height's tag becomes 258
    EXPECT_FALSE(is(far));
    EXPECT_EQ(FindFormatByExtension("tif")->FileType, iftTIFF);
    EXPECT_TRUE(HasBuiltinReader(iftTIFF));
}

// ---------------------------------------------------------------------------------------------------
// Bad files

TEST(TiffRead, BrokenAndHostileFilesEndWithAReason) {
    // Every case must abort with a reason containing its text. The record must still say TIFF,
    // and, where given, the page count the reader found before stopping.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int imageIndex;
        const char* reason;  // a part of the reason
        int pages;           // the page count reported (-1: not checked)
    };
    std::vector<Case> cases;
    {
        TiffMaker loop;
        loop.Page(1, 1, 8, 1, 1, {1});
        loop.Page(1, 1, 8, 1, 1, {2});
        // Directory 1 links back to directory 0. Asking for page 2 must end at the two distinct
        // pages instead of following the loop forever.
        loop.nextTo[1] = 0;
        cases.push_back({"directory loop, page past it", loop.Build(), 2, "page 2 does not exist: the file holds 2 pages", 2});
    }
    {
        TiffMaker past;
        past.Page(1, 1, 8, 1, 1, {1});
        // The header points at 0x7FFFFFF0, beyond the end, so no directory is read at all and the
        // count is 0.
        past.firstIfd = 0x7FFFFFF0;
        cases.push_back({"first directory past the end", past.Build(), 0, "holds no image directory", 0});
    }
    cases.push_back({"page beyond the chain", TiffMaker().Page(1, 1, 8, 1, 1, {1}).Build(), 1, "the file holds 1 page", 1});
    cases.push_back({"no byte-order mark", {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}, 0, "not a TIFF file", -1});
    cases.push_back({"too short", {'I', 'I', 42}, 0, "shorter than the 8-byte header", -1});
    // TileWidth (322) 0xFFFFFFF0 with TileLength (323) 16 on a 4 × 4 page. The reason quotes the
    // size as the unsigned value 4294967280.
    cases.push_back({"tile wider than any image",
                     TiffMaker().Page(4, 4, 8, 1, 1, std::vector<uint8_t>(16, 0)).Long(322, {0xFFFFFFF0}).Long(323, {16}).Build(),
                     0, "tile size 4294967280 x 16 does not fit", 1});
    // 30000 × 30000 × 3 bytes of uncompressed RGB cannot come from 64 bytes of strip data.
    cases.push_back({"a gigapixel from a few bytes",
                     TiffMaker().Page(30000, 30000, 8, 3, 2, std::vector<uint8_t>(64, 0)).Build(), 0,
                     "more than its 64 bytes of image data can hold", 1});
    // 16 × 16 tiles over 30000 × 30000 make a grid of about 1875 × 1875 tiles behind a single byte
    // of data.
    cases.push_back({"tile grid of a gigapixel",
                     TiffMaker().Page(30000, 30000, 8, 1, 1, {0}).Long(322, {16}).Long(323, {16}).Build(), 0,
                     "image data can hold", 1});
    // BitsPerSample {8, 8, 4} gives the three samples different depths, which is refused.
    cases.push_back({"bits per sample differ", TiffMaker().Page(1, 1, 8, 3, 2, {1, 2, 3}).Short(258, {8, 8, 4}).Build(), 0,
                     "different bit depths", 1});
    cases.push_back({"64-bit samples", TiffMaker().Page(1, 1, 64, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}).Build(), 0, "64-bit samples", 1});
    cases.push_back({"unknown compression", TiffMaker().Page(1, 1, 8, 1, 1, {1}).Short(259, {34712}).Build(), 0,
                     "compression 34712 is not supported", 1});
    cases.push_back({"no width", TiffMaker().Page(1, 1, 8, 1, 1, {1}).Without(256).Build(), 0, "the page has no width", 1});
    cases.push_back({"no strip offsets", TiffMaker().Page(1, 1, 8, 1, 1, {1}).Without(273).Build(), 0, "no strip offsets", 1});
    cases.push_back({"palette without a map", TiffMaker().Page(1, 1, 8, 1, 3, {1}).Build(), 0, "no colour map", 1});
    // LZW: a clear code, then a code the table does not hold yet.
    cases.push_back({"LZW code out of range",
                     TiffMaker().Page(4, 1, 8, 1, 1, LzwCodes({256, 65, 400, 257})).Short(259, {5}).Build(), 0,
                     "LZW data of strip 0 is corrupt", 1});
    {
        // T.6 rows of 64 pixels (a black run in the middle) on a page that says 16.
        std::vector<uint8_t> rows(8 * 2, 0);
        // Rows of 8 bytes, that is 64 pixels, with a black byte at pixels 32 to 39 of each row. On
        // a page that claims 16 pixels the coded runs go past the width.
        rows[4] = 0xFF, rows[12] = 0xFF;
        FaxOptions fo;
        fo.Coding = FaxCoding::T6;
        const std::vector<uint8_t> g4 = FaxEncode(rows.data(), 8, 64, 2, fo);
        cases.push_back({"fax run past the width", TiffMaker().Page(16, 2, 1, 1, 0, g4).Short(259, {4}).Build(), 0,
                         "fax data of strip 0 is broken", 1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ImageIndex selects the page for the cases about pages beyond the chain.
        Loaded l = LoadTiff(c.file, [&](TImgIOParams& p) { p.ImageIndex = c.imageIndex; });
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
        if (c.pages >= 0) {
            EXPECT_EQ(l.params().ImageCount, c.pages);
        }
        EXPECT_EQ(l.params().FileType, iftTIFF);
    }

    // Without an LZW decoder an LZW page is refused.
    const TTiffLzwDecoderFactory system = TiffSystemDecodeHook();
    SetTiffSystemHooks(nullptr, TiffSystemEncodeHook());
    Loaded noLzw = LoadTiff(TiffMaker().Page(1, 1, 8, 1, 1, LzwCodes({256, 65, 257})).Short(259, {5}).Build(),
                            [](TImgIOParams& p) { p.TiffDecodeHook = nullptr; });
    SetTiffSystemHooks(system, TiffSystemEncodeHook());
    EXPECT_TRUE(noLzw.io->Aborting);
    EXPECT_NE(noLzw.io->AbortReason.find("no LZW decoder"), std::string::npos) << noLzw.io->AbortReason;
}

// Damaged but readable files must load without aborting. DamageReason names the damage, and the
// pixels that were present come through.
TEST(TiffRead, ShortDataLoadsWhatIsThereAndSaysSo) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* damage;
        RGBv firstPixel;
    };
    std::vector<Case> cases;
    {
        // Two strips of one row; the second lies outside the file.
        TiffMaker m;
        // RowsPerStrip 1 turns the 2 × 2 page into two strips.
        m.Page(2, 2, 8, 1, 1, {7, 8}).Long(278, {1});
        // Strip 0 is at byte 8, where the one blob lies, and holds 7, 8. Strip 1 points at
        // 0x7FFFFFF0, outside the file.
        m.Long(273, {8, 0x7FFFFFF0}).Long(279, {2, 2});
        cases.push_back({"strip outside the file", m.Build(), "strip 1 lies outside the file", {7, 7, 7}});
    }
    {
        // One strip whose byte count claims far more than the file holds, and whose data stops early:
        // the rest of the file is taken.
        TiffMaker m;
        // Six bytes of a 4 × 4 page: row 0 is whole, row 1 has only two of its four pixels.
        m.Page(4, 4, 8, 1, 1, {5, 5, 5, 5, 6, 6});
        // The byte count claims 100000 bytes. With dataLast the strip ends the file, so only the
        // six real bytes can be taken.
        m.Long(279, {100000});
        m.dataLast = true;
        cases.push_back({"strip larger than the stream", m.Build(), "ends after row", {5, 5, 5}});
    }
    {
        // Fewer strip offsets than strips.
        TiffMaker m;
        // RowsPerStrip 1 on a 1 × 3 page means three strips, but tags 273/279 still list only the
        // one blob.
        m.Page(1, 3, 8, 1, 1, {4}).Long(278, {1});
        cases.push_back({"strips missing", m.Build(), "lists 1 of its 3 strips", {4, 4, 4}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = LoadTiff(c.file);
        EXPECT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_NE(l.io->DamageReason.find(c.damage), std::string::npos) << l.io->DamageReason;
        EXPECT_EQ(ColorAt(l.img(), 0, 0), c.firstPixel);
    }

    // A missing byte count takes the rest of the file, which holds the whole strip: nothing is missing.
    Loaded noCount = LoadTiff(TiffMaker().Page(2, 1, 8, 1, 1, {3, 4}).Without(279).Build());
    EXPECT_FALSE(noCount.io->Aborting) << noCount.io->AbortReason;
    EXPECT_EQ(noCount.io->DamageReason, "");
    EXPECT_EQ(ColorAt(noCount.img(), 1, 0).r, 4);
}

// For each coding, the whole code must load cleanly. Its first half must load as damaged, naming
// strip 0, with a first row identical to the whole load's.
TEST(TiffRead, ACutStripLoadsWhatItHoldsAsDamaged) {
    // A 16 x 16 grey page (or bilevel for fax) whose one strip holds only the first half of its code.
    std::vector<uint8_t> grey(256);
    // i · 7 / 3 wraps as it is cast to a byte, so the 256 pixels hold a varied ramp rather than a
    // flat area.
    for (int i = 0; i < 256; ++i) grey[size_t(i)] = uint8_t(i * 7 / 3);
    std::vector<uint8_t> lzw;
    {
        // The encoder writes into lzw. The braces end its scope only after Finish has flushed the
        // last code.
        TiffLzwEncoder enc(lzw);
        enc.Add(grey.data(), grey.size());
        enc.Finish();
    }
    std::vector<uint8_t> zip(compressBound(uLong(grey.size())));
    uLongf zipSize = uLongf(zip.size());
    ASSERT_EQ(compress2(zip.data(), &zipSize, grey.data(), uLong(grey.size()), 9), Z_OK);
    zip.resize(zipSize);
    // 32 bytes of 1-bit data: 16 rows of 2 bytes each for a 16 × 16 bilevel page.
    std::vector<uint8_t> bits(32);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(i * 37);
    FaxOptions fo;
    fo.Coding = FaxCoding::T6;
    const std::vector<uint8_t> g4 = FaxEncode(bits.data(), 2, 16, 16, fo);
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        int bits, compression;
    };
    for (const Case& c : {Case{"LZW", lzw, 8, 5}, Case{"deflate", zip, 8, 32946}, Case{"T.6", g4, 1, 4},
                          Case{"none", grey, 8, 1}}) {
        SCOPED_TRACE(c.name);
        // The first half of the encoded bytes, rounded down.
        const std::vector<uint8_t> half(c.code.begin(), c.code.begin() + long(c.code.size() / 2));
        // The strip ends the file, as a download cut short leaves it.
        auto file = [&](const std::vector<uint8_t>& code) {
            TiffMaker m;
            // Bilevel pages are white-is-zero (photometric 0), grey pages black-is-zero (1).
            // Compression 32946 is Deflate and 1 none.
            m.Page(16, 16, c.bits, 1, c.bits == 1 ? 0 : 1, code).Short(259, {uint32_t(c.compression)});
            m.dataLast = true;
            return m.Build();
        };
        Loaded whole = LoadTiff(file(c.code));
        ASSERT_FALSE(whole.io->Aborting) << whole.io->AbortReason;
        EXPECT_EQ(whole.io->DamageReason, "");
        Loaded cut = LoadTiff(file(half));
        EXPECT_FALSE(cut.io->Aborting) << cut.io->AbortReason;
        EXPECT_NE(cut.io->DamageReason.find("the data of strip 0 ends after row"), std::string::npos) << cut.io->DamageReason;
        // The cut load's first row must match the whole load's, so the data that was present is
        // decoded as usual.
        for (int x = 0; x < 16; ++x) EXPECT_EQ(ColorAt(cut.img(), x, 0), ColorAt(whole.img(), x, 0));
        // For the 8-bit codings the second row of the whole load is checked against the source, so
        // the reference row itself is known to be right.
        for (int x = 0; x < 16 && c.bits == 8; ++x) EXPECT_EQ(ColorAt(whole.img(), x, 1).r, grey[size_t(16 + x)]);
    }
}

// ---------------------------------------------------------------------------------------------------
// What a small file may cost

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& raw) {
    // compressBound gives the largest size compress2 can need. The buffer is cut to the real size
    // afterwards.
    std::vector<uint8_t> zip(compressBound(uLong(raw.size())));
    uLongf size = uLongf(zip.size());
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value. A failure is recorded and the bytes are still returned.
    EXPECT_EQ(compress2(zip.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
    zip.resize(size);
    return zip;
}

std::vector<uint8_t> JpegStream(int w, int h) {
    TImgIO jpeg;
    test::FillRGB(*jpeg.AttachedImgBitmap(), w, h, [](int x, int y) { return test::Rgb(x * 10, y * 15, 128); });
    return test::SaveBytes(jpeg, iftJPEG);
}

// One sample of the colour model plus up to four extra samples loads; five extras are refused. The
// last case claims 65535 samples per pixel over 11800 × 2 pixels.
TEST(TiffBombs, SamplesBeyondTheColourModelAndFourExtrasAreRefused) {
    struct Case {
        const char* name;
        int w, spp, photometric;
        bool loads;
    };
    for (const Case& c : {Case{"grey and four extra", 2, 5, 1, true}, Case{"grey and five extra", 2, 6, 1, false},
                          Case{"RGB and four extra", 2, 7, 2, true}, Case{"RGB and five extra", 2, 8, 2, false},
                          Case{"CMYK and alpha", 2, 5, 5, true}, Case{"CMYK and five extra", 2, 9, 5, false},
                          Case{"65535 samples in 186 bytes", 11800, 65535, 1, false}}) {
        SCOPED_TRACE(c.name);
        // One bits-per-sample value stands for every sample; 64 bytes of data whatever the page claims.
        TiffMaker m;
        // Page writes one BitsPerSample value, and SamplesPerPixel (277) is then raised. The
        // single 8 stands for every sample, and the 64 bytes of data stay the same whatever the
        // page claims.
        m.Page(c.w, 2, 8, 1, c.photometric, std::vector<uint8_t>(64, 200)).Short(277, {uint32_t(c.spp)});
        // The CMYK and RGB-plus-four cases get an ExtraSamples tag of 2 (unassociated alpha).
        if (c.photometric == 5 || c.spp == 7) m.Short(338, {2});
        Loaded l = LoadTiff(m.Build());
        EXPECT_EQ(!l.io->Aborting, c.loads) << l.io->AbortReason;
        if (c.loads) {
            EXPECT_EQ(l.img().Width(), c.w);
        } else {
            EXPECT_NE(l.io->AbortReason.find("samples per pixel, more than its colour model's"), std::string::npos)
                << l.io->AbortReason;
        }
    }
}

// The third one-row strip points at the first one's bytes. The reader reports the reuse as damage
// and leaves that row unfilled, 0, instead of decoding the same bytes again.
TEST(TiffBombs, StripsSharingAnOffsetAreDecodedOnce) {
    // Three one-row strips; the third points at the first one's bytes.
    TiffMaker m;
    // Two 2-byte blobs, each one row of the 2-pixel page.
    const int a = m.Blob({10, 11}), b = m.Blob({20, 21});
    m.Ifd().Long(256, {2}).Long(257, {3}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Short(277, {1});
    // Offsets and Counts take the same blob list {a, b, a}, so strip 2 has strip 0's offset and
    // size.
    m.Long(278, {1}).Offsets(273, {a, b, a}).Counts(279, {a, b, a});
    Loaded l = LoadTiff(m.Build());
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    EXPECT_NE(l.io->DamageReason.find("strip 2 reuses the data of an earlier one"), std::string::npos)
        << l.io->DamageReason;
    EXPECT_EQ(ColorAt(l.img(), 1, 0).r, 11);
    EXPECT_EQ(ColorAt(l.img(), 1, 1).r, 21);
    // Row 2 stays 0 because the shared bytes were not decoded for it.
    EXPECT_EQ(ColorAt(l.img(), 1, 2).r, 0);

    // Shared bytes count once when the data has to justify a large page: one deflated row cannot stand
    // for 2,000 strips.
    const int strips = 2000, width = 5000;
    TiffMaker big;
    const int row = big.Blob(Deflated(std::vector<uint8_t>(width, 0)));
    big.Ifd().Long(256, {width}).Long(257, {strips}).Short(258, {8}).Short(259, {8}).Short(262, {1}).Short(277, {1});
    // Every strip offset and count is that of the same blob, so the file holds one small stream
    // however many strips there are.
    big.Long(278, {1}).Offsets(273, std::vector<int>(strips, row)).Counts(279, std::vector<int>(strips, row));
    Loaded shared = LoadTiff(big.Build());
    EXPECT_TRUE(shared.io->Aborting);
    EXPECT_NE(shared.io->AbortReason.find("bytes of image data can hold"), std::string::npos) << shared.io->AbortReason;
}

// A JPEG stream's own size must fit its page, for old-style pages, or its strip, for strips. The
// stream is not allowed to make a small page huge or overflow a unit.
TEST(TiffBombs, AJpegStreamMustMatchItsPageOrUnit) {
    // Both streams come from the JPEG writer at 8 × 8 and 24 × 32.
    const std::vector<uint8_t> small = JpegStream(8, 8), tall = JpegStream(24, 32);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    };
    std::vector<Case> cases;
    // Builds an old-style JPEG page of the given size around the stream, through tags 513/514.
    auto oldStyle = [](uint32_t w, uint32_t h, const std::vector<uint8_t>& stream) {
        TiffMaker m;
        const int b = m.Blob(stream);
        m.Ifd().Long(256, {w}).Long(257, {h}).Short(258, {8, 8, 8}).Short(259, {6}).Short(262, {6}).Short(277, {3});
        m.Offsets(513, {b}).Counts(514, {b});
        return m.Build();
    };
    // The page claims 25000 × 25000, but the stream inside holds only 8 × 8.
    cases.push_back({"25000 x 25000 page around 8 x 8", oldStyle(25000, 25000, small),
                     "announces 25000 x 25000 pixels around a JPEG stream of only 8 x 8"});
    // The 24 × 32 stream is larger than the 4 × 4 page it sits in.
    cases.push_back({"4 x 4 page around 24 x 32", oldStyle(4, 4, tall), "holds 24 x 32 pixels, more than the page's 4 x 4"});
    {
        // One-row strips that all hold the same whole-page stream.
        TiffMaker m;
        // With RowsPerStrip 1 each of the 32 strips covers 24 × 1 pixels, yet each holds the 24 ×
        // 32 stream.
        const int b = m.Blob(tall);
        m.Ifd().Long(256, {24}).Long(257, {32}).Short(258, {8, 8, 8}).Short(259, {7}).Short(262, {6}).Short(277, {3});
        m.Long(278, {1}).Offsets(273, std::vector<int>(32, b)).Counts(279, std::vector<int>(32, b));
        cases.push_back({"strips reusing a page-sized stream", m.Build(),
                         "the JPEG data of strip 0 holds 24 x 32 pixels, more than the 24 x 1 of its unit"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = LoadTiff(c.file);
        EXPECT_TRUE(l.io->Aborting);
        EXPECT_NE(l.io->AbortReason.find(c.reason), std::string::npos) << l.io->AbortReason;
    }
}

// The data of a large page must be able to cover half of it at its code's best ratio: far less
// than that is refused before anything is allocated, while sound large pages of the most compact kinds
// still load.
TEST(TiffBombs, CompressedDataMustBeAbleToCoverHalfThePage) {
    // A 10000 × 10000 8-bit grey page: 100 million bytes once decoded.
    const int side = 10000;
    // A single deflated megabyte of zeros claiming 100 megapixels: a hundredth of the page, no more.
    Loaded bomb = LoadTiff(TiffMaker().Page(side, side, 8, 1, 1, Deflated(std::vector<uint8_t>(1 << 20, 0))).Short(259, {8}).Build());
    EXPECT_TRUE(bomb.io->Aborting);
    EXPECT_NE(bomb.io->AbortReason.find("more than its"), std::string::npos) << bomb.io->AbortReason;
    // The image stays empty: the reader refused before allocating the page.
    EXPECT_TRUE(bomb.img().IsEmpty());

    // The same page flat, each strip of 64 rows deflated on its own.
    {
        TiffMaker m;
        // (10000 + 63) / 64 = 157 strips. The last one holds 10000 − 156 · 64 = 16 rows, hence the
        // std::min below.
        const int rows = 64, count = (side + rows - 1) / rows;
        std::vector<int> blobs;
        // Each strip is deflated on its own, so many small streams together cover the whole page
        // and must pass.
        for (int i = 0; i < count; ++i)
            blobs.push_back(m.Blob(Deflated(std::vector<uint8_t>(size_t(side) * size_t(std::min(rows, side - i * rows)), 0))));
        m.Ifd().Long(256, {side}).Long(257, {side}).Short(258, {8}).Short(259, {8}).Short(262, {1}).Short(277, {1});
        m.Long(278, {rows}).Offsets(273, blobs).Counts(279, blobs);
        Loaded flat = LoadTiff(m.Build());
        ASSERT_FALSE(flat.io->Aborting) << flat.io->AbortReason;
        EXPECT_EQ(flat.io->DamageReason, "");
        EXPECT_EQ(flat.img().Height(), side);
    }
    // An A4 page at 600 dpi, white but for one line, in T.6.
    {
        // 4960 / 8 = 620 bytes per row. The 7016 rows are all white except row 3000, which is all
        // ones (black).
        const int w = 4960, h = 7016, rowBytes = w / 8;
        std::vector<uint8_t> rows(size_t(rowBytes) * h, 0);
        std::fill_n(rows.begin() + long(rowBytes) * 3000, rowBytes, 0xFF);
        FaxOptions fo;
        fo.Coding = FaxCoding::T6;
        const std::vector<uint8_t> g4 = FaxEncode(rows.data(), rowBytes, w, h, fo);
        Loaded fax = LoadTiff(TiffMaker().Page(w, h, 1, 1, 0, g4).Short(259, {4}).Build());
        ASSERT_FALSE(fax.io->Aborting) << fax.io->AbortReason;
        EXPECT_EQ(fax.io->DamageReason, "");
        // Row 3000 differs from row 2999, so the one black line was placed where it was coded.
        EXPECT_NE(ColorAt(fax.img(), 100, 3000), ColorAt(fax.img(), 100, 2999));
    }
}

// The progress handler calls Fail with the cancel reason once 10 percent is reported. The load
// must end with that exact reason instead of running to the end.
TEST(TiffBombs, AStopRequestEndsTheDecodeWhereItIs) {
    // 200 one-row strips of 64 bytes each, one after the other in the blob right after the header; the
    // handler asks to stop once a tenth is done.
    std::vector<uint32_t> offsets;
    // The one blob sits at byte 8, right after the header, so strip i starts at 8 + 64i. The
    // offsets are given as plain LONGs because all strips share that blob.
    for (uint32_t i = 0; i < 200; ++i) offsets.push_back(8 + 64 * i);
    TiffMaker m;
    m.Blob(std::vector<uint8_t>(200 * 64, 50));
    m.Ifd().Long(256, {64}).Long(257, {200}).Short(258, {8}).Short(259, {1}).Short(262, {1}).Short(277, {1});
    m.Long(278, {1}).Long(273, offsets).Long(279, std::vector<uint32_t>(200, 64));
    int highest = 0;
    Loaded l;
    // highest keeps the largest percentage below 100 reported, so a final 100 does not count.
    l.io->OnProgress = [&](TImgIO* io, int percent) {
        if (percent < 100) highest = std::max(highest, percent);
        if (percent >= 10) io->Fail(TImgIO::kOperationCancelled);
    };
    test::LoadBytes(*l.io, iftTIFF, m.Build());
    EXPECT_TRUE(l.io->Aborting);
    EXPECT_EQ(l.io->AbortReason, TImgIO::kOperationCancelled);
    // A report above 11 would mean decoding went on past the stop request.
    EXPECT_LE(highest, 11);
}

// ---------------------------------------------------------------------------------------------------
// Files made by libtiff, decoded side by side with Pillow

// The corpus is made once for the suite.
class TiffCorpus : public ::testing::Test {
protected:
    // Makes the corpus once for every test of the suite. Pillow writes the base images,
    // ImageMagick adds the alpha, 16-bit, 32-bit and floating-point bases, and tiffcp re-encodes
    // each variant.
    static void SetUpTestSuite() {
        // Any missing tool leaves dir_ null and ok_ false. SetUp checks the tools again before it
        // looks at ok_.
        if (!HaveTiffTools() || !test::HavePillow() || !test::HaveImageMagick()) return;
        dir_ = new test::ScratchDir();
        const std::string d = dir_->path().string();
        // The generated pixels follow simple formulas, so the 16-bit grey, (x · 1499 + y · 977)
        // mod 65536, can be checked directly later. small.tif is the 17 × 9 crop from (3, 4) to
        // (20, 13).
        const std::string make =
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1]\n"
            "W, H = 45, 31\n"
            "rgb = Image.new('RGB', (W, H)); p = rgb.load()\n"
            "for y in range(H):\n"
            "    for x in range(W): p[x, y] = ((x * 37 + y * 11) % 256, (x * 5 + y * 23) % 256, (x * y * 3) % 256)\n"
            "rgb.save(d + '/rgb.tif')\n"
            "rgb.convert('L').save(d + '/grey.tif')\n"
            "a = Image.new('L', (W, H)); pa = a.load()\n"
            "for y in range(H):\n"
            "    for x in range(W): pa[x, y] = (x * 9 + y * 7) % 256\n"
            "rgba = rgb.copy(); rgba.putalpha(a); rgba.save(d + '/rgba.tif')\n"
            "g = Image.new('I;16', (W, H)); g.putdata([(x * 1499 + y * 977) % 65536 for y in range(H) for x in range(W)])\n"
            "g.save(d + '/grey16.tif')\n"
            "rgb.convert('CMYK').save(d + '/cmyk.tif')\n"
            "rgb.convert('1').save(d + '/bw.tif')\n"
            "rgb.convert('P', palette=Image.ADAPTIVE, colors=200).save(d + '/pal.tif')\n"
            "rgb.crop((3, 4, 20, 13)).save(d + '/small.tif')\n";
        test::WriteAll(d + "/make.py", std::vector<uint8_t>(make.begin(), make.end()));
        // Each step is chained with &&, so the first failure stops the rest and the command's exit
        // status shows it.
        std::string cmd = "cd " + test::Quote(d) + " && /usr/bin/python3 make.py . && " +
                          "/usr/bin/convert rgba.tif -define tiff:alpha=associated assoc.tif && " +
                          "/usr/bin/convert rgb.tif -depth 16 rgb16.tif && " +
                          "/usr/bin/convert rgb.tif -depth 32 rgb32.tif && " +
                          "/usr/bin/convert rgb.tif -depth 32 -define quantum:format=floating-point -compress zip float.tif";
        // A variant with tiffcp arguments is re-encoded from its base. One without arguments but
        // with its own name (palette from pal) is copied. The remaining ones are the base files
        // themselves.
        for (const Variant& v : Variants()) {
            if (v.args)
                cmd += std::string(" && tiffcp ") + v.args + " " + v.base + ".tif " + v.name + ".tif";
            else if (std::string(v.name) != v.base)
                cmd += std::string(" && cp ") + v.base + ".tif " + v.name + ".tif";
        }
        // tiffcp writes each input as a page, in order: the 45 × 31 RGB, the 17 × 9 crop and the
        // 45 × 31 bilevel image. Their widths are checked in PagesOfAMultiPageFile.
        cmd += " && tiffcp rgb.tif small.tif bw.tif multi.tif";
        // ok_ is true only if the whole chain exited with 0. All output is discarded.
        ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Deleting the ScratchDir ends the corpus. dir_ is reset so nothing points at it afterwards.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The tools are checked here as well as in SetUpTestSuite, so the assertion on ok_ only speaks
    // when the tools exist but making the corpus failed.
    void SetUp() override {
        TVX_REQUIRE_TOOL(HaveTiffTools(), "tiffcp (libtiff-tools)");
        TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
        TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
        ASSERT_TRUE(ok_) << "making the corpus failed";
    }

    struct Variant {
        const char* name;
        const char* base;
        const char* args;  // tiffcp options; nullptr: the base file itself
        // The largest difference allowed per RGBA byte against Pillow: 0 for lossless codings, 1
        // for CMYK, whose conversion may round differently, 3 for JPEG.
        int tolerance;
    };
    // Each name is both the file made in SetUpTestSuite and the page read in the tests. The lzma
    // variants and the BigTIFF ones (-8) are included, and variants marked :2 use the horizontal
    // predictor.
    static std::vector<Variant> Variants() {
        return {
            {"rgb", "rgb", nullptr, 0},
            {"rgb_lzw", "rgb", "-c lzw", 0},
            {"rgb_lzw_pred", "rgb", "-c lzw:2", 0},
            {"rgb_zip", "rgb", "-c zip", 0},
            {"rgb_zip_pred", "rgb", "-c zip:2", 0},
            {"rgb_packbits", "rgb", "-r 4 -c packbits", 0},
            {"rgb_separate", "rgb", "-p separate -c lzw", 0},
            {"rgb_tiles", "rgb", "-t -w 16 -l 16 -c zip:2", 0},
            {"rgb_big_endian", "rgb", "-B -c lzw:2", 0},
            {"grey", "grey", nullptr, 0},
            {"grey_lzw_pred", "grey", "-c lzw:2", 0},
            {"grey_tiles", "grey", "-t -w 16 -l 32 -c packbits", 0},
            {"grey16", "grey16", nullptr, 0},
            {"grey16_big_endian", "grey16", "-B", 0},
            {"grey16_zip_pred", "grey16", "-c zip:2", 0},
            {"rgb16", "rgb16", nullptr, 0},
            {"rgb16_lzw_pred", "rgb16", "-c lzw:2", 0},
            {"rgb16_big_endian", "rgb16", "-B -c zip", 0},
            {"palette", "pal", nullptr, 0},
            {"palette_lzw", "pal", "-c lzw", 0},
            {"rgba", "rgba", nullptr, 0},
            {"rgba_separate", "rgba", "-p separate -c zip", 0},
            {"rgba_lzw_pred", "rgba", "-c lzw:2", 0},
            {"assoc", "assoc", nullptr, 0},
            {"assoc_zip", "assoc", "-c zip", 0},
            {"cmyk", "cmyk", nullptr, 1},
            {"cmyk_separate", "cmyk", "-p separate -c lzw", 1},
            {"bw", "bw", nullptr, 0},
            {"bw_g3", "bw", "-c g3", 0},
            {"bw_g3_2d", "bw", "-c g3:2d", 0},
            {"bw_g3_fill", "bw", "-c g3:2d:fill", 0},
            {"bw_g4", "bw", "-c g4", 0},
            {"bw_g4_tiles", "bw", "-t -w 16 -l 16 -c g4", 0},
            {"bw_lzw", "bw", "-c lzw", 0},
            {"jpeg_ycbcr", "rgb", "-c jpeg", 3},
            {"jpeg_rgb", "rgb", "-c jpeg:r", 3},
            {"jpeg_grey", "grey", "-c jpeg", 3},
            {"jpeg_tiles", "rgb", "-t -w 16 -l 16 -c jpeg", 3},
            {"jpeg_strips", "rgb", "-r 16 -c jpeg", 3},
            {"rgb_lzma", "rgb", "-c lzma", 0},
            {"rgb_lzma_pred", "rgb", "-r 8 -c lzma:2", 0},
            {"grey16_lzma_pred", "grey16", "-c lzma:2", 0},
            {"rgb_bigtiff", "rgb", "-8 -c lzw:2", 0},
            {"rgba_bigtiff_tiles", "rgba", "-8 -t -w 16 -l 16 -c zip", 0},
        };
    }
    // Dereferences dir_, so it may only be used after SetUp has passed its checks.
    static std::string Path(const std::string& name) { return *dir_ / (name + ".tif"); }

    // Static and shared by all tests of the suite: created in SetUpTestSuite, deleted in
    // TearDownTestSuite.
    static inline test::ScratchDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

// Pillow's pixels of a page as RGBA, 16-bit grey by its high byte (Pillow would clip it).
std::vector<std::vector<uint8_t>> PillowRgba(const std::vector<std::pair<std::string, int>>& pages, int& status) {
    // The Python script reads pairs of file and page, seeks to the page, and writes its RGBA
    // pixels next to the file as file.page.rgba. A failing page prints its error instead of
    // stopping the others.
    std::string cmd = "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                      "args = sys.argv[1:]\n"
                      "for f, n in zip(args[0::2], args[1::2]):\n"
                      "    try:\n"
                      "        im = Image.open(f); im.seek(int(n))\n"
                      "        if im.mode.startswith('I'): im = Image.frombytes('L', im.size, bytes(v >> 8 for v in im.getdata()))\n"
                      "        open(f + '.' + n + '.rgba', 'wb').write(im.convert('RGBA').tobytes())\n"
                      "    except Exception as e: print(f, e)\" ";
    // Each page adds its quoted file name and page number as two arguments, in the order the
    // script pairs them.
    for (const auto& [f, n] : pages) cmd += " " + test::Quote(f) + " " + std::to_string(n);
    test::RunCapture(cmd + " 2>&1", status);
    std::vector<std::vector<uint8_t>> out;
    // The outputs are read back in the same order as the pages, so refs[i] belongs to pages[i].
    for (const auto& [f, n] : pages) out.push_back(test::ReadAll(f + "." + std::to_string(n) + ".rgba"));
    return out;
}

// The largest channel difference and where it is; -1 for a size mismatch.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t& where) {
    // A size mismatch returns −1 at once and leaves where as the caller set it.
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        // where moves only on a strictly larger difference. It marks the first byte with the
        // largest difference and stays at the caller's value when all bytes are equal.
        if (d > worst) worst = d, where = i;
    }
    return worst;
}

// All variants' first pages go to Pillow in one run. Each variant is then loaded in the default
// and the native pixel format, and both must match Pillow's RGBA within its tolerance, undamaged.
TEST_F(TiffCorpus, EveryLayoutAndCompressionDecodesAsPillowDoes) {
    const std::vector<Variant> variants = Variants();
    std::vector<std::pair<std::string, int>> pages;
    for (const Variant& v : variants) pages.push_back({Path(v.name), 0});
    int status = 0;
    const auto refs = PillowRgba(pages, status);
    int compared = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const Variant& v = variants[i];
        SCOPED_TRACE(v.name);
        // Both modes are compared as RGBA, so whatever format native reading keeps must still
        // convert to the same pixels.
        for (bool native : {false, true}) {
            Loaded l = test::LoadFile(pages[i].first, [&](TImgIOParams& p) { p.IsNativePixelFormat = native; });
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            EXPECT_EQ(l.io->DamageReason, "");
            EXPECT_EQ(l.params().FileType, iftTIFF);
            size_t where = 0;
            const int diff = MaxDifference(test::RgbaBytes(l.img()), refs[i], where);
            EXPECT_GE(diff, 0) << "size differs";
            EXPECT_LE(diff, v.tolerance) << "at byte " << where << " (pixel " << where / 4 << ", native " << native << ")";
            ++compared;
        }
    }
    // Every variant must have been compared in both modes: 2 × the number of variants.
    EXPECT_EQ(compared, 2 * int(variants.size()));
}

// Native reading must keep the file's sample layout: 16-bit grey, 48-bit RGB, palette, CMYK and
// bilevel. A default read gives 24-bit RGB for everything but bilevel.
TEST_F(TiffCorpus, NativeModeKeepsTheFilesSampleFormat) {
    struct Case {
        const char* name;
        TPixelFormat native;
    };
    for (Case c : {Case{"rgb_lzw", px24RGB}, Case{"grey", px8g}, Case{"grey16_big_endian", px16g},
                   Case{"rgb16_lzw_pred", pxRGB48}, Case{"palette", px8p}, Case{"cmyk", pxCMYK}, Case{"bw_g4", px1g},
                   Case{"jpeg_grey", px8g}, Case{"jpeg_ycbcr", px24RGB}}) {
        SCOPED_TRACE(c.name);
        Loaded n = test::LoadFile(Path(c.name), [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
        Loaded plain = test::LoadFile(Path(c.name), [](TImgIOParams&) {});
        EXPECT_EQ(n.img().PixelFormat(), c.native);
        // Bilevel stays px1g in both modes. Everything else becomes px24RGB by default.
        EXPECT_EQ(plain.img().PixelFormat(), c.native == px1g ? px1g : px24RGB);
    }
    // 16 bits stay whole: the grey value the corpus was made with, and 16-bit RGB against its 8-bit self.
    Loaded g = test::LoadFile(Path("grey16_zip_pred"), [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
    // Every 7th row and 5th column of the native 16-bit grey must equal the formula make.py used,
    // so all 16 bits survive the zip predictor.
    for (int y = 0; y < g.img().Height(); y += 7)
        for (int x = 0; x < g.img().Width(); x += 5) ASSERT_EQ(g.img().GetWord(x, y), (x * 1499 + y * 977) % 65536);
    Loaded rgb16 = test::LoadFile(Path("rgb16_big_endian"), [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
    Loaded rgb8 = test::LoadFile(Path("rgb"), [](TImgIOParams&) {});
    // (44, 30) is the bottom-right pixel of the 45 × 31 image.
    const TRGB48 c = rgb16.img().GetRGB48(44, 30);
    const TRGB e = rgb8.img().GetRGB(44, 30);
    // ImageMagick widened each 8-bit value v to v · 257 (255 becomes 65535), and native reading
    // must keep that exact 16-bit value.
    EXPECT_EQ(c.r, e.r * 257);
    EXPECT_EQ(c.g, e.g * 257);
    EXPECT_EQ(c.b, e.b * 257);
    EXPECT_EQ(rgb16.params().BitsPerSample, 16);
    // Compression and photometric codes of the record.
    struct Code {
        const char* file;
        int32_t TTiffFields::*field;
        int32_t value;
    };
    for (Code c : {Code{"jpeg_ycbcr", &TTiffFields::TiffPhotometric, 6}, Code{"jpeg_ycbcr", &TTiffFields::TiffCompression, 7},
                   Code{"bw_g3_2d", &TTiffFields::TiffCompression, 3}, Code{"bw_g3", &TTiffFields::TiffCompression, 2},
                   Code{"bw_g4", &TTiffFields::TiffCompression, 4}, Code{"rgb_lzw", &TTiffFields::TiffCompression, 5},
                   Code{"rgb_zip", &TTiffFields::TiffCompression, 10},  // tiffcp writes Adobe's code 8
                   Code{"rgb_packbits", &TTiffFields::TiffCompression, 8},
                   Code{"rgb_separate", &TTiffFields::TiffPlanarConfig, 2}, Code{"cmyk", &TTiffFields::TiffPhotometric, 5},
                   Code{"palette", &TTiffFields::TiffPhotometric, 3}, Code{"bw_g4", &TTiffFields::TiffPhotometric, 1}}) {
        SCOPED_TRACE(c.file);
        Loaded l = test::LoadFile(Path(c.file), [](TImgIOParams&) {});
        EXPECT_EQ(l.params().*c.field, c.value);
    }
    Loaded be = test::LoadFile(Path("rgb_big_endian"), [](TImgIOParams&) {});
    EXPECT_FALSE(be.params().TiffLittleEndian);
}

// Pages ImageMagick wrote with 32-bit samples, integer and floating-point (with the floating-point
// predictor too), and a big-endian BigTIFF: the 8-bit picture they were made from, as ImageMagick reads
// them back.
TEST_F(TiffCorpus, WideSamplesAndBigTiffReadAsImageMagickReadsThem) {
    // Three more files are made here from corpus bases: float with tiffcp's floating-point
    // predictor (zip:3), 32-bit RGB with the horizontal predictor, and a big-endian BigTIFF of the
    // grey page.
    const std::string d = dir_->path().string();
    const std::string cmd = "cd " + test::Quote(d) + " && tiffcp -c zip:3 float.tif float_pred.tif && " +
                            "tiffcp -c lzw:2 rgb32.tif rgb32_pred.tif && tiffcp -8 -B -c zip:2 grey.tif grey_bigtiff_be.tif";
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    Loaded rgb = test::LoadFile(Path("rgb"), [](TImgIOParams&) {});
    Loaded grey = test::LoadFile(Path("grey"), [](TImgIOParams&) {});
    for (const char* name : {"rgb32", "rgb32_pred", "float", "float_pred", "grey_bigtiff_be"}) {
        SCOPED_TRACE(name);
        const bool isGrey = std::string(name).find("grey") == 0;
        Loaded l = test::LoadFile(Path(name), [](TImgIOParams&) {});
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.io->DamageReason, "");
        int status = 0;
        const std::vector<uint8_t> ref = test::DecodeWithImageMagick(Path(name), status);
        EXPECT_EQ(test::RgbBytes(l.img()), ref);
        // Apart from matching ImageMagick's reading, each wide file must give exactly the 8-bit
        // pixels of the base it was made from.
        EXPECT_EQ(test::RgbBytes(l.img()), test::RgbBytes((isGrey ? grey : rgb).img()));
    }
    // Natively the 32 bits come down to the engine's 16.
    Loaded wide = test::LoadFile(Path("float_pred"), [](TImgIOParams& p) { p.IsNativePixelFormat = true; });
    EXPECT_EQ(wide.img().PixelFormat(), pxRGB48);
    EXPECT_EQ(wide.params().BitsPerSample, 32);
    // The same 257 relation as for 16-bit RGB: the 8-bit red v comes back as v · 257.
    EXPECT_EQ(wide.img().GetRGB48(44, 30).r, rgb.img().GetRGB(44, 30).r * 257);
    Loaded lzma = test::LoadFile(Path("rgb_lzma"), [](TImgIOParams&) {});
    // 12 is the record's number for an LZMA page.
    EXPECT_EQ(lzma.params().TiffCompression, 12);
    // A BigTIFF is a TIFF by its content as well.
    EXPECT_EQ(FindFileFormat(Path("rgb_bigtiff"), true), iftTIFF);
    EXPECT_EQ(FindFileFormat(Path("grey_bigtiff_be"), true), iftTIFF);
}

// Each of the three pages is read by ImageIndex. It must report 3 pages, have the width it was
// made with and match Pillow's RGBA exactly.
TEST_F(TiffCorpus, PagesOfAMultiPageFile) {
    std::vector<std::pair<std::string, int>> pages = {{Path("multi"), 0}, {Path("multi"), 1}, {Path("multi"), 2}};
    int status = 0;
    const auto refs = PillowRgba(pages, status);
    // The 45 × 31 RGB, the 17 × 9 crop and the 45 × 31 bilevel page, in tiffcp's order.
    const int widths[3] = {45, 17, 45};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Loaded l = test::LoadFile(Path("multi"), [&](TImgIOParams& p) { p.ImageIndex = i; });
        ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
        EXPECT_EQ(l.params().ImageCount, 3);
        EXPECT_EQ(l.img().Width(), widths[i]);
        EXPECT_EQ(test::RgbaBytes(l.img()), refs[size_t(i)]);
    }
    // Index 3 is one past the last page. The load aborts, still with the page count set.
    Loaded beyond = test::LoadFile(Path("multi"), [](TImgIOParams& p) { p.ImageIndex = 3; });
    EXPECT_TRUE(beyond.io->Aborting);
    EXPECT_EQ(beyond.params().ImageCount, 3);
    EXPECT_EQ(beyond.io->AbortReason, "page 3 does not exist: the file holds 3 pages");
}

// exiftool writes an Exif directory with a date, an f-number and a GPS latitude into an LZW copy
// of the RGB page. The reader must fill the Exif and GPS fields of the record from it.
TEST_F(TiffCorpus, ExifOfAPageFillsTheGroups) {
    TVX_REQUIRE_TOOL(std::system("command -v exiftool >/dev/null 2>&1") == 0, "exiftool");
    // The copy goes into the scratch directory, so the corpus file itself stays unchanged for the
    // other tests.
    const std::string file = *dir_ / "exif.tif";
    const std::string cmd = "cp " + test::Quote(Path("rgb_lzw")) + " " + test::Quote(file) +
                            " && exiftool -q -overwrite_original -DateTimeOriginal='2021:03:04 05:06:07' "
                            "-FNumber=2.8 -GPSLatitude=48.5 -GPSLatitudeRef=N " +
                            test::Quote(file) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Loaded l = test::LoadFile(file, [](TImgIOParams&) {});
    ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
    // The flag confirms the Exif directory itself was found, not only the baseline tags of the
    // page.
    EXPECT_TRUE(l.params().EXIF_HasEXIFData);
    EXPECT_EQ(l.params().EXIF_DateTimeOriginal, "2021:03:04 05:06:07");
    EXPECT_DOUBLE_EQ(l.params().EXIF_FNumber, 2.8);
    EXPECT_NEAR(l.params().GPS_Latitude, 48.5, 1e-6);
    // Adding Exif must leave the pixels alone: they equal those of the uncompressed base, since
    // LZW is lossless.
    EXPECT_EQ(test::RgbBytes(l.img()), test::RgbBytes(test::LoadFile(Path("rgb"), [](TImgIOParams&) {}).img()));
}

}  // namespace
}  // namespace tvx
