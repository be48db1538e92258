#pragma once
// Test images for the batch and command-line tests, written with our own BMP writer.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "image/img_bitmap.h"
#include "io/img_io.h"

namespace tvx::test {

// A 24-bit image whose every pixel differs from its neighbours and from other seeds' images.
inline void FillPattern(TImgBitmap& img, int seed) {
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x)
            img.SetRGB(x, y, TRGB{uint8_t(x * 37 + seed * 11), uint8_t(y * 53 + seed * 29), uint8_t(x * y + seed * 7)});
}

inline void SaveImage(TImgBitmap& img, const std::string& name) {
    TImgIO io;
    io.SetAttachedImgBitmap(&img);
    io.SaveToFile(name);
    if (io.Aborting) throw std::runtime_error("could not write test image " + name + ": " + io.AbortReason);
}

inline void MakeBmp(const std::string& name, int w, int h, int seed) {
    TImgBitmap img(w, h, px24RGB);
    FillPattern(img, seed);
    SaveImage(img, name);
}

inline void LoadImage(const std::string& name, TImgBitmap& img) {
    TImgIO io;
    io.SetAttachedImgBitmap(&img);
    io.LoadFromFile(name);
    if (io.Aborting) throw std::runtime_error("could not read " + name + ": " + io.AbortReason);
}

}  // namespace tvx::test
