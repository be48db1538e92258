#pragma once
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io.h"

namespace tvx {

// What a BmpRead is asked for besides the stream, the container, the mask and the parameter record;
// give the fields by name: BmpRead(s, bmp, mask, progress, params, {.IgnoreAlpha = true}).
struct TBmpReadOptions {
    // Bytes available from the start (<1: take the header's file size).
    int64_t Size = 0;
    // Leave the mask empty, whatever alpha the file has.
    bool IgnoreAlpha = false;
    // Read the fourth byte of 32-bit pixels without bit fields as alpha. An alpha mask that the header
    // states is read whatever this says (unless IgnoreAlpha): the file says what that byte is.
    bool FourthByteAlpha = true;
    // The stream starts at the bitmap header: there is no 14-byte file header.
    bool NoFileHeader = false;
    // Fill the parameter record from the headers and leave the container alone.
    bool ParamsOnly = false;
};

// Reads a BMP from the stream's position, as options ask. mask receives an 8-bit alpha mask for 32-bit
// files (or a wrapped PNG's transparency), or stays empty. Data that ends early loads as far as it goes
// and is reported through progress.Damaged.
void BmpRead(TStream& s, TImgBitmap& bmp, std::unique_ptr<TImgMask>& mask, ProgressRec& progress,
             TImgIOParams& params, const TBmpReadOptions& options = {});
void BmpWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, bool handleTransparency, ProgressRec& progress);

// One row of indices (one per byte) run-length coded; rle4 selects the 4-bit form. Appends to out,
// ending with the end-of-line pair.
void BmpEncodeRleRow(const uint8_t* indices, int count, bool rle4, std::vector<uint8_t>& out);

}  // namespace tvx
