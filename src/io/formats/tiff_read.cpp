// Reading TIFF pages. The whole file is taken into memory first and every directory, tag value and
// strip is reached through the bounds-checked directory reader, so that no offset of the file can
// make the reader look outside what it holds.
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/numeric.h"
#include "image/convert.h"
#include "io/coders/bigtiff.h"
#include "io/coders/fax.h"
#include "io/coders/packbits.h"
#include "io/coders/tiff_ifd.h"
#include "io/coders/tiff_lzw.h"
#include "io/exif.h"
#include "io/formats/jpeg.h"
#include "io/formats/tiff.h"
#include "io/formats/writer_helpers.h"
#include "io/img_io.h"

namespace tvx {

namespace {

// ---------------------------------------------------------------------------------------------------
// Numbers of the format

enum : uint16_t {
    kTagWidth = 256,
    kTagHeight = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagFillOrder = 266,
    kTagDocumentName = 269,
    kTagImageDescription = 270,
    kTagMake = 271,
    kTagModel = 272,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagXResolution = 282,
    kTagYResolution = 283,
    kTagPlanarConfig = 284,
    kTagPageName = 285,
    kTagXPosition = 286,
    kTagYPosition = 287,
    kTagT4Options = 292,
    kTagT6Options = 293,
    kTagResolutionUnit = 296,
    kTagPageNumber = 297,
    kTagSoftware = 305,
    kTagDateTime = 306,
    kTagArtist = 315,
    kTagPredictor = 317,
    kTagColorMap = 320,
    kTagTileWidth = 322,
    kTagTileLength = 323,
    kTagTileOffsets = 324,
    kTagTileByteCounts = 325,
    kTagSubIfds = 330,
    kTagInkSet = 332,
    kTagNumberOfInks = 334,
    kTagExtraSamples = 338,
    kTagSampleFormat = 339,
    kTagJpegTables = 347,
    kTagJpegProc = 512,
    kTagJpegInterchange = 513,
    kTagJpegInterchangeLength = 514,
    kTagYCbCrCoefficients = 529,
    kTagYCbCrSubSampling = 530,
    kTagReferenceBlackWhite = 532,
    kTagXmp = 700,
    kTagCopyright = 33432,
    kTagAnnotations = 32932,
    kTagIptc = 33723,
    kTagExifIfd = 34665,
    kTagIccProfile = 34675,
    kTagGpsIfd = 34853,
};

enum : uint32_t {
    kCompNone = 1,
    kCompHuffman = 2,
    kCompT4 = 3,
    kCompT6 = 4,
    kCompLzw = 5,
    kCompOldJpeg = 6,
    kCompJpeg = 7,
    kCompAdobeDeflate = 8,
    kCompPackBits = 32773,
    kCompDeflate = 32946,
    kCompLzma = 34925,
};

enum : uint32_t {
    kPhotWhiteIsZero = 0,
    kPhotBlackIsZero = 1,
    kPhotRgb = 2,
    kPhotPalette = 3,
    kPhotMask = 4,
    kPhotSeparated = 5,
    kPhotYCbCr = 6,
    kPhotCieLab = 8,
    kPhotIccLab = 9,
};

constexpr int kPreviewMaxSide = 400;
constexpr int32_t kDefaultDpi = 300;
// A tile may reach past the image, but not by more than this: no writer pads that far, and a tile row
// is held whole while it is decoded.
constexpr int64_t kMaxTileOverhang = 65536;
// Samples a pixel may carry beyond those of its colour model (alpha, masks, spot channels). Every
// sample costs memory and time in each row, so a count no writer uses is refused up front.
constexpr uint32_t kMaxExtraSamples = 4;
// A JPEG strip or tile may be coded a little larger than its unit (whole blocks), never more.
constexpr int64_t kJpegBlockSlack = 16;

std::string MiB(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }
std::string Dims(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// ---------------------------------------------------------------------------------------------------
// Tag values

// Value i of a numeric entry as an unsigned number (negative values give 0, fractions are dropped).
std::optional<uint32_t> Number(const TiffIfdEntry* e, uint32_t i = 0) {
    if (!e) return std::nullopt;
    if (std::optional<uint32_t> v = e->Uint(i)) return v;
    if (std::optional<int32_t> v = e->Int(i)) return *v < 0 ? 0u : uint32_t(*v);
    if (std::optional<double> v = e->Real(i)) {
        if (!(*v >= 0)) return 0u;
        return *v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(*v);
    }
    return std::nullopt;
}

uint32_t NumberOr(const TiffIfd& ifd, uint16_t tag, uint32_t fallback) {
    const std::optional<uint32_t> v = Number(ifd.Find(tag));
    return v ? *v : fallback;
}

std::optional<double> RealOf(const TiffIfd& ifd, uint16_t tag, uint32_t i = 0) {
    const TiffIfdEntry* e = ifd.Find(tag);
    return e ? e->Real(i) : std::nullopt;
}

// Every value of a numeric entry up to the first one that does not lie inside the buffer.
std::vector<uint32_t> Numbers(const TiffIfdEntry* e, size_t bufferSize) {
    std::vector<uint32_t> out;
    if (!e || TiffFieldSize(e->Type) == 0) return out;
    // A lying count cannot reserve more than the buffer holds.
    out.reserve(size_t(std::min<uint64_t>(e->Count, bufferSize / size_t(TiffFieldSize(e->Type)) + 1)));
    for (uint32_t i = 0; i < e->Count; ++i) {
        const std::optional<uint32_t> v = Number(e, i);
        if (!v) break;
        out.push_back(*v);
    }
    return out;
}

std::string Text(const TiffIfd& ifd, uint16_t tag) {
    const TiffIfdEntry* e = ifd.Find(tag);
    if (!e) return {};
    std::optional<std::string> s = e->String();
    return s ? std::move(*s) : std::string();
}

// ---------------------------------------------------------------------------------------------------
// The page: what its directory says

struct Page {
    uint32_t width = 0, height = 0;
    uint32_t samples = 1, bits = 1;
    bool bitsDiffer = false;
    uint32_t rowsPerStrip = 0;
    uint32_t tileWidth = 0, tileLength = 0;
    bool tiled = false;
    uint32_t photometric = kPhotRgb, planar = 1, orientation = 1, compression = kCompNone, predictor = 1;
    uint32_t resolutionUnit = 2;
    std::optional<double> xres, yres, xpos, ypos;
    uint32_t t4Options = 0, fillOrder = 1;
    uint32_t inkSet = 1, numberOfInks = 4;
    std::vector<uint32_t> extraSamples;
    uint32_t sampleFormat = 1;
    uint32_t jpegProc = 1;
    std::optional<uint32_t> jpegInterchange;
    uint32_t jpegInterchangeLength = 0;
    uint32_t subH = 2, subV = 2;
    std::vector<uint32_t> offsets, counts;
    bool hasColorMap = false;
    std::vector<TRGB> colorMap;
    std::span<const uint8_t> jpegTables;
    double luma[3] = {0.299, 0.587, 0.114};
    double refBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    std::string software;
};

// The colour map of a palette page: 2^bits entries of red, then green, then blue values. Values of 16
// bits keep their high byte, unless every value is below 256 (a writer that stored bytes).
void ReadColorMap(const TiffIfdEntry* e, size_t bufferSize, uint32_t bits, Page& page) {
    const std::vector<uint32_t> v = Numbers(e, bufferSize);
    const size_t block = v.size() / 3;
    if (block == 0) return;
    const size_t entries = std::min<size_t>(block, size_t(1) << std::min<uint32_t>(bits, 8));
    const bool wide = std::any_of(v.begin(), v.begin() + long(3 * block), [](uint32_t x) { return x >= 256; });
    auto byte = [wide](uint32_t x) { return uint8_t(wide ? (x >> 8) & 255 : x); };
    page.colorMap.resize(entries);
    for (size_t i = 0; i < entries; ++i)
        page.colorMap[i] = TRGB{byte(v[2 * block + i]), byte(v[block + i]), byte(v[i])};
    page.hasColorMap = true;
}

void ReadPage(const TiffDirectoryReader& dir, const TiffIfd& ifd, Page& p) {
    const size_t size = dir.Size();
    p.width = NumberOr(ifd, kTagWidth, 0);
    p.height = NumberOr(ifd, kTagHeight, 0);
    p.samples = NumberOr(ifd, kTagSamplesPerPixel, 1);
    if (const TiffIfdEntry* e = ifd.Find(kTagBitsPerSample)) {
        const std::vector<uint32_t> bits = Numbers(e, size);
        if (!bits.empty()) {
            p.bits = bits[0];
            const size_t n = std::min<size_t>(bits.size(), p.samples);
            for (size_t i = 1; i < n; ++i)
                if (bits[i] != bits[0]) p.bitsDiffer = true;
        }
    }
    const uint32_t rps = NumberOr(ifd, kTagRowsPerStrip, 0xFFFFFFFF);
    p.rowsPerStrip = rps == 0 || rps > p.height ? p.height : rps;
    p.tileWidth = NumberOr(ifd, kTagTileWidth, 0);
    p.tileLength = NumberOr(ifd, kTagTileLength, 0);
    p.tiled = ifd.Find(kTagTileWidth) || ifd.Find(kTagTileLength);
    p.photometric = NumberOr(ifd, kTagPhotometric, kPhotRgb);
    p.planar = NumberOr(ifd, kTagPlanarConfig, 1);
    p.orientation = NumberOr(ifd, kTagOrientation, 1);
    p.compression = NumberOr(ifd, kTagCompression, kCompNone);
    p.predictor = NumberOr(ifd, kTagPredictor, 1);
    p.resolutionUnit = NumberOr(ifd, kTagResolutionUnit, 2);
    p.xres = RealOf(ifd, kTagXResolution);
    p.yres = RealOf(ifd, kTagYResolution);
    p.xpos = RealOf(ifd, kTagXPosition);
    p.ypos = RealOf(ifd, kTagYPosition);
    p.t4Options = NumberOr(ifd, kTagT4Options, 0);
    p.fillOrder = NumberOr(ifd, kTagFillOrder, 1);
    p.inkSet = NumberOr(ifd, kTagInkSet, 1);
    p.numberOfInks = NumberOr(ifd, kTagNumberOfInks, 4);
    p.extraSamples = Numbers(ifd.Find(kTagExtraSamples), size);
    p.sampleFormat = NumberOr(ifd, kTagSampleFormat, 1);
    p.jpegProc = NumberOr(ifd, kTagJpegProc, 1);
    p.jpegInterchange = Number(ifd.Find(kTagJpegInterchange));
    p.jpegInterchangeLength = NumberOr(ifd, kTagJpegInterchangeLength, 0);
    if (const TiffIfdEntry* e = ifd.Find(kTagYCbCrSubSampling)) {
        const uint32_t h = Number(e, 0).value_or(2), v = Number(e, 1).value_or(2);
        p.subH = h == 0 ? 2 : h;
        p.subV = v == 0 ? 2 : v;
    }
    if (p.tiled) {
        p.offsets = Numbers(ifd.Find(kTagTileOffsets), size);
        p.counts = Numbers(ifd.Find(kTagTileByteCounts), size);
        // Some writers put the offsets of a tiled page under the strip tags.
        if (!ifd.Find(kTagTileOffsets)) {
            p.offsets = Numbers(ifd.Find(kTagStripOffsets), size);
            p.counts = Numbers(ifd.Find(kTagStripByteCounts), size);
        }
    } else {
        p.offsets = Numbers(ifd.Find(kTagStripOffsets), size);
        p.counts = Numbers(ifd.Find(kTagStripByteCounts), size);
    }
    if (const TiffIfdEntry* e = ifd.Find(kTagColorMap)) ReadColorMap(e, size, p.bits, p);
    if (const TiffIfdEntry* e = ifd.Find(kTagJpegTables)) p.jpegTables = e->Data();
    for (int i = 0; i < 3; ++i)
        if (std::optional<double> v = RealOf(ifd, kTagYCbCrCoefficients, uint32_t(i))) p.luma[i] = *v;
    for (int i = 0; i < 6; ++i)
        if (std::optional<double> v = RealOf(ifd, kTagReferenceBlackWhite, uint32_t(i))) p.refBlackWhite[i] = *v;
    p.software = Text(ifd, kTagSoftware);
    // A bilevel page that claims to be RGB is a white-is-zero page.
    if (p.samples == 1 && p.bits == 1 && p.photometric == kPhotRgb && p.compression >= kCompNone &&
        p.compression <= kCompT6)
        p.photometric = kPhotWhiteIsZero;
}

bool IsFax(uint32_t compression) {
    return compression == kCompHuffman || compression == kCompT4 || compression == kCompT6;
}
bool IsJpeg(uint32_t compression) { return compression == kCompOldJpeg || compression == kCompJpeg; }
bool IsDeflate(uint32_t compression) { return compression == kCompDeflate || compression == kCompAdobeDeflate; }
// The codes whose data may carry a predictor.
bool TakesPredictor(uint32_t compression) {
    return compression == kCompLzw || IsDeflate(compression) || compression == kCompLzma;
}

int32_t CompressionCode(const Page& p) {
    switch (p.compression) {
        case kCompNone: return 0;
        case kCompHuffman: return 1;
        case kCompT4: return (p.t4Options & 1) ? 3 : 2;
        case kCompT6: return 4;
        case kCompLzw: return 5;
        case kCompOldJpeg: return 6;
        case kCompJpeg: return 7;
        case kCompPackBits: return 8;
        case kCompDeflate: return 9;
        case kCompAdobeDeflate: return 10;
        case kCompLzma: return 12;
        default: return 11;
    }
}

int32_t PhotometricCode(uint32_t photometric) {
    if (photometric <= kPhotYCbCr) return int32_t(photometric);
    if (photometric == kPhotCieLab || photometric == kPhotIccLab) return 7;
    return 2;
}

int32_t ToInt32(double v) {
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    return v >= 2147483647.0 ? INT32_MAX : int32_t(v);
}

// The IPTC records of tag 33723: a plain run of IIM datasets.
void ReadIptc(std::span<const uint8_t> d, TImgIPTCInfoList& list) {
    list.Clear();
    size_t p = 0;
    while (p + 5 <= d.size() && d[p] == 0x1C) {
        const uint8_t record = d[p + 1], dataSet = d[p + 2];
        size_t length = size_t(d[p + 3]) << 8 | d[p + 4];
        p += 5;
        if (length & 0x8000) {  // extended length: the next (length & 0x7FFF) bytes hold it
            const size_t n = length & 0x7FFF;
            if (n > 4 || n > d.size() - p) break;
            length = 0;
            for (size_t i = 0; i < n; ++i) length = length << 8 | d[p + i];
            p += n;
        }
        if (length > d.size() - p) break;
        list.Add(record, dataSet, std::vector<uint8_t>(d.begin() + long(p), d.begin() + long(p + length)));
        p += length;
    }
    list.Changed = false;
}

void FillParams(const Page& p, const TiffIfd& ifd, TImgIOParams& params) {
    params.BitsPerSample = int32_t(std::min<uint32_t>(p.bits, INT32_MAX));
    params.SamplesPerPixel = int32_t(std::min<uint32_t>(p.samples, INT32_MAX));
    params.Width = int32_t(std::min<uint32_t>(p.width, INT32_MAX));
    params.Height = int32_t(std::min<uint32_t>(p.height, INT32_MAX));
    params.TiffCompression = CompressionCode(p);
    params.TiffPhotometric = PhotometricCode(p.photometric);
    params.TiffPlanarConfig = int32_t(std::min<uint32_t>(p.planar, INT32_MAX));
    params.TiffDocumentName = Text(ifd, kTagDocumentName);
    params.TiffImageDescription = Text(ifd, kTagImageDescription);
    params.TiffPageName = Text(ifd, kTagPageName);
    const TiffIfdEntry* pageNumber = ifd.Find(kTagPageNumber);
    params.TiffPageNumber[0] = pageNumber ? int32_t(Number(pageNumber, 0).value_or(0) & 0xFFFF) : -1;
    params.TiffPageNumber[1] = pageNumber ? int32_t(Number(pageNumber, 1).value_or(0) & 0xFFFF) : -1;
    params.TiffFillOrder = int32_t(std::min<uint32_t>(p.fillOrder, INT32_MAX));
    params.TiffOrientation = int32_t(std::min<uint32_t>(p.orientation, INT32_MAX));
    params.ColorMap = p.colorMap;
    const double factor = p.resolutionUnit == 3 ? 2.54 : 1.0;
    params.DpiX = p.xres ? RoundEven(*p.xres * factor) : 0;
    params.DpiY = p.yres ? RoundEven(*p.yres * factor) : 0;
    if (params.DpiX == 0) params.DpiX = kDefaultDpi;
    if (params.DpiY == 0) params.DpiY = kDefaultDpi;
    params.TiffXPos = p.xpos ? ToInt32(*p.xpos * factor) : 0;
    params.TiffYPos = p.ypos ? ToInt32(*p.ypos * factor) : 0;
}

// Metadata the page carries besides its pixels.
void FillMetadata(const TiffDirectoryReader& dir, const TiffIfd& ifd, TImgIOParams& params) {
    if (ifd.Find(kTagExifIfd) || ifd.Find(kTagGpsIfd)) ReadExifGroups(dir, ifd, params);
    // Without an EXIF directory the page's own descriptive tags still say who made it and when.
    auto keep = [&](std::string& field, uint16_t tag) {
        if (field.empty()) field = Text(ifd, tag);
    };
    keep(params.EXIF_ImageDescription, kTagImageDescription);
    keep(params.EXIF_Make, kTagMake);
    keep(params.EXIF_Model, kTagModel);
    keep(params.EXIF_DateTime, kTagDateTime);
    keep(params.EXIF_Software, kTagSoftware);
    keep(params.EXIF_Artist, kTagArtist);
    keep(params.EXIF_Copyright, kTagCopyright);
    if (const TiffIfdEntry* e = ifd.Find(kTagIccProfile)) {
        const std::span<const uint8_t> d = e->Data();
        params.InputICCProfile.assign(d.begin(), d.end());
    }
    if (const TiffIfdEntry* e = ifd.Find(kTagXmp)) {
        const std::span<const uint8_t> d = e->Data();
        params.XmpPacket.assign(d.begin(), d.end());
    }
    if (const TiffIfdEntry* e = ifd.Find(kTagIptc)) ReadIptc(e->Data(), params.IPTC_Info);
    if (const TiffIfdEntry* e = ifd.Find(kTagAnnotations)) {
        const std::span<const uint8_t> d = e->Data();
        params.ImagingAnnotations.assign(d.begin(), d.end());
    }
}

// ---------------------------------------------------------------------------------------------------
// Samples to pixels

// How the samples of a row are to be read.
struct Layout {
    uint32_t photometric = kPhotBlackIsZero;
    int spp = 1;
    int bits = 8;
    int alpha = -1;  // index of the alpha sample, -1 for none
    bool premultiplied = false;
    bool molli = false;  // 16-bit grey of a writer that keeps 12 bits in the low end
    const std::vector<TRGB>* palette = nullptr;
    const Page* page = nullptr;  // YCbCr coefficients
};

bool IsGrey(uint32_t photometric) {
    return photometric == kPhotWhiteIsZero || photometric == kPhotBlackIsZero || photometric == kPhotMask;
}

// A sample of any depth as a byte.
uint8_t Scale8(uint32_t v, int bits) {
    switch (bits) {
        case 1: return v ? 255 : 0;
        case 2: return uint8_t(v * 85);
        case 4: return uint8_t(v * 17);
        case 7: return uint8_t(v * 2);
        case 8: return uint8_t(v);
        default:
            if (bits > 8) return uint8_t(v >> (bits - 8));
            return uint8_t(v * 255 / ((1u << bits) - 1));
    }
}

uint8_t Grey8(const Layout& l, uint32_t v) {
    uint8_t g = l.molli ? uint8_t(std::min<uint32_t>(v >> 4, 255)) : Scale8(v, l.bits);
    return l.photometric == kPhotWhiteIsZero ? uint8_t(255 - g) : g;
}

TRGB YCbCrToRgb(const Page& p, int y, int cb, int cr) {
    auto span = [](double black, double white) { return white - black != 0 ? white - black : 1.0; };
    const double* rb = p.refBlackWhite;
    const double Y = (y - rb[0]) * 255.0 / span(rb[0], rb[1]);
    const double Cb = (cb - rb[2]) * 127.0 / span(rb[2], rb[3]);
    const double Cr = (cr - rb[4]) * 127.0 / span(rb[4], rb[5]);
    const double lr = p.luma[0], lb = p.luma[2];
    const double lg = p.luma[1] != 0 ? p.luma[1] : 0.587;
    const double r = Y + Cr * (2 - 2 * lr);
    const double b = Y + Cb * (2 - 2 * lb);
    const double g = (Y - lb * b - lr * r) / lg;
    return TRGB{RoundEven255(b), RoundEven255(g), RoundEven255(r)};
}

// The colour of one pixel's samples.
TRGB Colour(const Layout& l, const uint16_t* s) {
    TRGB c;
    switch (l.photometric) {
        case kPhotPalette: {
            const std::vector<TRGB>& pal = *l.palette;
            return s[0] < pal.size() ? pal[s[0]] : TRGB{};
        }
        case kPhotRgb:
            c = TRGB{Scale8(s[2], l.bits), Scale8(s[1], l.bits), Scale8(s[0], l.bits)};
            break;
        case kPhotSeparated: {
            const uint8_t cmyk[4] = {uint8_t(255 - Scale8(s[0], l.bits)), uint8_t(255 - Scale8(s[1], l.bits)),
                                     uint8_t(255 - Scale8(s[2], l.bits)), uint8_t(255 - Scale8(s[3], l.bits))};
            return CMYKToRGB(cmyk);
        }
        case kPhotYCbCr:
            return YCbCrToRgb(*l.page, Scale8(s[0], l.bits), Scale8(s[1], l.bits), Scale8(s[2], l.bits));
        case kPhotCieLab:
        case kPhotIccLab: {
            // L* in 0..255 for 0..100; a* and b* signed (CIE) or offset by 128 (ICC).
            const int offset = l.photometric == kPhotIccLab ? 128 : 0;
            const uint8_t lab[3] = {Scale8(s[0], l.bits), uint8_t(Scale8(s[1], l.bits) - offset),
                                    uint8_t(Scale8(s[2], l.bits) - offset)};
            return LabToRGB(lab);
        }
        default: {
            const uint8_t g = Grey8(l, s[0]);
            c = TRGB{g, g, g};
            break;
        }
    }
    if (l.premultiplied && l.alpha >= 0) {
        // Associated alpha: the colour was multiplied by it; the image keeps straight colour.
        const int a = Scale8(s[l.alpha], l.bits);
        if (a != 0 && a != 255) {
            c.r = uint8_t(std::min(255, c.r * 255 / a));
            c.g = uint8_t(std::min(255, c.g * 255 / a));
            c.b = uint8_t(std::min(255, c.b * 255 / a));
        }
    }
    return c;
}

// Writes n pixels of samples into row y of the image from column x0 (and their alpha into the mask).
void WriteRow(TImgBitmap& img, TImgMask* mask, const Layout& l, const uint16_t* s, int n, int x0, int y) {
    uint8_t* row = img.Scanline(y);
    const int spp = l.spp;
    const bool grey = IsGrey(l.photometric);
    switch (img.PixelFormat()) {
        case px1g:
            for (int x = 0; x < n; ++x) {
                const uint16_t* p = s + size_t(x) * spp;
                const bool white = grey && l.bits == 1 ? (p[0] & 1) != (l.photometric == kPhotWhiteIsZero)
                                                      : GrayOf(Colour(l, p)) >= 128;
                const int at = x0 + x;
                const uint8_t bit = uint8_t(0x80 >> (at & 7));
                row[at >> 3] = white ? uint8_t(row[at >> 3] | bit) : uint8_t(row[at >> 3] & ~bit);
            }
            break;
        case px8p:
            for (int x = 0; x < n; ++x) row[x0 + x] = l.photometric == kPhotPalette ? uint8_t(s[size_t(x) * spp]) : 0;
            break;
        case px8g:
            for (int x = 0; x < n; ++x) {
                const uint16_t* p = s + size_t(x) * spp;
                row[x0 + x] = grey ? Grey8(l, p[0]) : uint8_t(GrayOf(Colour(l, p)));
            }
            break;
        case px16g:
            for (int x = 0; x < n; ++x) {
                const uint16_t* p = s + size_t(x) * spp;
                uint16_t v = grey && l.bits == 16 ? uint16_t(l.photometric == kPhotWhiteIsZero ? 65535 - p[0] : p[0])
                                                  : uint16_t(GrayOf(Colour(l, p)) * 257);
                row[2 * (x0 + x)] = uint8_t(v);
                row[2 * (x0 + x) + 1] = uint8_t(v >> 8);
            }
            break;
        case pxCMYK:
            for (int x = 0; x < n; ++x) {
                const uint16_t* p = s + size_t(x) * spp;
                uint8_t* d = row + 4 * size_t(x0 + x);
                if (l.photometric == kPhotSeparated) {
                    for (int c = 0; c < 4; ++c) d[c] = uint8_t(255 - Scale8(p[c], l.bits));
                } else {
                    RGBToCMYK(Colour(l, p), d);
                }
            }
            break;
        case pxRGB48:
            for (int x = 0; x < n; ++x) {
                const uint16_t* p = s + size_t(x) * spp;
                TRGB48 v;
                if (l.photometric == kPhotRgb && l.bits == 16) {
                    v = TRGB48{p[0], p[1], p[2]};
                } else {
                    const TRGB c = Colour(l, p);
                    v = TRGB48{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
                }
                std::memcpy(row + 6 * size_t(x0 + x), &v, sizeof v);
            }
            break;
        default: {
            TRGB* out = reinterpret_cast<TRGB*>(row) + x0;
            for (int x = 0; x < n; ++x) out[x] = Colour(l, s + size_t(x) * spp);
            break;
        }
    }
    if (mask && l.alpha >= 0) {
        uint8_t* m = mask->RowAddress(y) + x0;
        for (int x = 0; x < n; ++x) m[x] = Scale8(s[size_t(x) * spp + size_t(l.alpha)], l.bits);
    }
}

// The first n samples of a row, each bits wide, most significant bit first; 16-bit samples in the
// file's byte order.
void Unpack(const uint8_t* row, int bits, bool littleEndian, uint16_t* out, size_t n) {
    switch (bits) {
        case 8:
            for (size_t i = 0; i < n; ++i) out[i] = row[i];
            return;
        case 16:
            for (size_t i = 0; i < n; ++i)
                out[i] = littleEndian ? uint16_t(row[2 * i] | row[2 * i + 1] << 8) : uint16_t(row[2 * i] << 8 | row[2 * i + 1]);
            return;
        default: {
            uint64_t bit = 0;
            const uint32_t mask = (1u << bits) - 1;
            for (size_t i = 0; i < n; ++i, bit += uint64_t(bits)) {
                // Up to 16 bits starting anywhere in a byte span at most three bytes.
                const size_t at = size_t(bit >> 3);
                const int shift = int(bit & 7);
                const int spanBytes = (shift + bits + 7) / 8;
                uint32_t word = 0;
                for (int k = 0; k < spanBytes; ++k) word = word << 8 | row[at + size_t(k)];
                out[i] = uint16_t((word >> (spanBytes * 8 - shift - bits)) & mask);
            }
            return;
        }
    }
}

// Horizontal differencing undone: each sample adds the same sample of the pixel before it.
void UndoPredictor(uint16_t* s, size_t n, int stride, int bits) {
    const uint32_t mask = bits == 16 ? 0xFFFF : (1u << bits) - 1;
    for (size_t i = size_t(stride); i < n; ++i) s[i] = uint16_t((s[i] + s[i - size_t(stride)]) & mask);
}

// A 32-bit sample (or a signed 16-bit one) in the 16 bits the image works with: unsigned values keep
// their high half, signed ones their non-negative range (below zero is black), floating-point ones the
// range 0..1 that every writer of such pages means.
uint16_t Narrow(uint32_t v, int bits, uint32_t sampleFormat) {
    if (bits == 16) {
        const int32_t i = int16_t(uint16_t(v));
        return i <= 0 ? 0 : uint16_t(i << 1 | i >> 14);
    }
    switch (sampleFormat) {
        case 2: return int32_t(v) <= 0 ? 0 : uint16_t(v >> 15);
        case 3: {
            float f;
            std::memcpy(&f, &v, sizeof f);
            if (!(f > 0)) return 0;
            return f >= 1 ? 65535 : uint16_t(std::lround(double(f) * 65535.0));
        }
        default: return uint16_t(v >> 16);
    }
}

// The floating-point predictor undone in place: the row's bytes were differenced with a stride of one
// byte per sample of a pixel, after each sample's bytes had been spread into planes, most significant first.
void UndoFloatPredictor(uint8_t* row, size_t samples, int stride, int bytesPerSample, std::vector<uint8_t>& tmp) {
    const size_t n = samples * size_t(bytesPerSample);
    for (size_t i = size_t(stride); i < n; ++i) row[i] = uint8_t(row[i] + row[i - size_t(stride)]);
    tmp.assign(row, row + n);
    for (size_t i = 0; i < samples; ++i)
        for (int b = 0; b < bytesPerSample; ++b) row[i * size_t(bytesPerSample) + size_t(b)] = tmp[size_t(b) * samples + i];
}

uint8_t ReverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// ---------------------------------------------------------------------------------------------------
// Strips and tiles

// The size a JPEG stream's header gives, without decoding it; nothing when there is no readable header.
std::optional<std::pair<int64_t, int64_t>> JpegDims(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    TImgIOParams header;
    header.JpegScale = 1;
    TMemoryStream js(bytes.data(), bytes.size());
    ProgressRec quiet;
    uint8_t a = 0;
    quiet.Aborting = &a;
    TImgBitmap none;
    JpegRead(js, none, quiet, header, {.ParamsOnly = true});
    if (header.Width <= 0 || header.Height <= 0) return std::nullopt;
    return std::make_pair(int64_t(header.Width), int64_t(header.Height));
}

// One strip or tile of the page (of one plane when the planes are stored apart).
struct Unit {
    size_t index = 0;   // into the offset and byte count arrays
    int64_t x0 = 0, y0 = 0;
    int64_t width = 0;  // pixels per row of its data
    int64_t rows = 0;   // rows of it inside the image
    int64_t unitRows = 0;  // rows of a whole unit (the last strip or tile row may reach past the image)
    int spp = 1;        // samples per pixel in its data
};

class PageDecoder {
public:
    PageDecoder(const TiffDirectoryReader& dir, const Page& page, int64_t width, int64_t height, TImgBitmap& img,
                ProgressRec& progress, TImgIOParams& params)
        : dir_(dir), data_(dir.Data()), size_(dir.Size()), page_(page), img_(img), progress_(progress),
          params_(params), w_(width), h_(height) {}

    // False (with the reason set) when the data cannot justify the image's size.
    bool DataCanFill() const;
    void Decode();
    // The image is allocated at the page's size; mask (if any) takes the alpha samples.
    void SetTarget(const Layout& l, TImgMask* mask) {
        layout_ = l;
        mask_ = mask;
    }

private:
    int Planes() const { return page_.planar == 2 ? int(page_.samples) : 1; }
    int SamplesPerUnit() const { return page_.planar == 2 ? 1 : int(page_.samples); }
    int64_t RowBytes(int64_t width, int spp) const { return (width * spp * int64_t(page_.bits) + 7) / 8; }
    bool Subsampled() const {
        return page_.photometric == kPhotYCbCr && !IsJpeg(page_.compression) && page_.planar != 2 &&
               (page_.subH != 1 || page_.subV != 1);
    }
    // Bytes the decoded data of one source byte can reach at most, for this compression.
    int64_t MaxRatio(int64_t rowBytes) const;
    // Where a unit's data lies in the buffer; empty when it lies outside.
    std::span<const uint8_t> UnitData(size_t index) const;
    // Takes a unit's data for decoding. An offset an earlier unit took is damage (noted, false): its
    // bytes were decoded once, and a file may not make the same bytes do the work of many units.
    bool Claim(size_t index);
    // True when the decode's working memory (image, mask, file, row buffers) plus more stays within
    // the limit; otherwise fails with the reason.
    bool Budget(int64_t more) const;
    // The old-style JPEG stream of the page must match the page: no larger, and able to fill it.
    bool InterchangeFits() const;
    std::span<const uint8_t> InterchangeData() const;
    // Decompresses a unit's data into out: rows of rowBytes each. Returns the number of rows that came
    // whole (a row cut short is kept with zeros after the cut and counted as missing).
    int64_t Decompress(const Unit& u, int64_t rowBytes, int64_t rows, std::vector<uint8_t>& out);
    // The codes of Decompress: each fills out (sized for the rows wanted) from src and returns the bytes
    // delivered.
    int64_t DecodeLzw(const Unit& u, std::span<const uint8_t> src, std::vector<uint8_t>& out);
    int64_t DecodeDeflate(const Unit& u, std::span<const uint8_t> src, std::vector<uint8_t>& out);
    int64_t DecodeLzma(const Unit& u, std::span<const uint8_t> src, std::vector<uint8_t>& out);
    int64_t DecodeFax(const Unit& u, std::span<const uint8_t> src, int64_t rowBytes, int64_t keepRows,
                      std::vector<uint8_t>& out);
    void DecodeUnits(int64_t unitW, int64_t unitH, bool tiles);
    void DecodeSampleUnit(const std::vector<Unit>& planes);
    // The n samples of a row (stride of them to a pixel) as the image takes them, predictor undone.
    void RowSamples(const uint8_t* row, uint16_t* out, size_t n, int stride);
    void DecodeSubsampledUnit(const Unit& u);
    void DecodeJpegUnit(const Unit& u);
    void DecodeOldJpeg();
    // Decodes a JPEG stream into a scratch image; false when nothing was decoded (with the reason set).
    bool DecodeJpegStream(std::span<const uint8_t> bytes, const std::string& what, TImgBitmap& out);
    void PlaceJpeg(const TImgBitmap& jpeg, int64_t x0, int64_t y0, int64_t width, int64_t rows, const std::string& what);
    void RowDone();
    // Gives the progress handler a turn inside a long unit (it may stop the run); true when stopped.
    bool Stopped() const {
        progress_.Report(std::max(lastPercent_, 0));
        return progress_.Aborted();
    }
    std::string UnitName(size_t index) const {
        return std::string(page_.tiled ? "tile " : "strip ") + std::to_string(index);
    }
    void Missing(const std::string& what) const { progress_.Damaged(what); }

    const TiffDirectoryReader& dir_;
    const uint8_t* data_;
    size_t size_;
    const Page& page_;
    TImgBitmap& img_;
    TImgMask* mask_ = nullptr;
    ProgressRec& progress_;
    TImgIOParams& params_;
    int64_t w_, h_;
    Layout layout_;
    int64_t rowsDone_ = 0, totalRows_ = 1;
    int lastPercent_ = -1;
    std::vector<uint16_t> planeRow_, row_;
    std::vector<uint8_t> floatRow_, floatTmp_;
    std::unordered_set<uint32_t> claimed_;
    int64_t held_ = 0;  // bytes of the unit buffers held now
};

// Samples of a pixel that its colour model uses: inks of a separated page, three of a colour page, one
// otherwise.
uint32_t ModelSamples(const Page& p) {
    switch (p.photometric) {
        case kPhotRgb:
        case kPhotYCbCr:
        case kPhotCieLab:
        case kPhotIccLab: return 3;
        case kPhotSeparated: return p.inkSet == 2 ? std::clamp<uint32_t>(p.numberOfInks, 1, 16) : 4;
        default: return 1;
    }
}

// Why this reader cannot decode the page; "" when it can.
std::string UnsupportedReason(const Page& p, const TImgIOParams& params) {
    if (p.bitsDiffer) return "the samples of the page have different bit depths";
    if (p.bits == 0 || (p.bits > 16 && p.bits != 32)) return std::to_string(p.bits) + "-bit samples are not supported";
    if (p.sampleFormat == 3 && p.bits != 32)
        return std::to_string(p.bits) + "-bit floating-point samples are not supported";
    if (p.samples == 0) return "the page has no samples per pixel";
    if (p.samples > ModelSamples(p) + kMaxExtraSamples)
        return "the page has " + std::to_string(p.samples) + " samples per pixel, more than its colour model's " +
               std::to_string(ModelSamples(p)) + " and " + std::to_string(kMaxExtraSamples) + " extra ones";
    if (p.planar != 1 && p.planar != 2)
        return "planar configuration " + std::to_string(p.planar) + " is not supported";
    if (CompressionCode(p) == 11) return "compression " + std::to_string(p.compression) + " is not supported";
    if (p.compression == kCompLzw && !(params.TiffDecodeHook ? params.TiffDecodeHook : TiffSystemDecodeHook()))
        return "the page is LZW-compressed and no LZW decoder is installed";
    if (IsFax(p.compression) && (p.bits != 1 || p.samples != 1))
        return "fax compression needs 1-bit pages of one sample, not " + std::to_string(p.samples) + " x " +
               std::to_string(p.bits) + " bits";
    if (IsJpeg(p.compression)) {
        if (p.planar == 2 && p.samples > 1) return "JPEG pages with separate planes are not supported";
        if (p.jpegProc > 1) return "lossless JPEG pages are not supported";
        return "";
    }
    if (p.predictor == 3 && p.sampleFormat != 3) return "the floating-point predictor needs floating-point samples";
    switch (p.photometric) {
        case kPhotWhiteIsZero:
        case kPhotBlackIsZero:
        case kPhotMask:
        case kPhotRgb: return "";
        case kPhotPalette:
            if (p.bits > 8 || p.sampleFormat == 3) return std::to_string(p.bits) + "-bit palette pages are not supported";
            if (!p.hasColorMap) return "the palette page has no colour map";
            return "";
        case kPhotSeparated:
            if (p.samples < 4) return "separated pages of " + std::to_string(p.samples) + " inks are not supported";
            return "";
        case kPhotYCbCr:
            if (p.bits != 8 || p.samples < 3) return "YCbCr pages need 3 samples of 8 bits";
            if ((p.subH != 1 && p.subH != 2 && p.subH != 4) || (p.subV != 1 && p.subV != 2 && p.subV != 4))
                return "YCbCr subsampling " + std::to_string(p.subH) + " x " + std::to_string(p.subV) + " is not supported";
            if (p.planar == 2 && (p.subH != 1 || p.subV != 1))
                return "subsampled YCbCr pages with separate planes are not supported";
            return "";
        case kPhotCieLab:
        case kPhotIccLab:
            if (p.samples < 3) return "L*a*b* pages need 3 samples";
            return "";
        default: return "photometric interpretation " + std::to_string(p.photometric) + " is not supported";
    }
}

int64_t PageDecoder::MaxRatio(int64_t rowBytes) const {
    switch (page_.compression) {
        case kCompNone: return 1;
        case kCompPackBits: return 64;                                 // two bytes code a run of 128
        case kCompLzw: return 2731;                                    // a 12-bit code stands for < 4096 bytes
        case kCompDeflate:
        case kCompAdobeDeflate: return 1032;                           // zlib's best
        case kCompLzma: return 7000;                                   // xz's best, on zeros
        case kCompOldJpeg:
        case kCompJpeg: return 1024;                                   // a bit per block at the least
        default: return 8 * std::max<int64_t>(rowBytes, 1);            // fax: a bit per row at the least
    }
}

std::span<const uint8_t> PageDecoder::UnitData(size_t index) const {
    if (index >= page_.offsets.size()) return {};
    const uint64_t offset = page_.offsets[index];
    if (offset >= size_) return {};
    uint64_t count = index < page_.counts.size() ? page_.counts[index] : 0;
    // A byte count that is missing, zero or runs past the end of the file stands for the rest of it.
    if (count == 0 || count > size_ - offset) count = size_ - offset;
    return {data_ + offset, size_t(count)};
}

bool PageDecoder::Claim(size_t index) {
    if (index >= page_.offsets.size() || claimed_.insert(page_.offsets[index]).second) return true;
    Missing(UnitName(index) + " reuses the data of an earlier one; it is left empty");
    return false;
}

bool PageDecoder::Budget(int64_t more) const {
    const int64_t rowWidth = std::max<int64_t>(w_, page_.tiled ? page_.tileWidth : 0);
    const int64_t rows = rowWidth * (int64_t(page_.samples) + 1) * int64_t(sizeof(uint16_t));
    const int64_t maskBytes = mask_ ? w_ * h_ : 0;
    return CheckDecodeBytes(DecodedImageBytes(w_, h_) + maskBytes + int64_t(size_) + rows + more, progress_);
}

std::span<const uint8_t> PageDecoder::InterchangeData() const {
    const uint64_t offset = *page_.jpegInterchange;
    if (offset >= size_) return {};
    uint64_t length = page_.jpegInterchangeLength;
    if (length == 0 || length > size_ - offset) length = size_ - offset;
    return {data_ + offset, size_t(length)};
}

bool PageDecoder::InterchangeFits() const {
    const std::optional<std::pair<int64_t, int64_t>> dims = JpegDims(InterchangeData());
    if (!dims) return true;  // the decode says what is wrong with it
    const int64_t jw = dims->first, jh = dims->second;
    if (jw > w_ + kJpegBlockSlack || jh > h_ + kJpegBlockSlack) {
        progress_.Fail("the JPEG stream of the page holds " + Dims(jw, jh) + " pixels, more than the page's " +
                       Dims(w_, h_));
        return false;
    }
    return CheckDataCanFill(w_, h_, w_ * h_, jw * jh, progress_, [&] {
        return "the TIFF page announces " + Dims(w_, h_) + " pixels around a JPEG stream of only " + Dims(jw, jh);
    });
}

bool PageDecoder::DataCanFill() const {
    if (page_.compression == kCompOldJpeg && page_.jpegInterchange) return InterchangeFits();
    const int64_t rowBytes = RowBytes(w_, int(page_.samples));
    const int64_t need = rowBytes * h_;
    if (LeastDataToFill(w_, h_, need) == 0) return true;
    // Units that share an offset are decoded once, so their bytes count once; no page holds more data
    // than its file.
    std::unordered_set<uint32_t> seen;
    int64_t have = 0;
    for (size_t i = 0; i < page_.offsets.size() && have < int64_t(size_); ++i)
        if (seen.insert(page_.offsets[i]).second) have += int64_t(UnitData(i).size());
    have = std::min<int64_t>(have, int64_t(size_));
    const int64_t ratio = MaxRatio(RowBytes(w_, SamplesPerUnit()));
    return CheckDataCanFill(w_, h_, need, have * ratio, progress_, [&] {
        return "the TIFF page announces " + Dims(w_, h_) + " pixels, more than its " + std::to_string(have) +
               " bytes of image data can hold";
    });
}

int64_t PageDecoder::Decompress(const Unit& u, int64_t rowBytes, int64_t rows, std::vector<uint8_t>& out) {
    out.clear();
    std::span<const uint8_t> src = UnitData(u.index);
    if (src.empty()) {
        Missing(UnitName(u.index) + (u.index < page_.offsets.size() ? " lies outside the file" : " is missing"));
        return 0;
    }
    if (!Claim(u.index)) return 0;
    // Only what the data can produce at the best ratio of its code is allocated.
    const int64_t cap = int64_t(src.size()) * MaxRatio(rowBytes);
    const int64_t keepRows = std::min<int64_t>(rows, cap / rowBytes + 1);
    const int64_t need = keepRows * rowBytes;
    const bool reverse = page_.fillOrder == 2 && !IsFax(page_.compression);
    if (!Budget(held_ + need + (reverse ? int64_t(src.size()) : 0))) return 0;
    out.assign(size_t(need), 0);
    held_ += need;

    std::vector<uint8_t> reversed;
    if (reverse) {
        reversed.assign(src.begin(), src.end());
        for (uint8_t& b : reversed) b = ReverseBits(b);
        src = reversed;
    }

    int64_t got = 0;  // bytes delivered
    switch (page_.compression) {
        case kCompNone:
            got = std::min<int64_t>(need, int64_t(src.size()));
            std::memcpy(out.data(), src.data(), size_t(got));
            break;
        case kCompPackBits:
            got = int64_t(PackBitsDecode(src.data(), src.size(), out.data(), out.size(), nullptr));
            break;
        case kCompLzw: got = DecodeLzw(u, src, out); break;
        case kCompDeflate:
        case kCompAdobeDeflate: got = DecodeDeflate(u, src, out); break;
        case kCompLzma: got = DecodeLzma(u, src, out); break;
        default: got = DecodeFax(u, src, rowBytes, keepRows, out); break;
    }
    return got / rowBytes;
}

int64_t PageDecoder::DecodeLzw(const Unit& u, std::span<const uint8_t> src, std::vector<uint8_t>& out) {
    const TTiffLzwDecoderFactory make = params_.TiffDecodeHook ? params_.TiffDecodeHook : TiffSystemDecodeHook();
    std::unique_ptr<TiffLzwDecoder> lzw(make(src.data(), src.size()));
    const int64_t got = int64_t(lzw->Read(out.data(), out.size()));
    if (got < int64_t(out.size()) && lzw->Corrupt())
        progress_.Fail("the LZW data of " + UnitName(u.index) + " is corrupt (" + lzw->Error() + ")");
    return got;
}

int64_t PageDecoder::DecodeDeflate(const Unit& u, std::span<const uint8_t> src, std::vector<uint8_t>& out) {
    const int64_t need = int64_t(out.size());
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        progress_.Fail("zlib could not be started");
        return 0;
    }
    int64_t got = 0;
    size_t in = 0;
    int rc = Z_OK;
    // Output in steps small enough that a stop request is seen soon.
    while (rc == Z_OK && got < need && !Stopped()) {
        const size_t inChunk = std::min<size_t>(src.size() - in, size_t(1) << 30);
        const int64_t outChunk = std::min<int64_t>(need - got, int64_t(4) << 20);
        z.next_in = const_cast<Bytef*>(src.data() + in);
        z.avail_in = uInt(inChunk);
        z.next_out = out.data() + got;
        z.avail_out = uInt(outChunk);
        rc = inflate(&z, Z_NO_FLUSH);
        in += inChunk - z.avail_in;
        got += outChunk - int64_t(z.avail_out);
        if (rc == Z_BUF_ERROR && (in < src.size() || z.avail_out == 0)) rc = Z_OK;  // more room or input
        if (rc == Z_OK && z.avail_in == 0 && in >= src.size() && z.avail_out != 0) break;
    }
    const bool broken = rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR;
    inflateEnd(&z);
    if (broken && got < need) Missing("the deflate data of " + UnitName(u.index) + " is corrupt");
    return got;
}

int64_t PageDecoder::DecodeLzma(const Unit& u, std::span<const uint8_t> src, std::vector<uint8_t>& out) {
    // The coder's own memory (its dictionary, which the data names) counts against the same limit.
    const uint64_t memLimit = uint64_t(std::clamp<int64_t>(MaxDecodeBytes() / 4, 16 << 20, 1 << 30));
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&z, memLimit, 0) != LZMA_OK) {
        progress_.Fail("the LZMA decoder could not be started");
        return 0;
    }
    const int64_t need = int64_t(out.size());
    z.next_in = src.data();
    z.avail_in = src.size();
    int64_t got = 0;
    lzma_ret rc = LZMA_OK;
    // Output in steps small enough that a stop request is seen soon.
    while (rc == LZMA_OK && got < need && !Stopped()) {
        const int64_t chunk = std::min<int64_t>(need - got, int64_t(4) << 20);
        z.next_out = out.data() + got;
        z.avail_out = size_t(chunk);
        rc = lzma_code(&z, z.avail_in ? LZMA_RUN : LZMA_FINISH);
        got += chunk - int64_t(z.avail_out);
        if (rc == LZMA_OK && z.avail_in == 0 && z.avail_out != 0 && chunk - int64_t(z.avail_out) == 0) break;
    }
    lzma_end(&z);
    if (rc == LZMA_MEMLIMIT_ERROR)
        progress_.Fail("the LZMA data of " + UnitName(u.index) + " needs more than " + MiB(int64_t(memLimit)) +
                       " to decode");
    else if (rc != LZMA_OK && rc != LZMA_STREAM_END && got < need)
        Missing("the LZMA data of " + UnitName(u.index) + " is corrupt");
    return got;
}

int64_t PageDecoder::DecodeFax(const Unit& u, std::span<const uint8_t> src, int64_t rowBytes, int64_t keepRows,
                               std::vector<uint8_t>& out) {
    FaxOptions o;
    o.Coding = page_.compression == kCompHuffman ? FaxCoding::ModifiedHuffman
               : page_.compression == kCompT6    ? FaxCoding::T6
               : (page_.t4Options & 1)           ? FaxCoding::T4TwoD
                                                 : FaxCoding::T4OneD;
    o.LsbFirst = page_.fillOrder == 2;
    o.EolByteAligned = (page_.t4Options & 4) != 0;
    FaxDecoder fax(src.data(), src.size(), int(u.width), o);
    int64_t r = 0;
    for (; r < keepRows; ++r)
        if (((r & 1023) == 1023 && Stopped()) || !fax.NextRow(out.data() + r * rowBytes)) break;
    if (r < keepRows && !fax.Ended()) {
        // A file cut short ends inside a row; any other stop is a code that cannot be.
        const std::string& why = fax.Error();
        if (why.find("ends inside") == std::string::npos)
            progress_.Fail("the fax data of " + UnitName(u.index) + " is broken after row " + std::to_string(r) +
                           ": " + why);
    }
    return r * rowBytes;
}

void PageDecoder::RowDone() {
    ++rowsDone_;
    const int percent = int(std::min<int64_t>(100, rowsDone_ * 100 / std::max<int64_t>(totalRows_, 1)));
    if (percent != lastPercent_) {
        lastPercent_ = percent;
        progress_.Report(percent);
    }
}

void PageDecoder::DecodeSampleUnit(const std::vector<Unit>& planes) {
    const Unit& first = planes.front();
    const int64_t n = std::min(first.width, w_ - first.x0);  // pixels of each row inside the image
    if (n <= 0) return;
    const int spp = int(page_.samples);

    std::vector<std::vector<uint8_t>> bytes(planes.size());
    std::vector<int64_t> whole(planes.size());
    held_ = 0;
    const int64_t rowBytes = RowBytes(first.width, first.spp);
    for (size_t p = 0; p < planes.size(); ++p) {
        whole[p] = Decompress(planes[p], rowBytes, first.rows, bytes[p]);
        if (progress_.Aborted()) return;
    }
    int64_t complete = first.rows;
    for (int64_t w : whole) complete = std::min(complete, w);
    if (complete < first.rows)
        Missing("the data of " + UnitName(first.index) + " ends after row " + std::to_string(complete) + " of " +
                std::to_string(first.rows));

    row_.resize(size_t(n) * size_t(spp));
    planeRow_.resize(size_t(n));
    for (int64_t r = 0; r < first.rows && !progress_.Aborted(); ++r) {
        // A row with no data at all stays as the image was filled.
        const size_t at = size_t(r * rowBytes);
        if (at < bytes[0].size()) {
            if (planes.size() == 1) {
                RowSamples(bytes[0].data() + at, row_.data(), row_.size(), spp);
            } else {
                for (size_t p = 0; p < planes.size(); ++p) {
                    if (at < bytes[p].size()) {
                        RowSamples(bytes[p].data() + at, planeRow_.data(), planeRow_.size(), 1);
                    } else {
                        std::fill(planeRow_.begin(), planeRow_.end(), 0);
                    }
                    for (int64_t x = 0; x < n; ++x) row_[size_t(x) * size_t(spp) + p] = planeRow_[size_t(x)];
                }
            }
            WriteRow(img_, mask_, layout_, row_.data(), int(n), int(first.x0), int(first.y0 + r));
        }
        RowDone();
    }
}

void PageDecoder::RowSamples(const uint8_t* row, uint16_t* out, size_t n, int stride) {
    const int bits = int(page_.bits);
    const bool coded = TakesPredictor(page_.compression);
    const bool little = dir_.LittleEndian();
    if (bits != 32) {
        Unpack(row, bits, little, out, n);
        if (coded && page_.predictor == 2 && (bits == 8 || bits == 16)) UndoPredictor(out, n, stride, bits);
        if (bits == 16 && page_.sampleFormat == 2)
            for (size_t i = 0; i < n; ++i) out[i] = Narrow(out[i], 16, 2);
        return;
    }
    bool bigEndian = !little;
    if (coded && page_.predictor == 3) {
        floatRow_.assign(row, row + 4 * n);
        UndoFloatPredictor(floatRow_.data(), n, stride, 4, floatTmp_);
        row = floatRow_.data();
        bigEndian = true;  // the planes put each sample's most significant byte first
    }
    uint32_t prev[32] = {};  // a pixel has at most 20 samples
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* b = row + 4 * i;
        uint32_t v = bigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                               : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
        if (coded && page_.predictor == 2 && i >= size_t(stride)) v += prev[i % size_t(stride)];
        prev[i % size_t(stride)] = v;
        out[i] = Narrow(v, 32, page_.sampleFormat);
    }
}

void PageDecoder::DecodeSubsampledUnit(const Unit& u) {
    const int sh = int(page_.subH), sv = int(page_.subV);
    const int64_t blocksAcross = (u.width + sh - 1) / sh;
    const int64_t blockRows = (u.rows + sv - 1) / sv;
    const int64_t blockBytes = int64_t(sh) * sv + 2;
    const int64_t rowBytes = blocksAcross * blockBytes;
    std::vector<uint8_t> bytes;
    held_ = 0;
    const int64_t complete = Decompress(u, rowBytes, blockRows, bytes);
    if (progress_.Aborted()) return;
    if (complete < blockRows)
        Missing("the data of " + UnitName(u.index) + " ends after row " + std::to_string(complete * sv) + " of " +
                std::to_string(u.rows));
    const int64_t n = std::min(u.width, w_ - u.x0);
    if (n <= 0) return;
    for (int64_t br = 0; br < blockRows && !progress_.Aborted(); ++br) {
        const size_t at = size_t(br * rowBytes);
        const bool present = at < bytes.size();
        for (int j = 0; j < sv; ++j) {
            const int64_t y = u.y0 + br * sv + j;
            if (br * sv + j >= u.rows) break;
            if (present) {
                TRGB* out = reinterpret_cast<TRGB*>(img_.Scanline(int(y))) + u.x0;
                for (int64_t x = 0; x < n; ++x) {
                    const uint8_t* block = bytes.data() + at + size_t(x / sh) * size_t(blockBytes);
                    const int yv = block[j * sh + int(x % sh)];
                    const TRGB c = YCbCrToRgb(page_, yv, block[sh * sv], block[sh * sv + 1]);
                    if (img_.PixelFormat() == px24RGB) out[x] = c;
                }
            }
            RowDone();
        }
    }
}

bool PageDecoder::DecodeJpegStream(std::span<const uint8_t> bytes, const std::string& what, TImgBitmap& out) {
    uint8_t aborting = 0;
    std::string reason, damage;
    ProgressRec local;
    local.Aborting = &aborting;
    // The stream's own progress is no percent of the page, but each step lets a stop request end it.
    local.fn = [this, &aborting](TImgIO*, int) {
        if (Stopped()) aborting = 1;
    };
    local.Reason = &reason;
    local.Damage = &damage;
    TImgIOParams scratch;
    scratch.IsNativePixelFormat = true;  // grey stays grey, CMYK keeps the file's own ink values
    scratch.JpegScale = 1;
    TMemoryStream s(bytes.data(), bytes.size());
    std::unique_ptr<TMemoryStream> tables;
    if (!page_.jpegTables.empty() && page_.compression == kCompJpeg)
        tables = std::make_unique<TMemoryStream>(page_.jpegTables.data(), page_.jpegTables.size());
    out.SetMemoryThreshold(img_.MemoryThreshold());
    JpegRead(s, out, local, scratch, {.Tables = tables.get(), .StoredRgb = page_.photometric == kPhotRgb});
    if (!damage.empty()) Missing("the JPEG data of " + what + ": " + damage);
    if (aborting) {
        progress_.Fail("the JPEG data of " + what + " cannot be read: " + reason);
        return !out.IsEmpty();
    }
    return !out.IsEmpty();
}

void PageDecoder::PlaceJpeg(const TImgBitmap& jpeg, int64_t x0, int64_t y0, int64_t width, int64_t rows,
                            const std::string& what) {
    Layout l;
    l.bits = 8;
    switch (jpeg.PixelFormat()) {
        case px8g: l.photometric = kPhotBlackIsZero, l.spp = 1; break;
        case pxCMYK: l.photometric = kPhotSeparated, l.spp = 4; break;
        default: l.photometric = kPhotRgb, l.spp = 3; break;
    }
    const int64_t n = std::min({width, int64_t(jpeg.Width()), w_ - x0});
    const int64_t m = std::min<int64_t>(rows, jpeg.Height());
    if (jpeg.Width() < std::min(width, w_ - x0) || m < rows)
        Missing("the JPEG data of " + what + " holds " + Dims(jpeg.Width(), jpeg.Height()) + " pixels, less than " +
                Dims(std::min(width, w_ - x0), rows));
    if (n <= 0) return;
    row_.resize(size_t(n) * size_t(l.spp));
    for (int64_t r = 0; r < m; ++r) {
        const uint8_t* src = jpeg.Scanline(int(r));
        for (int64_t x = 0; x < n; ++x) {
            uint16_t* d = row_.data() + size_t(x) * size_t(l.spp);
            if (l.spp == 3) {  // the container's blue, green, red
                d[0] = src[3 * x + 2], d[1] = src[3 * x + 1], d[2] = src[3 * x];
            } else {
                for (int c = 0; c < l.spp; ++c) d[c] = src[size_t(x) * size_t(l.spp) + size_t(c)];
            }
        }
        WriteRow(img_, nullptr, l, row_.data(), int(n), int(x0), int(y0 + r));
    }
}

void PageDecoder::DecodeJpegUnit(const Unit& u) {
    const std::span<const uint8_t> src = UnitData(u.index);
    if (src.empty()) {
        Missing(UnitName(u.index) + (u.index < page_.offsets.size() ? " lies outside the file" : " is missing"));
    } else if (Claim(u.index)) {
        // The stream's own size is judged before it is decoded: a unit's JPEG is never larger than the
        // unit, so a few bytes of header cannot make each strip a large decode.
        const std::optional<std::pair<int64_t, int64_t>> dims = JpegDims(src);
        if (dims && (dims->first > u.width + kJpegBlockSlack || dims->second > u.unitRows + kJpegBlockSlack)) {
            progress_.Fail("the JPEG data of " + UnitName(u.index) + " holds " + Dims(dims->first, dims->second) +
                           " pixels, more than the " + Dims(u.width, u.unitRows) + " of its unit");
            return;
        }
        TImgBitmap jpeg;
        if ((!dims || Budget(DecodedImageBytes(dims->first, dims->second))) &&
            DecodeJpegStream(src, UnitName(u.index), jpeg))
            PlaceJpeg(jpeg, u.x0, u.y0, u.width, u.rows, UnitName(u.index));
    }
    for (int64_t r = 0; r < u.rows; ++r) RowDone();
}

void PageDecoder::DecodeOldJpeg() {
    const std::span<const uint8_t> src = InterchangeData();
    if (src.empty()) {
        progress_.Fail("the JPEG stream of the page lies outside the file");
        return;
    }
    TImgBitmap jpeg;
    if (DecodeJpegStream(src, "the page", jpeg)) PlaceJpeg(jpeg, 0, 0, w_, h_, "the page");
    progress_.Report(100);
}

void PageDecoder::DecodeUnits(int64_t unitW, int64_t unitH, bool tiles) {
    const int64_t across = tiles ? (w_ + unitW - 1) / unitW : 1;
    const int64_t down = (h_ + unitH - 1) / unitH;
    const int64_t perPlane = across * down;
    const int planes = Planes();
    totalRows_ = across * h_;
    // Units beyond the offsets the page lists have no data: say so once instead of visiting each.
    const int64_t listed = int64_t(page_.offsets.size());
    if (listed < perPlane * planes)
        Missing("the page lists " + std::to_string(listed) + " of its " + std::to_string(perPlane * planes) +
                (tiles ? " tiles" : " strips"));
    const int64_t visit = std::min(perPlane, listed);
    std::vector<Unit> units(static_cast<size_t>(planes));
    for (int64_t t = 0; t < visit && !progress_.Aborted(); ++t) {
        for (int p = 0; p < planes; ++p) {
            Unit& u = units[size_t(p)];
            u.index = size_t(int64_t(p) * perPlane + t);
            u.x0 = (t % across) * unitW;
            u.y0 = (t / across) * unitH;
            u.width = tiles ? unitW : w_;
            u.rows = std::min(unitH, h_ - u.y0);
            u.unitRows = unitH;
            u.spp = SamplesPerUnit();
        }
        if (IsJpeg(page_.compression))
            DecodeJpegUnit(units[0]);
        else if (Subsampled())
            DecodeSubsampledUnit(units[0]);
        else
            DecodeSampleUnit(units);
    }
}

void PageDecoder::Decode() {
    if (page_.compression == kCompOldJpeg && page_.jpegInterchange) {
        DecodeOldJpeg();
        return;
    }
    if (page_.offsets.empty()) {
        progress_.Fail(std::string("the page has no ") + (page_.tiled ? "tile" : "strip") + " offsets");
        return;
    }
    if (page_.tiled) {
        const int64_t tw = page_.tileWidth, tl = page_.tileLength;
        if (tw == 0 || tl == 0 || tw > w_ + kMaxTileOverhang || tl > h_ + kMaxTileOverhang) {
            progress_.Fail("tile size " + Dims(tw, tl) + " does not fit an image of " + Dims(w_, h_));
            return;
        }
        DecodeUnits(tw, tl, true);
    } else {
        DecodeUnits(std::max<int64_t>(page_.rowsPerStrip, 1), std::max<int64_t>(page_.rowsPerStrip, 1), false);
    }
}

// ---------------------------------------------------------------------------------------------------
// The page's format, mask and orientation

// The depth the samples have once read: 32-bit samples are brought to 16 bits.
uint32_t WorkBits(const Page& p) { return p.bits == 32 ? 16 : p.bits; }

TPixelFormat TargetFormat(const Page& page, bool native) {
    Page p = page;
    p.bits = WorkBits(page);
    const uint32_t ph = p.photometric;
    if (IsJpeg(p.compression)) {
        if (native && IsGrey(ph) && p.samples == 1) return px8g;
        if (native && ph == kPhotSeparated) return pxCMYK;
        return px24RGB;
    }
    if (p.samples == 1 && p.bits == 1 && ph != kPhotPalette) return px1g;
    if (ph == kPhotPalette) return native && p.bits == 8 ? px8p : px24RGB;
    if (IsGrey(ph) && p.samples == 1 && p.bits == 8) return native ? px8g : px24RGB;
    if (IsGrey(ph) && p.samples == 1 && p.bits == 16) return native ? px16g : px24RGB;
    if (ph == kPhotSeparated && ((p.samples >= 4 && p.bits == 8) || (p.samples == 4 && p.bits == 16)))
        return native ? pxCMYK : px24RGB;
    if (ph == kPhotRgb && p.samples == 3 && p.bits == 16) return native ? pxRGB48 : px24RGB;
    return px24RGB;
}

// The sample that holds alpha, or -1.
int AlphaSample(const Page& p) {
    if (IsJpeg(p.compression)) return -1;
    const uint32_t extra = p.extraSamples.empty() ? 0 : p.extraSamples[0];
    if (IsGrey(p.photometric) && p.samples >= 2 && (p.bits == 8 || WorkBits(p) == 16)) return 1;
    if (p.photometric == kPhotRgb && p.samples >= 4) return 3;
    if (p.photometric == kPhotSeparated && p.samples >= 5 && (extra == 1 || extra == 2)) return 4;
    if (p.samples == 4 && extra == 2 && p.photometric != kPhotSeparated) return 3;
    return -1;
}

Layout PageLayout(const Page& p, bool withAlpha) {
    Layout l;
    l.photometric = p.photometric;
    if (l.photometric == kPhotRgb && p.samples < 3) l.photometric = kPhotBlackIsZero;
    l.spp = int(p.samples);
    l.bits = int(WorkBits(p));
    l.alpha = withAlpha ? AlphaSample(p) : -1;
    l.premultiplied = l.alpha >= 0 && !p.extraSamples.empty() && p.extraSamples[0] == 1;
    l.molli = IsGrey(p.photometric) && p.bits == 16 && p.software.rfind("Look@Molli v1.1", 0) == 0;
    l.palette = &p.colorMap;
    l.page = &p;
    return l;
}

// ---------------------------------------------------------------------------------------------------
// The file

// The whole stream (from its position for an embedded file, else from 0) in memory.
bool ReadWholeStream(TStream& s, bool relative, std::vector<uint8_t>& out, const ProgressRec& progress) {
    const int64_t base = relative ? s.Position() : 0;
    const int64_t size = std::max<int64_t>(0, s.Size() - base);
    if (size > MaxDecodeBytes()) {
        progress.Fail("the TIFF file of " + MiB(size) + " is above the memory limit of " + MiB(MaxDecodeBytes()));
        return false;
    }
    out.resize(size_t(size));
    s.Seek(base);
    int64_t got = 0;
    while (got < size) {
        const int64_t n = s.Read(out.data() + got, size - got);
        if (n <= 0) break;
        got += n;
    }
    out.resize(size_t(got));
    if (got < 8) {
        progress.Fail("not a TIFF file: it is shorter than the 8-byte header");
        return false;
    }
    return true;
}

uint16_t EntryCount(const TiffDirectoryReader& dir, uint32_t at) {
    if (uint64_t(at) + 2 > dir.Size()) return 0;
    const uint8_t* p = dir.Data() + at;
    return dir.LittleEndian() ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

// The directories of the chain that hold a page: the walk stops at a directory inside the header, an
// empty one, an offset outside the file or one met before.
std::vector<uint32_t> PageChain(const TiffDirectoryReader& dir) {
    std::vector<uint32_t> pages;
    for (uint32_t at : dir.IfdChain(dir.FirstIfdOffset())) {
        if (at < 8 || EntryCount(dir, at) == 0) break;
        pages.push_back(at);
    }
    return pages;
}

// The directory of page params.ImageIndex (or of its SubIFD params.TiffSubIndex); pageCount gets the
// number of pages of the chain. Nothing (with the reason set) when there is no such page.
std::optional<TiffIfd> SelectPageIfd(const TiffDirectoryReader& dir, int& pageCount, const ProgressRec& progress,
                                     TImgIOParams& params) {
    const std::vector<uint32_t> chain = PageChain(dir);
    pageCount = int(chain.size());
    params.ImageCount = pageCount;
    if (chain.empty()) {
        progress.Fail("the TIFF file holds no image directory (its first directory offset " +
                      std::to_string(dir.FirstIfdOffset()) + " does not lead to one)");
        return std::nullopt;
    }
    const int index = params.ImageIndex;
    if (index < 0 || index >= pageCount) {
        progress.Fail("page " + std::to_string(index) + " does not exist: the file holds " + std::to_string(pageCount) +
                      (pageCount == 1 ? " page" : " pages"));
        return std::nullopt;
    }
    std::optional<TiffIfd> ifd = dir.ReadIfd(chain[size_t(index)]);
    if (!ifd) {
        progress.Fail("the directory of page " + std::to_string(index) + " cannot be read");
        return std::nullopt;
    }
    if (params.TiffSubIndex >= 0) {
        if (const TiffIfdEntry* subs = ifd->Find(kTagSubIfds)) {
            if (const std::optional<uint32_t> at = subs->Uint(uint32_t(params.TiffSubIndex))) {
                std::optional<TiffIfd> sub = dir.ReadIfd(*at);
                if (!sub || sub->Entries.empty()) {
                    progress.Fail("sub-image " + std::to_string(params.TiffSubIndex) + " of page " +
                                  std::to_string(index) + " lies outside the file");
                    return std::nullopt;
                }
                ifd = std::move(sub);
            }
        }
    }
    if (ifd->Truncated) progress.Damaged("the directory of page " + std::to_string(index) + " is cut short");
    return ifd;
}

// Why the page cannot be decoded (no size, too large for a preview, what UnsupportedReason says);
// "" when it can.
std::string RefusalOf(const Page& page, const TiffReadOptions& options, const TImgIOParams& params) {
    const bool interchangeOnly = page.compression == kCompOldJpeg && page.jpegInterchange;
    if ((page.width == 0 || page.height == 0) && !interchangeOnly)
        return "the page has no " + std::string(page.width == 0 ? "width" : "height");
    if (options.Preview && (page.width > kPreviewMaxSide || page.height > kPreviewMaxSide))
        return "the page of " + Dims(page.width, page.height) + " pixels is too large for a preview";
    return UnsupportedReason(page, params);
}

// The page's size; an old-style JPEG page whose directory leaves it out takes it from its JPEG stream.
void PageSize(const Page& page, const std::vector<uint8_t>& file, int64_t& w, int64_t& h) {
    w = page.width, h = page.height;
    const bool interchangeOnly = page.compression == kCompOldJpeg && page.jpegInterchange;
    if (!interchangeOnly || (w != 0 && h != 0)) return;
    TImgIOParams header;
    header.JpegScale = 1;
    const uint64_t off = *page.jpegInterchange;
    if (off >= file.size()) return;
    TMemoryStream js(file.data() + off, file.size() - size_t(off));
    ProgressRec quiet;
    uint8_t a = 0;
    quiet.Aborting = &a;
    TImgBitmap none;
    JpegRead(js, none, quiet, header, {.ParamsOnly = true});
    w = header.Width, h = header.Height;
}

// Allocates the image with the page's palette, filled as the parts the data does not deliver stay:
// white for a bilevel page (unless a preview), black (zero) otherwise. False (with the reason set) when
// the image cannot be had.
bool AllocateImage(const Page& page, int64_t w, int64_t h, TPixelFormat format, bool preview, TImgBitmap& img,
                   const ProgressRec& progress) {
    try {
        img.Allocate(int(w), int(h), format);
    } catch (const std::exception& e) {
        progress.Fail(std::string("cannot allocate the image: ") + e.what());
        return false;
    }
    img.Fill(format == px1g && !preview ? 1 : 0);
    if (format == px8p) {
        for (size_t i = 0; i < page.colorMap.size(); ++i) img.SetPaletteEntry(int(i), page.colorMap[i]);
        img.SetPaletteLength(int(std::max<size_t>(page.colorMap.size(), 1)));
    }
    return true;
}

void ReadPageFromFile(TImgBitmap& img, const std::vector<uint8_t>& file, int& pageCount,
                      const TiffReadOptions& options, std::unique_ptr<TImgMask>& mask, ProgressRec& progress,
                      TImgIOParams& params) {
    TiffDirectoryReader dir(file.data(), file.size());
    if (!dir.ReadHeader()) {
        progress.Fail("not a TIFF file (the byte-order mark is not \"II\" or \"MM\")");
        return;
    }
    params.TiffLittleEndian = dir.LittleEndian();
    const std::optional<TiffIfd> ifd = SelectPageIfd(dir, pageCount, progress, params);
    if (!ifd) return;

    Page page;
    ReadPage(dir, *ifd, page);
    FillParams(page, *ifd, params);
    FillMetadata(dir, *ifd, params);
    if (options.ParamsOnly) return;
    if (const std::string why = RefusalOf(page, options, params); !why.empty()) {
        progress.Fail(why);
        return;
    }
    int64_t w = 0, h = 0;
    PageSize(page, file, w, h);
    if (!CheckImageSize(w, h, progress)) return;
    if (!CheckDecodeBytes(int64_t(file.size()) + DecodedImageBytes(w, h), progress)) return;

    const TPixelFormat format = TargetFormat(page, params.IsNativePixelFormat);
    const Layout layout = PageLayout(page, !options.IgnoreAlpha);
    PageDecoder decoder(dir, page, w, h, img, progress, params);
    if (!decoder.DataCanFill()) return;
    // A stop requested while the file was read ends the load before the image is claimed.
    progress.Report(0);
    if (progress.Aborted()) return;
    if (!AllocateImage(page, w, h, format, options.Preview, img, progress)) return;
    mask.reset();
    if (layout.alpha >= 0) {
        mask = std::make_unique<TImgMask>(int(w), int(h), 8);
        mask->Fill(255);
    }
    decoder.SetTarget(layout, mask.get());
    decoder.Decode();
    if (mask) mask->RecomputeFull();
    if (params.TiffAdjustOrientation) Orient(img, mask.get(), int(page.orientation));
}

}  // namespace

void TiffRead(TImgBitmap& img, TStream& s, int& pageCount, const TiffReadOptions& options,
              std::unique_ptr<TImgMask>& mask, ProgressRec& progress, TImgIOParams& params) {
    pageCount = 0;
    mask.reset();
    try {
        std::vector<uint8_t> file;
        if (!ReadWholeStream(s, options.RelativeOffsets, file, progress)) return;
        // A BigTIFF's directories are restated in the classic form behind its data; its pages are the same.
        if (std::string why; IsBigTiff(file.data(), file.size()) && !BigTiffToClassic(file, why)) {
            progress.Fail(why);
            return;
        }
        ReadPageFromFile(img, file, pageCount, options, mask, progress, params);
    } catch (const std::bad_alloc&) {
        progress.Fail("not enough memory to read the TIFF page");
    }
    progress.Report(100);
}

}  // namespace tvx
