/*
 * Converts pixel rows between the engine's formats, from 1-bit and palette through grey, 24-bit,
 * float, CMYK, 48-bit and Lab. ConvertPixels is the entry point. It copies equal formats as they
 * are. Where a pair has no direct rule, it first turns the source image itself into px24RGB and
 * calls itself again. A 1-bit target is set by a threshold taken from the mean colour of the whole
 * image. Every other pair goes to one converter per source format, which switches on the target.
 * Rows and widths are always the smaller of the two images', so a larger destination is filled
 * only as far as the source reaches.
 */
#include "image/convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/quantize/quantizer.h"

namespace tvx {

// Load16 and LoadF take the bytes as they lie in memory, so they yield the stored numbers only on
// a little-endian host; the build stops anywhere else.
static_assert(std::endian::native == std::endian::little, "16-bit and float samples are stored little-endian");

namespace {

// ---- sample access (memcpy keeps the unaligned/aliasing rules happy and compiles to plain loads) ----

inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline float LoadF(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void StoreF(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// Bits are packed most significant first: x = 10 reads byte 1 and shifts right by 7 - 2 = 5, the
// 0x20 bit.
inline int Bit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// trunc(v * scale), kept inside 0..max: a float grey outside 0.0..1.0 (or NaN) must not wrap.
inline int ScaleFloat(float v, double scale, int max) {
    double x = double(v) * scale;
    // The negated test sends NaN as well as negatives to 0.
    if (!(x > 0.0)) return 0;
    if (x >= double(max)) return max;
    return int(x);
}
// Truncates: 0.5 gives 127.5, stored as 127; 1.2 is held at 255.
inline uint8_t Float8(float v) { return uint8_t(ScaleFloat(v, 255.0, 255)); }
inline uint16_t Float16(float v) { return uint16_t(ScaleFloat(v, 65535.0, 65535)); }

// The weights sum to 257000, so 255 on all three gives 255 * 257000 / 1000 = 65535, the top of the
// 16-bit range; the largest product stays well inside int.
inline int Y16Of(int r, int g, int b) { return (r * 54484 + g * 183241 + b * 19275) / 1000; }
// The same weights on a 0..1 scale: white gives 1.0, black 0.0.
inline float YfOf(int r, int g, int b) { return float((r * 0.2126 + g * 0.7152 + b * 0.0722) / 255.0); }

// Writes the three samples in the order given; callers pass red first, so a 48-bit pixel is stored
// red, green, blue.
inline void Put48(uint8_t* d, uint16_t r, uint16_t g, uint16_t b) {
    Store16(d, r);
    Store16(d + 2, g);
    Store16(d + 4, b);
}

// Runs fn(srcRow, dstRow) over the rows both images have.
template <class Fn>
void ForRows(TImgBitmap& src, TImgBitmap& dst, Fn fn) {
    // Rows beyond the shorter image are not visited; each converter clips its width the same way.
    const int h = std::min(src.Height(), dst.Height());
    for (int y = 0; y < h; ++y) fn(static_cast<const uint8_t*>(src.Scanline(y)), dst.Scanline(y));
}

void SetGreyPalette(TImgBitmap& dst) {
    // Entry i is grey i, so a grey byte copied as an index keeps its shade; entries past the
    // destination's palette length are not set.
    const int n = std::min(dst.PaletteLength(), 256);
    for (int i = 0; i < n; ++i) dst.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
}

// One row of any format as 8-bit colours: the pixel view of the threshold rule.
using RowToColorFn = void (*)(const uint8_t* s, TRGB* out, int w, const TRGB* pal);

void RowFrom1g(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) {
        uint8_t v = Bit(s, x) ? 255 : 0;
        out[x] = TRGB{v, v, v};
    }
}
void RowFrom8p(const uint8_t* s, TRGB* out, int w, const TRGB* pal) {
    for (int x = 0; x < w; ++x) out[x] = pal[s[x]];
}
void RowFrom8g(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) out[x] = TRGB{s[x], s[x], s[x]};
}
void RowFrom16g(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) {
        // Keeps the high byte: 65535 gives 255, 32896 gives 128.
        uint8_t v = uint8_t(Load16(s + 2 * x) >> 8);
        out[x] = TRGB{v, v, v};
    }
}
// A 24-bit pixel has TRGB's three-byte layout, so the row copies straight in.
void RowFrom24(const uint8_t* s, TRGB* out, int w, const TRGB*) { std::memcpy(out, s, size_t(w) * 3); }
void RowFrom32f(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) {
        uint8_t v = Float8(LoadF(s + 4 * x));
        out[x] = TRGB{v, v, v};
    }
}
void RowFromCMYK(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) out[x] = CMYKToRGB(s + 4 * x);
}
void RowFrom48(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + 6 * x;
        // The samples are taken last first to match the brace order used for TRGB throughout this
        // file, where LabToRGB and CMYKToRGB also put blue first.
        out[x] = TRGB{uint8_t(Load16(p + 4) >> 8), uint8_t(Load16(p + 2) >> 8), uint8_t(Load16(p) >> 8)};
    }
}
void RowFromLab(const uint8_t* s, TRGB* out, int w, const TRGB*) {
    for (int x = 0; x < w; ++x) out[x] = LabToRGB(s + 3 * x);
}
// For pxNone and any format without a reader, the row reads as black.
void RowFromNone(const uint8_t*, TRGB* out, int w, const TRGB*) { std::fill(out, out + w, TRGB{}); }

RowToColorFn RowToColorFor(TPixelFormat f) {
    switch (f) {
        case px1g: return RowFrom1g;
        case px8p: return RowFrom8p;
        case px8g: return RowFrom8g;
        case px16g: return RowFrom16g;
        case px24RGB: return RowFrom24;
        case px32f: return RowFrom32f;
        case pxCMYK: return RowFromCMYK;
        case pxRGB48: return RowFrom48;
        case pxCIELab: return RowFromLab;
        default: return RowFromNone;
    }
}

// All 256 entries, black past PaletteLength, so any index byte is safe to look up.
std::vector<TRGB> FullPalette(const TImgBitmap& img) {
    std::vector<TRGB> pal(256);
    for (int i = 0; i < 256; ++i) pal[i] = img.PaletteEntry(i);
    return pal;
}

void CopySame(TImgBitmap& src, TImgBitmap& dst) {
    // A byte copy up to the shorter row; for px8p the palette goes with it, since the indices mean
    // nothing without it.
    const size_t n = size_t(std::min(src.RowLength(), dst.RowLength()));
    ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, n); });
    if (dst.PixelFormat() == px8p) {
        const int pn = std::min(src.PaletteLength(), dst.PaletteLength());
        for (int i = 0; i < pn; ++i) dst.SetPaletteEntry(i, src.PaletteEntry(i));
    }
}

// Threshold rule: 1 (white) where the pixel's Y reaches the Y of the mean colour.
void ToOneBit(TImgBitmap& src, TImgBitmap& dst) {
    // Already 1-bit: copied unchanged, with no threshold taken.
    if (src.PixelFormat() == px1g) {
        CopySame(src, dst);
        return;
    }
    // The threshold is taken from the whole image before any row is written, so the page has one
    // level.
    const int t = ThresholdOf(src);
    const int w = std::min(src.Width(), dst.Width());
    const std::vector<TRGB> pal = FullPalette(src);
    const RowToColorFn toColor = RowToColorFor(src.PixelFormat());
    std::vector<TRGB> colours(size_t(std::max(w, 1)));
    const size_t rowLen = size_t(dst.RowLength());
    ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
        toColor(s, colours.data(), w, pal.data());
        // The whole destination row is cleared first: the loop only sets bits, so bits past the
        // width stay 0.
        std::memset(d, 0, rowLen);
        for (int x = 0; x < w; ++x)
            if (GrayOf(colours[x]) >= t) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    });
}

// ---- one converter per source format; each switches on the target once ----

void From1g(TImgBitmap& src, TImgBitmap& dst) {
    // ConvertPixels sends every target here except px1g, which is thresholded, and CMYK and Lab,
    // which go through px24RGB.
    const int w = std::min(src.Width(), dst.Width());
    switch (dst.PixelFormat()) {
        case px8p:
            // Index 0 is black and 1 is white, so each bit becomes its own index.
            dst.SetPaletteEntry(0, TRGB{0, 0, 0});
            dst.SetPaletteEntry(1, TRGB{255, 255, 255});
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[x] = uint8_t(Bit(s, x));
            });
            break;
        case px8g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[x] = Bit(s, x) ? 255 : 0;
            });
            break;
        case px16g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) Store16(d + 2 * x, Bit(s, x) ? 65535 : 0);
            });
            break;
        case px24RGB:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) std::memset(d + 3 * x, Bit(s, x) ? 255 : 0, 3);
            });
            break;
        case px32f:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) StoreF(d + 4 * x, Bit(s, x) ? 1.0f : 0.0f);
            });
            break;
        case pxRGB48:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    uint16_t v = Bit(s, x) ? 65535 : 0;
                    Put48(d + 6 * x, v, v, v);
                }
            });
            break;
        default: break;
    }
}

void From8p(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    const std::vector<TRGB> pal = FullPalette(src);
    switch (dst.PixelFormat()) {
        case px8g: {
            uint8_t lut[256];
            // Each palette entry is converted once; the pixels then only look up their index.
            for (int i = 0; i < 256; ++i) lut[i] = uint8_t(GrayOf(pal[i]));
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[x] = lut[s[x]];
            });
            break;
        }
        case px16g: {
            uint16_t lut[256];
            for (int i = 0; i < 256; ++i) lut[i] = uint16_t(Y16Of(pal[i].r, pal[i].g, pal[i].b));
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) Store16(d + 2 * x, lut[s[x]]);
            });
            break;
        }
        case px24RGB:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, &pal[s[x]], 3);
            });
            break;
        case px32f: {
            float lut[256];
            for (int i = 0; i < 256; ++i) lut[i] = YfOf(pal[i].r, pal[i].g, pal[i].b);
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) StoreF(d + 4 * x, lut[s[x]]);
            });
            break;
        }
        case pxRGB48:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    const TRGB& c = pal[s[x]];
                    // Multiplying by 257 repeats the byte in both halves: 255 gives 65535, 128
                    // gives 32896.
                    Put48(d + 6 * x, uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257));
                }
            });
            break;
        default: break;
    }
}

void From8g(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    switch (dst.PixelFormat()) {
        case px8p: {
            // With a grey palette in place the grey bytes serve as indices, so the row copies
            // unchanged.
            SetGreyPalette(dst);
            const size_t n = size_t(w);
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, n); });
            break;
        }
        case px16g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) Store16(d + 2 * x, uint16_t(s[x] * 257));
            });
            break;
        case px24RGB:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
            });
            break;
        case px32f:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) StoreF(d + 4 * x, float(s[x] / 255.0));
            });
            break;
        case pxRGB48:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    uint16_t v = uint16_t(s[x] * 257);
                    Put48(d + 6 * x, v, v, v);
                }
            });
            break;
        default: break;
    }
}

void From16g(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    switch (dst.PixelFormat()) {
        case px8p:
            SetGreyPalette(dst);
            // Falls through: once the grey palette is set, px8p takes the same high bytes as px8g.
            [[fallthrough]];
        case px8g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[x] = uint8_t(Load16(s + 2 * x) >> 8);
            });
            break;
        case px24RGB:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = uint8_t(Load16(s + 2 * x) >> 8);
            });
            break;
        case px32f:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                // Dividing by 65535 maps the full 16-bit range onto 0.0..1.0.
                for (int x = 0; x < w; ++x) StoreF(d + 4 * x, float(Load16(s + 2 * x) / 65535.0));
            });
            break;
        case pxRGB48:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    uint16_t v = Load16(s + 2 * x);
                    Put48(d + 6 * x, v, v, v);
                }
            });
            break;
        default: break;
    }
}

// Palette reduction: the quantizer learns on the whole image, then every pixel is mapped.
void ReduceToPalette(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    // The requested size is held to 1..256, the indices a byte can carry.
    const int n = std::clamp(dst.PaletteSizeForReduction(), 1, 256);
    std::vector<TRGB> palette(256);
    for (int i = 0; i < 256; ++i) palette[i] = dst.PaletteEntry(i);  // unfilled entries stay as they were
    // The quantizer is built on the whole source with this buffer and size; the first n entries of
    // the buffer then become the destination's palette.
    TImgQuantizer q(src, palette.data(), n);
    for (int i = 0; i < n; ++i) dst.SetPaletteEntry(i, palette[i]);
    // MapColor depends on the colour alone, so a direct-mapped cache of recent answers saves repeated
    // searches without changing any index.
    constexpr size_t kCacheSize = 1 << 14;
    std::vector<uint32_t> cacheKey(kCacheSize, 0);
    std::vector<uint8_t> cacheIndex(kCacheSize, 0);
    ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = s + 3 * x;
            // The source is read as three bytes a pixel, since only From24 calls this. The +1
            // keeps every key non-zero, so no slot of the zero-filled cache matches any colour at
            // the start, black (key 1) included.
            const uint32_t key = ((uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]) + 1;
            // Multiplicative hashing: the product wraps to 32 bits, and the shift by 18 keeps its
            // top 14 bits, one of the 16384 slots.
            const size_t slot = size_t((key * 2654435761u) >> 18) & (kCacheSize - 1);
            // On a miss, or when the slot holds another colour, the quantizer is asked and the
            // slot is overwritten.
            if (cacheKey[slot] != key) {
                int index = q.MapColor(TRGB{p[0], p[1], p[2]});
                if (index < 0) index = 0;  // only the exact way answers -1, and only for absent colours
                cacheKey[slot] = key;
                cacheIndex[slot] = uint8_t(index);
            }
            d[x] = cacheIndex[slot];
        }
    });
}

void From24(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    switch (dst.PixelFormat()) {
        case px8p: ReduceToPalette(src, dst); break;
        case px8g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                // Bytes are passed last first because the grey helpers take red, green, blue, the
                // order of Y16Of's parameters, and a 24-bit pixel holds blue at offset 0.
                for (int x = 0; x < w; ++x) d[x] = uint8_t(GrayOf(s[3 * x + 2], s[3 * x + 1], s[3 * x]));
            });
            break;
        case px16g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) Store16(d + 2 * x, uint16_t(Y16Of(s[3 * x + 2], s[3 * x + 1], s[3 * x])));
            });
            break;
        case px32f:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) StoreF(d + 4 * x, YfOf(s[3 * x + 2], s[3 * x + 1], s[3 * x]));
            });
            break;
        case pxCMYK:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) RGBToCMYK(TRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}, d + 4 * x);
            });
            break;
        case pxRGB48:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x)
                    Put48(d + 6 * x, uint16_t(s[3 * x + 2] * 257), uint16_t(s[3 * x + 1] * 257), uint16_t(s[3 * x] * 257));
            });
            break;
        case pxCIELab:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) RGBToLab(TRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}, d + 3 * x);
            });
            break;
        default: break;
    }
}

void From32f(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    switch (dst.PixelFormat()) {
        case px8p:
            SetGreyPalette(dst);
            [[fallthrough]];
        case px8g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                // Float8 truncates and clamps: NaN and negatives give 0, and 1.0 and above give
                // 255.
                for (int x = 0; x < w; ++x) d[x] = Float8(LoadF(s + 4 * x));
            });
            break;
        case px16g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) Store16(d + 2 * x, Float16(LoadF(s + 4 * x)));
            });
            break;
        case px24RGB:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = Float8(LoadF(s + 4 * x));
            });
            break;
        case pxRGB48:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    uint16_t v = Float16(LoadF(s + 4 * x));
                    Put48(d + 6 * x, v, v, v);
                }
            });
            break;
        default: break;
    }
}

void From48(TImgBitmap& src, TImgBitmap& dst) {
    const int w = std::min(src.Width(), dst.Width());
    switch (dst.PixelFormat()) {
        case px8g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = s + 6 * x;
                    // Each 16-bit channel is cut to 8 bits by dividing by 256 before the 8-bit
                    // grey weights apply.
                    d[x] = uint8_t(GrayOf(Load16(p) / 256, Load16(p + 2) / 256, Load16(p + 4) / 256));
                }
            });
            break;
        case px16g:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = s + 6 * x;
                    // The weights sum to 1000, so equal channels keep their value: 65535 on all
                    // three stays 65535, and the largest sum, 65,535,000, fits in int.
                    Store16(d + 2 * x, uint16_t((Load16(p) * 212 + Load16(p + 2) * 713 + Load16(p + 4) * 75) / 1000));
                }
            });
            break;
        case px24RGB:
            // Treats the destination row as TRGB pixels, as RowFrom24 does, and reuses the 48-bit
            // row reader.
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) { RowFrom48(s, reinterpret_cast<TRGB*>(d), w, nullptr); });
            break;
        case px32f:
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = s + 6 * x;
                    // Each channel is brought to the 8-bit scale by /256, then to 0..1 by /255:
                    // 32768 on all three gives 128 / 255, about 0.502.
                    double v = (Load16(p) * 0.2126 / 256 + Load16(p + 2) * 0.7152 / 256 + Load16(p + 4) * 0.0722 / 256) / 255;
                    StoreF(d + 4 * x, float(v));
                }
            });
            break;
        default: break;
    }
}

}  // namespace

void ConvertPixels(TImgBitmap& src, TImgBitmap& dst) {
    const TPixelFormat sf = src.PixelFormat(), df = dst.PixelFormat();
    // A format-less or empty image on either side leaves dst as it was.
    if (sf == pxNone || df == pxNone || src.IsEmpty() || dst.IsEmpty()) return;
    if (sf == df) {
        CopySame(src, dst);
        return;
    }
    // Formats without a direct rule to the target pass through px24RGB first.
    bool via24 = false;
    switch (sf) {
        case px1g:
        case px8p:
        case px8g:
        case px16g:
        // Grey, palette and 1-bit sources have direct rules to every target but CMYK and Lab.
        case px32f: via24 = df == pxCMYK || df == pxCIELab; break;
        // 48-bit colour also has no direct rule to the 1-bit and palette targets.
        case pxRGB48: via24 = df == px1g || df == px8p || df == pxCMYK || df == pxCIELab; break;
        case pxCMYK:
        // CMYK and Lab convert directly to px24RGB only.
        case pxCIELab: via24 = df != px24RGB; break;
        default: break;
    }
    if (via24) {
        // The caller's src itself becomes px24RGB, and if that change does not take, nothing is
        // written to dst. The second call has sf == px24RGB, which never needs this step, so the
        // recursion goes one level deep.
        src.SetPixelFormat(px24RGB);
        if (src.PixelFormat() == px24RGB) ConvertPixels(src, dst);
        return;
    }
    // Any source still here, px24RGB included, is thresholded into 1-bit.
    if (df == px1g) {
        ToOneBit(src, dst);
        return;
    }
    switch (sf) {
        case px1g: From1g(src, dst); break;
        case px8p: From8p(src, dst); break;
        case px8g: From8g(src, dst); break;
        case px16g: From16g(src, dst); break;
        case px24RGB: From24(src, dst); break;
        case px32f: From32f(src, dst); break;
        case pxRGB48: From48(src, dst); break;
        case pxCMYK: {  // to px24RGB only; every other target went through px24RGB above
            const int w = std::min(src.Width(), dst.Width());
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) { RowFromCMYK(s, reinterpret_cast<TRGB*>(d), w, nullptr); });
            break;
        }
        case pxCIELab: {
            const int w = std::min(src.Width(), dst.Width());
            ForRows(src, dst, [&](const uint8_t* s, uint8_t* d) { RowFromLab(s, reinterpret_cast<TRGB*>(d), w, nullptr); });
            break;
        }
        default: break;
    }
}

int ThresholdOf(const TImgBitmap& src) {
    const int w = src.Width(), h = src.Height();
    // Each row's sum is divided by w and the total by h below, so both must be non-zero past this
    // check.
    if (src.IsEmpty() || src.PixelFormat() == pxNone) return 0;
    const std::vector<TRGB> pal = FullPalette(src);
    const RowToColorFn toColor = RowToColorFor(src.PixelFormat());
    std::vector<TRGB> colours(static_cast<size_t>(w));
    int64_t sumR = 0, sumG = 0, sumB = 0;
    for (int y = 0; y < h; ++y) {
        toColor(src.Scanline(y), colours.data(), w, pal.data());
        int64_t r = 0, g = 0, b = 0;
        for (int x = 0; x < w; ++x) {
            r += colours[x].r;
            g += colours[x].g;
            b += colours[x].b;
        }
        // Each row's mean is truncated before it is added, and the mean of the row means is
        // truncated again: a row of reds 0, 0, 255, 255 adds 127.
        sumR += r / w;
        sumG += g / w;
        sumB += b / w;
    }
    // Held to 1..255: a threshold of 0 would make every pixel white, so an all-black page (or a black
    // page with a few white dots, whose mean rounds down to 0) would turn white.
    return std::clamp(GrayOf(int(sumR / h), int(sumG / h), int(sumB / h)), 1, 255);
}

void RGBToCMYK(TRGB c, uint8_t out[4]) {
    // k is the brightest channel. Each channel is stored scaled so that k maps to 255, with k
    // itself in the fourth byte. Black would divide by zero, so k becomes 1 and the channels stay
    // 0.
    int k = std::max({c.r, c.g, c.b});
    if (k == 0) k = 1;
    out[0] = uint8_t(c.r * 255 / k);
    out[1] = uint8_t(c.g * 255 / k);
    out[2] = uint8_t(c.b * 255 / k);
    out[3] = uint8_t(k);
}

TRGB CMYKToRGB(const uint8_t in[4]) {
    // Rescales each stored channel by k / 255, truncating: r 100, g 50, b 0 is stored as 255, 127,
    // 0, 100 and reads back as 100, 49, 0. in[0] holds red, so it goes last in the braces.
    return TRGB{uint8_t(in[2] * in[3] / 255), uint8_t(in[1] * in[3] / 255), uint8_t(in[0] * in[3] / 255)};
}

namespace {
// The linear value depends on the byte alone: one table, the same numbers as the formula.
struct LinearTable {
    double v[256];
    LinearTable() {
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            // Below 0.03928 the curve is the straight segment c / 12.92; above it, the 2.4 power.
            v[i] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
    }
};
double LinearOf(uint8_t v) {
    // Built once, on first use; C++ initialises a function-local static only once, even when
    // threads race for it.
    static const LinearTable table;
    return table.v[v];
}
// Cube root above 0.008856, a straight line below it.
double LabF(double t) { return t > 0.008856 ? std::pow(t, 1.0 / 3.0) : 7.787 * t + 16.0 / 116.0; }
double LabFInverse(double f) {
    double f3 = f * f * f;
    // Undoes LabF: it cubes when the cube passes the same 0.008856 limit, and otherwise inverts
    // the straight line.
    return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
}
uint8_t GammaByte(double c) {
    c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.41666666667) - 0.055;
    // nearbyint rounds half to even under the default rounding mode; the negated test sends NaN
    // and negatives to 0.
    double v = std::nearbyint(c * 255.0);
    if (!(v > 0.0)) return 0;
    return v >= 255.0 ? 255 : uint8_t(v);
}
int TruncClamp(double v, int lo, int hi) {
    if (!(v > lo)) return lo;  // also NaN
    if (v >= hi) return hi;
    // int() truncates toward zero, so -3.7 becomes -3.
    return int(v);
}
}  // namespace

void RGBToLab(TRGB c, uint8_t out[3]) {
    const double r = LinearOf(c.r), g = LinearOf(c.g), b = LinearOf(c.b);
    // Each sum is divided by what white gives on that axis, near enough, so white lands close to 1
    // on X, Y and Z alike.
    const double X = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
    const double Y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
    const double Z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
    const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
    // Below Y = 0.008856, lightness is linear in Y.
    const double L = Y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * Y;
    const double A = 500.0 * (fx - fy);
    const double B = 200.0 * (fy - fz);
    // L runs 0..100 and is stored times 2.5, so white (L 100) is byte 250; a and b are truncated,
    // clamped to -128..127 and stored as signed bytes.
    out[0] = uint8_t(TruncClamp(L * 2.5, 0, 255));
    out[1] = uint8_t(int8_t(TruncClamp(A, -128, 127)));
    out[2] = uint8_t(int8_t(TruncClamp(B, -128, 127)));
}

TRGB LabToRGB(const uint8_t in[3]) {
    const double fy = (in[0] * 0.39215686275 + 16.0) / 116.0;
    // The a and b bytes are read back as signed values.
    const double fx = fy + int8_t(in[1]) / 500.0;
    const double fz = fy - int8_t(in[2]) / 200.0;
    const double Y = LabFInverse(fy);
    const double X = LabFInverse(fx) * 0.95047;
    const double Z = LabFInverse(fz) * 1.08883;
    const double r = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    const double g = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    const double b = 0.0557 * X - 0.204 * Y + 1.057 * Z;
    // Blue comes first in the braces, as throughout this file.
    return TRGB{GammaByte(b), GammaByte(g), GammaByte(r)};
}

}  // namespace tvx
