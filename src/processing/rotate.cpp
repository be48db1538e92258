// Rotation by any angle (three shears with 1/4096 blends for colour, inverse nearest mapping for 1-bit),
// quarter turns by copying, mirroring, and the previews dialog's "Rotate" page.
#include "common/numeric.h"
#include "processing/rotate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "processing/img_proc.h"

namespace tvx {

namespace {

class Progress {
public:
    Progress(TImgProc* sender, const std::function<void(TImgProc*, int)>* fn)
        : sender_(sender), fn_(fn && *fn ? fn : nullptr) {}
    void operator()(int percent) const {
        if (fn_) (*fn_)(sender_, percent);
    }
    bool Active() const { return fn_ != nullptr; }

private:
    TImgProc* sender_;
    const std::function<void(TImgProc*, int)>* fn_;
};

const Progress kNoProgress(nullptr, nullptr);


// A new container of the given size in src's format, with src's palette.
std::unique_ptr<TImgBitmap> NewLike(const TImgBitmap& src, int w, int h) {
    auto out = std::make_unique<TImgBitmap>(std::max(w, 1), std::max(h, 1), src.PixelFormat());
    if (src.PixelFormat() == px8p) {
        out->SetPaletteLength(src.PaletteLength());
        for (int i = 0; i < src.PaletteLength(); ++i) out->SetPaletteEntry(i, src.PaletteEntry(i));
    }
    return out;
}

// ---------------------------------------------------------------- angle normalisation and quarter turns

struct Normalised {
    int turns = 0;   // quarter turns counter-clockwise, 0..3
    double a = 0.0;  // what remains for the shears, -45..45
};

// Thousandths of a degree, truncated, taken modulo a full turn; then quarter turns until |a| <= 45.
Normalised Normalise(double angle) {
    const double m = std::fmod(std::trunc(angle * 1000.0), 360000.0);  // remainder with the sign of m
    Normalised n;
    n.a = m / 1000.0;
    int ccw = 0;
    while (n.a > 45.0) {
        ++ccw;
        n.a -= 90.0;
    }
    while (n.a < -45.0) {
        --ccw;
        n.a += 90.0;
    }
    n.turns = ((ccw % 4) + 4) % 4;
    return n;
}

// Turns an image of whole-byte pixels by 1 to 3 quarter turns counter-clockwise: one turn maps (x, y) to
// (y, W - 1 - x) in an image H wide and W high; three turns are one clockwise turn, (x, y) to (H - 1 - y, x).
std::unique_ptr<TImgBitmap> QuarterTurn(const TImgBitmap& src, int turns) {
    const int W = src.Width(), H = src.Height();
    const size_t bpp = size_t(src.BitCount() / 8);
    const bool swap = (turns & 1) != 0;
    auto out = NewLike(src, swap ? H : W, swap ? W : H);
    const int ow = out->Width(), oh = out->Height();
    std::vector<const uint8_t*> rows(static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) rows[size_t(y)] = src.Scanline(y);
    std::vector<uint8_t*> orows(static_cast<size_t>(oh));
    for (int y = 0; y < oh; ++y) orows[size_t(y)] = out->Scanline(y);
    // Tiles keep both the column reads and the row writes of a quarter turn in cache.
    constexpr int kTile = 64;
    for (int Y0 = 0; Y0 < oh; Y0 += kTile) {
        const int Y1 = std::min(oh, Y0 + kTile);
        for (int X0 = 0; X0 < ow; X0 += kTile) {
            const int X1 = std::min(ow, X0 + kTile);
            for (int Y = Y0; Y < Y1; ++Y) {
                uint8_t* d = orows[size_t(Y)];
                if (turns == 2) {
                    const uint8_t* s = rows[size_t(H - 1 - Y)];
                    for (int X = X0; X < X1; ++X) std::memcpy(d + X * bpp, s + size_t(W - 1 - X) * bpp, bpp);
                } else if (turns == 1) {
                    const size_t sx = size_t(W - 1 - Y) * bpp;  // destination row Y is source column W - 1 - Y
                    for (int X = X0; X < X1; ++X) std::memcpy(d + X * bpp, rows[size_t(X)] + sx, bpp);
                } else {
                    const size_t sx = size_t(Y) * bpp;  // destination column X is source row H - 1 - X
                    for (int X = X0; X < X1; ++X) std::memcpy(d + X * bpp, rows[size_t(H - 1 - X)] + sx, bpp);
                }
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- three-shear rotation

struct ShearGeometry {
    double t = 0, s = 0;
    bool positive = true;
    int W = 0, H = 0, w1 = 0, off = 0, h2 = 0, o = 0, w3 = 0;
};

ShearGeometry GeometryFor(int W, int H, double a) {
    ShearGeometry g;
    const double theta = a * M_PI / 180.0;
    g.positive = theta > 0.0;
    g.t = std::fabs(std::sin(theta / 2.0) / std::cos(theta / 2.0));
    g.s = std::fabs(std::sin(theta));
    g.W = W;
    g.H = H;
    g.w1 = RoundEven(double(H) * g.t + double(W) + 1.0);
    g.off = RoundEven(double(g.w1 - W) * g.s);
    g.h2 = RoundEven(double(g.w1) * g.s + double(H) + 1.0);
    g.o = RoundEven(double(g.h2 - H - g.off) * g.t);
    g.h2 = g.h2 - 2 * g.off;
    g.w3 = RoundEven(double(g.h2) * g.t + double(g.w1) + 1.0 - 2.0 * double(g.o));
    g.h2 = std::max(g.h2, 1);
    g.w3 = std::max(g.w3, 1);
    return g;
}

// Round((P * D + Q * E + 2048) / 4096) half to even, clamped; exact in integers because the quotient of an
// integer by 4096 is exact in floating point too.
// Written without branches: a remainder of exactly half rounds up only for an odd quotient, which adding
// the quotient's low bit before the shift does.
inline uint8_t Blend(int P, int Q, int D, int E) {
    const int32_t x = P * D + Q * E + 2048;
    const int32_t q = (x + 2047 + ((x >> 12) & 1)) >> 12;
    return uint8_t(std::min(std::max(q, 0), 255));
}

template <int C>
inline void BlendPixel(uint8_t* out, const uint8_t* P, const uint8_t* Q, int D, int E) {
    for (int c = 0; c < C; ++c) out[c] = Blend(P[c], Q[c], D, E);
}

template <int C>
void FillPixels(uint8_t* row, int n, const uint8_t* bg) {
    for (int x = 0; x < n; ++x) std::memcpy(row + size_t(x) * C, bg, C);
}

// What the three passes share: the geometry, the background pixel and the progress scale.
struct ShearPass {
    const ShearGeometry& g;
    bool antialias;
    const uint8_t* bg;
    const Progress& progress;
    double k;  // percent per row or column handled
};

// First shear: rows of src (W x H) move right into buf1 (w1 x H).
template <int C>
void ShearRowsFirst(const ShearPass& p, TImgBitmap& src, TImgBitmap& buf1) {
    const ShearGeometry& g = p.g;
    const int W = g.W, H = g.H, w1 = g.w1;
    for (int y = 0; y < H; ++y) {
        const double b = g.positive ? double(y) * g.t : double(H - y) * g.t;
        const int n = RoundEven(b);
        const int D = int((b - double(n)) * 4096.0);
        const int E = 4096 - D;
        const uint8_t* sp = src.Scanline(y);
        uint8_t* row = buf1.Scanline(y);
        FillPixels<C>(row, w1, p.bg);
        if (p.antialias) {
            const uint8_t* P = p.bg;
            for (int x = 0; x < W; ++x) {
                const int pos = n + x;
                const uint8_t* Q = sp + size_t(x) * C;
                if (pos >= 0 && pos < w1) BlendPixel<C>(row + size_t(pos) * C, P, Q, D, E);
                P = Q;
            }
            if (D > 0 && n + W < w1 && n + W >= 0) BlendPixel<C>(row + size_t(n + W) * C, P, p.bg, D, E);
        } else {
            const int x0 = std::max(0, -n), x1 = std::min(W, w1 - n);
            if (x1 > x0) std::memcpy(row + size_t(n + x0) * C, sp + size_t(x0) * C, size_t(x1 - x0) * C);
        }
        p.progress(int(double(y) * p.k));
    }
}

// Second shear: columns of buf1 move down into the rows row2 (w1 x h2). Done in strips of columns so the
// reads stay row-wise; each column keeps its own running pixel.
template <int C>
void ShearColumns(const ShearPass& p, TImgBitmap& buf1, const std::vector<uint8_t*>& row2) {
    const ShearGeometry& g = p.g;
    const int H = g.H, w1 = g.w1, h2 = g.h2;
    for (int y = 0; y < h2; ++y) FillPixels<C>(row2[size_t(y)], w1, p.bg);
    std::vector<int> shift(static_cast<size_t>(w1)), Dc(static_cast<size_t>(w1));
    for (int x = 0; x < w1; ++x) {
        const double b = g.positive ? double(w1 - x) * g.s : double(x) * g.s;
        const int n = RoundEven(b);
        Dc[size_t(x)] = RoundEven((b - double(n)) * 4096.0);
        shift[size_t(x)] = n - g.off;
    }
    constexpr int kStrip = 256;
    std::vector<uint8_t> P(size_t(kStrip) * C);
    for (int x0 = 0; x0 < w1; x0 += kStrip) {
        const int x1 = std::min(w1, x0 + kStrip);
        for (int x = x0; x < x1; ++x) std::memcpy(&P[size_t(x - x0) * C], p.bg, C);
        for (int y = 0; y < H; ++y) {
            const uint8_t* sp = buf1.Scanline(y);
            for (int x = x0; x < x1; ++x) {
                const int target = y + shift[size_t(x)];
                if (target < 0 || target >= h2) continue;
                const uint8_t* Q = sp + size_t(x) * C;
                uint8_t* d = row2[size_t(target)] + size_t(x) * C;
                uint8_t* prev = &P[size_t(x - x0) * C];
                if (p.antialias) {
                    const int D = Dc[size_t(x)];
                    BlendPixel<C>(d, prev, Q, D, 4096 - D);
                } else {
                    std::memcpy(d, Q, C);
                }
                std::memcpy(prev, Q, C);
            }
        }
        for (int x = x0; x < x1; ++x) {
            const int D = Dc[size_t(x)];
            const int r = shift[size_t(x)] + H;
            if (p.antialias && D > 0 && r < h2 && r >= 0)
                BlendPixel<C>(row2[size_t(r)] + size_t(x) * C, &P[size_t(x - x0) * C], p.bg, D, 4096 - D);
        }
        if (p.progress.Active())
            for (int x = x0; x < x1; ++x) p.progress(int(double(H + x) * p.k));
    }
}

// Third shear: rows of row2 (w1 x h2) move right again, into out (w3 x h2).
template <int C>
void ShearRowsLast(const ShearPass& p, const std::vector<uint8_t*>& row2, TImgBitmap& out) {
    const ShearGeometry& g = p.g;
    const int H = g.H, w1 = g.w1, h2 = g.h2, w3 = g.w3;
    for (int y = 0; y < h2; ++y) {
        const double b = g.positive ? double(y) * g.t : double(h2 - y) * g.t;
        const int n = RoundEven(b);
        const int D = RoundEven((b - double(n)) * 4096.0);
        const int E = 4096 - D;
        const int sh = n - g.o;
        const uint8_t* sp = row2[size_t(y)];
        uint8_t* row = out.Scanline(y);
        FillPixels<C>(row, w3, p.bg);
        if (p.antialias) {
            const uint8_t* Pp = p.bg;
            for (int x = 0; x < w1; ++x) {
                const int target = x + sh;
                if (target < 0 || target >= w3) continue;
                const uint8_t* Q = sp + size_t(x) * C;
                BlendPixel<C>(row + size_t(target) * C, Pp, Q, D, E);
                Pp = Q;
            }
            if (D > 0 && sh + w1 < w3 && sh + w1 >= 0) BlendPixel<C>(row + size_t(sh + w1) * C, Pp, p.bg, D, E);
        } else {
            const int x0 = std::max(0, -sh), x1 = std::min(w1, w3 - sh);
            if (x1 > x0) std::memcpy(row + size_t(sh + x0) * C, sp + size_t(x0) * C, size_t(x1 - x0) * C);
        }
        p.progress(int(double(H + w1 + y) * p.k));
    }
}

// src (W x H, C bytes per pixel) rotated by a (|a| <= 45, not 0) into out, which is allocated at w3 x h2
// in src's format; out may be src itself.
template <int C>
void ThreeShear(TImgBitmap& src, double a, bool antialias, const uint8_t* bg, TImgBitmap& out,
                const Progress& progress) {
    const TPixelFormat fmt = src.PixelFormat();
    const ShearGeometry g = GeometryFor(src.Width(), src.Height(), a);
    const ShearPass pass{g, antialias, bg, progress, 100.0 / (double(g.H) + double(g.w1) + double(g.h2))};

    TImgBitmap buf1(g.w1, g.H, fmt);
    ShearRowsFirst<C>(pass, src, buf1);
    TImgBitmap buf2(g.w1, g.h2, fmt);
    std::vector<uint8_t*> row2(static_cast<size_t>(g.h2));
    for (int y = 0; y < g.h2; ++y) row2[size_t(y)] = buf2.Scanline(y);
    ShearColumns<C>(pass, buf1, row2);
    out.Allocate(g.w3, g.h2, fmt);
    ShearRowsLast<C>(pass, row2, out);
}

// ---------------------------------------------------------------- inverse mapping on the shear canvas

// Any whole-byte format: each pixel of the w3 x h2 canvas takes the source pixel under it (nearest) or the
// bilinear mix of the four around it (C = 1 or 3 only), the background outside the image.
std::unique_ptr<TImgBitmap> RotateInverse(const TImgBitmap& src, double a, const uint8_t* bg, bool bilinear) {
    const int W = src.Width(), H = src.Height();
    const size_t bpp = size_t(src.BitCount() / 8);
    const ShearGeometry g = GeometryFor(W, H, a);
    auto out = NewLike(src, g.w3, g.h2);
    const double theta = a * M_PI / 180.0, cs = std::cos(theta), sn = std::sin(theta);
    const double cxo = g.w3 / 2.0, cyo = g.h2 / 2.0, cxs = W / 2.0, cys = H / 2.0;
    std::vector<const uint8_t*> rows(static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) rows[size_t(y)] = src.Scanline(y);
    for (int Y = 0; Y < g.h2; ++Y) {
        uint8_t* d = out->Scanline(Y);
        const double dy = Y + 0.5 - cyo;
        for (int X = 0; X < g.w3; ++X, d += bpp) {
            const double dx = X + 0.5 - cxo;
            const double sx = dx * cs - dy * sn + cxs;
            const double sy = dx * sn + dy * cs + cys;
            if (!bilinear) {
                const double fx = std::floor(sx), fy = std::floor(sy);
                if (fx >= 0 && fx < W && fy >= 0 && fy < H)
                    std::memcpy(d, rows[size_t(fy)] + size_t(fx) * bpp, bpp);
                else
                    std::memcpy(d, bg, bpp);
                continue;
            }
            const double px = sx - 0.5, py = sy - 0.5;
            const double x0 = std::floor(px), y0 = std::floor(py);
            const double wx = px - x0, wy = py - y0;
            auto at = [&](double xx, double yy) -> const uint8_t* {
                if (xx < 0 || xx >= W || yy < 0 || yy >= H) return bg;
                return rows[size_t(yy)] + size_t(xx) * bpp;
            };
            const uint8_t *p00 = at(x0, y0), *p10 = at(x0 + 1, y0), *p01 = at(x0, y0 + 1), *p11 = at(x0 + 1, y0 + 1);
            for (size_t c = 0; c < bpp; ++c) {
                const double v = (1 - wy) * ((1 - wx) * p00[c] + wx * p10[c]) + wy * ((1 - wx) * p01[c] + wx * p11[c]);
                d[c] = uint8_t(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- 1-bit rotation (and its 8-bit twin)

// The angle is used as given. Bits: px1g with a background bit; otherwise px8g with a background byte.
template <bool Bits>
std::unique_ptr<TImgBitmap> RotateNearestInverse(const TImgBitmap& src, double angle, uint8_t bg,
                                                 const Progress& progress) {
    const int W = src.Width(), H = src.Height();
    std::vector<const uint8_t*> rows(static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) rows[size_t(y)] = src.Scanline(y);
    auto get = [&](const uint8_t* row, int x) -> uint8_t {
        if constexpr (Bits)
            return (row[x >> 3] >> (7 - (x & 7))) & 1;
        else
            return row[x];
    };
    auto put = [&](uint8_t* row, int x, uint8_t v) {
        if constexpr (Bits) {
            if (v) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
            row[x] = v;
        }
    };
    // Quarter and half turns are exact permutations.
    if (angle == 90.0 || angle == -90.0 || angle == 270.0 || angle == 180.0 || angle == -180.0) {
        const bool half = angle == 180.0 || angle == -180.0;
        auto out = NewLike(src, half ? W : H, half ? H : W);
        const int ow = out->Width(), oh = out->Height();
        for (int Y = 0; Y < oh; ++Y) {
            uint8_t* d = out->Scanline(Y);
            if constexpr (Bits) std::memset(d, 0, size_t(out->RowLength()));
            for (int X = 0; X < ow; ++X) {
                int sx, sy;
                if (half) {
                    sx = W - 1 - X;
                    sy = H - 1 - Y;
                } else if (angle == 90.0) {
                    sx = W - 1 - Y;
                    sy = X;
                } else {
                    sx = Y;
                    sy = H - 1 - X;
                }
                put(d, X, get(rows[size_t(sy)], sx));
            }
        }
        return out;
    }
    const double theta = -angle / 57.295779513082320877;
    const double cs = std::trunc(std::cos(theta) * 10000.0) / 10000.0;
    const double sn = std::trunc(std::sin(theta) * 10000.0) / 10000.0;
    // A canvas of no width or height would lose the image: keep at least one pixel.
    const int width = std::max(1, int(std::fabs(W * cs) + std::fabs(H * sn)));
    const int height = std::max(1, int(std::fabs(W * sn) + std::fabs(H * cs)));
    auto out = NewLike(src, width, height);
    std::vector<int> dx(static_cast<size_t>(width)), dy(static_cast<size_t>(width));
    for (int k = 0; k < width; ++k) {
        const double ok = k - (width / 2.0 - 0.5);
        dx[size_t(k)] = int(cs * ok);
        dy[size_t(k)] = int(-sn * ok);
    }
    for (int r = 0; r < height; ++r) {
        uint8_t* d = out->Scanline(r);
        std::memset(d, 0, size_t(out->RowLength()));
        const double orow = r - (height / 2.0 - 0.5);
        const int bx = int((W / 2.0 - 0.5) + sn * orow);
        const int by = int((H / 2.0 - 0.5) + cs * orow);
        for (int k = 0; k < width; ++k) {
            const int sx = bx + dx[size_t(k)], sy = by + dy[size_t(k)];
            const uint8_t v = (sx >= 0 && sx < W && sy >= 0 && sy < H) ? get(rows[size_t(sy)], sx) : bg;
            put(d, k, v);
        }
        progress(int(double(r) * 100.0 / double(height)));
    }
    return out;
}

// ---------------------------------------------------------------- background pixels

// The background colour as one pixel of a whole-byte format (bpp bytes).
std::vector<uint8_t> BackgroundPixel(const TImgBitmap& img, TColor colour) {
    const TPixelFormat fmt = img.PixelFormat();
    const TRGB rgb = ColorToRGB(colour);
    const int grey = GrayOf(rgb);
    TImgBitmap one(1, 1, fmt);
    switch (fmt) {
        case px8p: {
            // The nearest palette colour.
            int best = 0;
            long bestDist = -1;
            for (int i = 0; i < img.PaletteLength(); ++i) {
                const TRGB p = img.PaletteEntry(i);
                const long d = long(p.r - rgb.r) * (p.r - rgb.r) + long(p.g - rgb.g) * (p.g - rgb.g) +
                               long(p.b - rgb.b) * (p.b - rgb.b);
                if (bestDist < 0 || d < bestDist) {
                    bestDist = d;
                    best = i;
                }
            }
            one.Fill(best);
            break;
        }
        case px8g: one.Fill(grey); break;
        case px16g: one.Fill(grey * 257); break;
        case px32f: one.Fill(grey / 255.0); break;
        default: one.Fill(double(colour & 0xFFFFFF)); break;
    }
    const uint8_t* p = one.Scanline(0);
    return std::vector<uint8_t>(p, p + one.BitCount() / 8);
}

// ---------------------------------------------------------------- mirroring

uint8_t ReverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void FlipImage(TImgBitmap& img, int direction) {
    if (img.IsEmpty()) return;
    const int W = img.Width(), H = img.Height(), len = img.RowLength();
    if (direction == 1) {
        std::vector<uint8_t> tmp(static_cast<size_t>(len));
        for (int y = 0; y < H / 2; ++y) {
            uint8_t* a = img.Scanline(y);
            uint8_t* b = img.Scanline(H - 1 - y);
            std::memcpy(tmp.data(), a, size_t(len));
            std::memcpy(a, b, size_t(len));
            std::memcpy(b, tmp.data(), size_t(len));
        }
        return;
    }
    if (img.BitCount() == 1) {
        // Reversing the bytes and their bits puts the padding first; shifting the row left by the padding
        // brings the first pixel back to the first bit.
        const int pad = len * 8 - W, byteShift = pad / 8, bitShift = pad % 8;
        std::vector<uint8_t> rev(size_t(len) + 1);
        for (int y = 0; y < H; ++y) {
            uint8_t* row = img.Scanline(y);
            for (int i = 0; i < len; ++i) rev[size_t(i)] = ReverseBits(row[len - 1 - i]);
            rev[size_t(len)] = 0;
            for (int i = 0; i < len; ++i) {
                const int j = i + byteShift;
                const unsigned hi = j < len ? rev[size_t(j)] : 0u;
                const unsigned lo = j + 1 <= len ? rev[size_t(j) + 1] : 0u;
                row[i] = uint8_t(bitShift ? ((hi << bitShift) | (lo >> (8 - bitShift))) : hi);
            }
        }
        return;
    }
    const size_t bpp = size_t(img.BitCount() / 8);
    uint8_t tmp[8];
    for (int y = 0; y < H; ++y) {
        uint8_t* row = img.Scanline(y);
        for (int x = 0; x < W / 2; ++x) {
            uint8_t* a = row + size_t(x) * bpp;
            uint8_t* b = row + size_t(W - 1 - x) * bpp;
            std::memcpy(tmp, a, bpp);
            std::memcpy(a, b, bpp);
            std::memcpy(b, tmp, bpp);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- caption text

std::string FloatToStrGeneral(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    if (v == 0.0) return "0";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.14e", v);  // 15 significant digits: d.dddddddddddddde+XX
    std::string s(buf);
    std::string out;
    if (s[0] == '-') {
        out = "-";
        s.erase(0, 1);
    }
    const size_t e = s.find('e');
    std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
    const int exp = std::atoi(s.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (exp >= -5 && exp < 15) {
        if (exp >= 0) {
            std::string ip = digits.substr(0, std::min(digits.size(), size_t(exp) + 1));
            ip.append(size_t(exp) + 1 - ip.size(), '0');
            out += ip;
            if (digits.size() > size_t(exp) + 1) out += "." + digits.substr(size_t(exp) + 1);
        } else {
            out += "0." + std::string(size_t(-exp - 1), '0') + digits;
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "E" + std::string(exp < 0 ? "-" : "") + std::to_string(std::abs(exp));
    }
    return out;
}

// ---------------------------------------------------------------- operations

void TImgProc::Rotate(double angle, bool antialias, int antialiasMode, int64_t background) {
    if (angle == 0.0) return;
    if (!std::isfinite(angle)) return;  // no angle to turn by
    if (!MakeConsistentBitmap(0)) return;
    TImgBitmap* img = AttachedImgBitmap();
    if (!img) return;
    if (AutoUndo) PushUndoCaptioned("Rotate " + FloatToStrGeneral(angle), undoImage);
    const TColor bgColour = background == -1 ? Background() : TColor(uint64_t(background) & 0xFFFFFF);
    if (img->IsEmpty()) {
        Update();
        DoFinishWork();
        return;
    }
    const Progress progress(this, &OnProgress);
    const TPixelFormat fmt = img->PixelFormat();
    TImgBitmap* alpha = img->HasAlphaChannel() ? img->AlphaChannel() : nullptr;
    if (alpha && (alpha->Width() != img->Width() || alpha->Height() != img->Height() || alpha->PixelFormat() != px8g))
        alpha = nullptr;
    std::unique_ptr<TImgBitmap> newAlpha;  // null: the alpha channel stays as it is
    const uint8_t zero[8] = {};

    if (fmt == px1g) {
        const TRGB c = ColorToRGB(bgColour);
        const uint8_t bgBit = (c.r != 0 && c.g != 0 && c.b != 0) ? 1 : 0;
        // The alpha first: the image's reallocation would resize it.
        if (alpha) {
            newAlpha = RotateNearestInverse<false>(*alpha, angle, 0, kNoProgress);
            const bool permutation = angle == 90.0 || angle == -90.0 || angle == 270.0 || std::fabs(angle) == 180.0;
            newAlpha->SetFull(permutation && alpha->Full());
        }
        auto out = RotateNearestInverse<true>(*img, angle, bgBit, progress);
        img->AssignImage(*out);
    } else {
        const Normalised nz = Normalise(angle);
        const bool alternative = fmt == px24RGB && antialias && antialiasMode != 0 && std::fmod(angle, 90.0) != 0.0;
        const bool shear = fmt == px24RGB && !alternative;
        std::vector<uint8_t> bgPixel;
        if (fmt == px24RGB) {
            const TRGB c = ColorToRGB(bgColour);
            bgPixel = {c.b, c.g, c.r};
        } else {
            bgPixel = BackgroundPixel(*img, bgColour);
        }

        // Alpha: the same turn as the image, on one channel with a transparent background.
        if (alpha && (nz.turns != 0 || nz.a != 0.0)) {
            std::unique_ptr<TImgBitmap> pre = nz.turns ? QuarterTurn(*alpha, nz.turns) : nullptr;
            TImgBitmap& from = pre ? *pre : *alpha;
            if (nz.a == 0.0) {
                newAlpha = std::move(pre);
            } else if (shear) {
                newAlpha = std::make_unique<TImgBitmap>();
                ThreeShear<1>(from, nz.a, antialias, zero, *newAlpha, kNoProgress);
            } else {
                newAlpha = RotateInverse(from, nz.a, zero, alternative);
            }
            if (newAlpha) newAlpha->SetFull(nz.a == 0.0 && alpha->Full());
        }

        std::unique_ptr<TImgBitmap> pre = nz.turns ? QuarterTurn(*img, nz.turns) : nullptr;
        if (nz.a == 0.0) {
            if (pre) img->AssignImage(*pre);
        } else if (shear) {
            ThreeShear<3>(pre ? *pre : *img, nz.a, antialias, bgPixel.data(), *img, progress);
        } else {
            auto out = RotateInverse(pre ? *pre : *img, nz.a, bgPixel.data(), alternative);
            img->AssignImage(*out);
        }
    }
    if (newAlpha) {
        newAlpha->SetIsAlphaChannel(true);
        img->ReplaceAlphaChannel(std::move(newAlpha));
    }
    Update();
    DoFinishWork();
}

void TImgProc::Flip(int direction) {
    if (direction != 0 && direction != 1) return;
    if (!MakeConsistentBitmap(0)) return;
    TImgBitmap* img = AttachedImgBitmap();
    if (!img) return;
    if (AutoUndo) PushUndoCaptioned("Flip", undoImage);
    FlipImage(*img, direction);
    if (img->HasAlphaChannel()) FlipImage(*img->AlphaChannel(), direction);
    Update();
    DoFinishWork();
}

void RotatePageApply(TImgBitmap& copy, const TRotatePageSettings& settings, TColor background,
                     const std::function<void(int percent)>& progress) {
    TImgProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedImgBitmap(&copy);
    proc.SetBackground(background);
    if (progress) proc.OnProgress = [&progress](TImgProc*, int percent) { progress(percent); };
    if (settings.Horizontally) proc.Flip(0);
    if (settings.Vertically) proc.Flip(1);
    const double angle = std::isfinite(settings.Angle)
                             ? std::clamp(settings.Angle, kRotatePageMinAngle, kRotatePageMaxAngle)
                             : 0.0;
    proc.Rotate(angle, true, 0, -1);
}

}  // namespace tvx
