/*
 * Shared helpers for format readers and writers: turning an image and its mask by an orientation
 * code, palette and luminance lookups, resolution unit conversions, and building per-row palette
 * indices. TWorkingImage gives a writer a view of the source bitmap in the format it needs, making
 * a private copy only when the source is not already in an accepted format. OneBit builds on it
 * and on TwoColours to produce a 1-bit image, keeping the two actual colours when the picture has
 * exactly two.
 */
#include "io/formats/writer_helpers.h"

#include "image/img_mask.h"
#include "image/quantize/quantizer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tvx {

// Orientations 2 to 8 map each output pixel back to a source pixel; 5 to 8 swap width and height.
// Other values, and an empty image, leave the image and mask untouched.
void Orient(TImgBitmap& img, TImgMask* mask, int orientation) {
    if (orientation < 2 || orientation > 8 || img.IsEmpty()) return;
    const int w = img.Width(), h = img.Height();
    const bool swap = orientation >= 5;
    const int ow = swap ? h : w, oh = swap ? w : h;
    auto source = [&](int dx, int dy, int& sx, int& sy) {
        sx = dx, sy = dy;
        switch (orientation) {
            case 2: sx = w - 1 - dx; break;
            case 3: sx = w - 1 - dx, sy = h - 1 - dy; break;
            case 4: sy = h - 1 - dy; break;
            case 5: sx = dy, sy = dx; break;
            case 6: sx = dy, sy = h - 1 - dx; break;
            case 7: sx = w - 1 - dy, sy = h - 1 - dx; break;
            case 8: sx = w - 1 - dy, sy = dx; break;
            default: break;
        }
    };
    TImgBitmap out;
    out.SetMemoryThreshold(img.MemoryThreshold());
    out.Allocate(ow, oh, img.PixelFormat());
    // The palette is copied for every format, but its length is set only for px8p.
    for (int i = 0; i < img.PaletteLength(); ++i) out.SetPaletteEntry(i, img.PaletteEntry(i));
    if (img.PixelFormat() == px8p) out.SetPaletteLength(img.PaletteLength());
    // Whole bytes per pixel; 1-bit images take the SetBit/GetBit path instead.
    const int bpp = img.BitCount() / 8;
    for (int dy = 0; dy < oh; ++dy) {
        uint8_t* d = out.Scanline(dy);
        for (int dx = 0; dx < ow; ++dx) {
            int sx, sy;
            source(dx, dy, sx, sy);
            if (img.BitCount() == 1)
                out.SetBit(dx, dy, img.GetBit(sx, sy));
            else
                std::memcpy(d + size_t(dx) * bpp, img.Scanline(sy) + size_t(sx) * bpp, size_t(bpp));
        }
    }
    // The mask is turned with the same source mapping so it stays aligned with the image.
    out.TransferTo(img);
    if (mask) {
        auto turned = std::make_unique<TImgMask>(ow, oh, 8);
        for (int dy = 0; dy < oh; ++dy) {
            uint8_t* d = turned->RowAddress(dy);
            for (int dx = 0; dx < ow; ++dx) {
                int sx, sy;
                source(dx, dy, sx, sy);
                d[dx] = mask->RowAddress(sy)[sx];
            }
        }
        *mask = std::move(*turned);
    }
}

// Sum of absolute channel differences; ties keep the lowest index, and a count of 0 returns 0.
int NearestEntry(const TRGB* palette, int count, TRGB c) {
    int best = 0, bestD = INT_MAX;
    for (int i = 0; i < count; ++i) {
        const TRGB p = palette[i];
        const int d = std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
        if (d < bestD) best = i, bestD = d;
    }
    return best;
}

// Truncate defers to GrayOf; otherwise the GrayWeights sum is divided by 100 and rounded to the
// nearest integer.
int Luminance(TRGB c, LumaRule rule) {
    if (rule == LumaRule::Truncate) return GrayOf(c);
    const double weighted =
        double(GrayWeights.r) * c.r + double(GrayWeights.g) * c.g + double(GrayWeights.b) * c.b;
    return int(std::nearbyint(weighted / 100.0));
}

// Pixels per metre over 100 is per centimetre, times 2.54 per inch: 11811 gives 299.9994, which
// RoundEven turns into 300.
int32_t DpiFromPixelsPerMetre(double ppm) { return RoundEven(ppm / 100 * 2.54); }
int32_t PixelsPerMetreFromDpi(double dpi) { return RoundEven(dpi / 2.54 * 100); }

// Truncates toward zero rather than rounding, so 118.11 gives 299; NaN fails the first test and
// returns INT32_MIN, and values past either end are clamped.
int32_t DpiFromPixelsPerCentimetre(double v) {
    const double t = std::trunc(v * 2.54);
    if (!(t >= double(INT32_MIN))) return INT32_MIN;
    if (t > double(INT32_MAX)) return INT32_MAX;
    return int32_t(t);
}

namespace {

// The copy drops any alpha channel before conversion, and converts only if the format still
// differs.
std::unique_ptr<TImgBitmap> CopyAs(const TImgBitmap& src, TPixelFormat format) {
    auto copy = std::make_unique<TImgBitmap>();
    copy->SetMemoryThreshold(src.MemoryThreshold());
    copy->AssignImage(src);
    copy->RemoveAlphaChannel(false);
    if (copy->PixelFormat() != format) copy->SetPixelFormat(format);
    return copy;
}

}  // namespace

// True only for exactly two distinct colours, in order of first appearance; the scan stops at a
// third colour, and a single-colour image returns false. Rows are read as TRGB, so the image must
// be 24-bit RGB.
bool TwoColours(const TImgBitmap& img, TRGB& first, TRGB& second) {
    int found = 0;
    for (int y = 0; y < img.Height(); ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(img.Scanline(y));
        for (int x = 0; x < img.Width(); ++x) {
            const TRGB c = row[x];
            if (found >= 1 && c == first) continue;
            if (found >= 2 && c == second) continue;
            if (found == 0) {
                first = c;
                found = 1;
            } else if (found == 1) {
                second = c;
                found = 2;
            } else {
                return false;
            }
        }
    }
    return found == 2;
}

void TWorkingImage::ConvertTo(TPixelFormat format, std::initializer_list<TPixelFormat> alsoServes) {
    const TPixelFormat f = src_->PixelFormat();
    // No copy is made when the source already has the wanted format or one listed in alsoServes.
    if (f == format || std::find(alsoServes.begin(), alsoServes.end(), f) != alsoServes.end()) return;
    // The new copy is made before the one it is made from is let go.
    copy_ = CopyAs(*src_, format);
    src_ = copy_.get();
}

// dark and light stay black and white unless the image has exactly two colours; then the darker
// one becomes dark, with a tie keeping the first one found.
TWorkingImage TWorkingImage::OneBit(const TImgBitmap& bmp, TRGB& dark, TRGB& light, LumaRule rule) {
    TWorkingImage work(bmp);
    dark = TRGB{0, 0, 0};
    light = TRGB{255, 255, 255};
    if (bmp.PixelFormat() == px1g) return work;
    const TWorkingImage colours(bmp, px24RGB);
    TRGB c1, c2;
    if (!TwoColours(*colours, c1, c2)) {
        work.ConvertTo(px1g);
        return work;
    }
    if (Luminance(c2, rule) < Luminance(c1, rule)) std::swap(c1, c2);
    dark = c1;
    light = c2;
    const int w = bmp.Width(), h = bmp.Height();
    auto copy = std::make_unique<TImgBitmap>();
    copy->SetMemoryThreshold(bmp.MemoryThreshold());
    copy->Allocate(w, h, px1g);
    for (int y = 0; y < h; ++y) {
        const TRGB* px = reinterpret_cast<const TRGB*>(colours->Scanline(y));
        uint8_t* d = copy->Scanline(y);
        std::memset(d, 0, size_t(copy->RowLength()));
        for (int x = 0; x < w; ++x)
            if (px[x] != dark) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    work.copy_ = std::move(copy);
    work.src_ = work.copy_.get();
    return work;
}

// Palette images map each index through remap; otherwise each run of equal colours is looked up
// once, and a null quantizer or an index outside 0 to n - 1 gives 0. indices must hold at least
// the image width.
void IndexRow(const TImgBitmap& src, int y, const uint8_t* remap, const TImgQuantizer* quant, int n,
              std::vector<uint8_t>& indices) {
    const int w = src.Width();
    const uint8_t* row = src.Scanline(y);
    if (src.PixelFormat() == px8p) {
        for (int x = 0; x < w; ++x) indices[size_t(x)] = remap[row[x]];
        return;
    }
    const TRGB* px = reinterpret_cast<const TRGB*>(row);
    TRGB last{};
    int lastIdx = -1;
    for (int x = 0; x < w; ++x) {
        if (lastIdx < 0 || px[x] != last) {
            last = px[x];
            lastIdx = quant ? quant->MapColor(last) : 0;
            if (lastIdx < 0 || lastIdx >= n) lastIdx = 0;
        }
        indices[size_t(x)] = uint8_t(lastIdx);
    }
}

}  // namespace tvx
