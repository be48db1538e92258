#include "io/formats/png.h"
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <png.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "image/quantize/quantizer.h"
#include "io/formats/png_params.h"
#include "io/xmp.h"

namespace tvx {

namespace {

const char* const kWriteError = "Error on creating PNG";
// Largest chunk buffer or decompressed text libpng may allocate (its own default, stated here so the
// allocation cap below can rely on it).
constexpr png_alloc_size_t kChunkMallocMax = 8'000'000;

// libpng reports errors by longjmp. Everything its callbacks and the setjmp-protected phases below touch
// is plain data owned by a caller further up; those phases hold no C++ object a longjmp could skip, and
// no exception ever crosses libpng's C frames (the stream callbacks catch everything).

struct PngErrorText {
    char text[256];
    bool set;
    char warning[256];  // libpng's first warning about damaged data (a bad CRC, stray image data)
    bool warned;
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp msg) {
    auto* err = static_cast<PngErrorText*>(png_get_error_ptr(png));
    if (err && !err->set) {
        std::snprintf(err->text, sizeof err->text, "%s", msg ? msg : "unknown error");
        err->set = true;
    }
    png_longjmp(png, 1);
}

// Of libpng's warnings only those about damaged data matter: the part they name was skipped or
// cut, and the user must hear of it. Notes about odd but intact files (colour profiles, values out of
// range) stay libpng's business, and so does data left over after the image was complete (extra
// compressed bytes, a surplus image data chunk): nothing the picture needs is missing.
bool IsDamageWarning(const char* msg) {
    char lower[256];
    size_t n = 0;
    for (; msg[n] && n + 1 < sizeof lower; ++n) lower[n] = char(std::tolower(static_cast<unsigned char>(msg[n])));
    lower[n] = '\0';
    for (const char* surplus : {"extra compress", "too much image data", "too many idat"})
        if (std::strstr(lower, surplus)) return false;
    for (const char* sign : {"crc error", "compressed data", "image data", "truncated"})
        if (std::strstr(lower, sign)) return true;
    return false;
}

void OnPngWarning(png_structp png, png_const_charp msg) {
    auto* err = static_cast<PngErrorText*>(png_get_error_ptr(png));
    if (err && !err->warned && msg && IsDamageWarning(msg)) {
        std::snprintf(err->warning, sizeof err->warning, "%s", msg);
        err->warned = true;
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading

enum class ReadLayout {
    Direct,         // libpng's row is the container's row
    FourChannels,   // B, G, R, A through a row buffer into the container and the mask
    OneBitPalette,  // packed indices through a row buffer, each bit to ColorMap entry 1 or 0
};

struct PngReader {
    PngErrorText err;
    TStream* stream;
    bool cutShort;  // the stream delivered fewer bytes than libpng asked for
    int64_t streamLeft;  // bytes from the signature to the end of the stream
    png_structp png;
    png_infop info;
    bool wantNative;
    png_uint_32 sideLimit;

    // The header and what the transformations make of it.
    png_uint_32 width, height;
    int bitDepth, colorType, interlace;
    bool hasTrns;  // a transparency chunk libpng accepted
    bool native;
    int passes, channels;
    size_t rowBytes;
    png_textp text;
    int numText;
    png_colorp palette;
    int numPalette;
    png_uint_32 ppmX, ppmY;

    // Rows.
    ReadLayout layout;
    TImgBitmap* bmp;
    TImgMask* mask;
    uint8_t* buf;
    TRGB lut[2];
    const ProgressRec* progress;
    int curPass, curY;  // the row libpng was last asked for
};

void ReadFromStream(png_structp png, png_bytep data, size_t n) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    int64_t got = -1;
    try {
        got = r->stream->Read(data, int64_t(n));
    } catch (...) {
        got = -1;
    }
    if (got != int64_t(n)) {
        r->cutShort = true;
        png_error(png, "Read Error");
    }
}

// libpng sizes an ancillary chunk's buffer from the chunk's length field before reading it. No single
// allocation may exceed what the file could hold, plus what decompressed text may grow to (libpng caps
// that at its chunk limit), plus a few rows of the image the header announced; anything larger comes
// from a lying length, and refusing it makes libpng skip the chunk or fail the read.
png_voidp AllocateForRead(png_structp png, png_alloc_size_t size) {
    const auto* r = static_cast<const PngReader*>(png_get_mem_ptr(png));
    if (r) {
        const png_uint_32 width = r->png && r->info ? png_get_image_width(r->png, r->info) : 0;
        const uint64_t cap = uint64_t(std::max<int64_t>(r->streamLeft, 0)) + kChunkMallocMax +
                             (uint64_t(1) << 20) + uint64_t(width) * 16;
        if (uint64_t(size) > cap) return nullptr;
    }
    return std::malloc(size);
}

void FreeForRead(png_structp, png_voidp p) { std::free(p); }

// Header, text, palette and resolution; chooses and applies the transformations.
bool ReadInfoPhase(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_structp png = r->png;
    png_infop info = r->info;
    png_set_sig_bytes(png, 8);
    png_set_user_limits(png, r->sideLimit, r->sideLimit);
    png_set_chunk_malloc_max(png, kChunkMallocMax);
    png_read_info(png, info);
    png_get_IHDR(png, info, &r->width, &r->height, &r->bitDepth, &r->colorType, &r->interlace, nullptr, nullptr);
    r->numText = png_get_text(png, info, &r->text, nullptr);
    if (png_get_valid(png, info, PNG_INFO_PLTE)) png_get_PLTE(png, info, &r->palette, &r->numPalette);
    if (png_get_valid(png, info, PNG_INFO_pHYs)) {
        r->ppmX = png_get_x_pixels_per_meter(png, info);
        r->ppmY = png_get_y_pixels_per_meter(png, info);
    }

    const int depth = r->bitDepth;
    const bool grey = r->colorType == PNG_COLOR_TYPE_GRAY;
    const bool paletted = r->colorType == PNG_COLOR_TYPE_PALETTE;
    r->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    r->native = r->wantNative && (grey || paletted) && (depth == 8 || depth == 16);
    if (r->native) {
        if (depth == 16) png_set_swap(png);  // the container's 16-bit grey is little-endian
    } else {
        // A transparency chunk becomes alpha whatever the colour type: a colour keyed out of an RGB or
        // grey image is as transparent as a palette entry. A keyed 1-bit image is expanded to 8 bits
        // for that, like the deeper ones.
        const bool expanded = depth > 1 || r->hasTrns;
        if ((paletted && depth >= 2 && depth <= 8) || (grey && depth >= 2 && depth <= 7) || r->hasTrns)
            png_set_expand(png);
        if (depth == 16) png_set_strip_16(png);
        if (depth >= 2 && depth <= 7) png_set_packing(png);
        if ((grey || r->colorType == PNG_COLOR_TYPE_GRAY_ALPHA) && expanded) png_set_gray_to_rgb(png);
        if (expanded) png_set_bgr(png);
    }
    r->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    r->channels = png_get_channels(png, info);
    r->rowBytes = png_get_rowbytes(png, info);
    return true;
}

// Spreads the pixels of this pass from the row buffer into row y of the container (and of the mask).
void SpreadBufferedRow(const PngReader* r, int y, int x0, int dx) {
    const int w = int(r->width);
    uint8_t* d = r->bmp->Scanline(y);
    const uint8_t* p = r->buf;
    if (r->layout == ReadLayout::FourChannels) {
        uint8_t* a = r->mask->RowAddress(y);
        for (int x = x0; x < w; x += dx) {
            d[3 * x] = p[4 * x];
            d[3 * x + 1] = p[4 * x + 1];
            d[3 * x + 2] = p[4 * x + 2];
            a[x] = p[4 * x + 3];
        }
    } else {
        for (int x = x0; x < w; x += dx) {
            const TRGB c = r->lut[(p[x >> 3] >> (7 - (x & 7))) & 1];
            d[3 * x] = c.b;
            d[3 * x + 1] = c.g;
            d[3 * x + 2] = c.r;
        }
    }
}

// Every row of every pass, with progress; passes of an interlaced file fill their own pixels into the
// rows the earlier passes left. Returns false on a libpng error.
bool ReadRowsPhase(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    const int h = int(r->height);
    const int64_t total = int64_t(h) * r->passes;
    const bool interlaced = r->passes > 1;
    int64_t done = 0;
    for (int pass = 0; pass < r->passes; ++pass) {
        // The columns of this pass: libpng writes only those into the row it is given.
        const int x0 = interlaced ? PNG_PASS_START_COL(pass) : 0;
        const int dx = interlaced ? 1 << PNG_PASS_COL_SHIFT(pass) : 1;
        for (int y = 0; y < h; ++y) {
            r->curPass = pass;
            r->curY = y;
            if (r->layout == ReadLayout::Direct) {
                png_read_row(r->png, r->bmp->Scanline(y), nullptr);
            } else {
                png_read_row(r->png, r->buf, nullptr);
                if (!interlaced || PNG_ROW_IN_INTERLACE_PASS(y, pass)) SpreadBufferedRow(r, y, x0, dx);
            }
            ++done;
            r->progress->Report(int(done * 100 / total));
            if (r->progress->Aborted()) return true;
        }
    }
    return true;
}

// Chunks after the image data.
bool ReadEndPhase(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_read_end(r->png, r->info);
    return true;
}

// libpng checks the end of the image data (the rest of the zlib stream, the last chunk's CRC) only after
// handing over the last row: a failure there leaves every row in place.
bool AllRowsDelivered(const PngReader& r) {
    return r.passes > 1 ? png_get_current_pass_number(r.png) >= 7 : png_get_current_row_number(r.png) >= r.height;
}

// libpng checks a chunk's CRC when it leaves the chunk: a bad one in the image data is met while the
// rows are read, or (for the last image data chunk) just after the last row.
bool ImageDataCrcError(const PngReader& r) {
    return r.err.set && std::strncmp(r.err.text, "IDAT", 4) == 0 && std::strstr(r.err.text, "CRC error");
}

std::string ReadFailure(const PngReader& r) {
    if (r.cutShort) return "the PNG file is cut short";
    if (ImageDataCrcError(r)) return std::string("the PNG image data fails its checksum (") + r.err.text + ")";
    return std::string("PNG error: ") + (r.err.set ? r.err.text : "unknown error");
}

// What a load that kept every row still lost.
std::string DamageAfterImage(const PngReader& r) {
    if (r.cutShort) return "the PNG file ends after the image data, without its end chunk";
    if (ImageDataCrcError(r))
        return std::string("the PNG image data fails its checksum (") + r.err.text + "): the pixels may be wrong";
    return std::string("the PNG file is damaged after the image data (") + (r.err.set ? r.err.text : "unknown error") +
           ")";
}

void AppendText(TImgIOParams& params, const png_text& t) {
    params.PngTextKeys.emplace_back(t.key ? t.key : "");
    const bool international = t.compression >= PNG_ITXT_COMPRESSION_NONE;
    // iTXt keeps its length in itxt_length, tEXt and zTXt in text_length.
    const size_t len = international ? t.itxt_length : t.text_length;
    params.PngTextValues.emplace_back(t.text ? std::string(t.text, len) : std::string());
    TPngParams::TPngTextIntl intl;
    intl.International = international;
    if (international) {
        intl.Language = t.lang ? t.lang : "";
        intl.TranslatedKey = t.lang_key ? t.lang_key : "";
    }
    params.Group<TPngParams>().PngTextIntl.push_back(std::move(intl));
}

// Deflate spends at least two bits on a 258-byte copy, so no zlib stream unpacks to more than this
// many times its own length.
constexpr int64_t kMaxInflateRatio = 1032;

// Bytes the image data unpacks to: every row of every pass, each with its filter byte.
int64_t PackedImageBytes(const PngReader& r) {
    int channels = 1;
    switch (r.colorType) {
        case PNG_COLOR_TYPE_RGB: channels = 3; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
        default: break;
    }
    const int64_t bits = int64_t(channels) * r.bitDepth;
    auto rows = [bits](int64_t cols, int64_t count) { return cols > 0 ? count * (1 + (cols * bits + 7) / 8) : 0; };
    if (r.interlace == PNG_INTERLACE_NONE) return rows(r.width, r.height);
    int64_t total = 0;
    for (int pass = 0; pass < 7; ++pass)
        total += rows(PNG_PASS_COLS(r.width, pass), PNG_PASS_ROWS(r.height, pass));
    return total;
}

// Length of the image data chunks from `from` on, counted until it reaches `enough` (a long file of
// small chunks is not walked to its end); the stream is left where it was.
int64_t ImageDataBytes(TStream& s, int64_t from, int64_t enough) {
    const int64_t back = s.Position(), end = s.Size();
    int64_t pos = from, total = 0;
    uint8_t head[8];
    while (total < enough && pos + 8 <= end && s.Seek(pos) == pos && s.Read(head, 8) == 8) {
        const int64_t len = (int64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (std::memcmp(head + 4, "IEND", 4) == 0) break;
        if (std::memcmp(head + 4, "IDAT", 4) == 0) total += std::min(len, end - pos - 8);
        pos += 12 + len;
    }
    s.Seek(back);
    return total;
}

// A header may announce any size; the image data must be able to unpack to it before the container
// is allocated, or a file of a few bytes would claim gigabytes.
bool ImageDataCanHold(const PngReader& r, TStream& s, int64_t chunksStart, const ProgressRec& progress) {
    const int64_t need = (PackedImageBytes(r) + kMaxInflateRatio - 1) / kMaxInflateRatio;
    // The whole rest of the file is a quick bound; the chunks are walked only when it passes.
    const int64_t have = r.streamLeft < need ? r.streamLeft : ImageDataBytes(s, chunksStart, need);
    if (have >= need) return true;
    progress.Fail("the PNG header announces " + std::to_string(r.width) + " x " + std::to_string(r.height) +
                  " pixels, more than its " + std::to_string(have) + " bytes of image data can hold");
    return false;
}

struct ReadStructs {
    PngReader* r;
    ~ReadStructs() {
        if (r->png) png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, nullptr);
    }
};

bool CreateReadStructs(PngReader& r, ProgressRec& progress) {
    r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r.err, OnPngError, OnPngWarning, &r, AllocateForRead,
                                     FreeForRead);
    if (!r.png) {
        progress.Fail("libpng could not create its read structure");
        return false;
    }
    r.info = png_create_info_struct(r.png);
    if (!r.info) {
        progress.Fail("libpng could not create its info structure");
        return false;
    }
    png_set_read_fn(r.png, &r, ReadFromStream);
    return true;
}

// Size, depth, samples, resolution, palette and interlacing as the file states them.
void TakeHeader(const PngReader& r, TImgIOParams& params) {
    params.Width = int32_t(r.width);
    params.Height = int32_t(r.height);
    params.BitsPerSample = r.bitDepth;
    switch (r.colorType) {
        case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
        default: params.SamplesPerPixel = 1; break;
    }
    params.DpiX = DpiFromPixelsPerMetre(r.ppmX);
    if (params.DpiX == 0) params.DpiX = 300;
    params.DpiY = DpiFromPixelsPerMetre(r.ppmY);
    if (params.DpiY == 0) params.DpiY = 300;
    params.ColorMap.clear();
    if (r.colorType == PNG_COLOR_TYPE_PALETTE && r.palette)
        for (int i = 0; i < r.numPalette; ++i)
            params.ColorMap.push_back(TRGB{r.palette[i].blue, r.palette[i].green, r.palette[i].red});
    params.PngInterlaced = r.interlace != PNG_INTERLACE_NONE;
}

// The container's format and the way rows reach it; false (with the reason) when what libpng hands
// over would not fit.
bool ChooseLayout(PngReader& r, TPixelFormat& format, ProgressRec& progress) {
    const bool grey = r.colorType == PNG_COLOR_TYPE_GRAY;
    const bool paletted = r.colorType == PNG_COLOR_TYPE_PALETTE;
    const int w = int(r.width);
    format = px24RGB;
    r.layout = ReadLayout::Direct;
    if (grey && r.bitDepth == 1 && r.channels == 1) {
        format = px1g;
    } else if (r.native) {
        format = paletted ? px8p : r.bitDepth == 8 ? px8g : px16g;
    } else if (r.channels == 4) {
        r.layout = ReadLayout::FourChannels;
    } else if (paletted && r.bitDepth == 1) {
        r.layout = ReadLayout::OneBitPalette;
    }
    const int64_t need = r.layout == ReadLayout::FourChannels    ? int64_t(w) * 4
                         : r.layout == ReadLayout::OneBitPalette ? (int64_t(w) + 7) / 8
                                                                 : RowLengthFor(w, FormatBitCount(format));
    const bool fits = r.layout == ReadLayout::Direct ? int64_t(r.rowBytes) <= need : int64_t(r.rowBytes) == need;
    if (!fits || (r.layout == ReadLayout::Direct && format == px24RGB && r.channels != 3)) {
        progress.Fail("PNG layout of " + std::to_string(r.channels) + " channels at " + std::to_string(r.bitDepth) +
                      " bits is not supported");
        return false;
    }
    return true;
}

// Allocates the container, the row buffer and the alpha mask the layout needs.
void PrepareRows(PngReader& r, TImgBitmap& bmp, const TImgIOParams& params, TPixelFormat format,
                 std::vector<uint8_t>& buf, std::unique_ptr<TImgMask>& alpha) {
    const int w = int(r.width), h = int(r.height);
    bmp.Allocate(w, h, format);
    if (format == px8p) {
        const int entries = 1 << r.bitDepth;
        for (int i = 0; i < entries && i < params.ColorMapCount(); ++i)
            bmp.SetPaletteEntry(i, params.ColorMap[size_t(i)]);
        bmp.SetPaletteLength(entries);
    }
    if (r.layout != ReadLayout::Direct) {
        buf.assign(r.rowBytes, 0);
        r.buf = buf.data();
    }
    if (r.layout == ReadLayout::FourChannels) {
        alpha = std::make_unique<TImgMask>(w, h, 8);  // marked not fully opaque
        r.mask = alpha.get();
    }
    for (int i = 0; i < 2; ++i) r.lut[i] = i < params.ColorMapCount() ? params.ColorMap[size_t(i)] : TRGB{};
    r.bmp = &bmp;
}

}  // namespace

void PngRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, bool paramsOnly, ProgressRec& progress,
             std::unique_ptr<TImgMask>& mask) {
    mask.reset();

    uint8_t sig[8] = {};
    if (s.Read(sig, 8) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        progress.Fail("not a PNG file (signature does not match)");
        return;
    }

    PngReader r{};
    r.stream = &s;
    r.progress = &progress;
    r.wantNative = params.IsNativePixelFormat;
    // libpng is told the longest side before the header is read, so a lying header ends inside libpng
    // before anything is sized from it.
    r.sideLimit = png_uint_32(std::clamp<int64_t>(MaxImagePixels(), 1, kMaxImageSide));
    ReadStructs guard{&r};
    const int64_t chunksStart = s.Position();
    r.streamLeft = s.Size() - chunksStart;
    if (!CreateReadStructs(r, progress)) return;
    if (!ReadInfoPhase(&r)) {
        progress.Fail(ReadFailure(r));
        return;
    }

    params.ResetPngInfo();
    for (int i = 0; i < r.numText; ++i) AppendText(params, r.text[i]);
    const int textBeforeImage = r.numText;
    TakeHeader(r, params);

    if (paramsOnly) return;
    if (!CheckImageSize(r.width, r.height, progress)) return;
    if (!ImageDataCanHold(r, s, chunksStart, progress)) return;
    TPixelFormat format;
    if (!ChooseLayout(r, format, progress)) return;
    std::vector<uint8_t> buf;
    std::unique_ptr<TImgMask> alpha;
    PrepareRows(r, bmp, params, format, buf, alpha);
    progress.per = 100.0 / int(r.height);

    // Rows missing from the image fail the load (what arrived stays in the container); a file that
    // breaks only after its last row loads, with a note of what was lost.
    if (ReadRowsPhase(&r)) {
        if (!progress.Aborted() && !ReadEndPhase(&r)) progress.Damaged(DamageAfterImage(r));
    } else if (AllRowsDelivered(r)) {
        const bool inPass = r.passes == 1 || PNG_ROW_IN_INTERLACE_PASS(r.curY, r.curPass);
        if (r.layout != ReadLayout::Direct && inPass)
            SpreadBufferedRow(&r, r.curY, r.passes > 1 ? PNG_PASS_START_COL(r.curPass) : 0,
                              r.passes > 1 ? 1 << PNG_PASS_COL_SHIFT(r.curPass) : 1);
        progress.Report(100);
        progress.Damaged(DamageAfterImage(r));
    } else {
        progress.Fail(ReadFailure(r));
    }
    if (!progress.Aborted()) {
        // Text chunks after the image data follow those before it (those libpng took before a break too).
        r.numText = png_get_text(r.png, r.info, &r.text, nullptr);
        for (int i = textBeforeImage; i < r.numText; ++i) AppendText(params, r.text[i]);
        if (r.err.warned) progress.Damaged(std::string("the PNG file has damaged data that was skipped (") +
                                           r.err.warning + ")");
    }
    mask = std::move(alpha);
}

// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

enum class WriteRows {
    Direct,             // the source row as it is (px24RGB, px1g, px8p indices, px8g grey)
    RGBA,               // B, G, R from the row and A from the alpha channel
    PaletteMap,         // px24RGB through the quantizer
    PaletteTransparent, // px24RGB: opaque pixels to the quantizer's index + 1, others to entry 0
    Grey8,              // 8-bit grey from px16g (upper byte) or px24RGB (quantizer)
    Grey16,             // px16g as it is, 8-bit grey values as value x 257
    PaletteAlpha,       // px24RGB and alpha through AlphaTable, at depth 8 or 1
};

// The palette of an image with transparency when it has room for every pixel as it is: the fully
// transparent pixels share one entry, every other pair of colour and alpha has its own. Plain data:
// the rows read it inside libpng's frames.
struct AlphaTable {
    static constexpr int kSlots = 1024;  // four times the largest palette keeps the probes short
    uint32_t key[kSlots];                // alpha in the top byte, then R, G, B; 0 for every transparent pixel
    int16_t index[kSlots];               // the key's palette entry; -1 for a free slot

    static uint32_t KeyOf(const uint8_t* bgr, uint8_t a) {
        return a == 0 ? 0 : uint32_t(a) << 24 | uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
    }
    static int SlotOf(uint32_t key) { return int((key * 2654435761u) >> 22) & (kSlots - 1); }
    // The slot holding key, or the free slot where it would go.
    int Probe(uint32_t key) const {
        int slot = SlotOf(key);
        while (index[slot] >= 0 && this->key[slot] != key) slot = (slot + 1) & (kSlots - 1);
        return slot;
    }
    int Find(uint32_t k) const { return index[Probe(k)]; }
};

struct PngWriter {
    PngErrorText err;
    TStream* stream;
    uint8_t* aborting;
    bool shortWrite;
    png_structp png;
    png_infop info;

    // Header and chunks.
    png_uint_32 width, height;
    int depth, colorType;
    bool interlace;
    png_color palette[256];
    int numPalette;
    png_byte trans[256];
    int numTrans;
    png_color_16 background;
    bool hasBackground;
    png_uint_32 ppmX, ppmY;
    int filter;  // libpng filter flags, 0 for libpng's own choice
    int level;
    png_textp text;
    int numText;
    int passes;

    // Rows.
    WriteRows rows;
    const TImgBitmap* src;
    const TImgBitmap* alpha;
    const TImgQuantizer* quant;
    int quantEntries;
    const AlphaTable* alphaTable;
    uint8_t* buf;
    const ProgressRec* progress;
};

void WriteToStream(png_structp png, png_bytep data, size_t n) {
    auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
    int64_t put = -1;
    try {
        put = w->stream->Write(data, int64_t(n));
    } catch (...) {
        put = -1;
    }
    if (put != int64_t(n)) {
        w->shortWrite = true;
        if (w->aborting) *w->aborting = 1;
    }
}

void FlushStream(png_structp) {}

bool WriteInfoPhase(PngWriter* w) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    png_structp png = w->png;
    png_infop info = w->info;
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, w->width, w->height, w->depth, w->colorType,
                 w->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (w->numPalette > 0) png_set_PLTE(png, info, w->palette, w->numPalette);
    if (w->numTrans > 0) png_set_tRNS(png, info, w->trans, w->numTrans, nullptr);
    png_set_pHYs(png, info, w->ppmX, w->ppmY, PNG_RESOLUTION_METER);
    if (w->filter) png_set_filter(png, PNG_FILTER_TYPE_BASE, w->filter);
    if (w->hasBackground) png_set_bKGD(png, info, &w->background);
    png_set_compression_level(png, w->level);
    png_set_bgr(png);
    if (w->numText > 0) png_set_text(png, info, w->text, w->numText);
    png_write_info(png, info);
    w->passes = png_set_interlace_handling(png);
    return true;
}

inline int ClampIndex(int i, int n) { return i < 0 || i >= n ? 0 : i; }

// Grey values (0..255) of one source row: px8g as is, px16g by its upper byte, px24RGB through the
// quantizer's grey ramp.
void GreyRow(const PngWriter* w, const uint8_t* row, uint8_t* out, int width) {
    switch (w->src->PixelFormat()) {
        case px8g: std::memcpy(out, row, size_t(width)); break;
        case px16g:
            for (int x = 0; x < width; ++x) out[x] = row[2 * x + 1];
            break;
        default: {
            const TRGB* px = reinterpret_cast<const TRGB*>(row);
            for (int x = 0; x < width; ++x) out[x] = uint8_t(ClampIndex(w->quant->MapColor(px[x]), 256));
            break;
        }
    }
}

// 16-bit grey samples of one source row, big-endian as PNG stores them. A 16-bit source keeps all its
// bits; an 8-bit value v spreads over the range as v x 257, so that white stays white.
void Grey16Row(const PngWriter* w, const uint8_t* row, uint8_t* out, int width) {
    if (w->src->PixelFormat() == px16g) {
        for (int x = 0; x < width; ++x) {  // the container's samples are little-endian
            out[2 * x] = row[2 * x + 1];
            out[2 * x + 1] = row[2 * x];
        }
        return;
    }
    uint8_t* values = out + width;  // the row buffer holds 2 x width bytes
    GreyRow(w, row, values, width);
    for (int x = 0; x < width; ++x) out[2 * x] = out[2 * x + 1] = values[x];
}

// The bytes libpng takes for row y.
const uint8_t* PrepareRow(PngWriter* w, int y) {
    const int width = int(w->width);
    const uint8_t* row = w->src->Scanline(y);
    uint8_t* out = w->buf;
    switch (w->rows) {
        case WriteRows::Direct: return row;
        case WriteRows::RGBA: {
            const uint8_t* a = w->alpha->Scanline(y);
            for (int x = 0; x < width; ++x) {
                out[4 * x] = row[3 * x];
                out[4 * x + 1] = row[3 * x + 1];
                out[4 * x + 2] = row[3 * x + 2];
                out[4 * x + 3] = a[x];
            }
            return out;
        }
        case WriteRows::PaletteMap:
        case WriteRows::PaletteTransparent: {
            const bool transparent = w->rows == WriteRows::PaletteTransparent;
            const uint8_t* a = transparent ? w->alpha->Scanline(y) : nullptr;
            const TRGB* px = reinterpret_cast<const TRGB*>(row);
            TRGB last{};
            int lastIdx = -1;
            for (int x = 0; x < width; ++x) {
                if (a && a[x] != 255) {
                    out[x] = 0;
                    continue;
                }
                if (lastIdx < 0 || px[x] != last) {
                    last = px[x];
                    lastIdx = ClampIndex(w->quant->MapColor(last), w->quantEntries);
                }
                out[x] = uint8_t(transparent ? lastIdx + 1 : lastIdx);
            }
            return out;
        }
        case WriteRows::PaletteAlpha: {
            const uint8_t* a = w->alpha->Scanline(y);
            const AlphaTable& table = *w->alphaTable;
            if (w->depth == 1) std::memset(out, 0, size_t(width + 7) / 8);
            uint32_t lastKey = 0;
            int lastIdx = -1;
            for (int x = 0; x < width; ++x) {
                const uint32_t key = AlphaTable::KeyOf(row + 3 * x, a[x]);
                if (lastIdx < 0 || key != lastKey) {
                    lastKey = key;
                    lastIdx = ClampIndex(table.Find(key), 256);
                }
                if (w->depth == 1)
                    out[x >> 3] |= uint8_t(lastIdx << (7 - (x & 7)));
                else
                    out[x] = uint8_t(lastIdx);
            }
            return out;
        }
        case WriteRows::Grey8: GreyRow(w, row, out, width); return out;
        case WriteRows::Grey16: Grey16Row(w, row, out, width); return out;
    }
    return row;
}

bool WriteRowsPhase(PngWriter* w) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    const int h = int(w->height);
    const int64_t total = int64_t(h) * w->passes;
    const bool interlaced = w->passes > 1;
    int64_t done = 0;
    for (int pass = 0; pass < w->passes; ++pass) {
        for (int y = 0; y < h; ++y) {
            // libpng passes over rows outside the pass without looking at them.
            const bool inPass = !interlaced || PNG_ROW_IN_INTERLACE_PASS(y, pass);
            const uint8_t* row = inPass ? PrepareRow(w, y) : w->src->Scanline(y);
            png_write_row(w->png, row);
            ++done;
            w->progress->Report(int(done * 100 / total));
            if (w->progress->Aborted()) return true;
        }
    }
    return true;
}

bool WriteEndPhase(PngWriter* w) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    png_write_end(w->png, nullptr);
    return true;
}

struct WriteStructs {
    PngWriter* w;
    ~WriteStructs() {
        if (w->png) png_destroy_write_struct(&w->png, w->info ? &w->info : nullptr);
    }
};

[[noreturn]] void RaiseWriteError(const PngWriter& w, ProgressRec& progress) {
    progress.Fail(std::string("PNG error: ") + (w.err.set ? w.err.text : "unknown error"));
    throw Error(kWriteError);
}

// What PngWrite owns while libpng runs; the setjmp phases reach it only through PngWriter's plain
// pointers.
struct PngWriteWork {
    TWorkingImage src;                  // the image the rows come from
    std::vector<TRGB> qpal;
    std::unique_ptr<TImgQuantizer> quant;
    std::unique_ptr<AlphaTable> alphaTable;
    std::vector<uint8_t> buf;
    std::vector<png_text> text;
};

const TRGB kBlack{0, 0, 0};
const TRGB kWhite{255, 255, 255};

void SetOneBitGrey(PngWriter& w, const TImgIOParams& params) {
    w.colorType = PNG_COLOR_TYPE_GRAY;
    w.depth = 1;
    w.background.gray = png_uint_16(GrayOf(params.PngBackground) >= 128 ? 1 : 0);
    w.hasBackground = true;
}

// The background chunk names the palette entry of PngBackground: its own when the palette has it or
// room for it, else the nearest.
void SetPaletteBackground(PngWriter& w, const TImgIOParams& params) {
    const TRGB bg = params.PngBackground;
    TRGB colours[256];
    for (int i = 0; i < w.numPalette; ++i) colours[i] = TRGB{w.palette[i].blue, w.palette[i].green, w.palette[i].red};
    int index = -1;
    for (int i = w.numTrans; i < w.numPalette && index < 0; ++i)
        if (colours[i] == bg) index = i;
    if (index < 0 && w.numPalette < (1 << w.depth)) {
        index = w.numPalette++;
        w.palette[index] = png_color{bg.r, bg.g, bg.b};
    }
    if (index < 0) index = NearestEntry(colours, w.numPalette, bg);
    w.background.index = png_byte(index);
    w.hasBackground = true;
}

// Two colours of a 1-bit file: entry 0 for a clear bit, entry 1 for a set one.
void SetOneBitPalette(PngWriter& w, const TImgIOParams& params, TRGB clear, TRGB set) {
    w.colorType = PNG_COLOR_TYPE_PALETTE;
    w.depth = 1;
    w.palette[0] = png_color{clear.r, clear.g, clear.b};
    w.palette[1] = png_color{set.r, set.g, set.b};
    w.numPalette = 2;
    SetPaletteBackground(w, params);
}

// The one colour of an image that has a single one.
bool SingleColour(const TImgBitmap& bmp, TRGB& colour) {
    colour = bmp.GetPixelColor(0, 0);
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x)
            if (bmp.GetPixelColor(x, y) != colour) return false;
    return true;
}

// The 1-bit copy of a file of one bit per sample, and the colours of its clear and set bits. Black and
// white (and any image of more colours, made black and white) give true; an image of two other colours
// (a red logo on white) or of a single colour gives false and keeps them as its own.
bool OneBitBlackAndWhite(const TImgBitmap& bmp, PngWriteWork& work, TRGB& clear, TRGB& set) {
    work.src = TWorkingImage::OneBit(bmp, clear, set);
    if (clear != kBlack || set != kWhite) return false;
    TRGB only;
    if (!SingleColour(bmp, only) || only == kBlack || only == kWhite) return true;
    clear = set = only;  // every bit is the same: both entries are the colour
    return false;
}

// A 1-bit file of an opaque image: 1-bit grey for black and white, else a two-entry palette of the
// image's own colours.
void SetOneBit(PngWriter& w, PngWriteWork& work, const TImgBitmap& bmp, const TImgIOParams& params) {
    TRGB clear, set;
    if (bmp.PixelFormat() == px1g || OneBitBlackAndWhite(bmp, work, clear, set))
        SetOneBitGrey(w, params);
    else
        SetOneBitPalette(w, params, clear, set);
}

// Every pixel's entry of the palette of an image with transparency, from a px24RGB source; the keys in
// palette order: the fully transparent entry first, then the other translucent ones, then the opaque
// ones (so the transparency chunk ends early), each group in the order met. False when more than 256
// entries would be needed.
bool BuildAlphaTable(const TImgBitmap& src, const TImgBitmap& alpha, AlphaTable& table, std::vector<uint32_t>& keys) {
    std::fill(std::begin(table.index), std::end(table.index), int16_t(-1));
    keys.clear();
    for (int y = 0; y < src.Height(); ++y) {
        const uint8_t* p = src.Scanline(y);
        const uint8_t* a = alpha.Scanline(y);
        for (int x = 0; x < src.Width(); ++x) {
            const uint32_t key = AlphaTable::KeyOf(p + 3 * x, a[x]);
            const int slot = table.Probe(key);
            if (table.index[slot] >= 0) continue;
            if (keys.size() == 256) return false;
            table.key[slot] = key;
            table.index[slot] = int16_t(keys.size());
            keys.push_back(key);
        }
    }
    auto group = [](uint32_t key) { return key == 0 ? 0 : (key >> 24) < 255 ? 1 : 2; };
    std::stable_sort(keys.begin(), keys.end(), [&](uint32_t a, uint32_t b) { return group(a) < group(b); });
    for (size_t i = 0; i < keys.size(); ++i) table.index[table.Probe(keys[i])] = int16_t(i);
    return true;
}

// A palette that holds every pixel of an image with transparency exactly, its alpha in the
// transparency chunk; the fully transparent pixels take PngBackground's colour.
void SetAlphaPalette(PngWriter& w, PngWriteWork& work, const TImgIOParams& params, const std::vector<uint32_t>& keys,
                     int depth) {
    w.colorType = PNG_COLOR_TYPE_PALETTE;
    w.depth = depth;
    const TRGB bg = params.PngBackground;
    w.numTrans = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t key = keys[i];
        const uint8_t a = uint8_t(key >> 24);
        w.palette[i] = key == 0 ? png_color{bg.r, bg.g, bg.b}
                                : png_color{uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
        if (a < 255) w.trans[w.numTrans++] = a;
    }
    w.numPalette = int(keys.size());
    if (!keys.empty() && keys[0] == 0) {
        w.background.index = 0;
        w.hasBackground = true;
    } else {
        SetPaletteBackground(w, params);
    }
    w.rows = WriteRows::PaletteAlpha;
    w.alphaTable = work.alphaTable.get();
}

bool HasTranslucentPixels(const TImgBitmap& alpha) {
    for (int y = 0; y < alpha.Height(); ++y) {
        const uint8_t* a = alpha.Scanline(y);
        for (int x = 0; x < alpha.Width(); ++x)
            if (a[x] != 0 && a[x] != 255) return true;
    }
    return false;
}

// Entry 0 is the transparent background, 255 quantized colours follow it: for images with only fully
// transparent and opaque pixels and too many colours to keep.
void SetTransparentPalette(PngWriter& w, PngWriteWork& work, const TImgIOParams& params) {
    w.colorType = PNG_COLOR_TYPE_PALETTE;
    w.depth = 8;
    const int n = 255;
    work.qpal.assign(size_t(n), TRGB{});
    work.quant = std::make_unique<TImgQuantizer>(*work.src, work.qpal.data(), n);
    w.quantEntries = n;
    const TRGB bg = params.PngBackground;
    w.palette[0] = png_color{bg.r, bg.g, bg.b};
    for (int i = 0; i < n; ++i) {
        const TRGB c = work.qpal[size_t(i)];
        w.palette[i + 1] = png_color{c.r, c.g, c.b};
    }
    w.numPalette = n + 1;
    w.trans[0] = 0;
    w.numTrans = 1;
    w.background.index = 0;
    w.hasBackground = true;
    w.rows = WriteRows::PaletteTransparent;
}

void SetRGB(PngWriter& w, PngWriteWork& work, const TImgIOParams& params, bool transparent) {
    w.colorType = transparent ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    w.depth = 8;
    work.src.ConvertTo(px24RGB);
    if (transparent) w.rows = WriteRows::RGBA;
    // 8-bit samples take an 8-bit background (libpng refuses wider values in an 8-bit file).
    w.background.red = params.PngBackground.r;
    w.background.green = params.PngBackground.g;
    w.background.blue = params.PngBackground.b;
    w.hasBackground = true;
}

// A one-channel file of an image with transparency keeps every pixel's alpha: a palette of every
// colour and alpha pair when there are at most 256 (two at one bit per sample), else RGBA when some
// pixels are translucent, else (only fully transparent and opaque pixels, too many colours) a
// quantized palette after a transparent entry 0.
void SetPaletteWithAlpha(PngWriter& w, PngWriteWork& work, const TImgIOParams& params, const TImgBitmap& alpha) {
    work.src.ConvertTo(px24RGB);
    work.alphaTable = std::make_unique<AlphaTable>();
    std::vector<uint32_t> keys;
    if (BuildAlphaTable(*work.src, alpha, *work.alphaTable, keys))
        SetAlphaPalette(w, work, params, keys, params.BitsPerSample == 1 && keys.size() <= 2 ? 1 : 8);
    else if (HasTranslucentPixels(alpha))
        SetRGB(w, work, params, true);
    else
        SetTransparentPalette(w, work, params);
}

// 256 quantized colours, or grey at the file's depth when the quantizer finds the image grey. A
// palette holds at most 8 bits: a 16-bit request (left by a 16-bit grey source that has since taken
// colour) gets an 8-bit one.
void SetQuantizedPalette(PngWriter& w, PngWriteWork& work, const TImgIOParams& params) {
    const int bps = params.BitsPerSample;
    w.colorType = PNG_COLOR_TYPE_PALETTE;
    w.depth = std::min(bps, 8);
    work.qpal.assign(256, TRGB{});
    work.quant = std::make_unique<TImgQuantizer>(*work.src, work.qpal.data(), 256);
    w.quantEntries = 256;
    const TImgQuantizer& quant = *work.quant;
    const int bgIndex = quant.MapColor(params.PngBackground);
    const TPixelFormat f = work.src->PixelFormat();
    if (quant.UsedWay() == TImgQuantizer::Way::Grey) {
        w.colorType = PNG_COLOR_TYPE_GRAY;
        w.depth = bps;
        w.rows = bps == 16 ? WriteRows::Grey16 : f == px8g ? WriteRows::Direct : WriteRows::Grey8;
        if (bgIndex >= 0 && bgIndex < 256) {
            w.background.gray = png_uint_16(bps == 16 ? bgIndex * 257 : bgIndex);
            w.hasBackground = true;
        }
        return;
    }
    for (int i = 0; i < 256; ++i) {
        const TRGB c = work.qpal[size_t(i)];
        w.palette[i] = png_color{c.r, c.g, c.b};
    }
    w.numPalette = 256;
    w.rows = f == px8p ? WriteRows::Direct : WriteRows::PaletteMap;
    if (bgIndex >= 0 && bgIndex < quant.FilledEntries()) {
        w.background.index = png_byte(bgIndex);
        w.hasBackground = true;
    }
}

// Colour type, depth, palette and background chunk, the image the rows come from and how they are
// prepared. alpha is the container's alpha channel when it is not fully opaque.
void ChooseColourType(PngWriter& w, PngWriteWork& work, const TImgBitmap& bmp, const TImgIOParams& params,
                      const TImgBitmap* alpha) {
    work.src = TWorkingImage(bmp);
    const TPixelFormat f = bmp.PixelFormat();
    if (params.SamplesPerPixel != 1) {
        // One bit per sample in colour: the two colours of the 1-bit image, which for an image of its
        // own two colours (or one) is the image as it is.
        TRGB clear, set;
        if (params.BitsPerSample == 1 && f != px1g && !OneBitBlackAndWhite(bmp, work, clear, set))
            work.src = TWorkingImage(bmp);
        SetRGB(w, work, params, alpha != nullptr);
    } else if (alpha) {
        SetPaletteWithAlpha(w, work, params, *alpha);
    } else if (params.BitsPerSample == 1) {
        SetOneBit(w, work, bmp, params);
    } else {
        // Formats the row rules do not read (1-bit, float grey, CMYK, 48-bit, Lab) come as colours.
        work.src.ConvertTo(px24RGB, {px8p, px8g, px16g});
        SetQuantizedPalette(w, work, params);
    }

    if (w.rows == WriteRows::RGBA)
        work.buf.assign(size_t(w.width) * 4, 0);
    else if (w.rows != WriteRows::Direct)
        work.buf.assign(size_t(w.width) * 2, 0);  // 16-bit grey needs two bytes a sample; the others one
}

// Resolution, row filter and compression level.
void TakeOptions(PngWriter& w, const TImgIOParams& params) {
    auto ppm = [](int32_t dpi) {
        return png_uint_32(std::clamp<int64_t>(PixelsPerMetreFromDpi(dpi), 0, PNG_UINT_31_MAX));
    };
    w.ppmX = ppm(params.DpiX);
    w.ppmY = ppm(params.DpiY);
    switch (params.PngFilter) {
        case 0: w.filter = PNG_FILTER_NONE; break;
        case 1: w.filter = PNG_FILTER_SUB; break;
        case 2: w.filter = PNG_FILTER_PAETH; break;
        default: w.filter = 0; break;
    }
    w.level = std::clamp(params.PngCompression, 0, 9);
}

// True when the bytes are UTF-8 with at least one character beyond ASCII.
bool IsUtf8BeyondAscii(const std::string& s) {
    bool beyond = false;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || (n == 2 && c < 0xC2) || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        beyond = beyond || n > 1;
        i += n;
    }
    return beyond;
}

// One uncompressed text chunk per key and value pair (as many as the shorter list has): international
// text (iTXt, UTF-8, with its language and translated keyword) stays international, plain text stays
// plain (tEXt, Latin-1). A pair the reader did not describe is international when its text is UTF-8
// beyond ASCII, which plain text could only show as wrong Latin-1 characters.
void CollectText(const TImgIOParams& params, std::vector<png_text>& text) {
    const size_t pairs = std::min(params.PngTextKeys.size(), params.PngTextValues.size());
    for (size_t i = 0; i < pairs; ++i) {
        // libpng refuses the whole file for a keyword with no printable character (an empty one, which
        // its reader lets through); such a pair is left out rather than losing the image.
        const std::string& key = params.PngTextKeys[i];
        if (!std::any_of(key.begin(), key.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u > 32 && u < 127) || u > 160;
            }))
            continue;
        png_text t{};
        t.compression = PNG_TEXT_COMPRESSION_NONE;
        t.key = const_cast<char*>(params.PngTextKeys[i].c_str());
        t.text = const_cast<char*>(params.PngTextValues[i].c_str());
        t.text_length = std::strlen(t.text);
        const bool described = i < params.Group<TPngParams>().PngTextIntl.size();
        if (described ? params.Group<TPngParams>().PngTextIntl[i].International : IsUtf8BeyondAscii(params.PngTextValues[i])) {
            t.compression = PNG_ITXT_COMPRESSION_NONE;
            t.text_length = 0;
            t.itxt_length = std::strlen(t.text);
            if (described) {
                t.lang = const_cast<char*>(params.Group<TPngParams>().PngTextIntl[i].Language.c_str());
                t.lang_key = const_cast<char*>(params.Group<TPngParams>().PngTextIntl[i].TranslatedKey.c_str());
            }
        }
        text.push_back(t);
    }
}

void CreateWriteStructs(PngWriter& w, ProgressRec& progress) {
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.err, OnPngError, OnPngWarning);
    if (!w.png) {
        progress.Fail("PNG error: libpng could not create its write structure");
        throw Error(kWriteError);
    }
    w.info = png_create_info_struct(w.png);
    if (!w.info) {
        progress.Fail("PNG error: libpng could not create its info structure");
        throw Error(kWriteError);
    }
    png_set_write_fn(w.png, &w, WriteToStream, FlushStream);
}

}  // namespace

void PngWrite(TStream& s, const TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    if (bmp.IsEmpty()) {
        progress.Fail("PNG error: there is no image to write");
        throw Error(kWriteError);
    }
    if (params.SamplesPerPixel == 1 && params.BitsPerSample != 1 && params.BitsPerSample != 8 &&
        params.BitsPerSample != 16)
        params.BitsPerSample = 8;
    const int width = bmp.Width(), height = bmp.Height();
    const TImgBitmap* alpha = bmp.AlphaChannelIfAny();
    if (alpha && (alpha->PixelFormat() != px8g || alpha->Width() != width || alpha->Height() != height))
        alpha = nullptr;
    const bool transparent = alpha && !alpha->Full();

    PngWriter w{};
    w.stream = &s;
    w.aborting = progress.Aborting;
    w.progress = &progress;
    w.width = png_uint_32(width);
    w.height = png_uint_32(height);
    w.interlace = params.PngInterlaced;
    w.rows = WriteRows::Direct;

    PngWriteWork work;
    ChooseColourType(w, work, bmp, params, transparent ? alpha : nullptr);
    w.buf = work.buf.data();
    w.src = work.src.get();
    w.alpha = alpha;
    w.quant = work.quant.get();
    TakeOptions(w, params);
    CollectText(params, work.text);
    w.text = work.text.data();
    w.numText = int(work.text.size());

    WriteStructs guard{&w};
    CreateWriteStructs(w, progress);
    if (!WriteInfoPhase(&w)) RaiseWriteError(w, progress);
    if (!progress.Aborted() && !WriteRowsPhase(&w)) RaiseWriteError(w, progress);
    if (!progress.Aborted() && !WriteEndPhase(&w)) RaiseWriteError(w, progress);
    if (w.shortWrite)
        progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
}


// ---------------------------------------------------------------------------------------------------
// The format's record

namespace {

void ReadPngFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                 std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
    PngRead(s, bmp, params, options.ParamsOnly, progress, mask);
}

void WritePngFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    PngWrite(s, bmp, params, progress);
}

bool IsPng(TSniff& data) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return data.BytesAre(0, kSignature, 8);
}

void DropPngText(TImgIOParams& p, size_t i) {
    if (i < p.PngTextKeys.size()) p.PngTextKeys.erase(p.PngTextKeys.begin() + long(i));
    if (i < p.PngTextValues.size()) p.PngTextValues.erase(p.PngTextValues.begin() + long(i));
    if (i < p.Group<TPngParams>().PngTextIntl.size()) p.Group<TPngParams>().PngTextIntl.erase(p.Group<TPngParams>().PngTextIntl.begin() + long(i));
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
}

// A text that holds a position goes: one keyed by an EXIF or XMP property that names it
// ("exif:GPSLatitude"), an XMP packet's position properties, and the hex-coded raw profiles other
// programs write (EXIF, XMP, IPTC, APP1, Photoshop resources), which are not edited here.
void StripPngTextPosition(TImgIOParams& p, size_t i) {
    const std::string& key = p.PngTextKeys[i];
    std::string& value = p.PngTextValues[i];
    if (key == "XML:com.adobe.xmp") {
        value = StripXmpPositions(value);
        if (value.empty()) DropPngText(p, i);
        return;
    }
    if (IsPositionName(key) || StartsWithNoCase(key, "Raw profile type") || value.find(":GPS") != std::string::npos)
        DropPngText(p, i);
}

void StripPng(TImgIOParams& p, unsigned what) {
    if (what & msAll) {
        p.PngTextKeys.clear();
        p.PngTextValues.clear();
        p.Group<TPngParams>().PngTextIntl.clear();
    }
    if (what & msGps)
        for (size_t i = std::min(p.PngTextKeys.size(), p.PngTextValues.size()); i-- > 0;) StripPngTextPosition(p, i);
}

}  // namespace

const TImgFileFormat kPngFormat{.FileType = iftPNG,
                                .FullName = "Portable Network Graphics",
                                .Extensions = "PNG",
                                .SaveExtensions = "PNG",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadPngFile,
                                .Write = WritePngFile,
                                .Sniff = IsPng,
                                .ShortName = "PNG",
                                .StripMetadata = StripPng};

}  // namespace tvx
