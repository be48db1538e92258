/*
 * Parses TIFF directories out of a byte buffer held by a TiffDirectoryReader. ReadHeader must run
 * first: it sets the byte order that every U16At and U32At read follows, and it finds the first
 * directory. ReadIfd parses one directory into entries that keep a pointer back to the reader, so
 * the reader must outlive them. Each entry accessor finds its bytes through ValueAt or Valid,
 * which check them against the buffer, and then reads them in the file's byte order. IfdChain
 * follows the next-directory links without parsing entries.
 */
#include "io/coders/tiff_ifd.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "io/stream.h"

namespace tvx {

// Bytes per element of a field type; 0 marks an unknown type, which ValueAt and Valid refuse.
int TiffFieldSize(uint16_t type) {
    switch (type) {
        case kTiffByte:
        case kTiffAscii:
        case kTiffSByte:
        case kTiffUndefined: return 1;
        case kTiffShort:
        case kTiffSShort: return 2;
        case kTiffLong:
        case kTiffSLong:
        case kTiffFloat:
        case kTiffIfdType: return 4;
        case kTiffRational:
        case kTiffSRational:
        case kTiffDouble: return 8;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------------
// Entries

std::optional<size_t> TiffIfdEntry::ValueAt(uint32_t i) const {
    const uint64_t size = uint64_t(TiffFieldSize(Type));
    if (size == 0 || i >= Count) return std::nullopt;
    // Sums in 64 bits so a large offset plus i * size cannot wrap: offset 0xFFFFFFF0 plus 2 * 8
    // stays past the end and is refused.
    const uint64_t at = (IsInline() ? uint64_t(fieldPos_) : uint64_t(ValueOrOffset)) + uint64_t(i) * size;
    if (at + size > reader_->Size()) return std::nullopt;
    return size_t(at);
}

bool TiffIfdEntry::Valid() const {
    if (TiffFieldSize(Type) == 0) return false;
    const uint64_t start = IsInline() ? uint64_t(fieldPos_) : uint64_t(ValueOrOffset);
    return start + DataSize() <= reader_->Size();
}

uint32_t TiffIfdEntry::Value() const {
    if (Type != kTiffShort) return ValueOrOffset;
    // The value field was read as one 32-bit number in file order, and a SHORT fills its first two
    // bytes. In big-endian data the bytes 00 05 00 00 read as 0x00050000, and shifting right by 16
    // gives 5. In little-endian data those first bytes are the low half.
    return reader_->LittleEndian() ? ValueOrOffset & 0xFFFF : ValueOrOffset >> 16;
}

std::optional<uint32_t> TiffIfdEntry::Uint(uint32_t i) const {
    if (Type != kTiffByte && Type != kTiffShort && Type != kTiffLong && Type != kTiffIfdType) return std::nullopt;
    const std::optional<size_t> at = ValueAt(i);
    if (!at) return std::nullopt;
    switch (Type) {
        case kTiffByte: return reader_->Data()[*at];
        case kTiffShort: return reader_->U16At(*at);
        default: return reader_->U32At(*at);
    }
}

std::optional<int32_t> TiffIfdEntry::Int(uint32_t i) const {
    if (Type != kTiffSByte && Type != kTiffSShort && Type != kTiffSLong) return std::nullopt;
    const std::optional<size_t> at = ValueAt(i);
    if (!at) return std::nullopt;
    switch (Type) {
        case kTiffSByte: return int8_t(reader_->Data()[*at]);
        case kTiffSShort: return int16_t(reader_->U16At(*at));
        default: return int32_t(reader_->U32At(*at));
    }
}

std::optional<TiffRational> TiffIfdEntry::Rational(uint32_t i) const {
    if (Type != kTiffRational && Type != kTiffSRational) return std::nullopt;
    const std::optional<size_t> at = ValueAt(i);
    if (!at) return std::nullopt;
    // Both halves are read as unsigned; the signed type reinterprets them, so 0xFFFFFFFF becomes
    // -1.
    const uint32_t num = reader_->U32At(*at), den = reader_->U32At(*at + 4);
    if (Type == kTiffSRational) return TiffRational{int32_t(num), int32_t(den)};
    return TiffRational{num, den};
}

std::optional<double> TiffIfdEntry::Real(uint32_t i) const {
    switch (Type) {
        case kTiffByte:
        case kTiffShort:
        case kTiffLong:
        case kTiffIfdType: {
            const std::optional<uint32_t> v = Uint(i);
            return v ? std::optional<double>(*v) : std::nullopt;
        }
        case kTiffSByte:
        case kTiffSShort:
        case kTiffSLong: {
            const std::optional<int32_t> v = Int(i);
            return v ? std::optional<double>(*v) : std::nullopt;
        }
        case kTiffRational:
        case kTiffSRational: {
            const std::optional<TiffRational> r = Rational(i);
            // A zero denominator gives no value rather than an infinity or NaN.
            if (!r || r->Denominator == 0) return std::nullopt;
            return double(r->Numerator) / double(r->Denominator);
        }
        case kTiffFloat: {
            const std::optional<size_t> at = ValueAt(i);
            if (!at) return std::nullopt;
            return double(std::bit_cast<float>(reader_->U32At(*at)));
        }
        case kTiffDouble: {
            const std::optional<size_t> at = ValueAt(i);
            if (!at) return std::nullopt;
            const uint64_t first = reader_->U32At(*at), second = reader_->U32At(*at + 4);
            // The two 32-bit words are each read in file order. In little-endian data the second
            // word holds the high half of the double, so it is shifted up.
            return std::bit_cast<double>(reader_->LittleEndian() ? second << 32 | first : first << 32 | second);
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> TiffIfdEntry::String() const {
    if (Type != kTiffAscii || Count == 0) return std::nullopt;
    const std::span<const uint8_t> bytes = Data();
    // Data() is empty when the bytes run past the buffer, so this also refuses out-of-range
    // strings. The text stops at the first NUL, or takes all Count bytes if there is none.
    if (bytes.size() != Count) return std::nullopt;
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t(0)));
}

std::span<const uint8_t> TiffIfdEntry::Data() const {
    if (!Valid()) return {};
    const size_t start = IsInline() ? fieldPos_ : size_t(ValueOrOffset);
    return {reader_->Data() + start, size_t(DataSize())};
}

std::optional<uint32_t> TiffIfdEntry::SubIfdOffset(uint32_t i) const {
    if (Type != kTiffLong && Type != kTiffIfdType) return std::nullopt;
    return Uint(i);
}

const TiffIfdEntry* TiffIfd::Find(uint16_t tag) const {
    // With duplicate tags, the first entry in directory order wins.
    for (const TiffIfdEntry& e : Entries)
        if (e.Tag == tag) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Reader

uint16_t TiffDirectoryReader::U16At(size_t pos) const {
    // No bounds check: callers must make sure pos + 2 is at most the buffer size.
    const uint8_t* p = data_ + pos;
    return littleEndian_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

// No bounds check: callers must make sure pos + 4 is at most the buffer size.
uint32_t TiffDirectoryReader::U32At(size_t pos) const {
    const uint8_t* p = data_ + pos;
    if (littleEndian_) return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool TiffDirectoryReader::ReadHeader() {
    if (size_ < 8) return false;
    if (data_[0] == 'I' && data_[1] == 'I')
        littleEndian_ = true;
    else if (data_[0] == 'M' && data_[1] == 'M')
        littleEndian_ = false;
    else
        return false;
    // The magic number is stored here and not checked against anything.
    magic_ = U16At(2);
    firstIfd_ = U32At(4);
    return true;
}

std::optional<TiffIfd> TiffDirectoryReader::ReadIfd(uint32_t offset) const {
    // Offset 0 means there is no directory, so it is refused like an offset past the end.
    if (offset == 0 || offset >= size_) return std::nullopt;
    ByteCursor c(data_, size_);
    auto u16 = [&] { return littleEndian_ ? c.U16LE() : c.U16BE(); };
    auto u32 = [&] { return littleEndian_ ? c.U32LE() : c.U32BE(); };
    c.SeekTo(offset);
    TiffIfd ifd;
    ifd.Offset = offset;
    const uint16_t count = u16();
    // A lying count cannot reserve more entries than the buffer holds.
    ifd.Entries.reserve(std::min<size_t>(count, c.Left() / 12 + 1));
    // Stops at the first read past the end. The entries parsed before that point are kept.
    for (int i = 0; i < count && !c.Failed(); ++i) {
        TiffIfdEntry e;
        e.reader_ = this;
        e.Tag = u16();
        if (c.Failed()) break;
        e.Type = u16();
        e.Count = u32();
        e.fieldPos_ = c.Pos();
        e.ValueOrOffset = u32();
        ifd.Entries.push_back(e);
    }
    // A truncated directory gets NextOffset 0, so nothing tries to follow a link that was never
    // read.
    if (!c.Failed()) ifd.NextOffset = u32();
    ifd.Truncated = c.Failed();
    if (ifd.Truncated) ifd.NextOffset = 0;
    return ifd;
}

std::vector<uint32_t> TiffDirectoryReader::IfdChain(uint32_t first, size_t limit) const {
    std::vector<uint32_t> chain;
    std::unordered_set<uint32_t> seen;
    // Only the entry count and the link are read: following a long chain costs nothing per entry.
    for (uint32_t at = first; at != 0 && at < size_ && chain.size() < limit && seen.insert(at).second;) {
        chain.push_back(at);
        // Two bytes are needed to read the entry count.
        if (size_ - at < 2) break;
        // Each entry is 12 bytes after the 2-byte count. For 3 entries at offset 8, the link sits
        // at 8 + 2 + 36 = 46 and needs 50 bytes in the buffer. The sum is done in 64 bits so it
        // cannot wrap.
        const uint64_t link = uint64_t(at) + 2 + 12 * uint64_t(U16At(at));
        if (link + 4 > size_) break;
        at = U32At(size_t(link));
    }
    return chain;
}

}  // namespace tvx
