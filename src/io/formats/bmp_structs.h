#pragma once
// On-disk structures of BMP files, private to the BMP reader and writer. All fields are little-endian.
#include <cstdint>

namespace tvx {

// "BM", file size, two reserved words, offset of the pixel data from the start of this header.
constexpr int kBmpFileHeaderSize = 14;

// Information header sizes. The core header (OS/2 1.x) has 16-bit sizes and 3-byte palette entries;
// every other header starts with the 40 bytes of the Windows 3 header. Headers of 52 bytes or more
// (52, 56, 108 and 124 from the later Windows versions, 64 from OS/2 2.x) have the red, green and blue
// bit-field masks at bytes 40 to 51, and those of 56 bytes or more the alpha mask at 52 to 55; a 40-byte
// header is followed by its masks (three, or four for alpha bit fields), and the palette comes after them.
constexpr int kBmpCoreHeaderSize = 12;
constexpr int kBmpInfoHeaderSize = 40;
constexpr int kBmpOs2HeaderSize = 64;
constexpr int kBmpMinHeaderSize = 16;
constexpr int kBmpMasksInHeaderSize = 52;
constexpr int kBmpAlphaMaskInHeaderSize = 56;
// The reader keeps this much of a longer header and skips the rest.
constexpr int kBmpHeldHeaderBytes = 64;

enum BmpCompressionCode : uint32_t {
    bmpNone = 0,
    bmpRle8 = 1,
    bmpRle4 = 2,
    bmpBitFields = 3,
    bmpJpeg = 4,  // the pixel data is a whole JPEG stream (also OS/2 run-length coded 24-bit pixels)
    bmpPng = 5,   // the pixel data is a whole PNG stream
    bmpAlphaBitFields = 6,  // bit fields with an alpha mask beside the colour masks
};

// BmpVersion values of the parameter record.
enum BmpVersionCode : int32_t {
    bmpVersionOther = 0,
    bmpVersionWindows3 = 1,
    bmpVersionOs2Core = 2,
    bmpVersionOs2 = 3,
};

// What the reader takes from the file header and whichever information header follows it.
struct BmpHeader {
    uint32_t fileSize = 0;
    uint32_t dataOffset = 0;  // 0: the pixel data follows the palette (and the masks)
    uint32_t headerSize = 0;
    int64_t width = 0;
    int64_t height = 0;  // made positive; topDown keeps what the sign said
    bool topDown = false;
    int bits = 0;
    uint32_t compression = bmpNone;
    uint32_t imageSize = 0;
    int32_t xres = 0, yres = 0;  // pixels per metre
    uint32_t colorsUsed = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha; read only for bit-field compression

    bool BitFields() const { return compression == bmpBitFields || compression == bmpAlphaBitFields; }
};

}  // namespace tvx
