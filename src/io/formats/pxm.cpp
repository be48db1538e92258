// Portable anymaps: bitmaps, greymaps and pixmaps in their plain (P1, P2, P3) and raw (P4, P5, P6) forms,
// and arbitrary maps (P7) with grey, colour, black-and-white and alpha tuples. The file is held whole
// while it is read: its header is a run of tokens with comments between them, and the plain forms are
// nothing but tokens.
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "io/img_io.h"
#include "io/formats/pxm_params.h"

namespace tvx {

namespace {

// Comments kept from one file: a file of nothing but "#" lines must not cost many times its size.
constexpr size_t kMaxComments = 1000;
constexpr size_t kMaxCommentLength = 4096;
constexpr uint32_t kMaxDimension = 0x7FFFFFFF;

bool IsAlnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trimmed(const uint8_t* p, size_t n) {
    size_t a = 0, b = n;
    while (a < b && IsBlank(p[a])) ++a;
    while (b > a && IsBlank(p[b - 1])) --b;
    return std::string(reinterpret_cast<const char*>(p + a), std::min(b - a, kMaxCommentLength));
}

// The held file and a position in it.
struct PxmSource {
    const uint8_t* p;
    size_t n;
    std::vector<std::string>* comments;
    size_t pos = 0;

    // A "#" runs to the end of its line; its text goes to the comments.
    void Comment() {
        const size_t start = ++pos;
        while (pos < n && p[pos] != '\n' && p[pos] != '\r') ++pos;
        if (comments->size() < kMaxComments) comments->push_back(Trimmed(p + start, pos - start));
    }
    // Moves to the next letter or digit, taking comments on the way; false at the end of the data.
    bool SkipToToken() {
        while (pos < n) {
            if (p[pos] == '#') {
                Comment();
                continue;
            }
            if (IsAlnum(p[pos])) return true;
            ++pos;
        }
        return false;
    }
    // The next run of letters and digits (at most 64 of them kept).
    bool Token(std::string& t) {
        t.clear();
        if (!SkipToToken()) return false;
        while (pos < n && IsAlnum(p[pos])) {
            if (t.size() < 64) t.push_back(char(p[pos]));
            ++pos;
        }
        return true;
    }
    // The next token as a decimal number up to limit; false when it is missing, not a number or larger.
    bool Number(uint32_t limit, uint32_t& v) {
        if (!SkipToToken()) return false;
        uint64_t acc = 0;
        bool ok = true;
        while (pos < n && IsAlnum(p[pos])) {
            const uint8_t c = p[pos++];
            if (c < '0' || c > '9') {
                ok = false;
                continue;
            }
            acc = std::min<uint64_t>(acc * 10 + (c - '0'), uint64_t(limit) + 1);
        }
        if (!ok || acc > limit) return false;
        v = uint32_t(acc);
        return true;
    }
    // The rest of the line, trimmed (an arbitrary map's tuple type may hold "_").
    std::string RestOfLine() {
        const size_t start = pos;
        while (pos < n && p[pos] != '\n' && p[pos] != '\r') ++pos;
        return Trimmed(p + start, pos - start);
    }
    void SkipLine() {
        while (pos < n && p[pos] != '\n') ++pos;
        if (pos < n) ++pos;
    }
};

enum class PxmTuple { Bilevel, Grey, Colour };

struct PxmHeader {
    int kind = 0;  // the digit of the magic number
    uint32_t width = 0, height = 0;
    uint32_t maxval = 1;
    int depth = 1;  // samples per pixel in the file
    PxmTuple tuple = PxmTuple::Grey;
    bool alpha = false;
    bool plain = false;
    size_t dataStart = 0;
};

std::string KindName(int kind) { return "P" + std::to_string(kind); }

bool ReadDimension(PxmSource& src, const char* what, uint32_t& v, const PxmHeader& h,
                   const ProgressRec& progress) {
    if (!src.Number(kMaxDimension, v)) {
        progress.Fail(KindName(h.kind) + " file: the " + what + " is missing or not a number");
        return false;
    }
    if (v == 0) {
        progress.Fail(KindName(h.kind) + " file: the " + what + " is 0");
        return false;
    }
    return true;
}

bool ReadMaxval(PxmSource& src, PxmHeader& h, const ProgressRec& progress) {
    if (!src.Number(0xFFFFFFFF - 1, h.maxval)) {
        progress.Fail(KindName(h.kind) + " file: the maximum value is missing or not a number");
        return false;
    }
    if (h.maxval == 0 || h.maxval > 65535) {
        progress.Fail(KindName(h.kind) + " file: the maximum value " + std::to_string(h.maxval) +
                      " is outside 1..65535");
        return false;
    }
    return true;
}

// Header lines "WIDTH 3", "TUPLTYPE RGB_ALPHA" ... up to "ENDHDR"; the data starts on the next line.
bool ReadArbitraryHeader(PxmSource& src, PxmHeader& h, const ProgressRec& progress) {
    bool haveW = false, haveH = false, haveD = false, haveM = false;
    std::string tupleType, key;
    uint32_t depth = 0;
    for (;;) {
        if (!src.Token(key)) {
            progress.Fail("P7 file: the header has no ENDHDR line");
            return false;
        }
        if (key == "ENDHDR") {
            src.SkipLine();
            break;
        }
        if (key == "WIDTH") {
            if (!ReadDimension(src, "width", h.width, h, progress)) return false;
            haveW = true;
        } else if (key == "HEIGHT") {
            if (!ReadDimension(src, "height", h.height, h, progress)) return false;
            haveH = true;
        } else if (key == "DEPTH") {
            if (!src.Number(0xFFFF, depth) || depth < 1 || depth > 4) {
                progress.Fail("P7 file: the depth is not 1..4");
                return false;
            }
            haveD = true;
        } else if (key == "MAXVAL") {
            if (!ReadMaxval(src, h, progress)) return false;
            haveM = true;
        } else if (key == "TUPLTYPE") {
            tupleType = src.RestOfLine();
        } else {
            src.RestOfLine();  // a field of no use here
        }
    }
    if (!haveW || !haveH || !haveD || !haveM) {
        progress.Fail("P7 file: the header lacks one of WIDTH, HEIGHT, DEPTH and MAXVAL");
        return false;
    }
    h.depth = int(depth);
    h.alpha = depth == 2 || depth == 4;
    // The depth decides; the tuple type only tells black and white apart from grey.
    const bool bilevel = tupleType.rfind("BLACKANDWHITE", 0) == 0;
    if (depth >= 3)
        h.tuple = PxmTuple::Colour;
    else if (bilevel && !h.alpha && h.maxval == 1)
        h.tuple = PxmTuple::Bilevel;
    else
        h.tuple = PxmTuple::Grey;
    h.dataStart = src.pos;
    return true;
}

bool ReadHeader(PxmSource& src, PxmHeader& h, const ProgressRec& progress) {
    std::string magic;
    if (!src.Token(magic) || magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7') {
        progress.Fail("not a portable anymap (the file does not start with P1..P7)");
        return false;
    }
    h.kind = magic[1] - '0';
    if (h.kind == 7) return ReadArbitraryHeader(src, h, progress);
    h.plain = h.kind <= 3;
    if (!ReadDimension(src, "width", h.width, h, progress)) return false;
    if (!ReadDimension(src, "height", h.height, h, progress)) return false;
    if (h.kind != 1 && h.kind != 4) {
        if (!ReadMaxval(src, h, progress)) return false;
    }
    switch (h.kind) {
        case 1: case 4: h.tuple = PxmTuple::Bilevel; break;
        case 2: case 5: h.tuple = PxmTuple::Grey; break;
        default: h.tuple = PxmTuple::Colour, h.depth = 3; break;
    }
    // One whitespace byte ends the header of the raw forms.
    h.dataStart = std::min(src.pos + 1, src.n);
    if (h.plain) h.dataStart = src.pos;
    return true;
}

void SetParams(const PxmHeader& h, TImgIOParams& params) {
    params.Width = int32_t(h.width);
    params.Height = int32_t(h.height);
    // The plain forms always load as 8 bits; raw samples above 255 are 16-bit.
    params.BitsPerSample = h.tuple == PxmTuple::Bilevel ? 1 : (h.maxval > 255 && !h.plain) ? 16 : 8;
    params.SamplesPerPixel = h.depth;
    params.DpiX = params.DpiY = 300;
    params.ColorMap.clear();
}

// Bytes of one row of the raw forms.
int64_t RawRowBytes(const PxmHeader& h) {
    if (h.kind == 4) return (int64_t(h.width) + 7) / 8;
    return int64_t(h.width) * h.depth * (h.maxval > 255 ? 2 : 1);
}

// What a large image's data must at least hold: bytes of the raw rows, or one byte per sample of the
// plain forms (a sample is at least a digit).
bool DataCanFill(const PxmHeader& h, int64_t have, const ProgressRec& progress) {
    const int64_t need = h.plain ? int64_t(h.width) * h.height * h.depth : RawRowBytes(h) * h.height;
    return CheckDataCanFill(h.width, h.height, need, have, progress, [&] {
        return "the file holds " + std::to_string(have) + " of the " + std::to_string(need) +
               " bytes of pixel data a " + std::to_string(h.width) + " x " + std::to_string(h.height) + " image needs";
    });
}

// Samples to the container's depths. Values above maxval count as maxval.
struct SampleScale {
    uint32_t maxval;
    bool highByte;  // raw 16-bit samples up to 65535 keep their high byte
    uint8_t To8(uint32_t v) const {
        v = std::min(v, maxval);
        if (maxval == 255) return uint8_t(v);
        if (highByte) return uint8_t(v >> 8);
        return uint8_t(v * 255u / maxval);
    }
    uint16_t To16(uint32_t v) const {
        v = std::min(v, maxval);
        if (maxval == 65535) return uint16_t(v);
        return uint16_t((uint64_t(v) * 65535u + maxval / 2) / maxval);
    }
};

// The file's rows, one at a time, as samples (depth per pixel); a row the data does not complete is
// filled with zeros and ends the reading.
struct SampleRows {
    PxmSource& src;
    const PxmHeader& h;
    std::vector<uint32_t> row;
    bool ended = false;

    bool Next() {
        std::fill(row.begin(), row.end(), 0);
        if (ended) return false;
        return h.plain ? NextPlain() : NextRaw();
    }
    bool NextRaw() {
        const size_t count = row.size();
        const bool wide = h.maxval > 255;
        const size_t bytes = count * (wide ? 2 : 1);
        const size_t avail = std::min(bytes, src.n - std::min(src.pos, src.n));
        const uint8_t* d = src.p + src.pos;
        const size_t whole = wide ? avail / 2 : avail;
        for (size_t i = 0; i < whole; ++i) row[i] = wide ? uint32_t(d[2 * i] << 8 | d[2 * i + 1]) : d[i];
        src.pos += avail;
        if (avail < bytes) ended = true;
        return !ended;
    }
    bool NextPlain() {
        uint32_t v = 0;
        for (uint32_t& s : row) {
            if (!src.Number(0xFFFFFFFE, v)) {
                ended = true;
                return false;
            }
            s = v;
        }
        return true;
    }
};

// P1: "0" is white and "1" black; everything else between the digits is skipped.
bool PlainBitsRow(PxmSource& src, int w, uint8_t* d) {
    for (int x = 0; x < w; ++x) {
        while (src.pos < src.n && src.p[src.pos] != '0' && src.p[src.pos] != '1') {
            if (src.p[src.pos] == '#')
                src.Comment();
            else
                ++src.pos;
        }
        if (src.pos >= src.n) return false;
        if (src.p[src.pos++] == '0') d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return true;
}

// P4: a set bit is black, the container's is white.
bool RawBitsRow(PxmSource& src, int w, uint8_t* d) {
    const size_t bytes = (size_t(w) + 7) / 8;
    const size_t avail = std::min(bytes, src.n - std::min(src.pos, src.n));
    for (size_t i = 0; i < avail; ++i) d[i] = uint8_t(~src.p[src.pos + i]);
    src.pos += avail;
    return avail == bytes;
}

void Decode(PxmSource& src, const PxmHeader& h, bool native, TImgBitmap& bmp, std::unique_ptr<TImgMask>& mask,
            const ProgressRec& progress) {
    const int w = int(h.width), ht = int(h.height);
    const bool wide = native && h.maxval > 255 && !h.plain && h.tuple != PxmTuple::Bilevel;
    TPixelFormat format = px24RGB;
    if (h.tuple == PxmTuple::Bilevel)
        format = px1g;
    else if (wide)
        format = h.tuple == PxmTuple::Colour ? pxRGB48 : px16g;
    bmp.Allocate(w, ht, format);
    for (int y = 0; y < ht; ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLength()));
    std::unique_ptr<TImgMask> alpha;
    if (h.alpha) {
        alpha = std::make_unique<TImgMask>(w, ht, 8);
        alpha->Fill(255);
    }
    src.pos = h.dataStart;
    const SampleScale scale{h.maxval, !h.plain && h.maxval == 65535};
    SampleRows rows{src, h, std::vector<uint32_t>(size_t(w) * size_t(h.depth)), false};
    const int colours = h.alpha ? h.depth - 1 : h.depth;

    int y = 0;
    for (; y < ht; ++y) {
        progress.Report(int(int64_t(y) * 100 / ht));
        if (progress.Aborted()) break;
        uint8_t* d = bmp.Scanline(y);
        bool whole;
        if (h.kind == 1) {
            whole = PlainBitsRow(src, w, d);
        } else if (h.kind == 4) {
            whole = RawBitsRow(src, w, d);
        } else {
            whole = rows.Next();
            const uint32_t* s = rows.row.data();
            for (int x = 0; x < w; ++x, s += h.depth) {
                if (format == px1g) {
                    if (s[0] != 0) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
                } else if (format == px24RGB) {
                    const uint8_t r = scale.To8(s[0]);
                    const uint8_t g = colours == 3 ? scale.To8(s[1]) : r;
                    const uint8_t b = colours == 3 ? scale.To8(s[2]) : r;
                    d[3 * x] = b, d[3 * x + 1] = g, d[3 * x + 2] = r;
                } else if (format == px16g) {
                    const uint16_t v = scale.To16(s[0]);
                    std::memcpy(d + 2 * x, &v, 2);
                } else {
                    const TRGB48 c{scale.To16(s[0]), scale.To16(s[1]), scale.To16(s[2])};
                    std::memcpy(d + 6 * x, &c, 6);
                }
                if (alpha) alpha->RowAddress(y)[x] = SampleScale{h.maxval, false}.To8(s[colours]);
            }
        }
        if (!whole) {
            // The samples delivered before the end stay; the rest of the image is zero.
            progress.Damaged("the pixel data ends in row " + std::to_string(y + 1) + " of " + std::to_string(ht));
            break;
        }
    }
    if (alpha) {
        alpha->RecomputeFull();
        if (!alpha->Full()) mask = std::move(alpha);
    }
}

void PxmRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress, std::unique_ptr<TImgMask>& mask,
             const TReadRequest& options) {
    mask.reset();
    const int64_t size = std::max<int64_t>(0, s.Size() - s.Position());
    if (!CheckDecodeBytes(size, progress)) return;
    std::vector<uint8_t> file(static_cast<size_t>(size));
    const int64_t got = size ? std::max<int64_t>(0, s.Read(file.data(), size)) : 0;
    file.resize(size_t(got));

    PxmSource src{file.data(), file.size(), &params.PxmComments};
    PxmHeader h;
    if (!ReadHeader(src, h, progress)) return;
    SetParams(h, params);
    if (options.ParamsOnly) return;
    if (!CheckImageSize(h.width, h.height, progress)) return;
    if (!DataCanFill(h, int64_t(file.size() - std::min(h.dataStart, file.size())), progress)) return;
    if (!CheckDecodeBytes(int64_t(file.size()) + DecodedImageBytes(h.width, h.height), progress)) return;
    progress.per = 100.0 / h.height;
    Decode(src, h, params.IsNativePixelFormat, bmp, mask, progress);
}

// ---------------------------------------------------------------------------------------------------
// Writing

enum class PxmOut { Bits, Grey, Colour, Arbitrary };

// The name saved to decides for .pbm, .pgm and .ppm; any other name (.pxm, or none on a stream) writes
// what the last load found: one bit, one sample, or colour, and an arbitrary map where there is alpha
// to keep.
PxmOut ChooseOutput(const TImgBitmap& bmp, const TImgIOParams& params) {
    const std::string ext = FileExtensionOf(params.FileName);
    if (ext == ".pbm") return PxmOut::Bits;
    if (ext == ".pgm") return PxmOut::Grey;
    if (ext == ".ppm") return PxmOut::Colour;
    if (bmp.HasAlphaChannel()) return PxmOut::Arbitrary;
    if (params.BitsPerSample == 1 && params.SamplesPerPixel == 1) return PxmOut::Bits;
    if (params.SamplesPerPixel <= 2) return PxmOut::Grey;
    return PxmOut::Colour;
}

// Every write is checked: a stream that takes fewer bytes sets Aborting, which stops the row loop.
struct PxmSink {
    TStream& s;
    const ProgressRec& progress;
    void Put(const std::string& text) const { Put(text.data(), int64_t(text.size())); }
    void Put(const void* p, int64_t n) const {
        if (n <= 0 || progress.Aborted()) return;
        if (s.Write(p, n) != n)
            progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
    }
};

// Plain samples as decimal numbers, lines kept under 70 characters.
struct PlainLine {
    std::string out;
    size_t lineStart = 0;
    void Number(uint32_t v) {
        const std::string t = std::to_string(v);
        if (out.size() - lineStart + t.size() + 1 > 70) {
            out.push_back('\n');
            lineStart = out.size();
        } else if (out.size() > lineStart) {
            out.push_back(' ');
        }
        out += t;
    }
    void EndRow() {
        out.push_back('\n');
        lineStart = out.size();
    }
};

std::string CommentLines(const std::vector<std::string>& comments) {
    std::string out;
    for (std::string c : comments) {
        std::replace(c.begin(), c.end(), '\n', ' ');
        std::replace(c.begin(), c.end(), '\r', ' ');
        out += c.empty() ? "#\n" : "# " + c + "\n";
    }
    return out;
}

template <class Fn>
void EachRow(const ProgressRec& progress, int h, Fn&& fn) {
    for (int y = 0; y < h; ++y) {
        progress.Report(int(int64_t(y) * 100 / std::max(1, h)));
        if (progress.Aborted()) break;
        fn(y);
    }
}

void WriteBits(const PxmSink& out, const TImgBitmap& bmp, bool plain, const std::string& comments) {
    TRGB dark, light;
    const TWorkingImage src = TWorkingImage::OneBit(bmp, dark, light);
    const int w = bmp.Width();
    out.Put(std::string(plain ? "P1\n" : "P4\n") + comments + std::to_string(w) + " " + std::to_string(bmp.Height()) +
            "\n");
    const size_t bytes = (size_t(w) + 7) / 8;
    std::vector<uint8_t> row(bytes);
    std::string text;
    EachRow(out.progress, bmp.Height(), [&](int y) {
        const uint8_t* d = src->Scanline(y);
        if (plain) {
            // Up to 70 digits a line, one row after another.
            text.clear();
            for (int x = 0; x < w; ++x) {
                if (x && x % 70 == 0) text.push_back('\n');
                text.push_back((d[x >> 3] & (0x80 >> (x & 7))) ? '0' : '1');
            }
            text.push_back('\n');
            out.Put(text);
            return;
        }
        for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(~d[i]);
        if (w & 7) row[bytes - 1] &= uint8_t(0xFF << (8 - (w & 7)));  // bits past the width are 0
        out.Put(row.data(), int64_t(bytes));
    });
}

// One or three samples per pixel (and alpha for an arbitrary map), 8 or 16 bits.
// An arbitrary map keeps grey with alpha as two samples when the last load had at most two.
void WriteSamples(const PxmSink& out, const TImgBitmap& bmp, PxmOut kind, int samplesPerPixel, bool plain,
                  const std::string& comments) {
    const TPixelFormat f = bmp.PixelFormat();
    const bool wide = f == px16g || f == pxRGB48;
    const TImgBitmap* alpha = kind == PxmOut::Arbitrary ? bmp.AlphaChannelIfAny() : nullptr;
    const bool greyImage = f == px16g || f == px8g || f == px1g;
    const bool colour =
        kind == PxmOut::Colour || (kind == PxmOut::Arbitrary && !greyImage && samplesPerPixel > 2);
    const TPixelFormat want = colour ? (wide ? pxRGB48 : px24RGB) : (wide ? px16g : px8g);
    const TWorkingImage src(bmp, want);
    const int w = bmp.Width(), h = bmp.Height();
    const uint32_t maxval = wide ? 65535 : 255;
    const int channels = colour ? 3 : 1;
    const int depth = channels + (alpha ? 1 : 0);
    std::string header;
    const std::string size = std::to_string(w) + " " + std::to_string(h) + "\n";
    if (kind == PxmOut::Arbitrary) {
        header = "P7\n" + comments + "WIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                 std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
                 (colour ? "RGB" : "GRAYSCALE") + (alpha ? "_ALPHA" : "") + "\nENDHDR\n";
        plain = false;
    } else {
        header = std::string(colour ? (plain ? "P3\n" : "P6\n") : (plain ? "P2\n" : "P5\n")) + comments + size +
                 std::to_string(maxval) + "\n";
    }
    out.Put(header);

    std::vector<uint32_t> samples(size_t(w) * size_t(depth));
    std::vector<uint8_t> raw(samples.size() * (wide ? 2 : 1));
    PlainLine text;
    EachRow(out.progress, h, [&](int y) {
        const uint8_t* d = src->Scanline(y);
        const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        uint32_t* s = samples.data();
        for (int x = 0; x < w; ++x) {
            switch (want) {
                case px24RGB: *s++ = d[3 * x + 2], *s++ = d[3 * x + 1], *s++ = d[3 * x]; break;
                case px8g: *s++ = d[x]; break;
                case px16g: {
                    uint16_t v;
                    std::memcpy(&v, d + 2 * x, 2);
                    *s++ = v;
                    break;
                }
                default: {
                    TRGB48 c;
                    std::memcpy(&c, d + 6 * x, 6);
                    *s++ = c.r, *s++ = c.g, *s++ = c.b;
                    break;
                }
            }
            if (a) *s++ = wide ? a[x] * 257u : a[x];
        }
        if (plain) {
            text.out.clear();
            text.lineStart = 0;
            for (uint32_t v : samples) text.Number(v);
            text.EndRow();
            out.Put(text.out);
            return;
        }
        for (size_t i = 0; i < samples.size(); ++i) {
            if (wide) {
                raw[2 * i] = uint8_t(samples[i] >> 8);
                raw[2 * i + 1] = uint8_t(samples[i]);
            } else {
                raw[i] = uint8_t(samples[i]);
            }
        }
        out.Put(raw.data(), int64_t(raw.size()));
    });
}

void PxmWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    if (bmp.IsEmpty()) {
        progress.Fail("an empty image cannot be written as a portable anymap");
        return;
    }
    const PxmSink out{s, progress};
    const PxmOut kind = ChooseOutput(bmp, params);
    const std::string comments = CommentLines(params.PxmComments);
    if (kind == PxmOut::Bits)
        WriteBits(out, bmp, params.Group<TPxmParams>().PxmAscii, comments);
    else
        WriteSamples(out, bmp, kind, params.SamplesPerPixel, params.Group<TPxmParams>().PxmAscii, comments);
}

constexpr int kMaxAnymapTokens = 501;

// A comment runs from "#" to the end of its line, as the format has it (a comment of several words is
// one token here), so that the usual "# Created by ..." line does not hide the size.
bool AnymapHeader(TSniff& p, bool arbitraryMap) {
    const std::vector<uint8_t>& h = p.Head();
    size_t i = 0;
    auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    auto next = [&](std::string& token) {
        while (i < h.size() && space(h[i])) ++i;
        if (i >= h.size()) return false;
        token.clear();
        if (h[i] == '#') {
            while (i < h.size() && h[i] != '\n' && h[i] != '\r') token += char(h[i++]);
            return true;
        }
        while (i < h.size() && !space(h[i]) && h[i] != '#') token += char(h[i++]);
        // A token cut by the end of the head is not known to be whole.
        return i < h.size() || h.size() == p.Available();
    };
    auto positive = [](const std::string& t) {
        if (t.empty() || t.size() > 9) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        return std::stol(t) > 0;
    };
    int wanted = 0;  // 0: the magic, 1: width, 2: height
    std::string token;
    for (int n = 0; n < kMaxAnymapTokens && next(token); ++n) {
        if (token[0] == '#') continue;
        if (wanted == 0) {
            if (token == "P7" && arbitraryMap) {
                // The arbitrary map names its fields: the first one after the magic must be one of them.
                std::string field;
                while (next(field) && field[0] == '#') {}
                return field == "WIDTH" || field == "HEIGHT" || field == "DEPTH" || field == "MAXVAL" ||
                       field == "TUPLTYPE";
            }
            if (token.size() != 2 || token[0] != 'P' || token[1] < '1' || token[1] > '6') return false;
        } else if (!positive(token)) {
            return false;
        }
        if (++wanted == 3) return true;
    }
    return false;
}

void StripPxm(TImgIOParams& p, unsigned what) {
    if (what & msAll) p.ResetPxmInfo();
}

bool IsAnymapHeader(TSniff& p) { return AnymapHeader(p, true); }

}  // namespace

bool SniffClassicAnymap(TSniff& p) { return AnymapHeader(p, false); }

const TImgFileFormat kPxmFormat{.FileType = iftPXM,
                                .FullName = "Portable Pixmap, GrayMap, BitMap",
                                .Extensions = "PXM;PPM;PGM;PBM",
                                .SaveExtensions = "PXM;PBM;PGM;PPM",
                                .Flags = fmfRead | fmfWrite,
                                .Read = PxmRead,
                                .Write = PxmWrite,
                                .Sniff = IsAnymapHeader,
                                .ShortName = "PNM",
                                .StripMetadata = StripPxm};

}  // namespace tvx
