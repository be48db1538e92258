#include "io/formats/jpeg.h"
#include "io/formats/formats.h"
#include "io/formats/jpeg_params.h"

// The JPEG library's headers want stdio's FILE and size_t declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "image/convert.h"
#include "io/exif.h"
#include "io/formats/writer_helpers.h"
#include "io/xmp.h"

namespace tvx {

namespace {

constexpr int kBufferSize = 64 * 1024;
// Rows handed to the library per read or write call.
constexpr int kRowBatch = 16;

const uint8_t kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and a zero byte
static_assert(sizeof kXmpSignature == 29);

// ---------------------------------------------------------------------------------------------------
// Messages

// The library's message template for `code`, or nullptr for a code it does not know.
const char* MessageTemplate(const jpeg_error_mgr* err, int code) {
    if (err && err->jpeg_message_table && code > 0 && code <= err->last_jpeg_message)
        return err->jpeg_message_table[code];
    return nullptr;
}

// Copies the library's message template for `code` into out with every value placeholder shown as
// "?": a "0x" in front of one goes with it, and placeholders separated only by blanks become one
// ("starts with 0x%02x 0x%02x" -> "starts with ?"). Plain C: it runs inside the error handler.
void FormatMessageText(const jpeg_error_mgr* err, int code, char* out, size_t cap) {
    const char* tmpl = MessageTemplate(err, code);
    if (!tmpl) tmpl = "Corrupted";
    size_t n = 0;
    bool lastWasValue = false;  // out ends with "?" followed only by blanks
    size_t valueEnd = 0;        // length of out just after that "?"
    auto put = [&](char c) {
        if (n + 1 < cap) out[n++] = c;
    };
    for (const char* p = tmpl; *p;) {
        const bool hexPrefix = p[0] == '0' && p[1] == 'x' && p[2] == '%' && p[3] != '%';
        if (*p == '%' && p[1] == '%') {
            put('%');
            p += 2;
            lastWasValue = false;
            continue;
        }
        if (hexPrefix || *p == '%') {
            p += hexPrefix ? 3 : 1;
            while (*p && std::strchr("-+ #0", *p)) ++p;
            while (*p >= '0' && *p <= '9') ++p;
            if (*p == '.') {
                ++p;
                while (*p >= '0' && *p <= '9') ++p;
            }
            while (*p && std::strchr("hlLqjzt", *p)) ++p;
            if (*p) ++p;  // the conversion letter
            if (lastWasValue) {
                n = valueEnd;  // drop the blanks between two values
            } else {
                put('?');
                valueEnd = n;
                lastWasValue = true;
            }
            continue;
        }
        if (*p != ' ') lastWasValue = false;
        put(*p++);
    }
    if (cap) out[std::min(n, cap - 1)] = '\0';
}

// True when the template can be handed to snprintf the way the library formats its messages: up to
// eight int conversions (d, i, u, x, X, c with flags, width and precision only), or a single %s.
// isString tells which. Anything else (a length modifier, '*', %n, a mix) is refused.
bool IsPlainTemplate(const char* tmpl, bool& isString) {
    int ints = 0, strings = 0;
    for (const char* p = tmpl; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p && std::strchr("diuxXc", *p))
            ++ints;
        else if (*p == 's')
            ++strings;
        else
            return false;
    }
    isString = strings == 1;
    return strings == 0 ? ints <= 8 : strings == 1 && ints == 0;
}

// The library's message for its current code with the values it recorded filled in, as the library
// itself would print it ("Unsupported JPEG data precision 12"); "Corrupted" for a code it does not
// know. The template always comes from the library's own table; one it could not fill safely is shown
// with "?" for its values. Plain C: it runs inside the error handler.
void FormatMessageWithValues(const jpeg_error_mgr* err, char* out, size_t cap) {
    const char* tmpl = MessageTemplate(err, err->msg_code);
    bool isString = false;
    if (!tmpl || !IsPlainTemplate(tmpl, isString)) {
        FormatMessageText(err, err->msg_code, out, cap);
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (isString) {
        // The library copies string values with strncpy: one of full length has no terminator.
        char text[JMSG_STR_PARM_MAX + 1];
        std::memcpy(text, err->msg_parm.s, JMSG_STR_PARM_MAX);
        text[JMSG_STR_PARM_MAX] = '\0';
        std::snprintf(out, cap, tmpl, text);
    } else {
        const int* v = err->msg_parm.i;
        std::snprintf(out, cap, tmpl, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }
#pragma GCC diagnostic pop
}

// ---------------------------------------------------------------------------------------------------
// Error manager. A library error leaves through longjmp back to the Guarded call that entered the
// library; only C frames and frames without destructors lie in between (the library itself is C
// without unwind tables, so a C++ exception must never be thrown through it).

// What the decoder's warnings told about the image data, for the note a damaged load gets. Rows are
// counted in iMCU rows (the library's rows of blocks) of the scan being read at the time.
struct DataTrouble {
    bool ended;              // the stream ran out and an end marker was handed to the library
    bool endedInScan;        // ... while a scan still had iMCU rows to come
    int endScan;             // the scan being read then (1 for the first)
    JDIMENSION endRow;       // its iMCU rows complete then
    bool bitsRanOut;         // after the end, the entropy decoder needed bits that were not there
    int ranOutScan;
    JDIMENSION ranOutRow;
    int corruptCode;         // the first warning about corrupt image data, 0 when none
    char corruptText[JMSG_LENGTH_MAX + 64];
};

struct ErrorMgr {
    jpeg_error_mgr pub;  // first: the library hands back a pointer to it
    std::jmp_buf jump;
    int warnings;
    int lastWarning;
    int errorCode;
    char text[JMSG_LENGTH_MAX + 64];
    DataTrouble trouble;
};

// Warnings after which the decoded pixels are not what the file meant: data that does not decode, a
// scan cut short by a marker, restart markers out of order, scans in an impossible order. Extraneous
// bytes before a marker are left out: the scan before them had all it needed.
bool IsCorruptDataWarning(int code) {
    switch (code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION: return true;
        default: return false;
    }
}

extern "C" {

static void TvxJpegErrorExit(j_common_ptr cinfo) {
    ErrorMgr* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
    e->errorCode = e->pub.msg_code;
    FormatMessageWithValues(&e->pub, e->text, sizeof e->text);
    std::longjmp(e->jump, 1);
}

// Warnings (level -1) are counted, and those about the image data are noted with where the decoder
// was; trace messages are ignored.
static void TvxJpegEmitMessage(j_common_ptr cinfo, int level) {
    ErrorMgr* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
    if (level >= 0) return;
    ++e->warnings;
    ++e->pub.num_warnings;
    const int code = e->pub.msg_code;
    e->lastWarning = code;
    if (!cinfo->is_decompressor) return;
    const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    DataTrouble& t = e->trouble;
    if (code == JWRN_JPEG_EOF && !t.ended) {
        t.ended = true;
        t.endedInScan = d->input_iMCU_row < d->total_iMCU_rows;
        t.endScan = d->input_scan_number;
        t.endRow = d->input_iMCU_row;
    } else if (code == JWRN_HIT_MARKER && t.ended) {
        // The inserted end marker met inside a scan: part of the end, not a fault of its own.
        if (!t.bitsRanOut) {
            t.bitsRanOut = true;
            t.ranOutScan = d->input_scan_number;
            t.ranOutRow = d->input_iMCU_row;
        }
    } else if (IsCorruptDataWarning(code) && t.corruptCode == 0 && !t.ended) {
        t.corruptCode = code;
        FormatMessageWithValues(&e->pub, t.corruptText, sizeof t.corruptText);
    }
}

static void TvxJpegOutputMessage(j_common_ptr) {}

// Called when a datastream starts (a tables stream read first has one of its own).
static void TvxJpegResetErrorMgr(j_common_ptr cinfo) {
    ErrorMgr* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
    e->warnings = 0;
    e->lastWarning = 0;
    e->pub.num_warnings = 0;
    e->pub.msg_code = 0;
    std::memset(&e->trouble, 0, sizeof e->trouble);
}

}  // extern "C"

void InitErrorMgr(ErrorMgr& e) {
    std::memset(&e, 0, sizeof e);
    jpeg_std_error(&e.pub);
    e.pub.error_exit = TvxJpegErrorExit;
    e.pub.emit_message = TvxJpegEmitMessage;
    e.pub.output_message = TvxJpegOutputMessage;
    e.pub.reset_error_mgr = TvxJpegResetErrorMgr;
}

// Runs f, which calls into the library; false when the library raised an error (its text is in
// e.text). f and everything it calls must hold no object with a destructor.
template <class F>
__attribute__((noinline)) bool Guarded(ErrorMgr& e, F f) {
    if (setjmp(e.jump)) return false;
    f();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Stream managers. Their callbacks run inside the library: nothing may leave them by exception.

struct SourceMgr {
    jpeg_source_mgr pub;  // first
    TStream* stream;
    uint8_t* buffer;
    bool startOfFile;
    bool emptyAtStart;  // the very first fill found nothing
    bool ended;         // the stream has run out and end markers are being inserted
    bool readFailed;    // the stream raised an error
    int64_t budget;     // bytes the stream may still give; -1 for all it has
};

struct DestMgr {
    jpeg_destination_mgr pub;  // first
    TStream* stream;
    uint8_t* buffer;
    uint8_t* aborting;
    uint8_t ownAbort;  // stands in for a progress record without an abort flag
    bool writeFailed;
};

int64_t SafeRead(TStream* s, void* buf, int64_t n, bool& failed) {
    try {
        const int64_t got = s->Read(buf, n);
        return got < 0 ? 0 : got;
    } catch (...) {
        failed = true;
        return 0;
    }
}

bool SafeWrite(TStream* s, const void* buf, int64_t n) {
    if (n <= 0) return true;
    try {
        return s->Write(buf, n) == n;
    } catch (...) {
        return false;
    }
}

extern "C" {

static void TvxJpegInitSource(j_decompress_ptr) {}

static boolean TvxJpegFillInput(j_decompress_ptr cinfo) {
    SourceMgr* src = reinterpret_cast<SourceMgr*>(cinfo->src);
    const int64_t want = src->budget < 0 ? kBufferSize : std::min<int64_t>(kBufferSize, src->budget);
    int64_t got = src->ended || want == 0 ? 0 : SafeRead(src->stream, src->buffer, want, src->readFailed);
    if (src->budget > 0 && got > 0) src->budget -= got;
    if (got <= 0) {
        if (src->startOfFile) src->emptyAtStart = true;
        // Hand the library an end marker: it warns and completes the image from what it has.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
        src->ended = true;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(got);
    src->startOfFile = false;
    return TRUE;
}

static void TvxJpegSkipInput(j_decompress_ptr cinfo, long count) {
    SourceMgr* src = reinterpret_cast<SourceMgr*>(cinfo->src);
    if (count <= 0) return;
    while (count > long(src->pub.bytes_in_buffer)) {
        count -= long(src->pub.bytes_in_buffer);
        src->pub.bytes_in_buffer = 0;
        TvxJpegFillInput(cinfo);
        // Past the end only the inserted end marker is left: keep it rather than skip it.
        if (src->ended) return;
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= size_t(count);
}

static void TvxJpegTermSource(j_decompress_ptr) {}

static void TvxJpegInitDest(j_compress_ptr cinfo) {
    DestMgr* d = reinterpret_cast<DestMgr*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kBufferSize;
}

static boolean TvxJpegEmptyOutput(j_compress_ptr cinfo) {
    DestMgr* d = reinterpret_cast<DestMgr*>(cinfo->dest);
    if (!SafeWrite(d->stream, d->buffer, kBufferSize)) {
        d->writeFailed = true;
        *d->aborting = 1;
    }
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kBufferSize;
    return TRUE;
}

static void TvxJpegTermDest(j_compress_ptr cinfo) {
    DestMgr* d = reinterpret_cast<DestMgr*>(cinfo->dest);
    const int64_t n = kBufferSize - int64_t(d->pub.free_in_buffer);
    if (!SafeWrite(d->stream, d->buffer, n)) {
        d->writeFailed = true;
        *d->aborting = 1;
    }
}

}  // extern "C"

void AttachSource(j_decompress_ptr cinfo, SourceMgr& src, TStream& s, uint8_t* buffer, int64_t budget = -1) {
    std::memset(&src, 0, sizeof src);
    src.budget = budget;
    src.stream = &s;
    src.buffer = buffer;
    src.startOfFile = true;
    src.pub.init_source = TvxJpegInitSource;
    src.pub.fill_input_buffer = TvxJpegFillInput;
    src.pub.skip_input_data = TvxJpegSkipInput;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = TvxJpegTermSource;
    cinfo->src = &src.pub;
}

// ---------------------------------------------------------------------------------------------------
// Reading helpers

const char* const kWriteFailed = "write error: the stream took fewer bytes than written (disk full or device error?)";

std::string MiB(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

std::string LibraryReason(const ErrorMgr& e) {
    // The library's memory cap speaks of a backing store (a temporary file it cannot have here).
    if (e.errorCode == JERR_NO_BACKING_STORE)
        return "decoding the image needs more memory than the limit of " + MiB(MaxDecodeBytes()) +
               " (JPEG library error: " + e.text + ")";
    return std::string("JPEG library error: ") + e.text;
}

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Joins the APP2 "ICC_PROFILE" chunks met before the frame header, in sequence order. The stream is
// read from its current position and left wherever the scan stopped.
std::vector<uint8_t> ReadIccChunks(TStream& s) {
    static const char kIcc[] = "ICC_PROFILE";  // with its zero byte: 12 bytes
    std::map<int, std::vector<uint8_t>> chunks;
    int count = 0;
    uint8_t b[4];
    if (s.Read(b, 2) != 2 || b[0] != 0xFF || b[1] != 0xD8) return {};
    const int64_t size = s.Size();
    for (;;) {
        if (s.Read(b, 2) != 2 || b[0] != 0xFF) break;
        uint8_t code = b[1];
        while (code == 0xFF) {  // fill bytes
            if (s.Read(b, 1) != 1) return {};
            code = b[0];
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // no length word
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame || code == 0xD9 || code == 0xDA) break;
        if (s.Read(b, 2) != 2) break;
        const int64_t length = BE16(b);
        if (length < 2) break;
        const int64_t payload = length - 2;
        const int64_t at = s.Position();
        if (at + payload > size) break;
        if (code == 0xE2 && payload >= 14) {
            std::vector<uint8_t> data(static_cast<size_t>(payload));
            if (s.Read(data.data(), payload) != payload) break;
            if (std::memcmp(data.data(), kIcc, sizeof kIcc) == 0) {
                const int seq = data[12], n = data[13];
                if (count == 0) count = n;
                if (seq >= 1 && seq <= count && !chunks.count(seq))
                    chunks.emplace(seq, std::vector<uint8_t>(data.begin() + 14, data.end()));
                if (count > 0 && int(chunks.size()) >= count) break;
            }
        } else {
            s.Seek(at + payload);
        }
    }
    std::vector<uint8_t> profile;
    for (auto& [seq, data] : chunks) profile.insert(profile.end(), data.begin(), data.end());
    return profile;
}

// A DPI from an EXIF resolution (never negative: the rational is unsigned), truncated and kept inside
// 32 bits; unit 3 is centimetres.
int32_t ExifDpi(double v, int unit) {
    if (unit == 3) return DpiFromPixelsPerCentimetre(v);
    if (!(v >= 0)) return 0;
    return v >= 2147483647.0 ? 2147483647 : int32_t(v);
}

bool IsXmpPayload(const std::vector<uint8_t>& data) {
    return data.size() >= 30 && std::memcmp(data.data(), kXmpSignature, 24) == 0;
}

// Reads the metadata the markers carry into params (IPTC, EXIF, XMP).
void ParseMetadata(TImgBitmap& bmp, TImgIOParams& params, bool paramsOnly) {
    const TImgMarkerList& markers = params.JpegMarkers;
    const int app13 = markers.IndexOf(0xED);
    if (app13 >= 0) {
        const auto& d = markers.MarkerData(app13);
        params.IPTC_Info.ParseAPP13(d.data(), d.size());
    }
    // The first EXIF block, wherever it stands among the APP1 markers (an XMP block may come first).
    int app1 = -1;
    for (int i = 0; i < markers.Count() && app1 < 0; ++i)
        if (markers.MarkerType(i) == 0xE1 && IsExifPayload(markers.MarkerData(i))) app1 = i;
    if (app1 >= 0) {
        const auto& d = markers.MarkerData(app1);
        ReadExifApp1(d.data(), d.size(), params);
        params.EXIF_HasEXIFData = true;
        params.EXIF_SourceWidth = params.JpegOriginalWidth;
        params.EXIF_SourceHeight = params.JpegOriginalHeight;
        if (params.DpiX == 1 && params.DpiY == 1 && params.EXIF_XResolution >= 0 && params.EXIF_YResolution >= 0) {
            const int unit = params.EXIF_ResolutionUnit == 0 ? 2 : params.EXIF_ResolutionUnit;
            params.DpiX = ExifDpi(params.EXIF_XResolution, unit);
            params.DpiY = ExifDpi(params.EXIF_YResolution, unit);
        }
        if (params.JpegEnableAdjustOrientation && !paramsOnly) Orient(bmp, nullptr, params.EXIF_Orientation);
    }
    for (int i = 0; i < markers.Count(); ++i) {
        if (markers.MarkerType(i) != 0xE1 || !IsXmpPayload(markers.MarkerData(i))) continue;
        const auto& d = markers.MarkerData(i);
        const auto zero = std::find(d.begin(), d.end(), uint8_t(0));
        params.XmpPacket = zero == d.end() ? std::string() : std::string(zero + 1, d.end());
        break;
    }
}

// Everything the library works on, freed together. A longjmp never gets past the Guarded call it
// started from, so it never skips the frame that owns one of these and the destructor always runs;
// destroying twice, or destroying an object the library never created, is harmless.
struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    SourceMgr src;
    uint8_t buffer[kBufferSize];
    bool multiScan = false;  // the file comes in several scans (progressive, or components apart)
    int64_t budget = -1;     // bytes of the stream the decode takes (-1: all)
    // A library error once the data has run out is the cut's doing, most often the end marker put where
    // the data stopped read as the rest of a marker segment. With deferCut the reason waits in cutError
    // for JpegRead, which can decode again without the cut segment.
    bool deferCut = false;
    std::string cutError;
    ~Decoder() { jpeg_destroy_decompress(&cinfo); }
};

struct Encoder {
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    DestMgr dest;
    uint8_t buffer[kBufferSize];
    ~Encoder() { jpeg_destroy_compress(&cinfo); }
};

enum class OutputKind { None, Grey, Colour, Cmyk };

// ---------------------------------------------------------------------------------------------------
// Reading, phase by phase

void ReportLibraryError(Decoder& dec, ProgressRec& progress) {
    if (!dec.src.ended) {
        progress.Fail(LibraryReason(dec.err));
    } else if (dec.deferCut) {
        dec.cutError = LibraryReason(dec.err);
    } else {
        progress.Fail("the JPEG file is cut short (" + LibraryReason(dec.err) + ")");
    }
}

// Positions s on the start marker (bytes before it are ignored), reading the ICC profile on the way.
bool SeekToStart(TStream& s, bool readICC, ProgressRec& progress, TImgIOParams& params) {
    const int64_t start = JpegFindStart(s);
    if (start < 0) {
        progress.Fail("not a JPEG file: no start-of-image marker (0xFF 0xD8 0xFF) within the first 100 bytes");
        return false;
    }
    s.Seek(start);
    if (readICC) {
        params.InputICCProfile = ReadIccChunks(s);
        s.Seek(start);
    }
    return true;
}

bool CreateDecoder(Decoder& dec, ProgressRec& progress) {
    j_decompress_ptr ci = &dec.cinfo;
    InitErrorMgr(dec.err);
    std::memset(ci, 0, sizeof *ci);
    ci->err = &dec.err.pub;
    if (Guarded(dec.err, [ci] { jpeg_create_decompress(ci); })) return true;
    progress.Fail(LibraryReason(dec.err));
    return false;
}

// Reads the header, keeping every COM and APPn marker met; tables that come in a stream of their own
// are read first. False after a library error.
bool ReadHeader(Decoder& dec, TStream& s, TStream* tables, ProgressRec& progress) {
    j_decompress_ptr ci = &dec.cinfo;
    if (tables && tables != &s) {
        AttachSource(ci, dec.src, *tables, dec.buffer);
        if (!Guarded(dec.err, [ci] { jpeg_read_header(ci, FALSE); })) {
            progress.Fail(LibraryReason(dec.err));
            return false;
        }
    }
    AttachSource(ci, dec.src, s, dec.buffer, dec.budget);
    const bool ok = Guarded(dec.err, [ci] {
        jpeg_save_markers(ci, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m) jpeg_save_markers(ci, JPEG_APP0 + m, 0xFFFF);
        jpeg_read_header(ci, TRUE);
    });
    if (dec.src.emptyAtStart) progress.Fail("the JPEG data is empty");
    if (!ok) ReportLibraryError(dec, progress);
    return ok;
}

// What the file stores decides what the library delivers. Output is in the container's blue-green-red
// order: the library converts YCbCr straight into it, swaps red and blue of an RGB file itself, and
// repeats a grey value into the three bytes.
OutputKind ChooseOutputColourSpace(j_decompress_ptr ci, TImgIOParams& params) {
    OutputKind kind = OutputKind::None;
    params.BitsPerSample = 8;
    switch (ci->jpeg_color_space) {
        case JCS_GRAYSCALE: params.JpegColorSpace = 1, params.SamplesPerPixel = 1, kind = OutputKind::Grey; break;
        case JCS_RGB: params.JpegColorSpace = 0, params.SamplesPerPixel = 3, kind = OutputKind::Colour; break;
        case JCS_YCbCr: params.JpegColorSpace = 2, params.SamplesPerPixel = 3, kind = OutputKind::Colour; break;
        case JCS_CMYK: params.JpegColorSpace = 3, params.SamplesPerPixel = 4, kind = OutputKind::Cmyk; break;
        case JCS_YCCK: params.JpegColorSpace = 4, params.SamplesPerPixel = 4, kind = OutputKind::Cmyk; break;
        default: break;
    }
    const bool native = params.IsNativePixelFormat;
    switch (kind) {
        case OutputKind::Grey: ci->out_color_space = native ? JCS_GRAYSCALE : JCS_EXT_BGR; break;
        case OutputKind::Colour: ci->out_color_space = JCS_EXT_BGR; break;
        case OutputKind::Cmyk: ci->out_color_space = JCS_CMYK; break;
        case OutputKind::None: break;
    }
    return kind;
}

// The denominator of reduced-size decoding; automatic: the smallest scale that still covers a requested
// size (a caller's fit-within box, or the record's Width x Height).
int ScaleDenominator(const TImgIOParams& params, const TReadRequest* request, int64_t fullW, int64_t fullH) {
    auto covering = [&](int64_t w, int64_t h) {
        auto scaled = [](int64_t v, int d) { return (v + d - 1) / d; };
        for (int d : {8, 4, 2, 1})
            if (scaled(fullW, d) >= w && scaled(fullH, d) >= h) return d;
        return 1;
    };
    if (request && request->FitWidth > 0 && request->FitHeight > 0)
        return covering(request->FitWidth, request->FitHeight);
    switch (params.JpegScale) {
        case 2: return 2;
        case 3: return 4;
        case 4: return 8;
        case 0:
            if (params.Width > 0 && params.Height > 0) return covering(params.Width, params.Height);
            return 1;
        default: return 1;
    }
}

// Takes what the header tells into params and sets the decoder up: output colour space, DCT method and
// scale. Returns the kind of rows the library will deliver.
OutputKind SetUpDecoding(j_decompress_ptr ci, TImgIOParams& params, const TReadRequest* request) {
    const OutputKind kind = ChooseOutputColourSpace(ci, params);
    ci->dct_method = params.JpegDCTMethod == 1 ? JDCT_IFAST : params.JpegDCTMethod == 2 ? JDCT_FLOAT : JDCT_ISLOW;
    if (ci->density_unit == 2) {
        params.DpiX = DpiFromPixelsPerCentimetre(ci->X_density);
        params.DpiY = DpiFromPixelsPerCentimetre(ci->Y_density);
    } else {
        params.DpiX = ci->X_density;
        params.DpiY = ci->Y_density;
    }
    params.ColorMap.clear();
    params.JpegProgressive = ci->progressive_mode != 0;
    params.JpegOriginalWidth = int32_t(ci->image_width);
    params.JpegOriginalHeight = int32_t(ci->image_height);
    const int denom = ScaleDenominator(params, request, ci->image_width, ci->image_height);
    ci->scale_num = 1;
    ci->scale_denom = unsigned(denom);
    params.JpegScaleUsed = denom;
    return kind;
}

// Reads rows into the container, kRowBatch at a time, until rows are done, the library has no more or
// Aborting is set. The library writes grey and colour rows straight into the container; CMYK for a
// px24RGB container goes through a line buffer. False after a library error.
bool ReadRows(Decoder& dec, bool cmykToRgb, TImgBitmap& bmp, int rows, ProgressRec& progress, TRowSink* sink) {
    j_decompress_ptr ci = &dec.cinfo;
    const int outW = int(ci->output_width), outH = int(ci->output_height);
    std::vector<uint8_t> lines;
    if (cmykToRgb) lines.resize(size_t(kRowBatch) * size_t(outW) * 4);
    if (sink) lines.resize(size_t(kRowBatch) * size_t(outW) * 3);
    progress.per = 100.0 / outH;
    int done = 0;
    while (done < rows) {
        const int want = std::min(kRowBatch, rows - done);
        JSAMPROW ptrs[kRowBatch];
        for (int i = 0; i < want; ++i)
            ptrs[i] = cmykToRgb ? lines.data() + size_t(i) * size_t(outW) * 4
                      : sink    ? lines.data() + size_t(i) * size_t(outW) * 3
                                : bmp.Scanline(done + i);
        JDIMENSION got = 0;
        JDIMENSION* gotp = &got;
        JSAMPARRAY rowsp = ptrs;
        if (!Guarded(dec.err, [ci, rowsp, want, gotp] { *gotp = jpeg_read_scanlines(ci, rowsp, JDIMENSION(want)); })) {
            progress.Fail(LibraryReason(dec.err));
            return false;
        }
        if (cmykToRgb) {
            for (JDIMENSION i = 0; i < got; ++i) {
                const uint8_t* line = ptrs[i];
                TRGB* out = reinterpret_cast<TRGB*>(bmp.Scanline(done + int(i)));
                for (int x = 0; x < outW; ++x) out[x] = CMYKToRGB(line + 4 * x);
            }
        }
        if (sink)
            for (JDIMENSION i = 0; i < got; ++i) sink->Row(done + int(i), ptrs[i]);
        done += int(got);
        progress.Report(int(int64_t(done) * 100 / outH));
        if (progress.Aborted() || got == 0) break;
    }
    if (!progress.Aborted() && done < rows)
        progress.Fail("the JPEG library delivered " + std::to_string(done) + " of " + std::to_string(rows) + " rows");
    return true;
}

// Bits the image data must hold at the least, however well it was compressed: the first scan codes
// every block of its components with at least one bit (a Huffman-coded DC difference; a sequential
// scan adds at least one more for the end of the block). A progressive first scan of AC coefficients
// (an order the format does not allow, but the library reads) may cover up to 32767 blocks with one
// end-of-band-run code. Blocks are counted without the padding to whole MCUs. Arithmetic coding can
// spend far less than a bit per block: no bound for it.
int64_t LeastImageDataBits(j_decompress_ptr ci) {
    if (ci->arith_code) return 0;
    const bool everyBlock = !ci->progressive_mode || ci->Ss == 0;
    int64_t bits = 0;
    for (int i = 0; i < ci->comps_in_scan; ++i) {
        const jpeg_component_info* c = ci->cur_comp_info[i];
        const int64_t blocks = int64_t(c->width_in_blocks) * int64_t(c->height_in_blocks);
        bits += everyBlock ? blocks : (blocks + 32766) / 32767;
    }
    return bits;
}

// Refuses a header whose image the rest of the stream could not code even at the best possible
// compression (a few hundred bytes claiming a gigapixel), before anything is allocated for it. A file
// cut short but holding at least its first scan still loads, as a damaged one.
bool DataCanHoldImage(Decoder& dec, ProgressRec& progress) {
    j_decompress_ptr ci = &dec.cinfo;
    const int64_t leastBits = LeastImageDataBits(ci);
    if (leastBits == 0) return true;
    int64_t left = int64_t(dec.src.pub.bytes_in_buffer);
    try {
        left += std::max<int64_t>(0, dec.src.stream->Size() - dec.src.stream->Position());
    } catch (...) {
        return true;  // a stream that cannot tell its size: the memory limits still apply
    }
    const int64_t leastBytes = (leastBits + 7) / 8;
    if (left >= leastBytes) return true;
    progress.Fail("the file is too short for a " + std::to_string(ci->image_width) + " x " +
                  std::to_string(ci->image_height) + " JPEG image: even at the best possible compression its " +
                  "first scan needs " + std::to_string(leastBytes) + " bytes, and " + std::to_string(left) +
                  " bytes follow the header");
    return false;
}

// Bytes of the whole-image coefficient buffers the library keeps for a file of several scans: a block
// of 64 two-byte coefficients per 8 x 8 samples of every component, rounded up to whole MCUs as the
// library does. A file of one scan needs none (it is decoded row by row).
int64_t CoefficientBufferBytes(j_decompress_ptr ci, bool multiScan) {
    if (!multiScan) return 0;
    auto roundUp = [](int64_t v, int64_t m) { return m > 0 ? (v + m - 1) / m * m : v; };
    int64_t bytes = 0;
    for (int i = 0; i < ci->num_components; ++i) {
        const jpeg_component_info& c = ci->comp_info[i];
        bytes += roundUp(c.width_in_blocks, c.h_samp_factor) * roundUp(c.height_in_blocks, c.v_samp_factor) *
                 int64_t(sizeof(JBLOCK));
    }
    return bytes;
}

// Works out the output size at the scale set up and whether the file comes in several scans.
bool SizeTheDecode(Decoder& dec, ProgressRec& progress) {
    j_decompress_ptr ci = &dec.cinfo;
    bool* multiScan = &dec.multiScan;
    if (!Guarded(dec.err, [ci, multiScan] {
            *multiScan = jpeg_has_multiple_scans(ci);
            jpeg_calc_output_dimensions(ci);
        })) {
        progress.Fail(LibraryReason(dec.err));
        return false;
    }
    return true;
}

// What the decode of a sized decoder takes: the picture at the output size, and the coefficient buffers
// of a file of several scans. The probe and the decode's own check count with this one model.
int64_t DecodeBytes(Decoder& dec) {
    return DecodedImageBytes(dec.cinfo.output_width, dec.cinfo.output_height) +
           CoefficientBufferBytes(&dec.cinfo, dec.multiScan);
}

// Checks what the header claims against the limits and against the data that follows it, then sets the
// library's own memory cap. False (with the reason) when the image is refused or the library failed.
bool AdmitImage(Decoder& dec, ProgressRec& progress) {
    j_decompress_ptr ci = &dec.cinfo;
    // A size the data cannot back is refused as such, whatever the limits. The pixel limit applies to
    // the file's full size, whatever the scale.
    if (!DataCanHoldImage(dec, progress)) return false;
    if (!CheckImageSize(ci->image_width, ci->image_height, progress)) return false;
    if (!SizeTheDecode(dec, progress)) return false;
    const int64_t imageBytes = DecodedImageBytes(ci->output_width, ci->output_height);
    if (!CheckDecodeBytes(DecodeBytes(dec), progress)) return false;
    // Whatever the library allocates besides (its buffers, anything this count missed) stays within what
    // the container leaves: without a backing store it then stops with an error instead.
    ci->mem->max_memory_to_use = long(std::max<int64_t>(1, MaxDecodeBytes() - imageBytes));
    return true;
}

// Starts decompression and decodes up to maxRows rows (-1: all) into the container, allocated at the
// output size. False after a library error or a refused size, when the decompressor must not be
// finished; other failures only set Aborting.
bool DecodePixels(Decoder& dec, OutputKind kind, TImgBitmap& bmp, int maxRows, ProgressRec& progress,
                  TImgIOParams& params, TRowSink* sink) {
    j_decompress_ptr ci = &dec.cinfo;
    if (!AdmitImage(dec, progress)) return false;
    if (!Guarded(dec.err, [ci] { jpeg_start_decompress(ci); })) {
        ReportLibraryError(dec, progress);
        return false;
    }
    if (progress.Aborted()) return true;
    const int outW = int(ci->output_width), outH = int(ci->output_height);
    params.Width = outW;
    params.Height = outH;
    TPixelFormat format = px24RGB;
    if (params.IsNativePixelFormat && kind == OutputKind::Grey) format = px8g;
    if (params.IsNativePixelFormat && kind == OutputKind::Cmyk) format = pxCMYK;
    // Rows the library delivers in blue-green-red order can go to the sink; turning the picture upright
    // needs it whole.
    const bool bgrRows = kind == OutputKind::Colour || (kind == OutputKind::Grey && format == px24RGB);
    if (sink && (!bgrRows || params.JpegEnableAdjustOrientation || !sink->Begin(outW, outH))) sink = nullptr;
    if (sink) {
        bmp.FreeImage();
        const int rows = maxRows < 0 ? outH : std::min(maxRows, outH);
        return ReadRows(dec, false, bmp, rows, progress, sink);
    }
    try {
        bmp.Allocate(outW, outH, format);
    } catch (const std::exception& e) {
        progress.Fail(std::string("cannot allocate the image: ") + e.what());
        return true;
    }
    // A colour space this reader has no rule for decodes nothing: saying so keeps an empty image from
    // being taken for a decoded one.
    if (kind == OutputKind::None) {
        progress.Fail("unsupported JPEG colour space " + std::to_string(int(ci->jpeg_color_space)));
        return true;
    }
    const int rows = maxRows < 0 ? outH : std::min(maxRows, outH);
    return ReadRows(dec, kind == OutputKind::Cmyk && format == px24RGB, bmp, rows, progress, nullptr);
}

// The markers in file order, without the JFIF header (a further APP0 is kept).
void TakeMarkers(j_decompress_ptr ci, TImgMarkerList& markers) {
    markers.Clear();
    bool skippedApp0 = false;
    for (jpeg_saved_marker_ptr m = ci->marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 && !skippedApp0) {
            skippedApp0 = true;
            continue;
        }
        markers.AddMarker(m->marker, m->data, m->data_length);
    }
}

// True when a progressive file's scans brought every coefficient of every component to full precision.
// Only while the decompressor is running: the record goes with the image's memory when it finishes.
bool ProgressionComplete(j_decompress_ptr ci) {
    if (!ci->progressive_mode || !ci->coef_bits) return false;
    for (int c = 0; c < ci->num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (ci->coef_bits[c][k] != 0) return false;
    return true;
}

// What a decoded image lacks by the library's warnings, in words for the user; "" when nothing.
// The end of the stream inside a scan costs rows only when the Huffman decoder then ran out of bits
// (it may have read ahead of the end without needing it); an arithmetic decoder does not say, so there
// the end inside a scan always counts. A file of several scans ending between them lacks the scans
// still to come, unless its progression had already brought every coefficient. A file of one scan
// that only lacks its end marker is whole.
std::string DamageNote(j_decompress_ptr ci, const DataTrouble& t, bool multiScan, bool progressionComplete) {
    if (t.ended) {
        const bool scanCut = t.endedInScan && (t.bitsRanOut || ci->arith_code);
        const bool scansMissing = !scanCut && multiScan && !progressionComplete;
        if (scanCut || scansMissing) {
            const int64_t height = ci->output_height;
            const int64_t rowsPerIMCU = int64_t(ci->max_v_samp_factor) * ci->min_DCT_scaled_size;
            const int scan = t.bitsRanOut ? t.ranOutScan : t.endScan;
            const int64_t rows = std::min(height, int64_t(t.bitsRanOut ? t.ranOutRow : t.endRow) * rowsPerIMCU);
            std::string where;
            if (scansMissing)
                where = "after scan " + std::to_string(scan) + ", before the image is complete";
            else if (!multiScan)
                where = std::to_string(rows) + " of " + std::to_string(height) + " rows decoded";
            else
                where = "scan " + std::to_string(scan) + " stops at row " + std::to_string(rows) + " of " +
                        std::to_string(height);
            return "the file ends inside the image data (" + where + ")";
        }
    }
    if (t.corruptCode != 0) {
        std::string text = t.corruptText;
        const std::string prefix = "Corrupt JPEG data: ";
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
        return "corrupt image data: " + text;
    }
    return "";
}

// Frees the decoder, finishing the decompression first when asked (finishing reads on to the end
// marker; an error there changes nothing), and hands the library's warnings to params. Returns what a
// finished decode lacks (DamageNote), "" when not finished.
std::string EndDecoding(std::unique_ptr<Decoder> dec, bool finish, TImgIOParams& params) {
    j_decompress_ptr ci = &dec->cinfo;
    const bool complete = finish && ProgressionComplete(ci);
    if (finish) Guarded(dec->err, [ci] { jpeg_finish_decompress(ci); });
    const std::string note = finish ? DamageNote(ci, dec->err.trouble, dec->multiScan, complete) : std::string();
    const int warnings = dec->err.warnings, lastWarning = dec->err.lastWarning;
    dec.reset();
    if (warnings != 0) {
        params.JpegWarningTotal = warnings;
        params.JpegWarningCode = lastWarning;
    }
    return note;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string JpegMessageText(int code) {
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    char text[JMSG_LENGTH_MAX + 64];
    FormatMessageText(&err, code, text, sizeof text);
    return text;
}

int64_t JpegFindStart(TStream& s) {
    const int64_t start = s.Position();
    uint8_t b[102];
    const int64_t got = s.Read(b, sizeof b);
    s.Seek(start);
    for (int64_t i = 0; i < 100 && i + 2 < got; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return start + i;
    return -1;
}

namespace {

// Bytes of a stream one at a time, read a block at a time.
class ByteScan {
public:
    ByteScan(TStream& s, int64_t at) : s_(s), pos_(at) { s_.Seek(at); }
    int64_t Pos() const { return pos_; }
    bool Next(uint8_t& b) {
        if (at_ == n_) {
            n_ = size_t(std::max<int64_t>(0, s_.Read(buf_.data(), int64_t(buf_.size()))));
            at_ = 0;
            if (n_ == 0) return false;
        }
        b = buf_[at_++];
        ++pos_;
        return true;
    }
    // Steps over n bytes; false when the stream ends first.
    bool Skip(int64_t n) {
        if (n <= int64_t(n_ - at_)) {
            at_ += size_t(n);
            pos_ += n;
            return true;
        }
        pos_ += n;
        at_ = n_ = 0;
        return pos_ <= s_.Size() && s_.Seek(pos_) == pos_;
    }

private:
    TStream& s_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(size_t(1) << 16);
    size_t at_ = 0, n_ = 0;
    int64_t pos_;
};

// Steps over a scan's entropy-coded data to the marker after it; false when the data ends first.
bool SkipEntropyData(ByteScan& in, uint8_t& code) {
    uint8_t b = 0;
    for (;;) {
        if (!in.Next(b)) return false;
        if (b != 0xFF) continue;
        do {
            if (!in.Next(b)) return false;
        } while (b == 0xFF);
        if (b != 0 && (b < 0xD0 || b > 0xD7)) {  // neither a stuffed zero nor a restart marker
            code = b;
            return true;
        }
    }
}

// Where the stream cuts a marker segment short: the offset of that segment's marker, or -1 when the
// data ends elsewhere (inside a scan's data, between segments, after the end marker) or the segments
// cannot be followed. start is the start marker's offset.
int64_t CutSegmentMarker(TStream& s, int64_t start) {
    ByteScan in(s, start);
    uint8_t b = 0, code = 0;
    if (!in.Next(b) || b != 0xFF || !in.Next(b) || b != 0xD8) return -1;
    bool haveCode = false;  // the marker after a scan's data, already read
    for (;;) {
        const int64_t marker = haveCode ? in.Pos() - 2 : in.Pos();
        if (!haveCode) {
            if (!in.Next(b)) return -1;
            if (b != 0xFF) return -1;
            do {
                if (!in.Next(code)) return -1;
            } while (code == 0xFF);
        }
        haveCode = false;
        if (code == 0xD9) return -1;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length word
        uint8_t hi = 0, lo = 0;
        if (!in.Next(hi) || !in.Next(lo)) return marker;
        const int length = hi << 8 | lo;
        if (length < 2) return -1;
        if (!in.Skip(length - 2)) return marker;
        if (code == 0xDA) {
            if (!SkipEntropyData(in, code)) return -1;
            haveCode = true;
        }
    }
}

// What one decode found: the note on a decoded image that lacks data, and a library error the cut
// caused (held back when asked).
struct DecodeOutcome {
    std::string damage;
    std::string cutError;
};

// Decodes from the start marker at the stream's position: the header, then the pixels unless only the
// parameters are asked for. budget (>= 0) is how much of the stream the decode takes.
DecodeOutcome DecodeOnce(TStream& s, int64_t budget, bool deferCut, TImgBitmap& bmp, ProgressRec& progress,
                         TImgIOParams& params, const TJpegReadOptions& options) {
    const TReadRequest* request = options.Request;
    const bool paramsOnly = options.ParamsOnly;
    TRowSink* rows = request ? request->Rows : nullptr;
    DecodeOutcome outcome;
    auto dec = std::make_unique<Decoder>();
    if (!CreateDecoder(*dec, progress)) return outcome;
    dec->budget = budget;
    dec->deferCut = deferCut;
    // False once a library error (or a refused size) has left the decompressor unfit to be finished.
    bool ok = ReadHeader(*dec, s, options.Tables, progress);
    if (ok && options.StoredRgb && dec->cinfo.num_components == 3 && !dec->cinfo.saw_Adobe_marker)
        dec->cinfo.jpeg_color_space = JCS_RGB;
    if (ok) {
        const OutputKind kind = SetUpDecoding(&dec->cinfo, params, request);
        if (paramsOnly) {
            params.Width = params.JpegOriginalWidth;
            params.Height = params.JpegOriginalHeight;
            uint8_t quietAbort = 0;
            ProgressRec quiet;
            quiet.Aborting = &quietAbort;
            params.Group<TJpegParams>().DecodeBytes = SizeTheDecode(*dec, quiet) ? DecodeBytes(*dec) : 0;
        } else {
            ok = DecodePixels(*dec, kind, bmp, options.MaxRows, progress, params, rows);
        }
    }
    outcome.cutError = dec->cutError;
    TakeMarkers(&dec->cinfo, params.JpegMarkers);
    outcome.damage = EndDecoding(std::move(dec), ok && !progress.Aborted() && !paramsOnly, params);
    return outcome;
}

}  // namespace

void JpegRead(TStream& s, TImgBitmap& bmp, ProgressRec& progress, TImgIOParams& params,
              const TJpegReadOptions& options) {
    params.JpegWarningTotal = 0;
    params.JpegWarningCode = 0;
    if (!SeekToStart(s, options.ReadICC, progress, params)) return;
    const int64_t start = s.Position();
    DecodeOutcome outcome = DecodeOnce(s, -1, true, bmp, progress, params, options);
    if (!outcome.cutError.empty()) {
        // The data stops inside a marker segment (the tables or the header of a scan to come), so the
        // library took the end put there for the segment's content. Decoded again without that segment,
        // the file ends between segments: the scans before it make the picture, noted as damaged.
        const int64_t cut = CutSegmentMarker(s, start);
        s.Seek(start);
        if (cut > start)
            outcome = DecodeOnce(s, cut - start, false, bmp, progress, params, options);
        else
            progress.Fail("the JPEG file is cut short (" + outcome.cutError + ")");
    }
    if (!outcome.damage.empty()) progress.Damaged(outcome.damage);
    if (options.ParseMetadata) ParseMetadata(bmp, params, options.ParamsOnly || progress.Aborted());
}

// ---------------------------------------------------------------------------------------------------
// Writing, phase by phase

namespace {

bool StoresCmyk(int jpegColorSpace) { return jpegColorSpace == 3 || jpegColorSpace == 4; }

// Creates the compressor with its destination on s. False after a library error.
bool CreateEncoder(Encoder& enc, TStream& s, ProgressRec& progress) {
    j_compress_ptr ci = &enc.cinfo;
    InitErrorMgr(enc.err);
    std::memset(ci, 0, sizeof *ci);
    ci->err = &enc.err.pub;
    if (!Guarded(enc.err, [ci] { jpeg_create_compress(ci); })) return false;
    DestMgr& dest = enc.dest;
    std::memset(&dest, 0, sizeof dest);
    dest.stream = &s;
    dest.buffer = enc.buffer;
    dest.aborting = progress.Aborting ? progress.Aborting : &dest.ownAbort;
    dest.pub.init_destination = TvxJpegInitDest;
    dest.pub.empty_output_buffer = TvxJpegEmptyOutput;
    dest.pub.term_destination = TvxJpegTermDest;
    ci->dest = &dest.pub;
    return true;
}

// Sets the stored colour space and params' options, then starts compression (writing all tables).
// False after a library error.
bool StartCompression(Encoder& enc, int w, int h, const TImgIOParams& params) {
    j_compress_ptr ci = &enc.cinfo;
    const int space = params.JpegColorSpace;
    const bool cmyk = StoresCmyk(space);
    J_COLOR_SPACE stored = JCS_RGB;
    switch (space) {
        case 1: stored = JCS_GRAYSCALE; break;
        case 2: stored = JCS_YCbCr; break;
        case 3: stored = JCS_CMYK; break;
        case 4: stored = JCS_YCCK; break;
        default: break;
    }
    ci->image_width = JDIMENSION(w);
    ci->image_height = JDIMENSION(h);
    // Rows arrive in the container's blue-green-red order; the library turns them into what is stored
    // (an RGB file gets its red and blue back in place).
    ci->input_components = cmyk ? 4 : 3;
    ci->in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    auto density = [](int32_t dpi) -> UINT16 { return UINT16(dpi == 0 ? 300 : std::clamp(dpi, 1, 65535)); };
    const UINT16 xDensity = density(params.DpiX), yDensity = density(params.DpiY);
    const J_DCT_METHOD dct =
        params.JpegDCTMethod == 1 ? JDCT_IFAST : params.JpegDCTMethod == 2 ? JDCT_FLOAT : JDCT_ISLOW;
    const boolean optimize = params.JpegOptimalHuffman ? TRUE : FALSE;
    const int smooth = std::clamp(params.JpegSmooth, 0, 100);
    const int quality = params.JpegQuality;
    const bool progressive = params.JpegProgressive;
    const bool jfifForCmyk = space == 3;
    return Guarded(enc.err, [=] {
        jpeg_set_defaults(ci);
        jpeg_set_colorspace(ci, stored);
        ci->density_unit = 1;
        ci->X_density = xDensity;
        ci->Y_density = yDensity;
        ci->dct_method = dct;
        ci->optimize_coding = optimize;
        ci->smoothing_factor = smooth;
        jpeg_set_quality(ci, quality, TRUE);
        if (jfifForCmyk) ci->write_JFIF_header = TRUE;
        if (progressive) jpeg_simple_progression(ci);
        jpeg_start_compress(ci, TRUE);
    });
}

// The markers sorted, EXIF first among the APP1s, and no Adobe APP14 (the library writes its own).
// False after a library error.
bool WriteMarkers(Encoder& enc, TImgMarkerList& markers, ProgressRec& progress) {
    j_compress_ptr ci = &enc.cinfo;
    markers.SortForWriting();
    for (const TImgMarkerList::Marker& m : markers.Items()) {
        if (m.Code == 0xEE) continue;
        const JOCTET* data = m.Data.data();
        const unsigned length = unsigned(std::min<size_t>(m.Data.size(), 0xFFFFFFFFu));
        const int code = m.Code;
        if (!Guarded(enc.err, [=] { jpeg_write_marker(ci, code, data, length); })) return false;
        if (progress.Aborted()) break;
    }
    return true;
}

// Hands the container's rows to the library, kRowBatch at a time, until all are written or Aborting is
// set; CMYK storage takes each row converted through a line buffer. False after a library error.
bool WriteRows(Encoder& enc, const TImgBitmap& img, bool cmyk, ProgressRec& progress) {
    j_compress_ptr ci = &enc.cinfo;
    const int w = img.Width(), h = img.Height();
    std::vector<uint8_t> lines;
    if (cmyk) lines.resize(size_t(kRowBatch) * size_t(w) * 4);
    progress.per = 100.0 / h;
    int done = 0;
    while (done < h && !progress.Aborted()) {
        const int n = std::min(kRowBatch, h - done);
        JSAMPROW ptrs[kRowBatch];
        for (int i = 0; i < n; ++i) {
            const uint8_t* row = img.Scanline(done + i);
            if (cmyk) {
                uint8_t* line = lines.data() + size_t(i) * size_t(w) * 4;
                const TRGB* px = reinterpret_cast<const TRGB*>(row);
                for (int x = 0; x < w; ++x) RGBToCMYK(px[x], line + 4 * x);
                ptrs[i] = line;
            } else {
                ptrs[i] = const_cast<uint8_t*>(row);  // the library only reads input rows
            }
        }
        JSAMPARRAY rowsp = ptrs;
        if (!Guarded(enc.err, [=] { jpeg_write_scanlines(ci, rowsp, JDIMENSION(n)); })) return false;
        done += n;
        progress.Report(int(int64_t(done) * 100 / h));
    }
    return true;
}

}  // namespace

void JpegWrite(TStream& s, const TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    // An empty container is not copied: the check below judges it as it came.
    const TWorkingImage work = bmp.IsEmpty() ? TWorkingImage(bmp) : TWorkingImage(bmp, px24RGB);
    const TImgBitmap& img = *work;
    if (img.Width() <= 0 || img.Height() <= 0) {
        progress.Fail("the image is empty: nothing to write");
        return;
    }

    auto enc = std::make_unique<Encoder>();
    // A library error: Aborting with the reason, and (except for a short row count) the exception.
    auto raise = [&]() {
        const std::string text = enc->err.text;
        const bool tooFewRows = enc->err.errorCode == JERR_TOO_LITTLE_DATA;
        enc.reset();
        progress.Fail("JPEG library error: " + text);
        if (!tooFewRows) throw EImgJpegException(text);
    };
    if (!CreateEncoder(*enc, s, progress)) return raise();
    if (progress.Aborted()) return;
    if (!StartCompression(*enc, img.Width(), img.Height(), params)) return raise();
    if (!WriteMarkers(*enc, params.JpegMarkers, progress)) return raise();
    if (!WriteRows(*enc, img, StoresCmyk(params.JpegColorSpace), progress)) return raise();
    j_compress_ptr ci = &enc->cinfo;
    if (!progress.Aborted() && !Guarded(enc->err, [ci] { jpeg_finish_compress(ci); })) return raise();
    if (enc->dest.writeFailed) progress.Fail(kWriteFailed);
}

// ---------------------------------------------------------------------------------------------------
// Codec entry points

void JpegCodecRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                   std::unique_ptr<TImgMask>&, const TReadRequest& request) {
    if (request.AutoOrient) params.JpegEnableAdjustOrientation = true;
    // A stream save may frame the data: "JFIF", a zero, three unused bytes, and the little-endian
    // length of the JPEG data that follows.
    const int64_t headerStart = s.Position();
    uint8_t h[12] = {};
    const bool framed = s.Read(h, 12) == 12 && std::memcmp(h, "JFIF", 5) == 0;
    if (!framed) s.Seek(headerStart);
    // A TIFF header in front of the JPEG data: a JPEG-compressed TIFF cut before its directory, found by
    // its content. Its first strip is all there is to see.
    static const uint8_t kTiffLittle[4] = {'I', 'I', 42, 0}, kTiffBig[4] = {'M', 'M', 0, 42};
    if (!framed && !request.ParamsOnly && (std::memcmp(h, kTiffLittle, 4) == 0 || std::memcmp(h, kTiffBig, 4) == 0))
        progress.Damaged("the data is a TIFF file cut short before its directory: only its first strip was found");
    JpegRead(s, bmp, progress, params,
             {.ReadICC = true, .ParseMetadata = true, .ParamsOnly = request.ParamsOnly, .Request = &request});
    if (framed) {
        const uint32_t length = uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24;
        s.Seek(headerStart + 12 + int64_t(length));
    }
}

void JpegCodecWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    if (bmp.PixelFormat() != px24RGB && bmp.PixelFormat() != px1g) bmp.SetPixelFormat(px24RGB);

    TImgMarkerList& markers = params.JpegMarkers;
    // IPTC: a list changed by the caller (or one with nothing to merge into) replaces the APP13 block;
    // after a JPEG load the file's own block goes back unchanged.
    if (params.IPTC_Info.Changed || (params.IPTC_Info.Count() > 0 && markers.Count() == 0)) {
        std::vector<uint8_t> block = params.IPTC_Info.SerializeAPP13();
        const int at = markers.IndexOf(0xED);
        if (!block.empty()) {
            if (at >= 0)
                markers.SetMarker(at, 0xED, std::move(block));
            else
                markers.AddMarker(0xED, std::move(block));
        } else if (at >= 0) {
            markers.DeleteMarker(at);
        }
    }
    // EXIF: the groups are encoded anew for the image being written (its size, a thumbnail that still
    // fits). The block takes the place of the first EXIF APP1 marker; further EXIF blocks go, as they
    // would contradict it. A record without EXIF data leaves the list's own blocks alone.
    if (params.EXIF_HasEXIFData) {
        std::vector<uint8_t> block = BuildExifApp1(params, bmp.Width(), bmp.Height());
        int at = -1;
        for (int i = 0; i < markers.Count();) {
            if (markers.MarkerType(i) != 0xE1 || !IsExifPayload(markers.MarkerData(i))) {
                ++i;
            } else if (at < 0) {
                at = i++;
            } else {
                markers.DeleteMarker(i);
            }
        }
        if (block.empty()) {
            markers.DeleteMarker(at);
        } else if (at >= 0) {
            markers.SetMarker(at, 0xE1, std::move(block));
        } else {
            markers.AddMarker(0xE1, std::move(block));
        }
    }
    // XMP: the packet replaces the XMP block.
    if (!params.XmpPacket.empty()) {
        for (int i = 0; i < markers.Count(); ++i) {
            if (markers.MarkerType(i) == 0xE1 && IsXmpPayload(markers.MarkerData(i))) {
                markers.DeleteMarker(i);
                break;
            }
        }
        std::vector<uint8_t> block(kXmpSignature, kXmpSignature + sizeof kXmpSignature);
        block.insert(block.end(), params.XmpPacket.begin(), params.XmpPacket.end());
        markers.AddMarker(0xE1, std::move(block));
    }
    JpegWrite(s, bmp, params, progress);
}

// ---------------------------------------------------------------------------------------------------
// The format's record

namespace {

// The JPEG start within the first 100 bytes, as the reader itself looks for it.
bool IsJpeg(TSniff& data) {
    for (size_t i = 0; i < 100; ++i)
        if (data.Holds(i + 3) && data.At(i) == 0xFF && data.At(i + 1) == 0xD8 && data.At(i + 2) == 0xFF) return true;
    return false;
}

// The decode's memory is the decoder's own count, made by the header read at the request's scale.
void DescribeJpeg(const TImgIOParams& p, const TReadRequest&, TImageHeader& h) {
    h.Width = p.JpegOriginalWidth;
    h.Height = p.JpegOriginalHeight;
    h.DecodeBytes = p.Group<TJpegParams>().DecodeBytes;
    h.ReducedScales = 2 | 4 | 8;
    h.RowStreaming = true;
    h.Orientation = p.EXIF_Orientation;
}

bool StartsWith(const std::vector<uint8_t>& data, const char* text, size_t n) {
    return data.size() >= n && std::memcmp(data.data(), text, n) == 0;
}
bool IsIccChunk(const std::vector<uint8_t>& d) { return StartsWith(d, "ICC_PROFILE", 12); }
bool IsExifBlock(const std::vector<uint8_t>& d) { return StartsWith(d, "Exif", 5); }
// The main XMP block and the blocks that extend it.
bool IsXmpBlock(const std::vector<uint8_t>& d) { return StartsWith(d, "http://ns.adobe.com/x", 21); }
bool IsExtendedXmpBlock(const std::vector<uint8_t>& d) { return StartsWith(d, "http://ns.adobe.com/xmp/extension/", 35); }

void DropMarkers(TImgMarkerList& markers, bool (*drop)(uint8_t code, const std::vector<uint8_t>& data)) {
    for (int i = markers.Count() - 1; i >= 0; --i)
        if (drop(markers.MarkerType(i), markers.MarkerData(i))) markers.DeleteMarker(i);
}

// IPTC datasets that name a place: content location code and name, city, sub-location, province or
// state, country code and name.
bool IsIptcPlace(uint8_t record, uint8_t dataSet) {
    if (record != 2) return false;
    switch (dataSet) {
        case 26: case 27: case 90: case 92: case 95: case 100: case 101: return true;
        default: return false;
    }
}

void DropIptcPlaces(TImgIPTCInfoList& iptc) {
    const std::vector<TImgIPTCInfoList::Dataset> all = iptc.Items();
    iptc.Clear();  // marks the list changed: the block is written anew from what is left
    for (const TImgIPTCInfoList::Dataset& d : all)
        if (!IsIptcPlace(d.Record, d.DataSet)) iptc.Add(d.Record, d.DataSet, d.Data);
}

// Removes the position from the XMP blocks. The main block is edited; the extension blocks only make
// sense with the packet that names their digest and cannot be edited piecewise: they go.
void StripXmpMarkers(TImgMarkerList& markers) {
    for (int i = markers.Count() - 1; i >= 0; --i) {
        if (markers.MarkerType(i) != 0xE1) continue;
        const std::vector<uint8_t>& d = markers.MarkerData(i);
        if (IsExtendedXmpBlock(d)) {
            markers.DeleteMarker(i);
        } else if (StartsWith(d, reinterpret_cast<const char*>(kXmpSignature), sizeof kXmpSignature)) {
            const std::string packet(d.begin() + long(sizeof kXmpSignature), d.end());
            const std::string kept = StripXmpPositions(packet);
            if (kept.empty()) {
                markers.DeleteMarker(i);
            } else if (kept.size() != packet.size() || kept != packet) {
                std::vector<uint8_t> block(kXmpSignature, kXmpSignature + sizeof kXmpSignature);
                block.insert(block.end(), kept.begin(), kept.end());
                markers.SetMarker(i, 0xE1, std::move(block));
            }
        } else if (IsXmpBlock(d)) {
            markers.DeleteMarker(i);  // an XMP namespace block of another kind: not ours to edit
        }
    }
}

// The markers a JPEG load keeps go out again with the next save, whatever its type: they are cleaned
// here as the metadata of the other formats is in theirs.
void StripJpeg(TImgIOParams& p, unsigned what) {
    if (what & msAll) {
        p.IPTC_Info.Clear();
        // Of the markers only the ICC profile's chunks stay: comments, EXIF, XMP, IPTC, JFIF extensions
        // with their thumbnails and the cameras' own blocks all go.
        DropMarkers(p.JpegMarkers, [](uint8_t code, const std::vector<uint8_t>& d) { return !(code == 0xE2 && IsIccChunk(d)); });
    }
    if (what & msGps) {
        // An EXIF block the record does not hold as values would go out unchanged, GPS and all.
        if (!p.EXIF_HasEXIFData)
            DropMarkers(p.JpegMarkers, [](uint8_t code, const std::vector<uint8_t>& d) { return code == 0xE1 && IsExifBlock(d); });
        StripXmpMarkers(p.JpegMarkers);
        // The Photoshop block can embed EXIF and XMP besides the IPTC datasets: it is written anew from
        // the datasets alone, without those that name a place.
        DropMarkers(p.JpegMarkers, [](uint8_t code, const std::vector<uint8_t>&) { return code == 0xED; });
        DropIptcPlaces(p.IPTC_Info);
    }
}

}  // namespace

const TImgFileFormat kJpegFormat{.FileType = iftJPEG,
                                 .FullName = "JPEG Bitmap",
                                 .Extensions = "JPG;JPEG;JPE;JIF",
                                 .SaveExtensions = "JPG;JPEG;JPE;JIF",
                                 .Flags = fmfRead | fmfWrite | fmfLossy,
                                 .Read = JpegCodecRead,
                                 .Write = JpegCodecWrite,
                                 .Sniff = IsJpeg,
                                 .ShortName = "JPEG",
                                 .Describe = DescribeJpeg,
                                 .StripMetadata = StripJpeg};

bool SniffJpegStreamHeader(TSniff& data) { return data.Size() > 12 && data.ZeroTerminatedIs("JFIF", 5); }

}  // namespace tvx
