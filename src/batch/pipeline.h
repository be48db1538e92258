#pragma once
// One file's way through a batch: load, fit, resample, adjust. The batch, the tests and the live preview
// all come through here.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "batch/settings.h"

namespace tvx {

class TImgBitmap;
class TImgIO;
class TImgIOParams;
class TImgProc;

// Width and height of an output image.
using FitSize = std::pair<uint16_t, uint16_t>;

// The size the box gives an image of source's size.
FitSize FitSizeOf(const TImgBitmap& source, const BatchSettings& settings);

// Loads source into the container attached to io and gives the size the output will have. In fast mode
// a JPEG that shrinks to at most half its size is decoded at a reduced scale; fit is still the full
// image's. A web address is fetched; with ReadByContent a file that its extension does not describe is
// read by its content, and note (when given) says so ("read as PNG by its content"). Returns "" on
// success, else why the file could not be read.
std::string LoadForBatch(TImgIO& io, const std::string& source, const BatchSettings& settings, FitSize& fit,
                         std::string* note = nullptr);

// Told, before a file is decoded, the bytes its decode will take (from its reader's header probe): the
// run's memory budget waits here while the other workers' files fill it.
using DecodeAdmission = std::function<void(int64_t bytes)>;

// Loads source and resamples it to fit into out through proc: the render's first step, in the batch's
// way. The file is opened once; its header is probed on that descriptor (admit hears the decode's
// bytes) and the read goes on from it. A JPEG file is resampled row by row as it decodes, so its whole
// picture is never held (the container attached to io stays empty); anything else is loaded whole into
// that container first. The same bytes either way. Returns what LoadForBatch
// returns.
std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgProc& proc,
                          TImgBitmap& out, std::string* note, const DecodeAdmission& admit);
std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgBitmap& out,
                          std::string* note = nullptr);

// Readies the metadata a load left in params for the output: the privacy settings, and no EXIF thumbnail
// once the rotation has turned the picture away from it.
void PrepareMetadataForSave(TImgIOParams& params, const BatchSettings& settings);
// Readies io, whose Params a load filled, for the batch's save: the quality and PrepareMetadataForSave.
void PrepareSave(TImgIO& io, const BatchSettings& settings);

// Turns out, a render's result, into what the batch's output file will hold: out is saved as the run's
// output type (with `loaded`, the source's parameters, readied as the batch readies them) into memory
// and read back. What a JPEG flattens and a paletted or one-bit writer reduces is then in out too, so a
// preview of it shows the written file's pixels. Returns "" or why the save or the read failed (out is
// then left as rendered).
std::string ReduceAsWritten(TImgBitmap& out, const TImgIOParams& loaded, const BatchSettings& settings);

// The adjustment chain (rotation, brightness/contrast/saturation, RGB, sharpen, effect) on the container
// attached to proc.
void ApplyAdjustments(TImgProc& proc, const BatchSettings& settings);

// The render from a loaded picture to the pixels the batch writes: resample to fit (the first step, which
// LoadResampled takes for the batch as it reads), then FinishRender, the adjustment chain on out (proc is
// left attached to out). The batch, the window's preview and the golden tests all come through these.
// source is not changed in any way that matters to a second call, so a preview can render again from the
// same loaded image. The form without proc uses a processing component of its own without undo, as the
// batch does.
void FinishRender(TImgProc& proc, const BatchSettings& settings, TImgBitmap& out);
void RenderBatchImage(TImgProc& proc, TImgBitmap& source, FitSize fit, const BatchSettings& settings,
                      TImgBitmap& out);
void RenderBatchImage(TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out);

}  // namespace tvx
