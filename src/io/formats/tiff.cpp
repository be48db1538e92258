// The TIFF format's record: what the registry lists and what the I/O component runs for ".tif" names.
#include <optional>

#include "io/coders/tiff_ifd.h"
#include "io/formats/formats.h"
#include "io/formats/tiff.h"
#include "io/img_io.h"

namespace tvx {

namespace {

void ReadTiffFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                  std::unique_ptr<TImgMask>& mask, const TReadOptions& options) {
    TiffReadOptions o;
    o.ParamsOnly = options.ParamsOnly;
    int pages = 0;
    TiffRead(bmp, s, pages, o, mask, progress, params);
}

void WriteTiffFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    TiffWrite(s, params.TiffAppend, bmp, progress, params);
}

// The byte-order mark, a first directory that lies inside the file, and that directory holding a width
// and a height. Only the first bytes of the file are at hand: a directory that lies beyond them cannot
// be looked at, and then the magic number 42 has to vouch for the file instead.
bool IsTiff(const uint8_t* head, size_t size) {
    if (size <= 8) return false;
    TiffDirectoryReader dir(head, size);
    if (!dir.ReadHeader()) return false;
    if (!dir.LittleEndian() && head[8] == 0xBA) return false;  // a camera's raw file in TIFF's clothes
    const uint32_t first = dir.FirstIfdOffset();
    if (first < 8) return false;
    if (first >= size) return size >= kFormatTestBytes && dir.Magic() == 42;
    const std::optional<TiffIfd> ifd = dir.ReadIfd(first);
    return ifd && ifd->Find(256) && ifd->Find(257);
}

}  // namespace

const TImgFileFormat kTiffFormat{iftTIFF,      "TIFF Bitmap",  "TIF;TIFF;FAX;G3N;G3F;XIF", "TIF;TIFF;FAX;G3F;G3N;XIF",
                                 fmfRead | fmfWrite, ReadTiffFile, WriteTiffFile, IsTiff};

}  // namespace tvx
