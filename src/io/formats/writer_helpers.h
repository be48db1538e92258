#pragma once
// Pieces the format files share: palette lookup, brightness, resolution units, working copies in
// another format (TWorkingImage) and the two-colour 1-bit reduction.
#include <cstdint>
#include <initializer_list>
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

// The two colours of a px24RGB image that has exactly two, else false.
bool TwoColours(const TImgBitmap& img, TRGB& first, TRGB& second);

// The image a writer reads its rows from: the container itself when its format serves, else a copy in
// one that does, held here. A save must leave the caller's picture as it was, and a large picture is not
// copied for nothing. A copy has no alpha (the writers read it from the container) and stays in memory
// or goes to a temporary file by the container's own threshold. Used like a pointer: src->Scanline(y),
// *src.
class TWorkingImage {
public:
    TWorkingImage() = default;
    // The container as it is.
    explicit TWorkingImage(const TImgBitmap& bmp) : src_(&bmp) {}
    // bmp itself when its format is `format` or one of `alsoServes`, else its copy in `format`.
    TWorkingImage(const TImgBitmap& bmp, TPixelFormat format, std::initializer_list<TPixelFormat> alsoServes = {})
        : src_(&bmp) {
        ConvertTo(format, alsoServes);
    }
    // For a 1-bit file: bmp itself when it is px1g (dark and light are then black and white), else a px1g
    // copy. An image of exactly two colours keeps them apart: bit 0 marks the darker by Luminance under
    // `rule` (equal brightness: the first met), and dark/light receive the two colours. Any other image
    // goes through the 1-bit conversion, with dark/light black and white.
    static TWorkingImage OneBit(const TImgBitmap& bmp, TRGB& dark, TRGB& light, LumaRule rule = LumaRule::Truncate);

    // Goes on from the image held now (the container or a copy) to its copy in `format`, unless its
    // format is `format` or one of `alsoServes`.
    void ConvertTo(TPixelFormat format, std::initializer_list<TPixelFormat> alsoServes = {});

    const TImgBitmap& operator*() const { return *src_; }
    const TImgBitmap* operator->() const { return src_; }
    const TImgBitmap* get() const { return src_; }

private:
    const TImgBitmap* src_ = nullptr;
    std::unique_ptr<TImgBitmap> copy_;  // what src_ points at when the container did not serve
};

// Palette indices (below n) of row y: a px8p source's own through remap, a colour source's from the
// quantizer (0 without one), asked once per run of equal colours.
void IndexRow(const TImgBitmap& src, int y, const uint8_t* remap, const TImgQuantizer* quant, int n,
              std::vector<uint8_t>& indices);

}  // namespace tvx
