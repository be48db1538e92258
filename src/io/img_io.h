#pragma once
// The I/O component: routes loads and saves by extension to the format readers and writers, owns the
// parameter record, reports progress, and signals failure through Aborting plus a reason text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "io/img_io_params.h"
#include "io/stream.h"

namespace tvx {

class TImgIO;
class TImgMask;

// Handed to every reader and writer.
struct ProgressRec {
    std::function<void(TImgIO* sender, int percent)> fn;  // the component's internal progress handler
    TImgIO* Sender = nullptr;
    double per = 0;  // per-unit factor, typically 100 / height
    double val = 0;  // running value
    uint8_t* Aborting = nullptr;
    std::string* Reason = nullptr;  // why Aborting was set

    void Report(int percent) const {
        if (fn) fn(Sender, percent);
    }
    bool Aborted() const { return Aborting && *Aborting; }
    // Sets Aborting and records the reason (the first reason wins).
    void Fail(const std::string& reason) const;
};

// Largest image (in pixels) a reader accepts; a setting, default 1 gigapixel.
int64_t MaxImagePixels();
void SetMaxImagePixels(int64_t n);
// True when width x height is positive and within MaxImagePixels(); otherwise Fail()s with a reason.
bool CheckImageSize(int64_t width, int64_t height, const ProgressRec& progress);

using TReadFunction = std::function<void(TStream&, TImgBitmap&, TImgIOParams&, bool previewOnly, ProgressRec&)>;
using TWriteFunction = std::function<void(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec&)>;
using TTryFunction = std::function<bool(TStream&, IOFileType)>;

struct FileFormatInfo {
    IOFileType FileType = iftUnknown;
    std::string FullName;    // up to 80 characters
    std::string Extensions;  // "TIF;TIFF;..." upper case, no dots
    bool InternalFormat = true;
    uint16_t DialogPage = 0;
    TReadFunction ReadFunction;    // empty: no reading
    TWriteFunction WriteFunction;  // empty: no writing
    TTryFunction TryFunction;
};

// The process-wide registry, in start-up order.
std::vector<FileFormatInfo>& FileFormatRegistry();
// Record whose extension list holds ext ("JPG", ".jpg", "jpg" all match); nullptr when none.
const FileFormatInfo* FindFormatByExtension(const std::string& ext);
// True when a reader / writer of that type exists in this build.
bool HasBuiltinReader(IOFileType t);
bool HasBuiltinWriter(IOFileType t);
// Lower-case extensions (no dot) that LoadFromFile can read in this build.
std::vector<std::string> ReadableExtensions();
void RegisterFileFormat(const FileFormatInfo& info);
void UnregisterFileFormat(IOFileType t);
// First registry record of that type; nullptr when none.
const FileFormatInfo* FindFormatByType(IOFileType t);
// Type the save table gives an extension ("bmp", ".BMP"); iftUnknown when the table does not list it.
IOFileType SaveTypeOfExtension(const std::string& ext);
// The lower-cased extension of a file name with its dot (".jpg"), "" when the name has none. Only the
// last path component counts.
std::string FileExtensionOf(const std::string& name);

// A built-in codec: what LoadFromStream<F> and SaveToStream<F> run for format F. Adding a format to the
// build is one entry in the codec table (img_io.cpp) plus its per-format wrappers.
struct TImgCodec {
    IOFileType FileType = iftUnknown;
    // Reader: fills the container and Params; a 32-bit alpha or other transparency comes back in mask.
    void (*Read)(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec&, std::unique_ptr<TImgMask>& mask) = nullptr;
    void (*Write)(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec&) = nullptr;
};
// The codec of a type in this build; nullptr when none.
const TImgCodec* FindCodec(IOFileType t);

class TImgIO {
public:
    TImgIO();
    ~TImgIO();
    TImgIO(const TImgIO&) = delete;
    TImgIO& operator=(const TImgIO&) = delete;

    // --- attachment ---
    TImgBitmap* AttachedImgBitmap() const { return bitmap_; }
    // Takes the container without owning it; nullptr gives back a fresh owned container.
    void SetAttachedImgBitmap(TImgBitmap* bmp);

    TImgIOParams Params;
    uint8_t Aborting = 0;
    // Why the last operation set Aborting ("" when it did not, or gave no reason).
    std::string AbortReason;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool NativePixelFormat() const { return Params.IsNativePixelFormat; }
    void SetNativePixelFormat(bool v) { Params.IsNativePixelFormat = v; }

    std::function<void(TImgIO* sender, int percent)> OnProgress;
    std::function<void(TImgIO* sender)> OnFinishWork;

    // --- by name ---
    // Routes by extension (the content is not examined). A name the build cannot read sets Aborting
    // with a reason; a file that cannot be opened raises EFileError "Cannot open file ...".
    void LoadFromFile(const std::string& name);
    // Routes by extension. Writes through a temporary file in the target folder renamed over `name`
    // only when the writer succeeded; a folder that cannot take the file raises EFileError
    // "Cannot create file ..." and leaves Aborting set.
    void SaveToFile(const std::string& name);
    void LoadFromFileFormat(const std::string& name, IOFileType type);
    void SaveToFileFormat(const std::string& name, IOFileType type);

    // --- by stream ---
    void LoadFromStreamFormat(TStream& s, IOFileType type);
    void SaveToStream(TStream& s, IOFileType type);

    // --- per format: the shapes shared by every built-in codec ---
    void LoadFromFileCodec(const std::string& name, const TImgCodec& codec);
    void LoadFromStreamCodec(TStream& s, const TImgCodec& codec);
    void SaveToFileCodec(const std::string& name, const TImgCodec& codec);
    void SaveToStreamCodec(TStream& s, const TImgCodec& codec);

    void LoadFromFileBMP(const std::string& name);
    void LoadFromStreamBMP(TStream& s);
    void SaveToFileBMP(const std::string& name);
    void SaveToStreamBMP(TStream& s);
    void LoadFromFileJPEG(const std::string& name);
    void LoadFromStreamJPEG(TStream& s);
    void SaveToFileJPEG(const std::string& name);
    void SaveToStreamJPEG(TStream& s);
    void LoadFromFilePNG(const std::string& name);
    void LoadFromStreamPNG(TStream& s);
    void SaveToFilePNG(const std::string& name);
    void SaveToStreamPNG(TStream& s);
    void LoadFromFileGIF(const std::string& name);
    void LoadFromStreamGIF(TStream& s);
    void SaveToFileGIF(const std::string& name);
    void SaveToStreamGIF(TStream& s);

    // --- helpers of the protocol ---
    void DoFinishWork();
    void CheckDPI();
    void AdjustDPI();
    // Fills a progress record for a reader or writer (abort pointer, reason, handler, sender).
    ProgressRec MakeProgress();
    // false only when no container is attached.
    bool MakeConsistentBitmap();
    // Sets Aborting with a reason.
    void Fail(const std::string& reason);

private:
    void DoIntProgress(int percent);
    void LoadByRecord(const std::string& name, const FileFormatInfo& rec);
    void SaveByRecord(const std::string& name, const FileFormatInfo& rec);
    TImgBitmap* bitmap_ = nullptr;
    std::unique_ptr<TImgBitmap> own_;
};

}  // namespace tvx
