#pragma once
// TIFF directories (IFDs) read from bytes held in memory: the header, one IFD's entries, the chain of
// IFDs, and typed access to an entry's values. The EXIF block of a JPEG and a TIFF file are both such a
// structure. Every offset counts from the first byte of the buffer (the "II"/"MM" of the header), and
// nothing is read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvx {

// Field types of an IFD entry; the number is what the entry's type field holds.
enum TiffFieldType : uint16_t {
    kTiffByte = 1,
    kTiffAscii = 2,
    kTiffShort = 3,
    kTiffLong = 4,
    kTiffRational = 5,
    kTiffSByte = 6,
    kTiffUndefined = 7,
    kTiffSShort = 8,
    kTiffSLong = 9,
    kTiffSRational = 10,
    kTiffFloat = 11,
    kTiffDouble = 12,
    kTiffIfdType = 13,  // a LONG that points at a sub-IFD
};

// Bytes per value of a field type; 0 for a number that is no field type.
int TiffFieldSize(uint16_t type);

struct TiffRational {
    int64_t Numerator = 0, Denominator = 0;
};

class TiffDirectoryReader;

// One 12-byte entry of an IFD. Values of 4 bytes or less in all lie in the value field itself; larger
// ones lie at the offset the field holds. Typed access gives nothing for a value of another type, an
// index beyond the count, or bytes that would run past the buffer. The entry reads through the reader
// that made it: it is valid as long as that reader and its buffer are.
class TiffIfdEntry {
public:
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    uint32_t ValueOrOffset = 0;  // the value field as one 32-bit number in the file's byte order

    // Count values of the type in bytes (0 for an unknown type).
    uint64_t DataSize() const { return uint64_t(Count) * uint64_t(TiffFieldSize(Type)); }
    bool IsInline() const { return DataSize() <= 4; }
    // A known type whose values lie wholly inside the buffer.
    bool Valid() const;

    // The tag's one value taken from the value field, whatever the count: a SHORT from the field's
    // first two bytes in file order, any other type as the whole 32-bit field.
    uint32_t Value() const;
    // Value i of a BYTE, SHORT, LONG or IFD entry.
    std::optional<uint32_t> Uint(uint32_t i) const;
    // Value i of an SBYTE, SSHORT or SLONG entry.
    std::optional<int32_t> Int(uint32_t i) const;
    // Value i of a RATIONAL or SRATIONAL entry (the denominator may be 0).
    std::optional<TiffRational> Rational(uint32_t i) const;
    // Value i of any numeric entry as a number; a rational with denominator 0 gives nothing.
    std::optional<double> Real(uint32_t i) const;
    // An ASCII entry's text up to its first zero byte; nothing when the count is 0.
    std::optional<std::string> String() const;
    // The raw bytes of the values (empty when not Valid).
    std::span<const uint8_t> Data() const;
    // Value i of a LONG or IFD entry that points at another IFD.
    std::optional<uint32_t> SubIfdOffset(uint32_t i) const;

private:
    friend class TiffDirectoryReader;
    // The buffer position of value i, or nothing when it does not lie wholly inside the buffer.
    std::optional<size_t> ValueAt(uint32_t i) const;

    const TiffDirectoryReader* reader_ = nullptr;
    size_t fieldPos_ = 0;  // where the value field lies in the buffer
};

struct TiffIfd {
    uint32_t Offset = 0;
    std::vector<TiffIfdEntry> Entries;
    uint32_t NextOffset = 0;  // 0: the last IFD of its chain
    // The buffer ends inside the IFD: the entries stop at the cut and NextOffset is 0. The entry the cut
    // falls in is kept with the fields it has whole and the rest read as zero.
    bool Truncated = false;

    // The first entry with the tag, or nullptr.
    const TiffIfdEntry* Find(uint16_t tag) const;
};

class TiffDirectoryReader {
public:
    TiffDirectoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Reads the 8-byte header: the byte order ("II" little-endian, "MM" big-endian), the magic number
    // and the first IFD's offset. False when the buffer is shorter or the byte-order mark is neither;
    // the magic number is left for the caller to judge (TIFF files carry 42).
    bool ReadHeader();
    bool LittleEndian() const { return littleEndian_; }
    uint16_t Magic() const { return magic_; }
    uint32_t FirstIfdOffset() const { return firstIfd_; }

    // The IFD at offset; nothing for offset 0 (no IFD) or an offset at or past the end of the buffer.
    std::optional<TiffIfd> ReadIfd(uint32_t offset) const;
    // The offsets of the IFDs from first along their next-IFD links (each one ReadIfd reads), at most
    // limit of them. The walk ends at a link of 0, after a truncated IFD, and at an offset past the end
    // of the buffer or met before (a loop).
    std::vector<uint32_t> IfdChain(uint32_t first, size_t limit = 65536) const;

    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    friend class TiffIfdEntry;
    // Fields in the file's byte order; the caller has checked that they lie inside the buffer.
    uint16_t U16At(size_t pos) const;
    uint32_t U32At(size_t pos) const;

    const uint8_t* data_;
    size_t size_;
    bool littleEndian_ = true;
    uint16_t magic_ = 0;
    uint32_t firstIfd_ = 0;
};

}  // namespace tvx
