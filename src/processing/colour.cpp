// Colour operations through lookup tables: brightness/contrast/saturation, per-channel intensity, grey.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/numeric.h"
#include "processing/dialog_pages.h"
#include "processing/img_proc.h"

namespace tvx {

void BuildIntensityTable(int64_t delta, uint8_t table[256]) {
    for (int i = 0; i < 256; ++i) table[i] = Clamp255(i + delta);
}

void MapRGBTables(TImgBitmap& img, int x1, int y1, int x2, int y2, const uint8_t red[256],
                  const uint8_t green[256], const uint8_t blue[256], const std::function<void(int y)>& afterRow) {
    if (img.PixelFormat() != px24RGB) return;
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, img.Width());
    y2 = std::min(y2, img.Height());
    for (int y = y1; y < y2; ++y) {
        uint8_t* p = img.Scanline(y) + size_t(x1) * 3;
        for (int x = x1; x < x2; ++x, p += 3) {
            p[0] = blue[p[0]];
            p[1] = green[p[1]];
            p[2] = red[p[2]];
        }
        if (afterRow) afterRow(y);
    }
}

void TImgProc::AdjustBrightnessContrastSaturation(int brightness, int contrast, int saturation) {
    Operation op = BeginOperation(FormatBit(px24RGB), "AdjustBrightnessContrastSaturation");
    if (!op.ok) return;
    TImgBitmap& img = *op.work;

    // Any int argument is accepted: the gains are kept in 64 bits and the curve is clamped in floating
    // point before it becomes an integer, so values far outside -100..100 give defined (if odd) results.
    const int64_t gain = int64_t(std::trunc((brightness / 100.0 + 1.0) * 256.0));
    const int64_t sgain = int64_t(std::trunc((saturation / 100.0 + 1.0) * 256.0));

    if (contrast == 100) contrast = 99;  // 1/cos(pi/2) would be unbounded
    double k;
    if (contrast > 0)
        k = 1.0 / std::cos(double(contrast) * std::numbers::pi / 200.0);
    else
        k = std::cos(double(contrast) * 0.015708);

    uint8_t curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = RoundEven255((i - 170) * k + 170.0);

    uint8_t lut[256];
    for (int j = 0; j < 256; ++j) {
        const int64_t v = (gain * (j - 1) + 256) / 256;  // truncating division, as the table is defined
        lut[j] = curve[Clamp255(v)];
    }

    // The saturation table is defined through an unsigned 32-bit shift; a negative sgain therefore wraps
    // into large values, which is what the operation has always done below -100.
    int32_t sat[256];
    for (int i = 0; i < 256; ++i) sat[i] = uint16_t(uint32_t(sgain * (i + 1)) >> 8);
    int32_t diff[768];
    for (int m = 0; m < 768; ++m) diff[m] = m / 3 - sat[m / 3];

    bool identity = SkipIdentityPasses;
    for (int i = 0; i < 256 && identity; ++i) identity = lut[i] == i && sat[i] == i + 1;
    // With sat[i] = i + 1 the per-pixel base is -1 and every channel maps to itself through lut.
    const int w = identity ? 0 : img.Width(), h = img.Height();
    for (int y = 0; y < h; ++y) {
        uint8_t* p = img.Scanline(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const int base = diff[p[0] + p[1] + p[2]];
            const uint8_t b1 = Clamp255(base + sat[p[0]]);
            const uint8_t g1 = Clamp255(base + sat[p[1]]);
            const uint8_t r1 = Clamp255(base + sat[p[2]]);
            p[0] = lut[b1];
            p[1] = lut[g1];
            p[2] = lut[r1];
        }
        if (OnProgress) OnProgress(this, int(std::trunc(double(y) / double(h) * 100.0)));
    }
    EndOperation(op);
    DoFinishWork();
}

void TImgProc::IntensityRGBall(int red, int green, int blue) {
    const std::string caption =
        "IntensityRGBall " + std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue);
    Operation op = BeginOperation(FormatBit(px24RGB), caption);
    if (!op.ok) return;
    uint8_t tr[256], tg[256], tb[256];
    BuildIntensityTable(red, tr);
    BuildIntensityTable(green, tg);
    BuildIntensityTable(blue, tb);
    const int y1 = op.y1, y2 = op.y2;
    if (!(SkipIdentityPasses && red == 0 && green == 0 && blue == 0))
        MapRGBTables(*op.work, op.x1, y1, op.x2, y2, tr, tg, tb, [&](int y) { RowProgress(y, y1, y2); });
    else if (OnProgress)
        for (int y = std::max(y1, 0); y < std::min(y2, op.work->Height()); ++y) RowProgress(y, y1, y2);
    EndOperation(op);
    DoFinishWork();
}

void TImgProc::ConvertToGray() {
    Operation op = BeginOperation(0, "ConvertToGray");
    if (!op.ok) return;
    TImgBitmap& img = *op.work;
    // Grey is only meaningful for colour pixels here; other formats keep their pixels.
    if (img.PixelFormat() == px24RGB) {
        const int x1 = std::max(op.x1, 0), x2 = std::min(op.x2, img.Width());
        const int y1 = std::max(op.y1, 0), y2 = std::min(op.y2, img.Height());
        const int wr = GrayWeights.r, wg = GrayWeights.g, wb = GrayWeights.b;
        for (int y = y1; y < y2; ++y) {
            uint8_t* p = img.Scanline(y) + size_t(x1) * 3;
            for (int x = x1; x < x2; ++x, p += 3) {
                const uint8_t grey = Clamp255((p[2] * wr + p[1] * wg + p[0] * wb) / 100);
                p[0] = p[1] = p[2] = grey;
            }
            RowProgress(y, y1, y2);
        }
    }
    EndOperation(op);
    DoFinishWork();
}

}  // namespace tvx
