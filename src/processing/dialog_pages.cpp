// Engine halves of the previews dialog: the "Contrast", "RGB" and "Rotate" page computations on the
// dialog's copy, the copy itself, and the write-back of the confirmed result with undo.
#include "common/numeric.h"
#include "processing/dialog_pages.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tvx {

namespace {

// The frame's row percentage (the last row reports a little over 100).
void ReportRow(const TPageProgress& progress, int y, int y1, int y2) {
    if (!progress) return;
    // The percentage is based on the frame's rows minus one, plus a half. For y1 = 0 and y2 = 10,
    // row 0 gives trunc(1 × 100 / 9.5) = 10 and row 9 gives trunc(10 × 100 / 9.5) = 105.
    const double per = double(int64_t(y) - y1 + 1) * 100.0 / (double(int64_t(y2) - y1 - 1) + 0.5);
    progress(int(std::trunc(per)));
}

bool BoxInside(const TImgMask& m, const TImgBitmap& img) {
    // The mask's box counts as inside only when it is not inverted and its inclusive right and
    // bottom edges fall within the image. Otherwise ApplyDialogResult writes nothing back but
    // still returns true.
    return m.Left() >= 0 && m.Top() >= 0 && m.Left() <= m.Right() && m.Top() <= m.Bottom() &&
           m.Right() < img.Width() && m.Bottom() < img.Height();
}

// Writes src back into dest through the mask at the mask's box. A src of another size than the box (a
// rotated selection) is laid over a copy of the box first, so the write-back never reads past src.
void WriteThroughMask(const TImgMask& mask, TImgBitmap& dest, const TImgBitmap& src) {
    // The edges are inclusive, so Left 2 and Right 5 give a width of 4.
    const int bw = mask.Right() - mask.Left() + 1, bh = mask.Bottom() - mask.Top() + 1;
    if (src.Width() == bw && src.Height() == bh) {
        mask.CopyMasked(dest, src);
        return;
    }
    // The box starts as dest's own pixels, so any part that src does not cover keeps the image as
    // it is. Src is laid at the origin, clipped to the box.
    TImgBitmap box(bw, bh, dest.PixelFormat());
    dest.CopyRectTo(box, mask.Left(), mask.Top(), 0, 0, bw, bh);
    src.CopyRectTo(box, 0, 0, 0, 0, std::min(bw, src.Width()), std::min(bh, src.Height()));
    mask.CopyMasked(dest, box);
}

}  // namespace

TChannelPivots ContrastPagePivots(const TImgBitmap& copy) {
    TChannelPivots p;
    const int w = copy.Width(), h = copy.Height();
    // An empty copy gives the default pivots of TChannelPivots.
    if (copy.IsEmpty() || w <= 0 || h <= 0) return p;
    int64_t sr = 0, sg = 0, sb = 0;
    for (int y = 0; y < h; ++y) {
        int64_t rr = 0, rg = 0, rb = 0;
        const uint8_t* row = copy.Scanline(y);
        if (copy.PixelFormat() == px24RGB) {
            for (int x = 0; x < w; ++x) {
                rb += row[3 * x];
                rg += row[3 * x + 1];
                rr += row[3 * x + 2];
            }
        } else if (copy.PixelFormat() == px1g) {
            // Bits are read most significant first, and a set bit counts as 255 in all three
            // channels.
            for (int x = 0; x < w; ++x)
                if (row[x >> 3] & (0x80 >> (x & 7))) rr += 255;
            rg = rb = rr;
        } else {
            for (int x = 0; x < w; ++x) {
                const TRGB c = copy.GetPixelColor(x, y);
                rr += c.r;
                rg += c.g;
                rb += c.b;
            }
        }
        // The mean is taken as the mean of truncated row means. A row summing to 5 over 2 pixels
        // adds 2, so the result can sit slightly below the true mean.
        sr += rr / w;
        sg += rg / w;
        sb += rb / w;
    }
    p.r = int(sr / h);
    p.g = int(sg / h);
    p.b = int(sb / h);
    return p;
}

int ContrastPageFactor(int cs) {
    cs = std::clamp(cs, -100, 100);
    // The factor is fixed point with 65536 as 1.0. A cs of 10 gives 131072 (double contrast). A cs
    // of -25 gives (1 - 0.5) × 65536 = 32768, and -100 gives 0, which flattens every channel to
    // its pivot.
    if (cs >= 0) return int(std::trunc((cs / 10.0 + 1.0) * 65536.0));
    return int(std::trunc((1.0 - std::sqrt(double(-cs)) / 10.0) * 65536.0));
}

void ContrastPageApply(TImgBitmap& copy, const TChannelPivots& pivots, int cs, int bs,
                       const TPageProgress& progress) {
    if (copy.PixelFormat() != px24RGB || copy.IsEmpty()) return;
    const int64_t kc = ContrastPageFactor(cs);
    bs = std::clamp(bs, -100, 100);
    auto contrastTable = [kc](int p, uint8_t t[256]) {
        // Values move away from the pivot by kc. For a pivot of 100 and kc of 131072, an input of
        // 150 gives 200 and 50 gives 0. The division truncates toward zero on both sides.
        for (int i = 0; i < 256; ++i) t[i] = Clamp255(p + (int64_t(i - p) * kc) / 65536);
    };
    uint8_t tr[256], tg[256], tb[256];
    contrastTable(pivots.r, tr);
    contrastTable(pivots.g, tg);
    contrastTable(pivots.b, tb);
    const int w = copy.Width(), h = copy.Height();
    auto row = [&](int y) { ReportRow(progress, y, 0, h); };
    // The copy is mapped twice, first by contrast and then by brightness, so the progress callback
    // runs its whole range once per pass.
    MapRGBTables(copy, 0, 0, w, h, tr, tg, tb, row);
    uint8_t tbs[256];
    BuildIntensityTable(bs, tbs);
    MapRGBTables(copy, 0, 0, w, h, tbs, tbs, tbs, row);
}

void RGBPageApply(TImgBitmap& copy, int red, int green, int blue, const TPageProgress& progress) {
    if (copy.PixelFormat() != px24RGB || copy.IsEmpty()) return;
    uint8_t tr[256], tg[256], tb[256];
    // Offsets beyond ±255 cannot change the result further, so they are clamped first.
    BuildIntensityTable(std::clamp(red, -255, 255), tr);
    BuildIntensityTable(std::clamp(green, -255, 255), tg);
    BuildIntensityTable(std::clamp(blue, -255, 255), tb);
    const int w = copy.Width(), h = copy.Height();
    MapRGBTables(copy, 0, 0, w, h, tr, tg, tb, [&](int y) { ReportRow(progress, y, 0, h); });
}

void RotatePageApply(TImgBitmap& copy, double angle, bool flipHorizontal, bool flipVertical,
                     TColor background, const TPageProgress& progress) {
    RotatePageApply(copy, TRotatePageSettings{flipHorizontal, flipVertical, angle}, background, progress);
}

bool PreparePreviewSource(TImgProc& proc, TImgBitmap& source) {
    if (!proc.MakeConsistentBitmap(0)) return false;
    TImgBitmap& img = *proc.AttachedImgBitmap();
    // Only an image below 2 pixels in both directions is refused. A 1×5 image is still previewed.
    if (img.Width() < 2 && img.Height() < 2) return false;
    const TImgProc::SelectionBounds s = proc.GetSelectionBounds();
    const int x1 = std::max(s.x1, 0), y1 = std::max(s.y1, 0);
    // The selection is clipped to the image. For x1 = -5 and x2 = 20 on a 10-wide image, the part
    // starts at 0 and is 10 wide.
    const int w = std::min(s.x2, img.Width()) - x1, h = std::min(s.y2, img.Height()) - y1;
    if (w <= 0 || h <= 0) return false;
    TImgBitmap part(w, h, img.PixelFormat());
    // The palette is copied before the pixels and the format change, so indexed pixels become the
    // right colours in px24RGB.
    for (int i = 0; i < img.PaletteLength() && i < part.PaletteLength(); ++i)
        part.SetPaletteEntry(i, img.PaletteEntry(i));
    img.CopyRectTo(part, x1, y1, 0, 0, w, h);
    part.SetPixelFormat(px24RGB);
    source.Assign(part);
    if (const TImgBitmap* a = img.AlphaChannelIfAny()) {
        TImgBitmap* sa = source.AlphaChannel();
        a->CopyRectTo(*sa, x1, y1, 0, 0, w, h);
        sa->SetFull(a->Full());
    } else {
        source.RemoveAlphaChannel();
    }
    return true;
}

bool ApplyDialogResult(TImgProc& proc, const TImgBitmap& result, const std::string& caption) {
    if (!proc.MakeConsistentBitmap(0)) return false;
    if (result.PixelFormat() != px24RGB || result.IsEmpty()) return false;
    // The undo step is taken before the format change and the write-back, so it holds the image as
    // it was.
    if (proc.AutoUndo) proc.PushUndoCaptioned(caption, undoImage);
    TImgBitmap& img = *proc.AttachedImgBitmap();
    // The dialog always works in px24RGB, whatever AutoConvertFormat says.
    if (img.PixelFormat() != px24RGB) img.SetPixelFormat(px24RGB);
    const TImgProc::SelectionBounds s = proc.GetSelectionBounds();
    const TImgBitmap* ra = result.AlphaChannelIfAny();
    // Without a mask, the whole image takes the result's size and pixels, and the alpha channel
    // follows when the result has one.
    if (!s.mask || s.mask->IsEmpty()) {
        const int w = result.Width(), h = result.Height();
        if (img.IsEmpty()) {
            img.Allocate(w, h, px24RGB);
        } else if (img.Width() != w || img.Height() != h) {
            img.SetWidth(w);
            img.SetHeight(h);
        }
        result.CopyRectTo(img, 0, 0, 0, 0, w, h);
        if (ra) {
            TImgBitmap* a = img.AlphaChannel();
            ra->CopyRectTo(*a, 0, 0, 0, 0, w, h);
            a->SetFull(ra->Full());
        }
    } else if (BoxInside(*s.mask, img)) {
        WriteThroughMask(*s.mask, img, result);
        // A full alpha channel in the result is not written through the mask, and the image's
        // alpha is left as it was.
        if (ra && !ra->Full()) {
            TImgBitmap* a = img.AlphaChannel();
            WriteThroughMask(*s.mask, *a, *ra);
            a->SetFull(false);
        }
    }
    proc.Update();
    return true;
}

}  // namespace tvx
