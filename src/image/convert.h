#pragma once
// Pixel format conversions and the colour models behind them.
#include "image/img_bitmap.h"

namespace tvx {

// Converts src's pixels into dst, which is already allocated in the target format at src's size.
// Palette, threshold and quantizer rules apply; src may be converted in place to px24RGB on the way
// ("via px24RGB"). The alpha channel is not touched.
void ConvertPixels(TImgBitmap& src, TImgBitmap& dst);

// CMYK bytes (255-C, 255-M, 255-Y, 255-K) <-> colour.
void RGBToCMYK(TRGB c, uint8_t out[4]);
TRGB CMYKToRGB(const uint8_t in[4]);
// L*a*b* bytes (L*2.5, int8 a, int8 b) <-> colour.
void RGBToLab(TRGB c, uint8_t out[3]);
TRGB LabToRGB(const uint8_t in[3]);

// Mean-grey threshold of the 1-bit conversion (Y of the per-channel mean colour).
int ThresholdOf(const TImgBitmap& src);

}  // namespace tvx
