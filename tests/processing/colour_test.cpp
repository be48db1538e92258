// Colour operations and the previews dialog's "Contrast" and "RGB" pages.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "processing/dialog_pages.h"
#include "processing/img_proc.h"

namespace tvx {
namespace {

TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// 256 x 2 grey ramp: column i holds (i, i, i). Grey pixels pass the saturation step unchanged, so the
// ramp reads the brightness/contrast table directly.
TImgBitmap& Ramp(TImgBitmap& img) {
    img.Allocate(256, 2, px24RGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 256; ++x) img.SetRGB(x, y, Rgb(x, x, x));
    return img;
}

std::vector<int> RampRed(TImgBitmap& img) {
    std::vector<int> out;
    for (int x = 0; x < 256; ++x) out.push_back(img.GetRGB(x, 1).r);
    return out;
}

TEST(ColourAdjust, ContrastTables) {
    struct Case {
        int brightness, contrast;
        std::vector<std::pair<int, int>> points;  // (input, output)
    };
    const Case cases[] = {
        // 100 is taken as 99: a near step at the pivot 170.
        {0, 100, {{0, 0}, {167, 0}, {168, 43}, {169, 106}, {170, 170}, {171, 234}, {172, 255}, {255, 255}}},
        {0, -100, {{0, 170}, {100, 170}, {255, 170}}},
        // Far out of range: the factor is about -5.4e15, so the curve is inverted around 170.
        {0, 300, {{0, 255}, {169, 255}, {170, 170}, {171, 0}, {255, 0}}},
        // gain 512: L[j] = T[2j - 1], L[0] = T[0].
        {100, 0, {{0, 0}, {1, 1}, {2, 3}, {100, 199}, {127, 253}, {128, 255}, {255, 255}}},
        // gain 0: v = 256 div 256 = 1 for every j, so everything becomes T[1].
        {-100, 0, {{0, 1}, {1, 1}, {255, 1}}},
        {0, 0, {{0, 0}, {77, 77}, {255, 255}}},
    };
    for (const Case& c : cases) {
        TImgBitmap img;
        TImgProc proc;
        proc.SetAttachedImgBitmap(&Ramp(img));
        proc.AdjustBrightnessContrastSaturation(c.brightness, c.contrast, 0);
        const std::vector<int> red = RampRed(img);
        for (auto [in, out] : c.points)
            EXPECT_EQ(red[size_t(in)], out) << "b " << c.brightness << " c " << c.contrast << " at " << in;
    }
}

TEST(ColourAdjust, SaturationTables) {
    struct Case {
        int saturation;
        TRGB in, out;
    };
    const Case cases[] = {
        {-100, Rgb(10, 20, 60), Rgb(30, 30, 30)},  // sgain 0: the three-channel mean
        {-100, Rgb(0, 0, 0), Rgb(0, 0, 0)},
        {100, Rgb(100, 50, 30), Rgb(140, 40, 0)},  // S[i] = 2i + 2, D = -(m div 3) - 2
        // sgain -256: the unsigned shift wraps S[i] to 65535 - i, a reflection around the mean.
        {-200, Rgb(100, 50, 30), Rgb(20, 70, 90)},
        {0, Rgb(1, 254, 128), Rgb(1, 254, 128)},
    };
    for (const Case& c : cases) {
        TImgBitmap img(2, 2, px24RGB);
        img.Fill(RGBToColor(c.in));
        TImgProc proc;
        proc.SetAttachedImgBitmap(&img);
        proc.AdjustBrightnessContrastSaturation(0, 0, c.saturation);
        EXPECT_EQ(img.GetRGB(1, 1), c.out) << "saturation " << c.saturation;
    }
}

TEST(ColourAdjust, ZeroLeavesEveryPixelAndExtremesAreDefined) {
    TImgBitmap img(17, 9, px24RGB);
    std::mt19937 rng(5);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 17; ++x) img.SetRGB(x, y, Rgb(rng() & 255, rng() & 255, rng() & 255));
    TImgBitmap before;
    before.Assign(img);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    std::vector<int> progress;
    proc.OnProgress = [&](TImgProc*, int p) { progress.push_back(p); };
    proc.AdjustBrightnessContrastSaturation(0, 0, 0);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 17; ++x) ASSERT_EQ(img.GetRGB(x, y), before.GetRGB(x, y));
    EXPECT_EQ(proc.UndoCaption(0), "AdjustBrightnessContrastSaturation");
    // Trunc(y / height * 100) per row, then the finish notification.
    EXPECT_EQ(progress, (std::vector<int>{0, 11, 22, 33, 44, 55, 66, 77, 88, 100}));

    // Nothing overflows on the most extreme arguments (checked under the sanitizers).
    proc.AdjustBrightnessContrastSaturation(INT_MAX, INT_MIN, INT_MAX);
    proc.AdjustBrightnessContrastSaturation(INT_MIN, INT_MAX, INT_MIN);
}

TEST(ColourIntensity, TablesClampAndCaptionCarriesTheValues) {
    TImgBitmap img(3, 2, px24RGB);
    img.Fill(RGBToColor(Rgb(10, 100, 250)));
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.IntensityRGBall(300, -101, 5);
    EXPECT_EQ(img.GetRGB(2, 1), Rgb(255, 0, 255));
    EXPECT_EQ(proc.UndoCaption(0), "IntensityRGBall 300,-101,5");
    proc.IntensityRGBall(INT_MIN, INT_MAX, 0);
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(0, 255, 255));
}

TEST(ColourGray, PrimariesAndOtherFormats) {
    TImgBitmap img(3, 2, px24RGB);
    img.Fill(0);
    img.SetRGB(0, 0, Rgb(255, 0, 0));
    img.SetRGB(1, 0, Rgb(0, 255, 0));
    img.SetRGB(2, 0, Rgb(0, 0, 255));
    img.SetRGB(0, 1, Rgb(255, 255, 255));
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    proc.ConvertToGray();
    EXPECT_EQ(img.PixelFormat(), px24RGB);
    EXPECT_EQ(img.GetRGB(0, 0), Rgb(53, 53, 53));
    EXPECT_EQ(img.GetRGB(1, 0), Rgb(181, 181, 181));
    EXPECT_EQ(img.GetRGB(2, 0), Rgb(20, 20, 20));
    EXPECT_EQ(img.GetRGB(0, 1), Rgb(255, 255, 255));
    EXPECT_EQ(proc.UndoCaption(0), "ConvertToGray");

    // Other formats are neither converted nor changed, but the snapshot and the finish still happen.
    TImgBitmap grey(2, 2, px8g);
    grey.Fill(0);
    grey.SetByte(1, 1, 200);
    proc.SetAttachedImgBitmap(&grey);
    int finished = 0;
    proc.OnFinishWork = [&](TImgProc*) { ++finished; };
    proc.ConvertToGray();
    EXPECT_EQ(grey.PixelFormat(), px8g);
    EXPECT_EQ(grey.GetByte(1, 1), 200);
    EXPECT_EQ(proc.UndoImage(0)->PixelFormat(), px8g);
    EXPECT_EQ(finished, 1);
}

TEST(ColourContrastPage, PivotsAreMeansOfRowMeans) {
    TImgBitmap img(3, 2, px24RGB);
    const int red[2][3] = {{10, 20, 31}, {0, 0, 1}};  // row means 20 and 0 (integer), so 10
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) img.SetRGB(x, y, Rgb(red[y][x], 50, 255));
    const TChannelPivots p = ContrastPagePivots(img);
    EXPECT_EQ(p.r, 10);
    EXPECT_EQ(p.g, 50);
    EXPECT_EQ(p.b, 255);

    TImgBitmap bits(4, 2, px1g);
    bits.Fill(0);
    bits.SetBit(0, 0, true);  // row means 63 and 0
    EXPECT_EQ(ContrastPagePivots(bits).r, 31);
    EXPECT_EQ(ContrastPagePivots(bits).b, 31);

    TImgBitmap empty;
    EXPECT_EQ(ContrastPagePivots(empty).g, 128);
}

TEST(ColourContrastPage, FactorScalesTheDistanceFromEachChannelsPivot) {
    EXPECT_EQ(ContrastPageFactor(10), 131072);
    EXPECT_EQ(ContrastPageFactor(100), 720896);
    EXPECT_EQ(ContrastPageFactor(-100), 0);
    EXPECT_EQ(ContrastPageFactor(-1), 58982);
    EXPECT_EQ(ContrastPageFactor(1000), 720896);  // the slider's range

    struct Case {
        int cs, bs;
        TRGB out;
    };
    // Pixel (110, 95, 60) with pivots (100, 100, 50).
    const Case cases[] = {
        {10, 0, Rgb(120, 90, 70)},   // distances doubled
        {100, 0, Rgb(210, 45, 160)}, // times 11
        {-100, 0, Rgb(100, 100, 50)},
        {-1, 0, Rgb(108, 96, 58)},   // kc 58982: 10 * kc div 65536 is 8, -5 * kc gives -4
        {10, -30, Rgb(90, 60, 40)},  // then the brightness
    };
    for (const Case& c : cases) {
        TImgBitmap img(2, 1, px24RGB);
        img.Fill(RGBToColor(Rgb(110, 95, 60)));
        std::vector<int> progress;
        ContrastPageApply(img, TChannelPivots{100, 100, 50}, c.cs, c.bs, [&](int p) { progress.push_back(p); });
        EXPECT_EQ(img.GetRGB(1, 0), c.out) << "cs " << c.cs << " bs " << c.bs;
        EXPECT_EQ(progress, (std::vector<int>{200, 200}));  // one row, two passes
    }
}

TEST(ColourRGBPage, MapsLikeIntensityWithinTheSliderRange) {
    TImgBitmap img(2, 2, px24RGB);
    img.Fill(RGBToColor(Rgb(10, 100, 200)));
    RGBPageApply(img, 20, -1000, 1000);
    EXPECT_EQ(img.GetRGB(1, 1), Rgb(30, 0, 255));
}

TEST(ColourDialogResult, PreviewSourceAndWriteBackWithUndo) {
    TImgBitmap img(1, 1, px8g);
    img.Fill(9);
    TImgProc proc;
    proc.SetAttachedImgBitmap(&img);
    TImgBitmap source;
    EXPECT_FALSE(PreparePreviewSource(proc, source));  // 1 x 1: no dialog
    img.Allocate(1, 5, px8g);
    img.Fill(9);
    ASSERT_TRUE(PreparePreviewSource(proc, source));  // 1 x 5 opens
    EXPECT_EQ(source.PixelFormat(), px24RGB);
    EXPECT_EQ(source.Height(), 5);
    EXPECT_EQ(source.GetRGB(0, 4), Rgb(9, 9, 9));

    // A result of another size (a rotated copy) replaces the image whole.
    TImgBitmap big(3, 2, px24RGB);
    big.Fill(RGBToColor(Rgb(1, 2, 3)));
    img.Allocate(2, 2, px8g);
    img.Fill(9);
    ASSERT_TRUE(ApplyDialogResult(proc, big, kContrastPageCaption));
    EXPECT_EQ(img.PixelFormat(), px24RGB);
    EXPECT_EQ(img.Width(), 3);
    EXPECT_EQ(img.GetRGB(2, 1), Rgb(1, 2, 3));
    EXPECT_EQ(proc.UndoCaption(0), "Contrast/Brightness");
    EXPECT_EQ(proc.UndoImage(0)->PixelFormat(), px8g);
}

class MaskView : public IImgProcView {
public:
    TImgBitmap bmp;
    TImgMask mask;
    TImgBitmap* ViewBitmap() override { return &bmp; }
    TImgMask* SelectionMask() override { return &mask; }
    bool HasSelection() override { return true; }
    void Refresh() override {}
    void ImageChanged() override {}
    TColor Background() override { return 0; }
    void SetBackground(TColor) override {}
};

TEST(ColourDialogResult, SelectionIsWrittenBackThroughTheMask) {
    MaskView view;
    view.bmp.Allocate(4, 4, px24RGB);
    view.bmp.Fill(0);
    view.mask.Allocate(4, 4, 1);
    view.mask.SetPixel(1, 1, 1);
    view.mask.SetPixel(2, 2, 1);
    TImgProc proc;
    proc.SetAttachedImgView(&view);
    TImgBitmap source;
    ASSERT_TRUE(PreparePreviewSource(proc, source));
    ASSERT_EQ(source.Width(), 2);
    RGBPageApply(source, 50, 0, 0);
    ASSERT_TRUE(ApplyDialogResult(proc, source, kRGBPageCaption));
    EXPECT_EQ(view.bmp.GetRGB(1, 1), Rgb(50, 0, 0));
    EXPECT_EQ(view.bmp.GetRGB(2, 2), Rgb(50, 0, 0));
    EXPECT_EQ(view.bmp.GetRGB(2, 1), Rgb(0, 0, 0));  // in the box, not in the mask
    EXPECT_EQ(view.bmp.GetRGB(0, 0), Rgb(0, 0, 0));
    EXPECT_EQ(proc.UndoCaption(0), "RGB adjust");

    // A result larger than the box is clipped to it rather than read past.
    TImgBitmap wide(3, 3, px24RGB);
    wide.Fill(RGBToColor(Rgb(7, 7, 7)));
    ASSERT_TRUE(ApplyDialogResult(proc, wide, "Rotate"));
    EXPECT_EQ(view.bmp.GetRGB(2, 2), Rgb(7, 7, 7));
    EXPECT_EQ(view.bmp.GetRGB(3, 3), Rgb(0, 0, 0));
}

}  // namespace
}  // namespace tvx
