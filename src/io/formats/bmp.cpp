#include "io/formats/bmp.h"
#include "io/formats/bmp_structs.h"
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "image/pixel_format.h"
#include "image/quantize/quantizer.h"

namespace tvx {

namespace {

// A value of n bits scaled to 8 by bit replication: its bits repeated down until 8 are filled (a 5-bit v
// gives v << 3 | v >> 2), so the largest value becomes 255 as a plain shift would not give (a 5-bit 31
// would stop at 248). More than 8 bits keep their top 8.
uint8_t ScaleTo8(uint32_t v, int n) {
    if (n >= 8) return uint8_t(v >> (n - 8));
    uint32_t out = 0;
    int filled = 0;
    for (; filled < 8; filled += n) out = (out << n) | v;
    return uint8_t(out >> (filled - 8));
}

// One channel of a bit-field pixel: its bits moved down and scaled to 8 bits, through a table for up to
// 8 bits. A zero mask gives 0.
struct FieldScale {
    uint32_t mask = 0;
    int shift = 0, width = 0;
    uint8_t lut[256] = {};

    explicit FieldScale(uint32_t m) : mask(m) {
        if (m == 0) return;
        while (!((m >> shift) & 1)) ++shift;
        for (uint32_t v = m >> shift; v; v >>= 1) ++width;
        if (width <= 8)
            for (uint32_t v = 0; v < (1u << width); ++v) lut[v] = ScaleTo8(v, width);
    }
    uint8_t Of(uint32_t p) const {
        const uint32_t v = (p & mask) >> shift;
        return width <= 8 ? lut[v] : ScaleTo8(v, width);
    }
};

bool IsBlackAndWhite(TRGB a, TRGB b) {
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    return (a == black && b == white) || (a == white && b == black);
}

// Palette entry i as the reader takes it: an entry the palette lacks is black.
TRGB EntryOf(const TImgIOParams& params, int i) {
    return i < params.ColorMapCount() ? params.ColorMap[size_t(i)] : TRGB{0, 0, 0};
}

int64_t FileRowBytes(int64_t width, int bits) { return ((width * bits + 31) / 32) * 4; }

// Reads n bytes; a short read leaves the rest zero. Returns the bytes delivered.
int64_t ReadPadded(TStream& s, uint8_t* buf, int64_t n) {
    int64_t got = s.Read(buf, n);
    if (got < 0) got = 0;
    if (got < n) std::memset(buf + got, 0, size_t(n - got));
    return got;
}

// Where the k-th row of the file lands in the container.
struct RowOrder {
    int height;
    bool topDown;
    int Dest(int64_t k) const { return topDown ? int(k) : int(height - 1 - k); }
};

void ZeroRows(TImgBitmap& bmp, const RowOrder& order, int64_t fromFileRow) {
    for (int64_t k = fromFileRow; k < bmp.Height(); ++k)
        std::memset(bmp.Scanline(order.Dest(k)), 0, size_t(bmp.RowLength()));
}

void FillPalette(TImgBitmap& bmp, const TRGB* lut, int count) {
    for (int i = 0; i < count; ++i) bmp.SetPaletteEntry(i, lut[i]);
    bmp.SetPaletteLength(count);
}

// ---------------------------------------------------------------------------------------------------
// Reading: the headers

bool TextAtStart(TStream& s, const char (&text)[3]) {
    const int64_t at = s.Position();
    uint8_t b[2] = {};
    const int64_t got = s.Read(b, 2);
    s.Seek(at);
    return got == 2 && b[0] == uint8_t(text[0]) && b[1] == uint8_t(text[1]);
}

// A bitmap stored without its file header (a clipboard or resource DIB saved as a file) starts with an
// information header of one of the sizes writers use, one plane and a depth a bitmap can have.
bool StartsWithBareHeader(TStream& s) {
    const int64_t at = s.Position();
    uint8_t b[16] = {};
    const int64_t got = s.Read(b, sizeof b);
    s.Seek(at);
    if (got < int64_t(sizeof b)) return false;
    ByteCursor c(b, sizeof b);
    const uint32_t size = c.U32LE();
    if (size == kBmpCoreHeaderSize) {
        c.Skip(4);
    } else if (size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124) {
        c.Skip(8);
    } else {
        return false;
    }
    const int planes = c.U16LE(), bits = c.U16LE();
    return planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// Reads the file header, or makes one up for a bitmap stored without it (its size: the bytes from here
// to the stream's end), and checks the signature.
bool ReadFileHeader(TStream& s, bool noFileHeader, int64_t bytesLeft, BmpHeader& h, const ProgressRec& progress) {
    if (noFileHeader) {
        h.fileSize = uint32_t(std::min<int64_t>(bytesLeft, UINT32_MAX));
        return true;
    }
    uint8_t fh[kBmpFileHeaderSize];
    if (s.Read(fh, kBmpFileHeaderSize) != kBmpFileHeaderSize) {
        progress.Fail("not a BMP file (the file header is cut short)");
        return false;
    }
    ByteCursor c(fh, sizeof fh);
    const uint8_t b = c.U8(), m = c.U8();
    h.fileSize = c.U32LE();
    c.Skip(4);  // reserved
    h.dataOffset = c.U32LE();
    if (b != 'B' || m != 'M') {
        progress.Fail("not a BMP file (signature is not \"BM\")");
        return false;
    }
    return true;
}

void ParseCoreHeader(const uint8_t* bytes, BmpHeader& h) {
    ByteCursor c(bytes, kBmpCoreHeaderSize);
    c.Skip(4);  // header size
    h.width = c.U16LE();
    h.height = c.U16LE();
    c.Skip(2);  // planes
    h.bits = c.U16LE();
}

// Parses the held bytes of any header other than the core one; a shorter header reads as zeros past
// its end.
void ParseInfoHeader(const uint8_t* bytes, BmpHeader& h) {
    ByteCursor c(bytes, kBmpHeldHeaderBytes);
    c.Skip(4);  // header size
    h.width = c.I32LE();
    h.height = c.I32LE();
    c.Skip(2);  // planes
    h.bits = c.U16LE();
    h.compression = c.U32LE();
    h.imageSize = c.U32LE();
    h.xres = c.I32LE();
    h.yres = c.I32LE();
    h.colorsUsed = c.U32LE();
    if (h.height < 0) {
        h.height = -h.height;  // 64-bit, so even the most negative value negates
        h.topDown = true;
    }
    if (h.BitFields() && h.headerSize >= kBmpMasksInHeaderSize) {
        c.SeekTo(kBmpInfoHeaderSize);
        for (int i = 0; i < 3; ++i) h.masks[i] = c.U32LE();
        if (h.headerSize >= kBmpAlphaMaskInHeaderSize) h.masks[3] = c.U32LE();
    }
}

int32_t VersionOf(uint32_t headerSize) {
    if (headerSize == kBmpCoreHeaderSize) return bmpVersionOs2Core;
    if (headerSize == kBmpOs2HeaderSize) return bmpVersionOs2;
    return headerSize == kBmpInfoHeaderSize ? bmpVersionWindows3 : bmpVersionOther;
}

// Reads whichever information header follows and checks it. ColorMap is cleared and BmpVersion set as
// soon as the header's size is known, so a header rejected later still reports them.
bool ReadInfoHeader(TStream& s, int64_t streamEnd, BmpHeader& h, const ProgressRec& progress,
                    TImgIOParams& params) {
    const int64_t headerPos = s.Position();
    uint8_t sizeField[4];
    if (s.Read(sizeField, 4) != 4) {
        progress.Fail("BMP information header is cut short");
        return false;
    }
    s.Seek(headerPos);
    params.ColorMap.clear();
    h.headerSize = ByteCursor(sizeField, 4).U32LE();
    if (h.headerSize != kBmpCoreHeaderSize && h.headerSize < kBmpMinHeaderSize) {
        progress.Fail("BMP information header size " + std::to_string(h.headerSize) + " is invalid");
        return false;
    }
    if (headerPos + int64_t(h.headerSize) > streamEnd) {
        progress.Fail("BMP information header of " + std::to_string(h.headerSize) +
                      " bytes runs past the end of the file");
        return false;
    }
    if (h.headerSize == kBmpCoreHeaderSize) {
        uint8_t held[kBmpCoreHeaderSize];
        s.Read(held, kBmpCoreHeaderSize);  // length checked against the stream above
        ParseCoreHeader(held, h);
    } else {
        uint8_t held[kBmpHeldHeaderBytes] = {};
        s.Read(held, std::min<uint32_t>(kBmpHeldHeaderBytes, h.headerSize));
        if (h.headerSize > kBmpHeldHeaderBytes) s.Seek(headerPos + h.headerSize);
        ParseInfoHeader(held, h);
    }
    params.BmpVersion = VersionOf(h.headerSize);
    if (h.width < 0) {
        progress.Fail("BMP width " + std::to_string(h.width) + " is negative");
        return false;
    }
    return true;
}

// The core header has no resolution fields, and a resolution of 0 means none was given either.
void SetResolution(const BmpHeader& h, TImgIOParams& params) {
    if (h.headerSize == kBmpCoreHeaderSize) {
        params.DpiX = params.DpiY = 300;
        return;
    }
    params.DpiX = DpiFromPixelsPerMetre(h.xres);
    if (params.DpiX == 0) params.DpiX = 300;
    params.DpiY = DpiFromPixelsPerMetre(h.yres);
    if (params.DpiY == 0) params.DpiY = 300;
}

// Entries of the colour table. Under a core header every paletted file has the full 2^bits; otherwise
// the colours-used field counts them (true-colour files may carry a table too), an implausible count
// meaning "all of them".
int64_t ColourTableEntries(const BmpHeader& h) {
    if (h.headerSize == kBmpCoreHeaderSize) return h.bits <= 8 ? int64_t(1) << h.bits : 0;
    uint32_t used = h.colorsUsed >= 257 ? 0 : h.colorsUsed;
    if (used == 0 && h.bits <= 8) used = 1u << h.bits;
    return used;
}

// The pixel data's offset, when it points inside the table after at least one entry, ends the table
// there: the entries before it are the palette (a writer that counted all 2^bits but stored fewer), and
// the pixels start at it. dataAt is where the pixel data starts in the stream (-1: after the table).
bool ReadColourTable(TStream& s, int64_t streamEnd, int64_t dataAt, const BmpHeader& h, const ProgressRec& progress,
                     TImgIOParams& params) {
    int64_t count = ColourTableEntries(h);
    const int entryBytes = h.headerSize == kBmpCoreHeaderSize ? 3 : 4;
    if (dataAt >= s.Position() && (dataAt - s.Position()) / entryBytes > 0)
        count = std::min<int64_t>(count, (dataAt - s.Position()) / entryBytes);
    if (count == 0) return true;
    const int64_t bytes = count * entryBytes;
    if (s.Position() + bytes > streamEnd) {
        progress.Fail("BMP palette of " + std::to_string(count) + " entries runs past the end of the file");
        return false;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (s.Read(raw.data(), bytes) != bytes) {
        progress.Fail("BMP palette is cut short");
        return false;
    }
    params.ColorMap.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + i * entryBytes;
        params.ColorMap[size_t(i)] = TRGB{e[0], e[1], e[2]};
    }
    return true;
}

// A 40-byte header is followed by its bit-field masks (an alpha mask too with alpha bit fields), and any
// colour table comes after them; a short read leaves them zero.
void ReadFollowingMasks(TStream& s, BmpHeader& h) {
    if (!h.BitFields() || h.headerSize != kBmpInfoHeaderSize) return;
    const int count = h.compression == bmpAlphaBitFields ? 4 : 3;
    uint8_t bytes[16] = {};
    ReadPadded(s, bytes, 4 * count);
    ByteCursor c(bytes, sizeof bytes);
    for (int i = 0; i < count; ++i) h.masks[i] = c.U32LE();
}

// Size and depth fields; a depth without a row decoder leaves BitsPerSample and SamplesPerPixel alone,
// and a compression code without one leaves BmpCompression.
void SetImageFields(const BmpHeader& h, TImgIOParams& params) {
    params.Width = int32_t(std::min<int64_t>(h.width, INT32_MAX));
    params.Height = int32_t(std::min<int64_t>(h.height, INT32_MAX));
    switch (h.bits) {
        case 1: params.BitsPerSample = 1, params.SamplesPerPixel = 1; break;
        case 2: params.BitsPerSample = 2, params.SamplesPerPixel = 1; break;
        case 4: params.BitsPerSample = 4, params.SamplesPerPixel = 1; break;
        case 8: params.BitsPerSample = 8, params.SamplesPerPixel = 1; break;
        case 16: params.BitsPerSample = 5, params.SamplesPerPixel = 3; break;
        case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
        case 32: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
        default: break;
    }
    if (h.compression == bmpNone || h.BitFields())
        params.BmpCompression = 0;
    else if (h.compression == bmpRle8 || h.compression == bmpRle4)
        params.BmpCompression = 1;
}

// ---------------------------------------------------------------------------------------------------
// Reading: what the pixel data can justify

// A large image's data must be able to cover half of it (CheckDataCanFill; the rest of a small one
// is reported as damage). Uncompressed data is counted in bytes against the bytes of its rows.
// Run-length data is counted in the pixels its codes reach: runs and literals set them, end-of-line and
// delta codes skip over them, so a sparse drawing is covered by its skips. An end-of-bitmap code reaches
// nothing. Because two bytes skip a row of any width, the codes must also set a hundredth of the pixels
// themselves: a file of nothing but skips is no picture.
std::string Dimensions(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// ---------------------------------------------------------------------------------------------------
// Reading: the pixel rows

// The container being filled and the file rows feeding it.
struct BmpRowReader {
    BmpRowReader(TStream& stream, TImgBitmap& image, const ProgressRec& pr, bool topDown, int bits)
        : s(stream), bmp(image), progress(pr), w(image.Width()), h(image.Height()), order{h, topDown},
          rowBytes(FileRowBytes(w, bits)), pixelBytes((int64_t(w) * bits + 7) / 8) {}

    TStream& s;
    TImgBitmap& bmp;
    const ProgressRec& progress;
    int w, h;
    RowOrder order;
    int64_t rowBytes;
    int64_t pixelBytes;       // the part of a row that holds pixels; the rest is padding
    int64_t rowsComplete = 0;  // file rows whose pixels were all delivered
    TRGB lut[256] = {};        // the file's palette; indices at or beyond its end read as black
    bool ended = false;        // the pixel data ran out
    std::vector<uint8_t> buf;

    // Counts what a read of one row delivered: a last row short of its padding alone lacks nothing.
    void Delivered(int64_t got) {
        if (got < rowBytes) ended = true;
        if (got >= pixelBytes) ++rowsComplete;
    }

    // Reads the next file row into buf; false once nothing more is delivered (the row is zero then).
    bool NextRow() {
        if (ended) return false;
        const int64_t got = ReadPadded(s, buf.data(), rowBytes);
        Delivered(got);
        return got > 0;
    }

    void NoteMissingRows() const {
        if (rowsComplete < h && !progress.Aborted())
            progress.Damaged("the pixel data ends after row " + std::to_string(rowsComplete) + " of " +
                             std::to_string(h));
    }

    // Runs fn(row bytes, destination row) for each delivered file row with progress; rows never
    // delivered are zeroed rather than left with whatever the allocation held.
    template <class Fn>
    void EachRow(Fn&& fn) {
        buf.assign(size_t(rowBytes), 0);
        int64_t k = 0;
        for (; k < h; ++k) {
            progress.Report(int(k * 100 / h));
            if (progress.Aborted()) break;
            if (!NextRow()) break;
            fn(buf.data(), order.Dest(k));
        }
        ZeroRows(bmp, order, k);
        NoteMissingRows();
    }

    // Rows whose file layout is the container's (24 bits, 1 bit) are read in place.
    void EachRowInPlace() {
        int64_t k = 0;
        for (; k < h; ++k) {
            progress.Report(int(k * 100 / h));
            if (progress.Aborted()) break;
            if (ended) break;
            const int64_t got = ReadPadded(s, bmp.Scanline(order.Dest(k)), rowBytes);
            Delivered(got);
            if (got == 0) break;
        }
        ZeroRows(bmp, order, k);
        NoteMissingRows();
    }
};

enum class BmpLayout {
    None, Rgb24, Bgra32, BitFields, Mono1, Indexed2, Indexed4, Indexed8, Rle4, Rle8, Embedded
};

// The decoder for a depth and compression code. 24 bits read their rows whatever the code below 4 says,
// and 32 bits too unless the code gives bit fields; 16 bits are bit fields (5-5-5 without the code); the
// run-length codes need their own depth; codes 4 and 5 wrap a whole JPEG or PNG stream.
BmpLayout LayoutOf(int bits, uint32_t compression) {
    if (compression == bmpJpeg || compression == bmpPng) return BmpLayout::Embedded;
    const bool bitFields = compression == bmpBitFields || compression == bmpAlphaBitFields;
    if (compression > bmpBitFields && !bitFields) return BmpLayout::None;
    if (bits == 24) return BmpLayout::Rgb24;
    if (bits == 32) return bitFields ? BmpLayout::BitFields : BmpLayout::Bgra32;
    if (bitFields) return bits == 16 ? BmpLayout::BitFields : BmpLayout::None;
    switch (compression) {
        case bmpNone:
            switch (bits) {
                case 1: return BmpLayout::Mono1;
                case 2: return BmpLayout::Indexed2;
                case 4: return BmpLayout::Indexed4;
                case 8: return BmpLayout::Indexed8;
                case 16: return BmpLayout::BitFields;
                default: return BmpLayout::None;
            }
        case bmpRle8: return bits == 8 ? BmpLayout::Rle8 : BmpLayout::None;
        default: return bits == 4 ? BmpLayout::Rle4 : BmpLayout::None;
    }
}

// Why a depth and compression code have no decoder.
std::string UnreadableLayout(int bits, uint32_t compression) {
    static const char* const kNames[] = {"none", "RLE8", "RLE4", "bit fields, or Huffman coding in OS/2 files",
                                         "", "", "alpha bit fields"};
    if (compression > bmpBitFields && compression != bmpAlphaBitFields)
        return "BMP compression " + std::to_string(compression) + " is not supported";
    const std::string pixels = "BMP pixels of " + std::to_string(bits) + (bits == 1 ? " bit" : " bits");
    if (compression == bmpNone) return pixels + " cannot be read";
    return pixels + " cannot be read with compression " + std::to_string(compression) + " (" +
           kNames[compression] + ")";
}

// The alpha a decode collects, when it is asked for. It is kept only when it says something: not when
// every value is 0 (a writer that leaves the byte unset) nor when every value is 255.
struct AlphaRows {
    std::unique_ptr<TImgMask> alpha;

    AlphaRows(const BmpRowReader& r, bool wanted) {
        if (!wanted) return;
        alpha = std::make_unique<TImgMask>(r.w, r.h, 8);
        alpha->Fill(255);
    }
    uint8_t* Row(int y) { return alpha ? alpha->RowAddress(y) : nullptr; }
    void Finish(std::unique_ptr<TImgMask>& mask) {
        if (!alpha) return;
        alpha->RecomputeFull();
        if (alpha->Full()) return;
        for (int y = 0; y < alpha->Height(); ++y) {
            const uint8_t* a = alpha->RowAddress(y);
            if (std::any_of(a, a + alpha->Width(), [](uint8_t v) { return v != 0; })) {
                mask = std::move(alpha);
                return;
            }
        }
    }
};

// Blue, green, red go to the container; the fourth bytes become the alpha unless it is not wanted.
void DecodeBgra32(BmpRowReader& r, bool wantAlpha, std::unique_ptr<TImgMask>& mask) {
    AlphaRows alpha(r, wantAlpha);
    const int w = r.w;
    r.EachRow([&](const uint8_t* src, int dr) {
        uint8_t* d = r.bmp.Scanline(dr);
        for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, src + 4 * x, 3);
        if (uint8_t* a = alpha.Row(dr))
            for (int x = 0; x < w; ++x) a[x] = src[4 * x + 3];
    });
    alpha.Finish(mask);
}

// 16- and 32-bit pixels by the masks the header states (16 bits without bit-field compression are
// 5-5-5), each channel scaled to its full range. An alpha mask fills the alpha unless it is not wanted.
void DecodeBitFields(BmpRowReader& r, const BmpHeader& header, bool wantAlpha, std::unique_ptr<TImgMask>& mask) {
    static constexpr uint32_t kDefault555[4] = {0x7C00, 0x03E0, 0x001F, 0};
    const uint32_t* masks = header.BitFields() ? header.masks : kDefault555;
    const FieldScale red(masks[0]), green(masks[1]), blue(masks[2]), opacity(masks[3]);
    AlphaRows alpha(r, wantAlpha && masks[3] != 0);
    const int w = r.w;
    const bool wide = header.bits == 32;
    r.EachRow([&](const uint8_t* src, int dr) {
        uint8_t* d = r.bmp.Scanline(dr);
        uint8_t* a = alpha.Row(dr);
        for (int x = 0; x < w; ++x) {
            const uint8_t* q = src + (wide ? 4 * x : 2 * x);
            uint32_t p = uint32_t(q[0]) | uint32_t(q[1]) << 8;
            if (wide) p |= uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
            d[3 * x + 2] = red.Of(p);
            d[3 * x + 1] = green.Of(p);
            d[3 * x + 0] = blue.Of(p);
            if (a) a[x] = opacity.Of(p);
        }
    });
    alpha.Finish(mask);
}

// A black and white file is a px1g image (the container's 1 is white, so the bits are turned over when
// entry 0 is the white one); two other colours are kept as colours, in a px24RGB container.
void DecodeMono1(BmpRowReader& r) {
    if (r.bmp.PixelFormat() != px1g) {
        const int w = r.w;
        r.EachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = r.bmp.Scanline(dr);
            for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, &r.lut[(src[x >> 3] >> (7 - (x & 7))) & 1], 3);
        });
        return;
    }
    r.EachRowInPlace();
    if (r.lut[0] != TRGB{255, 255, 255}) return;
    const int dataBytes = (r.w + 7) / 8;
    for (int y = 0; y < r.h; ++y) {
        uint8_t* d = r.bmp.Scanline(y);
        for (int i = 0; i < dataBytes; ++i) d[i] = uint8_t(~d[i]);
    }
}

// Indices, the leftmost pixel in the top bits of a byte, kept in a px8p container or replaced by their
// colours.
void DecodeIndexed2(BmpRowReader& r) {
    const int w = r.w;
    auto index = [](const uint8_t* src, int x) { return uint8_t((src[x >> 2] >> (6 - 2 * (x & 3))) & 3); };
    if (r.bmp.PixelFormat() == px8p) {
        FillPalette(r.bmp, r.lut, 4);
        r.EachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = r.bmp.Scanline(dr);
            for (int x = 0; x < w; ++x) d[x] = index(src, x);
        });
        return;
    }
    r.EachRow([&](const uint8_t* src, int dr) {
        uint8_t* d = r.bmp.Scanline(dr);
        for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, &r.lut[index(src, x)], 3);
    });
}

void DecodeIndexed4(BmpRowReader& r) {
    const int w = r.w;
    if (r.bmp.PixelFormat() == px8p) {
        FillPalette(r.bmp, r.lut, 16);
        r.EachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = r.bmp.Scanline(dr);
            for (int x = 0; x < w; ++x) d[x] = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
        });
        return;
    }
    r.EachRow([&](const uint8_t* src, int dr) {
        uint8_t* d = r.bmp.Scanline(dr);
        for (int x = 0; x < w; ++x) {
            const uint8_t idx = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
            std::memcpy(d + 3 * x, &r.lut[idx], 3);
        }
    });
}

void DecodeIndexed8(BmpRowReader& r) {
    const int w = r.w;
    if (r.bmp.PixelFormat() == px8p) {
        FillPalette(r.bmp, r.lut, 256);
        r.EachRow([&](const uint8_t* src, int dr) { std::memcpy(r.bmp.Scanline(dr), src, size_t(w)); });
        return;
    }
    r.EachRow([&](const uint8_t* src, int dr) {
        uint8_t* d = r.bmp.Scanline(dr);
        for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, &r.lut[src[x]], 3);
    });
}

// Where a walk through run-length data stopped.
struct RleWalk {
    int64_t painted = 0;  // pixels inside the image that the codes set
    // Pixels the codes reached, set or skipped: the walk only moves forward, so this is its position.
    int64_t Reached(int64_t w, int64_t h) const { return std::min(row * w + x, w * h); }
    int64_t row = 0;      // the file row reached, and the column in it
    int64_t x = 0;
    bool cut = false;  // the data ended inside a code, or before the end of the image without an end code
};

// Walks RLE8 (rle4 false) or RLE4 codes, handing what they set to the sink: Run(x, n, a, b) sets n
// pixels from x alternating a and b, Literal(x, p, n) sets n pixels from x given at p (bytes, or
// nibbles high first), Row(k) moves to file row k, and EndOfLine(k) does so at an end-of-line code and
// may stop the walk by returning false, as may Enough(pixels set so far). Pixels past the last column
// are dropped; the row never leaves the image. Every read goes through the cursor.
template <class Sink>
RleWalk WalkRle(ByteCursor& c, int64_t w, int64_t h, bool rle4, Sink& sink) {
    RleWalk r;
    int64_t& x = r.x;
    int64_t& k = r.row;
    while (c.Has(2)) {
        const uint8_t n = c.U8();
        const uint8_t v = c.U8();
        if (n > 0) {
            const int64_t m = std::min<int64_t>(n, w - x);
            if (m > 0) {
                if (rle4)
                    sink.Run(x, m, uint8_t(v >> 4), uint8_t(v & 15));
                else
                    sink.Run(x, m, v, v);
                x += m;
                r.painted += m;
                if (sink.Enough(r.painted)) return r;
            }
            continue;
        }
        if (v == 0) {  // end of line
            x = 0;
            if (++k >= h) return r;
            if (!sink.EndOfLine(k)) return r;
        } else if (v == 1) {  // end of bitmap
            return r;
        } else if (v == 2) {  // delta
            if (!c.Has(2)) {
                r.cut = true;
                return r;
            }
            const uint8_t dx = c.U8(), dy = c.U8();
            x = std::min<int64_t>(x + dx, w);
            if (dy) {
                k += dy;
                if (k >= h) return r;
                sink.Row(k);
            }
        } else {  // absolute run of v pixels
            const size_t bytes = rle4 ? (size_t(v) + 1) / 2 : v;
            const bool whole = c.Has(bytes);
            const size_t avail = std::min(bytes, c.Left());
            const int64_t given = rle4 ? std::min<int64_t>(v, 2 * int64_t(avail)) : int64_t(avail);
            const int64_t m = std::min<int64_t>(given, w - x);
            if (m > 0) {
                sink.Literal(x, c.Here(), m);
                x += m;
                r.painted += m;
                if (sink.Enough(r.painted)) return r;
            }
            c.Skip(avail);
            if (!whole) {
                r.cut = true;
                return r;
            }
            if (bytes & 1) c.Skip(std::min<size_t>(1, c.Left()));
        }
    }
    // Out of data without an end code: nothing is missing only when the last row is full.
    r.cut = k < h - 1 || x < w;
    return r;
}

// A walk that only counts, up to the pixels it is after.
struct RleCounter {
    int64_t target;
    void Run(int64_t, int64_t, uint8_t, uint8_t) {}
    void Literal(int64_t, const uint8_t*, int64_t) {}
    void Row(int64_t) {}
    bool EndOfLine(int64_t) { return true; }
    bool Enough(int64_t painted) const { return painted >= target; }
};

// A walk that fills a zeroed container: indices in a px8p one, their colours otherwise.
struct RlePainter {
    TImgBitmap& bmp;
    const RowOrder& order;
    const TRGB* lut;
    const ProgressRec& progress;
    bool rle4;
    bool paletted = bmp.PixelFormat() == px8p;
    uint8_t* row = bmp.Scanline(order.Dest(0));

    void Run(int64_t x, int64_t n, uint8_t a, uint8_t b) {
        if (paletted) {
            if (a == b) {
                std::memset(row + x, a, size_t(n));
                return;
            }
            for (int64_t i = 0; i < n; ++i) row[x + i] = (i & 1) ? b : a;
            return;
        }
        for (int64_t i = 0; i < n; ++i) std::memcpy(row + 3 * (x + i), &lut[(i & 1) ? b : a], 3);
    }
    void Literal(int64_t x, const uint8_t* p, int64_t n) {
        auto nibble = [p](int64_t i) { return uint8_t((i & 1) ? (p[i >> 1] & 15) : (p[i >> 1] >> 4)); };
        if (paletted) {
            if (!rle4) {
                std::memcpy(row + x, p, size_t(n));
                return;
            }
            for (int64_t i = 0; i < n; ++i) row[x + i] = nibble(i);
            return;
        }
        for (int64_t i = 0; i < n; ++i) std::memcpy(row + 3 * (x + i), &lut[rle4 ? nibble(i) : p[i]], 3);
    }
    void Row(int64_t k) { row = bmp.Scanline(order.Dest(k)); }
    bool Enough(int64_t) const { return false; }
    bool EndOfLine(int64_t k) {
        progress.Report(int(k * 100 / bmp.Height()));
        if (progress.Aborted()) return false;
        Row(k);
        return true;
    }
};

// One read of a BMP's pixels: the stream (at the pixel data), how far its data goes, what the caller
// asked for and what the read fills.
struct ReadContext {
    TStream& s;
    TImgBitmap& bmp;
    std::unique_ptr<TImgMask>& mask;
    ProgressRec& progress;
    TImgIOParams& params;
    int64_t streamEnd = 0;
    int64_t dataLength = 0;  // what run-length coded or embedded data may take (<= 0: not known)
    bool ignoreAlpha = false;
    bool fourthByteAlpha = true;
    bool paramsOnly = false;
};

// Compressed pixel data is read whole. A missing or impossible length (a writer that left it 0, a file
// size field that is too small) reads up to the end of the stream: the data carries its own end marker.
bool ReadPixelData(const ReadContext& r, std::vector<uint8_t>& data) {
    const int64_t avail = std::max<int64_t>(0, r.streamEnd - r.s.Position());
    int64_t dataLength = r.dataLength;
    if (dataLength <= 0 || dataLength > avail) dataLength = avail;
    if (!CheckDecodeBytes(dataLength, r.progress)) return false;
    data.resize(static_cast<size_t>(dataLength));
    const int64_t got = dataLength ? std::max<int64_t>(0, r.s.Read(data.data(), dataLength)) : 0;
    data.resize(size_t(got));
    return true;
}

void DecodeRunLength(BmpRowReader& r, bool rle4, const std::vector<uint8_t>& data) {
    if (r.bmp.PixelFormat() == px8p) FillPalette(r.bmp, r.lut, rle4 ? 16 : 256);
    ZeroRows(r.bmp, r.order, 0);
    ByteCursor c(data.data(), data.size());
    RlePainter painter{r.bmp, r.order, r.lut, r.progress, rle4};
    const RleWalk walk = WalkRle(c, r.w, r.h, rle4, painter);
    if (walk.cut && !r.progress.Aborted())
        r.progress.Damaged("the pixel data ends after row " + std::to_string(walk.row) + " of " +
                           std::to_string(r.h));
}

// Allocates the container and fills it from the pixel data at the stream's position, once the data has
// shown it can fill enough of it.
void DecodePixels(ReadContext& rc, const BmpHeader& h, BmpLayout layout) {
    TStream& s = rc.s;
    ProgressRec& progress = rc.progress;
    const bool rle = layout == BmpLayout::Rle4 || layout == BmpLayout::Rle8;
    std::vector<uint8_t> rleData;
    if (rle) {
        if (!ReadPixelData(rc, rleData)) return;
        const int64_t pixels = h.width * h.height;
        if (LeastDataToFill(h.width, h.height, pixels) != 0) {
            ByteCursor c(rleData.data(), rleData.size());
            RleCounter counter{pixels};
            const RleWalk walk = WalkRle(c, h.width, h.height, layout == BmpLayout::Rle4, counter);
            const int64_t reached = walk.Reached(h.width, h.height);
            const int64_t setAtLeast = (pixels + 99) / 100;
            if (!CheckDataCanFill(h.width, h.height, pixels, walk.painted >= setAtLeast ? reached : 0, progress, [&] {
                    return "the run-length data reaches " + std::to_string(reached) + " and sets " +
                           std::to_string(walk.painted) + " of the " + std::to_string(pixels) + " pixels of a " +
                           Dimensions(h.width, h.height) + " image";
                }))
                return;
        }
    } else {
        const int64_t rowBytes = FileRowBytes(h.width, h.bits);
        const int64_t need = rowBytes * (h.height - 1) + (h.width * h.bits + 7) / 8;
        const int64_t have = std::max<int64_t>(0, rc.streamEnd - s.Position());
        if (!CheckDataCanFill(h.width, h.height, need, have, progress, [&] {
                return "the file holds " + std::to_string(have) + " of the " + std::to_string(need) +
                       " bytes of pixel data a " + Dimensions(h.width, h.height) + " image needs";
            }))
            return;
    }

    const int w = int(h.width), hgt = int(h.height);
    const bool indexed = h.bits == 2 || h.bits == 4 || h.bits == 8;
    const bool mono = h.bits == 1 && IsBlackAndWhite(EntryOf(rc.params, 0), EntryOf(rc.params, 1));
    rc.bmp.Allocate(w, hgt, mono ? px1g : (indexed && rc.params.IsNativePixelFormat) ? px8p : px24RGB);
    progress.per = 100.0 / hgt;
    BmpRowReader r(s, rc.bmp, progress, h.topDown, h.bits);
    for (int i = 0; i < 256 && i < rc.params.ColorMapCount(); ++i) r.lut[i] = rc.params.ColorMap[size_t(i)];

    switch (layout) {
        case BmpLayout::Rgb24: r.EachRowInPlace(); break;
        case BmpLayout::Bgra32: DecodeBgra32(r, !rc.ignoreAlpha && rc.fourthByteAlpha, rc.mask); break;
        case BmpLayout::BitFields: DecodeBitFields(r, h, !rc.ignoreAlpha, rc.mask); break;
        case BmpLayout::Mono1: DecodeMono1(r); break;
        case BmpLayout::Indexed2: DecodeIndexed2(r); break;
        case BmpLayout::Indexed4: DecodeIndexed4(r); break;
        case BmpLayout::Indexed8: DecodeIndexed8(r); break;
        case BmpLayout::Rle4: DecodeRunLength(r, true, rleData); break;
        case BmpLayout::Rle8: DecodeRunLength(r, false, rleData); break;
        case BmpLayout::None:
        case BmpLayout::Embedded: break;  // never asked for
    }
}

// Codes 4 and 5 wrap a whole JPEG or PNG stream, which that format's own reader decodes; the data's
// signature decides which, as writers are loose with the code. OS/2 files use code 4 for run-length
// coded 24-bit pixels, which are not read. The bitmap header's resolution, when it gives one, stays the
// file's; the depth fields are the wrapped image's.
void ReadEmbeddedImage(ReadContext& rc, const BmpHeader& h) {
    ProgressRec& progress = rc.progress;
    TImgIOParams& params = rc.params;
    std::vector<uint8_t> data;
    if (!ReadPixelData(rc, data)) return;
    TSniff sniff(data.data(), data.size());
    const TImgFileFormat* inner = kJpegFormat.Sniff(sniff) ? &kJpegFormat : kPngFormat.Sniff(sniff) ? &kPngFormat : nullptr;
    if (!inner || !inner->Read) {
        if (h.compression == bmpJpeg && h.bits == 24)
            progress.Fail("OS/2 run-length coded 24-bit BMP pixels (compression 4) cannot be read");
        else
            progress.Fail(std::string("the pixel data of a BMP with compression ") + std::to_string(h.compression) +
                          " is not a " + (h.compression == bmpJpeg ? "JPEG" : "PNG") + " image");
        return;
    }
    const bool damagedBefore = progress.Damage && !progress.Damage->empty();
    TMemoryStream embedded(std::move(data));
    TReadRequest options;
    options.ParamsOnly = rc.paramsOnly;
    inner->Read(embedded, rc.bmp, params, progress, rc.mask, options);

    const std::string what = std::string("the embedded ") + (inner == &kJpegFormat ? "JPEG" : "PNG") + " image: ";
    if (progress.Aborted() && progress.Reason && !progress.Reason->empty()) *progress.Reason = what + *progress.Reason;
    if (!damagedBefore && progress.Damage && !progress.Damage->empty()) *progress.Damage = what + *progress.Damage;
    if (rc.ignoreAlpha) rc.mask.reset();
    if (DpiFromPixelsPerMetre(h.xres) != 0) params.DpiX = DpiFromPixelsPerMetre(h.xres);
    if (DpiFromPixelsPerMetre(h.yres) != 0) params.DpiY = DpiFromPixelsPerMetre(h.yres);
}

}  // namespace

void BmpRead(TStream& s, TImgBitmap& bmp, std::unique_ptr<TImgMask>& mask, ProgressRec& progress,
             TImgIOParams& params, const TBmpReadOptions& options) {
    int64_t size = options.Size;
    const bool paramsOnly = options.ParamsOnly;
    mask.reset();
    const int64_t start = s.Position();
    const int64_t streamEnd = s.Size();

    BmpHeader h;
    const bool bare = options.NoFileHeader || (!TextAtStart(s, "BM") && StartsWithBareHeader(s));
    if (!ReadFileHeader(s, bare, streamEnd - start, h, progress)) return;
    if (h.fileSize != 0 && size < 1) size = h.fileSize;
    if (!ReadInfoHeader(s, streamEnd, h, progress, params)) return;
    SetResolution(h, params);
    ReadFollowingMasks(s, h);
    const int64_t dataAt = h.dataOffset != 0 ? start + int64_t(h.dataOffset) : -1;
    const bool decode = h.width != 0 && h.height != 0 && !paramsOnly;
    // Pixel data inside the headers or the masks would be their bytes read as pixels.
    if (dataAt >= 0 && dataAt < s.Position() && decode) {
        progress.Fail("BMP pixel data offset " + std::to_string(h.dataOffset) + " points inside the headers");
        return;
    }
    if (!ReadColourTable(s, streamEnd, dataAt, h, progress, params)) return;
    SetImageFields(h, params);

    if (h.dataOffset != 0) {
        if (start + int64_t(h.dataOffset) > streamEnd) {
            if (decode)
                progress.Fail("BMP pixel data offset " + std::to_string(h.dataOffset) +
                              " is beyond the end of the file");
            return;
        }
        s.Seek(start + h.dataOffset);
    }
    if (h.width == 0 || h.height == 0) return;
    ReadContext rc{s, bmp, mask, progress, params, streamEnd};
    // A known size bounds run-length data better than the header's image size.
    rc.dataLength = size >= 1 ? start + size - s.Position() : int64_t(h.imageSize);
    rc.ignoreAlpha = options.IgnoreAlpha;
    rc.fourthByteAlpha = options.FourthByteAlpha;
    rc.paramsOnly = paramsOnly;
    const BmpLayout layout = LayoutOf(h.bits, h.compression);
    if (layout == BmpLayout::Embedded) {
        ReadEmbeddedImage(rc, h);
        return;
    }
    if (paramsOnly) return;
    if (layout == BmpLayout::None) {
        progress.Fail(UnreadableLayout(h.bits, h.compression));
        return;
    }
    if (!CheckImageSize(h.width, h.height, progress)) return;
    DecodePixels(rc, h, layout);
}

// ---------------------------------------------------------------------------------------------------
// Writing: run-length coding

namespace {

// Appends a literal stretch of at most 255 pixels: one or two pixels as runs (an absolute run needs at
// least three, its counts 0 to 2 being the escapes), more as an absolute run padded to a 16-bit boundary.
void AppendLiteral(const uint8_t* p, int n, bool rle4, std::vector<uint8_t>& out) {
    if (n == 1) {
        out.push_back(1);
        out.push_back(rle4 ? uint8_t((p[0] & 15) << 4) : p[0]);
        return;
    }
    if (n == 2) {
        if (rle4) {
            out.push_back(2);
            out.push_back(uint8_t(((p[0] & 15) << 4) | (p[1] & 15)));
        } else {
            out.insert(out.end(), {1, p[0], 1, p[1]});
        }
        return;
    }
    out.push_back(0);
    out.push_back(uint8_t(n));
    if (!rle4) {
        out.insert(out.end(), p, p + n);
        if (n & 1) out.push_back(0);
        return;
    }
    const int bytes = (n + 1) / 2;
    for (int i = 0; i < bytes; ++i) {
        uint8_t b = uint8_t((p[2 * i] & 15) << 4);
        if (2 * i + 1 < n) b |= p[2 * i + 1] & 15;
        out.push_back(b);
    }
    if (bytes & 1) out.push_back(0);
}

void AppendLiterals(const uint8_t* idx, int from, int to, bool rle4, std::vector<uint8_t>& out) {
    while (from < to) {
        const int n = std::min(255, to - from);
        AppendLiteral(idx + from, n, rle4, out);
        from += n;
    }
}

}  // namespace

void BmpEncodeRleRow(const uint8_t* idx, int count, bool rle4, std::vector<uint8_t>& out) {
    int L = 0, P = 0;  // the literal stretch not yet written is [L, P)
    while (P < count) {
        if (P - L > 255) {
            AppendLiterals(idx, L, P, rle4, out);
            L = P;
        }
        if (P + 1 < count && idx[P] != idx[P + 1]) {
            ++P;
            continue;
        }
        AppendLiterals(idx, L, P, rle4, out);
        const uint8_t v = idx[P];
        int r = 1;
        while (r < 255 && P + r < count && idx[P + r] == v) ++r;
        out.push_back(uint8_t(r));
        out.push_back(rle4 ? uint8_t((v & 15) * 17) : v);
        P += r;
        L = P;
    }
    AppendLiterals(idx, L, count, rle4, out);
    out.push_back(0);
    out.push_back(0);
}

// ---------------------------------------------------------------------------------------------------
// Writing: layout and headers

namespace {

// Fields patched once the data is written.
constexpr size_t kFileSizeField = 2;
constexpr size_t kDataOffsetField = 10;
constexpr size_t kImageSizeField = 20;

// What the written file looks like.
struct BmpOutput {
    int bits = 24;
    bool core = false;  // OS/2 1.x header: 16-bit sizes, 3-byte palette entries, never run-length coded
    int headerSize = kBmpInfoHeaderSize;
    uint32_t compression = bmpNone;
    int64_t rowBytes = 0;
};

// The depth follows the last load (BitsPerSample, SamplesPerPixel) and the container's alpha channel;
// run-length coding applies to 4 and 8 bits only.
BmpOutput ChooseOutput(const TImgBitmap& bmp, const TImgIOParams& params) {
    BmpOutput o;
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4)
        o.bits = params.BitsPerSample;
    else if (params.SamplesPerPixel == 1)
        o.bits = 8;
    else
        o.bits = bmp.HasAlphaChannel() ? 32 : 24;
    o.core = params.BmpVersion == bmpVersionOs2Core;
    o.headerSize = o.core ? kBmpCoreHeaderSize
                          : params.BmpVersion == bmpVersionOs2 ? kBmpOs2HeaderSize : kBmpInfoHeaderSize;
    if (!o.core && params.BmpCompression == 1)
        o.compression = o.bits == 4 ? bmpRle4 : o.bits == 8 ? bmpRle8 : bmpNone;
    o.rowBytes = FileRowBytes(bmp.Width(), o.bits);
    return o;
}

bool CheckOutputSize(const BmpOutput& o, int w, int h, const ProgressRec& progress) {
    if (o.core && (w > 65535 || h > 65535)) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large for an OS/2 1.x bitmap header");
        return false;
    }
    if (o.rowBytes * h > int64_t(UINT32_MAX) - 2048) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large for a BMP file");
        return false;
    }
    return true;
}

// The file size and the data offset are filled in at the end.
std::vector<uint8_t> FileHeader() {
    std::vector<uint8_t> header;
    ByteWriter b(header);
    b.U8('B');
    b.U8('M');
    b.Zeros(kBmpFileHeaderSize - 2);
    return header;
}

// The image size is filled in at the end; a 64-byte header's OS/2 fields stay zero.
std::vector<uint8_t> InfoHeader(const BmpOutput& o, int w, int h, const TImgIOParams& params) {
    std::vector<uint8_t> header;
    ByteWriter b(header);
    b.U32LE(uint32_t(o.headerSize));
    if (o.core) {
        b.U16LE(uint32_t(w));
        b.U16LE(uint32_t(h));
        b.U16LE(1);  // planes
        b.U16LE(uint32_t(o.bits));
        return header;
    }
    b.U32LE(uint32_t(w));
    b.U32LE(uint32_t(h));  // positive: bottom-up rows
    b.U16LE(1);            // planes
    b.U16LE(uint32_t(o.bits));
    b.U32LE(o.compression);
    b.U32LE(0);  // image size
    b.I32LE(PixelsPerMetreFromDpi(params.DpiX));
    b.I32LE(PixelsPerMetreFromDpi(params.DpiY));
    b.U32LE(o.bits <= 8 ? 1u << o.bits : 0u);  // colours used
    b.U32LE(1u << (o.bits % 32));               // colours important: 24 bits -> 16777216, 32 bits -> 1
    b.Zeros(size_t(o.headerSize) - b.Size());
    return header;
}

// Every write is checked: a stream that takes fewer bytes sets Aborting, which stops the row loops.
struct BmpSink {
    TStream& s;
    const ProgressRec& progress;

    void Put(const void* p, int64_t n) const {
        if (n <= 0) return;
        if (s.Write(p, n) != n)
            progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
    }
    void Put(const std::vector<uint8_t>& bytes) const { Put(bytes.data(), int64_t(bytes.size())); }
};

void WritePalette(const BmpSink& out, const std::vector<TRGB>& palette, bool core) {
    std::vector<uint8_t> raw;
    raw.reserve(palette.size() * 4);
    ByteWriter b(raw);
    for (const TRGB& c : palette) {
        b.U8(c.b);
        b.U8(c.g);
        b.U8(c.r);
        if (!core) b.U8(0);
    }
    out.Put(raw);
}

// Runs fn(y) for each container row from the bottom, with progress; stops on Aborting.
template <class Fn>
void EachRowFromBottom(const ProgressRec& progress, int h, Fn&& fn) {
    for (int y = h - 1; y >= 0; --y) {
        progress.Report(int(int64_t(h - 1 - y) * 100 / std::max(1, h)));
        if (progress.Aborted()) break;
        fn(y);
    }
}

// ---------------------------------------------------------------------------------------------------
// Writing: the pixel rows. Each encoder writes the palette, if any, then the rows, and returns where the
// pixel data began.

// One index per byte into a file row: 8 bits as they are, 4 bits two to a byte, high nibble first.
void PackIndices(const std::vector<uint8_t>& indices, int w, int bits, std::vector<uint8_t>& row) {
    std::fill(row.begin(), row.end(), 0);
    if (bits == 8) {
        std::memcpy(row.data(), indices.data(), size_t(w));
        return;
    }
    for (int x = 0; x < w; ++x)
        row[size_t(x >> 1)] |= (x & 1) ? (indices[size_t(x)] & 15) : uint8_t(indices[size_t(x)] << 4);
}

// 4 and 8 bits, with a new palette from the quantizer (which replaces ColorMap).
int64_t WriteIndexed(const BmpSink& out, const BmpOutput& o, const TImgBitmap& bmp, TImgIOParams& params) {
    const int n = 1 << o.bits, w = bmp.Width();
    const TWorkingImage src(bmp, px24RGB, {px8p});
    params.ColorMap.assign(size_t(n), TRGB{});
    std::unique_ptr<TImgQuantizer> quant;
    if (!src->IsEmpty()) quant = std::make_unique<TImgQuantizer>(*src, params.ColorMap.data(), n);
    WritePalette(out, params.ColorMap, o.core);
    const int64_t dataStart = out.s.Position();

    // Indices of a paletted image that a 4-bit palette cannot hold go to the nearest of its 16 colours.
    uint8_t remap[256];
    for (int i = 0; i < 256; ++i)
        remap[i] = uint8_t(i < n ? i : NearestEntry(params.ColorMap.data(), n, src->PaletteEntry(i)));

    std::vector<uint8_t> indices(size_t(std::max(w, 1)));
    std::vector<uint8_t> row(size_t(o.rowBytes), 0);
    EachRowFromBottom(out.progress, bmp.Height(), [&](int y) {
        IndexRow(*src, y, remap, quant.get(), n, indices);
        if (o.compression != bmpNone) {
            row.clear();
            BmpEncodeRleRow(indices.data(), w, o.bits == 4, row);
        } else {
            PackIndices(indices, w, o.bits, row);
        }
        out.Put(row);
    });
    // Written whenever run-length coding was asked for, even under a core header that does not code.
    if (params.BmpCompression == 1 && !out.progress.Aborted()) {
        const uint8_t endOfBitmap[2] = {0, 1};
        out.Put(endOfBitmap, 2);
    }
    return dataStart;
}

// A px1g container is written as it is under a black, white palette; anything else goes through the
// two-colour reduction, which keeps the colours of a two-colour image.
int64_t WriteOneBit(const BmpSink& out, const BmpOutput& o, const TImgBitmap& bmp, TImgIOParams& params) {
    TRGB dark, light;
    const TWorkingImage src = TWorkingImage::OneBit(bmp, dark, light);
    params.ColorMap = {dark, light};
    WritePalette(out, params.ColorMap, o.core);
    const int64_t dataStart = out.s.Position();
    const int w = bmp.Width();
    const int dataBytes = (w + 7) / 8;
    const uint8_t lastMask = uint8_t(0xFF << ((8 - (w & 7)) & 7));  // bits past the width are written 0
    std::vector<uint8_t> row(size_t(o.rowBytes), 0);
    EachRowFromBottom(out.progress, bmp.Height(), [&](int y) {
        std::memcpy(row.data(), src->Scanline(y), size_t(dataBytes));
        if (dataBytes) row[size_t(dataBytes - 1)] &= lastMask;
        out.Put(row);
    });
    return dataStart;
}

int64_t WriteRgb24(const BmpSink& out, const BmpOutput& o, const TImgBitmap& bmp) {
    const TWorkingImage src(bmp, px24RGB);
    const int64_t dataStart = out.s.Position();
    const int w = bmp.Width();
    std::vector<uint8_t> row(size_t(o.rowBytes), 0);
    EachRowFromBottom(out.progress, bmp.Height(), [&](int y) {
        std::memcpy(row.data(), src->Scanline(y), size_t(3 * w));
        out.Put(row);
    });
    return dataStart;
}

// The fourth byte is the container's alpha with handleTransparency, otherwise 255.
int64_t WriteRgba32(const BmpSink& out, const BmpOutput& o, const TImgBitmap& bmp, bool handleTransparency) {
    const TWorkingImage src(bmp, px24RGB);
    const TImgBitmap* alpha = handleTransparency ? bmp.AlphaChannelIfAny() : nullptr;
    const int64_t dataStart = out.s.Position();
    const int w = bmp.Width();
    std::vector<uint8_t> row(size_t(o.rowBytes), 0);
    EachRowFromBottom(out.progress, bmp.Height(), [&](int y) {
        const uint8_t* px = src->Scanline(y);
        const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            std::memcpy(&row[size_t(4 * x)], px + 3 * x, 3);
            row[size_t(4 * x + 3)] = a ? a[x] : 255;
        }
        out.Put(row);
    });
    return dataStart;
}

}  // namespace

void BmpWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, bool handleTransparency, ProgressRec& progress) {
    const BmpOutput o = ChooseOutput(bmp, params);
    if (!CheckOutputSize(o, bmp.Width(), bmp.Height(), progress)) return;
    const BmpSink out{s, progress};

    const int64_t start = s.Position();
    std::vector<uint8_t> fileHeader = FileHeader();
    out.Put(fileHeader);
    const int64_t headerPos = s.Position();
    std::vector<uint8_t> header = InfoHeader(o, bmp.Width(), bmp.Height(), params);
    out.Put(header);

    int64_t dataStart = 0;
    switch (o.bits) {
        case 1: dataStart = WriteOneBit(out, o, bmp, params); break;
        case 4:
        case 8: dataStart = WriteIndexed(out, o, bmp, params); break;
        case 24: dataStart = WriteRgb24(out, o, bmp); break;
        default: dataStart = WriteRgba32(out, o, bmp, handleTransparency); break;
    }
    if (progress.Aborted()) return;  // a failed or stopped write leaves the headers unpatched

    const int64_t end = s.Position();
    if (end - start > int64_t(UINT32_MAX)) {
        progress.Fail("the encoded image is too large for a BMP file");
        return;
    }
    ByteWriter(fileHeader).PutU32LEAt(kFileSizeField, uint32_t(end - start));
    ByteWriter(fileHeader).PutU32LEAt(kDataOffsetField, uint32_t(dataStart - start));
    s.Seek(start);
    out.Put(fileHeader);
    if (!o.core) ByteWriter(header).PutU32LEAt(kImageSizeField, uint32_t(end - dataStart));
    s.Seek(headerPos);
    out.Put(header);
    s.Seek(end);
}

// ---------------------------------------------------------------------------------------------------
// The format's record

namespace {

void ReadBmpFile(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr, std::unique_ptr<TImgMask>& mask,
                 const TReadRequest& options) {
    // A header-only read may look at the whole stream; a load trusts the file's own size field.
    const int64_t size = options.ParamsOnly ? s.Size() : 0;
    BmpRead(s, bmp, mask, pr, p,
            {.Size = size, .FourthByteAlpha = p.BmpHandleTransparency, .ParamsOnly = options.ParamsOnly});
}

void WriteBmpFile(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr) {
    BmpWrite(s, bmp, p, p.BmpHandleTransparency, pr);
}

bool IsBmp(TSniff& data) { return data.TextAt(0, "BM"); }

}  // namespace

const TImgFileFormat kBmpFormat{.FileType = iftBMP,
                                .FullName = "Windows Bitmap",
                                .Extensions = "BMP;DIB;RLE",
                                .SaveExtensions = "BMP;DIB;RLE",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadBmpFile,
                                .Write = WriteBmpFile,
                                .Sniff = IsBmp,
                                .ShortName = "BMP"};

}  // namespace tvx
