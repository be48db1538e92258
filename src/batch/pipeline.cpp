// The per-file image pipeline: load for the box, fit, resample, adjust. The batch, the tests and the
// window's live preview all come through here, so a preview shows what the batch writes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "batch/batch.h"
#include "io/file_format.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "io/url_loader.h"
#include "processing/img_proc.h"
#include "processing/resample.h"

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
    // Turned upright, an orientation of 5..8 swaps the sides: the box fits the upright picture, and the
    // reader is asked for the stored one.
    const int orientation = header.Params.EXIF_Orientation;
    const bool swapped = settings.AutoOrient && orientation >= 5 && orientation <= 8;
    uint32_t w = uint32_t(header.Params.JpegOriginalWidth), h = uint32_t(header.Params.JpegOriginalHeight);
    if (swapped) std::swap(w, h);
    const FitSize fit = ComputeFitSize(w, h, settings.BoxWidth, settings.BoxHeight);
    if (w > 0xFFFF || h > 0xFFFF || uint32_t(fit.first) * 2 > w || uint32_t(fit.second) * 2 > h) return std::nullopt;
    io.Params.JpegScale = 0;
    io.Params.Width = swapped ? fit.second : fit.first;
    io.Params.Height = swapped ? fit.first : fit.second;
    return fit;
}

// The type a file is read as when its content decides: what its first bytes say, when its extension is
// missing, unknown or says otherwise; iftUnknown when the extension stands (or the content says nothing).
IOFileType TypeByContent(const std::string& source) {
    const IOFileType content = FindFileFormat(source, false);
    if (content == iftUnknown) return iftUnknown;
    const FileFormatInfo* rec = FindFormatByExtension(FileExtensionOf(source));
    if (!rec) return content;
    // An icon directory is the same for both kinds: the extension tells which.
    auto icon = [](IOFileType t) { return t == iftICO || t == iftCUR; };
    if (rec->FileType == content || (icon(content) && icon(rec->FileType))) return iftUnknown;
    return content;
}

// The name a user knows a type by.
std::string TypeName(IOFileType t) {
    switch (t) {
        case iftTIFF: return "TIFF";
        case iftGIF: return "GIF";
        case iftJPEG: return "JPEG";
        case iftPCX: return "PCX";
        case iftBMP: return "BMP";
        case iftICO: return "ICO";
        case iftCUR: return "CUR";
        case iftPNG: return "PNG";
        case iftWMF: return "WMF";
        case iftEMF: return "EMF";
        case iftTGA: return "TGA";
        case iftPXM: return "PNM";
        case iftJP2: return "JPEG 2000";
        case iftJ2K: return "JPEG 2000 code stream";
        case iftAVI: return "AVI";
        case iftWBMP: return "WBMP";
        case iftDCX: return "DCX";
        case iftRAW: return "camera RAW";
        case iftPSD: return "PSD";
        default: break;
    }
    const FileFormatInfo* rec = FindFormatByType(t);
    return rec ? rec->FullName : "type " + std::to_string(int(t));
}

// Why a file that neither its name nor its content describes cannot be read.
std::string Unidentified(const std::string& source) {
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) return "Cannot open file \"" + source + "\". " + std::strerror(errno);
    const std::string ext = FileExtensionOf(source);
    return (ext.empty() ? std::string("the name has no extension") : "unknown file type \"" + ext + "\"") +
           ", and the content matches no known image format";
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
    if (IsWebAddress(source)) return 0;  // nothing is known before the download
    TImgIO header;
    try {
        header.ParamsFromFile(source);
        // A file read by its content under a name that does not describe it.
        if (header.Aborting && FindFileFormat(source, false) != iftUnknown) {
            TFileStream f(source, TFileStream::OpenRead);
            header.ParamsFromStream(f);
        }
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

std::string LoadForBatch(TImgIO& io, const std::string& source, const BatchSettings& settings, FitSize& fit,
                         std::string* note) {
    std::optional<FitSize> reduced;
    // The readers turn the picture upright by its EXIF (JPEG) or its own (TIFF) orientation.
    io.Params.JpegEnableAdjustOrientation = settings.AutoOrient;
    io.Params.TiffAdjustOrientation = settings.AutoOrient;
    if (IsWebAddress(source)) {
        io.LoadFromURL(source);
    } else if (const IOFileType byContent = settings.ReadByContent ? TypeByContent(source) : iftUnknown;
               byContent != iftUnknown) {
        if (note) *note = "read as " + TypeName(byContent) + " by its content";
        if (!HasBuiltinReader(byContent))
            return "the content is that of a " + TypeName(byContent) + " file, which this build cannot read";
        io.LoadFromFileFormat(source, byContent);
    } else if (settings.ReadByContent && !FindFormatByExtension(FileExtensionOf(source))) {
        return Unidentified(source);
    } else {
        if (settings.FastJpegDecode) reduced = AskForReducedDecode(source, settings, io);
        io.LoadFromFile(source);
    }
    if (io.Aborting) return LoadFailure(io, source);
    const TImgBitmap& work = *io.AttachedImgBitmap();
    if (work.IsEmpty()) return "no image was read from the file";
    // A reduced decode keeps the size that the full image fits to, so both modes give the same size.
    fit = reduced ? *reduced : FitSizeOf(work, settings);
    return "";
}

namespace {

// Resamples the rows a reader hands over into the batch's fitted size, which it learns from the decoded
// size when the first row is due.
class FittingRowSink : public TRowSink {
public:
    FittingRowSink(const BatchSettings& settings, std::optional<FitSize> reduced)
        : settings_(settings), reduced_(reduced) {}
    bool Begin(int width, int height) override {
        const FitSize fit =
            reduced_ ? *reduced_ : ComputeFitSize(uint32_t(width), uint32_t(height), settings_.BoxWidth, settings_.BoxHeight);
        resampler_.emplace(width, height, fit.first, fit.second, settings_.Filter);
        return true;
    }
    void Row(int y, const uint8_t* bgr) override { resampler_->Row(y, bgr); }
    // Whether the reader took this path (else the picture is in the container).
    bool Used() const { return resampler_.has_value(); }
    void Finish(TImgBitmap& out) { resampler_->Finish(out); }

private:
    const BatchSettings& settings_;
    std::optional<FitSize> reduced_;
    std::optional<TRowResampler> resampler_;
};

// The batch's resample of a loaded picture into out, through proc.
void ResampleToFit(TImgProc& proc, TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out) {
    proc.SetAttachedImgBitmap(&source);
    proc.ResampleInto(out, fit.first, fit.second, settings.Filter);
}

}  // namespace

std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgBitmap& out,
                          std::string* note) {
    const FileFormatInfo* rec = FindFormatByExtension(FileExtensionOf(source));
    const bool rowByRow = rec && rec->FileType == iftJPEG && !IsWebAddress(source) && !settings.AutoOrient &&
                          TRowResampler::Supports(settings.Filter) &&
                          !(settings.ReadByContent && TypeByContent(source) != iftUnknown);
    FitSize fit;
    if (rowByRow) {
        std::optional<FitSize> reduced;
        if (settings.FastJpegDecode) reduced = AskForReducedDecode(source, settings, io);
        FittingRowSink sink(settings, reduced);
        io.RowSink = &sink;
        try {
            io.LoadFromFile(source);
        } catch (...) {
            io.RowSink = nullptr;
            throw;
        }
        io.RowSink = nullptr;
        if (io.Aborting) return LoadFailure(io, source);
        if (sink.Used()) {
            sink.Finish(out);
            return "";
        }
        // The reader kept the picture whole (a CMYK file, say): on as below.
        if (io.AttachedImgBitmap()->IsEmpty()) return "no image was read from the file";
        fit = reduced ? *reduced : FitSizeOf(*io.AttachedImgBitmap(), settings);
    } else if (std::string error = LoadForBatch(io, source, settings, fit, note); !error.empty()) {
        return error;
    }
    TImgProc proc;
    proc.AutoUndo = false;
    ResampleToFit(proc, *io.AttachedImgBitmap(), fit, settings, out);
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
    ResampleToFit(proc, source, fit, settings, out);
    proc.SetAttachedImgBitmap(&out);
    ApplyAdjustments(proc, settings);
}

void RenderBatchImage(TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out) {
    TImgProc proc;
    // Nothing in a batch is ever undone, and a snapshot changes no pixel: skip the copies.
    proc.AutoUndo = false;
    RenderBatchImage(proc, source, fit, settings, out);
}

namespace {

// A text that carries GPS values: an XMP property such as exif:GPSLatitude. XML is not edited here, so a
// packet that names one goes whole.
bool NamesGps(const std::string& text) { return text.find(":GPS") != std::string::npos; }
bool NamesGps(const std::vector<uint8_t>& data) {
    static const char kGps[] = ":GPS";
    return std::search(data.begin(), data.end(), kGps, kGps + 4) != data.end();
}

bool StartsWith(const std::vector<uint8_t>& data, const char* text, size_t n) {
    return data.size() >= n && std::memcmp(data.data(), text, n) == 0;
}
bool IsIccChunk(const std::vector<uint8_t>& d) { return StartsWith(d, "ICC_PROFILE", 12); }
bool IsExifBlock(const std::vector<uint8_t>& d) { return StartsWith(d, "Exif", 5); }
// The main XMP block and the blocks that extend it.
bool IsXmpBlock(const std::vector<uint8_t>& d) { return StartsWith(d, "http://ns.adobe.com/x", 21); }

void DropMarkers(TImgMarkerList& markers, bool (*drop)(uint8_t code, const std::vector<uint8_t>& data)) {
    for (int i = markers.Count() - 1; i >= 0; --i)
        if (drop(markers.MarkerType(i), markers.MarkerData(i))) markers.DeleteMarker(i);
}

void DropPngText(TImgIOParams& p, size_t i) {
    if (i < p.PngTextKeys.size()) p.PngTextKeys.erase(p.PngTextKeys.begin() + long(i));
    if (i < p.PngTextValues.size()) p.PngTextValues.erase(p.PngTextValues.begin() + long(i));
    if (i < p.PngTextIntl.size()) p.PngTextIntl.erase(p.PngTextIntl.begin() + long(i));
}

}  // namespace

void PrepareMetadataForSave(TImgIOParams& p, const BatchSettings& settings) {
    // The thumbnail shows the picture before the turn.
    if (settings.RotateAngle != 0) p.EXIF_Thumbnail.clear();
    if (settings.AutoOrient) {
        // The picture now stands upright: a kept orientation must not turn it again, and the thumbnail
        // still stands as the stored picture did.
        auto turns = [](int32_t o) { return o >= 2 && o <= 8; };
        if (turns(p.EXIF_Orientation) || turns(p.TiffOrientation)) p.EXIF_Thumbnail.clear();
        if (p.EXIF_Orientation != 0) p.EXIF_Orientation = 1;
        p.TiffOrientation = 1;
    }
    if (settings.StripMetadata) {
        p.ResetExifInfo();
        p.IPTC_Info.Clear();
        p.XmpPacket.clear();
        // Of the markers only the ICC profile's chunks stay: comments, EXIF, XMP, IPTC, JFIF extensions
        // with their thumbnails and the cameras' own blocks all go.
        DropMarkers(p.JpegMarkers, [](uint8_t code, const std::vector<uint8_t>& d) { return !(code == 0xE2 && IsIccChunk(d)); });
        p.GifComments.clear();
        p.PngTextKeys.clear();
        p.PngTextValues.clear();
        p.PngTextIntl.clear();
        p.TiffDocumentName.clear();
        p.TiffImageDescription.clear();
        p.TiffPageName.clear();
        p.TGA_Descriptor.clear();
        p.TGA_Author.clear();
        p.ResetTgaInfo();
        p.ResetPxmInfo();
    }
    if (settings.StripGps) {
        p.ClearGps();
        // An EXIF block the record does not hold as values would go out unchanged, GPS and all.
        if (!p.EXIF_HasEXIFData)
            DropMarkers(p.JpegMarkers, [](uint8_t code, const std::vector<uint8_t>& d) { return code == 0xE1 && IsExifBlock(d); });
        if (NamesGps(p.XmpPacket)) p.XmpPacket.clear();
        DropMarkers(p.JpegMarkers,
                    [](uint8_t code, const std::vector<uint8_t>& d) { return code == 0xE1 && IsXmpBlock(d) && NamesGps(d); });
        for (size_t i = p.PngTextValues.size(); i-- > 0;)
            if (NamesGps(p.PngTextValues[i])) DropPngText(p, i);
    }
}

}  // namespace tvx
