#pragma once
// Per-pixel selection (1-bit) or coverage/transparency (8-bit), bottom-up rows, with a bounding box
// of the set pixels kept up to date by the setters.
#include <cstdint>
#include <vector>

namespace tvx {

class TImgBitmap;

class TImgMask {
public:
    static constexpr int kEmptyLeft = 2147483647;

    TImgMask() = default;
    TImgMask(int width, int height, int bits) { Allocate(width, height, bits); }

    void Allocate(int width, int height, int bits);
    void Free();
    void Resize(int width, int height);
    void Fill(uint8_t value);
    void Clear();
    void SetPixel(int x, int y, int value);
    void SetSpan(int value, int x1, int y, int x2);
    int GetPixel(int x, int y) const;
    bool IsPointInside(int x, int y) const { return GetPixel(x, y) != 0; }
    bool IsEmpty() const { return left_ == kEmptyLeft; }
    void RecomputeBounds();
    void RecomputeFull();
    uint8_t* RowAddress(int y);
    const uint8_t* RowAddress(int y) const;
    // Writes boxCopy (the operation's result on the bounding box) back into dest through the mask.
    void CopyMasked(TImgBitmap& dest, const TImgBitmap& boxCopy) const;
    // Mask of a px1g (1-bit) or px8g (8-bit) container, rows copied, full from its Full flag.
    void FromBitmap(const TImgBitmap& src);

    int Width() const { return width_; }
    int Height() const { return height_; }
    int Bits() const { return bits_; }
    int RowLength() const { return rowLength_; }
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Right() const { return right_; }
    int Bottom() const { return bottom_; }
    bool Full() const { return full_; }
    void SetFull(bool v) { full_ = v; }

private:
    void EmptyBox() { left_ = top_ = kEmptyLeft; right_ = bottom_ = 0; }
    int width_ = 0, height_ = 0, bits_ = 0, rowLength_ = 0;
    std::vector<uint8_t> data_;
    int left_ = kEmptyLeft, top_ = kEmptyLeft, right_ = 0, bottom_ = 0;
    bool full_ = false;
};

}  // namespace tvx
