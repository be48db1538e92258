// The per-file image pipeline: load for the box, fit, resample, adjust. The batch, the tests and the
// window's live preview all come through here, so a preview shows what the batch writes.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "batch/pipeline.h"
#include "batch/settings.h"
#include "io/file_format.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "io/url_loader.h"
#include "io/xmp.h"
#include "processing/img_proc.h"
#include "processing/resample.h"

namespace tvx {

namespace {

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

// A source as a worker takes it: opened once (when its reader is ours), its type decided, its header
// probed; the read goes on from the same descriptor with what the probe found.
struct Source {
    std::unique_ptr<TFileStream> file;
    const TImgFileFormat* format = nullptr;  // the built-in reader that will read it; nullptr: the I/O
                                             // component routes it (and reports why it cannot)
    bool byContent = false;                  // the content decided the type, not the name
    TProbeResult probe;
    std::optional<FitSize> reduced;          // fast mode's reduced decode: the full picture's fitted size
};

// "" for a regular file (or one that is gone: its load says so), else what it is.
std::string NotARegularFileNow(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    if (S_ISFIFO(st.st_mode)) return "not a regular file (a FIFO)";
    if (S_ISDIR(st.st_mode)) return "not a regular file (a folder)";
    return "not a regular file";
}

// Opens a regular file for its content; nullptr when it cannot be (the load that follows says why). The
// stream's own open neither waits for a FIFO nor takes anything but a regular file.
std::unique_ptr<TFileStream> OpenForContent(const std::string& path) {
    try {
        return std::make_unique<TFileStream>(path, TFileStream::OpenRead);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Fast mode: when the fitted size is at most half the stored picture's in both directions, the reader is
// asked for the smallest of its scales that still covers the fitted size. The box fits the upright
// picture: turned upright, an orientation of 5..8 swaps the sides, and the reader is asked for the
// stored one.
void PlanReducedDecode(Source& src, const BatchSettings& settings, TReadRequest& request) {
    const TImageHeader& h = src.probe.Header;
    if (!src.probe.Ok || !h.ReducedScales) return;
    const bool swapped = settings.AutoOrient && h.Orientation >= 5 && h.Orientation <= 8;
    uint32_t w = uint32_t(h.Width), ht = uint32_t(h.Height);
    if (h.Width > 0xFFFF || h.Height > 0xFFFF) return;
    if (swapped) std::swap(w, ht);
    const FitSize fit = ComputeFitSize(w, ht, settings.BoxWidth, settings.BoxHeight);
    if (uint32_t(fit.first) * 2 > w || uint32_t(fit.second) * 2 > ht) return;
    request.FitWidth = swapped ? fit.second : fit.first;
    request.FitHeight = swapped ? fit.first : fit.second;
    src.reduced = fit;
}

// Decides how source is read: by its name, or (ReadByContent) by its content when the name does not
// describe it. Returns "" or why it cannot be read at all.
std::string OpenSource(const std::string& source, const BatchSettings& settings, Source& src, std::string* note) {
    const FileFormatInfo* rec = FindFormatByExtension(FileExtensionOf(source));
    IOFileType type = rec ? rec->FileType : iftUnknown;
    if (settings.ReadByContent) {
        src.file = OpenForContent(source);
        const IOFileType content = src.file ? StreamFileFormat(*src.file, source, false) : iftUnknown;
        if (content != iftUnknown && !(rec && SameKindOfData(rec->FileType, content))) {
            type = content;
            src.byContent = true;
            if (note) *note = "read as " + FileTypeName(content) + " by its content";
            if (!HasBuiltinReader(content))
                return "the content is that of a " + FileTypeName(content) + " file, which this build cannot read";
        } else if (!rec) {
            return Unidentified(source);
        }
    }
    // External formats and names without a reader go the I/O component's way, which says why. Their
    // libraries open the file by name: what stands there now (a FIFO swapped in after the plan would
    // hold such an open forever) is checked first.
    if (rec && !rec->InternalFormat && !src.byContent) return NotARegularFileNow(source);
    if (!HasBuiltinReader(type)) return "";
    src.format = KnownFileFormat(type);
    // A file that cannot be opened raises here, as a load by name would.
    if (!src.file) src.file = std::make_unique<TFileStream>(source, TFileStream::OpenRead);
    return "";
}

// What a decode holds at its peak: the picture, and with AutoOrient a turned copy of it beside the
// picture while the turn is made.
int64_t PlannedBytes(const TImageHeader& h, const BatchSettings& settings) {
    const bool turns = settings.AutoOrient && h.Orientation >= 2 && h.Orientation <= 8;
    return turns && h.DecodeBytes <= INT64_MAX / 2 ? h.DecodeBytes * 2 : h.DecodeBytes;
}

// Probes an opened source with the request the read will make, plans fast mode's reduced decode and
// tells admit what the decode will take.
void ProbeSource(Source& src, const BatchSettings& settings, TReadRequest& request, const DecodeAdmission& admit) {
    if (!src.format) return;
    src.probe = ProbeStream(*src.file, *src.format, request);
    // A reduced decode follows the extension's word only, as it always has.
    if (settings.FastJpegDecode && !src.byContent) {
        PlanReducedDecode(src, settings, request);
        if (src.reduced) src.probe = ProbeStream(*src.file, *src.format, request);
    }
    if (admit && src.probe.Ok) admit(PlannedBytes(src.probe.Header, settings));
}

// Reads an opened source (or lets the I/O component route it by name).
void ReadSource(TImgIO& io, Source& src, const std::string& source) {
    if (src.format)
        io.LoadFromOpenFile(*src.file, source, src.format->FileType);
    else
        io.LoadFromFile(source);
}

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

// The render's first step: the loaded picture resampled into the fitted size.
void ResampleToFit(TImgProc& proc, TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out) {
    proc.SetAttachedImgBitmap(&source);
    proc.ResampleInto(out, fit.first, fit.second, settings.Filter);
}

// A web address, fetched with the component's network settings as its own load would, but polling the
// run's stop flag all along: a signal ends a download that is waiting on a slow or silent server at once,
// not at its time-out.
void LoadWebAddress(TImgIO& io, const std::string& url, const BatchSettings& settings, const DecodeAdmission& admit) {
    io.Aborting = 0;
    io.AbortReason.clear();
    io.DamageReason.clear();
    UrlFetchOptions options;
    options.Proxy = io.Url.Proxy;
    options.ProxyUser = io.Url.ProxyUser;
    options.ProxyPassword = io.Url.ProxyPassword;
    options.MaxBytes = io.Url.MaxBytes;
    options.ConnectTimeoutSeconds = io.Url.ConnectTimeoutSeconds;
    options.TotalTimeoutSeconds = io.Url.TotalTimeoutSeconds;
    options.ShouldStop = [&settings] { return settings.Interrupt && settings.Interrupt->load() != 0; };
    UrlFetchResult got = FetchUrl(url, options);
    if (!got.Ok) {
        io.Aborting = 1;
        io.AbortReason = got.Reason;
        return;
    }
    TMemoryStream body(std::move(got.Body));
    // Once its bytes are in, an address is planned as a file is: its probe tells the shared budget the
    // decode's bytes (and the downloaded bytes, held until the decode ends) before the decode starts.
    if (admit) {
        int64_t bytes = body.Size();
        const IOFileType type = StreamFileFormat(body, url, false);
        if (HasBuiltinReader(type)) {
            TReadRequest request;
            request.AutoOrient = settings.AutoOrient;
            request.BestImage = true;
            body.Seek(0);
            const TProbeResult probe = ProbeStream(body, *KnownFileFormat(type), request);
            if (probe.Ok) bytes += PlannedBytes(probe.Header, settings);
        }
        body.Seek(0);
        admit(bytes);
    }
    io.LoadFromStream(body);
    io.Params.FileName = url;
}

// Loads source into the container attached to io (web addresses fetched, files read as OpenSource
// decides); fit gets the output size. With rowsInto, a reader that can hand over its rows has them
// resampled into that image as they come (streamed says so) and the container stays empty.
std::string Load(TImgIO& io, const std::string& source, const BatchSettings& settings, FitSize& fit,
                 std::string* note, const DecodeAdmission& admit, TImgBitmap* rowsInto, bool* streamed) {
    if (IsWebAddress(source)) {
        io.Request = TReadRequest{};
        io.Request.AutoOrient = settings.AutoOrient;
        io.Request.BestImage = true;
        LoadWebAddress(io, source, settings, admit);
        io.Request = TReadRequest{};
    } else {
        Source src;
        if (std::string error = OpenSource(source, settings, src, note); !error.empty()) return error;
        TReadRequest request;
        request.AutoOrient = settings.AutoOrient;
        request.BestImage = true;  // an icon converts from its largest entry
        ProbeSource(src, settings, request, admit);
        const bool rowByRow = rowsInto && src.probe.Ok && src.probe.Header.RowStreaming && !src.byContent &&
                              !settings.AutoOrient && TRowResampler::Supports(settings.Filter);
        std::optional<FittingRowSink> sink;
        if (rowByRow) request.Rows = &sink.emplace(settings, src.reduced);
        io.Request = request;
        try {
            ReadSource(io, src, source);
        } catch (...) {
            io.Request = TReadRequest{};
            throw;
        }
        io.Request = TReadRequest{};
        if (io.Aborting) return LoadFailure(io, source);
        if (sink && sink->Used()) {
            sink->Finish(*rowsInto);
            *streamed = true;
            return "";
        }
        if (io.AttachedImgBitmap()->IsEmpty()) return "no image was read from the file";
        // A reduced decode keeps the size that the full image fits to, so both modes give the same size.
        fit = src.reduced ? *src.reduced : FitSizeOf(*io.AttachedImgBitmap(), settings);
        return "";
    }
    if (io.Aborting) return LoadFailure(io, source);
    const TImgBitmap& work = *io.AttachedImgBitmap();
    if (work.IsEmpty()) return "no image was read from the file";
    fit = FitSizeOf(work, settings);
    return "";
}

}  // namespace

FitSize FitSizeOf(const TImgBitmap& source, const BatchSettings& settings) {
    return ComputeFitSize(uint32_t(source.Width()), uint32_t(source.Height()), settings.BoxWidth, settings.BoxHeight);
}

std::string LoadForBatch(TImgIO& io, const std::string& source, const BatchSettings& settings, FitSize& fit,
                         std::string* note) {
    return Load(io, source, settings, fit, note, {}, nullptr, nullptr);
}

std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgProc& proc,
                          TImgBitmap& out, std::string* note, const DecodeAdmission& admit) {
    FitSize fit;
    bool streamed = false;
    if (std::string error = Load(io, source, settings, fit, note, admit, &out, &streamed); !error.empty()) return error;
    if (streamed) return "";
    ResampleToFit(proc, *io.AttachedImgBitmap(), fit, settings, out);
    return "";
}

std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgBitmap& out,
                          std::string* note) {
    TImgProc proc;
    proc.AutoUndo = false;
    return LoadResampled(io, source, settings, proc, out, note, {});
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

void FinishRender(TImgProc& proc, const BatchSettings& settings, TImgBitmap& out) {
    proc.SetAttachedImgBitmap(&out);
    ApplyAdjustments(proc, settings);
}

void RenderBatchImage(TImgProc& proc, TImgBitmap& source, FitSize fit, const BatchSettings& settings,
                      TImgBitmap& out) {
    ResampleToFit(proc, source, fit, settings, out);
    FinishRender(proc, settings, out);
}

void RenderBatchImage(TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out) {
    TImgProc proc;
    // Nothing in a batch is ever undone, and a snapshot changes no pixel: skip the copies.
    proc.AutoUndo = false;
    RenderBatchImage(proc, source, fit, settings, out);
}

void PrepareSave(TImgIO& io, const BatchSettings& settings) {
    io.Params.JpegQuality = settings.JpegQuality;
    PrepareMetadataForSave(io.Params, settings);
}

std::string ReduceAsWritten(TImgBitmap& out, const TImgIOParams& loaded, const BatchSettings& settings) {
    const std::string ext =
        settings.OutputTypeExtension.empty() ? OutputExtension(settings.OutputType) : settings.OutputTypeExtension;
    const IOFileType type = SaveTypeOfExtension(ext.empty() ? ext : ext.substr(1));
    if (type == iftUnknown) return "no writer for \"" + ext + "\"";
    TImgBitmap written;
    TImgIO io;
    io.SetAttachedImgBitmap(&out);
    io.Params = loaded;
    PrepareSave(io, settings);
    TMemoryStream file;
    io.SaveToStream(file, type);
    if (io.Aborting) return io.AbortReason.empty() ? "the image could not be written" : io.AbortReason;
    file.Seek(0);
    TImgIO back;
    back.SetAttachedImgBitmap(&written);
    back.LoadFromStreamFormat(file, type);
    if (back.Aborting || written.IsEmpty()) return back.AbortReason.empty() ? "the image could not be read back" : back.AbortReason;
    out.Assign(written);
    return "";
}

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
    const unsigned strip = (settings.StripMetadata ? msAll : 0) | (settings.StripGps ? msGps : 0);
    if (!strip) return;
    // The groups every format shares: EXIF with its thumbnail and GPS, and the XMP packet.
    if (strip & msAll) {
        p.ResetExifInfo();
        p.XmpPacket.clear();
    }
    if (strip & msGps) {
        p.ClearPositions();
        p.XmpPacket = StripXmpPositions(p.XmpPacket);
    }
    // What a load of any format left behind goes out with the save, whatever its type: every format
    // cleans its own. The ICC profile stays: dropping it changes colours.
    for (const TImgFileFormat* f : KnownFileFormats())
        if (f->StripMetadata) f->StripMetadata(p, strip);
}

}  // namespace tvx
