// Windows icons and cursors: the directory, bitmap entries (colour rows and the 1-bit AND mask that says
// which pixels are transparent), PNG-compressed entries, and the icon writer.
#include <algorithm>
#include <cstring>
#include <string>

#include "image/pixel_format.h"
#include "image/quantize/quantizer.h"
#include "io/formats/bmp.h"
#include "io/formats/formats.h"
#include "io/formats/png.h"
#include "io/formats/writer_helpers.h"
#include "io/formats/ico_params.h"

namespace tvx {

namespace {

constexpr int kDirHeaderSize = 6;
constexpr int kDirEntrySize = 16;
constexpr int kDibHeaderSize = 40;
constexpr int kMaxListedSizes = 16;
constexpr uint16_t kTypeIcon = 1, kTypeCursor = 2;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

int64_t RowBytes(int64_t width, int bits) { return ((width * bits + 31) / 32) * 4; }

std::string Dimensions(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

struct DirEntry {
    int width = 0, height = 0;  // 0 in the file means 256
    int colours = 0;
    int planes = 0, bitCount = 0;  // a cursor's hot spot x and y
    uint32_t size = 0, offset = 0;
};

// The depth an entry announces: its bit count, else what its colour count implies, else 24.
int AnnouncedDepth(const DirEntry& e) {
    if (e.bitCount) return e.bitCount;
    if (e.colours == 0) return 24;
    return e.colours <= 2 ? 1 : e.colours <= 16 ? 4 : 8;
}

struct DibHeader {
    uint32_t headerSize = 0;
    int64_t width = 0, height = 0;
    int bits = 0;
    uint32_t compression = 0;
    int32_t xres = 0, yres = 0;
    uint32_t colorsUsed = 0;
};

// The pixels of the chosen bitmap entry: colour rows, then AND-mask rows, both bottom-up.
struct IconPixels {
    const std::vector<uint8_t>& data;
    size_t pixelStart = 0;  // after the header and the palette
    int w = 0, h = 0, bits = 0;
    TRGB lut[256] = {};
};

// Fills the container and the alpha mask from the entry's rows; rows the data lacks stay zero.
void DecodeBitmapEntry(const IconPixels& ip, TImgBitmap& bmp, TImgIOParams& params,
                       ProgressRec& progress, std::unique_ptr<TImgMask>& mask) {
    const int w = ip.w, h = ip.h, bits = ip.bits;
    const int64_t rowBytes = RowBytes(w, bits), maskRowBytes = RowBytes(w, 1);
    // A 1-bit icon in black and white is a px1g image; one in two other colours keeps its colours (the
    // depth fields still say 1 bit, so a save writes those two colours again).
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    const bool mono = bits == 1 && ((ip.lut[0] == black && ip.lut[1] == white) || (ip.lut[0] == white && ip.lut[1] == black));
    bmp.Allocate(w, h, mono ? px1g : px24RGB);
    progress.per = 100.0 / h;
    auto alpha = std::make_unique<TImgMask>(w, h, 8);
    alpha->Fill(255);
    const uint8_t* d = ip.data.data();
    const size_t size = ip.data.size();
    const size_t andStart = ip.pixelStart + size_t(rowBytes * h);

    int64_t rowsComplete = 0;
    bool alphaBytesSaySomething = false;
    for (int k = 0; k < h; ++k) {
        progress.Report(int(int64_t(k) * 100 / h));
        if (progress.Aborted()) return;
        const int y = h - 1 - k;
        uint8_t* out = bmp.Scanline(y);
        std::memset(out, 0, size_t(bmp.RowLength()));
        const size_t at = ip.pixelStart + size_t(rowBytes * k);
        if (at >= size) continue;
        const size_t have = std::min<size_t>(size_t(rowBytes), size - at);
        if (int64_t(have) >= (int64_t(w) * bits + 7) / 8) ++rowsComplete;
        std::vector<uint8_t> row(size_t(rowBytes), 0);
        std::memcpy(row.data(), d + at, have);
        const uint8_t* src = row.data();
        switch (bits) {
            case 1:
                if (mono) {
                    std::memcpy(out, src, size_t((w + 7) / 8));
                    break;
                }
                for (int x = 0; x < w; ++x) std::memcpy(out + 3 * x, &ip.lut[(src[x >> 3] >> (7 - (x & 7))) & 1], 3);
                break;
            case 4:
                for (int x = 0; x < w; ++x)
                    std::memcpy(out + 3 * x, &ip.lut[(x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4)], 3);
                break;
            case 8:
                for (int x = 0; x < w; ++x) std::memcpy(out + 3 * x, &ip.lut[src[x]], 3);
                break;
            case 16:
                // 5-5-5, each field moved to the top of its byte.
                for (int x = 0; x < w; ++x) {
                    const unsigned p = unsigned(src[2 * x] | (src[2 * x + 1] << 8));
                    out[3 * x + 2] = uint8_t(((p >> 10) & 31) << 3);
                    out[3 * x + 1] = uint8_t(((p >> 5) & 31) << 3);
                    out[3 * x + 0] = uint8_t((p & 31) << 3);
                }
                break;
            case 24: std::memcpy(out, src, size_t(3 * w)); break;
            default: {  // 32
                uint8_t* a = alpha->RowAddress(y);
                for (int x = 0; x < w; ++x) {
                    std::memcpy(out + 3 * x, src + 4 * x, 3);
                    a[x] = src[4 * x + 3];
                    alphaBytesSaySomething = alphaBytesSaySomething || a[x] != 0;
                }
                break;
            }
        }
    }

    // The container's set bit is white; the bits are turned over when the file's first entry is white.
    if (mono && ip.lut[0] == white)
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bmp.Scanline(y);
            for (int i = 0; i < (w + 7) / 8; ++i) row[i] = uint8_t(~row[i]);
        }

    // The AND mask. A 32-bit icon carries its own alpha bytes, which every reader takes; only when all of
    // them are 0 (an icon made before alpha existed) does the mask decide, as Windows draws it.
    const bool useAndMask = bits != 32 || !alphaBytesSaySomething;
    if (bits == 32 && useAndMask) alpha->Fill(255);
    int64_t maskRowsComplete = 0;
    const bool whiteBackground = GrayOf(params.IcoBackground) >= 128;
    for (int k = 0; k < h && useAndMask; ++k) {
        const size_t at = andStart + size_t(maskRowBytes * k);
        if (at >= size) break;
        const size_t have = std::min<size_t>(size_t(maskRowBytes), size - at);
        if (int64_t(have) >= (w + 7) / 8) ++maskRowsComplete;
        const int y = h - 1 - k;
        uint8_t* a = alpha->RowAddress(y);
        for (int x = 0; x < w && size_t(x >> 3) < have; ++x) {
            if (!((d[at + size_t(x >> 3)] >> (7 - (x & 7))) & 1)) continue;
            a[x] = 0;
            // Drawn against a white background, a transparent pixel of a 1-bit icon shows inverted.
            if (bits == 1 && whiteBackground) {
                if (mono) {
                    bmp.SetBit(x, y, !bmp.GetBit(x, y));
                } else {
                    uint8_t* px = bmp.Scanline(y) + 3 * x;
                    for (int i = 0; i < 3; ++i) px[i] = uint8_t(255 - px[i]);
                }
            }
        }
    }

    if (rowsComplete < h)
        progress.Damaged("the icon's pixel data ends after row " + std::to_string(rowsComplete) + " of " +
                         std::to_string(h));
    else if (useAndMask && bits != 32 && maskRowsComplete < h)
        progress.Damaged("the icon's transparency mask ends after row " + std::to_string(maskRowsComplete) +
                         " of " + std::to_string(h));

    alpha->RecomputeFull();
    if (!alpha->Full()) mask = std::move(alpha);
}

// A PNG-compressed entry goes through the PNG reader, which sets the depth fields and the mask.
void ReadPngEntry(std::vector<uint8_t> data, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                  std::unique_ptr<TImgMask>& mask, bool paramsOnly) {
    const bool damagedBefore = progress.Damage && !progress.Damage->empty();
    TMemoryStream png(std::move(data));
    PngRead(png, bmp, params, paramsOnly, progress, mask);
    const std::string what = "the icon's PNG image: ";
    if (progress.Aborted() && progress.Reason && !progress.Reason->empty()) *progress.Reason = what + *progress.Reason;
    if (!damagedBefore && progress.Damage && !progress.Damage->empty()) *progress.Damage = what + *progress.Damage;
}

void ReadIconOrCursor(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                      std::unique_ptr<TImgMask>& mask, const TReadRequest& options, bool cursor) {
    mask.reset();
    const int64_t start = s.Position();
    const int64_t end = s.Size();
    const char* what = cursor ? "cursor" : "icon";

    uint8_t head[kDirHeaderSize] = {};
    const int64_t got = s.Read(head, kDirHeaderSize);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') {
        s.Seek(start);
        BmpRead(s, bmp, options.ParamsOnly ? end - start : 0, !params.BmpHandleTransparency, mask, false,
                options.ParamsOnly, progress, params);
        return;
    }
    if (got != kDirHeaderSize) {
        progress.Fail(std::string(cursor ? "not a cursor" : "not an icon") + " file (the directory header is cut short)");
        return;
    }
    ByteCursor hc(head, sizeof head);
    const uint16_t reserved = hc.U16LE(), type = hc.U16LE(), count = hc.U16LE();
    if (reserved != 0 || (type != kTypeIcon && type != kTypeCursor)) {
        progress.Fail(std::string(cursor ? "not a cursor" : "not an icon") + " file (directory type " + std::to_string(type) + ")");
        return;
    }
    if (count == 0) {
        progress.Fail(std::string("the ") + what + " directory lists no images");
        return;
    }
    const int64_t dirBytes = int64_t(count) * kDirEntrySize;
    if (start + kDirHeaderSize + dirBytes > end) {
        progress.Fail(std::string("the ") + what + " directory of " + std::to_string(count) +
                      " entries runs past the end of the file");
        return;
    }
    std::vector<uint8_t> dir(static_cast<size_t>(dirBytes));
    s.Read(dir.data(), dirBytes);  // length checked against the stream above
    std::vector<DirEntry> entries(count);
    ByteCursor dc(dir.data(), dir.size());
    for (DirEntry& e : entries) {
        e.width = dc.U8();
        e.height = dc.U8();
        e.colours = dc.U8();
        dc.Skip(1);
        e.planes = dc.U16LE();
        e.bitCount = dc.U16LE();
        e.size = dc.U32LE();
        e.offset = dc.U32LE();
        if (e.width == 0) e.width = 256;
        if (e.height == 0) e.height = 256;
    }
    params.ImageCount = count;
    if (!cursor)
        for (size_t i = 0; i < entries.size() && int(params.IcoSizes.size()) < kMaxListedSizes; ++i)
            params.IcoSizes.push_back({entries[i].width, entries[i].height, AnnouncedDepth(entries[i])});

    const int index = params.ImageIndex;
    if (index < 0 || index >= count) {
        progress.Fail(std::string(cursor ? "cursor " : "icon ") + std::to_string(index) + " was asked for; the file holds " +
                      std::to_string(count) + (count == 1 ? " image" : " images"));
        return;
    }
    const DirEntry& e = entries[size_t(index)];
    if (cursor) {
        params.Group<TIcoParams>().CurHotSpotX = e.planes;
        params.Group<TIcoParams>().CurHotSpotY = e.bitCount;
    }
    const int64_t entryStart = start + int64_t(e.offset);
    if (e.offset < uint32_t(kDirHeaderSize) || entryStart + 8 > end) {
        progress.Fail(std::string("the ") + what + "'s image at offset " + std::to_string(e.offset) +
                      " lies outside the file");
        return;
    }
    // The entry's bytes: as many as its size field says, or up to the end of the file when the field is
    // missing or too large.
    int64_t entryBytes = end - entryStart;
    if (e.size >= 8 && int64_t(e.size) < entryBytes) entryBytes = e.size;
    if (!CheckDecodeBytes(entryBytes, progress)) return;
    std::vector<uint8_t> data(static_cast<size_t>(entryBytes));
    s.Seek(entryStart);
    data.resize(size_t(std::max<int64_t>(0, s.Read(data.data(), entryBytes))));

    params.DpiX = params.DpiY = 300;
    if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) {
        ReadPngEntry(std::move(data), bmp, params, progress, mask, options.ParamsOnly);
        if (cursor) params.SamplesPerPixel = 1;
        return;
    }

    if (data.size() < size_t(kDibHeaderSize)) {
        progress.Fail(std::string("the ") + what + "'s bitmap header is cut short");
        return;
    }
    ByteCursor bc(data.data(), data.size());
    DibHeader dh;
    dh.headerSize = bc.U32LE();
    dh.width = bc.I32LE();
    dh.height = bc.I32LE();
    bc.Skip(2);  // planes
    dh.bits = bc.U16LE();
    dh.compression = bc.U32LE();
    bc.Skip(4);  // image size
    dh.xres = bc.I32LE();
    dh.yres = bc.I32LE();
    dh.colorsUsed = bc.U32LE();
    if (dh.headerSize < uint32_t(kDibHeaderSize) || dh.headerSize > data.size()) {
        progress.Fail(std::string("the ") + what + "'s bitmap header size " + std::to_string(dh.headerSize) +
                      " is invalid");
        return;
    }
    if (dh.width < 0 || dh.height < 0) {
        progress.Fail(std::string("the ") + what + "'s bitmap header gives a negative size");
        return;
    }
    if (dh.compression != 0) {
        progress.Fail(std::string("compressed ") + what + " bitmaps (compression " + std::to_string(dh.compression) +
                      ") cannot be read");
        return;
    }
    // The bitmap header's size is what its rows are laid out by; its height covers image and mask.
    const int64_t w = dh.width > 0 ? dh.width : e.width;
    const int64_t h = dh.height / 2 > 0 ? dh.height / 2 : e.height;
    const int bits = dh.bits ? dh.bits : cursor ? AnnouncedDepth(DirEntry{0, 0, e.colours}) : AnnouncedDepth(e);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        progress.Fail(std::string("the ") + what + "'s pixels of " + std::to_string(bits) + " bits cannot be read");
        return;
    }
    if (dh.xres > 0) params.DpiX = DpiFromPixelsPerMetre(dh.xres);
    if (dh.yres > 0) params.DpiY = DpiFromPixelsPerMetre(dh.yres);
    params.Width = int32_t(std::min<int64_t>(w, INT32_MAX));
    params.Height = int32_t(std::min<int64_t>(h, INT32_MAX));
    params.BitsPerSample = bits <= 8 ? bits : 8;
    params.SamplesPerPixel = cursor || bits <= 8 ? 1 : bits == 32 ? 4 : 3;

    IconPixels ip{data};
    ip.w = int(std::min<int64_t>(w, INT32_MAX));
    ip.h = int(std::min<int64_t>(h, INT32_MAX));
    ip.bits = bits;
    params.ColorMap.clear();
    size_t at = dh.headerSize;
    if (bits <= 8) {
        const uint32_t full = 1u << bits;
        uint32_t n = full;
        // The bitmap header's colours-used field, when it gives a shorter palette, is what the data is laid
        // out by; otherwise a cursor's palette holds its entry's colour count (255 standing for 256).
        if (dh.colorsUsed != 0 && dh.colorsUsed < full) {
            n = dh.colorsUsed;
        } else if (cursor) {
            if (e.colours == 255) n = 256;
            else if (e.colours != 0) n = uint32_t(e.colours);
        }
        if (at + size_t(n) * 4 > data.size()) {
            progress.Fail(std::string("the ") + what + "'s palette of " + std::to_string(n) +
                          " entries runs past the end of the file");
            return;
        }
        for (uint32_t i = 0; i < n; ++i, at += 4) {
            const TRGB c{data[at], data[at + 1], data[at + 2]};
            params.ColorMap.push_back(c);
            if (i < 256) ip.lut[i] = c;
        }
    }
    ip.pixelStart = at;
    if (options.ParamsOnly) return;

    if (!CheckImageSize(w, h, progress)) return;
    const int64_t need = (RowBytes(w, bits) + RowBytes(w, 1)) * h;
    const int64_t have = int64_t(data.size() - at);
    // A large image must find its share of rows in the entry (CheckDataCanFill).
    if (!CheckDataCanFill(w, h, need, have, progress, [&] {
            return "the " + std::string(what) + " holds " + std::to_string(have) + " of the " +
                   std::to_string(need) + " bytes of pixel data a " + Dimensions(w, h) + " image needs";
        }))
        return;
    DecodeBitmapEntry(ip, bmp, params, progress, mask);
}

void ReadIcoFile(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr, std::unique_ptr<TImgMask>& mask,
                 const TReadRequest& options) {
    ReadIconOrCursor(s, bmp, p, pr, mask, options, false);
}

void ReadCurFile(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr, std::unique_ptr<TImgMask>& mask,
                 const TReadRequest& options) {
    ReadIconOrCursor(s, bmp, p, pr, mask, options, true);
}

// ---------------------------------------------------------------------------------------------------
// Writing

constexpr int kMaxIconSide = 256;

// The depth the BMP writer would choose: 1 or 4 bits as loaded, 8 for one sample, else 24, or 32 when
// the image has an alpha channel.
int IconDepth(const TImgBitmap& bmp, const TImgIOParams& params) {
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4) return params.BitsPerSample;
    if (params.SamplesPerPixel == 1) return 8;
    return bmp.HasAlphaChannel() ? 32 : 24;
}

// The bitmap entry: header, palette, colour rows, AND-mask rows (bottom-up). Pixels the mask makes
// transparent are written as 0 in 1- and 24-bit icons, so that drawing by XOR leaves the screen as it is.
std::vector<uint8_t> BitmapEntry(const TImgBitmap& bmp, int bits, TImgIOParams& params, const ProgressRec& progress) {
    const int w = bmp.Width(), h = bmp.Height();
    const int64_t rowBytes = RowBytes(w, bits), maskRowBytes = RowBytes(w, 1);
    const TImgBitmap* alpha = bmp.AlphaChannelIfAny();
    auto transparent = [&](int x, int y) { return alpha && alpha->GetByte(x, y) < 128; };

    std::vector<uint8_t> out;
    ByteWriter b(out);
    b.U32LE(kDibHeaderSize);
    b.I32LE(w);
    b.I32LE(2 * h);
    b.U16LE(1);
    b.U16LE(uint32_t(bits));
    b.U32LE(0);  // no compression
    b.U32LE(uint32_t((rowBytes + maskRowBytes) * h));
    b.I32LE(PixelsPerMetreFromDpi(params.DpiX));
    b.I32LE(PixelsPerMetreFromDpi(params.DpiY));
    b.U32LE(0);  // colours used: all 2^bits
    b.U32LE(0);

    TWorkingImage src(bmp);
    std::unique_ptr<TImgQuantizer> quant;
    uint8_t remap[256];
    if (bits == 1) {
        TRGB dark, light;
        src = TWorkingImage::OneBit(bmp, dark, light);
        params.ColorMap = {dark, light};
    } else if (bits <= 8) {
        const int n = 1 << bits;
        src.ConvertTo(px24RGB, {px8p});
        params.ColorMap.assign(size_t(n), TRGB{});
        quant = std::make_unique<TImgQuantizer>(*src, params.ColorMap.data(), n);
        // Indices of a paletted image that a 16-colour palette cannot hold go to the nearest of its colours.
        for (int i = 0; i < 256; ++i)
            remap[i] = uint8_t(i < n ? i : NearestEntry(params.ColorMap.data(), n, src->PaletteEntry(i)));
    } else {
        src.ConvertTo(px24RGB);
    }
    if (bits <= 8)
        for (const TRGB& c : params.ColorMap) b.Bytes(&c, 3), b.U8(0);

    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    std::vector<uint8_t> indices(static_cast<size_t>(w));
    for (int y = h - 1; y >= 0; --y) {
        progress.Report(int(int64_t(h - 1 - y) * 100 / h));
        std::fill(row.begin(), row.end(), 0);
        const uint8_t* s = src->Scanline(y);
        switch (bits) {
            case 1:
                std::memcpy(row.data(), s, size_t((w + 7) / 8));
                for (int x = 0; x < w; ++x)
                    if (transparent(x, y)) row[size_t(x >> 3)] &= uint8_t(~(0x80 >> (x & 7)));
                if (w & 7) row[size_t(w >> 3)] &= uint8_t(0xFF << (8 - (w & 7)));
                break;
            case 4:
            case 8:
                IndexRow(*src, y, remap, quant.get(), 1 << bits, indices);
                for (int x = 0; x < w; ++x) {
                    if (bits == 8)
                        row[size_t(x)] = indices[size_t(x)];
                    else
                        row[size_t(x >> 1)] |= (x & 1) ? (indices[size_t(x)] & 15) : uint8_t(indices[size_t(x)] << 4);
                }
                break;
            case 24:
                std::memcpy(row.data(), s, size_t(3 * w));
                for (int x = 0; x < w; ++x)
                    if (transparent(x, y)) std::memset(&row[size_t(3 * x)], 0, 3);
                break;
            default:  // 32: the alpha channel rides along
                for (int x = 0; x < w; ++x) {
                    std::memcpy(&row[size_t(4 * x)], s + 3 * x, 3);
                    row[size_t(4 * x + 3)] = alpha ? alpha->GetByte(x, y) : 255;
                }
                break;
        }
        b.Bytes(row.data(), row.size());
    }
    std::vector<uint8_t> maskRow(static_cast<size_t>(maskRowBytes));
    for (int y = h - 1; y >= 0; --y) {
        std::fill(maskRow.begin(), maskRow.end(), 0);
        for (int x = 0; x < w && alpha; ++x)
            if (transparent(x, y)) maskRow[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
        b.Bytes(maskRow.data(), maskRow.size());
    }
    return out;
}

void WriteIcoFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    const int w = bmp.Width(), h = bmp.Height();
    if (bmp.IsEmpty()) {
        progress.Fail("an empty image cannot be saved as an icon");
        return;
    }
    if (w > kMaxIconSide || h > kMaxIconSide) {
        progress.Fail("an icon can be at most 256 x 256 pixels; this image is " + Dimensions(w, h) +
                      " (resize it first)");
        return;
    }
    const int bits = IconDepth(bmp, params);
    std::vector<uint8_t> image;
    if (w == kMaxIconSide || h == kMaxIconSide) {
        // The directory's byte cannot say 256 but as 0, and icons of that size are stored as PNG.
        TMemoryStream png;
        PngWrite(png, bmp, params, progress);
        if (progress.Aborted()) return;
        image = std::move(png.Data());
    } else {
        image = BitmapEntry(bmp, bits, params, progress);
        if (progress.Aborted()) return;
    }

    std::vector<uint8_t> file;
    ByteWriter b(file);
    b.U16LE(0);
    b.U16LE(kTypeIcon);
    b.U16LE(1);
    b.U8(uint32_t(w & 255));  // 256 is written as 0
    b.U8(uint32_t(h & 255));
    b.U8(bits < 8 ? 1u << bits : 0u);
    b.U8(0);
    b.U16LE(1);  // planes
    b.U16LE(uint32_t(bits));
    b.U32LE(uint32_t(image.size()));
    b.U32LE(kDirHeaderSize + kDirEntrySize);
    b.Bytes(image.data(), image.size());
    if (s.Write(file.data(), int64_t(file.size())) != int64_t(file.size()))
        progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
}

bool IsIconDirectory(TSniff& p, uint16_t type) {
    if (p.Size() <= 22 || p.U16LE(0) != 0 || p.U16LE(2) != type) return false;
    const size_t count = p.U16LE(4);
    if (count == 0) return false;
    const size_t end = 6 + 16 * count;
    if (end > p.Size()) return false;
    const std::vector<uint8_t> dir = end <= p.Head().size() ? p.Head() : p.ReadAt(0, end);
    if (dir.size() < end) return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = dir.data() + 6 + 16 * i;
        const uint32_t bytes = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
        const uint32_t offset = uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
        if (e[3] != 0 || bytes == 0 || offset < 6 + 16 * (i + 1)) return false;
    }
    return true;
}

bool IsIcon(TSniff& p) { return IsIconDirectory(p, 1); }
bool IsCursor(TSniff& p) { return IsIconDirectory(p, 2); }

}  // namespace

const TImgFileFormat kIcoFormat{.FileType = iftICO,
                                .FullName = "Windows Icon",
                                .Extensions = "ICO",
                                .SaveExtensions = "ICO",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadIcoFile,
                                .Write = WriteIcoFile,
                                .Sniff = IsIcon,
                                .ShortName = "ICO"};
const TImgFileFormat kCurFormat{.FileType = iftCUR,
                                .FullName = "Windows Cursor",
                                .Extensions = "CUR",
                                .SaveExtensions = "",
                                .Flags = fmfRead,
                                .Read = ReadCurFile,
                                .Sniff = IsCursor,
                                .ShortName = "CUR"};

}  // namespace tvx
