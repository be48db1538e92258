#pragma once
// The bytes a content test looks at: the first bytes of a stream (or of a buffer), the total size, and a
// bounded way to read a little further, because a few tests (an icon directory, a first TIFF directory)
// have to look past the head. Offsets count from where identification began, so data embedded at an
// offset is read as it would be on its own; sizes compared are the whole stream's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tvx {

class TStream;

class TSniff {
public:
    // Every fixed test looks at most this far (the DCX page table is the longest: 4 + 1024 x 4 bytes).
    static constexpr size_t kHeadBytes = 8192;
    // The stream from its position; the position is where it was after every read.
    explicit TSniff(TStream& s);
    // A buffer already in memory (the image embedded in another file's data).
    TSniff(const uint8_t* data, size_t size);

    // The stream's whole size, counted from its start wherever identification began (the size the
    // identification rows compare); the bytes there are to look at are Available().
    uint64_t Size() const { return total_; }
    uint64_t Available() const { return size_; }
    const std::vector<uint8_t>& Head() const { return head_; }
    bool Holds(size_t n) const { return head_.size() >= n; }
    uint8_t At(size_t i) const { return i < head_.size() ? head_[i] : 0; }
    uint16_t U16LE(size_t i) const { return uint16_t(At(i) | At(i + 1) << 8); }
    uint16_t U16BE(size_t i) const { return uint16_t(At(i) << 8 | At(i + 1)); }
    uint32_t U32LE(size_t i) const { return uint32_t(U16LE(i)) | uint32_t(U16LE(i + 2)) << 16; }
    uint32_t U32BE(size_t i) const { return uint32_t(U16BE(i)) << 16 | uint32_t(U16BE(i + 2)); }
    // The bytes at i are exactly these (all of them inside the data).
    bool BytesAre(size_t i, const void* bytes, size_t n) const {
        return Holds(i + n) && std::memcmp(head_.data() + i, bytes, n) == 0;
    }
    bool TextAt(size_t i, const char* text) const { return BytesAre(i, text, std::strlen(text)); }
    // The first `width` bytes read as a zero-terminated string equal text (shorter than width).
    bool ZeroTerminatedIs(const char* text, size_t width) const;
    // Up to n bytes at offset off (fewer at the end of the data).
    std::vector<uint8_t> ReadAt(uint64_t off, size_t n);
    // The stream at the position identification began (nullptr for a buffer): for tests that read it
    // themselves, such as an external format's try function.
    TStream* Stream();

private:
    TStream* s_ = nullptr;
    const uint8_t* data_ = nullptr;  // the buffer form
    int64_t start_ = 0;
    uint64_t size_ = 0;   // bytes from where identification began
    uint64_t total_ = 0;
    std::vector<uint8_t> head_;
};

}  // namespace tvx
