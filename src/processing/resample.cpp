#include "processing/resample.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace tvx {

static_assert(LDBL_MANT_DIG >= 64, "the nearest-neighbour maps need an extended-precision intermediate");

namespace {

// Source index for each of n destination positions. The ratio is formed in extended precision and then
// stored as a double, and each product is formed in extended precision again before truncation: with a
// ratio of 2/6 the product at i = 3 is 0.99999... and reads source 0, where double arithmetic would
// round it up to 1 and shift the map by one pixel.
std::vector<int> NearestMap(int srcLen, int dstLen) {
    const double ratio = static_cast<double>(static_cast<long double>(srcLen) / static_cast<long double>(dstLen));
    std::vector<int> map(static_cast<size_t>(dstLen));
    for (int i = 0; i < dstLen; ++i) {
        long double pos = static_cast<long double>(i) * static_cast<long double>(ratio);
        int idx = static_cast<int>(std::trunc(pos));
        // The ratio is rounded, so guard the far edge rather than trust it.
        if (idx >= srcLen) idx = srcLen - 1;
        if (idx < 0) idx = 0;
        map[static_cast<size_t>(i)] = idx;
    }
    return map;
}

template <size_t N>
void CopyRowBytes(const uint8_t* src, uint8_t* dst, const std::vector<int>& col) {
    for (size_t i = 0; i < col.size(); ++i) std::memcpy(dst + i * N, src + static_cast<size_t>(col[i]) * N, N);
}

void CopyRowBits(const uint8_t* src, uint8_t* dst, const std::vector<int>& col) {
    for (size_t i = 0; i < col.size(); ++i) {
        const int s = col[i];
        const bool set = (src[s >> 3] & (0x80 >> (s & 7))) != 0;
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (i & 7));
        if (set)
            dst[i >> 3] |= bit;
        else
            dst[i >> 3] &= static_cast<uint8_t>(~bit);
    }
}

// Sets an access mode for the duration of the copy and puts the old one back, also on early return.
class AccessScope {
public:
    AccessScope(TImgBitmap& img, uint8_t mode) : img_(img), old_(img.Access()) { img_.SetAccess(mode); }
    ~AccessScope() { img_.SetAccess(old_); }
    AccessScope(const AccessScope&) = delete;
    AccessScope& operator=(const AccessScope&) = delete;

private:
    TImgBitmap& img_;
    uint8_t old_;
};

void CopyPixels(TImgBitmap& src, TImgBitmap& dst, const std::function<void(int)>& rowProgress = {}) {
    const int srcW = src.Width(), srcH = src.Height();
    const int dstW = dst.Width(), dstH = dst.Height();
    const std::vector<int> col = NearestMap(srcW, dstW);
    const std::vector<int> row = NearestMap(srcH, dstH);

    AccessScope srcAccess(src, accRead);
    AccessScope dstAccess(dst, accWrite);
    const int bits = src.BitCount();
    for (int j = 0; j < dstH; ++j) {
        if (rowProgress) rowProgress(int(j * 100 / (dstH + 0.5)));
        const uint8_t* s = src.Scanline(row[static_cast<size_t>(j)]);
        uint8_t* d = dst.Scanline(j);
        switch (bits) {
            case 1: CopyRowBits(s, d, col); break;
            case 8: CopyRowBytes<1>(s, d, col); break;
            case 16: CopyRowBytes<2>(s, d, col); break;
            case 24: CopyRowBytes<3>(s, d, col); break;
            case 32: CopyRowBytes<4>(s, d, col); break;
            case 48: CopyRowBytes<6>(s, d, col); break;
            default: return;
        }
    }
}

}  // namespace

void ResampleNearest(TImgBitmap& src, TImgBitmap& dst, const std::function<void(int)>& rowProgress) {
    if (src.IsEmpty() || dst.Width() <= 0 || dst.Height() <= 0) return;
    // Rows are copied by the source's pixel size, so a destination of another layout would be overrun:
    // give it the source's format at its own size instead.
    if (dst.PixelFormat() != src.PixelFormat() || dst.IsEmpty())
        dst.Allocate(dst.Width(), dst.Height(), src.PixelFormat());

    CopyPixels(src, dst, rowProgress);

    if (src.PixelFormat() == px8p) {
        dst.SetPaletteLength(src.PaletteLength());
        for (int i = 0; i < src.PaletteLength(); ++i) dst.SetPaletteEntry(i, src.PaletteEntry(i));
    }

    if (src.HasAlphaChannel()) {
        TImgBitmap& srcAlpha = *src.AlphaChannel();
        TImgBitmap& dstAlpha = *dst.AlphaChannel();
        if (dstAlpha.Width() != dst.Width() || dstAlpha.Height() != dst.Height() ||
            dstAlpha.PixelFormat() != srcAlpha.PixelFormat())
            dstAlpha.Allocate(dst.Width(), dst.Height(), srcAlpha.PixelFormat());
        CopyPixels(srcAlpha, dstAlpha);
        dstAlpha.SetFull(srcAlpha.Full());
    } else if (dst.HasAlphaChannel()) {
        // A reused destination must not keep the transparency of an earlier image.
        dst.RemoveAlphaChannel();
    }
}

}  // namespace tvx
