/*
 * Holds a 1-bit or 8-bit mask whose rows are stored bottom-up in one byte vector, plus a bounding
 * box of non-zero pixels and a Full flag. Allocate, Resize and Free manage the storage; the pixel
 * setters write values and keep Full up to date, and SetPixel also grows the box. RecomputeBounds
 * and RecomputeFull rebuild the box and the flag by scanning every pixel. CopyMasked uses the box
 * as the place of a source image in destination coordinates and copies or blends through the mask.
 * FromBitmap builds a mask from a px1g or px8g image.
 */
#include "image/img_mask.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "common/error.h"
#include "image/img_bitmap.h"

namespace tvx {

namespace {
// One-bit rows put pixel 0 in the most significant bit of byte 0: x = 10 reads byte 1, bit 5
// counted from the low end.
inline bool BitAt(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void PutBit(uint8_t* row, int x, bool v) {
    const uint8_t m = uint8_t(0x80 >> (x & 7));
    row[x >> 3] = v ? (row[x >> 3] | m) : (row[x >> 3] & ~m);
}
}  // namespace

// The depth is checked before anything is freed, so a bad depth leaves the current mask untouched.
// A zero or negative size leaves the mask empty but keeps the new depth, which Resize needs later.
void TImgMask::Allocate(int width, int height, int bits) {
    if (bits != 1 && bits != 8) throw Error("TImgMask: depth must be 1 or 8 bits, not " + std::to_string(bits));
    Free();
    EmptyBox();
    full_ = false;
    bits_ = bits;
    if (width <= 0 || height <= 0) return;
    const int64_t rowLen = RowLengthFor(width, bits);
    // Row length is kept as an int, so a width whose row would not fit an int is rejected.
    if (rowLen > INT_MAX)
        throw Error("Mask too large: " + std::to_string(width) + " x " + std::to_string(height));
    data_.assign(size_t(rowLen) * size_t(height), 0);
    width_ = width;
    height_ = height;
    rowLength_ = int(rowLen);
}

void TImgMask::Free() {
    data_.clear();
    data_.shrink_to_fit();
    width_ = height_ = bits_ = rowLength_ = 0;
}

// Row 0 is the top of the mask but the last row in memory: with height 4, row 0 starts at 3 *
// rowLength_.
uint8_t* TImgMask::RowAddress(int y) { return data_.data() + size_t(height_ - 1 - y) * size_t(rowLength_); }
const uint8_t* TImgMask::RowAddress(int y) const {
    return data_.data() + size_t(height_ - 1 - y) * size_t(rowLength_);
}

void TImgMask::Resize(int width, int height) {
    if (bits_ == 0) return;  // never allocated: there is no depth to keep
    std::vector<uint8_t> old;
    // The old pixels are moved aside first and put back if the new size is rejected, so a failed
    // Resize keeps the old data.
    old.swap(data_);
    const int oldH = height_, oldLen = rowLength_;
    if (width <= 0 || height <= 0) {
        width_ = height_ = rowLength_ = 0;
    } else {
        const int64_t rowLen = RowLengthFor(width, bits_);
        if (rowLen > INT_MAX) {
            data_.swap(old);
            throw Error("Mask too large: " + std::to_string(width) + " x " + std::to_string(height));
        }
        data_.assign(size_t(rowLen) * size_t(height), 0);
        width_ = width;
        height_ = height;
        rowLength_ = int(rowLen);
        // Top-left content is kept: each top-relative row copies the shorter of the two row
        // lengths, and new area is zero.
        const size_t len = size_t(std::min(oldLen, rowLength_));
        const int rows = std::min(oldH, height_);
        for (int y = 0; y < rows; ++y)
            std::memcpy(RowAddress(y), old.data() + size_t(oldH - 1 - y) * size_t(oldLen), len);
    }
    if (left_ < right_) {
        left_ = std::min(left_, width - 1);
        right_ = std::min(right_, width - 1);
        top_ = std::min(top_, height - 1);
        bottom_ = std::min(bottom_, height - 1);
    }
}

void TImgMask::Fill(uint8_t value) {
    if (!data_.empty()) std::memset(data_.data(), value, data_.size());
    // For 8-bit masks Full holds only when every byte is 255.
    full_ = bits_ == 1 ? true : value == 255;
}

// Fill leaves the box alone, so Clear empties it itself.
void TImgMask::Clear() {
    Fill(0);
    EmptyBox();
}

void TImgMask::SetPixel(int x, int y, int value) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    // Only non-zero values grow the box. Clearing a pixel never shrinks it, so the box may be
    // larger than the set pixels until RecomputeBounds runs.
    if (value != 0) {
        left_ = std::min(left_, x);
        top_ = std::min(top_, y);
        right_ = std::max(right_, x);
        bottom_ = std::max(bottom_, y);
        left_ = std::clamp(left_, 0, width_ - 1);
        right_ = std::clamp(right_, 0, width_ - 1);
        top_ = std::clamp(top_, 0, height_ - 1);
        bottom_ = std::clamp(bottom_, 0, height_ - 1);
    }
    if (full_ && bits_ == 8 && value != 255) full_ = false;
    uint8_t* row = RowAddress(y);
    if (bits_ == 1)
        PutBit(row, x, value != 0);
    else
        row[x] = uint8_t(value);
}

// Unlike SetPixel, the box is not grown here, an out-of-range y is clamped to the nearest edge
// row, and a 1-bit span is set only for value 1.
void TImgMask::SetSpan(int value, int x1, int y, int x2) {
    if (data_.empty()) return;
    x1 = std::max(x1, 0);
    x2 = std::min(x2, width_ - 1);
    y = std::clamp(y, 0, height_ - 1);
    if (x1 > x2) return;
    if (full_ && bits_ == 8 && value != 255) full_ = false;
    uint8_t* row = RowAddress(y);
    if (bits_ == 1) {
        for (int x = x1; x <= x2; ++x) PutBit(row, x, value == 1);
    } else {
        std::memset(row + x1, uint8_t(value), size_t(x2 - x1 + 1));
    }
}

int TImgMask::GetPixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const uint8_t* row = RowAddress(y);
    return bits_ == 1 ? int(BitAt(row, x)) : int(row[x]);
}

void TImgMask::RecomputeBounds() {
    EmptyBox();
    for (int y = 0; y < height_; ++y) {
        const uint8_t* row = RowAddress(y);
        for (int x = 0; x < width_; ++x) {
            if (bits_ == 1 ? BitAt(row, x) : row[x] != 0) {
                left_ = std::min(left_, x);
                top_ = std::min(top_, y);
                right_ = std::max(right_, x);
                bottom_ = std::max(bottom_, y);
            }
        }
    }
}

// Stops at the first pixel that is not set. A mask with no rows ends with Full true.
void TImgMask::RecomputeFull() {
    for (int y = 0; y < height_; ++y) {
        const uint8_t* row = RowAddress(y);
        for (int x = 0; x < width_; ++x) {
            if (bits_ == 1 ? !BitAt(row, x) : row[x] != 255) {
                full_ = false;
                return;
            }
        }
    }
    full_ = true;
}

void TImgMask::CopyMasked(TImgBitmap& dest, const TImgBitmap& src) const {
    // The box also places src: src pixel (0,0) lands on mask and destination pixel (left_, top_).
    if (IsEmpty() || right_ < left_ || bottom_ < top_ || dest.IsEmpty() || src.IsEmpty()) return;
    const TPixelFormat df = dest.PixelFormat(), sf = src.PixelFormat();
    if (df != sf) return;
    // Only the part of the box that lies in the mask, the destination and the box copy is written.
    const int x1 = std::max(left_, 0), y1 = std::max(top_, 0);
    const int x2 = std::min({right_, width_ - 1, dest.Width() - 1, left_ + src.Width() - 1});
    const int y2 = std::min({bottom_, height_ - 1, dest.Height() - 1, top_ + src.Height() - 1});
    if (x1 > x2 || y1 > y2) return;
    // bpp is 0 for px1g, which only takes the bit paths.
    const int bpp = dest.BitCount() / 8;
    for (int y = y1; y <= y2; ++y) {
        const uint8_t* m = RowAddress(y);
        uint8_t* d = dest.Scanline(y);
        const uint8_t* s = src.Scanline(y - top_);
        for (int x = x1; x <= x2; ++x) {
            const int sx = x - left_;
            if (bits_ == 1) {
                if (!BitAt(m, x)) continue;
                if (df == px1g)
                    PutBit(d, x, BitAt(s, sx));
                else
                    std::memcpy(d + size_t(x) * size_t(bpp), s + size_t(sx) * size_t(bpp), size_t(bpp));
                continue;
            }
            const int mv = m[x];
            switch (df) {
                case px24RGB: {
                    // mv * 1024 >> 18 equals mv / 256, the same blend as the grey case: dest 100,
                    // src 200, mv 128 gives 100 + (100 * 128 >> 8) = 150. mv 255 gives 199, so an
                    // 8-bit mask never reaches the source value exactly.
                    const int32_t m1024 = mv * 1024;
                    uint8_t* dp = d + size_t(x) * 3;
                    const uint8_t* sp = s + size_t(sx) * 3;
                    for (int c = 0; c < 3; ++c) dp[c] = uint8_t(dp[c] + (((int32_t(sp[c]) - dp[c]) * m1024) >> 18));
                    break;
                }
                case px8g:
                case px8p: d[x] = uint8_t(d[x] + (((int(s[sx]) - d[x]) * mv) >> 8)); break;
                case px1g:
                    if (mv != 0) PutBit(d, x, BitAt(s, sx));
                    break;
                // An 8-bit mask sends every pixel here, so formats other than these four return on
                // the first pixel and nothing is written.
                default: return;  // no 8-bit rule for this format
            }
        }
    }
}

void TImgMask::FromBitmap(const TImgBitmap& src) {
    const TPixelFormat f = src.PixelFormat();
    // Any other format leaves the mask freed with an empty box and Full cleared.
    if (f != px1g && f != px8g) {
        Free();
        EmptyBox();
        full_ = false;
        return;
    }
    Allocate(src.Width(), src.Height(), f == px1g ? 1 : 8);
    if (!data_.empty() && !src.IsEmpty()) {
        const size_t len = size_t(std::min(rowLength_, src.RowLength()));
        for (int y = 0; y < height_; ++y) std::memcpy(RowAddress(y), src.Scanline(y), len);
    }
    // Full is taken from the image rather than recomputed, while the box is rebuilt by a full
    // scan.
    full_ = src.Full();
    RecomputeBounds();
}

}  // namespace tvx
