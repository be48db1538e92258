// Targa: colour-mapped, true-colour and grey images, raw or run-length coded, with the 2.0 footer and
// extension area (author, comments, date, job, software).
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/img_mask.h"
#include "image/pixel_format.h"
#include "image/quantize/quantizer.h"
#include "io/img_io.h"
#include "io/formats/tga_params.h"

namespace tvx {

namespace {

constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
constexpr char kSignature[18] = "TRUEVISION-XFILE.";  // with its closing NUL: 18 bytes

enum TgaType { tgaMapped = 1, tgaTrue = 2, tgaGrey = 3 };

struct TgaHeader {
    int idLength = 0, mapType = 0, imageType = 0;
    int mapFirst = 0, mapLength = 0, mapBits = 0;
    int width = 0, height = 0, depth = 0, descriptor = 0;
    int Kind() const { return imageType & 7; }
    bool Rle() const { return imageType & 8; }
    int PixelBytes() const { return (depth + 7) / 8; }
    bool TopDown() const { return descriptor & 0x20; }
    bool RightToLeft() const { return descriptor & 0x10; }
};

TgaHeader ParseHeader(const uint8_t* b) {
    ByteCursor c(b, kHeaderSize);
    TgaHeader h;
    h.idLength = c.U8();
    h.mapType = c.U8();
    h.imageType = c.U8();
    h.mapFirst = c.U16LE();
    h.mapLength = c.U16LE();
    h.mapBits = c.U8();
    c.Skip(4);  // origin on the screen
    h.width = c.U16LE();
    h.height = c.U16LE();
    h.depth = c.U8();
    h.descriptor = c.U8();
    return h;
}

// Refuses what no row decoder reads; the reason names the field.
bool CheckHeader(const TgaHeader& h, const ProgressRec& progress) {
    const int kind = h.Kind();
    if ((h.imageType & ~8) < 1 || (h.imageType & ~8) > 3) {
        progress.Fail("TGA image type " + std::to_string(h.imageType) + " is not supported (1, 2, 3, 9, 10, 11)");
        return false;
    }
    if (h.mapType > 1) {
        progress.Fail("TGA colour map type " + std::to_string(h.mapType) + " is not supported");
        return false;
    }
    if (h.mapType == 1 && h.mapLength > 0 && h.mapBits != 15 && h.mapBits != 16 && h.mapBits != 24 && h.mapBits != 32 &&
        kind == tgaMapped) {
        progress.Fail("TGA colour map entries of " + std::to_string(h.mapBits) + " bits are not supported");
        return false;
    }
    bool depthOk = false;
    switch (kind) {
        case tgaMapped:
            if (h.mapType != 1 || h.mapLength == 0) {
                progress.Fail("colour-mapped TGA without a colour map");
                return false;
            }
            depthOk = h.depth == 8 || h.depth == 16;
            break;
        case tgaTrue: depthOk = h.depth == 15 || h.depth == 16 || h.depth == 24 || h.depth == 32; break;
        default: depthOk = h.depth == 8 || h.depth == 16 || (h.depth == 1 && !h.Rle()); break;
    }
    if (!depthOk) {
        progress.Fail("TGA image type " + std::to_string(h.imageType) + " with " + std::to_string(h.depth) +
                      "-bit pixels is not supported");
        return false;
    }
    if (h.width == 0 || h.height == 0) {
        progress.Fail("TGA image of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                      " pixels has no area");
        return false;
    }
    return true;
}

// A NUL-ended text field (or the whole field when it has no NUL), trailing blanks dropped.
std::string FieldText(const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len]) ++len;
    while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t')) --len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// The extension area, found through the 2.0 footer at the end of the stream. Its date is taken only
// when every field is in range.
void ReadExtensionArea(TStream& s, int64_t start, int64_t end, TImgIOParams& params) {
    if (end - start < kHeaderSize + kFooterSize) return;
    uint8_t footer[kFooterSize];
    s.Seek(end - kFooterSize);
    if (s.Read(footer, kFooterSize) != kFooterSize || std::memcmp(footer + 8, kSignature, 18) != 0) return;
    const int64_t offset = ByteCursor(footer, 4).U32LE();
    if (offset < kHeaderSize || start + offset + kExtensionSize > end - kFooterSize) return;
    uint8_t ext[kExtensionSize];
    s.Seek(start + offset);
    if (s.Read(ext, kExtensionSize) != kExtensionSize) return;
    if (ByteCursor(ext, 2).U16LE() < kExtensionSize) return;
    params.Group<TTgaParams>().TGA_Author = FieldText(ext + 2, 41);
    // Four lines of 80 characters; the empty ones after the last with text are dropped.
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(FieldText(ext + 43 + 81 * i, 81));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string comments;
    for (size_t i = 0; i < lines.size(); ++i) comments += (i ? "\n" : "") + lines[i];
    params.Group<TTgaParams>().TgaComments = comments;
    ByteCursor d(ext + 367, 12);
    TTgaDate date;
    date.Month = d.U16LE();
    date.Day = d.U16LE();
    date.Year = d.U16LE();
    date.Hour = d.U16LE();
    date.Minute = d.U16LE();
    date.Second = d.U16LE();
    if (date.Year >= 1 && date.Year <= 2499 && date.Month >= 1 && date.Month <= 12 && date.Day >= 1 &&
        date.Day <= 31 && date.Hour < 24 && date.Minute < 60 && date.Second < 60)
        params.Group<TTgaParams>().TgaDate = date;
    params.Group<TTgaParams>().TgaJobName = FieldText(ext + 379, 41);
    params.Group<TTgaParams>().TgaSoftware = FieldText(ext + 426, 41);
}

void SetDepthFields(const TgaHeader& h, TImgIOParams& params) {
    params.Width = h.width;
    params.Height = h.height;
    switch (h.Kind() == tgaMapped ? 8 : h.depth) {
        case 1: params.BitsPerSample = 1, params.SamplesPerPixel = 1; break;
        case 8: params.BitsPerSample = 8, params.SamplesPerPixel = 1; break;
        case 15: case 16:
            if (h.Kind() == tgaGrey)
                params.BitsPerSample = 8, params.SamplesPerPixel = 2;  // grey and alpha
            else
                params.BitsPerSample = 5, params.SamplesPerPixel = 3;
            break;
        case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
        default: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
    }
    params.DpiX = params.DpiY = 300;
}

// A 5-bit field scaled to 8 bits by bit replication: 31 is 255 (times 8 would stop at 248).
constexpr uint8_t Expand5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }

// 15- and 16-bit colours.
TRGB From555(uint32_t p) { return TRGB{Expand5(p & 31), Expand5((p >> 5) & 31), Expand5((p >> 10) & 31)}; }

struct TgaMap {
    std::vector<TRGB> colours;
    std::vector<uint8_t> alpha;  // 32-bit entries only
};

TgaMap ParseMap(const TgaHeader& h, const std::vector<uint8_t>& raw) {
    TgaMap m;
    const int eb = (h.mapBits + 7) / 8;
    m.colours.resize(size_t(h.mapLength));
    if (h.mapBits == 32) m.alpha.resize(size_t(h.mapLength));
    for (int i = 0; i < h.mapLength; ++i) {
        const uint8_t* e = raw.data() + size_t(i) * size_t(eb);
        if (eb == 2)
            m.colours[size_t(i)] = From555(uint32_t(e[0] | e[1] << 8));
        else if (eb >= 3)
            m.colours[size_t(i)] = TRGB{e[0], e[1], e[2]};
        if (eb == 4) m.alpha[size_t(i)] = e[3];
    }
    return m;
}

// The file's pixels, one after another, from raw or run-length coded data; runs may cross rows.
struct PixelSource {
    ByteCursor c;
    int bytes;
    bool rle;
    int left = 0;  // pixels left in the current packet
    bool run = false;
    uint8_t value[4] = {};

    // Fills n pixels; returns how many the data delivered.
    int64_t Take(uint8_t* out, int64_t n) {
        if (!rle) {
            const int64_t avail = std::min<int64_t>(n, int64_t(c.Left()) / bytes);
            c.Bytes(out, size_t(avail * bytes));
            return avail;
        }
        int64_t done = 0;
        while (done < n) {
            if (left == 0) {
                if (!c.Has(1)) break;
                const uint8_t p = c.U8();
                left = (p & 127) + 1;
                run = p & 128;
                if (run) {
                    if (!c.Has(size_t(bytes))) {
                        left = 0;
                        break;
                    }
                    c.Bytes(value, size_t(bytes));
                }
            }
            const int64_t k = std::min<int64_t>(left, n - done);
            if (run) {
                for (int64_t i = 0; i < k; ++i) std::memcpy(out + (done + i) * bytes, value, size_t(bytes));
            } else {
                const int64_t avail = std::min<int64_t>(k, int64_t(c.Left()) / bytes);
                c.Bytes(out + done * bytes, size_t(avail * bytes));
                if (avail < k) {
                    done += avail;
                    left = 0;
                    break;
                }
            }
            done += k;
            left -= int(k);
        }
        return done;
    }
};

// The first `delivered` pixels of a file row (row) into the container's row d and the alpha row a
// (or nullptr). False when an alpha value other than 0 was stored.
bool ConvertRow(const TgaHeader& h, const TgaMap& map, const uint8_t* row, int delivered, uint8_t* d, uint8_t* a) {
    bool allZero = true;
    const int w = h.width;
    const bool oneBit = h.depth == 1;
    const int bytes = h.PixelBytes();
    const int count = int(map.colours.size());
    for (int i = 0; i < delivered; ++i) {
        const int x = h.RightToLeft() ? w - 1 - i : i;
        if (oneBit) {
            if (row[size_t(i >> 3)] & (0x80 >> (i & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
            continue;
        }
        const uint8_t* p = row + size_t(i) * size_t(bytes);
        TRGB c;
        int av = -1;
        switch (h.Kind()) {
            case tgaMapped: {
                const int idx = (bytes == 1 ? p[0] : p[0] | p[1] << 8) - h.mapFirst;
                if (idx >= 0 && idx < count) {
                    c = map.colours[size_t(idx)];
                    if (!map.alpha.empty()) av = map.alpha[size_t(idx)];
                } else if (!map.alpha.empty()) {
                    av = 255;
                }
                break;
            }
            case tgaTrue:
                if (bytes == 2)
                    c = From555(uint32_t(p[0] | p[1] << 8));
                else
                    c = TRGB{p[0], p[1], p[2]};
                if (bytes == 4) av = p[3];
                break;
            default:
                c = TRGB{p[0], p[0], p[0]};
                if (bytes == 2) av = p[1];
                break;
        }
        std::memcpy(d + 3 * x, &c, 3);
        if (a && av >= 0) {
            a[x] = uint8_t(av);
            allZero = allZero && av == 0;
        }
    }
    return allZero;
}

bool HasAlpha(const TgaHeader& h, const TgaMap& map) {
    return (h.Kind() == tgaTrue && h.depth == 32) || (h.Kind() == tgaGrey && h.depth == 16) ||
           (h.Kind() == tgaMapped && !map.alpha.empty());
}

void DecodeRows(const TgaHeader& h, const TgaMap& map, PixelSource& src, TImgBitmap& bmp,
                std::unique_ptr<TImgMask>& mask, const ProgressRec& progress) {
    const int w = h.width, ht = h.height;
    const bool oneBit = h.depth == 1;
    bmp.Allocate(w, ht, oneBit ? px1g : px24RGB);
    for (int y = 0; y < ht; ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLength()));
    std::unique_ptr<TImgMask> alpha;
    if (HasAlpha(h, map)) {
        alpha = std::make_unique<TImgMask>(w, ht, 8);
        alpha->Fill(255);
    }
    bool allZero = true;
    const int64_t rowPixels = oneBit ? (int64_t(w) + 7) / 8 : w;  // 1-bit rows are read as bytes
    std::vector<uint8_t> row(size_t(rowPixels * h.PixelBytes()));
    int endedIn = 0;  // the row (from 1) in which the data ran out
    for (int k = 0; k < ht; ++k) {
        progress.Report(int(int64_t(k) * 100 / ht));
        if (progress.Aborted()) break;
        std::fill(row.begin(), row.end(), 0);
        const int64_t got = src.Take(row.data(), rowPixels);
        if (got == 0) {
            endedIn = k + 1;
            break;
        }
        const int y = h.TopDown() ? k : ht - 1 - k;
        // Only the pixels delivered: the rest of a row the data does not complete stays zero.
        const int delivered = int(std::min<int64_t>(w, oneBit ? got * 8 : got));
        if (!ConvertRow(h, map, row.data(), delivered, bmp.Scanline(y), alpha ? alpha->RowAddress(y) : nullptr))
            allZero = false;
        if (got < rowPixels) {
            endedIn = k + 1;
            break;
        }
    }
    if (endedIn && !progress.Aborted())
        progress.Damaged("the pixel data ends in row " + std::to_string(endedIn) + " of " + std::to_string(ht));
    if (alpha) {
        alpha->RecomputeFull();
        // An alpha of 0 everywhere, in a file whose descriptor claims no alpha bits, is a writer that
        // left the byte unset: the picture is opaque.
        const bool unset = allZero && (h.descriptor & 15) == 0;
        if (!alpha->Full() && !unset) mask = std::move(alpha);
    }
}

void ReadTga(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
             std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
    mask.reset();
    const int64_t start = s.Position();
    const int64_t end = s.Size();
    uint8_t hb[kHeaderSize];
    if (s.Read(hb, kHeaderSize) != kHeaderSize) {
        progress.Fail("not a TGA file (the header is cut short)");
        return;
    }
    const TgaHeader h = ParseHeader(hb);
    if (!CheckHeader(h, progress)) return;

    std::vector<uint8_t> id(size_t(h.idLength));
    if (h.idLength && s.Read(id.data(), h.idLength) != h.idLength) {
        progress.Fail("TGA image identification field runs past the end of the file");
        return;
    }
    const int64_t mapBytes = h.mapType == 1 ? int64_t(h.mapLength) * ((h.mapBits + 7) / 8) : 0;
    if (s.Position() + mapBytes > end) {
        progress.Fail("TGA colour map of " + std::to_string(h.mapLength) + " entries runs past the end of the file");
        return;
    }
    std::vector<uint8_t> rawMap(static_cast<size_t>(mapBytes));
    if (mapBytes) s.Read(rawMap.data(), mapBytes);
    const int64_t dataPos = s.Position();
    TgaMap map;
    if (h.Kind() == tgaMapped) map = ParseMap(h, rawMap);

    SetDepthFields(h, params);
    params.ColorMap.clear();
    for (size_t i = 0; i < map.colours.size() && i < 256; ++i) params.ColorMap.push_back(map.colours[i]);
    params.Group<TTgaParams>().TGA_Descriptor = FieldText(id.data(), id.size());
    ReadExtensionArea(s, start, end, params);
    s.Seek(dataPos);
    if (options.ParamsOnly) return;
    if (!CheckImageSize(h.width, h.height, progress)) return;

    const int64_t have = std::max<int64_t>(0, end - dataPos);
    const int bytes = h.PixelBytes();
    const int64_t rowUnits = h.depth == 1 ? (int64_t(h.width) + 7) / 8 : h.width;
    const int64_t units = rowUnits * h.height;
    // Run-length data fills at best 128 pixels with a packet of one pixel and its count byte.
    const int64_t need = h.Rle() ? (units + 127) / 128 * (1 + bytes) : units * bytes;
    if (!CheckDataCanFill(h.width, h.height, need, have, progress, [&] {
            return "the file holds " + std::to_string(have) + " bytes of pixel data, too few for a " +
                   std::to_string(h.width) + " x " + std::to_string(h.height) + " image";
        }))
        return;
    if (!CheckDecodeBytes(have + DecodedImageBytes(h.width, h.height), progress)) return;
    std::vector<uint8_t> data(static_cast<size_t>(have));
    data.resize(size_t(have ? std::max<int64_t>(0, s.Read(data.data(), have)) : 0));
    progress.per = 100.0 / h.height;
    PixelSource src{ByteCursor(data.data(), data.size()), bytes, h.Rle()};
    DecodeRows(h, map, src, bmp, mask, progress);
}

// ---------------------------------------------------------------------------------------------------
// Writing

// Every write is checked: a stream that takes fewer bytes sets Aborting, which stops the row loop.
struct TgaSink {
    TStream& s;
    const ProgressRec& progress;
    void Put(const std::vector<uint8_t>& b) const { Put(b.data(), int64_t(b.size())); }
    void Put(const void* p, int64_t n) const {
        if (n <= 0 || progress.Aborted()) return;
        if (s.Write(p, n) != n)
            progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
    }
};

// Packets of at most 128 pixels within one row: a run wherever two or more pixels repeat, the pixels
// between runs as raw packets.
void EncodeRleRow(const uint8_t* px, int w, int bytes, std::vector<uint8_t>& out) {
    auto same = [&](int a, int b) { return std::memcmp(px + a * bytes, px + b * bytes, size_t(bytes)) == 0; };
    int x = 0;
    while (x < w) {
        int run = 1;
        while (x + run < w && run < 128 && same(x, x + run)) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), px + x * bytes, px + (x + 1) * bytes);
            x += run;
            continue;
        }
        int n = 1;
        while (x + n < w && n < 128 && !(x + n + 1 < w && same(x + n, x + n + 1))) ++n;
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), px + x * bytes, px + (x + n) * bytes);
        x += n;
    }
}

void PutText(std::vector<uint8_t>& out, const std::string& text, size_t field) {
    const size_t n = std::min(text.size(), field - 1);  // the field keeps its closing NUL
    out.insert(out.end(), text.begin(), text.begin() + long(n));
    out.insert(out.end(), field - n, 0);
}

std::vector<uint8_t> ExtensionArea(const TImgIOParams& params, bool alpha) {
    std::vector<uint8_t> e;
    ByteWriter b(e);
    b.U16LE(kExtensionSize);
    PutText(e, params.Group<TTgaParams>().TGA_Author, 41);
    // Up to four lines of comments; a fifth and later lines have no room.
    std::vector<std::string> lines(4);
    size_t from = 0;
    for (std::string& line : lines) {
        if (from > params.Group<TTgaParams>().TgaComments.size()) break;
        const size_t to = std::min(params.Group<TTgaParams>().TgaComments.find('\n', from), params.Group<TTgaParams>().TgaComments.size());
        line = params.Group<TTgaParams>().TgaComments.substr(from, to - from);
        from = to + 1;
    }
    for (const std::string& line : lines) PutText(e, line, 81);
    const TTgaDate& d = params.Group<TTgaParams>().TgaDate;
    for (int32_t v : {d.Month, d.Day, d.Year, d.Hour, d.Minute, d.Second}) b.U16LE(uint32_t(d.IsSet() ? v : 0));
    PutText(e, params.Group<TTgaParams>().TgaJobName, 41);
    b.Zeros(6);  // job time
    PutText(e, params.Group<TTgaParams>().TgaSoftware, 41);
    b.U16LE(0);  // software version
    b.U8(' ');
    b.Zeros(4 + 4 + 4 + 4 + 4 + 4);  // key colour, aspect ratio, gamma, offsets of colour table, stamp, scan lines
    b.U8(alpha ? 3 : 0);             // attributes: 3 = the alpha channel holds real alpha
    return e;
}

enum class TgaOut { Grey, Mapped, Rgb, Rgba };

// The depth follows the last load the way the BMP writer's does: one sample (or 1 and 4 bits) gives
// 8 bits, grey when the image is grey and colour-mapped otherwise; more samples give 24 bits, or 32
// when the image has an alpha channel.
TgaOut ChooseOutput(const TImgBitmap& bmp, const TImgIOParams& params) {
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4 || params.SamplesPerPixel == 1) {
        const TPixelFormat f = bmp.PixelFormat();
        return f == px1g || f == px8g || f == px16g || f == px32f ? TgaOut::Grey : TgaOut::Mapped;
    }
    return bmp.HasAlphaChannel() ? TgaOut::Rgba : TgaOut::Rgb;
}

// What a save writes: the output kind and, for a colour-mapped file, its palette and the quantizer
// that picks each pixel's entry.
struct TgaPlan {
    TgaOut kind = TgaOut::Rgb;
    std::vector<TRGB> palette;
    std::unique_ptr<TImgQuantizer> quant;
    int Bytes() const { return kind == TgaOut::Rgba ? 4 : kind == TgaOut::Rgb ? 3 : 1; }
};

// A colour image asked for at 8 bits is written grey when its colours are all grey.
TgaPlan PlanOutput(const TImgBitmap& bmp, const TImgBitmap& src24, const TImgIOParams& params) {
    TgaPlan plan;
    plan.kind = ChooseOutput(bmp, params);
    if (plan.kind == TgaOut::Mapped) {
        plan.palette.assign(256, TRGB{});
        plan.quant = std::make_unique<TImgQuantizer>(bmp.PixelFormat() == px8p ? bmp : src24, plan.palette.data(), 256);
        if (plan.quant->UsedWay() == TImgQuantizer::Way::Grey) {
            plan.kind = TgaOut::Grey;
            plan.palette.clear();
        }
    }
    return plan;
}

// The 18-byte header, the identification field and the colour map (rows from the bottom).
std::vector<uint8_t> TgaFileHeader(const TgaPlan& plan, int w, int h, const TImgIOParams& params) {
    const TgaOut kind = plan.kind;
    const int type = (kind == TgaOut::Mapped ? tgaMapped : kind == TgaOut::Grey ? tgaGrey : tgaTrue) +
                     (params.Group<TTgaParams>().TgaRle ? 8 : 0);
    std::vector<uint8_t> header;
    ByteWriter b(header);
    const std::string id = params.Group<TTgaParams>().TGA_Descriptor.substr(0, 255);
    b.U8(uint32_t(id.size()));
    b.U8(kind == TgaOut::Mapped ? 1 : 0);
    b.U8(uint32_t(type));
    b.U16LE(0);                                        // first colour map entry
    b.U16LE(kind == TgaOut::Mapped ? 256 : 0);         // colour map length
    b.U8(kind == TgaOut::Mapped ? 24 : 0);             // bits per colour map entry
    b.U16LE(0);                                        // origin on the screen
    b.U16LE(0);
    b.U16LE(uint32_t(w));
    b.U16LE(uint32_t(h));
    b.U8(uint32_t(plan.Bytes() * 8));
    b.U8(kind == TgaOut::Rgba ? 8 : 0);  // alpha bits; origin bottom left: rows from the bottom
    b.Bytes(id.data(), id.size());
    for (const TRGB& c : plan.palette) b.Bytes(&c, 3);  // blue, green, red: the container's own order
    return header;
}

// Maps colours to palette entries, asking the quantizer once per run of equal colours.
struct EntryOf {
    TImgQuantizer* quant;
    TRGB last{};
    int lastIdx = -1;
    uint8_t operator()(TRGB c) {
        if (lastIdx < 0 || c != last) {
            last = c;
            lastIdx = std::clamp(quant->MapColor(last), 0, 255);
        }
        return uint8_t(lastIdx);
    }
};

// One row of px24RGB pixels (and alpha a, or nullptr) as the file stores it.
void MakeRow(TgaOut kind, int bytes, const TRGB* px, const uint8_t* a, int w, EntryOf& entry, uint8_t* row) {
    for (int x = 0; x < w; ++x) {
        uint8_t* d = row + size_t(x) * size_t(bytes);
        switch (kind) {
            case TgaOut::Grey: d[0] = uint8_t(GrayOf(px[x])); break;
            case TgaOut::Mapped: d[0] = entry(px[x]); break;
            default:
                std::memcpy(d, &px[x], 3);
                if (bytes == 4) d[3] = a ? a[x] : 255;
                break;
        }
    }
}

// The rows from the bottom, raw or run-length coded.
void WriteRows(const TgaSink& out, const TgaPlan& plan, const TImgBitmap& src, const TImgBitmap* alpha, bool rle,
               const ProgressRec& progress) {
    const int w = src.Width(), h = src.Height(), bytes = plan.Bytes();
    std::vector<uint8_t> row(size_t(w) * size_t(bytes));
    std::vector<uint8_t> coded;
    EntryOf entry{plan.quant.get()};
    for (int y = h - 1; y >= 0; --y) {
        progress.Report(int(int64_t(h - 1 - y) * 100 / h));
        if (progress.Aborted()) break;
        const TRGB* px = reinterpret_cast<const TRGB*>(src.Scanline(y));
        MakeRow(plan.kind, bytes, px, alpha ? alpha->Scanline(y) : nullptr, w, entry, row.data());
        if (rle) {
            coded.clear();
            EncodeRleRow(row.data(), w, bytes, coded);
            out.Put(coded);
        } else {
            out.Put(row);
        }
    }
}

void WriteTga(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    if (bmp.IsEmpty()) {
        progress.Fail("an empty image cannot be written as a TGA");
        return;
    }
    const int w = bmp.Width(), h = bmp.Height();
    if (w > 65535 || h > 65535) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large for a TGA file (65535 at most each way)");
        return;
    }
    const TWorkingImage src(bmp, px24RGB);
    const TgaPlan plan = PlanOutput(bmp, *src, params);
    const TImgBitmap* alpha = plan.kind == TgaOut::Rgba ? bmp.AlphaChannelIfAny() : nullptr;

    const TgaSink out{s, progress};
    const int64_t start = s.Position();
    out.Put(TgaFileHeader(plan, w, h, params));
    if (plan.kind == TgaOut::Mapped) params.ColorMap = plan.palette;
    WriteRows(out, plan, *src, alpha, params.Group<TTgaParams>().TgaRle, progress);
    if (progress.Aborted()) return;
    const int64_t extOffset = s.Position() - start;
    out.Put(ExtensionArea(params, plan.kind == TgaOut::Rgba));
    std::vector<uint8_t> footer;
    ByteWriter f(footer);
    f.U32LE(uint32_t(extOffset));
    f.U32LE(0);  // no developer directory
    f.Bytes(kSignature, 18);
    out.Put(footer);
}

bool IsTgaHeader(TSniff& p) {
    if (!p.Holds(18)) return false;
    const uint8_t type = p.At(2), depth = p.At(16);
    const bool typeOk = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
    const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    return typeOk && depthOk && p.At(1) < 2 && p.U16LE(12) != 0 && p.U16LE(14) != 0;
}

void StripTga(TImgIOParams& p, unsigned what) {
    if (!(what & msAll)) return;
    p.Group<TTgaParams>().TGA_Descriptor.clear();
    p.Group<TTgaParams>().TGA_Author.clear();
    p.Group<TTgaParams>().ResetInfo();
}

}  // namespace

// ".win" saves as Targa but is not read as one.
const TImgFileFormat kTgaFormat{.FileType = iftTGA,
                                .FullName = "Targa Bitmap",
                                .Extensions = "TGA;TARGA;VDA;ICB;VST;PIX",
                                .SaveExtensions = "TGA;TARGA;VDA;ICB;VST;WIN;PIX",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadTga,
                                .Write = WriteTga,
                                .Sniff = IsTgaHeader,
                                .ShortName = "TGA",
                                .StripMetadata = StripTga};

}  // namespace tvx
