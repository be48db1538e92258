#pragma once
// Pieces the format files share: palette lookup, brightness, resolution units, working copies in
// another format and the two-colour 1-bit reduction.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/numeric.h"
#include "image/img_bitmap.h"

namespace tvx {

class TImgQuantizer;

// Index of the palette entry nearest to c by the sum of the channel differences (the first of equals).
int NearestEntry(const TRGB* palette, int count, TRGB c);

// Brightness of a colour by the grey weights: GIF's two-colour rule rounds to nearest, everything else
// truncates (GrayOf).
enum class LumaRule { Truncate, Round };
int Luminance(TRGB c, LumaRule rule);

// Resolution units. Files that count pixels per metre (BMP, PNG) round half to even both ways; a
// per-centimetre value (JFIF, EXIF) becomes dots per inch by truncation, held to 32 bits.
int32_t DpiFromPixelsPerMetre(double ppm);
int32_t PixelsPerMetreFromDpi(double dpi);
int32_t DpiFromPixelsPerCentimetre(double v);

class TImgMask;

// Turns the image (and its mask, when given) by an EXIF/TIFF orientation 2..8 (the stored picture as
// seen mirrored or turned); other values leave it as it is.
void Orient(TImgBitmap& img, TImgMask* mask, int orientation);

// A copy of src's pixels (no alpha: the writers read it from the original) in the given format, kept in
// memory or a temporary file by src's own threshold.
std::unique_ptr<TImgBitmap> CopyAs(const TImgBitmap& src, TPixelFormat format);

// The two colours of a px24RGB image that has exactly two, else false.
bool TwoColours(const TImgBitmap& img, TRGB& first, TRGB& second);

// A px1g copy for a 1-bit file. An image of exactly two colours keeps them apart: bit 0 marks the
// darker by Luminance under `rule` (equal brightness: the first met), and dark/light receive the two
// colours. Any other image goes through the 1-bit conversion, with dark/light black and white.
std::unique_ptr<TImgBitmap> OneBitCopy(const TImgBitmap& bmp, TRGB& dark, TRGB& light,
                                       LumaRule rule = LumaRule::Truncate);

// Palette indices (below n) of row y: a px8p source's own through remap, a colour source's from the
// quantizer (0 without one), asked once per run of equal colours.
void IndexRow(const TImgBitmap& src, int y, const uint8_t* remap, const TImgQuantizer* quant, int n,
              std::vector<uint8_t>& indices);

}  // namespace tvx
