#pragma once
// Shared by the I/O tests: hand-built BMP files, small images, and the reference decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "test_util.h"

namespace tvx::test {

inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) | (uint32_t(v[at + 1]) << 8) | (uint32_t(v[at + 2]) << 16) | (uint32_t(v[at + 3]) << 24);
}
inline uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | (v[at + 1] << 8)); }

// A BMP file put together field by field, so a test can state exactly what the file says.
struct BmpFields {
    uint32_t headerSize = 40;  // 12 writes a core header
    int32_t width = 1, height = 1;
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    int32_t xres = 0, yres = 0;
    uint32_t colorsUsed = 0;
    uint32_t colorsImportant = 0;
    std::vector<TRGB> palette;     // written as is (3 bytes per entry for a core header, else 4)
    std::vector<uint32_t> masks;   // 40-byte header: right after it (before the palette); longer: at byte 40
    std::vector<uint8_t> pixels;   // the pixel data exactly as in the file
    bool zeroOffset = false;       // leave the pixel data offset 0
    int64_t fileSizeField = -1;    // -1: the real size
};

inline std::vector<uint8_t> MakeBmp(const BmpFields& b) {
    std::vector<uint8_t> hdr;
    Put32(hdr, b.headerSize);
    if (b.headerSize == 12) {
        Put16(hdr, uint32_t(b.width));
        Put16(hdr, uint32_t(b.height));
        Put16(hdr, 1);
        Put16(hdr, b.bits);
    } else {
        Put32(hdr, uint32_t(b.width));
        Put32(hdr, uint32_t(b.height));
        Put16(hdr, 1);
        Put16(hdr, b.bits);
        Put32(hdr, b.compression);
        Put32(hdr, b.imageSize);
        Put32(hdr, uint32_t(b.xres));
        Put32(hdr, uint32_t(b.yres));
        Put32(hdr, b.colorsUsed);
        Put32(hdr, b.colorsImportant);
        for (uint32_t m : b.headerSize >= 52 ? b.masks : std::vector<uint32_t>{}) Put32(hdr, m);
        hdr.resize(b.headerSize, 0);
    }
    if (b.headerSize == 40)
        for (uint32_t m : b.masks) Put32(hdr, m);
    for (const TRGB& c : b.palette) {
        hdr.insert(hdr.end(), {c.b, c.g, c.r});
        if (b.headerSize != 12) hdr.push_back(0);
    }
    std::vector<uint8_t> f = {'B', 'M'};
    const uint32_t total = uint32_t(14 + hdr.size() + b.pixels.size());
    Put32(f, b.fileSizeField < 0 ? total : uint32_t(b.fileSizeField));
    Put32(f, 0);
    Put32(f, b.zeroOffset ? 0 : uint32_t(14 + hdr.size()));
    f.insert(f.end(), hdr.begin(), hdr.end());
    f.insert(f.end(), b.pixels.begin(), b.pixels.end());
    return f;
}

// Colour of a pixel of any format, as (r, g, b) for readable failures.
struct RGBv {
    int r, g, b;
    bool operator==(const RGBv&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const RGBv& c) {
    return o << "(" << c.r << "," << c.g << "," << c.b << ")";
}
inline RGBv ColorAt(const TImgBitmap& bmp, int x, int y) {
    TRGB c = bmp.GetPixelColor(x, y);
    return {c.r, c.g, c.b};
}
inline TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// A px24RGB image whose pixel (x, y) is f(x, y).
template <class F>
void FillRGB(TImgBitmap& bmp, int w, int h, F f) {
    bmp.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetRGB(x, y, f(x, y));
}

// --- reference decoders -------------------------------------------------------------------------------

// Decodes a file to RGB bytes (3 per pixel, rows top-down) with ImageMagick or Pillow.
inline std::vector<uint8_t> DecodeWithImageMagick(const std::string& file, int& status) {
    return RunCapture("/usr/bin/convert " + Quote(file) + " -depth 8 rgb:- 2>/dev/null", status);
}
inline std::vector<uint8_t> DecodeWithPillow(const std::string& file, int& status) {
    return RunCapture("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                      "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" " +
                          Quote(file) + " 2>/dev/null",
                      status);
}

// Decodes several files in one Pillow process (its start-up dominates); "" entries mark failures.
inline std::vector<std::vector<uint8_t>> DecodeAllWithPillow(const std::vector<std::string>& files, int& status) {
    std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                      "for f in sys.argv[1:]: Image.open(f).convert('RGB').save(f + '.ppm')\" ";
    for (const auto& f : files) cmd += " " + Quote(f);
    RunCapture(cmd + " 2>/dev/null", status);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : files) {
        // Pillow's binary PPM: "P6\n<w> <h>\n255\n" then the pixels.
        auto ppm = ReadAll(f + ".ppm");
        size_t pos = 0;
        for (int fields = 0; fields < 4 && pos < ppm.size(); ++pos)
            if (ppm[pos] == '\n' || ppm[pos] == ' ') ++fields;
        out.emplace_back(ppm.begin() + long(std::min(pos, ppm.size())), ppm.end());
    }
    return out;
}

// Alpha of a pixel; 255 where the image has no alpha channel.
inline uint8_t AlphaAt(const TImgBitmap& bmp, int x, int y) {
    const TImgBitmap* a = bmp.AlphaChannelIfAny();
    return a ? a->GetByte(x, y) : 255;
}

// The image as RGB or RGBA bytes, rows top-down, as the reference decoders print them.
inline std::vector<uint8_t> PixelBytes(const TImgBitmap& bmp, bool withAlpha) {
    std::vector<uint8_t> out;
    out.reserve(size_t(bmp.Width()) * bmp.Height() * (withAlpha ? 4 : 3));
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) {
            TRGB c = bmp.GetPixelColor(x, y);
            out.insert(out.end(), {c.r, c.g, c.b});
            if (withAlpha) out.push_back(AlphaAt(bmp, x, y));
        }
    return out;
}
inline std::vector<uint8_t> RgbBytes(const TImgBitmap& bmp) { return PixelBytes(bmp, false); }
inline std::vector<uint8_t> RgbaBytes(const TImgBitmap& bmp) { return PixelBytes(bmp, true); }

}  // namespace tvx::test
