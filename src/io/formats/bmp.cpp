#include "io/formats/bmp.h"
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/quantize/quantizer.h"

namespace tvx {

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kCoreHeaderSize = 12;

void PutU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Number of consecutive set bits from the lowest set bit of a bit-field mask.
int MaskWidth(uint32_t m) {
    if (m == 0) return 0;
    while (!(m & 1)) m >>= 1;
    int n = 0;
    while (m & 1) {
        m >>= 1;
        ++n;
    }
    return n;
}

// Right shift for positive amounts, left shift for negative ones; shifts of 32 or more give 0.
uint32_t ShiftBy(uint32_t v, int amount) {
    if (amount >= 32 || amount <= -32) return 0;
    return amount >= 0 ? v >> amount : v << -amount;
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

// Decodes RLE8 (rle4 false) or RLE4 data into a zeroed container. Every read goes through the cursor;
// positions past the last column are dropped and the row index never leaves the image.
void DecodeRle(ByteCursor& c, TImgBitmap& bmp, const RowOrder& order, bool rle4, const TRGB* lut,
               const ProgressRec& progress) {
    const int64_t w = bmp.Width(), h = bmp.Height();
    const bool paletted = bmp.PixelFormat() == px8p;
    int64_t x = 0, k = 0;
    uint8_t* row = bmp.Scanline(order.Dest(0));
    auto put = [&](uint8_t idx) {
        if (x < w) {
            if (paletted)
                row[x] = idx;
            else
                std::memcpy(row + 3 * x, &lut[idx], 3);
            ++x;
        }
    };
    while (c.Has(2)) {
        const uint8_t n = c.U8();
        const uint8_t v = c.U8();
        if (n > 0) {
            if (!rle4) {
                for (int i = 0; i < n && x < w; ++i) put(v);
            } else {
                const uint8_t hi = v >> 4, lo = v & 15;
                for (int i = 0; i < n && x < w; ++i) put((i & 1) ? lo : hi);
            }
            continue;
        }
        if (v == 0) {  // end of line
            x = 0;
            if (++k >= h) return;
            progress.Report(int(k * 100 / h));
            if (progress.Aborted()) return;
            row = bmp.Scanline(order.Dest(k));
        } else if (v == 1) {  // end of bitmap
            return;
        } else if (v == 2) {  // delta
            if (!c.Has(2)) return;
            const uint8_t dx = c.U8(), dy = c.U8();
            x = std::min<int64_t>(x + dx, w);
            if (dy) {
                k += dy;
                if (k >= h) return;
                row = bmp.Scanline(order.Dest(k));
            }
        } else {  // absolute run of v pixels
            const size_t bytes = rle4 ? (size_t(v) + 1) / 2 : v;
            const bool complete = c.Has(bytes);
            const size_t avail = std::min(bytes, c.Left());
            const uint8_t* p = c.Here();
            if (!rle4) {
                for (size_t i = 0; i < avail; ++i) put(p[i]);
            } else {
                for (size_t i = 0; i < avail; ++i) {
                    put(p[i] >> 4);
                    if (2 * i + 1 < v) put(p[i] & 15);
                }
            }
            c.Skip(avail);
            if (!complete) return;
            if (bytes & 1) c.Skip(std::min<size_t>(1, c.Left()));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reading

void BmpRead(TStream& s, TImgBitmap& bmp, int64_t size, bool ignoreAlpha, std::unique_ptr<TImgMask>& mask,
             bool noFileHeader, bool paramsOnly, ProgressRec& progress, TImgIOParams& params) {
    mask.reset();
    const int64_t start = s.Position();
    const int64_t streamEnd = s.Size();

    // File header.
    uint32_t fileSize = 0, dataOffset = 0;
    bool isBM = true;
    if (noFileHeader) {
        fileSize = uint32_t(std::min<int64_t>(streamEnd, UINT32_MAX));
    } else {
        uint8_t fh[kFileHeaderSize];
        if (s.Read(fh, kFileHeaderSize) != kFileHeaderSize) {
            progress.Fail("not a BMP file (the file header is cut short)");
            return;
        }
        ByteCursor c(fh, sizeof fh);
        isBM = c.U8() == 'B';
        isBM = (c.U8() == 'M') && isBM;
        fileSize = c.U32LE();
        c.Skip(4);
        dataOffset = c.U32LE();
    }
    if (fileSize != 0 && size < 1) size = fileSize;
    if (!isBM) {
        progress.Fail("not a BMP file (signature is not \"BM\")");
        return;
    }

    // Information header.
    const int64_t headerPos = s.Position();
    uint8_t sizeField[4];
    if (s.Read(sizeField, 4) != 4) {
        progress.Fail("BMP information header is cut short");
        return;
    }
    s.Seek(headerPos);
    params.ColorMap.clear();
    const uint32_t headerSize = ByteCursor(sizeField, 4).U32LE();
    if (headerSize != kCoreHeaderSize && headerSize < 16) {
        progress.Fail("BMP information header size " + std::to_string(headerSize) + " is invalid");
        return;
    }
    if (headerPos + int64_t(headerSize) > streamEnd) {
        progress.Fail("BMP information header of " + std::to_string(headerSize) +
                      " bytes runs past the end of the file");
        return;
    }

    int bits = 0;
    uint32_t compression = 0, imageSize = 0;
    bool topDown = false;
    uint32_t masks[3] = {0, 0, 0};
    int64_t width = 0, height = 0;

    auto readPalette = [&](int64_t count, int entryBytes) -> bool {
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
    };

    if (headerSize == kCoreHeaderSize) {
        uint8_t hb[kCoreHeaderSize];
        s.Read(hb, kCoreHeaderSize);  // length checked against the stream above
        ByteCursor c(hb, sizeof hb);
        c.Skip(4);
        params.BmpVersion = 2;
        width = c.U16LE();
        height = c.U16LE();
        c.Skip(2);  // planes
        bits = c.U16LE();
        params.DpiX = params.DpiY = 300;
        if (bits <= 8 && !readPalette(int64_t(1) << bits, 3)) return;
    } else {
        uint8_t hb[64] = {};
        const int64_t take = std::min<uint32_t>(64, headerSize);
        s.Read(hb, take);
        if (headerSize > 64) s.Seek(headerPos + headerSize);
        params.BmpVersion = headerSize == 64 ? 3 : headerSize == 40 ? 1 : 0;
        ByteCursor c(hb, sizeof hb);
        c.Skip(4);
        width = c.I32LE();
        height = c.I32LE();
        c.Skip(2);  // planes
        bits = c.U16LE();
        compression = c.U32LE();
        imageSize = c.U32LE();
        const int32_t xres = c.I32LE(), yres = c.I32LE();
        uint32_t colorsUsed = c.U32LE();
        if (width < 0) {
            progress.Fail("BMP width " + std::to_string(width) + " is negative");
            return;
        }
        if (height < 0) {
            height = -height;  // 64-bit, so even the most negative value negates
            topDown = true;
        }
        params.DpiX = RoundEven(double(xres) / 100 * 2.54);
        if (params.DpiX == 0) params.DpiX = 300;
        params.DpiY = RoundEven(double(yres) / 100 * 2.54);
        if (params.DpiY == 0) params.DpiY = 300;
        if (colorsUsed >= 257) colorsUsed = 0;
        if (colorsUsed == 0 && bits <= 8) colorsUsed = 1u << bits;
        if (colorsUsed != 0 && !readPalette(colorsUsed, 4)) return;
        if (compression == 3) {
            if (headerSize == 40) {
                uint8_t mb[12];
                ReadPadded(s, mb, 12);
                ByteCursor m(mb, 12);
                for (uint32_t& mask3 : masks) mask3 = m.U32LE();
            } else if (headerSize >= 52) {
                ByteCursor m(hb + 40, 12);
                for (uint32_t& mask3 : masks) mask3 = m.U32LE();
            }
        }
    }

    params.Width = int32_t(std::min<int64_t>(width, INT32_MAX));
    params.Height = int32_t(std::min<int64_t>(height, INT32_MAX));
    switch (bits) {
        case 1: params.BitsPerSample = 1, params.SamplesPerPixel = 1; break;
        case 4: params.BitsPerSample = 4, params.SamplesPerPixel = 1; break;
        case 8: params.BitsPerSample = 8, params.SamplesPerPixel = 1; break;
        case 16: params.BitsPerSample = 5, params.SamplesPerPixel = 3; break;
        case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
        case 32: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
        default: break;
    }
    if (compression == 0 || compression == 3)
        params.BmpCompression = 0;
    else if (compression == 1 || compression == 2)
        params.BmpCompression = 1;

    if (dataOffset != 0) {
        if (start + int64_t(dataOffset) > streamEnd) {
            if (width == 0 || height == 0 || paramsOnly) return;
            progress.Fail("BMP pixel data offset " + std::to_string(dataOffset) + " is beyond the end of the file");
            return;
        }
        s.Seek(start + dataOffset);
    }
    const int64_t dataPos = s.Position();
    int64_t dataLength = size >= 1 ? start + size - dataPos : int64_t(imageSize);

    if (width == 0 || height == 0 || paramsOnly) return;
    if (!CheckImageSize(width, height, progress)) return;

    const int w = int(width), h = int(height);
    const TPixelFormat format =
        bits == 1 ? px1g : ((bits == 4 || bits == 8) && params.IsNativePixelFormat) ? px8p : px24RGB;
    bmp.Allocate(w, h, format);
    progress.per = 100.0 / h;
    const RowOrder order{h, topDown};

    // Indices at or beyond the file's palette read as black.
    TRGB lut[256] = {};
    for (int i = 0; i < 256 && i < params.ColorMapCount(); ++i) lut[i] = params.ColorMap[size_t(i)];

    const int64_t rowBytes = FileRowBytes(width, bits);
    std::vector<uint8_t> buf;
    bool ended = false;  // the pixel data ran out
    // Reads the next file row into buf; false once nothing more is delivered (the row is zero then).
    auto nextRow = [&]() -> bool {
        if (ended) return false;
        int64_t got = ReadPadded(s, buf.data(), rowBytes);
        if (got < rowBytes) ended = true;
        return got > 0;
    };
    // Runs fn(row bytes, destination row) for each delivered file row with progress; rows never
    // delivered are zeroed rather than left with whatever the allocation held.
    auto eachRow = [&](auto&& fn) {
        buf.assign(size_t(rowBytes), 0);
        int64_t k = 0;
        for (; k < h; ++k) {
            progress.Report(int(k * 100 / h));
            if (progress.Aborted()) break;
            if (!nextRow()) break;
            fn(buf.data(), order.Dest(k));
        }
        ZeroRows(bmp, order, k);
    };

    // Rows whose file layout is the container's (24 bits, 1 bit) are read in place.
    auto eachRowInPlace = [&]() {
        int64_t k = 0;
        for (; k < h; ++k) {
            progress.Report(int(k * 100 / h));
            if (progress.Aborted()) break;
            if (ended) break;
            const int64_t got = ReadPadded(s, bmp.Scanline(order.Dest(k)), rowBytes);
            if (got < rowBytes) {
                ended = true;
                if (got == 0) break;
            }
        }
        ZeroRows(bmp, order, k);
    };

    const bool unknownCompression = compression > 3;
    if (unknownCompression) {
        ZeroRows(bmp, order, 0);
    } else if (bits == 24) {
        eachRowInPlace();
    } else if (bits == 32) {
        std::unique_ptr<TImgMask> alpha;
        bool allZero = true;
        if (!ignoreAlpha) {
            alpha = std::make_unique<TImgMask>(w, h, 8);
            alpha->Fill(255);
        }
        eachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = bmp.Scanline(dr);
            for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, src + 4 * x, 3);
            if (alpha) {
                uint8_t* a = alpha->RowAddress(dr);
                for (int x = 0; x < w; ++x) {
                    a[x] = src[4 * x + 3];
                    allZero = allZero && a[x] == 0;
                }
            }
        });
        if (alpha) {
            alpha->RecomputeFull();
            if (!allZero && !alpha->Full()) mask = std::move(alpha);
        }
    } else if (bits == 16) {
        if (compression == 0) {
            masks[0] = 0x7C00;
            masks[1] = 0x03E0;
            masks[2] = 0x001F;
        }
        const int nR = MaskWidth(masks[0]), nG = MaskWidth(masks[1]), nB = MaskWidth(masks[2]);
        const int sr = nR + nG + nB - 8, sg = nG + nB - 8, sb = -(8 - nB);
        eachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = bmp.Scanline(dr);
            for (int x = 0; x < w; ++x) {
                const uint32_t p = uint32_t(src[2 * x] | (src[2 * x + 1] << 8));
                d[3 * x + 2] = uint8_t(ShiftBy(p & masks[0], sr));
                d[3 * x + 1] = uint8_t(ShiftBy(p & masks[1], sg));
                d[3 * x + 0] = uint8_t(ShiftBy(p & masks[2], sb));
            }
        });
    } else if (bits == 1 && compression == 0) {
        eachRowInPlace();
        // The container's 1 is white: a white-then-black palette means the file's bits are the other way.
        const auto& cm = params.ColorMap;
        if (cm.size() == 2 && cm[0] == TRGB{255, 255, 255} && cm[1] == TRGB{0, 0, 0}) {
            const int dataBytes = (w + 7) / 8;
            for (int y = 0; y < h; ++y) {
                uint8_t* d = bmp.Scanline(y);
                for (int i = 0; i < dataBytes; ++i) d[i] = uint8_t(~d[i]);
            }
        }
    } else if (bits == 4 && compression == 0) {
        if (format == px8p) FillPalette(bmp, lut, 16);
        eachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = bmp.Scanline(dr);
            for (int x = 0; x < w; ++x) {
                const uint8_t idx = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
                if (format == px8p)
                    d[x] = idx;
                else
                    std::memcpy(d + 3 * x, &lut[idx], 3);
            }
        });
    } else if (bits == 8 && compression == 0) {
        if (format == px8p) FillPalette(bmp, lut, 256);
        eachRow([&](const uint8_t* src, int dr) {
            uint8_t* d = bmp.Scanline(dr);
            if (format == px8p) {
                std::memcpy(d, src, size_t(w));
            } else {
                for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, &lut[src[x]], 3);
            }
        });
    } else if ((bits == 4 && compression == 2) || (bits == 8 && compression == 1)) {
        const bool rle4 = bits == 4;
        if (format == px8p) FillPalette(bmp, lut, rle4 ? 16 : 256);
        ZeroRows(bmp, order, 0);
        // A missing or impossible length (a writer that left it 0, a file size field that is too
        // small) reads up to the end of the stream: the data carries its own end marker.
        const int64_t avail = std::max<int64_t>(0, streamEnd - dataPos);
        if (dataLength <= 0 || dataLength > avail) dataLength = avail;
        std::vector<uint8_t> data(static_cast<size_t>(dataLength));
        const int64_t got = dataLength ? std::max<int64_t>(0, s.Read(data.data(), dataLength)) : 0;
        ByteCursor c(data.data(), size_t(got));
        DecodeRle(c, bmp, order, rle4, lut, progress);
    } else {
        // No decoder for this combination (2 bits, 1 bit compressed, mismatched run-length coding ...).
        ZeroRows(bmp, order, 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// Writing

void BmpEncodeRleRow(const uint8_t* idx, int count, bool rle4, std::vector<uint8_t>& out) {
    auto flush = [&](int from, int to) {
        while (from < to) {
            const int n = std::min(255, to - from);
            const uint8_t* p = idx + from;
            if (n == 1) {
                out.push_back(1);
                out.push_back(rle4 ? uint8_t((p[0] & 15) << 4) : p[0]);
            } else if (n == 2) {
                if (rle4) {
                    out.push_back(2);
                    out.push_back(uint8_t(((p[0] & 15) << 4) | (p[1] & 15)));
                } else {
                    out.insert(out.end(), {1, p[0], 1, p[1]});
                }
            } else {
                out.push_back(0);
                out.push_back(uint8_t(n));
                if (!rle4) {
                    out.insert(out.end(), p, p + n);
                    if (n & 1) out.push_back(0);
                } else {
                    const int bytes = (n + 1) / 2;
                    for (int i = 0; i < bytes; ++i) {
                        uint8_t b = uint8_t((p[2 * i] & 15) << 4);
                        if (2 * i + 1 < n) b |= p[2 * i + 1] & 15;
                        out.push_back(b);
                    }
                    if (bytes & 1) out.push_back(0);
                }
            }
            from += n;
        }
    };
    int L = 0, P = 0;
    while (P < count) {
        if (P - L > 255) {
            flush(L, P);
            L = P;
        }
        if (P + 1 < count && idx[P] != idx[P + 1]) {
            ++P;
            continue;
        }
        flush(L, P);
        const uint8_t v = idx[P];
        int r = 1;
        while (r < 255 && P + r < count && idx[P + r] == v) ++r;
        out.push_back(uint8_t(r));
        out.push_back(rle4 ? uint8_t((v & 15) * 17) : v);
        P += r;
        L = P;
    }
    flush(L, count);
    out.push_back(0);
    out.push_back(0);
}

namespace {

int NearestEntry(const std::vector<TRGB>& pal, int count, TRGB c) {
    int best = 0, bestD = INT_MAX;
    for (int i = 0; i < count; ++i) {
        const int d = std::abs(pal[size_t(i)].r - c.r) + std::abs(pal[size_t(i)].g - c.g) + std::abs(pal[size_t(i)].b - c.b);
        if (d < bestD) best = i, bestD = d;
    }
    return best;
}

}  // namespace

void BmpWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, bool handleTransparency, ProgressRec& progress) {
    int bits;
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4)
        bits = params.BitsPerSample;
    else if (params.SamplesPerPixel == 1)
        bits = 8;
    else
        bits = bmp.HasAlphaChannel() ? 32 : 24;

    const int w = bmp.Width(), h = bmp.Height();
    const bool core = params.BmpVersion == 2;
    if (core && (w > 65535 || h > 65535)) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large for an OS/2 1.x bitmap header");
        return;
    }
    const int64_t rowBytes = FileRowBytes(w, bits);
    if (rowBytes * h > int64_t(UINT32_MAX) - 2048) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is too large for a BMP file");
        return;
    }

    auto put = [&](const void* p, int64_t n) {
        if (n <= 0) return;
        if (s.Write(p, n) != n)
            progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
    };

    const int64_t start = s.Position();
    uint8_t fileHeader[kFileHeaderSize] = {'B', 'M'};
    put(fileHeader, sizeof fileHeader);

    const int headerSize = core ? kCoreHeaderSize : params.BmpVersion == 3 ? 64 : 40;
    const uint32_t compression =
        (!core && params.BmpCompression == 1) ? (bits == 4 ? 2u : bits == 8 ? 1u : 0u) : 0u;
    const bool rle = compression != 0;
    uint8_t header[64] = {};
    PutU32(header, uint32_t(headerSize));
    if (core) {
        PutU16(header + 4, uint32_t(w));
        PutU16(header + 6, uint32_t(h));
        PutU16(header + 8, 1);
        PutU16(header + 10, uint32_t(bits));
    } else {
        PutU32(header + 4, uint32_t(w));
        PutU32(header + 8, uint32_t(h));
        PutU16(header + 12, 1);
        PutU16(header + 14, uint32_t(bits));
        PutU32(header + 16, compression);
        PutU32(header + 24, uint32_t(RoundEven(double(params.DpiX) / 2.54 * 100)));
        PutU32(header + 28, uint32_t(RoundEven(double(params.DpiY) / 2.54 * 100)));
        PutU32(header + 32, bits <= 8 ? 1u << bits : 0u);
        PutU32(header + 36, 1u << (bits % 32));  // 24 bits -> 16777216, 32 bits -> 1
    }
    const int64_t headerPos = s.Position();
    put(header, headerSize);

    auto writePalette = [&](const std::vector<TRGB>& pal) {
        std::vector<uint8_t> raw;
        raw.reserve(pal.size() * 4);
        for (const TRGB& c : pal) {
            raw.insert(raw.end(), {c.b, c.g, c.r});
            if (!core) raw.push_back(0);
        }
        put(raw.data(), int64_t(raw.size()));
    };

    int64_t dataStart = 0;
    std::vector<uint8_t> out(size_t(rowBytes), 0);
    auto rowProgress = [&](int done) {
        progress.Report(int(int64_t(done) * 100 / std::max(1, h)));
        return !progress.Aborted();
    };

    if (bits == 4 || bits == 8) {
        const int N = 1 << bits;
        std::unique_ptr<TImgBitmap> copy;
        const TImgBitmap* src = &bmp;
        if (bmp.PixelFormat() != px8p && bmp.PixelFormat() != px24RGB) {
            copy = CopyAs(bmp, px24RGB);
            src = copy.get();
        }
        params.ColorMap.assign(size_t(N), TRGB{});
        std::unique_ptr<TImgQuantizer> quant;
        if (!src->IsEmpty()) quant = std::make_unique<TImgQuantizer>(*src, params.ColorMap.data(), N);
        writePalette(params.ColorMap);
        dataStart = s.Position();

        // Indices of a paletted image that a 4-bit palette cannot hold go to the nearest of its 16 colours.
        uint8_t remap[256];
        for (int i = 0; i < 256; ++i)
            remap[i] = uint8_t(i < N ? i : NearestEntry(params.ColorMap, N, src->PaletteEntry(i)));

        std::vector<uint8_t> indices(size_t(std::max(w, 1)));
        std::vector<uint8_t> encoded;
        for (int y = h - 1; y >= 0; --y) {
            if (!rowProgress(h - 1 - y)) break;
            const uint8_t* row = src->Scanline(y);
            if (src->PixelFormat() == px8p) {
                for (int x = 0; x < w; ++x) indices[size_t(x)] = remap[row[x]];
            } else {
                const TRGB* px = reinterpret_cast<const TRGB*>(row);
                TRGB last{};
                int lastIdx = -1;
                for (int x = 0; x < w; ++x) {
                    if (lastIdx < 0 || px[x] != last) {
                        last = px[x];
                        lastIdx = quant ? quant->MapColor(last) : 0;
                        if (lastIdx < 0 || lastIdx >= N) lastIdx = 0;
                    }
                    indices[size_t(x)] = uint8_t(lastIdx);
                }
            }
            if (rle) {
                encoded.clear();
                BmpEncodeRleRow(indices.data(), w, bits == 4, encoded);
                put(encoded.data(), int64_t(encoded.size()));
            } else {
                std::fill(out.begin(), out.end(), 0);
                if (bits == 8) {
                    std::memcpy(out.data(), indices.data(), size_t(w));
                } else {
                    for (int x = 0; x < w; ++x)
                        out[size_t(x >> 1)] |= (x & 1) ? (indices[size_t(x)] & 15) : uint8_t(indices[size_t(x)] << 4);
                }
                put(out.data(), rowBytes);
            }
        }
        if (params.BmpCompression == 1 && !progress.Aborted()) {
            const uint8_t eob[2] = {0, 1};
            put(eob, 2);
        }
    } else if (bits == 1) {
        std::unique_ptr<TImgBitmap> copy;
        const TImgBitmap* src = &bmp;
        TRGB dark{0, 0, 0}, light{255, 255, 255};
        if (bmp.PixelFormat() != px1g) {
            copy = OneBitCopy(bmp, dark, light);
            src = copy.get();
        }
        params.ColorMap = {dark, light};
        writePalette(params.ColorMap);
        dataStart = s.Position();
        const int dataBytes = (w + 7) / 8;
        const uint8_t lastMask = uint8_t(0xFF << ((8 - (w & 7)) & 7));
        for (int y = h - 1; y >= 0; --y) {
            if (!rowProgress(h - 1 - y)) break;
            std::memcpy(out.data(), src->Scanline(y), size_t(dataBytes));
            if (dataBytes) out[size_t(dataBytes - 1)] &= lastMask;
            put(out.data(), rowBytes);
        }
    } else if (bits == 24) {
        std::unique_ptr<TImgBitmap> copy;
        const TImgBitmap* src = &bmp;
        if (bmp.PixelFormat() != px24RGB) {
            copy = CopyAs(bmp, px24RGB);
            src = copy.get();
        }
        dataStart = s.Position();
        for (int y = h - 1; y >= 0; --y) {
            if (!rowProgress(h - 1 - y)) break;
            std::memcpy(out.data(), src->Scanline(y), size_t(3 * w));
            put(out.data(), rowBytes);
        }
    } else {  // 32
        std::unique_ptr<TImgBitmap> copy;
        const TImgBitmap* src = &bmp;
        if (bmp.PixelFormat() != px24RGB) {
            copy = CopyAs(bmp, px24RGB);
            src = copy.get();
        }
        const TImgBitmap* alpha = handleTransparency ? bmp.AlphaChannelIfAny() : nullptr;
        dataStart = s.Position();
        for (int y = h - 1; y >= 0; --y) {
            if (!rowProgress(h - 1 - y)) break;
            const uint8_t* px = src->Scanline(y);
            const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                std::memcpy(&out[size_t(4 * x)], px + 3 * x, 3);
                out[size_t(4 * x + 3)] = a ? a[x] : 255;
            }
            put(out.data(), rowBytes);
        }
    }

    if (progress.Aborted()) return;

    const int64_t end = s.Position();
    if (end - start > int64_t(UINT32_MAX)) {
        progress.Fail("the encoded image is too large for a BMP file");
        return;
    }
    PutU32(fileHeader + 2, uint32_t(end - start));
    PutU32(fileHeader + 10, uint32_t(dataStart - start));
    s.Seek(start);
    put(fileHeader, sizeof fileHeader);
    if (!core) PutU32(header + 20, uint32_t(end - dataStart));
    s.Seek(headerPos);
    put(header, headerSize);
    s.Seek(end);
}

// ---------------------------------------------------------------------------------------------------
// The format's record

namespace {

void ReadBmpFile(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr, std::unique_ptr<TImgMask>& mask,
                 const TReadOptions& options) {
    // A header-only read may look at the whole stream; a load trusts the file's own size field.
    const int64_t size = options.ParamsOnly ? s.Size() : 0;
    BmpRead(s, bmp, size, !p.BmpHandleTransparency, mask, false, options.ParamsOnly, pr, p);
}

void WriteBmpFile(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr) {
    BmpWrite(s, bmp, p, p.BmpHandleTransparency, pr);
}

bool IsBmp(const uint8_t* head, size_t size) { return size >= 2 && head[0] == 'B' && head[1] == 'M'; }

}  // namespace

const TImgFileFormat kBmpFormat{iftBMP,       "Windows Bitmap", "BMP;DIB;RLE", "BMP;DIB;RLE", fmfRead | fmfWrite,
                                ReadBmpFile, WriteBmpFile,     IsBmp};

}  // namespace tvx
