#pragma once
// PNG through libpng: the adapter picks libpng's transformations, moves rows between libpng and the
// container, maps the options to TImgIOParams and turns libpng's errors into the failure model.
#include <memory>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io.h"

namespace tvx {

// Reads a PNG from the stream's position. Failures (libpng errors and a file cut short before the last
// row, an image over the pixel limit, a header announcing more than the image data can unpack to) set
// Aborting with a reason; rows decoded before the failure stay in the container. Damage that leaves every
// row in place (a file ending after the image data, a damaged chunk libpng skips) is reported through
// progress.Damaged. Transparency (an alpha channel or a transparency chunk of any colour type) comes back
// as an 8-bit mask. paramsOnly fills the parameters and leaves the container alone.
void PngRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, bool paramsOnly, ProgressRec& progress,
             std::unique_ptr<TImgMask>& mask);

// Writes the container (and its alpha channel, when it has one) as PNG, in a colour type and depth valid
// for any BitsPerSample and SamplesPerPixel. libpng errors raise tvx::Error "Error on creating PNG"
// (Aborting is set too, with libpng's message as the reason); a short write sets Aborting. The container
// is never changed; params.BitsPerSample may be (see the writer's depth rule).
void PngWrite(TStream& s, const TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);

}  // namespace tvx
