// The TIFF directory reader: typed values in both byte orders, inline against offset data, refusals at
// the end of the buffer and for unknown types, and the IFD chain's guard against loops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/coders/tiff_ifd.h"
#include "io/stream.h"

namespace tvx {
namespace {

// Builds a TIFF structure in either byte order: the header, then IFDs whose out-of-line values are
// appended behind them.
class TiffBuilder {
public:
    explicit TiffBuilder(bool le) : le_(le), w_(bytes) {
        w_.Bytes(le ? "II" : "MM", 2);
        U16(42);
        U32(8);
    }
    void U16(uint32_t v) { le_ ? w_.U16LE(v) : w_.U16BE(v); }
    void U32(uint32_t v) { le_ ? w_.U32LE(v) : w_.U32BE(v); }
    // Raw value-field bytes, or values to place out of line (the field then holds their offset).
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;  // already in the file's byte order
    };
    // Writes an IFD at the current end with the given next-IFD link; returns its offset.
    uint32_t Ifd(const std::vector<Entry>& entries, uint32_t next = 0) {
        const uint32_t at = uint32_t(bytes.size());
        uint32_t extra = at + 2 + 12 * uint32_t(entries.size()) + 4;
        U16(uint32_t(entries.size()));
        std::vector<uint8_t> tail;
        for (const Entry& e : entries) {
            U16(e.tag);
            U16(e.type);
            U32(e.count);
            if (e.data.size() <= 4) {
                w_.Bytes(e.data.data(), e.data.size());
                w_.Zeros(4 - e.data.size());
            } else {
                U32(extra + uint32_t(tail.size()));
                tail.insert(tail.end(), e.data.begin(), e.data.end());
            }
        }
        U32(next);
        w_.Bytes(tail.data(), tail.size());
        return at;
    }
    // Field data in this builder's byte order.
    std::vector<uint8_t> Shorts(std::initializer_list<uint32_t> vs) const {
        std::vector<uint8_t> out;
        ByteWriter w(out);
        for (uint32_t v : vs) le_ ? w.U16LE(v) : w.U16BE(v);
        return out;
    }
    std::vector<uint8_t> Longs(std::initializer_list<uint32_t> vs) const {
        std::vector<uint8_t> out;
        ByteWriter w(out);
        for (uint32_t v : vs) le_ ? w.U32LE(v) : w.U32BE(v);
        return out;
    }
    std::vector<uint8_t> Double(double d) const {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return le_ ? Longs({uint32_t(bits), uint32_t(bits >> 32)}) : Longs({uint32_t(bits >> 32), uint32_t(bits)});
    }

    std::vector<uint8_t> bytes;

private:
    bool le_;
    ByteWriter w_;
};

std::vector<uint8_t> Ascii(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

TEST(TiffIfd, TypedValuesReadTheSameInBothByteOrders) {
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "little-endian" : "big-endian");
        TiffBuilder b(le);
        float f = 1.5f;
        uint32_t fbits;
        std::memcpy(&fbits, &f, 4);
        const uint32_t first = b.Ifd({
            {1, kTiffByte, 3, {1, 2, 250}},
            {2, kTiffAscii, 4, Ascii("abc")},                      // inline: exactly four bytes
            {3, kTiffAscii, 9, Ascii("Camera X")},                 // at an offset
            {4, kTiffShort, 1, b.Shorts({0xBEEF})},
            {5, kTiffShort, 3, b.Shorts({7, 8, 65535})},           // six bytes: at an offset
            {6, kTiffLong, 1, b.Longs({0x12345678})},
            {7, kTiffRational, 2, b.Longs({72, 1, 300, 4})},
            {8, kTiffSByte, 1, {0xFB}},
            {9, kTiffSShort, 2, b.Shorts({0xFB2E, 3})},            // -1234, 3: inline
            {10, kTiffSLong, 1, b.Longs({uint32_t(-7)})},
            {11, kTiffSRational, 1, b.Longs({uint32_t(-3), 2})},
            {12, kTiffUndefined, 6, {9, 8, 7, 6, 5, 4}},
            {13, kTiffFloat, 1, b.Longs({fbits})},
            {14, kTiffDouble, 1, b.Double(-2.25)},
            {15, kTiffIfdType, 1, b.Longs({1234})},
        });
        ASSERT_EQ(first, 8u);

        TiffDirectoryReader r(b.bytes.data(), b.bytes.size());
        ASSERT_TRUE(r.ReadHeader());
        EXPECT_EQ(r.LittleEndian(), le);
        EXPECT_EQ(r.Magic(), 42);
        ASSERT_EQ(r.FirstIfdOffset(), 8u);
        const std::optional<TiffIfd> ifd = r.ReadIfd(8);
        ASSERT_TRUE(ifd);
        EXPECT_FALSE(ifd->Truncated);
        EXPECT_EQ(ifd->NextOffset, 0u);
        ASSERT_EQ(ifd->Entries.size(), 15u);
        auto at = [&](uint16_t tag) -> const TiffIfdEntry& { return *ifd->Find(tag); };
        for (const TiffIfdEntry& e : ifd->Entries) EXPECT_TRUE(e.Valid()) << e.Tag;

        EXPECT_EQ(at(1).Uint(2), 250u);
        EXPECT_TRUE(at(1).IsInline());
        EXPECT_EQ(at(2).String(), "abc");
        EXPECT_EQ(at(3).String(), "Camera X");
        EXPECT_FALSE(at(3).IsInline());
        EXPECT_EQ(at(4).Uint(0), 0xBEEFu);
        EXPECT_EQ(at(4).Value(), 0xBEEFu);  // the field's first two bytes in file order
        EXPECT_EQ(at(5).Uint(0), 7u);
        EXPECT_EQ(at(5).Uint(2), 65535u);
        EXPECT_EQ(at(6).Uint(0), 0x12345678u);
        EXPECT_EQ(at(6).Value(), 0x12345678u);
        ASSERT_TRUE(at(7).Rational(1));
        EXPECT_EQ(at(7).Rational(1)->Numerator, 300);
        EXPECT_EQ(at(7).Rational(1)->Denominator, 4);
        EXPECT_EQ(at(7).Real(0), 72.0);
        EXPECT_EQ(at(8).Int(0), -5);
        EXPECT_EQ(at(9).Int(0), -1234);
        EXPECT_EQ(at(9).Int(1), 3);
        EXPECT_EQ(at(10).Int(0), -7);
        EXPECT_EQ(at(10).Real(0), -7.0);
        EXPECT_EQ(at(11).Rational(0)->Numerator, -3);
        EXPECT_EQ(at(11).Real(0), -1.5);
        EXPECT_EQ(std::vector<uint8_t>(at(12).Data().begin(), at(12).Data().end()),
                  (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));
        EXPECT_EQ(at(13).Real(0), 1.5);
        EXPECT_EQ(at(14).Real(0), -2.25);
        EXPECT_EQ(at(15).SubIfdOffset(0), 1234u);
        EXPECT_EQ(at(6).SubIfdOffset(0), 0x12345678u);

        // Another type's accessor, an index past the count: nothing.
        EXPECT_FALSE(at(7).Uint(0));
        EXPECT_FALSE(at(4).String());
        EXPECT_FALSE(at(6).Int(0));
        EXPECT_FALSE(at(10).Uint(0));
        EXPECT_FALSE(at(4).SubIfdOffset(0));
        EXPECT_FALSE(at(12).Real(0));
        EXPECT_FALSE(at(5).Uint(3));
        EXPECT_FALSE(at(7).Rational(2));
        EXPECT_EQ(ifd->Find(99), nullptr);
    }
}

TEST(TiffIfd, NothingIsReadPastTheBuffer) {
    TiffBuilder b(true);
    b.Ifd({{0x010F, kTiffAscii, 12, Ascii("Long make 1")},
           {0x0111, kTiffLong, 4, b.Longs({1, 2, 3, 4})},
           {0x011A, kTiffRational, 1, b.Longs({72, 1})},
           {0x0201, kTiffLong, 1, b.Longs({0})}},
          0x40);
    const std::vector<uint8_t> whole = b.bytes;  // the IFD (8 + 2 + 48 + 4 = 62 bytes), then 12 + 16 + 8 of data

    // Cut inside the LONG array: its first values stay readable, the string and the array as a whole not.
    const size_t arrayAt = 62 + 12;
    TiffDirectoryReader cut(whole.data(), arrayAt + 9);
    ASSERT_TRUE(cut.ReadHeader());
    std::optional<TiffIfd> ifd = cut.ReadIfd(8);
    ASSERT_TRUE(ifd);
    EXPECT_FALSE(ifd->Truncated);
    const TiffIfdEntry& longs = *ifd->Find(0x0111);
    EXPECT_EQ(longs.Uint(1), 2u);
    EXPECT_FALSE(longs.Uint(2));
    EXPECT_FALSE(longs.Valid());
    EXPECT_TRUE(longs.Data().empty());
    EXPECT_EQ(ifd->Find(0x010F)->String(), "Long make 1");
    EXPECT_FALSE(ifd->Find(0x011A)->Rational(0));
    EXPECT_EQ(ifd->NextOffset, 0x40u);

    // An offset near 4 GiB does not wrap around to the start of the buffer.
    std::vector<uint8_t> wrap = whole;
    wrap[8 + 2 + 12 * 2 + 8] = 0xFC, wrap[8 + 2 + 12 * 2 + 9] = 0xFF, wrap[8 + 2 + 12 * 2 + 10] = 0xFF;
    wrap[8 + 2 + 12 * 2 + 11] = 0xFF;
    TiffDirectoryReader wrapped(wrap.data(), wrap.size());
    ASSERT_TRUE(wrapped.ReadHeader());
    EXPECT_FALSE(wrapped.ReadIfd(8)->Find(0x011A)->Rational(0));

    // Cut inside the IFD: the entries before the cut stay, the one cut keeps its whole fields and reads the
    // rest as zero, and there is no next IFD.
    for (size_t keep : {size_t(8 + 2 + 12 * 2 + 9), size_t(8 + 2 + 12 * 2 + 5), size_t(8 + 2 + 12 * 2 + 1)}) {
        SCOPED_TRACE(keep);
        TiffDirectoryReader r(whole.data(), keep);
        ASSERT_TRUE(r.ReadHeader());
        ifd = r.ReadIfd(8);
        ASSERT_TRUE(ifd);
        EXPECT_TRUE(ifd->Truncated);
        EXPECT_EQ(ifd->NextOffset, 0u);
        ASSERT_EQ(ifd->Entries.size(), keep > 8 + 2 + 12 * 2 + 1 ? 3u : 2u);
        EXPECT_EQ(ifd->Entries[1].Tag, 0x0111);
        if (ifd->Entries.size() == 3) {
            const TiffIfdEntry& e = ifd->Entries[2];
            EXPECT_EQ(e.Tag, 0x011A);
            EXPECT_EQ(e.Type, kTiffRational);
            EXPECT_EQ(e.Count, keep >= 8 + 2 + 12 * 2 + 8 ? 1u : 0u);
            EXPECT_EQ(e.ValueOrOffset, 0u);
        }
    }

    // Too short for a header, an unknown byte order, an IFD at 0 or outside: refused.
    EXPECT_FALSE(TiffDirectoryReader(whole.data(), 7).ReadHeader());
    std::vector<uint8_t> odd = whole;
    odd[1] = 'M';
    EXPECT_FALSE(TiffDirectoryReader(odd.data(), odd.size()).ReadHeader());
    TiffDirectoryReader r(whole.data(), whole.size());
    ASSERT_TRUE(r.ReadHeader());
    EXPECT_FALSE(r.ReadIfd(0));
    EXPECT_FALSE(r.ReadIfd(uint32_t(whole.size())));
    // One byte before the end: not even the entry count fits.
    ifd = r.ReadIfd(uint32_t(whole.size() - 1));
    ASSERT_TRUE(ifd);
    EXPECT_TRUE(ifd->Truncated);
    EXPECT_TRUE(ifd->Entries.empty());
}

TEST(TiffIfd, UnknownTypesGiveOnlyTheRawField) {
    const int sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0};
    for (int type = 0; type < 15; ++type) EXPECT_EQ(TiffFieldSize(uint16_t(type)), sizes[type]) << type;
    EXPECT_EQ(TiffFieldSize(0xFFFF), 0);

    TiffBuilder b(false);
    b.Ifd({{0x0112, 0, 1, b.Longs({6})}, {0x0128, 99, 1, b.Shorts({3})}});
    TiffDirectoryReader r(b.bytes.data(), b.bytes.size());
    ASSERT_TRUE(r.ReadHeader());
    const std::optional<TiffIfd> ifd = r.ReadIfd(r.FirstIfdOffset());
    ASSERT_TRUE(ifd);
    for (const TiffIfdEntry& e : ifd->Entries) {
        EXPECT_FALSE(e.Valid());
        EXPECT_FALSE(e.Uint(0));
        EXPECT_FALSE(e.Int(0));
        EXPECT_FALSE(e.Rational(0));
        EXPECT_FALSE(e.Real(0));
        EXPECT_FALSE(e.String());
        EXPECT_TRUE(e.Data().empty());
    }
    EXPECT_EQ(ifd->Entries[0].Value(), 6u);
    EXPECT_EQ(ifd->Entries[1].Value(), 0x00030000u);  // only a SHORT takes the field's first two bytes
}

TEST(TiffIfd, ChainFollowsLinksAndStopsAtLoops) {
    TiffBuilder b(true);
    const uint32_t a = b.Ifd({{1, kTiffShort, 1, b.Shorts({1})}}, 8 + 18);
    const uint32_t c = b.Ifd({}, 8 + 18 + 6);
    const uint32_t d = b.Ifd({{2, kTiffLong, 1, b.Longs({5})}}, a);  // back to the first: a loop
    ASSERT_EQ(c, 8u + 18);
    ASSERT_EQ(d, 8u + 18 + 6);
    TiffDirectoryReader r(b.bytes.data(), b.bytes.size());
    ASSERT_TRUE(r.ReadHeader());
    EXPECT_EQ(r.IfdChain(a), (std::vector<uint32_t>{a, c, d}));
    EXPECT_EQ(r.IfdChain(a, 2), (std::vector<uint32_t>{a, c}));
    EXPECT_EQ(r.IfdChain(d), (std::vector<uint32_t>{d, a, c}));
    EXPECT_EQ(r.IfdChain(0), std::vector<uint32_t>{});

    // A link to itself, a link past the end, and an IFD the buffer cuts: each ends the chain.
    std::vector<uint8_t> self = b.bytes;
    self[c + 2] = uint8_t(c);
    TiffDirectoryReader s(self.data(), self.size());
    ASSERT_TRUE(s.ReadHeader());
    EXPECT_EQ(s.IfdChain(a), (std::vector<uint32_t>{a, c}));
    std::vector<uint8_t> far = b.bytes;
    far[c + 2] = 0xF0;
    TiffDirectoryReader f(far.data(), far.size());
    ASSERT_TRUE(f.ReadHeader());
    EXPECT_EQ(f.IfdChain(a), (std::vector<uint32_t>{a, c}));
    TiffDirectoryReader t(b.bytes.data(), d + 10);
    ASSERT_TRUE(t.ReadHeader());
    EXPECT_EQ(t.IfdChain(a), (std::vector<uint32_t>{a, c, d}));
    EXPECT_TRUE(t.ReadIfd(d)->Truncated);
}

}  // namespace
}  // namespace tvx
