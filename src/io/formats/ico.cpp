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

// One read of an icon or cursor file: where it lies in the stream and what the read fills.
struct IconRead {
    TStream& s;
    TImgBitmap& bmp;
    TImgIOParams& params;
    ProgressRec& progress;
    std::unique_ptr<TImgMask>& mask;
    bool paramsOnly = false;
    bool cursor = false;
    int64_t start = 0, end = 0;

    const char* What() const { return cursor ? "cursor" : "icon"; }
    // Fails with "the icon's ..." (or the cursor's).
    void FailOwn(const std::string& rest) const { progress.Fail(std::string("the ") + What() + rest); }
};

// The pixels of the chosen bitmap entry: colour rows, then AND-mask rows, both bottom-up.
struct IconPixels {
    const std::vector<uint8_t>& data;
    size_t pixelStart = 0;  // after the header and the palette
    int w = 0, h = 0, bits = 0;
    TRGB lut[256] = {};
};

// A 1-bit icon in black and white is a px1g image; one in two other colours keeps its colours (the
// depth fields still say 1 bit, so a save writes those two colours again).
bool IsBlackAndWhite(const IconPixels& ip) {
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    return ip.bits == 1 && ((ip.lut[0] == black && ip.lut[1] == white) || (ip.lut[0] == white && ip.lut[1] == black));
}

// A 5-bit field scaled to 8 bits by bit replication (31 is 255, as the BMP reader scales it).
constexpr uint8_t Expand5(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }

// One colour row of the file (src, a whole row) into the container's row out; a 32-bit row's alpha
// bytes go to a. True when an alpha byte is not 0.
bool ConvertColourRow(const IconPixels& ip, bool mono, const uint8_t* src, uint8_t* out, uint8_t* a) {
    const int w = ip.w;
    bool alphaSaysSomething = false;
    switch (ip.bits) {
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
            // 5-5-5, each field scaled to its full range.
            for (int x = 0; x < w; ++x) {
                const unsigned p = unsigned(src[2 * x] | (src[2 * x + 1] << 8));
                out[3 * x + 2] = Expand5((p >> 10) & 31);
                out[3 * x + 1] = Expand5((p >> 5) & 31);
                out[3 * x + 0] = Expand5(p & 31);
            }
            break;
        case 24: std::memcpy(out, src, size_t(3 * w)); break;
        default:  // 32
            for (int x = 0; x < w; ++x) {
                std::memcpy(out + 3 * x, src + 4 * x, 3);
                a[x] = src[4 * x + 3];
                alphaSaysSomething = alphaSaysSomething || a[x] != 0;
            }
            break;
    }
    return alphaSaysSomething;
}

// What the colour rows delivered.
struct ColourRows {
    int64_t complete = 0;              // rows the data held whole
    bool alphaSaysSomething = false;   // a 32-bit row had an alpha byte other than 0
    bool aborted = false;
};

// Fills the container (allocated) from the colour rows; rows the data lacks stay zero.
ColourRows DecodeColourRows(const IconPixels& ip, bool mono, TImgBitmap& bmp, TImgMask& alpha,
                            const ProgressRec& progress) {
    const int w = ip.w, h = ip.h;
    const int64_t rowBytes = RowBytes(w, ip.bits);
    const uint8_t* d = ip.data.data();
    const size_t size = ip.data.size();
    ColourRows r;
    std::vector<uint8_t> row(size_t(rowBytes), 0);
    for (int k = 0; k < h; ++k) {
        progress.Report(int(int64_t(k) * 100 / h));
        if (progress.Aborted()) {
            r.aborted = true;
            return r;
        }
        const int y = h - 1 - k;
        uint8_t* out = bmp.Scanline(y);
        std::memset(out, 0, size_t(bmp.RowLength()));
        const size_t at = ip.pixelStart + size_t(rowBytes * k);
        if (at >= size) continue;
        const size_t have = std::min<size_t>(size_t(rowBytes), size - at);
        if (int64_t(have) >= (int64_t(w) * ip.bits + 7) / 8) ++r.complete;
        std::fill(row.begin(), row.end(), 0);
        std::memcpy(row.data(), d + at, have);
        if (ConvertColourRow(ip, mono, row.data(), out, ip.bits == 32 ? alpha.RowAddress(y) : nullptr))
            r.alphaSaysSomething = true;
    }
    return r;
}

// The AND mask into alpha: a set bit makes its pixel transparent. Drawn against a white background
// (params.IcoBackground), a transparent pixel of a 1-bit icon shows inverted. Returns the mask rows
// the data held whole.
int64_t ApplyAndMask(const IconPixels& ip, bool mono, bool whiteBackground, TImgBitmap& bmp, TImgMask& alpha) {
    const int w = ip.w, h = ip.h;
    const int64_t maskRowBytes = RowBytes(w, 1);
    const size_t andStart = ip.pixelStart + size_t(RowBytes(w, ip.bits) * h);
    const uint8_t* d = ip.data.data();
    const size_t size = ip.data.size();
    int64_t complete = 0;
    for (int k = 0; k < h; ++k) {
        const size_t at = andStart + size_t(maskRowBytes * k);
        if (at >= size) break;
        const size_t have = std::min<size_t>(size_t(maskRowBytes), size - at);
        if (int64_t(have) >= (w + 7) / 8) ++complete;
        const int y = h - 1 - k;
        uint8_t* a = alpha.RowAddress(y);
        for (int x = 0; x < w && size_t(x >> 3) < have; ++x) {
            if (!((d[at + size_t(x >> 3)] >> (7 - (x & 7))) & 1)) continue;
            a[x] = 0;
            if (ip.bits != 1 || !whiteBackground) continue;
            if (mono) {
                bmp.SetBit(x, y, !bmp.GetBit(x, y));
            } else {
                uint8_t* px = bmp.Scanline(y) + 3 * x;
                for (int i = 0; i < 3; ++i) px[i] = uint8_t(255 - px[i]);
            }
        }
    }
    return complete;
}

// Fills the container and the alpha mask from the entry's rows; rows the data lacks stay zero.
void DecodeBitmapEntry(const IconPixels& ip, TImgBitmap& bmp, TImgIOParams& params,
                       ProgressRec& progress, std::unique_ptr<TImgMask>& mask) {
    const int w = ip.w, h = ip.h, bits = ip.bits;
    const bool mono = IsBlackAndWhite(ip);
    bmp.Allocate(w, h, mono ? px1g : px24RGB);
    progress.per = 100.0 / h;
    auto alpha = std::make_unique<TImgMask>(w, h, 8);
    alpha->Fill(255);
    const ColourRows rows = DecodeColourRows(ip, mono, bmp, *alpha, progress);
    if (rows.aborted) return;

    // The container's set bit is white; the bits are turned over when the file's first entry is white.
    if (mono && ip.lut[0] == TRGB{255, 255, 255})
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bmp.Scanline(y);
            for (int i = 0; i < (w + 7) / 8; ++i) row[i] = uint8_t(~row[i]);
        }

    // The AND mask. A 32-bit icon carries its own alpha bytes, which every reader takes; only when all of
    // them are 0 (an icon made before alpha existed) does the mask decide, as Windows draws it.
    const bool useAndMask = bits != 32 || !rows.alphaSaysSomething;
    if (bits == 32 && useAndMask) alpha->Fill(255);
    const int64_t maskRowsComplete =
        useAndMask ? ApplyAndMask(ip, mono, GrayOf(params.IcoBackground) >= 128, bmp, *alpha) : 0;

    if (rows.complete < h)
        progress.Damaged("the icon's pixel data ends after row " + std::to_string(rows.complete) + " of " +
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

// The directory's header: its entry count, or 0 after a failure.
int ReadDirectoryHeader(IconRead& r, const uint8_t (&head)[kDirHeaderSize], int64_t got) {
    const char* notOne = r.cursor ? "not a cursor" : "not an icon";
    if (got != kDirHeaderSize) {
        r.progress.Fail(std::string(notOne) + " file (the directory header is cut short)");
        return 0;
    }
    ByteCursor hc(head, sizeof head);
    const uint16_t reserved = hc.U16LE(), type = hc.U16LE(), count = hc.U16LE();
    if (reserved != 0 || (type != kTypeIcon && type != kTypeCursor)) {
        r.progress.Fail(std::string(notOne) + " file (directory type " + std::to_string(type) + ")");
        return 0;
    }
    if (count == 0) {
        r.progress.Fail(std::string("the ") + r.What() + " directory lists no images");
        return 0;
    }
    if (r.start + kDirHeaderSize + int64_t(count) * kDirEntrySize > r.end) {
        r.progress.Fail(std::string("the ") + r.What() + " directory of " + std::to_string(count) +
                        " entries runs past the end of the file");
        return 0;
    }
    return count;
}

// The directory's entries (their bytes checked against the stream already).
std::vector<DirEntry> ReadDirectoryEntries(IconRead& r, int count) {
    std::vector<uint8_t> dir(static_cast<size_t>(count) * kDirEntrySize);
    r.s.Read(dir.data(), int64_t(dir.size()));
    std::vector<DirEntry> entries(static_cast<size_t>(count));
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
    return entries;
}

// The bytes a bitmap entry's own header lays out (header, the largest palette it may have, colour and
// mask rows), from its first bytes; 0 when they do not make a bitmap header. A PNG entry runs to its own
// end, so it may take the rest of the file.
int64_t OwnEntryBytes(TStream& s, int64_t entryStart, int64_t end) {
    uint8_t b[kDibHeaderSize] = {};
    s.Seek(entryStart);
    if (s.Read(b, kDibHeaderSize) != kDibHeaderSize) return 0;
    if (std::memcmp(b, kPngSignature, 8) == 0) return end - entryStart;
    ByteCursor c(b, sizeof b);
    const uint32_t headerSize = c.U32LE();
    const int64_t w = c.I32LE(), h = c.I32LE() / 2;
    c.Skip(2);
    const int bits = c.U16LE();
    if (headerSize < uint32_t(kDibHeaderSize) || headerSize > 1024 || w <= 0 || h <= 0 || w > 65536 || h > 65536 ||
        bits < 1 || bits > 32)
        return 0;
    const int64_t palette = bits <= 8 ? (int64_t(4) << bits) : 0;
    return headerSize + palette + (RowBytes(w, bits) + RowBytes(w, 1)) * h;
}

// The entry's bytes: as many as its size field says, or as its own header lays out when that is more
// (directories that understate it are common), up to the end of the file. False after a failure.
bool ReadEntryData(IconRead& r, const DirEntry& e, std::vector<uint8_t>& data) {
    const int64_t entryStart = r.start + int64_t(e.offset);
    if (e.offset < uint32_t(kDirHeaderSize) || entryStart + 8 > r.end) {
        r.FailOwn("'s image at offset " + std::to_string(e.offset) + " lies outside the file");
        return false;
    }
    int64_t entryBytes = r.end - entryStart;
    const int64_t stated = std::max<int64_t>(e.size, OwnEntryBytes(r.s, entryStart, r.end));
    if (stated >= 8 && stated < entryBytes) entryBytes = stated;
    if (!CheckDecodeBytes(entryBytes, r.progress)) return false;
    data.resize(static_cast<size_t>(entryBytes));
    r.s.Seek(entryStart);
    data.resize(size_t(std::max<int64_t>(0, r.s.Read(data.data(), entryBytes))));
    return true;
}

// The entry a picture is best made from: the largest, and of those the deepest; the first of equals. A
// cursor's depth comes from its colour count alone (its bit count field holds the hot spot).
int BestEntry(const std::vector<DirEntry>& entries, bool cursor) {
    auto depth = [cursor](const DirEntry& e) {
        return cursor ? AnnouncedDepth(DirEntry{0, 0, e.colours}) : AnnouncedDepth(e);
    };
    size_t best = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        const DirEntry &e = entries[i], &b = entries[best];
        const int64_t area = int64_t(e.width) * e.height, bestArea = int64_t(b.width) * b.height;
        if (area > bestArea || (area == bestArea && depth(e) > depth(b))) best = i;
    }
    return int(best);
}

// The bitmap entry's header (data holds at least kDibHeaderSize bytes); false after a failure.
bool ReadDibHeader(const IconRead& r, const std::vector<uint8_t>& data, DibHeader& dh) {
    ByteCursor bc(data.data(), data.size());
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
        r.FailOwn("'s bitmap header size " + std::to_string(dh.headerSize) + " is invalid");
        return false;
    }
    if (dh.width < 0 || dh.height < 0) {
        r.FailOwn("'s bitmap header gives a negative size");
        return false;
    }
    if (dh.compression != 0) {
        r.progress.Fail(std::string("compressed ") + r.What() + " bitmaps (compression " +
                        std::to_string(dh.compression) + ") cannot be read");
        return false;
    }
    return true;
}

// The palette of an entry of up to 8 bits into params.ColorMap and ip.lut; ip.pixelStart ends up after
// it. False after a failure.
bool ReadEntryPalette(const IconRead& r, const DirEntry& e, const DibHeader& dh, IconPixels& ip) {
    const std::vector<uint8_t>& data = ip.data;
    size_t at = dh.headerSize;
    r.params.ColorMap.clear();
    if (ip.bits <= 8) {
        const uint32_t full = 1u << ip.bits;
        uint32_t n = full;
        // The bitmap header's colours-used field, when it gives a shorter palette, is what the data is laid
        // out by; otherwise a cursor's palette holds its entry's colour count (255 standing for 256).
        if (dh.colorsUsed != 0 && dh.colorsUsed < full) {
            n = dh.colorsUsed;
        } else if (r.cursor) {
            if (e.colours == 255) n = 256;
            else if (e.colours != 0) n = uint32_t(e.colours);
        }
        if (at + size_t(n) * 4 > data.size()) {
            r.FailOwn("'s palette of " + std::to_string(n) + " entries runs past the end of the file");
            return false;
        }
        for (uint32_t i = 0; i < n; ++i, at += 4) {
            const TRGB c{data[at], data[at + 1], data[at + 2]};
            r.params.ColorMap.push_back(c);
            if (i < 256) ip.lut[i] = c;
        }
    }
    ip.pixelStart = at;
    return true;
}

// A bitmap entry: header, depth fields, palette, then (unless only the parameters are asked for) the
// pixels once the entry has shown it can fill them.
void ReadBitmapEntry(IconRead& r, const DirEntry& e, const std::vector<uint8_t>& data) {
    TImgIOParams& params = r.params;
    if (data.size() < size_t(kDibHeaderSize)) {
        r.FailOwn("'s bitmap header is cut short");
        return;
    }
    DibHeader dh;
    if (!ReadDibHeader(r, data, dh)) return;
    // The bitmap header's size is what its rows are laid out by; its height covers image and mask.
    const int64_t w = dh.width > 0 ? dh.width : e.width;
    const int64_t h = dh.height / 2 > 0 ? dh.height / 2 : e.height;
    const int bits = dh.bits ? dh.bits : r.cursor ? AnnouncedDepth(DirEntry{0, 0, e.colours}) : AnnouncedDepth(e);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        r.FailOwn("'s pixels of " + std::to_string(bits) + " bits cannot be read");
        return;
    }
    if (dh.xres > 0) params.DpiX = DpiFromPixelsPerMetre(dh.xres);
    if (dh.yres > 0) params.DpiY = DpiFromPixelsPerMetre(dh.yres);
    params.Width = int32_t(std::min<int64_t>(w, INT32_MAX));
    params.Height = int32_t(std::min<int64_t>(h, INT32_MAX));
    params.BitsPerSample = bits <= 8 ? bits : 8;
    params.SamplesPerPixel = r.cursor || bits <= 8 ? 1 : bits == 32 ? 4 : 3;

    IconPixels ip{data};
    ip.w = int(std::min<int64_t>(w, INT32_MAX));
    ip.h = int(std::min<int64_t>(h, INT32_MAX));
    ip.bits = bits;
    if (!ReadEntryPalette(r, e, dh, ip)) return;
    if (r.paramsOnly) return;

    if (!CheckImageSize(w, h, r.progress)) return;
    const int64_t need = (RowBytes(w, bits) + RowBytes(w, 1)) * h;
    const int64_t have = int64_t(data.size() - ip.pixelStart);
    // A large image must find half of its rows in the entry (CheckDataCanFill).
    if (!CheckDataCanFill(w, h, need, have, r.progress, [&] {
            return "the " + std::string(r.What()) + " holds " + std::to_string(have) + " of the " +
                   std::to_string(need) + " bytes of pixel data a " + Dimensions(w, h) + " image needs";
        }))
        return;
    DecodeBitmapEntry(ip, r.bmp, params, r.progress, r.mask);
}

void ReadIconOrCursor(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                      std::unique_ptr<TImgMask>& mask, const TReadRequest& options, bool cursor) {
    mask.reset();
    IconRead r{s, bmp, params, progress, mask, options.ParamsOnly, cursor, s.Position(), s.Size()};

    uint8_t head[kDirHeaderSize] = {};
    const int64_t got = s.Read(head, kDirHeaderSize);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') {
        s.Seek(r.start);
        BmpRead(s, bmp, mask, progress, params,
                {.Size = options.ParamsOnly ? r.end - r.start : 0,
                 .FourthByteAlpha = params.BmpHandleTransparency,
                 .ParamsOnly = options.ParamsOnly});
        return;
    }
    const int count = ReadDirectoryHeader(r, head, got);
    if (count == 0) return;
    const std::vector<DirEntry> entries = ReadDirectoryEntries(r, count);
    params.ImageCount = count;
    if (!cursor)
        for (size_t i = 0; i < entries.size() && int(params.IcoSizes.size()) < kMaxListedSizes; ++i)
            params.IcoSizes.push_back({entries[i].width, entries[i].height, AnnouncedDepth(entries[i])});

    const int index = options.BestImage ? BestEntry(entries, cursor) : params.ImageIndex;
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
    std::vector<uint8_t> data;
    if (!ReadEntryData(r, e, data)) return;

    params.DpiX = params.DpiY = 300;
    if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) {
        ReadPngEntry(std::move(data), bmp, params, progress, mask, options.ParamsOnly);
        if (cursor) params.SamplesPerPixel = 1;
        return;
    }
    ReadBitmapEntry(r, e, data);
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

// The bitmap entry's 40-byte header; its height counts image and mask.
void PutDibHeader(ByteWriter& b, int w, int h, int bits, const TImgIOParams& params) {
    const int64_t rowBytes = RowBytes(w, bits), maskRowBytes = RowBytes(w, 1);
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
}

// The source of an entry's colour rows: the image in the form its depth reads from, with the palette
// (into params.ColorMap) and the index choice of 4- and 8-bit entries.
struct IconSource {
    explicit IconSource(const TImgBitmap& bmp) : src(bmp) {}
    TWorkingImage src;
    std::unique_ptr<TImgQuantizer> quant;
    uint8_t remap[256] = {};
};

void PrepareSource(const TImgBitmap& bmp, int bits, TImgIOParams& params, IconSource& is) {
    if (bits == 1) {
        TRGB dark, light;
        is.src = TWorkingImage::OneBit(bmp, dark, light);
        params.ColorMap = {dark, light};
    } else if (bits <= 8) {
        const int n = 1 << bits;
        is.src.ConvertTo(px24RGB, {px8p});
        params.ColorMap.assign(size_t(n), TRGB{});
        is.quant = std::make_unique<TImgQuantizer>(*is.src, params.ColorMap.data(), n);
        // Indices of a paletted image that a 16-colour palette cannot hold go to the nearest of its colours.
        for (int i = 0; i < 256; ++i)
            is.remap[i] = uint8_t(i < n ? i : NearestEntry(params.ColorMap.data(), n, is.src->PaletteEntry(i)));
    } else {
        is.src.ConvertTo(px24RGB);
    }
}

// Colour row y as the entry stores it into row (zeroed, rowBytes long). Pixels the alpha channel makes
// transparent are 0 in 1- and 24-bit entries.
void EncodeColourRow(IconSource& is, const TImgBitmap* alpha, int bits, int y, std::vector<uint8_t>& row,
                     std::vector<uint8_t>& indices) {
    const int w = is.src->Width();
    auto transparent = [&](int x) { return alpha && alpha->GetByte(x, y) < 128; };
    const uint8_t* s = is.src->Scanline(y);
    switch (bits) {
        case 1:
            std::memcpy(row.data(), s, size_t((w + 7) / 8));
            for (int x = 0; x < w; ++x)
                if (transparent(x)) row[size_t(x >> 3)] &= uint8_t(~(0x80 >> (x & 7)));
            if (w & 7) row[size_t(w >> 3)] &= uint8_t(0xFF << (8 - (w & 7)));
            break;
        case 4:
        case 8:
            IndexRow(*is.src, y, is.remap, is.quant.get(), 1 << bits, indices);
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
                if (transparent(x)) std::memset(&row[size_t(3 * x)], 0, 3);
            break;
        default:  // 32: the alpha channel rides along
            for (int x = 0; x < w; ++x) {
                std::memcpy(&row[size_t(4 * x)], s + 3 * x, 3);
                row[size_t(4 * x + 3)] = alpha ? alpha->GetByte(x, y) : 255;
            }
            break;
    }
}

// The bitmap entry: header, palette, colour rows, AND-mask rows (bottom-up). Pixels the mask makes
// transparent are written as 0 in 1- and 24-bit icons, so that drawing by XOR leaves the screen as it is.
std::vector<uint8_t> BitmapEntry(const TImgBitmap& bmp, int bits, TImgIOParams& params, const ProgressRec& progress) {
    const int w = bmp.Width(), h = bmp.Height();
    const TImgBitmap* alpha = bmp.AlphaChannelIfAny();

    std::vector<uint8_t> out;
    ByteWriter b(out);
    PutDibHeader(b, w, h, bits, params);
    IconSource is(bmp);
    PrepareSource(bmp, bits, params, is);
    if (bits <= 8)
        for (const TRGB& c : params.ColorMap) b.Bytes(&c, 3), b.U8(0);

    std::vector<uint8_t> row(static_cast<size_t>(RowBytes(w, bits)));
    std::vector<uint8_t> indices(static_cast<size_t>(w));
    for (int y = h - 1; y >= 0; --y) {
        progress.Report(int(int64_t(h - 1 - y) * 100 / h));
        std::fill(row.begin(), row.end(), 0);
        EncodeColourRow(is, alpha, bits, y, row, indices);
        b.Bytes(row.data(), row.size());
    }
    std::vector<uint8_t> maskRow(static_cast<size_t>(RowBytes(w, 1)));
    for (int y = h - 1; y >= 0; --y) {
        std::fill(maskRow.begin(), maskRow.end(), 0);
        for (int x = 0; x < w && alpha; ++x)
            if (alpha->GetByte(x, y) < 128) maskRow[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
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
