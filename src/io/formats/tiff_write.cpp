// The TIFF writer: one little-endian page, new or linked into an existing file's directory chain.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/quantize/quantizer.h"
#include "io/coders/fax.h"
#include "io/coders/packbits.h"
#include "io/coders/tiff_ifd.h"
#include "io/coders/tiff_lzw.h"
#include "io/exif.h"
#include "io/formats/jpeg.h"
#include "io/formats/tiff.h"
#include "io/formats/writer_helpers.h"
#include "io/img_io.h"
#include "io/stream.h"

namespace tvx {

namespace {

// Raw strips are cut at about this many bytes.
constexpr int64_t kStripBytes = 524288;
// Offsets of a classic TIFF file are 32 bits.
constexpr int64_t kMaxFileBytes = 0xFFFFFFFFll;

enum Tag : uint16_t {
    kNewSubfileType = 254,
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kDocumentName = 269,
    kImageDescription = 270,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kXResolution = 282,
    kYResolution = 283,
    kPlanarConfig = 284,
    kPageName = 285,
    kXPosition = 286,
    kYPosition = 287,
    kT4Options = 292,
    kT6Options = 293,
    kResolutionUnit = 296,
    kPageNumber = 297,
    kPredictor = 317,
    kColorMap = 320,
    kCleanFaxData = 327,
    kExtraSamples = 338,
    kYCbCrSubSampling = 530,
    kReferenceBlackWhite = 532,
    kXmp = 700,
    kIptc = 33723,
    kExifIfd = 34665,
    kIccProfile = 34675,
    kAnnotations = 32932,
    kGpsIfd = 34853,
};

// Tags that describe a page's pixels or point into its file: never taken over from the metadata
// groups, whose values belonged to another file.
bool StructuralTag(uint16_t tag) {
    switch (tag) {
        case 254: case 255: case 256: case 257: case 258: case 259: case 262: case 263: case 264: case 265:
        case 266: case 273: case 277: case 278: case 279: case 280: case 281: case 284: case 288: case 289:
        case 292: case 293: case 317: case 320: case 322: case 323: case 324: case 325: case 330: case 338:
        case 339: case 340: case 341: case 347: case 512: case 513: case 514: case 515: case 517: case 518:
        case 519: case 520: case 521: case 529: case 530: case 531: case 532: case 34665: case 34853:
        case 40965:
            return true;
        default: return false;
    }
}

// What the page's samples are made of.
enum class Layout {
    OneBit,   // px1g rows: black-is-zero, or white-is-zero inverted for the fax codes
    Grey,     // one sample of 2..8 or 16 bits, black-is-zero
    Palette,  // one index of up to 8 bits with a colour map
    Rgb8,     // 3 x 8 (a fourth for alpha)
    Rgb16,    // 3 x 16 from a 48-bit image (a fourth for alpha)
    Cmyk8,    // 4 x 8 separated
    Jpeg,     // one JPEG stream through the JPEG writer
};

struct Page {
    int width = 0, height = 0;
    Layout layout = Layout::Rgb8;
    int bits = 8;     // per sample as stored
    int samples = 3;  // per pixel as stored, alpha included
    int photometric = 2;
    uint16_t compression = 1;  // the tag's value
    int requested = 0;         // TiffCompression after the format decisions
    uint32_t t4Options = 0;
    bool predictor = false;
    bool alpha = false;  // a fourth sample of unassociated alpha
    FaxOptions fax;
    int jpegSpace = 2;  // the JPEG writer's colour space code
    TWorkingImage src;
    const TImgBitmap* alphaImg = nullptr;
    std::unique_ptr<TImgQuantizer> quant;
    TRGB palette[256] = {};
    int colours = 0;  // palette entries the pixels may take
    uint8_t remap[256] = {};  // px8p source: image index -> file index
    size_t rowBytes = 0;
    int rowsPerStrip = 0, strips = 0;
    TTiffLzwEncoderFactory lzw = nullptr;
    // px24RGB palette pages: a direct-mapped cache of MapColor answers (photographs repeat colours).
    std::vector<uint32_t> cacheKey;
    std::vector<uint8_t> cacheIdx;
};

bool HasTranslucentPixels(const TImgBitmap& alpha, int width) {
    for (int y = 0; y < alpha.Height(); ++y) {
        const uint8_t* a = alpha.Scanline(y);
        for (int x = 0; x < width; ++x)
            if (a[x] != 255) return true;
    }
    return false;
}

bool GreyPalette(const TImgBitmap& img) {
    for (int i = 0; i < img.PaletteLength(); ++i) {
        const TRGB c = img.PaletteEntry(i);
        if (c.r != c.g || c.g != c.b) return false;
    }
    return true;
}

// One sample of bits 2..8 or 16: grey (black-is-zero) when the quantizer finds the image grey, else
// a palette of at most 256 colours.
void ChooseOneSample(Page& p, int bits, int& compression) {
    // The quantizer counts any format but these as grey; a colour copy lets it see the colours.
    p.src.ConvertTo(px24RGB, {px8g, px16g, px8p});
    p.colours = std::min(1 << std::min(bits, 8), 256);
    p.quant = std::make_unique<TImgQuantizer>(*p.src, p.palette, p.colours);
    if (compression != 5 && compression != 8 && compression != 9) compression = 0;
    const bool grey = p.quant->UsedWay() == TImgQuantizer::Way::Grey ||
                      (p.src->PixelFormat() == px8p && GreyPalette(*p.src));
    p.samples = 1;
    if (grey) {
        p.layout = Layout::Grey;
        p.photometric = 1;
        p.bits = bits;
        return;
    }
    p.layout = Layout::Palette;
    p.photometric = 3;
    p.bits = std::min(bits, 8);
    if (p.src->PixelFormat() == px8p) {
        for (int i = 0; i < 256; ++i)
            p.remap[i] = uint8_t(i < p.colours ? i : NearestEntry(p.palette, p.colours, p.src->PaletteEntry(i)));
    } else {
        p.cacheKey.assign(size_t(1) << 16, 0);
        p.cacheIdx.assign(size_t(1) << 16, 0);
    }
}

// The page's layout and photometric interpretation from the depth fields (and the source, p.src,
// brought to the form that layout reads). compression may fall back to none where the layout cannot
// take it.
void ChooseLayout(TImgBitmap& img, const TImgIOParams& params, Page& p, int& compression) {
    int bits = params.BitsPerSample;
    const int samples = params.SamplesPerPixel;
    p.src = TWorkingImage(img);

    const bool oneBit = bits == 1 && samples == 1;
    if (oneBit) {
        TRGB dark, light;
        p.src = TWorkingImage::OneBit(img, dark, light, LumaRule::Round);
    } else if (img.PixelFormat() == px1g) {
        p.src.ConvertTo(px24RGB);
    }

    if (oneBit) {
        p.layout = Layout::OneBit;
        p.bits = 1;
        p.samples = 1;
        p.photometric = 1;
        if (compression == 6 || compression == 7) compression = 0;  // JPEG codes 8-bit samples only
    } else if (samples == 1) {
        // A one-sample depth no reader takes (0, 9..15, above 16) writes 8 bits.
        if (!(bits >= 2 && bits <= 8) && bits != 16) bits = 8;
        ChooseOneSample(p, bits, compression);
    } else if (compression == 6 || compression == 7) {
        p.layout = Layout::Jpeg;
        p.bits = 8;
        switch (params.TiffJpegColorSpace) {
            case 0: case 4: p.jpegSpace = 0, p.photometric = 2, p.samples = 3; break;
            case 1: p.jpegSpace = 1, p.photometric = 1, p.samples = 1; break;
            // The JPEG writer stores CMYK inverted, as JPEG files carry it; a TIFF page counts ink,
            // so every other reader would show the page inverted: CMYK pages are coded as YCbCr.
            default: p.jpegSpace = 2, p.photometric = 6, p.samples = 3; break;
        }
    } else if (p.src->PixelFormat() == pxRGB48) {
        p.layout = Layout::Rgb16;
        p.bits = 16;
        p.samples = 3;
        p.photometric = 2;
    } else if (p.src->PixelFormat() == pxCMYK) {
        p.layout = Layout::Cmyk8;
        p.bits = 8;
        p.samples = 4;
        p.photometric = 5;
    } else {
        p.layout = Layout::Rgb8;
        p.bits = 8;
        p.samples = 3;
        p.photometric = 2;
        p.src.ConvertTo(px24RGB);
    }
}

// Alpha as a fourth sample of RGB pages; deflate keeps it as well as the other lossless codes.
void ChooseAlpha(const TImgBitmap& img, Page& p, int compression) {
    const TImgBitmap* alpha = img.AlphaChannelIfAny();
    if ((p.layout == Layout::Rgb8 || p.layout == Layout::Rgb16) && alpha && alpha->PixelFormat() == px8g &&
        alpha->Width() == p.width && alpha->Height() == p.height &&
        (compression == 0 || compression == 5 || compression == 8 || compression == 9 || compression == 10) &&
        HasTranslucentPixels(*alpha, p.width)) {
        p.alpha = true;
        p.alphaImg = alpha;
        p.samples = 4;
    }
}

// The compression tag's value (and what goes with it) for the TiffCompression code; a code the page
// cannot take writes it uncompressed.
void ChooseCompression(const TImgBitmap& img, const TImgIOParams& params, Page& p, int compression) {
    p.requested = compression;
    switch (compression) {
        case 1: case 2: case 3: case 4:
            if (p.layout != Layout::OneBit) {
                p.requested = 0;
                break;
            }
            p.compression = uint16_t(compression == 1 ? 2 : compression == 4 ? 4 : 3);
            p.t4Options = compression == 3 ? 1 : 0;
            p.photometric = 0;
            p.fax.Coding = compression == 1   ? FaxCoding::ModifiedHuffman
                           : compression == 2 ? FaxCoding::T4OneD
                           : compression == 3 ? FaxCoding::T4TwoD
                                              : FaxCoding::T6;
            p.fax.LsbFirst = params.TiffFillOrder == 2;
            break;
        case 5:
            p.lzw = params.TiffEncodeHook ? params.TiffEncodeHook : TiffSystemEncodeHook();
            if (!p.lzw) {
                p.requested = 0;
                break;
            }
            p.compression = 5;
            p.predictor = p.bits == 8 && (p.samples == 1 || p.samples == 3) && p.photometric != 3 &&
                          p.photometric != 1 && !img.HasAlphaChannel();
            break;
        case 6: case 7: p.compression = 7; break;
        case 8: p.compression = 32773; break;
        case 9: case 10: p.compression = 32946; break;
        default: p.requested = 0; break;
    }
    if (p.requested == 0) p.compression = 1;
}

// The page's layout, photometric interpretation and compression, in the order the decisions depend on
// each other; then its row size and strips.
void ChooseFormat(TImgBitmap& img, const TImgIOParams& params, Page& p) {
    p.width = img.Width();
    p.height = img.Height();
    int compression = params.TiffCompression;
    if (compression < 0 || compression > 11) compression = 11;
    ChooseLayout(img, params, p, compression);
    ChooseAlpha(img, p, compression);
    ChooseCompression(img, params, p, compression);

    p.rowBytes = (size_t(p.width) * size_t(p.bits) * size_t(p.samples) + 7) / 8;
    if (p.compression == 7 || p.compression == 32946) {
        p.rowsPerStrip = p.height;
    } else {
        const int64_t count = std::max<int64_t>(int64_t(p.height) * int64_t(p.rowBytes) / kStripBytes, 1);
        p.rowsPerStrip = int(std::max<int64_t>(p.height / count, 1));
    }
    p.strips = (p.height + p.rowsPerStrip - 1) / p.rowsPerStrip;
}

// ---------------------------------------------------------------------------------------------------
// Rows

// Packs samples of `bits` (1..8) most significant bit first.
class BitPacker {
public:
    BitPacker(uint8_t* out, int bits) : out_(out), bits_(bits) {}
    void Put(unsigned v) {
        acc_ = (acc_ << bits_) | (v & ((1u << bits_) - 1));
        n_ += bits_;
        while (n_ >= 8) {
            n_ -= 8;
            *out_++ = uint8_t(acc_ >> n_);
        }
    }
    void Flush() {
        if (n_ > 0) *out_++ = uint8_t(acc_ << (8 - n_));
        n_ = 0;
        acc_ = 0;
    }

private:
    uint8_t* out_;
    int bits_;
    unsigned acc_ = 0;
    int n_ = 0;
};

// Grey value (0..255, or 0..65535 for wide) of pixel x of a row of a grey-page source.
inline unsigned GreyOf(const TImgBitmap& src, const uint8_t* row, int x, bool wide) {
    switch (src.PixelFormat()) {
        case px16g: {
            const unsigned v = unsigned(row[2 * x]) | (unsigned(row[2 * x + 1]) << 8);
            return wide ? v : v >> 8;
        }
        case px8p: {
            const unsigned v = src.PaletteEntry(row[x]).r;
            return wide ? v * 257 : v;
        }
        case px24RGB: return wide ? unsigned(row[3 * x + 2]) * 257 : row[3 * x + 2];
        default: return wide ? unsigned(row[x]) * 257 : row[x];
    }
}

uint8_t PaletteIndex(Page& p, TRGB c) {
    const uint32_t key = ((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b) + 1;
    const size_t slot = (key * 2654435761u) >> 16;
    if (p.cacheKey[slot] != key) {
        int i = p.quant->MapColor(c);
        if (i < 0 || i >= p.colours) i = NearestEntry(p.palette, p.colours, c);
        p.cacheKey[slot] = key;
        p.cacheIdx[slot] = uint8_t(i);
    }
    return p.cacheIdx[slot];
}

// Row y as the file stores it (before prediction and compression).
void MakeRow(Page& p, int y, uint8_t* out) {
    const uint8_t* row = p.src->Scanline(y);
    const int w = p.width;
    switch (p.layout) {
        case Layout::OneBit: {
            std::memcpy(out, row, p.rowBytes);
            if (p.compression >= 2 && p.compression <= 4)
                for (size_t i = 0; i < p.rowBytes; ++i) out[i] = uint8_t(~out[i]);
            if (w & 7) out[p.rowBytes - 1] &= uint8_t(0xFF00 >> (w & 7));
            break;
        }
        case Layout::Grey: {
            if (p.bits == 16) {
                for (int x = 0; x < w; ++x) {
                    const unsigned v = GreyOf(*p.src, row, x, true);
                    out[2 * x] = uint8_t(v);
                    out[2 * x + 1] = uint8_t(v >> 8);
                }
            } else if (p.bits == 8) {
                for (int x = 0; x < w; ++x) out[x] = uint8_t(GreyOf(*p.src, row, x, false));
            } else {
                BitPacker bp(out, p.bits);
                for (int x = 0; x < w; ++x) bp.Put(GreyOf(*p.src, row, x, false) >> (8 - p.bits));
                bp.Flush();
            }
            break;
        }
        case Layout::Palette: {
            BitPacker bp(out, p.bits);
            const bool indexed = p.src->PixelFormat() == px8p;
            const TRGB* px = reinterpret_cast<const TRGB*>(row);
            for (int x = 0; x < w; ++x) bp.Put(indexed ? p.remap[row[x]] : PaletteIndex(p, px[x]));
            bp.Flush();
            break;
        }
        case Layout::Rgb8: {
            const uint8_t* a = p.alpha ? p.alphaImg->Scanline(y) : nullptr;
            const int n = p.samples;
            for (int x = 0; x < w; ++x) {
                out[n * x] = row[3 * x + 2];
                out[n * x + 1] = row[3 * x + 1];
                out[n * x + 2] = row[3 * x];
                if (a) out[n * x + 3] = a[x];
            }
            break;
        }
        case Layout::Rgb16: {
            const uint8_t* a = p.alpha ? p.alphaImg->Scanline(y) : nullptr;
            const int n = p.samples;
            for (int x = 0; x < w; ++x) {
                uint16_t v[3];
                std::memcpy(v, row + 6 * x, 6);
                uint8_t* d = out + 2 * n * x;
                for (int c = 0; c < 3; ++c) d[2 * c] = uint8_t(v[c]), d[2 * c + 1] = uint8_t(v[c] >> 8);
                if (a) d[6] = d[7] = a[x];
            }
            break;
        }
        case Layout::Cmyk8:
            // The container keeps 255 - ink; the file counts ink.
            for (size_t i = 0; i < size_t(w) * 4; ++i) out[i] = uint8_t(255 - row[i]);
            break;
        case Layout::Jpeg: break;
    }
}

// Horizontal differencing of 8-bit samples, from the right so that each sample still sees its
// neighbour's original value.
void Predict(uint8_t* row, size_t n, int samples) {
    for (size_t i = n; i-- > size_t(samples);) row[i] = uint8_t(row[i] - row[i - size_t(samples)]);
}

// ---------------------------------------------------------------------------------------------------
// Output

// Writes through to the stream, remembering a short write; positions count from the TIFF's start.
class Output {
public:
    Output(TStream& s, int64_t base) : s_(s), base_(base) {}
    void Write(const void* data, size_t n) {
        if (n == 0) return;
        if (s_.Write(data, int64_t(n)) != int64_t(n)) short_ = true;
    }
    void Write(const std::vector<uint8_t>& v) { Write(v.data(), v.size()); }
    // Offsets in TIFF point at words.
    void Align() {
        if (Pos() & 1) {
            const uint8_t zero = 0;
            Write(&zero, 1);
        }
    }
    int64_t Pos() const { return s_.Position() - base_; }
    void SeekTo(int64_t pos) { s_.Seek(base_ + pos); }
    bool Short() const { return short_; }
    TStream& Stream() { return s_; }

private:
    TStream& s_;
    int64_t base_;
    bool short_ = false;
};

struct StripTable {
    std::vector<uint32_t> offsets, counts;
};

// zlib at the effort of TiffZipLevel, fed row by row, written as it fills.
class DeflateStrip {
public:
    DeflateStrip(Output& out, int level) : out_(out) {
        std::memset(&z_, 0, sizeof z_);
        ok_ = deflateInit(&z_, level) == Z_OK;
    }
    ~DeflateStrip() {
        if (ok_) deflateEnd(&z_);
    }
    bool Ok() const { return ok_; }
    bool Add(const uint8_t* data, size_t n, bool last) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = uInt(n);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            z_.next_out = buf_;
            z_.avail_out = sizeof buf_;
            const int r = deflate(&z_, flush);
            if (r == Z_STREAM_ERROR) return false;
            out_.Write(buf_, sizeof buf_ - z_.avail_out);
            if (last ? r == Z_STREAM_END : z_.avail_out != 0) return true;
        }
    }

private:
    Output& out_;
    z_stream z_;
    bool ok_ = false;
    uint8_t buf_[65536];
};

int ZipLevel(int tiffZipLevel) {
    switch (tiffZipLevel) {
        case 0: return Z_BEST_SPEED;
        case 2: return Z_BEST_COMPRESSION;
        default: return Z_DEFAULT_COMPRESSION;
    }
}

// The page fits a classic TIFF file so far; otherwise fails.
bool FitsSoFar(const Output& out, const ProgressRec& progress) {
    if (out.Pos() <= kMaxFileBytes) return true;
    progress.Fail("the page does not fit into a TIFF file (4 GiB at most)");
    return false;
}

// The JPEG writer codes the whole image as one strip, in the colour space the page names.
bool WriteJpegStrip(Output& out, Page& p, const TImgIOParams& params, StripTable& table, ProgressRec& progress) {
    TImgIOParams jp;
    jp.JpegQuality = std::clamp(params.TiffJpegQuality, 1, 100);
    jp.JpegColorSpace = p.jpegSpace;
    jp.DpiX = params.DpiX;
    jp.DpiY = params.DpiY;
    const int64_t at = out.Pos();
    JpegWrite(out.Stream(), *p.src, jp, progress);
    if (progress.Aborted()) return false;
    table.offsets.push_back(uint32_t(at));
    table.counts.push_back(uint32_t(out.Pos() - at));
    return FitsSoFar(out, progress);
}

// Deflate codes the whole image as one strip, fed row by row.
bool WriteDeflateStrip(Output& out, Page& p, const TImgIOParams& params, StripTable& table, ProgressRec& progress) {
    DeflateStrip z(out, ZipLevel(params.TiffZipLevel));
    if (!z.Ok()) {
        progress.Fail("zlib could not start a deflate stream");
        return false;
    }
    std::vector<uint8_t> row(p.rowBytes + 8);
    const int64_t at = out.Pos();
    for (int y = 0; y < p.height; ++y) {
        MakeRow(p, y, row.data());
        if (!z.Add(row.data(), p.rowBytes, y + 1 == p.height)) {
            progress.Fail("zlib failed while compressing");
            return false;
        }
        if ((y & 63) == 63) {
            progress.Report(int(int64_t(y) * 100 / p.height));
            if (progress.Aborted()) return false;
        }
    }
    table.offsets.push_back(uint32_t(at));
    table.counts.push_back(uint32_t(out.Pos() - at));
    return FitsSoFar(out, progress);
}

// Rows y0 .. y0 + rows - 1 as one strip of the page's compression (LZW, PackBits, fax or none).
void CodeStrip(Page& p, int y0, int rows, std::vector<uint8_t>& row, std::vector<uint8_t>& strip) {
    strip.clear();
    switch (p.compression) {
        case 5: {
            std::unique_ptr<TiffLzwEncoder> enc(p.lzw(strip));
            for (int y = y0; y < y0 + rows; ++y) {
                MakeRow(p, y, row.data());
                if (p.predictor) Predict(row.data(), p.rowBytes, p.samples);
                enc->Add(row.data(), p.rowBytes);
            }
            enc->Finish();
            break;
        }
        case 32773:
            for (int y = y0; y < y0 + rows; ++y) {
                MakeRow(p, y, row.data());
                PackBitsEncode(row.data(), p.rowBytes, strip);
            }
            break;
        case 2: case 3: case 4: {
            std::vector<uint8_t> raw(size_t(rows) * p.rowBytes);
            for (int i = 0; i < rows; ++i) MakeRow(p, y0 + i, raw.data() + size_t(i) * p.rowBytes);
            strip = FaxEncode(raw.data(), p.rowBytes, p.width, rows, p.fax);
            break;
        }
        default:
            strip.resize(size_t(rows) * p.rowBytes);
            for (int i = 0; i < rows; ++i) MakeRow(p, y0 + i, strip.data() + size_t(i) * p.rowBytes);
            break;
    }
}

// The page's pixel data; false (with the reason) when it cannot be written whole.
bool WriteStrips(Output& out, Page& p, const TImgIOParams& params, StripTable& table, ProgressRec& progress) {
    progress.per = 100.0 / p.height;
    if (p.compression == 7) return WriteJpegStrip(out, p, params, table, progress);
    if (p.compression == 32946) return WriteDeflateStrip(out, p, params, table, progress);

    std::vector<uint8_t> row(p.rowBytes + 8);
    std::vector<uint8_t> strip;
    for (int s = 0; s < p.strips; ++s) {
        const int y0 = s * p.rowsPerStrip;
        const int rows = std::min(p.rowsPerStrip, p.height - y0);
        CodeStrip(p, y0, rows, row, strip);
        table.offsets.push_back(uint32_t(out.Pos()));
        table.counts.push_back(uint32_t(strip.size()));
        out.Write(strip);
        if (!FitsSoFar(out, progress)) return false;
        progress.Report(int(int64_t(y0 + rows) * 100 / p.height));
        if (progress.Aborted()) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Directory

class TagList {
public:
    void Add(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> data) {
        tags_.push_back(TExifEntry{tag, type, count, std::move(data)});
    }
    void Shorts(uint16_t tag, const std::vector<uint32_t>& values) {
        std::vector<uint8_t> d;
        ByteWriter b(d);
        for (uint32_t v : values) b.U16LE(v);
        Add(tag, kTiffShort, uint32_t(values.size()), std::move(d));
    }
    void Short(uint16_t tag, uint32_t v) { Shorts(tag, {v}); }
    void Longs(uint16_t tag, const std::vector<uint32_t>& values) {
        std::vector<uint8_t> d;
        ByteWriter b(d);
        for (uint32_t v : values) b.U32LE(v);
        Add(tag, kTiffLong, uint32_t(values.size()), std::move(d));
    }
    void Long(uint16_t tag, uint32_t v) { Longs(tag, {v}); }
    void Rational(uint16_t tag, uint32_t num, uint32_t den) {
        std::vector<uint8_t> d;
        ByteWriter b(d);
        b.U32LE(num);
        b.U32LE(den);
        Add(tag, kTiffRational, 1, std::move(d));
    }
    void Ascii(uint16_t tag, const std::string& s) {
        if (s.empty()) return;
        std::vector<uint8_t> d(s.begin(), s.end());
        d.push_back(0);
        const uint32_t count = uint32_t(d.size());
        Add(tag, kTiffAscii, count, std::move(d));
    }
    void Bytes(uint16_t tag, uint16_t type, const std::vector<uint8_t>& data) {
        if (data.empty()) return;
        Add(tag, type, uint32_t(data.size()), data);
    }
    bool Has(uint16_t tag) const {
        return std::any_of(tags_.begin(), tags_.end(), [tag](const TExifEntry& e) { return e.Tag == tag; });
    }
    // The IFD as it lies at ifdPos: entries sorted by tag, the next link, then the values that do not
    // fit into an entry.
    std::vector<uint8_t> Serialize(uint32_t ifdPos, uint32_t next) {
        std::stable_sort(tags_.begin(), tags_.end(),
                         [](const TExifEntry& a, const TExifEntry& b) { return a.Tag < b.Tag; });
        std::vector<uint8_t> ifd, values;
        ByteWriter b(ifd);
        const uint32_t valuesPos = ifdPos + 2 + 12 * uint32_t(tags_.size()) + 4;
        b.U16LE(uint32_t(tags_.size()));
        for (const TExifEntry& e : tags_) {
            b.U16LE(e.Tag);
            b.U16LE(e.Type);
            b.U32LE(e.Count);
            if (e.Data.size() <= 4) {
                b.Bytes(e.Data.data(), e.Data.size());
                b.Zeros(4 - e.Data.size());
            } else {
                b.U32LE(valuesPos + uint32_t(values.size()));
                values.insert(values.end(), e.Data.begin(), e.Data.end());
                if (values.size() & 1) values.push_back(0);
            }
        }
        b.U32LE(next);
        b.Bytes(values.data(), values.size());
        return ifd;
    }

private:
    std::vector<TExifEntry> tags_;
};

// IPTC-IIM datasets as tag 33723 holds them: 0x1C, record, dataset, length, data.
std::vector<uint8_t> IptcRecords(const TImgIPTCInfoList& list) {
    std::vector<uint8_t> out;
    ByteWriter b(out);
    for (const TImgIPTCInfoList::Dataset& d : list.Items()) {
        b.U8(0x1C);
        b.U8(d.Record);
        b.U8(d.DataSet);
        if (d.Data.size() < 0x8000) {
            b.U16BE(uint32_t(d.Data.size()));
        } else {
            b.U16BE(0x8004);  // an extended length in the next four bytes
            b.U32BE(uint32_t(d.Data.size()));
        }
        b.Bytes(d.Data.data(), d.Data.size());
    }
    return out;
}

uint32_t Clamp32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll)); }

void PutStructure(TagList& t, const Page& p, const StripTable& strips) {
    t.Long(kNewSubfileType, 0);
    t.Long(kImageWidth, uint32_t(p.width));
    t.Long(kImageLength, uint32_t(p.height));
    t.Shorts(kBitsPerSample, std::vector<uint32_t>(size_t(p.samples), uint32_t(p.bits)));
    t.Short(kCompression, p.compression);
    t.Short(kPhotometric, uint32_t(p.photometric));
    t.Longs(kStripOffsets, strips.offsets);
    t.Short(kSamplesPerPixel, uint32_t(p.samples));
    t.Long(kRowsPerStrip, uint32_t(p.rowsPerStrip));
    t.Longs(kStripByteCounts, strips.counts);
    t.Short(kPlanarConfig, 1);
    if (p.compression >= 2 && p.compression <= 4) {
        t.Short(kFillOrder, p.fax.LsbFirst ? 2 : 1);
        t.Short(kCleanFaxData, 0);
        if (p.compression == 3) t.Long(kT4Options, p.t4Options);
        if (p.compression == 4) t.Long(kT6Options, 0);
    }
    if (p.predictor) t.Short(kPredictor, 2);
    if (p.alpha) t.Short(kExtraSamples, 2);
    if (p.layout == Layout::Palette) {
        // 16-bit map values: the 8-bit colour times 257.
        const int n = 1 << p.bits;
        std::vector<uint32_t> map(size_t(3 * n), 0);
        for (int i = 0; i < std::min(n, p.colours); ++i) {
            map[size_t(i)] = p.palette[i].r * 257u;
            map[size_t(n + i)] = p.palette[i].g * 257u;
            map[size_t(2 * n + i)] = p.palette[i].b * 257u;
        }
        t.Shorts(kColorMap, map);
    }
    if (p.compression == 7 && p.photometric == 6) {
        t.Shorts(kYCbCrSubSampling, {2, 2});
        std::vector<uint8_t> d;
        ByteWriter b(d);
        for (uint32_t v : {0u, 255u, 128u, 255u, 128u, 255u}) b.U32LE(v), b.U32LE(1);
        t.Add(kReferenceBlackWhite, kTiffRational, 6, std::move(d));
    }
}

void PutDescription(TagList& t, const TImgIOParams& params) {
    t.Ascii(kDocumentName, params.TiffDocumentName);
    const bool exifDescription = params.EXIF_HasEXIFData && !params.EXIF_ImageDescription.empty();
    t.Ascii(kImageDescription, exifDescription ? params.EXIF_ImageDescription : params.TiffImageDescription);
    t.Ascii(kPageName, params.TiffPageName);
    if (params.EXIF_HasEXIFData && params.EXIF_XResolution > 0 && params.EXIF_YResolution > 0) {
        // The EXIF group states the resolution as the picture's maker wrote it, unit included.
        auto put = [&t](uint16_t tag, double v) {
            v = std::min(v, 4e6);
            if (v == std::floor(v))
                t.Rational(tag, Clamp32(int64_t(v)), 1);
            else
                t.Rational(tag, Clamp32(std::llround(v * 1000)), 1000);
        };
        put(kXResolution, params.EXIF_XResolution);
        put(kYResolution, params.EXIF_YResolution);
        const int32_t unit = params.EXIF_ResolutionUnit;
        t.Short(kResolutionUnit, uint32_t(unit >= 1 && unit <= 3 ? unit : 2));
    } else {
        t.Rational(kXResolution, Clamp32(params.DpiX > 0 ? params.DpiX : 300), 1);
        t.Rational(kYResolution, Clamp32(params.DpiY > 0 ? params.DpiY : 300), 1);
        t.Short(kResolutionUnit, 2);
    }
    if (params.TiffXPos > 0) t.Rational(kXPosition, Clamp32(int64_t(params.TiffXPos) * 10000), 10000);
    if (params.TiffYPos > 0) t.Rational(kYPosition, Clamp32(int64_t(params.TiffYPos) * 10000), 10000);
    if (params.TiffPageNumber[0] >= 0 || params.TiffPageNumber[1] >= 0)
        t.Shorts(kPageNumber, {uint32_t(std::clamp(params.TiffPageNumber[0], 0, 65535)),
                               uint32_t(std::clamp(params.TiffPageNumber[1], 0, 65535))});
}

void PutMetadata(TagList& t, const TImgIOParams& params) {
    t.Bytes(kIccProfile, kTiffUndefined, params.InputICCProfile);
    if (params.IPTC_Info.Count() > 0) {
        std::vector<uint8_t> iptc = IptcRecords(params.IPTC_Info);
        iptc.resize((iptc.size() + 3) / 4 * 4, 0);  // counted in LONGs, as readers expect it
        const uint32_t longs = uint32_t(iptc.size() / 4);
        t.Add(kIptc, kTiffLong, longs, std::move(iptc));
    }
    t.Bytes(kAnnotations, kTiffByte, params.ImagingAnnotations);
    if (!params.XmpPacket.empty())
        t.Bytes(kXmp, kTiffByte, std::vector<uint8_t>(params.XmpPacket.begin(), params.XmpPacket.end()));
}

// The EXIF and GPS sub-IFDs at the current end, and the IFD0 tags the groups add.
void PutExif(Output& out, TagList& t, const Page& p, const TImgIOParams& params) {
    if (!params.EXIF_HasEXIFData) return;
    out.Align();
    const TExifTiffBlock block = BuildExifTiffBlock(params, uint32_t(out.Pos()), p.width, p.height);
    out.Write(block.Bytes);
    for (const TExifEntry& e : block.Ifd0Extra)
        if (!StructuralTag(e.Tag) && !t.Has(e.Tag)) t.Add(e.Tag, e.Type, e.Count, e.Data);
    if (block.ExifIfdOffset) t.Long(kExifIfd, block.ExifIfdOffset);
    if (block.GpsIfdOffset) t.Long(kGpsIfd, block.GpsIfdOffset);
}

// ---------------------------------------------------------------------------------------------------
// Appending

// Where a new page joins an existing file's chain.
struct ChainLink {
    int64_t linkPos = 4;  // the 4 bytes that will point at the new IFD
    uint32_t next = 0;    // what the new IFD points at
    int pages = 0;        // IFDs in the chain before the new one
};

// Reads the whole stream and finds the link; false (with the reason) when the new page cannot be
// linked into it.
bool FindLink(TStream& s, int pageIndex, ChainLink& link, ProgressRec& progress) {
    const int64_t size = s.Size();
    std::vector<uint8_t> data(size_t(std::max<int64_t>(size, 0)));
    s.Seek(0);
    if (s.Read(data.data(), int64_t(data.size())) != int64_t(data.size())) {
        progress.Fail("the TIFF file to append to could not be read");
        return false;
    }
    TiffDirectoryReader dir(data.data(), data.size());
    if (data.size() < 8 || data[0] != 'I' || data[1] != 'I' || !dir.ReadHeader()) {
        progress.Fail("a page can be appended only to a little-endian TIFF file (\"II\")");
        return false;
    }
    if (dir.Magic() != 42) {
        progress.Fail("a page can be appended only to a classic TIFF file (version 42, not " +
                      std::to_string(dir.Magic()) + ")");
        return false;
    }
    const std::vector<uint32_t> chain = dir.IfdChain(dir.FirstIfdOffset());
    link.pages = int(chain.size());
    if (chain.empty()) return true;  // no page yet: the header points at the new one
    const size_t after = pageIndex >= 0 && size_t(pageIndex) < chain.size() ? size_t(pageIndex) : chain.size() - 1;
    const std::optional<TiffIfd> ifd = dir.ReadIfd(chain[after]);
    if (!ifd || ifd->Truncated) {
        progress.Fail("the file's directory " + std::to_string(after) + " is cut short: no page can follow it");
        return false;
    }
    link.linkPos = int64_t(chain[after]) + 2 + 12 * int64_t(ifd->Entries.size());
    link.next = after + 1 < chain.size() ? chain[after + 1] : 0;
    if (link.linkPos + 4 > size) {
        progress.Fail("the file's directory " + std::to_string(after) + " is cut short: no page can follow it");
        return false;
    }
    return true;
}

}  // namespace

int TiffWrite(TStream& s, bool append, TImgBitmap& img, ProgressRec& progress, TImgIOParams& params) {
    progress.Report(0);
    if (progress.Aborted()) return 0;
    if (img.IsEmpty()) {
        progress.Fail("the image is empty: nothing to write");
        return 0;
    }

    ChainLink link;
    if (append && !FindLink(s, params.ImageIndex, link, progress)) return 0;

    Page p;
    ChooseFormat(img, params, p);

    int64_t base = 0;
    if (append) {
        s.Seek(s.Size());
    } else {
        base = s.Position();
    }
    Output out(s, base);
    if (!append) {
        std::vector<uint8_t> head;
        ByteWriter b(head);
        b.U8('I');
        b.U8('I');
        b.U16LE(42);
        b.U32LE(0);  // the IFD's offset, once it is known
        out.Write(head);
    }
    out.Align();

    StripTable strips;
    if (!WriteStrips(out, p, params, strips, progress)) return 0;

    TagList tags;
    PutStructure(tags, p, strips);
    PutDescription(tags, params);
    PutMetadata(tags, params);
    PutExif(out, tags, p, params);
    out.Align();
    const int64_t ifdPos = out.Pos();
    const std::vector<uint8_t> ifd = tags.Serialize(uint32_t(ifdPos), link.next);
    if (ifdPos + int64_t(ifd.size()) > kMaxFileBytes) {
        progress.Fail("the page does not fit into a TIFF file (4 GiB at most)");
        return 0;
    }
    out.Write(ifd);
    const int64_t end = out.Pos();

    // The link last: until it is written the file reads as it did.
    std::vector<uint8_t> pointer;
    ByteWriter(pointer).U32LE(uint32_t(ifdPos));
    out.SeekTo(append ? link.linkPos : 4);
    out.Write(pointer);
    out.SeekTo(end);

    if (out.Short()) {
        progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
        return 0;
    }
    if (p.layout == Layout::Palette) params.ColorMap.assign(p.palette, p.palette + p.colours);
    progress.Report(100);
    return link.pages + 1;
}

}  // namespace tvx
