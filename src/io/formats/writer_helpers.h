#pragma once
// Pieces the writers share: working copies in another format and the two-colour 1-bit reduction.
#include <cstdint>
#include <memory>

#include "image/img_bitmap.h"

namespace tvx {

// Rounds to nearest with halves to even (the default floating-point rounding mode), clamped to 32 bits.
int32_t RoundEven(double v);

// A copy of src's pixels (no alpha: the writers read it from the original) in the given format.
std::unique_ptr<TImgBitmap> CopyAs(const TImgBitmap& src, TPixelFormat format);

// The two colours of a px24RGB image that has exactly two, else false.
bool TwoColours(const TImgBitmap& img, TRGB& first, TRGB& second);

// A px1g copy for a 1-bit file. An image of exactly two colours keeps them apart: bit 0 marks the
// darker by grey (equal brightness: the first met), and dark/light receive the two colours. Any other
// image goes through the 1-bit conversion, with dark/light black and white.
std::unique_ptr<TImgBitmap> OneBitCopy(const TImgBitmap& bmp, TRGB& dark, TRGB& light);

}  // namespace tvx
