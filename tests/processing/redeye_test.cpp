// Red-eye removal: the per-pixel test and attenuation.
#include <gtest/gtest.h>

#include "image/img_bitmap.h"
#include "processing/img_proc.h"

namespace tvx {
namespace {

TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

TEST(RedEye, WorkedPixels) {
    struct Case {
        TRGB in, out;
    };
    const Case cases[] = {
        {Rgb(255, 0, 0), Rgb(0, 0, 0)},          // gb 1, q 0, f 0.5: redness 127.5, m 0
        {Rgb(128, 128, 128), Rgb(128, 128, 128)},  // redness 0.5: unchanged
        {Rgb(200, 60, 60), Rgb(15, 46, 32)},     // w = 0.275^2
        {Rgb(100, 0, 200), Rgb(93, 0, 193)},     // G <= 1: q = B, f limited to 1.5
        {Rgb(0, 0, 0), Rgb(0, 0, 0)},
        {Rgb(70, 50, 50), Rgb(70, 50, 50)},      // redness exactly 0.7: not changed
    };
    TImgBitmap img(int(std::size(cases)), 2, px24RGB);
    for (int x = 0; x < img.Width(); ++x) {
        img.SetRGB(x, 0, cases[x].in);
        img.SetRGB(x, 1, cases[x].in);
    }
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.RemoveRedEyes();
    for (int x = 0; x < img.Width(); ++x) {
        EXPECT_EQ(img.GetRGB(x, 0), cases[x].out) << "case " << x;
        EXPECT_EQ(img.GetRGB(x, 1), cases[x].out) << "case " << x;
    }
    EXPECT_EQ(proc.UndoCaption(0), "RemoveRedEyes");
}

TEST(RedEye, PalettedImageIsConvertedFirst) {
    TImgBitmap img(2, 2, px8p);
    img.SetPaletteEntry(0, Rgb(255, 0, 0));
    img.Fill(0);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.RemoveRedEyes();
    ASSERT_EQ(img.PixelFormat(), px24RGB);
    EXPECT_EQ(img.GetRGB(1, 1), Rgb(0, 0, 0));
}

}  // namespace
}  // namespace tvx
