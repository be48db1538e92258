#include "io/formats/gif.h"
#include "io/formats/formats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/error.h"
#include "image/quantize/quantizer.h"

namespace tvx {

namespace {

const TRGB kBlack{0, 0, 0};
const TRGB kWhite{255, 255, 255};

inline uint16_t U16At(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Byte reads of the block walk. Every read is bounded by the stream; a short read leaves zeros.
class GifInput {
public:
    GifInput(TStream& s, int64_t end) : s_(s), end_(end) {}
    int64_t Pos() const { return s_.Position(); }
    bool AtEnd() const { return Pos() >= end_; }
    int64_t Left() const { return std::max<int64_t>(0, end_ - Pos()); }
    bool U8(uint8_t& b) {
        b = 0;
        return s_.Read(&b, 1) == 1;
    }
    void Bytes(uint8_t* p, int64_t n) {
        const int64_t got = std::max<int64_t>(0, s_.Read(p, n));
        if (got < n) std::memset(p + got, 0, size_t(n - got));
    }
    // A colour table of `count` entries stored R, G, B; kept as the container's B, G, R.
    void Table(TRGB* out, int count) {
        uint8_t raw[768];
        Bytes(raw, 3 * count);
        for (int i = 0; i < count; ++i) out[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    }
    // Skips data sub-blocks up to and including the zero-length one (or to the end of the data).
    void SkipSubBlocks() {
        for (;;) {
            if (AtEnd()) return;
            uint8_t len = 0;
            if (!U8(len) || len == 0) return;
            s_.Seek(std::min(Pos() + len, end_));
        }
    }

private:
    TStream& s_;
    int64_t end_;
};

TGifDecodeProc DecoderOf(const TImgIOParams& p) { return p.GifDecodeHook ? p.GifDecodeHook : GifSystemDecodeHook; }
TGifEncodeProc EncoderOf(const TImgIOParams& p) { return p.GifEncodeHook ? p.GifEncodeHook : GifSystemEncodeHook; }

// Builds the frame's container from the decoded indices (and the transparency mask).
void BuildFrame(const std::vector<uint8_t>& idx, int fw, int fh, int transparentIndex, TImgBitmap& image,
                TImgIOParams& params, std::unique_ptr<TImgMask>& mask, bool ignoreAlpha) {
    const auto& cm = params.ColorMap;
    const bool bilevel = params.BitsPerSample == 1 && cm.size() == 2 && cm[0] == kBlack && cm[1] == kWhite;
    const TPixelFormat format = bilevel ? px1g : params.IsNativePixelFormat ? px8p : px24RGB;
    image.Allocate(fw, fh, format);

    // Without a transparent index the mask would come out all opaque and be freed again.
    if (!params.GifTransparent) mask.reset();
    if (!ignoreAlpha && params.GifTransparent) {
        if (!mask) mask = std::make_unique<TImgMask>();
        mask->Allocate(fw, fh, 8);
        mask->Fill(255);
    }
    if (fw <= 0 || fh <= 0) {
        if (mask) mask.reset();
        return;
    }

    // Indices beyond the file's table read as black.
    TRGB lut[256] = {};
    for (size_t i = 0; i < cm.size() && i < 256; ++i) lut[i] = cm[i];

    if (format == px8p) {
        image.SetPaletteLength(int(cm.size()));
        for (size_t i = 0; i < cm.size() && i < 256; ++i) image.SetPaletteEntry(int(i), cm[i]);
    }
    for (int y = 0; y < fh; ++y) {
        const uint8_t* src = idx.data() + int64_t(y) * fw;
        uint8_t* d = image.Scanline(y);
        switch (format) {
            case px8p: std::memcpy(d, src, size_t(fw)); break;
            case px24RGB:
                for (int x = 0; x < fw; ++x, d += 3) std::memcpy(d, &lut[src[x]], 3);
                break;
            default: {  // px1g: index 1 is white, MSB first, the unused low bits of the last byte 0
                std::memset(d, 0, size_t(image.RowLength()));
                for (int x = 0; x < fw; ++x)
                    if (src[x] == 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
                break;
            }
        }
    }

    if (mask && params.GifTransparent) {
        const uint8_t t = uint8_t(transparentIndex);
        for (int y = 0; y < fh; ++y) {
            const uint8_t* src = idx.data() + int64_t(y) * fw;
            uint8_t* m = mask->RowAddress(y);
            for (int x = 0; x < fw; ++x)
                if (src[x] == t) m[x] = 0;
        }
    }
    if (mask) {
        mask->RecomputeFull();
        if (mask->Full()) mask.reset();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reading

void GifRead(TStream& s, TImgBitmap& image, int& frameCount, TImgIOParams& params, ProgressRec& progress,
             bool paramsOnly, std::unique_ptr<TImgMask>& mask, bool ignoreAlpha) {
    frameCount = 0;
    progress.Report(0);
    if (progress.Aborted()) return;

    GifInput in(s, s.Size());
    uint8_t hdr[13];
    in.Bytes(hdr, 13);
    if (hdr[0] != 'G' || hdr[1] != 'I' || hdr[2] != 'F') {
        progress.Fail("not a GIF file (signature is not \"GIF\")");
        return;
    }
    params.GifVersion.assign(reinterpret_cast<const char*>(hdr), 6);
    params.GifScreenWidth = U16At(hdr + 6);
    params.GifScreenHeight = U16At(hdr + 8);
    params.GifAspectRatio = hdr[12];
    params.DpiX = params.DpiY = 300;
    params.SamplesPerPixel = 1;

    TRGB global[256] = {};
    const int globalBits = (hdr[10] & 7) + 1;
    if (hdr[10] & 0x80) {
        in.Table(global, 1 << globalBits);
        params.GifBackgroundColor = global[hdr[11]];
    }
    if (in.AtEnd()) progress.Fail("GIF file ends after its header");

    uint8_t gc[4] = {0, 0, 0, 0};  // flags, delay low, delay high, transparent index
    int counter = 0;
    const int wanted = params.ImageIndex;
    TRGB local[256];

    while (!progress.Aborted()) {
        uint8_t intro = 0;
        if (!in.U8(intro) || in.AtEnd()) intro = 0x3B;
        if (intro == 0x3B) break;

        if (intro == 0x21) {
            uint8_t label = 0;
            in.U8(label);
            if (label == 0xF9 && counter == wanted) {
                uint8_t b[6];
                in.Bytes(b, 6);  // block size (taken as 4), the four fields, terminator
                std::memcpy(gc, b + 1, 4);
            } else if (label == 0xFE) {
                for (;;) {
                    if (in.AtEnd()) break;
                    uint8_t len = 0;
                    if (!in.U8(len) || len == 0) break;
                    char text[256];
                    in.Bytes(reinterpret_cast<uint8_t*>(text), len);
                    const size_t n = strnlen(text, len);
                    if (n > 0) params.GifComments.emplace_back(text, n);
                }
            } else {
                in.SkipSubBlocks();
            }
        } else if (intro == 0x2C) {
            uint8_t d[9];
            in.Bytes(d, 9);
            const int left = U16At(d), top = U16At(d + 2), fw = U16At(d + 4), fh = U16At(d + 6);
            const uint8_t flags = d[8];
            const bool hasLocal = flags & 0x80;
            const bool interlaced = flags & 0x40;
            const int localBits = (flags & 7) + 1;
            if (hasLocal) in.Table(local, 1 << localBits);

            if (counter != wanted) {
                uint8_t minSize;
                in.U8(minSize);
                in.SkipSubBlocks();
            } else {
                progress.Report(30);
                if (progress.Aborted()) break;
                const TRGB* table = hasLocal ? local : global;
                const int bits = hasLocal ? localBits : globalBits;
                params.GifTransparentColor = gc[3] < (1 << bits) ? table[gc[3]] : kBlack;
                params.GifFrameLeft = left;
                params.GifFrameTop = top;
                params.Width = fw;
                params.Height = fh;
                params.GifDelay = gc[1] | (gc[2] << 8);
                params.GifTransparent = gc[0] & 1;
                params.GifInterlaced = interlaced;
                params.GifDisposal = uint8_t((gc[0] & 0x1C) >> 2);

                std::vector<uint8_t> idx;
                if (paramsOnly) {
                    // The data is stepped over so the walk goes on counting frames.
                    uint8_t minSize;
                    in.U8(minSize);
                    in.SkipSubBlocks();
                } else {
                    if (int64_t(fw) * fh > 0 && !CheckImageSize(fw, fh, progress)) break;
                    idx.assign(size_t(fw) * size_t(fh), 0);
                    const int64_t before = in.Pos();
                    if (TGifDecodeProc decode = DecoderOf(params)) decode(s, fh, fw, idx.data(), interlaced);
                    if (in.Pos() == before) {
                        progress.Fail("GIF image data of frame " + std::to_string(counter) +
                                      " is corrupt (LZW decoding failed)");
                        break;
                    }
                    progress.Report(70);
                    if (progress.Aborted()) break;
                }
                params.ColorMap.assign(table, table + (1 << bits));
                params.BitsPerSample = bits;

                if (!paramsOnly) {
                    const bool bilevel = bits == 1 && table[0] == kBlack && table[1] == kWhite;
                    if (!bilevel && (fw > 65000 || fh > 65000) && in.Left() < 2000) {
                        progress.Fail("GIF frame of " + std::to_string(fw) + " x " + std::to_string(fh) +
                                      " pixels is too large for the data left in the file");
                        break;
                    }
                    BuildFrame(idx, fw, fh, gc[3], image, params, mask, ignoreAlpha);
                }
            }
            ++counter;
        }
        // Any other byte is not a block of ours: step over it.
    }

    frameCount = counter;
    params.ImageCount = counter;
    if (!progress.Aborted()) progress.Report(100);
}

int GifFrameCount(TStream& s) {
    TImgIOParams params;
    params.ImageIndex = -1;  // no frame is decoded, every descriptor is counted
    uint8_t aborting = 0;
    ProgressRec progress;
    progress.Aborting = &aborting;
    TImgBitmap none;
    std::unique_ptr<TImgMask> mask;
    int count = 0;
    GifRead(s, none, count, params, progress, true, mask, true);
    return count;
}

int GifFrameCount(const std::string& name) {
    TFileStream f(name, TFileStream::OpenRead);
    return GifFrameCount(f);
}

// ---------------------------------------------------------------------------------------------------
// Frame composition

namespace {

// Copies the frame onto the canvas at (left, top). Transparent pixels (alpha 0) leave the canvas as
// it was and opaque ones replace it exactly; the canvas alpha under the frame becomes the larger of
// the two.
void DrawFrame(const TImgBitmap& frame, TImgBitmap& canvas, int left, int top) {
    const int fw = frame.Width(), fh = frame.Height();
    if (frame.IsEmpty() || canvas.IsEmpty()) return;
    const TImgBitmap* fa = frame.AlphaChannelIfAny();
    const bool hasAlpha = fa && !fa->Full() && fa->PixelFormat() == px8g;
    const TRect whole{0, 0, fw, fh};
    const int x0 = std::max(left, 0), x1 = std::min(left + fw, canvas.Width());
    const int y0 = std::max(top, 0), y1 = std::min(top + fh, canvas.Height());
    if (x0 >= x1 || y0 >= y1) return;
    TImgBitmap* ca = canvas.AlphaChannel();

    if (!hasAlpha) {
        frame.DrawTo(canvas, TRect{left, top, left + fw, top + fh}, whole, 0, 255, false);
        ca->FillRect(x0, y0, x1 - 1, y1 - 1, 255);
        return;
    }
    // The container's alpha blend takes 255 as 255/256; GIF alpha is only 0 or 255, so the opaque
    // pixels are copied as they are instead.
    TImgBitmap rgb;
    const TImgBitmap* src = &frame;
    if (frame.PixelFormat() != px24RGB) {
        rgb.SetMemoryThreshold(canvas.MemoryThreshold());
        rgb.Allocate(fw, fh, px24RGB);
        frame.DrawTo(rgb, whole, whole, 0, 255, false);
        src = &rgb;
    }
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = src->Scanline(y - top) + size_t(x0 - left) * 3;
        const uint8_t* a = fa->Scanline(y - top) + (x0 - left);
        uint8_t* d = canvas.Scanline(y) + size_t(x0) * 3;
        uint8_t* da = ca->Scanline(y) + x0;
        for (int x = 0; x < x1 - x0; ++x, s += 3, d += 3) {
            const int t = a[x];
            if (t == 255) {
                d[0] = s[0], d[1] = s[1], d[2] = s[2];
            } else if (t != 0) {
                for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] + ((t * (int(s[c]) - d[c])) >> 8));
            }
            if (t > da[x]) da[x] = uint8_t(t);
        }
    }
}

}  // namespace

int GifLoadFrames(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    params.ResetInfo();
    bmp.RemoveAlphaChannel(false);
    const int64_t start = s.Position();
    const int wanted = params.ImageIndex;
    ProgressRec frameProgress = progress;
    if (wanted >= 1) frameProgress.fn = nullptr;

    std::unique_ptr<TImgBitmap> canvas;  // the logical screen of a multi-frame file
    std::unique_ptr<TImgBitmap> result;  // the last completed round's picture
    TPixelFormat resultFormat = pxNone;
    TRect prevRect{};
    int prevDisposal = 0;
    int count = 0;

    for (int i = 0;; ++i) {
        s.Seek(start);
        params.ImageIndex = i;
        auto frame = std::make_unique<TImgBitmap>();
        frame->SetMemoryThreshold(bmp.MemoryThreshold());
        std::unique_ptr<TImgMask> mask;
        GifRead(s, *frame, count, params, frameProgress, false, mask, false);
        if (progress.Aborted()) break;
        const TPixelFormat frameFormat = frame->PixelFormat();
        if (params.DpiX < 2) params.DpiX = 300;
        if (params.DpiY < 2) params.DpiY = 300;
        const int fw = frame->Width(), fh = frame->Height();
        const int cw = std::max<int>(params.GifScreenWidth, fw), ch = std::max<int>(params.GifScreenHeight, fh);
        if (mask) {
            frame->SetAlphaFromMask(mask.get());
            mask.reset();
        }

        if (count > 1) {
            const TColor bgColor = RGBToColor(params.GifBackgroundColor);
            if (canvas && prevDisposal == 2 && prevRect.Width() > 0 && prevRect.Height() > 0) {
                canvas->FillRect(prevRect.left, prevRect.top, prevRect.right - 1, prevRect.bottom - 1, bgColor);
                canvas->AlphaChannel()->FillRect(prevRect.left, prevRect.top, prevRect.right - 1,
                                                 prevRect.bottom - 1, 0);
            }
            if (!canvas) {
                if (!CheckImageSize(cw, ch, progress)) break;
                canvas = std::make_unique<TImgBitmap>();
                canvas->SetMemoryThreshold(bmp.MemoryThreshold());
                canvas->Allocate(cw, ch, px24RGB);
                canvas->Fill(bgColor);
                canvas->AlphaChannel()->Fill(0);
            } else if (canvas->Width() < cw || canvas->Height() < ch) {
                const int nw = std::max(canvas->Width(), cw), nh = std::max(canvas->Height(), ch);
                if (!CheckImageSize(nw, nh, progress)) break;
                canvas->Resize(nw, nh, bgColor, 255, 0, 0);
            }
            DrawFrame(*frame, *canvas, params.GifFrameLeft, params.GifFrameTop);
            prevRect = TRect{params.GifFrameLeft, params.GifFrameTop, params.GifFrameLeft + fw,
                             params.GifFrameTop + fh};
            prevDisposal = params.GifDisposal;
            params.GifDisposal = 2;
            params.GifFrameLeft = 0;
            params.GifFrameTop = 0;
            result.reset();
        } else {
            result = std::move(frame);
        }
        resultFormat = frameFormat;

        progress.Report(count > 0 ? int(int64_t(i) * 100 / count) : 0);
        if (progress.Aborted() || i + 1 >= count || i == wanted) break;
    }

    // The picture of the last completed round: a one-frame file's frame, or the composed screen.
    if (canvas) canvas->AlphaChannel()->RecomputeFull();
    TImgBitmap* picture = count > 0 ? (result ? result.get() : canvas.get()) : nullptr;
    if (picture && !picture->IsEmpty()) {
        picture->TransferTo(bmp);
        if (bmp.PixelFormat() != resultFormat) bmp.SetPixelFormat(resultFormat);
    } else if (!progress.Aborted()) {
        // Nothing to show: say so rather than hand back the previous picture as if it were this file.
        progress.Fail(count == 0 ? "the GIF file holds no image" : "the GIF image has no area");
    }
    params.ImageIndex = wanted;
    return count;
}


// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

// Passes writes through and remembers whether any stored fewer bytes than asked.
class CheckedOutput : public TStream {
public:
    explicit CheckedOutput(TStream& s) : s_(s) {}
    int64_t Read(void* buf, int64_t n) override { return s_.Read(buf, n); }
    int64_t Write(const void* buf, int64_t n) override {
        const int64_t got = s_.Write(buf, n);
        if (got != n) short_ = true;
        return got;
    }
    int64_t Seek(int64_t pos) override { return s_.Seek(pos); }
    int64_t Position() const override { return s_.Position(); }
    int64_t Size() override { return s_.Size(); }
    bool ShortWrite() const { return short_; }
    void Put(std::initializer_list<uint8_t> bytes) {
        const std::vector<uint8_t> v(bytes);
        Write(v.data(), int64_t(v.size()));
    }

private:
    TStream& s_;
    bool short_ = false;
};

int NearestEntry(const TRGB* pal, int n, TRGB c) {
    int best = 0, bestD = 1000;
    for (int i = 0; i < n; ++i) {
        const int d = std::abs(pal[i].r - c.r) + std::abs(pal[i].g - c.g) + std::abs(pal[i].b - c.b);
        if (d < bestD) best = i, bestD = d;
    }
    return best;
}

int Luminance(TRGB c) { return int(std::nearbyint((21.0 * c.r + 71.0 * c.g + 8.0 * c.b) / 100.0)); }

std::unique_ptr<TImgBitmap> CopyAs(const TImgBitmap& src, TPixelFormat format) {
    auto copy = std::make_unique<TImgBitmap>();
    copy->SetMemoryThreshold(src.MemoryThreshold());
    copy->AssignImage(src);  // the alpha is read from the original
    if (copy->PixelFormat() != format) copy->SetPixelFormat(format);
    return copy;
}

// The two-colour reduction: a px1g image whose bit 0 is the darker of exactly two colours, or null
// when the image has one colour or more than two.
std::unique_ptr<TImgBitmap> TwoColourBitmap(const TImgBitmap& image) {
    std::unique_ptr<TImgBitmap> rgb;
    const TImgBitmap* src = &image;
    if (image.PixelFormat() != px24RGB) {
        rgb = CopyAs(image, px24RGB);
        src = rgb.get();
    }
    const int w = src->Width(), h = src->Height();
    TRGB first{}, second{};
    int found = 0;
    for (int y = 0; y < h; ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(src->Scanline(y));
        for (int x = 0; x < w; ++x) {
            const TRGB c = row[x];
            if (found >= 1 && c == first) continue;
            if (found >= 2 && c == second) continue;
            if (found == 2) return nullptr;
            (found == 0 ? first : second) = c;
            ++found;
        }
    }
    if (found != 2) return nullptr;
    const bool invert = Luminance(second) < Luminance(first);
    auto out = std::make_unique<TImgBitmap>();
    out->SetMemoryThreshold(image.MemoryThreshold());
    out->Allocate(w, h, px1g);
    for (int y = 0; y < h; ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(src->Scanline(y));
        uint8_t* d = out->Scanline(y);
        std::memset(d, 0, size_t(out->RowLength()));
        for (int x = 0; x < w; ++x)
            if ((row[x] != first) != invert) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return out;
}

}  // namespace

void GifWrite(TStream& stream, const TImgBitmap& image, TImgIOParams& params, ProgressRec& progress) {
    progress.Report(0);
    if (progress.Aborted()) return;
    const int w = image.Width(), h = image.Height();
    if (image.IsEmpty()) {
        progress.Fail("cannot write an empty image as GIF");
        return;
    }
    if (w > 65535 || h > 65535) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large for a GIF file (65535 at most per side)");
        return;
    }
    CheckedOutput out(stream);
    const TImgBitmap* alpha = image.AlphaChannelIfAny();
    const bool hasAlpha = alpha && alpha->PixelFormat() == px8g && alpha->Width() == w && alpha->Height() == h;

    // A depth the colour table cannot hold (0, or 16 after a deep PNG or TIFF) writes 8 bits.
    int b = params.BitsPerSample;
    if (b < 1 || b > 8) b = 8;

    std::unique_ptr<TImgBitmap> work;
    const TImgBitmap* src = &image;
    if (b == 1) {
        if (image.PixelFormat() != px1g) {
            work = TwoColourBitmap(image);
            if (!work) work = CopyAs(image, px1g);
            src = work.get();
        }
        // One bit leaves no index for transparency next to black and white: two bits keep all three.
        if (hasAlpha) b = 2;
    } else if (image.PixelFormat() != px8p && image.PixelFormat() != px24RGB) {
        work = CopyAs(image, px24RGB);
        src = work.get();
    }

    int n = 1 << b;
    if (hasAlpha) {
        n -= 1;
        params.GifTransparent = true;
    }

    std::vector<uint8_t> idx(size_t(w) * size_t(h) + 9, 0);
    TRGB palette[256] = {};
    std::unique_ptr<TImgQuantizer> quant;
    const TPixelFormat sf = src->PixelFormat();
    if (sf == px1g) {
        palette[0] = kBlack;
        palette[1] = kWhite;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = src->Scanline(y);
            uint8_t* d = idx.data() + int64_t(y) * w;
            for (int x = 0; x < w; ++x) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        }
    } else {
        quant = std::make_unique<TImgQuantizer>(*src, palette, n);
        if (sf == px8p) {
            // Indices the file's table cannot hold (or that would read as the transparent one) take
            // the nearest colour the table has.
            uint8_t remap[256];
            for (int i = 0; i < 256; ++i) remap[i] = uint8_t(i < n ? i : NearestEntry(palette, n, src->PaletteEntry(i)));
            for (int y = 0; y < h; ++y) {
                const uint8_t* row = src->Scanline(y);
                uint8_t* d = idx.data() + int64_t(y) * w;
                for (int x = 0; x < w; ++x) d[x] = remap[row[x]];
            }
        } else {
            // Photographs repeat their colours: a direct-mapped cache of answers saves most searches.
            constexpr int kCacheBits = 16;
            std::vector<uint32_t> cacheKey(size_t(1) << kCacheBits, 0);  // colour + 1, 0 = empty
            std::vector<uint8_t> cacheIdx(size_t(1) << kCacheBits);
            for (int y = 0; y < h; ++y) {
                const TRGB* row = reinterpret_cast<const TRGB*>(src->Scanline(y));
                uint8_t* d = idx.data() + int64_t(y) * w;
                for (int x = 0; x < w; ++x) {
                    const TRGB c = row[x];
                    const uint32_t key = ((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b) + 1;
                    const size_t slot = (key * 2654435761u) >> (32 - kCacheBits);
                    if (cacheKey[slot] != key) {
                        int i = quant->MapColor(c);
                        if (i < 0 || i >= n) i = NearestEntry(palette, n, c);
                        cacheKey[slot] = key;
                        cacheIdx[slot] = uint8_t(i);
                    }
                    d[x] = cacheIdx[slot];
                }
            }
        }
    }
    if (hasAlpha) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* a = alpha->Scanline(y);
            uint8_t* d = idx.data() + int64_t(y) * w;
            for (int x = 0; x < w; ++x)
                if (a[x] < 255) d[x] = uint8_t(n);
        }
    }
    progress.Report(30);
    if (progress.Aborted()) return;

    // Maps a colour of the record to an index of the table.
    auto indexOf = [&](TRGB c) {
        if (sf == px24RGB) {
            const int i = quant->MapColor(c);
            if (i >= 0 && i < n) return i;
        }
        return NearestEntry(palette, n, c);
    };

    const int tableSize = 1 << b;
    std::vector<uint8_t> head;
    head.reserve(13 + 3 * 256 + 18);
    const std::string version = params.GifVersion.size() >= 6 ? params.GifVersion.substr(0, 6)
                                                              : params.GifVersion + std::string("GIF89a").substr(params.GifVersion.size());
    head.insert(head.end(), version.begin(), version.end());
    auto put16 = [&](int v) {
        head.push_back(uint8_t(v));
        head.push_back(uint8_t(v >> 8));
    };
    put16(w);
    put16(h);
    head.push_back(uint8_t(0x80 | ((b - 1) << 4) | (b - 1)));
    head.push_back(uint8_t(indexOf(params.GifBackgroundColor)));
    head.push_back(0);
    for (int i = 0; i < tableSize; ++i) head.insert(head.end(), {palette[i].r, palette[i].g, palette[i].b});

    const int transparentIndex = hasAlpha ? n : indexOf(params.GifTransparentColor);
    head.insert(head.end(), {0x21, 0xF9, 0x04,
                             uint8_t((params.GifTransparent ? 1 : 0) | ((params.GifDisposal & 7) << 2))});
    put16(params.GifDelay);
    head.push_back(uint8_t(transparentIndex));
    head.push_back(0);
    head.push_back(0x2C);
    put16(params.GifFrameLeft);
    put16(params.GifFrameTop);
    put16(w);
    put16(h);
    head.push_back(params.GifInterlaced ? 0x40 : 0);
    out.Write(head.data(), int64_t(head.size()));
    progress.Report(70);
    if (progress.Aborted()) return;

    TGifEncodeProc encode = EncoderOf(params);
    if (!encode) {
        progress.Fail("no GIF encoder is installed");
        return;
    }
    encode(out, h, w, params.GifInterlaced, idx.data(), b);
    work.reset();
    quant.reset();
    idx.clear();

    // Comment extension (always present), one sub-block per line; long lines take several.
    std::vector<uint8_t> tail = {0x21, 0xFE};
    for (const std::string& line : params.GifComments) {
        for (size_t at = 0; at < line.size(); at += 255) {
            const size_t len = std::min<size_t>(255, line.size() - at);
            tail.push_back(uint8_t(len));
            tail.insert(tail.end(), line.begin() + ptrdiff_t(at), line.begin() + ptrdiff_t(at + len));
        }
    }
    tail.push_back(0);
    tail.push_back(0x3B);
    out.Write(tail.data(), int64_t(tail.size()));

    if (out.ShortWrite()) {
        progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
        return;
    }
    progress.Report(100);
}


// ---------------------------------------------------------------------------------------------------
// The format's record

namespace {

void ReadGifFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                 std::unique_ptr<TImgMask>& mask, const TReadOptions& options) {
    mask.reset();
    if (options.ParamsOnly) {
        int frames = 0;
        GifRead(s, bmp, frames, params, progress, true, mask, true);
        return;
    }
    GifLoadFrames(s, bmp, params, progress);
}

void WriteGifFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    GifWrite(s, bmp, params, progress);
}

bool IsGif(const uint8_t* head, size_t size) { return size >= 4 && std::memcmp(head, "GIF8", 4) == 0; }

}  // namespace

const TImgFileFormat kGifFormat{iftGIF, "CompuServe Bitmap", "GIF", "GIF", fmfRead | fmfWrite, ReadGifFile, WriteGifFile,
                                IsGif};

}  // namespace tvx
