// Wireless bitmaps (type 0): a few multi-byte integers, then rows of packed bits, 1 white and 0 black,
// which is the container's own 1-bit layout.
#include "io/formats/formats.h"
#include "io/formats/writer_helpers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "io/img_io.h"

namespace tvx {

namespace {

// Seven bits a byte, the most significant group first, a set top bit announcing another byte; more than
// four bytes (28 bits) is not a sound header.
enum class MultiByte { Ok, Short, TooLong };
// Decodes one big-endian multi-byte integer: for bytes 0x82 0x2C, the first gives v = 2 and has
// its top bit set, the second gives (2 << 7) | 0x2C = 300 and ends it. A fourth byte that still
// has its top bit set yields TooLong, so v never exceeds 2^28 - 1.
MultiByte ReadMultiByte(TStream& s, uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b;
        if (s.Read(&b, 1) != 1) return MultiByte::Short;
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) return MultiByte::Ok;
    }
    return MultiByte::TooLong;
}

// Wraps ReadMultiByte and reports which field failed; the default branch covers TooLong.
bool ReadField(TStream& s, const char* what, uint32_t& v, const ProgressRec& progress) {
    switch (ReadMultiByte(s, v)) {
        case MultiByte::Ok: return true;
        case MultiByte::Short: progress.Fail(std::string("WBMP header is cut short in its ") + what); return false;
        default: progress.Fail(std::string("WBMP ") + what + " runs over more than four bytes"); return false;
    }
}

// Reads type and fixed header (both must be 0), then width and height, and fills params before
// checking that the stream holds every row, so a ParamsOnly request needs only the header.
void ReadWbmp(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
              std::unique_ptr<TImgMask>& mask, const TReadRequest& options) {
    mask.reset();
    uint32_t type, fixed, w, h;
    if (!ReadField(s, "type", type, progress) || !ReadField(s, "fixed header", fixed, progress)) return;
    if (type != 0) {
        progress.Fail("WBMP type " + std::to_string(type) + " is not supported (only type 0)");
        return;
    }
    if (fixed != 0) {
        progress.Fail("WBMP fixed header " + std::to_string(fixed) + " is not 0 (extension headers are not supported)");
        return;
    }
    if (!ReadField(s, "width", w, progress) || !ReadField(s, "height", h, progress)) return;
    if (w == 0 || h == 0) {
        progress.Fail("WBMP image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels has no area");
        return;
    }
    // These values are set on every header that passes; the 300 dpi is fixed because the header
    // carries no resolution.
    params.Width = int32_t(w);
    params.Height = int32_t(h);
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    params.DpiX = params.DpiY = 300;
    params.ColorMap.clear();
    if (options.ParamsOnly) return;
    if (!CheckImageSize(w, h, progress)) return;

    // Rows are padded to whole bytes, so a 10-pixel width needs (10 + 7) / 8 = 2 bytes a row.
    const int64_t rowBytes = (int64_t(w) + 7) / 8;
    const int64_t need = rowBytes * h;
    const int64_t have = std::max<int64_t>(0, s.Size() - s.Position());
    if (!CheckDataCanFill(w, h, need, have, progress, [&] {
            return "the file holds " + std::to_string(have) + " of the " + std::to_string(need) +
                   " bytes of pixel data a " + std::to_string(w) + " x " + std::to_string(h) + " image needs";
        }))
        return;
    const int ht = int(h);
    bmp.Allocate(int(w), ht, px1g);
    progress.per = 100.0 / ht;
    int y = 0;
    for (; y < ht; ++y) {
        // The product is taken in 64 bits so y * 100 cannot overflow int for tall images.
        progress.Report(int(int64_t(y) * 100 / ht));
        if (progress.Aborted()) break;
        uint8_t* d = bmp.Scanline(y);
        // The whole stored row is cleared first, so a short read leaves zero bits after the bytes
        // that did arrive.
        std::memset(d, 0, size_t(bmp.RowLength()));
        const int64_t got = std::max<int64_t>(0, s.Read(d, rowBytes));
        if (got < rowBytes) {
            progress.Damaged("the pixel data ends in row " + std::to_string(y + 1) + " of " + std::to_string(ht));
            // The partly read row keeps what it got; stepping past it lets the loop below clear
            // only the rows never reached.
            ++y;
            break;
        }
    }
    // Rows skipped after an abort or a short read are filled with zero bits.
    for (; y < ht; ++y) std::memset(bmp.Scanline(y), 0, size_t(bmp.RowLength()));
}

// Encodes v as seven-bit groups, most significant first, each but the last with its top bit set:
// 300 gives 0x82 0x2C, and 0 gives a single 0 byte.
void PutMultiByte(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(uint8_t(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

// A px1g image is written as it is; anything else through the two-colour reduction (the lighter colour
// white) or the 1-bit conversion.
void WriteWbmp(TStream& s, TImgBitmap& bmp, TImgIOParams&, ProgressRec& progress) {
    if (bmp.IsEmpty()) {
        progress.Fail("an empty image cannot be written as a WBMP");
        return;
    }
    const int w = bmp.Width(), h = bmp.Height();
    // The limit keeps each dimension within the four-byte field ReadMultiByte accepts.
    if (w >= (1 << 28) || h >= (1 << 28)) {
        progress.Fail("image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is too large for a WBMP");
        return;
    }
    TRGB dark, light;
    const TWorkingImage src = TWorkingImage::OneBit(bmp, dark, light);
    // The two leading zeros are the type 0 and fixed header 0 fields that ReadWbmp requires.
    std::vector<uint8_t> header = {0, 0};
    PutMultiByte(header, uint32_t(w));
    PutMultiByte(header, uint32_t(h));
    // Writes nothing once the job is aborted; a short write is reported as a failure.
    auto put = [&](const uint8_t* p, int64_t n) {
        if (!progress.Aborted() && s.Write(p, n) != n)
            progress.Fail("write error: the stream took fewer bytes than written (disk full or device error?)");
    };
    put(header.data(), int64_t(header.size()));
    const size_t rowBytes = (size_t(w) + 7) / 8;
    std::vector<uint8_t> row(rowBytes);
    for (int y = 0; y < h; ++y) {
        progress.Report(int(int64_t(y) * 100 / h));
        if (progress.Aborted()) break;
        std::memcpy(row.data(), src->Scanline(y), rowBytes);
        // For w = 10, w & 7 is 2 and 0xFF << 6 truncates to 0xC0, keeping the two real pixels of
        // the last byte.
        if (w & 7) row[rowBytes - 1] &= uint8_t(0xFF << (8 - (w & 7)));  // bits past the width are 0
        put(row.data(), int64_t(rowBytes));
    }
}

}  // namespace

const TImgFileFormat kWbmpFormat{.FileType = iftWBMP,
                                 .FullName = "Wireless Bitmap",
                                 .Extensions = "WBMP",
                                 .SaveExtensions = "WBMP",
                                 .Flags = fmfRead | fmfWrite,
                                 .Read = ReadWbmp,
                                 .Write = WriteWbmp,
                                 .ShortName = "WBMP"};

}  // namespace tvx
