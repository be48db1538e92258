/*
 * Captures up to kHeadBytes once, from a stream's current position or from a buffer. Further reads
 * go through ReadAt, which puts the stream back where it started.
 */
#include "io/sniff.h"

#include <algorithm>

#include "io/stream.h"

namespace tvx {

TSniff::TSniff(TStream& s) : s_(&s), start_(s.Position()) {
    const int64_t total = s.Size();
    size_ = total > start_ ? uint64_t(total - start_) : 0;
    total_ = uint64_t(std::max<int64_t>(total, 0));
    head_ = ReadAt(0, size_t(std::min<uint64_t>(size_, kHeadBytes)));
}

TSniff::TSniff(const uint8_t* data, size_t size) : data_(data), size_(size), total_(size) {
    head_.assign(data, data + std::min(size, kHeadBytes));
}

bool TSniff::ZeroTerminatedIs(const char* text, size_t width) const {
    const size_t n = std::strlen(text);
    // The terminator must lie inside the head: "abc" with width 8 is true only when byte 3 is
    // zero.
    return n < width && TextAt(0, text) && Holds(n + 1) && At(n) == 0;
}

std::vector<uint8_t> TSniff::ReadAt(uint64_t off, size_t n) {
    std::vector<uint8_t> out;
    if (off >= size_) return out;
    // Clips n to the bytes left; a short stream read shrinks the result.
    n = size_t(std::min<uint64_t>(n, size_ - off));
    if (data_) return std::vector<uint8_t>(data_ + off, data_ + off + n);
    out.resize(n);
    s_->Seek(start_ + int64_t(off));
    const int64_t got = s_->Read(out.data(), int64_t(n));
    out.resize(size_t(std::max<int64_t>(got, 0)));
    s_->Seek(start_);
    return out;
}

TStream* TSniff::Stream() {
    if (s_) s_->Seek(start_);
    return s_;
}

}  // namespace tvx
