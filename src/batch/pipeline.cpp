// The per-file image pipeline: load for the box, fit, resample, adjust. The batch, the tests and the
// window's live preview all come through here, so a preview shows what the batch writes.
#include <algorithm>
#include <optional>

#include "batch/batch.h"
#include "io/img_io.h"
#include "processing/img_proc.h"

namespace tvx {

namespace {

// Fast mode: for a JPEG whose fitted size is at most half the source's in both directions, asks the
// reader (through the requested Width/Height and the automatic JpegScale) for the smallest DCT scale
// that still covers the fitted size. Returns that fitted size, or nothing for a normal load.
std::optional<FitSize> AskForReducedDecode(const std::string& source, const BatchSettings& settings, TImgIO& io) {
    const FileFormatInfo* rec = FindFormatByExtension(FileExtensionOf(source));
    if (!rec || rec->FileType != iftJPEG) return std::nullopt;
    // A component of its own, so that the header read leaves the load's parameter record as it was.
    TImgIO header;
    header.ParamsFromFile(source);
    if (header.Aborting) return std::nullopt;  // the real load reports the problem
    const uint32_t w = uint32_t(header.Params.JpegOriginalWidth), h = uint32_t(header.Params.JpegOriginalHeight);
    const FitSize fit = ComputeFitSize(w, h, settings.BoxWidth, settings.BoxHeight);
    if (w > 0xFFFF || h > 0xFFFF || uint32_t(fit.first) * 2 > w || uint32_t(fit.second) * 2 > h) return std::nullopt;
    io.Params.JpegScale = 0;
    io.Params.Width = fit.first;
    io.Params.Height = fit.second;
    return fit;
}

std::string LoadFailure(const TImgIO& io, const std::string& source) {
    if (!io.AbortReason.empty()) return io.AbortReason;
    const std::string ext = FileExtensionOf(source);
    if (ext.empty()) return "no file type: the name has no extension";
    if (!FindFormatByExtension(ext)) return "unknown file type \"" + ext + "\"";
    return "the file could not be read as " + ext.substr(1) + " image";
}

}  // namespace

int64_t EstimateDecodeBytes(const std::string& source) {
    TImgIO header;
    try {
        header.ParamsFromFile(source);
    } catch (const std::exception&) {
        return 0;
    }
    if (header.Aborting) return 0;
    const TImgIOParams& p = header.Params;
    if (p.FileType == iftJPEG) {
        const int64_t w = p.JpegOriginalWidth, h = p.JpegOriginalHeight;
        // A progressive file holds every coefficient (2 bytes each, up to 4 components) until the end.
        return DecodedImageBytes(w, h) + (p.JpegProgressive ? w * h * 2 * std::max(1, p.SamplesPerPixel) : 0);
    }
    if (p.FileType == iftGIF && p.ImageCount > 1)  // frames are composed on the logical screen
        return DecodedImageBytes(std::max(p.Width, p.GifScreenWidth), std::max(p.Height, p.GifScreenHeight));
    return DecodedImageBytes(p.Width, p.Height);
}

FitSize FitSizeOf(const TImgBitmap& source, const BatchSettings& settings) {
    return ComputeFitSize(uint32_t(source.Width()), uint32_t(source.Height()), settings.BoxWidth, settings.BoxHeight);
}

std::string LoadForBatch(TImgIO& io, const std::string& source, const BatchSettings& settings, FitSize& fit) {
    const std::optional<FitSize> reduced =
        settings.FastJpegDecode ? AskForReducedDecode(source, settings, io) : std::nullopt;
    io.LoadFromFile(source);
    if (io.Aborting) return LoadFailure(io, source);
    const TImgBitmap& work = *io.AttachedImgBitmap();
    if (work.IsEmpty()) return "no image was read from the file";
    // A reduced decode keeps the size that the full image fits to, so both modes give the same size.
    fit = reduced ? *reduced : FitSizeOf(work, settings);
    return "";
}

// Every step runs for every image, also with neutral settings: each may convert the image to 24-bit
// colour on the way, and the output depends on that.
void ApplyAdjustments(TImgProc& proc, const BatchSettings& settings) {
    proc.Rotate(settings.RotateAngle, true, 0, -1);  // an angle of exactly 0 does nothing
    proc.AdjustBrightnessContrastSaturation(settings.Brightness, settings.Contrast, settings.Saturation);
    proc.IntensityRGBall(settings.Red, settings.Green, settings.Blue);
    proc.Sharpen(settings.SharpenAmount, 4);
    if (settings.Effect == kGrayScaleEffect)
        proc.ConvertToGray();
    else
        proc.ApplyPreset(settings.Effect);
}

void RenderBatchImage(TImgProc& proc, TImgBitmap& source, FitSize fit, const BatchSettings& settings,
                      TImgBitmap& out) {
    proc.SetAttachedImgBitmap(&source);
    proc.ResampleInto(out, fit.first, fit.second, settings.Filter);
    proc.SetAttachedImgBitmap(&out);
    ApplyAdjustments(proc, settings);
}

void RenderBatchImage(TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out) {
    TImgProc proc;
    // Nothing in a batch is ever undone, and a snapshot changes no pixel: skip the copies.
    proc.AutoUndo = false;
    RenderBatchImage(proc, source, fit, settings, out);
}

}  // namespace tvx
