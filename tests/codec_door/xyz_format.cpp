// A format that exists only to show what adding one takes: this file, copied into src/io/formats/, and
// the line "TVX_FORMAT(kXyzFormat)" at the end of src/io/formats/format_list.inc. Its files are the
// bytes "XYZ1", the width and height (32-bit little-endian), then rows of blue, green, red.
#include <cstring>
#include <vector>

#include "io/file_format.h"
#include "io/formats/formats.h"  // declares the record as the list names it
#include "io/img_io.h"
#include "io/stream.h"

namespace tvx {

namespace {

constexpr IOFileType kXyzType = IOFileType(99);

void ReadXyz(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress, std::unique_ptr<TImgMask>&,
             const TReadRequest& request) {
    uint8_t head[12];
    if (s.Read(head, 12) != 12 || std::memcmp(head, "XYZ1", 4) != 0) {
        progress.Fail("not an XYZ file");
        return;
    }
    const int64_t w = int64_t(head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24);
    const int64_t h = int64_t(head[8] | head[9] << 8 | head[10] << 16 | uint32_t(head[11]) << 24);
    params.Width = int32_t(w);
    params.Height = int32_t(h);
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    if (request.ParamsOnly) return;
    if (!CheckImageSize(w, h, progress)) return;
    bmp.Allocate(int(w), int(h), px24RGB);
    for (int y = 0; y < h; ++y)
        if (s.Read(bmp.Scanline(y), w * 3) != w * 3) {
            progress.Damaged("the rows end early");
            return;
        }
}

void WriteXyz(TStream& s, TImgBitmap& bmp, TImgIOParams&, ProgressRec& progress) {
    if (bmp.PixelFormat() != px24RGB) bmp.SetPixelFormat(px24RGB);
    const uint32_t w = uint32_t(bmp.Width()), h = uint32_t(bmp.Height());
    const uint8_t head[12] = {'X', 'Y', 'Z', '1', uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24),
                              uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), uint8_t(h >> 24)};
    if (s.Write(head, 12) != 12) progress.Fail("write error");
    for (uint32_t y = 0; y < h && !progress.Aborted(); ++y)
        if (s.Write(bmp.Scanline(int(y)), int64_t(w) * 3) != int64_t(w) * 3) progress.Fail("write error");
}

bool IsXyz(TSniff& data) { return data.TextAt(0, "XYZ1") && data.Size() >= 12; }

}  // namespace

const TImgFileFormat kXyzFormat{.FileType = kXyzType,
                                .FullName = "XYZ Test Bitmap",
                                .Extensions = "XYZ",
                                .SaveExtensions = "XYZ",
                                .Flags = fmfRead | fmfWrite,
                                .Read = ReadXyz,
                                .Write = WriteXyz,
                                .Sniff = IsXyz,
                                .ShortName = "XYZ"};

}  // namespace tvx
