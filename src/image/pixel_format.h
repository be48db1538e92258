#pragma once
#include <cstdint>

namespace tvx {

// Codes are stored in files of ours and compared by value: keep the numbers.
enum TPixelFormat : uint8_t {
    pxNone = 0,
    px1g = 1,      // 8 px per byte, MSB leftmost, 1 = white
    px8p = 2,      // palette index
    px8g = 3,      // grey 0..255
    px16g = 4,     // grey 0..65535, little-endian
    px24RGB = 5,   // bytes B, G, R
    px32f = 6,     // float grey 0.0..1.0
    pxCMYK = 7,    // bytes 255-C, 255-M, 255-Y, 255-K
    pxRGB48 = 8,   // uint16 R, G, B (note: reverse of px24RGB)
    pxCIELab = 9,  // byte L, int8 a, int8 b
};

enum TLocation : uint8_t {
    locInMemory = 0,
    locTempFile = 1,
    locTBitmap = 2,  // system bitmaps are not used on this platform; treated as locInMemory
};

// Access flags used when temporary-file rows are mapped.
enum : uint8_t { accRead = 1, accWrite = 2, accReadWrite = 3 };

// One palette entry or one 8-bit colour, in the container's byte order.
struct TRGB {
    uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const TRGB& x, const TRGB& y) { return x.b == y.b && x.g == y.g && x.r == y.r; }
    friend bool operator!=(const TRGB& x, const TRGB& y) { return !(x == y); }
};
static_assert(sizeof(TRGB) == 3, "TRGB must be three packed bytes");

// Three 16-bit channels as stored in pxRGB48.
struct TRGB48 {
    uint16_t r = 0, g = 0, b = 0;
};
static_assert(sizeof(TRGB48) == 6, "TRGB48 must be six packed bytes");

// A platform colour value 0x00BBGGRR.
using TColor = uint32_t;
inline TRGB ColorToRGB(TColor c) { return TRGB{uint8_t((c >> 16) & 255), uint8_t((c >> 8) & 255), uint8_t(c & 255)}; }
inline TColor RGBToColor(TRGB c) { return TColor(c.r) | (TColor(c.g) << 8) | (TColor(c.b) << 16); }

// Bits per pixel and channels of each format.
int FormatBitCount(TPixelFormat f);
int FormatChannelCount(TPixelFormat f);
const char* FormatName(TPixelFormat f);

// ((w * bits + 31) div 32) * 4, the row length of every container and mask.
inline int64_t RowLengthFor(int64_t width, int bits) { return ((width * bits + 31) / 32) * 4; }

// Process-wide grey weights (per cent): grey = (R*21 + G*71 + B*8) div 100.
struct TGrayWeights {
    int r = 21, g = 71, b = 8;
};
extern TGrayWeights GrayWeights;
inline int GrayOf(int r, int g, int b) { return (r * GrayWeights.r + g * GrayWeights.g + b * GrayWeights.b) / 100; }
inline int GrayOf(TRGB c) { return GrayOf(c.r, c.g, c.b); }

struct TRect {
    int left = 0, top = 0, right = 0, bottom = 0;  // right/bottom exclusive
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

}  // namespace tvx
