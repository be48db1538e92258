// Photoshop documents: the header, the colour-mode data (an indexed document's palette), the image
// resources (resolution, ICC profile, IPTC), and the composite image that follows the layers, raw or
// PackBits-coded, in every colour mode; the writer stores grey, RGB or CMYK composites with PackBits.
#include <algorithm>
#include <cstring>
#include <string>

#include "image/convert.h"
#include "image/pixel_format.h"
#include "io/coders/packbits.h"
#include "io/formats/formats.h"
#include "io/jpeg_markers.h"
#include "io/formats/writer_helpers.h"
#include "io/img_io.h"
#include "io/formats/psd_params.h"

namespace tvx {

namespace {

constexpr int kHeaderSize = 26;
constexpr int kMaxChannels = 24;
// Photoshop's own limit on each side; it also keeps a PackBits row's length within its 16-bit field.
constexpr int64_t kMaxSide = 30000;

enum PsdMode : int {
    psdBitmap = 0, psdGrey = 1, psdIndexed = 2, psdRgb = 3, psdCmyk = 4,
    psdMultichannel = 7, psdDuotone = 8, psdLab = 9
};

constexpr uint16_t kResResolution = 0x03ED;
constexpr uint16_t kResIptc = 0x0404;
constexpr uint16_t kResIccProfile = 0x040F;

// A large image must find data for half of its rows (CheckDataCanFill); PackBits counts at its best
// ratio, 128 bytes from 2.
constexpr int64_t kPackBitsBestRatio = 64;

std::string Dimensions(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

struct PsdHeader {
    int channels = 0;
    int64_t width = 0, height = 0;
    int depth = 0;
    int mode = 0;
};

// The channels that carry the picture; multichannel documents are shown as inks (one: grey, three:
// cyan, magenta and yellow, four or more: CMYK).
int ColourChannels(const PsdHeader& h) {
    switch (h.mode) {
        case psdRgb:
        case psdLab: return 3;
        case psdCmyk: return 4;
        case psdMultichannel: return h.channels >= 4 ? 4 : h.channels == 3 ? 3 : 1;
        default: return 1;
    }
}

// The channel after the colour channels is transparency, except in multichannel documents (all inks)
// and bitmap ones (whose 1-bit extra channels are not transparency).
bool HasAlpha(const PsdHeader& h) {
    return h.mode != psdMultichannel && h.mode != psdBitmap && h.channels > ColourChannels(h);
}

const char* ModeName(int mode) {
    switch (mode) {
        case psdBitmap: return "bitmap";
        case psdGrey: return "grey";
        case psdIndexed: return "indexed";
        case psdRgb: return "RGB";
        case psdCmyk: return "CMYK";
        case psdMultichannel: return "multichannel";
        case psdDuotone: return "duotone";
        case psdLab: return "Lab";
        default: return "unknown";
    }
}

bool ReadHeader(TStream& s, PsdHeader& h, const ProgressRec& progress) {
    uint8_t b[kHeaderSize];
    if (s.Read(b, kHeaderSize) != kHeaderSize) {
        progress.Fail("not a Photoshop file (the header is cut short)");
        return false;
    }
    ByteCursor c(b, sizeof b);
    if (std::memcmp(b, "8BPS", 4) != 0) {
        progress.Fail("not a Photoshop file (signature is not \"8BPS\")");
        return false;
    }
    c.Skip(4);
    const uint16_t version = c.U16BE();
    c.Skip(6);  // reserved
    h.channels = c.U16BE();
    h.height = c.U32BE();
    h.width = c.U32BE();
    h.depth = c.U16BE();
    h.mode = c.U16BE();
    if (version != 1) {
        progress.Fail(version == 2 ? "large Photoshop documents (PSB) cannot be read"
                                   : "Photoshop version " + std::to_string(version) + " cannot be read");
        return false;
    }
    if (h.channels < 1 || h.channels > kMaxChannels) {
        progress.Fail("Photoshop channel count " + std::to_string(h.channels) + " is invalid (1 to 24)");
        return false;
    }
    if (h.depth != 1 && h.depth != 8 && h.depth != 16) {
        progress.Fail("Photoshop documents of " + std::to_string(h.depth) + " bits per channel cannot be read");
        return false;
    }
    static const bool kKnownMode[10] = {true, true, true, true, true, false, false, true, true, true};
    if (h.mode < 0 || h.mode > 9 || !kKnownMode[h.mode]) {
        progress.Fail("Photoshop colour mode " + std::to_string(h.mode) + " is invalid");
        return false;
    }
    if (h.width == 0 || h.height == 0) {
        progress.Fail("Photoshop document of " + Dimensions(h.width, h.height) + " pixels has no image");
        return false;
    }
    std::string wrong;
    if ((h.mode == psdBitmap) != (h.depth == 1)) wrong = "1 bit per channel goes with bitmap mode only";
    else if (h.mode == psdIndexed && h.depth != 8) wrong = "indexed documents have 8 bits per channel";
    else if (h.channels < ColourChannels(h))
        wrong = std::string(ModeName(h.mode)) + " needs " + std::to_string(ColourChannels(h)) + " channels";
    if (!wrong.empty()) {
        progress.Fail("Photoshop " + std::string(ModeName(h.mode)) + " document of " + std::to_string(h.depth) +
                      " bits and " + std::to_string(h.channels) + " channels cannot be read: " + wrong);
        return false;
    }
    return true;
}

// Reads a section's 32-bit length and checks that the section lies inside the stream.
bool SectionLength(TStream& s, int64_t end, const char* name, uint32_t& len, const ProgressRec& progress) {
    uint8_t b[4];
    if (s.Read(b, 4) != 4) {
        progress.Fail(std::string("the Photoshop file ends before its ") + name);
        return false;
    }
    len = ByteCursor(b, 4).U32BE();
    if (s.Position() + int64_t(len) > end) {
        progress.Fail(std::string("the Photoshop ") + name + " of " + std::to_string(len) +
                      " bytes runs past the end of the file");
        return false;
    }
    return true;
}

// Resolution (its fixed-point pixels per inch; the unit fields only say how Photoshop shows it), the
// ICC profile and the IPTC records. A block that runs past the section ends the walk.
void ParseResources(const std::vector<uint8_t>& res, TImgIOParams& params) {
    ByteCursor c(res.data(), res.size());
    while (c.Left() >= 12) {
        c.Skip(4);  // "8BIM" (older writers use other signatures)
        const uint16_t id = c.U16BE();
        const uint8_t nameLen = c.U8();
        c.Skip(size_t(nameLen) + ((nameLen + 1) & 1));  // the name with its length byte padded to even
        const uint32_t size = c.U32BE();
        if (c.Failed() || !c.Has(size)) return;
        const uint8_t* data = c.Here();
        if (id == kResResolution && size >= 16) {
            ByteCursor r(data, size);
            const uint32_t h = r.U32BE();
            r.Skip(4);
            const uint32_t v = r.U32BE();
            const int32_t dx = int32_t((uint64_t(h) + 0x8000) >> 16);  // at most 65536
            const int32_t dy = int32_t((uint64_t(v) + 0x8000) >> 16);
            if (dx > 0) params.DpiX = dx;
            if (dy > 0) params.DpiY = dy;
        } else if (id == kResIccProfile) {
            params.InputICCProfile.assign(data, data + size);
        } else if (id == kResIptc) {
            // The records are those of a JPEG's Photoshop block: parse them the same way.
            static const char kApp13[] = "Photoshop 3.0";
            std::vector<uint8_t> app13(kApp13, kApp13 + sizeof kApp13);
            ByteWriter w(app13);
            w.Bytes("8BIM", 4);
            w.U16BE(kResIptc);
            w.U16BE(0);  // empty name
            w.U32BE(size);
            w.Bytes(data, size);
            if (size & 1) w.U8(0);
            params.IPTC_Info.ParseAPP13(app13.data(), app13.size());
        }
        c.Skip(size + (size & 1));
    }
}

// The composite image: which bytes of the stream hold each channel row.
struct Composite {
    Composite(TStream& stream, const PsdHeader& header) : s(stream), h(header) {}
    TStream& s;
    const PsdHeader& h;
    int64_t rowBytes = 0;
    int64_t dataStart = 0;
    int64_t end = 0;
    bool packBits = false;
    std::vector<uint16_t> counts;  // PackBits: coded bytes of every channel row, channel by channel
    std::vector<int64_t> offsets;  // PackBits: where each channel row starts
    int64_t firstShortRow = -1;    // the first image row some channel of which the data did not fill
    std::vector<uint8_t> coded;

    // One channel row into out (rowBytes); what the data lacks is zero.
    void ReadRow(int channel, int64_t y, uint8_t* out) {
        const int64_t i = int64_t(channel) * h.height + y;
        int64_t got = 0;
        if (!packBits) {
            const int64_t at = dataStart + i * rowBytes;
            if (at < end) {
                s.Seek(at);
                got = std::max<int64_t>(0, s.Read(out, std::min(rowBytes, end - at)));
            }
        } else {
            const int64_t at = offsets[size_t(i)];
            const int64_t n = at < end ? std::min<int64_t>(counts[size_t(i)], end - at) : 0;
            coded.resize(size_t(n));
            if (n > 0) {
                s.Seek(at);
                coded.resize(size_t(std::max<int64_t>(0, s.Read(coded.data(), n))));
            }
            got = int64_t(PackBitsDecode(coded.data(), coded.size(), out, size_t(rowBytes), nullptr));
        }
        if (got < rowBytes) {
            std::memset(out + got, 0, size_t(rowBytes - got));
            if (firstShortRow < 0 || y < firstShortRow) firstShortRow = y;
        }
    }
};

TPixelFormat TargetFormat(const PsdHeader& h, bool native) {
    if (h.mode == psdBitmap) return px1g;
    if (!native) return px24RGB;
    switch (h.mode) {
        case psdGrey:
        case psdDuotone: return h.depth == 16 ? px16g : px8g;
        case psdIndexed: return px8p;
        case psdRgb: return h.depth == 16 ? pxRGB48 : px24RGB;
        case psdCmyk: return pxCMYK;
        default: return px24RGB;
    }
}

// One image row of the composite: a row of each wanted channel.
struct ChannelRows {
    std::vector<std::vector<uint8_t>> rows;
    bool wide = false;  // 16 bits per sample
    // The 8-bit value of sample x of a channel row (the high byte of a 16-bit one).
    uint8_t V8(int c, int x) const { return rows[size_t(c)][size_t(wide ? 2 * x : x)]; }
    uint16_t V16(int c, int x) const {
        const uint8_t* p = &rows[size_t(c)][size_t(2 * x)];
        return uint16_t((p[0] << 8) | p[1]);
    }
};

// A row of the document's colour channels as px24RGB, by its colour mode; nc: colour channels.
void CompositeRowToRgb(const ChannelRows& r, int mode, int nc, const TRGB* lut, int w, TRGB* out) {
    for (int x = 0; x < w; ++x) {
        switch (mode) {
            case psdIndexed: out[x] = lut[r.V8(0, x)]; break;
            case psdRgb: out[x] = TRGB{r.V8(2, x), r.V8(1, x), r.V8(0, x)}; break;
            case psdLab: {
                const uint8_t lab[3] = {r.V8(0, x), uint8_t(r.V8(1, x) - 128), uint8_t(r.V8(2, x) - 128)};
                out[x] = LabToRGB(lab);
                break;
            }
            case psdCmyk:
            case psdMultichannel:
                if (nc >= 3) {
                    const uint8_t ink[4] = {r.V8(0, x), r.V8(1, x), r.V8(2, x), nc == 4 ? r.V8(3, x) : uint8_t(255)};
                    out[x] = CMYKToRGB(ink);
                    break;
                }
                [[fallthrough]];
            default: {  // grey, duotone (its first ink as grey), one-channel multichannel
                const uint8_t g = r.V8(0, x);
                out[x] = TRGB{g, g, g};
                break;
            }
        }
    }
}

// A row of the channels into the container's row d, of the container's format.
void CompositeRow(const ChannelRows& r, TPixelFormat format, int mode, int nc, const TRGB* lut, int w, uint8_t* d) {
    switch (format) {
        case px1g:  // the document's 1 is black
            for (int i = 0; i < (w + 7) / 8; ++i) d[i] = uint8_t(~r.rows[0][size_t(i)]);
            break;
        case px8g:
        case px8p:
            for (int x = 0; x < w; ++x) d[x] = r.V8(0, x);
            break;
        case px16g:
            for (int x = 0; x < w; ++x) {
                const uint16_t v = r.V16(0, x);
                std::memcpy(d + 2 * x, &v, 2);  // the container's order (little-endian)
            }
            break;
        case pxRGB48:
            for (int x = 0; x < w; ++x) {
                const uint16_t v[3] = {r.V16(0, x), r.V16(1, x), r.V16(2, x)};
                std::memcpy(d + 6 * x, v, 6);
            }
            break;
        case pxCMYK:  // the document stores 255 minus the ink, as the container does
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) d[4 * x + c] = r.V8(c, x);
            break;
        default: CompositeRowToRgb(r, mode, nc, lut, w, reinterpret_cast<TRGB*>(d)); break;
    }
}

// Allocates the container in the format the document is read into (with its palette).
TPixelFormat AllocateComposite(const PsdHeader& h, TImgBitmap& bmp, const TImgIOParams& params) {
    const TPixelFormat format = TargetFormat(h, params.IsNativePixelFormat);
    bmp.Allocate(int(h.width), int(h.height), format);
    if (format == px8p) {
        for (int i = 0; i < 256; ++i) bmp.SetPaletteEntry(i, i < params.ColorMapCount() ? params.ColorMap[size_t(i)] : TRGB{});
        bmp.SetPaletteLength(256);
    }
    return format;
}

void DecodeComposite(Composite& comp, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                     std::unique_ptr<TImgMask>& mask) {
    const PsdHeader& h = comp.h;
    const int w = int(h.width), hgt = int(h.height);
    const int nc = ColourChannels(h);
    const bool hasAlpha = HasAlpha(h);
    const int wanted = nc + (hasAlpha ? 1 : 0);
    const TPixelFormat format = AllocateComposite(h, bmp, params);
    TRGB lut[256] = {};
    for (int i = 0; i < 256 && i < params.ColorMapCount(); ++i) lut[i] = params.ColorMap[size_t(i)];
    std::unique_ptr<TImgMask> alpha;
    if (hasAlpha) alpha = std::make_unique<TImgMask>(w, hgt, 8);

    progress.per = 100.0 / hgt;
    ChannelRows r{std::vector<std::vector<uint8_t>>(size_t(wanted), std::vector<uint8_t>(size_t(comp.rowBytes))),
                  h.depth == 16};
    for (int y = 0; y < hgt; ++y) {
        progress.Report(int(int64_t(y) * 100 / hgt));
        if (progress.Aborted()) return;
        for (int c = 0; c < wanted; ++c) comp.ReadRow(c, y, r.rows[size_t(c)].data());
        CompositeRow(r, format, h.mode, nc, lut, w, bmp.Scanline(y));
        if (alpha) {
            uint8_t* a = alpha->RowAddress(y);
            for (int x = 0; x < w; ++x) a[x] = r.V8(nc, x);
        }
    }
    if (comp.firstShortRow >= 0)
        progress.Damaged("the Photoshop image data ends early (from row " + std::to_string(comp.firstShortRow) + " of " +
                         std::to_string(hgt) + ")");
    if (alpha) {
        alpha->RecomputeFull();
        if (!alpha->Full()) mask = std::move(alpha);
    }
}

// The colour mode data: an indexed document's palette into params.ColorMap, anything else skipped.
bool ReadColourModeData(TStream& s, int64_t end, const PsdHeader& h, TImgIOParams& params,
                        const ProgressRec& progress) {
    uint32_t len = 0;
    if (!SectionLength(s, end, "colour mode data", len, progress)) return false;
    if (h.mode == psdIndexed) {
        if (len < 768) {
            progress.Fail("the Photoshop palette holds " + std::to_string(len) + " of its 768 bytes");
            return false;
        }
        // 256 reds, then 256 greens, then 256 blues.
        uint8_t pal[768];
        s.Read(pal, 768);  // length checked against the stream above
        params.ColorMap.resize(256);
        for (int i = 0; i < 256; ++i) params.ColorMap[size_t(i)] = TRGB{pal[512 + i], pal[256 + i], pal[i]};
        len -= 768;
    }
    s.Seek(s.Position() + len);
    return true;
}

// The image resources (parsed into params), then the layer and mask section (skipped).
bool ReadResourcesAndLayers(TStream& s, int64_t end, TImgIOParams& params, const ProgressRec& progress) {
    uint32_t len = 0;
    if (!SectionLength(s, end, "image resources", len, progress)) return false;
    if (len > 0) {
        if (!CheckDecodeBytes(len, progress)) return false;
        std::vector<uint8_t> res(len);
        s.Read(res.data(), len);  // length checked against the stream above
        ParseResources(res, params);
    }
    if (!SectionLength(s, end, "layer and mask section", len, progress)) return false;
    s.Seek(s.Position() + len);
    return true;
}

// The composite's compression word: false (with the reason) for anything but raw or PackBits.
bool ReadCompression(TStream& s, bool& packBits, const ProgressRec& progress) {
    uint8_t cw[2];
    if (s.Read(cw, 2) != 2) {
        progress.Fail("the Photoshop file holds no composite image");
        return false;
    }
    const uint16_t compression = uint16_t((cw[0] << 8) | cw[1]);
    if (compression > 1) {
        progress.Fail(compression <= 3 ? "ZIP-compressed Photoshop image data cannot be read"
                                       : "Photoshop compression " + std::to_string(compression) + " is invalid");
        return false;
    }
    packBits = compression == 1;
    return true;
}

// PackBits: the table of every channel row's coded length, and where each row starts after it.
bool ReadRowTable(Composite& comp, const ProgressRec& progress) {
    TStream& s = comp.s;
    const int64_t rowCount = int64_t(comp.h.channels) * comp.h.height;
    const int64_t tableBytes = 2 * rowCount;
    if (s.Position() + tableBytes > comp.end) {
        progress.Fail("the Photoshop row length table of " + std::to_string(rowCount) +
                      " rows runs past the end of the file");
        return false;
    }
    std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
    s.Read(table.data(), tableBytes);  // length checked against the stream above
    comp.counts.resize(size_t(rowCount));
    comp.offsets.resize(size_t(rowCount));
    int64_t at = s.Position();
    for (int64_t i = 0; i < rowCount; ++i) {
        comp.counts[size_t(i)] = uint16_t((table[size_t(2 * i)] << 8) | table[size_t(2 * i + 1)]);
        comp.offsets[size_t(i)] = at;
        at += comp.counts[size_t(i)];
    }
    return true;
}

void ReadPsdFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                 std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
    mask.reset();
    const int64_t end = s.Size();
    PsdHeader h;
    if (!ReadHeader(s, h, progress)) return;
    params.Width = int32_t(std::min<int64_t>(h.width, INT32_MAX));
    params.Height = int32_t(std::min<int64_t>(h.height, INT32_MAX));
    params.BitsPerSample = h.depth;
    params.SamplesPerPixel = h.channels;
    params.DpiX = params.DpiY = 96;
    params.Group<TPsdParams>().PsdColorMode = h.mode;
    params.ColorMap.clear();
    if (!ReadColourModeData(s, end, h, params, progress)) return;
    if (!ReadResourcesAndLayers(s, end, params, progress)) return;
    if (options.ParamsOnly) return;

    Composite comp(s, h);
    if (!ReadCompression(s, comp.packBits, progress)) return;
    if (!CheckImageSize(h.width, h.height, progress)) return;
    comp.rowBytes = (h.width * h.depth + 7) / 8;
    comp.end = end;
    const int wanted = ColourChannels(h) + (HasAlpha(h) ? 1 : 0);
    const int64_t need = comp.rowBytes * h.height * wanted;
    if (comp.packBits && !ReadRowTable(comp, progress)) return;
    const int64_t have = std::max<int64_t>(0, end - s.Position()) * (comp.packBits ? kPackBitsBestRatio : 1);
    comp.dataStart = s.Position();
    if (!CheckDataCanFill(h.width, h.height, need, have, progress, [&] {
            return "the Photoshop file holds too little image data for a " + Dimensions(h.width, h.height) +
                   " image (" + std::to_string(end - comp.dataStart) + " bytes)";
        }))
        return;
    DecodeComposite(comp, bmp, params, progress, mask);
}

// ---------------------------------------------------------------------------------------------------
// Writing

struct PsdOutput {
    int mode = psdRgb;
    int depth = 8;
    int colour = 3;  // colour channels
    bool alpha = false;
};

bool GreyFormat(TPixelFormat f) { return f == px1g || f == px8g || f == px16g || f == px32f; }

// An image with an alpha channel is written as RGB with alpha: the one form with transparency that
// other readers take (a grey or CMYK document's transparency layer is not understood everywhere).
// Otherwise grey when the record asks for one sample and the image has no colour; CMYK when the image
// holds inks or the document read was CMYK; RGB otherwise. 16 bits when the record says so.
PsdOutput ChooseOutput(const TImgBitmap& bmp, const TImgIOParams& params) {
    PsdOutput o;
    const TPixelFormat f = bmp.PixelFormat();
    o.depth = params.BitsPerSample == 16 ? 16 : 8;
    o.alpha = bmp.HasAlphaChannel();
    if (o.alpha) return o;
    if (f == pxCMYK || params.Group<TPsdParams>().PsdColorMode == psdCmyk)
        o.mode = psdCmyk, o.colour = 4;
    else if (params.SamplesPerPixel == 1 &&
             (GreyFormat(f) || ((f == px8p || f == px24RGB) && bmp.IsGrayScale())))
        o.mode = psdGrey, o.colour = 1;
    return o;
}

// One channel row's samples as 16-bit values (8-bit output takes the high byte).
void ChannelRow(const TImgBitmap& src, const TImgBitmap* alpha, const PsdOutput& o, int channel, int y,
                std::vector<uint16_t>& out) {
    const int w = src.Width();
    const uint8_t* s = src.Scanline(y);
    if (channel == o.colour) {
        for (int x = 0; x < w; ++x) out[size_t(x)] = uint16_t(alpha->GetByte(x, y) * 257);
        return;
    }
    switch (src.PixelFormat()) {
        case px16g:
            for (int x = 0; x < w; ++x) {
                uint16_t v;
                std::memcpy(&v, s + 2 * x, 2);
                out[size_t(x)] = v;
            }
            break;
        case px8g:
            for (int x = 0; x < w; ++x) out[size_t(x)] = uint16_t(s[x] * 257);
            break;
        case pxRGB48:
            for (int x = 0; x < w; ++x) {
                uint16_t v;
                std::memcpy(&v, s + 6 * x + 2 * channel, 2);
                out[size_t(x)] = v;
            }
            break;
        case pxCMYK:  // 255 minus the ink, as the document stores it
            for (int x = 0; x < w; ++x) out[size_t(x)] = uint16_t(s[4 * x + channel] * 257);
            break;
        default: {  // px24RGB
            const TRGB* px = reinterpret_cast<const TRGB*>(s);
            for (int x = 0; x < w; ++x) {
                const TRGB c = px[x];
                uint8_t v = 0;
                if (o.mode == psdGrey) {
                    v = uint8_t(GrayOf(c));
                } else if (o.mode == psdRgb) {
                    v = channel == 0 ? c.r : channel == 1 ? c.g : c.b;
                } else {
                    uint8_t ink[4];
                    RGBToCMYK(c, ink);
                    v = ink[channel];
                }
                out[size_t(x)] = uint16_t(v * 257);
            }
            break;
        }
    }
}

// The layer and mask section. Without alpha there are no layers. With alpha the document needs one
// layer holding the same channels: only a negative layer count says that the extra channel of the
// composite is its transparency rather than a saved selection, and a count needs its layer.
void WriteLayerSection(ByteWriter& b, const PsdOutput& o, int w, int h, const std::vector<std::vector<uint8_t>>& coded,
                       const std::vector<std::vector<uint8_t>>& tables) {
    if (!o.alpha) {
        b.U32BE(0);
        return;
    }
    const int channels = o.colour + 1;
    std::vector<uint8_t> info;
    ByteWriter l(info);
    l.U16BE(uint32_t(uint16_t(-1)));  // one layer; the composite's first extra channel is its transparency
    l.U32BE(0);                       // top, left, bottom, right
    l.U32BE(0);
    l.U32BE(uint32_t(h));
    l.U32BE(uint32_t(w));
    l.U16BE(uint32_t(channels));
    for (int c = 0; c < channels; ++c) {
        l.U16BE(uint32_t(uint16_t(c == o.colour ? -1 : c)));  // -1: the layer's transparency
        l.U32BE(uint32_t(2 + tables[size_t(c)].size() + coded[size_t(c)].size()));
    }
    l.Bytes("8BIMnorm", 8);
    l.U8(255);  // opacity
    l.U8(0);    // clipping: base
    l.U8(0);    // flags: visible
    l.U8(0);
    l.U32BE(12);  // extra data: no mask, no blending ranges, an empty name padded to 4 bytes
    l.U32BE(0);
    l.U32BE(0);
    l.Zeros(4);
    for (int c = 0; c < channels; ++c) {
        l.U16BE(1);  // PackBits
        l.Bytes(tables[size_t(c)].data(), tables[size_t(c)].size());
        l.Bytes(coded[size_t(c)].data(), coded[size_t(c)].size());
    }
    if (info.size() & 1) l.U8(0);
    b.U32BE(uint32_t(4 + info.size() + 4));
    b.U32BE(uint32_t(info.size()));
    b.Bytes(info.data(), info.size());
    b.U32BE(0);  // no global layer mask
}

// Every channel's rows PackBits-coded (the tables of their lengths precede the data, and a layer
// repeats them); false when the save was aborted.
bool CodeChannels(const TImgBitmap& src, const TImgBitmap* alpha, const PsdOutput& o, int channels,
                  std::vector<std::vector<uint8_t>>& coded, std::vector<std::vector<uint8_t>>& tables,
                  const ProgressRec& progress) {
    const int w = src.Width(), h = src.Height();
    const size_t rowBytes = size_t(w) * size_t(o.depth / 8);
    std::vector<uint16_t> samples(static_cast<size_t>(w));
    std::vector<uint8_t> raw(rowBytes);
    coded.assign(static_cast<size_t>(channels), {});
    tables.assign(static_cast<size_t>(channels), {});
    int64_t done = 0;
    const int64_t total = int64_t(channels) * h;
    for (int c = 0; c < channels; ++c) {
        ByteWriter t(tables[size_t(c)]);
        std::vector<uint8_t>& data = coded[size_t(c)];
        for (int y = 0; y < h; ++y, ++done) {
            progress.Report(int(done * 100 / total));
            if (progress.Aborted()) return false;
            ChannelRow(src, alpha, o, c, y, samples);
            for (int x = 0; x < w; ++x) {
                if (o.depth == 16) {
                    raw[size_t(2 * x)] = uint8_t(samples[size_t(x)] >> 8);
                    raw[size_t(2 * x + 1)] = uint8_t(samples[size_t(x)]);
                } else {
                    raw[size_t(x)] = uint8_t(samples[size_t(x)] >> 8);
                }
            }
            const size_t before = data.size();
            PackBitsEncode(raw.data(), raw.size(), data);
            t.U16BE(uint32_t(data.size() - before));
        }
    }
    return true;
}

// The header, no colour mode data, and one resource: the resolution in pixels per inch (16.16 fixed
// point), shown in inches.
void PutHeaderAndResources(ByteWriter& b, const PsdOutput& o, int channels, int w, int h, const TImgIOParams& params) {
    b.Bytes("8BPS", 4);
    b.U16BE(1);
    b.Zeros(6);
    b.U16BE(uint32_t(channels));
    b.U32BE(uint32_t(h));
    b.U32BE(uint32_t(w));
    b.U16BE(uint32_t(o.depth));
    b.U16BE(uint32_t(o.mode));
    b.U32BE(0);  // no colour mode data
    b.U32BE(28);
    b.Bytes("8BIM", 4);
    b.U16BE(kResResolution);
    b.U16BE(0);  // empty name, padded
    b.U32BE(16);
    for (int32_t dpi : {params.DpiX, params.DpiY}) {
        b.U32BE(uint32_t(std::clamp<int64_t>(dpi, 1, 32767)) << 16);
        b.U16BE(1);  // pixels per inch
        b.U16BE(1);  // inches
    }
}

// Writes bytes, failing the save on a short write.
bool PutAll(TStream& s, const std::vector<uint8_t>& bytes, const ProgressRec& progress) {
    if (s.Write(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size())) return true;
    progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
    return false;
}

void WritePsdFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    const int w = bmp.Width(), h = bmp.Height();
    if (bmp.IsEmpty()) {
        progress.Fail("an empty image cannot be saved as a Photoshop document");
        return;
    }
    if (w > kMaxSide || h > kMaxSide) {
        progress.Fail("image of " + Dimensions(w, h) + " pixels is too large for a Photoshop document (at most " +
                      std::to_string(kMaxSide) + " pixels a side)");
        return;
    }
    const PsdOutput o = ChooseOutput(bmp, params);
    const int channels = o.colour + (o.alpha ? 1 : 0);

    // The source in a format the channel rows read: the container itself when it already is one.
    const TPixelFormat f = bmp.PixelFormat();
    const bool direct = (o.mode == psdGrey && (f == px8g || f == px16g)) || (o.mode == psdRgb && f == pxRGB48) ||
                        (o.mode == psdCmyk && f == pxCMYK) || f == px24RGB;
    const TWorkingImage src(bmp, direct ? f : o.mode == psdGrey ? px8g : o.mode == psdCmyk ? pxCMYK : px24RGB);
    const TImgBitmap* alpha = o.alpha ? bmp.AlphaChannelIfAny() : nullptr;
    std::vector<std::vector<uint8_t>> coded, tables;
    if (!CodeChannels(*src, alpha, o, channels, coded, tables, progress)) return;

    std::vector<uint8_t> head;
    ByteWriter b(head);
    PutHeaderAndResources(b, o, channels, w, h, params);
    if (o.alpha) {
        int64_t layerBytes = 0;
        for (int c = 0; c < channels; ++c) layerBytes += 2 + int64_t(tables[size_t(c)].size() + coded[size_t(c)].size());
        if (layerBytes > int64_t(UINT32_MAX) - 4096) {
            progress.Fail("image of " + Dimensions(w, h) + " pixels is too large for a Photoshop document with transparency");
            return;
        }
    }
    WriteLayerSection(b, o, w, h, coded, tables);
    if (!PutAll(s, head, progress)) return;

    std::vector<uint8_t> composite;
    ByteWriter cb(composite);
    cb.U16BE(1);  // PackBits
    for (const auto& table : tables) cb.Bytes(table.data(), table.size());
    for (const auto& data : coded) cb.Bytes(data.data(), data.size());
    if (!PutAll(s, composite, progress)) return;
    params.ColorMap.clear();
}

bool IsPsd(TSniff& p) {
    if (!p.Holds(26) || !p.TextAt(0, "8BPS") || p.U16BE(4) != 1) return false;
    const uint16_t channels = p.U16BE(12), depth = p.U16BE(22), mode = p.U16BE(24);
    return channels >= 1 && channels <= 24 && depth >= 1 && depth <= 16 && mode < 10;
}


}  // namespace

const TImgFileFormat kPsdFormat{.FileType = iftPSD,
                                .FullName = "Photoshop PSD",
                                .Extensions = "PSD",
                                .SaveExtensions = "PSD",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadPsdFile,
                                .Write = WritePsdFile,
                                .Sniff = IsPsd,
                                .ShortName = "PSD"};

}  // namespace tvx
