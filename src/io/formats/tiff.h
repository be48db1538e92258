#pragma once
// TIFF pages: the reader (directory chain, strips and tiles, every compression and sample layout of the
// format's record) and the writer (one little-endian page, optionally appended to an existing file).
#include <cstdint>
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io_params.h"
#include "io/stream.h"

namespace tvx {

struct ProgressRec;

struct TiffReadOptions {
    bool Preview = false;          // refuse pages above 400 pixels either way; fill the image with 0 first
    bool IgnoreAlpha = false;      // prepare no alpha mask
    bool RelativeOffsets = false;  // offsets count from the stream position at the call (an embedded TIFF)
    bool ParamsOnly = false;       // fill the parameters, leave the image alone
};

// Reads page params.ImageIndex (or its SubIFD params.TiffSubIndex) into img; pageCount gets the number of
// IFDs in the chain. Failures set Aborting through progress with a reason; short data is reported as
// damage. Transparency comes back in mask (8 bits).
void TiffRead(TImgBitmap& img, TStream& s, int& pageCount, const TiffReadOptions& options,
              std::unique_ptr<TImgMask>& mask, ProgressRec& progress, TImgIOParams& params);

// Writes img as one page; with append the stream already holds a little-endian TIFF (read from its
// start) and the page is linked after page params.ImageIndex when that page exists, else at the end of
// the chain. Returns the number of pages the file then holds (0 when nothing was written).
int TiffWrite(TStream& s, bool append, TImgBitmap& img, ProgressRec& progress, TImgIOParams& params);

}  // namespace tvx
