// Red-eye removal: darkens pixels whose red dominates green and blue, inside the selection.
#include <algorithm>
#include <cmath>

#include "processing/img_proc.h"

namespace tvx {

namespace {

// Clamps after rounding, so 2.5 becomes 2 and 300.4 becomes 255.
inline uint8_t RoundByte(double v) {
    const double r = std::nearbyint(v);  // the default rounding mode: half to even
    return uint8_t(r <= 0 ? 0 : r >= 255 ? 255 : r);
}

}  // namespace

void TImgProc::RemoveRedEyes() {
    Operation op = BeginOperation(FormatBit(px24RGB), "RemoveRedEyes");
    if (!op.ok) return;
    TImgBitmap& img = *op.work;
    const int x1 = std::max(op.x1, 0), x2 = std::min(op.x2, img.Width());
    const int y1 = std::max(op.y1, 0), y2 = std::min(op.y2, img.Height());
    for (int y = y1; y < y2; ++y) {
        uint8_t* p = img.Scanline(y) + size_t(x1) * 3;
        for (int x = x1; x < x2; ++x, p += 3) {
            const double b = p[0], g = p[1], r = p[2];
            double gb = g + b;
            if (gb < 1) gb = 1;
            // f is the square root of blue over green, or of blue alone when green is at most 1,
            // held to 0.5..1.5.
            const double q = p[1] > 1 ? b / g : b;
            double f = std::sqrt(q);
            f = std::min(f, 1.5);
            f = std::max(f, 0.5);
            const double redness = r / gb * f;
            if (redness <= 0.7) continue;
            // For example, r=200, g=b=50 gives redness 2.0, m 0.025 and wgt 0.000625, so the pixel
            // becomes r 0, b 25, g 38. Any redness of 2.0333 or more drives m to 0.
            double m = 1.775 - (0.75 * redness + 0.25);
            if (m < 0) m = 0;
            const double wgt = m * m;
            p[2] = RoundByte(r * wgt);
            p[0] = RoundByte(b * (1 - (1 - wgt) / 2));
            p[1] = RoundByte(g * (1 - (1 - wgt) / 4));
        }
        RowProgress(y, y1, y2);
    }
    EndOperation(op);
    DoFinishWork();
}

}  // namespace tvx
