// BigTIFF directories restated in the classic form: what the classic reader then sees, and what a
// hostile file cannot make the restatement cost.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/coders/bigtiff.h"
#include "io/coders/tiff_ifd.h"

namespace tvx {
namespace {

// A little- or big-endian BigTIFF put together by hand.
class BigTiffMaker {
public:
    explicit BigTiffMaker(bool bigEndian = false) : be_(bigEndian) {
        bytes.assign(16, 0);
        bytes[0] = bytes[1] = be_ ? 'M' : 'I';
        Put(2, 43, 2);
        Put(4, 8, 2);
    }
    void Put(size_t at, uint64_t v, int n) {
        if (bytes.size() < at + size_t(n)) bytes.resize(at + size_t(n), 0);
        for (int i = 0; i < n; ++i) bytes[at + size_t(i)] = uint8_t(v >> (be_ ? 8 * (n - 1 - i) : 8 * i));
    }
    // A directory of (tag, type, count, 8-byte value field) entries at the end; returns its offset.
    size_t Directory(const std::vector<std::vector<uint64_t>>& entries, uint64_t next = 0) {
        const size_t at = bytes.size();
        Put(at, entries.size(), 8);
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t e = at + 8 + 20 * i;
            Put(e, entries[i][0], 2);
            Put(e + 2, entries[i][1], 2);
            Put(e + 4, entries[i][2], 8);
            Put(e + 12, entries[i][3], 8);
        }
        Put(at + 8 + 20 * entries.size(), next, 8);
        return at;
    }
    std::vector<uint8_t> bytes;

private:
    bool be_;
};

TEST(BigTiff, DirectoriesReadAsClassicOnesInBothByteOrders) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        BigTiffMaker m(be);
        m.Put(16, 0x1122334455667788ull, 8);  // pixel data: stays where it is
        const size_t second = m.Directory({{256, 3, 1, be ? 0x0005000000000000ull : 5}});
        // The first page: a LONG8 width, a SHORT height inline, three LONG8 strip offsets out of line,
        // a SubIFD pointer (IFD8) at the second directory, and the link to it as the next page.
        const size_t arrayAt = m.bytes.size();
        for (int i = 0; i < 3; ++i) m.Put(arrayAt + size_t(8 * i), 16 + uint64_t(i), 8);
        const size_t first = m.Directory({{256, 16, 1, 70000},
                                          {257, 3, 1, be ? 0x0007000000000000ull : 7},
                                          {273, 16, 3, arrayAt},
                                          {330, 18, 1, second}},
                                         second);
        m.Put(8, first, 8);
        std::string why;
        ASSERT_TRUE(BigTiffToClassic(m.bytes, why)) << why;
        TiffDirectoryReader dir(m.bytes.data(), m.bytes.size());
        ASSERT_TRUE(dir.ReadHeader());
        EXPECT_EQ(dir.Magic(), 42);
        EXPECT_EQ(dir.LittleEndian(), !be);
        const std::vector<uint32_t> chain = dir.IfdChain(dir.FirstIfdOffset());
        ASSERT_EQ(chain.size(), 2u);
        const std::optional<TiffIfd> page = dir.ReadIfd(chain[0]);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Find(256)->Uint(0), 70000u);
        EXPECT_EQ(page->Find(257)->Uint(0), 7u);
        const TiffIfdEntry* strips = page->Find(273);
        ASSERT_TRUE(strips);
        EXPECT_EQ(strips->Count, 3u);
        EXPECT_EQ(strips->Uint(2), 18u);
        EXPECT_EQ(page->Find(330)->SubIfdOffset(0), chain[1]);
        EXPECT_EQ(dir.ReadIfd(chain[1])->Find(256)->Uint(0), 5u);
        EXPECT_EQ(m.bytes[16], be ? 0x11 : 0x88);
    }
}

TEST(BigTiff, ASharedArrayCannotMakeTheRestatementOutgrowTheFile) {
    // 3,000 entries all naming one array of 1 MiB: copied for each, they would take 3 GB.
    BigTiffMaker m;
    const size_t array = m.bytes.size();
    m.bytes.resize(array + (size_t(1) << 20), 0);
    std::vector<std::vector<uint64_t>> entries = {{256, 3, 1, 8}, {257, 3, 1, 8}};
    for (int i = 0; i < 3000; ++i) entries.push_back({uint64_t(40000 + i), 1, uint64_t(1) << 20, array});
    const size_t first = m.Directory(entries);
    m.Put(8, first, 8);
    const size_t before = m.bytes.size();
    std::string why;
    ASSERT_TRUE(BigTiffToClassic(m.bytes, why)) << why;
    EXPECT_LE(m.bytes.size(), 2 * before + (size_t(2) << 20));
    TiffDirectoryReader dir(m.bytes.data(), m.bytes.size());
    ASSERT_TRUE(dir.ReadHeader());
    const std::optional<TiffIfd> page = dir.ReadIfd(dir.FirstIfdOffset());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Find(256)->Uint(0), 8u);
}

TEST(BigTiff, HeadersThatAreNotBigTiffOrLeadNowhere) {
    std::string why;
    std::vector<uint8_t> classic = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(IsBigTiff(classic.data(), classic.size()));
    EXPECT_FALSE(BigTiffToClassic(classic, why));
    BigTiffMaker m;
    m.Put(8, 1000, 8);  // past the end
    EXPECT_TRUE(IsBigTiff(m.bytes.data(), m.bytes.size()));
    EXPECT_FALSE(BigTiffToClassic(m.bytes, why));
    EXPECT_EQ(why, "the BigTIFF file's first directory offset 1000 lies outside the file");
}

}  // namespace
}  // namespace tvx
