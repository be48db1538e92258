// PCX (PaintBrush) pictures and their multi-page container DCX: readers and writers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "image/quantize/quantizer.h"
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"
#include "io/img_io.h"
#include "io/formats/pcx_params.h"

namespace tvx {

namespace {

constexpr int64_t kHeaderSize = 128;
constexpr int64_t kPaletteBytes = 768;      // the 256-colour palette at the end of the picture
constexpr uint8_t kPaletteMarker = 12;      // the byte written before it
constexpr int32_t kDefaultDpi = 300;
constexpr int kMaxRun = 63;                 // a run byte holds its count in its low six bits
constexpr uint32_t kDcxMagic = 0x3ADE68B1;  // 987654321
constexpr int kDcxTableEntries = 1024;
constexpr int64_t kDcxTableBytes = 4 + 4 * int64_t(kDcxTableEntries);

std::string Dimensions(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// ---------------------------------------------------------------------------------------------------
// Reading: the header

struct PcxHeader {
    int version = 0, encoding = 0, bits = 0, planes = 0;
    int64_t width = 0, height = 0;
    int64_t bytesPerLine = 0;
    int hres = 0, vres = 0;
    TRGB palette16[16];
};

// How a file's pixels are laid out, and so how a row of planes becomes container pixels.
enum class Layout {
    Mono,      // 1 bit, 1 plane: the container's own layout
    Planar,    // 1 bit, 2..4 planes: plane k gives bit k of an index into the header palette
    Packed,    // 2 or 4 bits, 1 plane: indices into the header palette, leftmost in the top bits
    Indexed8,  // 8 bits, 1 plane: indices into the 256-colour palette
    Rgb,       // 8 bits, 3 planes: red, green, blue
    Rgba,      // 8 bits, 4 planes: red, green, blue, alpha
    None,      // anything else: the rows stay as allocated
};

Layout LayoutOf(int bits, int planes) {
    if (bits == 1) {
        if (planes == 1) return Layout::Mono;
        if (planes >= 2 && planes <= 4) return Layout::Planar;
        return Layout::None;
    }
    if ((bits == 2 || bits == 4) && planes == 1) return Layout::Packed;
    if (bits == 8) {
        if (planes == 1) return Layout::Indexed8;
        if (planes == 3) return Layout::Rgb;
        if (planes == 4) return Layout::Rgba;
    }
    return Layout::None;
}

bool ParseHeader(const uint8_t* bytes, PcxHeader& h, const ProgressRec& progress) {
    ByteCursor c(bytes, size_t(kHeaderSize));
    const uint8_t maker = c.U8();
    h.version = c.U8();
    h.encoding = c.U8();
    h.bits = c.U8();
    const int xmin = c.U16LE(), ymin = c.U16LE(), xmax = c.U16LE(), ymax = c.U16LE();
    h.hres = c.U16LE();
    h.vres = c.U16LE();
    for (TRGB& e : h.palette16) {
        const uint8_t r = c.U8(), g = c.U8(), b = c.U8();
        e = TRGB{b, g, r};
    }
    c.Skip(1);  // reserved
    h.planes = c.U8();
    h.bytesPerLine = c.U16LE();
    if (maker != 10) {
        progress.Fail("not a PCX file (byte 0 is " + std::to_string(maker) + ", not 10)");
        return false;
    }
    if (h.bits > 8) {
        progress.Fail("PCX pixels of " + std::to_string(h.bits) + " bits per plane cannot be read (8 at most)");
        return false;
    }
    if (h.encoding != 0 && h.encoding != 1) {
        progress.Fail("PCX encoding " + std::to_string(h.encoding) + " is unknown (0 or 1)");
        return false;
    }
    // A window whose far corner lies before its near one has no pixels; taken as a size it would wrap.
    if (xmax < xmin || ymax < ymin) {
        progress.Fail("the PCX image window (" + std::to_string(xmin) + ", " + std::to_string(ymin) + ") - (" +
                      std::to_string(xmax) + ", " + std::to_string(ymax) + ") is empty");
        return false;
    }
    h.width = int64_t(xmax) - xmin + 1;
    h.height = int64_t(ymax) - ymin + 1;
    return true;
}

// The 256-colour palette sits in the last 768 bytes of the picture. A picture too short to hold it
// behind its header has lost it: its indices are shown as grey levels, which is what they most often
// are, and the loss is reported. Returns whether the palette was there.
bool ReadPalette256(TStream& s, int64_t start, int64_t end, TRGB* lut, const ProgressRec& progress) {
    const int64_t at = end - kPaletteBytes;
    uint8_t raw[kPaletteBytes];
    if (at < start + kHeaderSize || (s.Seek(at), s.Read(raw, kPaletteBytes) != kPaletteBytes)) {
        for (int i = 0; i < 256; ++i) lut[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
        progress.Damaged("the 256-colour palette is missing; the colours are shown as grey levels");
        return false;
    }
    for (int i = 0; i < 256; ++i) lut[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    return true;
}

// The depth fields and the colour map of a layout. Planar pictures of 2 and 3 planes are counted like
// those of 4: one sample of as many bits as planes, indexing the header palette.
void SetImageFields(const PcxHeader& h, Layout layout, const TRGB* lut256, TImgIOParams& params) {
    params.Width = int32_t(h.width);
    params.Height = int32_t(h.height);
    params.DpiX = h.hres ? h.hres : kDefaultDpi;
    params.DpiY = h.vres ? h.vres : kDefaultDpi;
    params.PcxVersion = h.version;
    params.BitsPerSample = h.bits;
    params.SamplesPerPixel = h.planes;
    params.ColorMap.clear();
    switch (layout) {
        case Layout::Indexed8: params.ColorMap.assign(lut256, lut256 + 256); break;
        case Layout::Planar:
            params.BitsPerSample = h.planes;
            params.SamplesPerPixel = 1;
            params.ColorMap.assign(h.palette16, h.palette16 + (1 << h.planes));
            break;
        default:
            if (h.bits < 8) params.ColorMap.assign(h.palette16, h.palette16 + std::min(16, 1 << h.bits));
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading: the planes

// The picture's data as a sequence of plane bytes. A run may end past the plane or row it started in:
// its remaining copies go to the next plane or row.
class PlaneSource {
public:
    PlaneSource(TStream& s, int64_t bytes, bool runLength) : s_(s), left_(bytes), rle_(runLength), buf_(65536) {}

    // Fills n bytes of a plane; returns how many the data delivered (the rest is left as it was).
    int64_t Fill(uint8_t* out, int64_t n) {
        int64_t i = 0;
        while (i < n) {
            if (runLeft_ > 0) {
                const int64_t k = std::min<int64_t>(runLeft_, n - i);
                std::memset(out + i, runValue_, size_t(k));
                i += k;
                runLeft_ -= int(k);
                continue;
            }
            uint8_t b;
            if (!Next(b)) break;
            if (rle_ && b >= 192) {
                if (!Next(runValue_)) break;
                runLeft_ = b & kMaxRun;
                continue;
            }
            out[i++] = b;
        }
        return i;
    }

private:
    bool Next(uint8_t& b) {
        if (at_ == have_) {
            if (left_ <= 0) return false;
            const int64_t got = s_.Read(buf_.data(), std::min<int64_t>(left_, int64_t(buf_.size())));
            if (got <= 0) {
                left_ = 0;
                return false;
            }
            left_ -= got;
            at_ = 0;
            have_ = size_t(got);
        }
        b = buf_[at_++];
        return true;
    }

    TStream& s_;
    int64_t left_;
    bool rle_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0, have_ = 0;
    int runLeft_ = 0;
    uint8_t runValue_ = 0;
};

// One decoded row: planes after one another, each planeBytes long (bytes a short line lacks read 0).
struct PlaneRow {
    const uint8_t* data;
    int64_t planeBytes;
    const uint8_t* Plane(int k) const { return data + k * planeBytes; }
};

// Turns one decoded row into container pixels (and alpha for 8 bits x 4 planes).
struct RowConverter {
    Layout layout;
    int w;
    int planes;
    int bits;
    const TRGB* header;  // the 16-entry header palette
    const TRGB* lut256;  // the 256-colour palette (8 bits x 1 plane)

    TRGB Colour(const PlaneRow& row, int x) const {
        switch (layout) {
            case Layout::Planar: {
                int idx = 0;
                for (int k = 0; k < planes; ++k) idx |= ((row.Plane(k)[x >> 3] >> (7 - (x & 7))) & 1) << k;
                return header[idx];
            }
            case Layout::Packed:
                if (bits == 4) return header[(x & 1) ? (row.data[x >> 1] & 15) : (row.data[x >> 1] >> 4)];
                return header[(row.data[x >> 2] >> (6 - 2 * (x & 3))) & 3];
            case Layout::Indexed8: return lut256[row.data[x]];
            default: return TRGB{row.Plane(2)[x], row.Plane(1)[x], row.Plane(0)[x]};
        }
    }

    void Convert(const PlaneRow& row, uint8_t* d, uint8_t* alpha) const {
        if (layout == Layout::Mono) {
            const int n = (w + 7) / 8;
            std::memcpy(d, row.data, size_t(n));
            if (w & 7) d[n - 1] &= uint8_t(0xFF << (8 - (w & 7)));  // bits past the width stay 0
            return;
        }
        for (int x = 0; x < w; ++x) {
            const TRGB c = Colour(row, x);
            std::memcpy(d + 3 * x, &c, 3);
        }
        if (alpha) std::memcpy(alpha, row.Plane(3), size_t(w));
    }
};

// One read of a PCX picture: the bytes [start, end) of the stream that hold it (a whole PCX file, or one
// page of a DCX), what the caller asked for and what the read fills.
struct PcxRead {
    TStream& s;
    int64_t start = 0, end = 0;
    TImgBitmap& bmp;
    TImgIOParams& params;
    const ProgressRec& progress;
    std::unique_ptr<TImgMask>& mask;
    bool paramsOnly = false;
};

// Reads the planes of every row (dataBytes of data from the stream's position) into the allocated
// container. A picture whose data ends early keeps the rows decoded so far (the last of them as far as
// it got); the rest are zero and the loss is noted.
void DecodeRows(const PcxRead& r, const PcxHeader& h, Layout layout, int64_t dataBytes, const TRGB* lut256) {
    TImgBitmap& bmp = r.bmp;
    const ProgressRec& progress = r.progress;
    const int w = int(h.width), hgt = int(h.height);
    if (layout == Layout::None) {
        // Nothing to decode the planes into: the rows stay as allocated, cleared, and the user is told.
        for (int y = 0; y < hgt; ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLength()));
        progress.Damaged("PCX pixels of " + std::to_string(h.bits) + " bits x " + std::to_string(h.planes) +
                         " planes cannot be decoded; the image is left blank");
        return;
    }
    const int64_t pixelBytes = (h.width * h.bits + 7) / 8;
    const int64_t planeBytes = std::max(h.bytesPerLine, pixelBytes);
    const RowConverter conv{layout, w, h.planes, h.bits, h.palette16, lut256};
    std::unique_ptr<TImgMask> alpha;
    if (layout == Layout::Rgba) {
        alpha = std::make_unique<TImgMask>(w, hgt, 8);
        alpha->Fill(255);
    }
    std::vector<uint8_t> buf(size_t(planeBytes * h.planes), 0);
    const PlaneRow row{buf.data(), planeBytes};
    PlaneSource src(r.s, dataBytes, h.encoding == 1);

    int y = 0;
    bool cut = false;
    for (; y < hgt && !cut; ++y) {
        progress.Report(int(int64_t(y) * 100 / hgt));
        if (progress.Aborted()) break;
        std::fill(buf.begin(), buf.end(), 0);
        for (int k = 0; k < h.planes && !cut; ++k)
            cut = src.Fill(buf.data() + k * planeBytes, h.bytesPerLine) < h.bytesPerLine;
        conv.Convert(row, bmp.Scanline(y), alpha ? alpha->RowAddress(y) : nullptr);
    }
    for (int k = y; k < hgt; ++k) {
        std::memset(bmp.Scanline(k), 0, size_t(bmp.RowLength()));
        if (alpha) std::memset(alpha->RowAddress(k), 0, size_t(w));
    }
    if (cut && !progress.Aborted())
        progress.Damaged("the pixel data ends in row " + std::to_string(y) + " of " + std::to_string(hgt));
    if (alpha) {
        alpha->RecomputeFull();
        if (!alpha->Full()) r.mask = std::move(alpha);
    }
}

// Reads the picture held in [r.start, r.end) of the stream.
void PcxReadPicture(const PcxRead& r) {
    TStream& s = r.s;
    const int64_t start = r.start, end = r.end;
    const ProgressRec& progress = r.progress;
    r.mask.reset();
    uint8_t raw[kHeaderSize];
    s.Seek(start);
    if (end - start < kHeaderSize || s.Read(raw, kHeaderSize) != kHeaderSize) {
        progress.Fail("not a PCX file (the 128-byte header is cut short)");
        return;
    }
    PcxHeader h;
    if (!ParseHeader(raw, h, progress)) return;
    const Layout layout = LayoutOf(h.bits, h.planes);
    TRGB lut256[256] = {};
    const bool palette256 = layout == Layout::Indexed8 && ReadPalette256(s, start, end, lut256, progress);
    SetImageFields(h, layout, lut256, r.params);
    if (r.paramsOnly) return;
    if (!CheckImageSize(h.width, h.height, progress)) return;

    // What the data can justify. Pictures with the 256-colour palette keep it out of the pixel data.
    const int64_t dataStart = start + kHeaderSize;
    const int64_t dataEnd = palette256 ? end - kPaletteBytes : end;
    const int64_t dataBytes = dataEnd - dataStart;
    const int64_t lineBytes = std::max<int64_t>({h.bytesPerLine, (h.width * h.bits + 7) / 8, 1});
    const int64_t need = lineBytes * std::max(h.planes, 1) * h.height;
    // Run-length data counts at its best ratio: two bytes give 63 bytes of plane data.
    const int64_t canFill = h.encoding == 1 ? dataBytes / 2 * kMaxRun : dataBytes;
    if (!CheckDataCanFill(h.width, h.height, need, canFill, progress, [&] {
            return "the PCX file holds " + std::to_string(dataBytes) + " bytes of pixel data, too few for the " +
                   std::to_string(need) + " bytes of planes a " + Dimensions(h.width, h.height) + " image needs";
        }))
        return;

    r.bmp.Allocate(int(h.width), int(h.height), layout == Layout::Mono ? px1g : px24RGB);
    s.Seek(dataStart);
    DecodeRows(r, h, layout, dataBytes, lut256);
}

// ---------------------------------------------------------------------------------------------------
// Writing

// Run-length codes one plane line. Runs stay within the line, as most readers expect, and a single
// byte that looks like a run code (192 or more) goes out as a run of one.
void EncodeLine(const uint8_t* p, int64_t n, std::vector<uint8_t>& out) {
    int64_t i = 0;
    while (i < n) {
        const uint8_t v = p[i];
        int r = 1;
        while (r < kMaxRun && i + r < n && p[i + r] == v) ++r;
        if (r > 1 || v >= 192) out.push_back(uint8_t(192 | r));
        out.push_back(v);
        i += r;
    }
}

// Every write is checked: a stream that takes fewer bytes sets Aborting, which stops the row loop.
void Put(TStream& s, const std::vector<uint8_t>& bytes, const ProgressRec& progress) {
    if (bytes.empty() || progress.Aborted()) return;
    if (s.Write(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size()))
        progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
}

// The written layout follows the last load the way the BMP writer's does: a 1-bit source stays 1 bit,
// one sample per pixel (paletted or grey) becomes 8-bit paletted, anything else 24-bit in three planes.
// PCX has no alpha plane that the common readers know, so alpha is not written.
struct PcxOutput {
    int bits = 8, planes = 3;
    int64_t bytesPerLine = 0;
};

PcxOutput ChooseOutput(const TImgBitmap& bmp, const TImgIOParams& params) {
    PcxOutput o;
    if (params.BitsPerSample == 1)
        o.bits = 1, o.planes = 1;
    else if (params.SamplesPerPixel == 1)
        o.bits = 8, o.planes = 1;
    const int64_t bytes = (int64_t(bmp.Width()) * o.bits + 7) / 8;
    o.bytesPerLine = bytes + (bytes & 1);  // lines are an even number of bytes
    return o;
}

std::vector<uint8_t> Header(const PcxOutput& o, const TImgBitmap& bmp, const TImgIOParams& params,
                            const TRGB* palette16) {
    std::vector<uint8_t> head;
    ByteWriter b(head);
    b.U8(10);
    b.U8(5);  // version 5: 256-colour palettes and 24-bit pixels
    b.U8(1);  // run-length coded
    b.U8(uint32_t(o.bits));
    b.U16LE(0);
    b.U16LE(0);
    b.U16LE(uint32_t(bmp.Width() - 1));
    b.U16LE(uint32_t(bmp.Height() - 1));
    b.U16LE(uint32_t(std::clamp(params.DpiX, 0, 65535)));
    b.U16LE(uint32_t(std::clamp(params.DpiY, 0, 65535)));
    for (int i = 0; i < 16; ++i) {
        const TRGB c = palette16 ? palette16[i] : TRGB{};
        b.U8(c.r);
        b.U8(c.g);
        b.U8(c.b);
    }
    b.U8(0);  // reserved
    b.U8(uint32_t(o.planes));
    b.U16LE(uint32_t(o.bytesPerLine));
    b.U16LE(1);  // palette information: colour
    b.Zeros(size_t(kHeaderSize) - b.Size());
    return head;
}

// Runs fn(y, coded row) for each row from the top with progress; fn appends the row's coded planes.
template <class Fn>
void EachRow(TStream& s, int h, const ProgressRec& progress, Fn&& fn) {
    std::vector<uint8_t> coded;
    for (int y = 0; y < h; ++y) {
        progress.Report(int(int64_t(y) * 100 / h));
        if (progress.Aborted()) return;
        coded.clear();
        fn(y, coded);
        Put(s, coded, progress);
    }
}

void WriteMono(TStream& s, const PcxOutput& o, const TImgBitmap& bmp, TImgIOParams& params,
               const ProgressRec& progress) {
    TRGB dark, light;
    const TWorkingImage src = TWorkingImage::OneBit(bmp, dark, light);
    params.ColorMap = {dark, light};
    TRGB palette16[16] = {dark, light};
    Put(s, Header(o, bmp, params, palette16), progress);
    const int w = bmp.Width();
    const int dataBytes = (w + 7) / 8;
    std::vector<uint8_t> line(size_t(o.bytesPerLine), 0);
    EachRow(s, bmp.Height(), progress, [&](int y, std::vector<uint8_t>& coded) {
        std::memcpy(line.data(), src->Scanline(y), size_t(dataBytes));
        if (w & 7) line[size_t(dataBytes - 1)] &= uint8_t(0xFF << (8 - (w & 7)));
        EncodeLine(line.data(), o.bytesPerLine, coded);
    });
}

// 8 bits through a palette from the quantizer (which replaces ColorMap); a paletted source keeps its own.
void WriteIndexed(TStream& s, const PcxOutput& o, const TImgBitmap& bmp, TImgIOParams& params,
                  const ProgressRec& progress) {
    const TWorkingImage src(bmp, px24RGB, {px8p});
    params.ColorMap.assign(256, TRGB{});
    const TImgQuantizer quant(*src, params.ColorMap.data(), 256);
    Put(s, Header(o, bmp, params, params.ColorMap.data()), progress);
    const int w = bmp.Width();
    std::vector<uint8_t> line(size_t(o.bytesPerLine), 0);
    EachRow(s, bmp.Height(), progress, [&](int y, std::vector<uint8_t>& coded) {
        const uint8_t* row = src->Scanline(y);
        if (src->PixelFormat() == px8p) {
            std::memcpy(line.data(), row, size_t(w));
        } else {
            const TRGB* px = reinterpret_cast<const TRGB*>(row);
            int last = -1;
            for (int x = 0; x < w; ++x) {
                if (last < 0 || px[x] != px[x - 1]) last = std::clamp(quant.MapColor(px[x]), 0, 255);
                line[size_t(x)] = uint8_t(last);
            }
        }
        EncodeLine(line.data(), o.bytesPerLine, coded);
    });
    if (progress.Aborted()) return;
    std::vector<uint8_t> tail;
    ByteWriter b(tail);
    b.U8(kPaletteMarker);
    for (const TRGB& c : params.ColorMap) {
        b.U8(c.r);
        b.U8(c.g);
        b.U8(c.b);
    }
    Put(s, tail, progress);
}

void WriteRgb(TStream& s, const PcxOutput& o, const TImgBitmap& bmp, TImgIOParams& params,
              const ProgressRec& progress) {
    const TWorkingImage src(bmp, px24RGB);
    params.ColorMap.clear();
    Put(s, Header(o, bmp, params, nullptr), progress);
    const int w = bmp.Width();
    std::vector<uint8_t> line(size_t(o.bytesPerLine), 0);
    EachRow(s, bmp.Height(), progress, [&](int y, std::vector<uint8_t>& coded) {
        const uint8_t* px = src->Scanline(y);
        for (int channel = 2; channel >= 0; --channel) {  // red, green, blue planes
            for (int x = 0; x < w; ++x) line[size_t(x)] = px[3 * x + channel];
            EncodeLine(line.data(), o.bytesPerLine, coded);
        }
    });
}

// Writes one picture at the stream's position; returns false (Aborting set) when nothing usable was
// written.
bool PcxWritePicture(TStream& s, TImgBitmap& bmp, TImgIOParams& params, const ProgressRec& progress) {
    progress.Report(0);
    if (progress.Aborted()) return false;
    if (bmp.IsEmpty()) {
        progress.Fail("the image is empty: nothing to write");
        return false;
    }
    const PcxOutput o = ChooseOutput(bmp, params);
    if (bmp.Width() > 65536 || bmp.Height() > 65536 || o.bytesPerLine > 65535) {
        progress.Fail("image of " + Dimensions(bmp.Width(), bmp.Height()) + " pixels is too large for a PCX file");
        return false;
    }
    if (o.bits == 1)
        WriteMono(s, o, bmp, params, progress);
    else if (o.planes == 1)
        WriteIndexed(s, o, bmp, params, progress);
    else
        WriteRgb(s, o, bmp, params, progress);
    if (progress.Aborted()) return false;
    progress.Report(100);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// DCX

// Reads the page table at the stream's position: up to 1024 offsets (from the table's start), ending
// with 0, each inside the stream.
bool ReadPageTable(TStream& s, int64_t start, int64_t size, std::vector<uint32_t>& pages,
                   const ProgressRec& progress) {
    std::vector<uint8_t> table(size_t(std::min(kDcxTableBytes, size)));
    s.Seek(start);
    if (s.Read(table.data(), int64_t(table.size())) != int64_t(table.size()) || table.size() < 4) {
        progress.Fail("not a DCX file (the signature is cut short)");
        return false;
    }
    ByteCursor c(table.data(), table.size());
    if (c.U32LE() != kDcxMagic) {
        progress.Fail("not a DCX file (the signature is not 987654321)");
        return false;
    }
    for (int i = 0; i < kDcxTableEntries; ++i) {
        if (!c.Has(4)) {
            progress.Fail("the DCX page table is cut short after " + std::to_string(i) + " entries");
            return false;
        }
        const uint32_t offset = c.U32LE();
        if (offset == 0) break;
        if (int64_t(offset) >= size) {
            progress.Fail("DCX page " + std::to_string(i + 1) + " starts at offset " + std::to_string(offset) +
                          ", beyond the end of the file (" + std::to_string(size) + " bytes)");
            return false;
        }
        pages.push_back(offset);
    }
    if (pages.empty()) {
        progress.Fail("the DCX file holds no pages");
        return false;
    }
    return true;
}

void DcxRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, const ProgressRec& progress,
             std::unique_ptr<TImgMask>& mask, bool paramsOnly) {
    mask.reset();
    const int64_t start = s.Position();
    const int64_t size = s.Size() - start;
    std::vector<uint32_t> pages;
    if (!ReadPageTable(s, start, size, pages, progress)) return;
    const int count = int(pages.size());
    params.ImageCount = count;
    params.ImageIndex = std::clamp(params.ImageIndex, 0, count - 1);
    // A page runs to the page that follows it in the file, whatever the table's order.
    const int64_t offset = pages[size_t(params.ImageIndex)];
    int64_t end = size;
    for (const uint32_t o : pages)
        if (int64_t(o) > offset) end = std::min<int64_t>(end, o);
    PcxReadPicture({s, start + offset, start + end, bmp, params, progress, mask, paramsOnly});
}

std::vector<uint8_t> U32Bytes(uint32_t v) {
    std::vector<uint8_t> out;
    ByteWriter(out).U32LE(v);
    return out;
}

// Adds the page to the end of the DCX file the stream holds, in the first free entry of its page table.
// The entry (and the 0 after it) must lie before the first page's data; the table is patched only once
// the page is written, so a failed append leaves the file reading as it did.
void DcxAppend(TStream& s, TImgBitmap& bmp, TImgIOParams& params, const ProgressRec& progress) {
    const int64_t size = s.Size();
    std::vector<uint8_t> table(size_t(std::min(kDcxTableBytes, size)));
    s.Seek(0);
    if (s.Read(table.data(), int64_t(table.size())) != int64_t(table.size()) || table.size() < 4 ||
        ByteCursor(table.data(), 4).U32LE() != kDcxMagic) {
        progress.Fail("a page can be appended only to a DCX file (signature 987654321)");
        return;
    }
    ByteCursor c(table.data(), table.size());
    c.Skip(4);
    int64_t firstData = size;
    int slot = -1;
    for (int i = 0; i < kDcxTableEntries && c.Has(4); ++i) {
        const uint32_t offset = c.U32LE();
        if (offset == 0) {
            slot = i;
            break;
        }
        firstData = std::min<int64_t>(firstData, offset);
    }
    const int64_t tableEnd = 4 + 4 * int64_t(std::min(slot + 2, kDcxTableEntries));
    if (slot < 0 || tableEnd > firstData) {
        progress.Fail("the DCX file's page table has no room for another page");
        return;
    }
    if (size > int64_t(UINT32_MAX)) {
        progress.Fail("the DCX file is too large for another page (4 GiB at most)");
        return;
    }
    s.Seek(size);
    if (!PcxWritePicture(s, bmp, params, progress)) return;
    const int64_t end = s.Position();
    std::vector<uint8_t> entry = U32Bytes(uint32_t(size));
    if (slot + 1 < kDcxTableEntries) ByteWriter(entry).U32LE(0);
    s.Seek(4 + 4 * int64_t(slot));
    Put(s, entry, progress);
    s.Seek(end);
    params.ImageCount = slot + 1;
}

// A new file: the signature, a page table with room for 1023 pages (so that pages can be appended
// without moving any data), and the page.
void DcxWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, const ProgressRec& progress) {
    if (params.Group<TPcxParams>().DcxAppend && s.Size() > 0) {
        DcxAppend(s, bmp, params, progress);
        return;
    }
    std::vector<uint8_t> head;
    ByteWriter b(head);
    b.U32LE(kDcxMagic);
    b.U32LE(uint32_t(kDcxTableBytes));
    b.Zeros(size_t(kDcxTableBytes) - b.Size());
    Put(s, head, progress);
    if (PcxWritePicture(s, bmp, params, progress)) params.ImageCount = 1;
}

// ---------------------------------------------------------------------------------------------------
// The formats' records

void ReadPcxFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                 std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
    PcxReadPicture({s, s.Position(), s.Size(), bmp, params, progress, mask, options.ParamsOnly});
}

void WritePcxFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    PcxWritePicture(s, bmp, params, progress);
}

void ReadDcxFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                 std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
    DcxRead(s, bmp, params, progress, mask, options.ParamsOnly);
}

void WriteDcxFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    DcxWrite(s, bmp, params, progress);
}

bool IsPcx(TSniff& p) { return p.Size() > 128 && p.At(0) == 0x0A && p.At(1) <= 5; }
bool IsDcx(TSniff& p) {
    if (!p.Holds(4) || p.U32LE(0) != 0x3ADE68B1) return false;
    for (size_t i = 0; i < 1024 && p.Holds(4 + 4 * i + 4); ++i) {
        const uint32_t offset = p.U32LE(4 + 4 * i);
        if (offset == 0) break;
        if (offset >= p.Size()) return false;
    }
    return true;
}

bool DcxAppendRequested(const TImgIOParams& p) { return p.Group<TPcxParams>().DcxAppend; }

}  // namespace

const TImgFileFormat kPcxFormat{.FileType = iftPCX,
                                .FullName = "PaintBrush",
                                .Extensions = "PCX",
                                .SaveExtensions = "PCX",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadPcxFile,
                                .Write = WritePcxFile,
                                .Sniff = IsPcx,
                                .ShortName = "PCX"};
const TImgFileFormat kDcxFormat{.FileType = iftDCX,
                                .FullName = "Multipage PCX",
                                .Extensions = "DCX",
                                .SaveExtensions = "DCX",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadDcxFile,
                                .Write = WriteDcxFile,
                                .Sniff = IsDcx,
                                .ShortName = "DCX",
                                .AppendRequested = DcxAppendRequested};

bool SniffPcxStreamHeader(TSniff& p) {
    return (p.Size() > 12 && p.ZeroTerminatedIs("PCX2", 5)) || (p.Size() > 4 && p.ZeroTerminatedIs("PCX", 4));
}

}  // namespace tvx
