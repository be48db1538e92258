#include "io/formats/gif.h"
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "image/quantize/quantizer.h"
#include "io/stream.h"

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
    // Skips data sub-blocks up to and including the zero-length one; false when the data ends first.
    // bytes, when given, receives the number of data bytes stepped over. The blocks are read rather
    // than sought over: a buffered read is a copy, a seek on a file may refill the buffer each time.
    bool SkipSubBlocks(int64_t* bytes = nullptr) {
        uint8_t block[255];
        int64_t n = 0;
        bool whole = false;
        for (;;) {
            uint8_t len = 0;
            if (!U8(len)) break;
            if (len == 0) {
                whole = true;
                break;
            }
            const int64_t got = std::max<int64_t>(0, s_.Read(block, len));
            n += got;
            if (got < len) break;
        }
        if (bytes) *bytes = n;
        return whole;
    }
    // Data bytes of the image data ahead (the stream on its minimum-code-size byte); the stream stays.
    int64_t ImageDataBytes() {
        const int64_t at = Pos();
        uint8_t minSize;
        U8(minSize);
        int64_t n = 0;
        SkipSubBlocks(&n);
        s_.Seek(at);
        return n;
    }

private:
    TStream& s_;
    int64_t end_;
};

TGifDecodeProc DecoderOf(const TImgIOParams& p) { return p.GifDecodeHook ? p.GifDecodeHook : GifSystemDecodeHook; }
TGifEncodeProc EncoderOf(const TImgIOParams& p) { return p.GifEncodeHook ? p.GifEncodeHook : GifSystemEncodeHook; }

// An LZW code of w bits stands for a string shorter than 2^w bytes, and 2^w / w grows with w: no data
// byte can yield more than 4096 / 12 * 8 (2730.7) pixels, whatever the code widths.
constexpr int64_t kPixelsPerDataByte = 2731;
int64_t FillablePixels(int64_t dataBytes) { return dataBytes * kPixelsPerDataByte; }

// Area no image data stands behind that a file may still claim: a file cut short keeps loading
// (mostly blank) as long as what it costs stays modest (64 MiB decoded).
constexpr int64_t kUnbackedPixels = int64_t(16) << 20;
// A logical screen above kUnbackedPixels must not be more than this many times the area the frames'
// data can fill: the screen is only a size, and all of it the frames leave is transparent.
constexpr int64_t kScreenPerFramePixels = 16;

std::string FrameName(int index) { return "frame " + std::to_string(index); }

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

// Where and how a frame lies, and the colour table its indices refer to.
struct FrameDescriptor {
    int left, top, width, height;
    bool interlaced;
    const TRGB* table;  // the local table, else the global one
    int bits;           // of that table
};

// One pass over the blocks of a file from the header to the trailer, counting image descriptors and
// decoding the wanted one.
class GifWalk {
public:
    GifWalk(TStream& s, TImgBitmap& image, TImgIOParams& params, ProgressRec& progress, bool paramsOnly,
            std::unique_ptr<TImgMask>& mask, bool ignoreAlpha)
        : s_(s), in_(s, s.Size()), image_(image), params_(params), progress_(progress), paramsOnly_(paramsOnly),
          mask_(mask), ignoreAlpha_(ignoreAlpha), wanted_(params.ImageIndex) {}

    // Header, logical screen and global table; false when the data is not a GIF file.
    bool ReadScreen();
    // Blocks up to the trailer, the end of the data, a failure or an abort.
    void ReadBlocks();
    int Frames() const { return counter_; }
    // Whether the walk ended on a trailer byte.
    bool TrailerSeen() const { return trailerSeen_; }
    // Pixels the image data of the frames met could fill, frame by frame at most its area.
    int64_t FillableArea() const { return fillable_; }

private:
    void ReadExtension();
    void ReadComments();
    // False stops the walk (the frame is then not counted).
    bool ReadImage();
    bool ReadWantedImage(const FrameDescriptor& f);
    void TakeFrameFields(const FrameDescriptor& f);
    bool DecodeIndices(const FrameDescriptor& f, std::vector<uint8_t>& idx);
    bool TooLargeForTheData(const FrameDescriptor& f);
    void SkipImageData(const FrameDescriptor& f) {
        const int64_t at = in_.Pos();
        uint8_t minSize;
        in_.U8(minSize);
        if (!in_.SkipSubBlocks()) progress_.Damaged("the image data of " + FrameName(counter_) + " ends early");
        CountData(f, in_.Pos() - at);
    }
    void CountData(const FrameDescriptor& f, int64_t bytes) {
        fillable_ += std::min(int64_t(f.width) * f.height, FillablePixels(bytes));
    }

    TStream& s_;
    GifInput in_;
    TImgBitmap& image_;
    TImgIOParams& params_;
    ProgressRec& progress_;
    const bool paramsOnly_;
    std::unique_ptr<TImgMask>& mask_;
    const bool ignoreAlpha_;
    const int wanted_;
    int counter_ = 0;
    bool trailerSeen_ = false;
    int64_t fillable_ = 0;
    TRGB global_[256] = {};
    int globalBits_ = 1;
    TRGB local_[256];
    uint8_t gc_[4] = {0, 0, 0, 0};  // flags, delay low, delay high, transparent index
};

bool GifWalk::ReadScreen() {
    uint8_t hdr[13];
    in_.Bytes(hdr, 13);
    if (hdr[0] != 'G' || hdr[1] != 'I' || hdr[2] != 'F') {
        progress_.Fail("not a GIF file (signature is not \"GIF\")");
        return false;
    }
    params_.GifVersion.assign(reinterpret_cast<const char*>(hdr), 6);
    params_.GifScreenWidth = U16At(hdr + 6);
    params_.GifScreenHeight = U16At(hdr + 8);
    params_.GifAspectRatio = hdr[12];
    params_.DpiX = params_.DpiY = 300;
    params_.SamplesPerPixel = 1;

    globalBits_ = (hdr[10] & 7) + 1;
    if (hdr[10] & 0x80) {
        in_.Table(global_, 1 << globalBits_);
        params_.GifBackgroundColor = global_[hdr[11]];
    }
    if (in_.AtEnd()) progress_.Fail("GIF file ends after its header");
    return true;
}

void GifWalk::ReadBlocks() {
    while (!progress_.Aborted()) {
        uint8_t intro = 0;
        const bool read = in_.U8(intro);
        if (read && intro == 0x3B) {
            trailerSeen_ = true;
            break;
        }
        // The last byte of the data ends the walk, whatever it holds.
        if (!read || in_.AtEnd()) break;
        if (intro == 0x21) {
            ReadExtension();
        } else if (intro == 0x2C) {
            if (!ReadImage()) break;
        }
        // Any other byte is not a block of ours: step over it.
    }
}

void GifWalk::ReadExtension() {
    uint8_t label = 0;
    in_.U8(label);
    if (label == 0xF9 && counter_ == wanted_) {
        uint8_t b[6];
        in_.Bytes(b, 6);  // block size (taken as 4), the four fields, terminator
        std::memcpy(gc_, b + 1, 4);
    } else if (label == 0xFE) {
        ReadComments();
    } else {
        in_.SkipSubBlocks();
    }
}

// Every sub-block is one comment, up to its first zero byte; empty ones are left out.
void GifWalk::ReadComments() {
    for (;;) {
        if (in_.AtEnd()) break;
        uint8_t len = 0;
        if (!in_.U8(len) || len == 0) break;
        char text[256];
        in_.Bytes(reinterpret_cast<uint8_t*>(text), len);
        const size_t n = strnlen(text, len);
        if (n > 0) params_.GifComments.emplace_back(text, n);
    }
}

bool GifWalk::ReadImage() {
    uint8_t d[9];
    in_.Bytes(d, 9);
    const uint8_t flags = d[8];
    FrameDescriptor f{U16At(d), U16At(d + 2), U16At(d + 4), U16At(d + 6), (flags & 0x40) != 0, global_, globalBits_};
    if (flags & 0x80) {
        f.bits = (flags & 7) + 1;
        f.table = local_;
        in_.Table(local_, 1 << f.bits);
    }
    if (counter_ != wanted_) {
        SkipImageData(f);
    } else if (!ReadWantedImage(f)) {
        return false;
    }
    ++counter_;
    return true;
}

bool GifWalk::ReadWantedImage(const FrameDescriptor& f) {
    progress_.Report(30);
    if (progress_.Aborted()) return false;
    TakeFrameFields(f);
    std::vector<uint8_t> idx;
    if (paramsOnly_) {
        SkipImageData(f);  // stepped over so the walk goes on counting frames
    } else if (!DecodeIndices(f, idx)) {
        return false;
    }
    params_.ColorMap.assign(f.table, f.table + (1 << f.bits));
    params_.BitsPerSample = f.bits;
    if (paramsOnly_) return true;
    if (TooLargeForTheData(f)) return false;
    BuildFrame(idx, f.width, f.height, gc_[3], image_, params_, mask_, ignoreAlpha_);
    return true;
}

void GifWalk::TakeFrameFields(const FrameDescriptor& f) {
    params_.GifTransparentColor = gc_[3] < (1 << f.bits) ? f.table[gc_[3]] : kBlack;
    params_.GifFrameLeft = f.left;
    params_.GifFrameTop = f.top;
    params_.Width = f.width;
    params_.Height = f.height;
    params_.GifDelay = gc_[1] | (gc_[2] << 8);
    params_.GifTransparent = gc_[0] & 1;
    params_.GifInterlaced = f.interlaced;
    params_.GifDisposal = uint8_t((gc_[0] & 0x1C) >> 2);
}

// The frame's indices, width x height bytes row by row; false on a failure or an abort.
bool GifWalk::DecodeIndices(const FrameDescriptor& f, std::vector<uint8_t>& idx) {
    const int64_t area = int64_t(f.width) * f.height;
    // A large frame must have the data to fill it before its buffers are taken.
    if (area > kUnbackedPixels) {
        const int64_t bytes = in_.ImageDataBytes();
        if (area > FillablePixels(bytes)) {
            progress_.Fail("GIF " + FrameName(counter_) + " of " + std::to_string(f.width) + " x " +
                           std::to_string(f.height) + " pixels is larger than its " + std::to_string(bytes) +
                           " bytes of image data can fill");
            return false;
        }
    }
    if (area > 0 && !CheckImageSize(f.width, f.height, progress_)) return false;
    idx.assign(size_t(f.width) * size_t(f.height), 0);
    const int64_t before = in_.Pos();
    GifLzwOutcome outcome;
    outcome.pixels = area;  // a decoder of the record's own says nothing about it
    if (TGifDecodeProc decode = DecoderOf(params_)) {
        if (decode == GifLzwDecode)
            outcome = GifLzwDecodeFrame(s_, f.height, f.width, idx.data(), f.interlaced);
        else
            decode(s_, f.height, f.width, idx.data(), f.interlaced);
    }
    if (in_.Pos() == before) {
        progress_.Fail("GIF image data of frame " + std::to_string(counter_) + " is corrupt (LZW decoding failed)");
        return false;
    }
    const int64_t bytes = in_.Pos() - before;
    CountData(f, bytes);
    if (outcome.pixels < area || area > FillablePixels(bytes))
        progress_.Damaged("the image data of " + FrameName(counter_) + " ends early");
    else if (outcome.brokenCode)
        progress_.Damaged("the image data of " + FrameName(counter_) + " holds a broken code");
    progress_.Report(70);
    return !progress_.Aborted();
}

// A huge colour frame at the end of a short file is taken for a lying descriptor.
bool GifWalk::TooLargeForTheData(const FrameDescriptor& f) {
    const bool bilevel = f.bits == 1 && f.table[0] == kBlack && f.table[1] == kWhite;
    if (bilevel || (f.width <= 65000 && f.height <= 65000) || in_.Left() >= 2000) return false;
    progress_.Fail("GIF frame of " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                   " pixels is too large for the data left in the file");
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reading

namespace {

// GifRead; returns the pixels the image data of all frames could fill (see GifWalk::FillableArea).
int64_t WalkGif(TStream& s, TImgBitmap& image, int& frameCount, TImgIOParams& params, ProgressRec& progress,
                bool paramsOnly, std::unique_ptr<TImgMask>& mask, bool ignoreAlpha) {
    frameCount = 0;
    progress.Report(0);
    if (progress.Aborted()) return 0;

    GifWalk walk(s, image, params, progress, paramsOnly, mask, ignoreAlpha);
    if (!walk.ReadScreen()) return 0;
    walk.ReadBlocks();
    frameCount = walk.Frames();
    params.ImageCount = frameCount;
    if (progress.Aborted()) return 0;
    // Frames may be missing: a file that is whole ends on its trailer.
    if (!walk.TrailerSeen()) progress.Damaged("the GIF file ends before its trailer");
    progress.Report(100);
    return walk.FillableArea();
}

}  // namespace

void GifRead(TStream& s, TImgBitmap& image, int& frameCount, TImgIOParams& params, ProgressRec& progress,
             bool paramsOnly, std::unique_ptr<TImgMask>& mask, bool ignoreAlpha) {
    WalkGif(s, image, frameCount, params, progress, paramsOnly, mask, ignoreAlpha);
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

// The logical screen of a multi-frame file and what the previous frame left to dispose of.
struct GifScreen {
    std::unique_ptr<TImgBitmap> canvas;
    TRect prevRect{};
    int prevDisposal = 0;
    int64_t fillable = 0;  // pixels the image data of all frames can fill
};

// Frame params.ImageIndex read from start, its transparency as its alpha channel; null on an abort.
std::unique_ptr<TImgBitmap> ReadFrame(TStream& s, int64_t start, int64_t memoryThreshold, int& count,
                                      TImgIOParams& params, GifScreen& screen, ProgressRec& progress) {
    s.Seek(start);
    auto frame = std::make_unique<TImgBitmap>();
    frame->SetMemoryThreshold(memoryThreshold);
    std::unique_ptr<TImgMask> mask;
    screen.fillable = WalkGif(s, *frame, count, params, progress, false, mask, false);
    if (progress.Aborted()) return nullptr;
    if (params.DpiX < 2) params.DpiX = 300;
    if (params.DpiY < 2) params.DpiY = 300;
    if (mask) frame->SetAlphaFromMask(mask.get());
    return frame;
}

// Whether a canvas of width x height may be taken: within the limits, with the frame drawn on it, and
// not far beyond what the frames' data can fill.
bool CanvasAllowed(const GifScreen& screen, int64_t width, int64_t height, const TImgBitmap& frame,
                   ProgressRec& progress) {
    const int64_t area = width * height;
    if (area > kUnbackedPixels && area > kScreenPerFramePixels * screen.fillable) {
        progress.Fail("GIF logical screen of " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels is far larger than its frames' data can fill (" + std::to_string(screen.fillable) +
                      " pixels)");
        return false;
    }
    if (!CheckImageSize(width, height, progress)) return false;
    return CheckDecodeBytes(DecodedImageBytes(width, height) + DecodedImageBytes(frame.Width(), frame.Height()),
                            progress);
}

// Creates the canvas on the first frame (alpha `open` where no frame has been drawn yet), or enlarges it
// (opaque) for a frame that does not fit; false when the canvas may not be that large.
bool SizeCanvas(GifScreen& screen, const TImgBitmap& frame, int width, int height, TColor background,
                uint8_t open, int64_t memoryThreshold, ProgressRec& progress) {
    auto& canvas = screen.canvas;
    if (!canvas) {
        if (!CanvasAllowed(screen, width, height, frame, progress)) return false;
        canvas = std::make_unique<TImgBitmap>();
        canvas->SetMemoryThreshold(memoryThreshold);
        canvas->Allocate(width, height, px24RGB);
        canvas->Fill(background);
        canvas->AlphaChannel()->Fill(open);
    } else if (canvas->Width() < width || canvas->Height() < height) {
        const int nw = std::max(canvas->Width(), width), nh = std::max(canvas->Height(), height);
        if (!CanvasAllowed(screen, nw, nh, frame, progress)) return false;
        canvas->Resize(nw, nh, background, 255, 0, 0);
    }
    return true;
}

// Clears what the previous frame asked to restore to the background, then draws this frame on the
// canvas; false when the canvas may not be that large. The lone frame of a one-frame file lies on a
// screen that covers all of it (no pixel of the only frame is cut off), and the screen around it shows
// the background colour, transparent only when the file has transparency at all.
bool ComposeFrame(GifScreen& screen, const TImgBitmap& frame, TImgIOParams& params, int64_t memoryThreshold,
                  bool lone, ProgressRec& progress) {
    const int fw = frame.Width(), fh = frame.Height();
    const int reachX = lone ? params.GifFrameLeft + fw : fw, reachY = lone ? params.GifFrameTop + fh : fh;
    const int cw = std::max<int>(params.GifScreenWidth, reachX), ch = std::max<int>(params.GifScreenHeight, reachY);
    const TColor bgColor = RGBToColor(params.GifBackgroundColor);
    const uint8_t open = lone && !params.GifTransparent ? 255 : 0;
    const TRect& prev = screen.prevRect;
    if (screen.canvas && screen.prevDisposal == 2 && prev.Width() > 0 && prev.Height() > 0) {
        screen.canvas->FillRect(prev.left, prev.top, prev.right - 1, prev.bottom - 1, bgColor);
        screen.canvas->AlphaChannel()->FillRect(prev.left, prev.top, prev.right - 1, prev.bottom - 1, 0);
    }
    if (!SizeCanvas(screen, frame, cw, ch, bgColor, open, memoryThreshold, progress)) return false;
    DrawFrame(frame, *screen.canvas, params.GifFrameLeft, params.GifFrameTop);
    screen.prevRect = TRect{params.GifFrameLeft, params.GifFrameTop, params.GifFrameLeft + fw, params.GifFrameTop + fh};
    screen.prevDisposal = params.GifDisposal;
    if (lone) return true;  // the record keeps what the file says of its one frame
    params.GifDisposal = 2;
    params.GifFrameLeft = 0;
    params.GifFrameTop = 0;
    return true;
}

// Whether the one frame of a file is not the whole picture: it lies inside a larger logical screen
// or away from its corner. (A frame without area is no picture, whatever the screen.)
bool LoneFrameOnAScreen(const TImgBitmap& frame, const TImgIOParams& params) {
    if (frame.IsEmpty()) return false;
    return params.GifFrameLeft > 0 || params.GifFrameTop > 0 || frame.Width() < params.GifScreenWidth ||
           frame.Height() < params.GifScreenHeight;
}

// Hands the picture of the last completed round (a one-frame file's frame, or the composed screen) to
// bmp in the frame's pixel format.
void HandOverPicture(TImgBitmap* picture, TPixelFormat format, int count, TImgBitmap& bmp, ProgressRec& progress) {
    if (picture && !picture->IsEmpty()) {
        picture->TransferTo(bmp);
        if (bmp.PixelFormat() != format) bmp.SetPixelFormat(format);
    } else if (!progress.Aborted()) {
        // Nothing to show: say so rather than hand back the previous picture as if it were this file.
        progress.Fail(count == 0 ? "the GIF file holds no image" : "the GIF image has no area");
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

    GifScreen screen;
    std::unique_ptr<TImgBitmap> single;  // the frame of a one-frame file
    TPixelFormat resultFormat = pxNone;
    int count = 0;
    for (int i = 0;; ++i) {
        params.ImageIndex = i;
        auto frame = ReadFrame(s, start, bmp.MemoryThreshold(), count, params, screen, frameProgress);
        if (!frame) break;
        const TPixelFormat frameFormat = frame->PixelFormat();
        const bool lone = count == 1;
        if (!lone || LoneFrameOnAScreen(*frame, params)) {
            if (!ComposeFrame(screen, *frame, params, bmp.MemoryThreshold(), lone, progress)) break;
            single.reset();
        } else {
            single = std::move(frame);
        }
        resultFormat = frameFormat;

        progress.Report(count > 0 ? int(int64_t(i) * 100 / count) : 0);
        if (progress.Aborted() || i + 1 >= count || i == wanted) break;
    }

    if (screen.canvas) {
        screen.canvas->AlphaChannel()->RecomputeFull();
        // A one-frame file without transparency on a larger screen stays a picture without alpha.
        if (count == 1 && screen.canvas->AlphaChannel()->Full()) screen.canvas->RemoveAlphaChannel(false);
    }
    TImgBitmap* picture = count > 0 ? (single ? single.get() : screen.canvas.get()) : nullptr;
    HandOverPicture(picture, resultFormat, count, bmp, progress);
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

private:
    TStream& s_;
    bool short_ = false;
};

// What the one frame of a written file is made of.
struct GifOutFrame {
    int width = 0, height = 0;
    int bits = 8;        // of the colour table and the LZW data
    int colours = 256;   // entries the pixels may take; with transparency the next one is the transparent index
    const TImgBitmap* alpha = nullptr;  // the image's alpha channel, when it has one of its size
    TWorkingImage src;                  // px1g, px8p or px24RGB
    TRGB dark = kBlack, light = kWhite;  // the colours of bits 0 and 1 of a px1g src
    TRGB palette[256] = {};
    std::unique_ptr<TImgQuantizer> quant;  // for px8p and px24RGB sources
    std::vector<uint8_t> indices;
};

// Depth, source image and the number of colours; an alpha channel claims the last index of the table.
void ChooseDepth(const TImgBitmap& image, TImgIOParams& params, GifOutFrame& f) {
    f.width = image.Width();
    f.height = image.Height();
    const TImgBitmap* alpha = image.AlphaChannelIfAny();
    if (alpha && alpha->PixelFormat() == px8g && alpha->Width() == f.width && alpha->Height() == f.height)
        f.alpha = alpha;

    // A depth the colour table cannot hold (0, or 16 after a deep PNG or TIFF) writes 8 bits.
    f.bits = params.BitsPerSample;
    if (f.bits < 1 || f.bits > 8) f.bits = 8;
    if (f.bits == 1) {
        f.src = TWorkingImage::OneBit(image, f.dark, f.light, LumaRule::Round);
        // One bit leaves no index for transparency next to black and white: two bits keep all three.
        if (f.alpha) f.bits = 2;
    } else {
        f.src = TWorkingImage(image, px24RGB, {px8p});
    }
    f.colours = 1 << f.bits;
    if (f.alpha) {
        f.colours -= 1;
        params.GifTransparent = true;
    }
}

void ChoosePalette(GifOutFrame& f) {
    if (f.src->PixelFormat() == px1g) {
        // A two-colour image keeps its own colours (a red logo on white stays red on white).
        f.palette[0] = f.dark;
        f.palette[1] = f.light;
    } else {
        f.quant = std::make_unique<TImgQuantizer>(*f.src, f.palette, f.colours);
    }
}

void OneBitIndices(GifOutFrame& f) {
    for (int y = 0; y < f.height; ++y) {
        const uint8_t* row = f.src->Scanline(y);
        uint8_t* d = f.indices.data() + int64_t(y) * f.width;
        for (int x = 0; x < f.width; ++x) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
}

// Indices the file's table cannot hold (or that would read as the transparent one) take the nearest
// colour the table has.
void PalettedIndices(GifOutFrame& f) {
    uint8_t remap[256];
    for (int i = 0; i < 256; ++i)
        remap[i] = uint8_t(i < f.colours ? i : NearestEntry(f.palette, f.colours, f.src->PaletteEntry(i)));
    for (int y = 0; y < f.height; ++y) {
        const uint8_t* row = f.src->Scanline(y);
        uint8_t* d = f.indices.data() + int64_t(y) * f.width;
        for (int x = 0; x < f.width; ++x) d[x] = remap[row[x]];
    }
}

// Photographs repeat their colours: a direct-mapped cache of answers saves most searches.
void ColourIndices(GifOutFrame& f) {
    constexpr int kCacheBits = 16;
    std::vector<uint32_t> cacheKey(size_t(1) << kCacheBits, 0);  // colour + 1, 0 = empty
    std::vector<uint8_t> cacheIdx(size_t(1) << kCacheBits);
    for (int y = 0; y < f.height; ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(f.src->Scanline(y));
        uint8_t* d = f.indices.data() + int64_t(y) * f.width;
        for (int x = 0; x < f.width; ++x) {
            const TRGB c = row[x];
            const uint32_t key = ((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b) + 1;
            const size_t slot = (key * 2654435761u) >> (32 - kCacheBits);
            if (cacheKey[slot] != key) {
                int i = f.quant->MapColor(c);
                if (i < 0 || i >= f.colours) i = NearestEntry(f.palette, f.colours, c);
                cacheKey[slot] = key;
                cacheIdx[slot] = uint8_t(i);
            }
            d[x] = cacheIdx[slot];
        }
    }
}

// A GIF pixel is either shown or not: a pixel less than half opaque takes the transparent index and
// the others keep their colour. (Taking every pixel below 255 as transparent would blank a picture with
// a soft shadow or a translucent layer all over.)
constexpr uint8_t kShownAlpha = 128;

void MarkTransparent(GifOutFrame& f) {
    for (int y = 0; y < f.height; ++y) {
        const uint8_t* a = f.alpha->Scanline(y);
        uint8_t* d = f.indices.data() + int64_t(y) * f.width;
        for (int x = 0; x < f.width; ++x)
            if (a[x] < kShownAlpha) d[x] = uint8_t(f.colours);
    }
}

void BuildIndices(GifOutFrame& f) {
    // The slack absorbs the encoder's 8-pixel unpacking of the last row.
    f.indices.assign(size_t(f.width) * size_t(f.height) + 9, 0);
    switch (f.src->PixelFormat()) {
        case px1g: OneBitIndices(f); break;
        case px8p: PalettedIndices(f); break;
        default: ColourIndices(f); break;
    }
    if (f.alpha) MarkTransparent(f);
}

// The table index for a colour of the record.
int IndexOf(const GifOutFrame& f, TRGB c) {
    if (f.src->PixelFormat() == px24RGB) {
        const int i = f.quant->MapColor(c);
        if (i >= 0 && i < f.colours) return i;
    }
    // A 1-bit source with transparency has a third, unused entry that is no colour of it.
    return NearestEntry(f.palette, f.src->PixelFormat() == px1g ? 2 : f.colours, c);
}

// Six characters of GifVersion, a short one completed from "GIF89a".
std::string FileVersion(const TImgIOParams& params) {
    const std::string& v = params.GifVersion;
    return v.size() >= 6 ? v.substr(0, 6) : v + std::string("GIF89a").substr(v.size());
}

// Header, logical screen descriptor and the global colour table (2^bits entries).
void PutScreen(ByteWriter& b, const GifOutFrame& f, const TImgIOParams& params) {
    const std::string version = FileVersion(params);
    b.Bytes(version.data(), version.size());
    b.U16LE(uint32_t(f.width));
    b.U16LE(uint32_t(f.height));
    b.U8(uint32_t(0x80 | ((f.bits - 1) << 4) | (f.bits - 1)));
    b.U8(uint32_t(IndexOf(f, params.GifBackgroundColor)));
    b.U8(0);
    for (int i = 0; i < (1 << f.bits); ++i) {
        b.U8(f.palette[i].r);
        b.U8(f.palette[i].g);
        b.U8(f.palette[i].b);
    }
}

// Graphic control extension and image descriptor.
void PutFrameHead(ByteWriter& b, const GifOutFrame& f, const TImgIOParams& params) {
    const int transparentIndex = f.alpha ? f.colours : IndexOf(f, params.GifTransparentColor);
    b.U8(0x21);
    b.U8(0xF9);
    b.U8(0x04);
    b.U8(uint32_t((params.GifTransparent ? 1 : 0) | ((params.GifDisposal & 7) << 2)));
    b.U16LE(uint32_t(params.GifDelay));
    b.U8(uint32_t(transparentIndex));
    b.U8(0);
    // The screen is the image's size, so the one frame fills it from the corner: a frame kept at the
    // offset it had on a larger screen would lie outside this one.
    b.U8(0x2C);
    b.U16LE(0);
    b.U16LE(0);
    b.U16LE(uint32_t(f.width));
    b.U16LE(uint32_t(f.height));
    b.U8(params.GifInterlaced ? 0x40 : 0);
}

void WriteHead(TStream& out, const GifOutFrame& f, const TImgIOParams& params) {
    std::vector<uint8_t> head;
    head.reserve(13 + 3 * 256 + 18);
    ByteWriter b(head);
    PutScreen(b, f, params);
    PutFrameHead(b, f, params);
    out.Write(head.data(), int64_t(head.size()));
}

// The LZW-coded indices; false (with the reason) when no encoder is installed.
bool WriteImageData(TStream& out, const GifOutFrame& f, const TImgIOParams& params, ProgressRec& progress) {
    TGifEncodeProc encode = EncoderOf(params);
    if (!encode) {
        progress.Fail("no GIF encoder is installed");
        return false;
    }
    encode(out, f.height, f.width, params.GifInterlaced, f.indices.data(), f.bits);
    return true;
}

// Depth and palette, indices, header and image data; false when the file stops short of its comments.
bool WriteFrame(TStream& out, const TImgBitmap& image, TImgIOParams& params, ProgressRec& progress) {
    GifOutFrame f;
    ChooseDepth(image, params, f);
    ChoosePalette(f);
    BuildIndices(f);
    progress.Report(30);
    if (progress.Aborted()) return false;
    WriteHead(out, f, params);
    progress.Report(70);
    if (progress.Aborted()) return false;
    return WriteImageData(out, f, params, progress);
}

// Comment extension (always present), one sub-block per line (long lines take several), and the trailer.
void WriteCommentsAndTrailer(TStream& out, const TImgIOParams& params) {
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
}

bool WritableAsGif(const TImgBitmap& image, ProgressRec& progress) {
    const int w = image.Width(), h = image.Height();
    if (image.IsEmpty()) {
        progress.Fail("cannot write an empty image as GIF");
        return false;
    }
    if (w > 65535 || h > 65535) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large for a GIF file (65535 at most per side)");
        return false;
    }
    return true;
}

}  // namespace

void GifWrite(TStream& stream, const TImgBitmap& image, TImgIOParams& params, ProgressRec& progress) {
    progress.Report(0);
    if (progress.Aborted() || !WritableAsGif(image, progress)) return;
    CheckedOutput out(stream);
    if (!WriteFrame(out, image, params, progress)) return;
    WriteCommentsAndTrailer(out, params);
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
                 std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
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

bool IsGif(TSniff& data) { return data.TextAt(0, "GIF8"); }

// The frames of an animation are composed on the logical screen, which may be larger than any frame.
// So is a lone frame that does not fill the screen or lies away from its corner: then the picture is
// that screen, enlarged to cover the frame.
void DescribeGif(const TImgIOParams& p, const TReadRequest&, TImageHeader& h) {
    if (p.ImageCount > 1) {
        h.DecodeBytes = DecodedImageBytes(std::max(p.Width, p.GifScreenWidth), std::max(p.Height, p.GifScreenHeight));
        return;
    }
    const bool onScreen = p.GifFrameLeft > 0 || p.GifFrameTop > 0 || p.Width < p.GifScreenWidth ||
                          p.Height < p.GifScreenHeight;
    if (p.ImageCount != 1 || p.Width <= 0 || p.Height <= 0 || !onScreen) return;
    h.Width = std::max<int64_t>(int64_t(p.GifFrameLeft) + p.Width, p.GifScreenWidth);
    h.Height = std::max<int64_t>(int64_t(p.GifFrameTop) + p.Height, p.GifScreenHeight);
    h.DecodeBytes = DecodedImageBytes(h.Width, h.Height);
}

void StripGif(TImgIOParams& p, unsigned what) {
    if (what & msAll) p.GifComments.clear();
}

}  // namespace

const TImgFileFormat kGifFormat{.FileType = iftGIF,
                                .FullName = "CompuServe Bitmap",
                                .Extensions = "GIF",
                                .SaveExtensions = "GIF",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadGifFile,
                                .Write = WriteGifFile,
                                .Sniff = IsGif,
                                .ShortName = "GIF",
                                .Describe = DescribeGif,
                                .StripMetadata = StripGif};

}  // namespace tvx
