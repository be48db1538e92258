#pragma once
// The I/O component: routes loads and saves by extension to the format readers and writers, owns the
// parameter record, reports progress, and signals failure through Aborting plus a reason text. The
// registry it routes by, the progress protocol and the limits have headers of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "io/file_format.h"
#include "io/img_io_params.h"
#include "io/limits.h"
#include "io/progress.h"
#include "io/registry.h"
#include "io/stream.h"

namespace tvx {

class TImgMask;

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
    // What the last load found damaged or missing in a file it still read ("" when the file was whole).
    std::string DamageReason;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool NativePixelFormat() const { return Params.IsNativePixelFormat; }
    void SetNativePixelFormat(bool v) { Params.IsNativePixelFormat = v; }

    std::function<void(TImgIO* sender, int percent)> OnProgress;
    std::function<void(TImgIO* sender)> OnFinishWork;
    // What loads ask of the readers beside the parameter record: a row sink (the rows go there instead
    // of the container when the reader can deliver them; not owned), a reduced decode, turning the
    // picture upright. Parameter-only loads read the header alone whatever it says.
    TReadRequest Request;

    // --- by name ---
    // Routes by extension (the content is not examined). A name the build cannot read sets Aborting
    // with a reason; a file that cannot be opened raises EFileError "Cannot open file ...".
    void LoadFromFile(const std::string& name);
    // Routes by extension. Writes through a temporary file in the target folder renamed over `name`
    // only when the writer succeeded; a folder that cannot take the file raises EFileError
    // "Cannot create file ..." and leaves Aborting set.
    void SaveToFile(const std::string& name);
    void LoadFromFileFormat(const std::string& name, IOFileType type);
    // LoadFromFileFormat on a file the caller has opened already (and probed, perhaps): read from the
    // stream's start; FileName becomes name. Runs on the caller's thread.
    void LoadFromOpenFile(TStream& file, const std::string& name, IOFileType type);
    void SaveToFileFormat(const std::string& name, IOFileType type);

    // --- by stream ---
    void LoadFromStreamFormat(TStream& s, IOFileType type);
    void SaveToStream(TStream& s, IOFileType type);

    // Fills Params from the file's header without decoding pixels (the container is left alone); the
    // type comes from FindFileFormat (name, true). Never raises: any failure (no such file, a content
    // that the extension contradicts, no reader) leaves FileType 0 and sets Aborting with a reason.
    void ParamsFromFile(const std::string& name);

    // --- by content ---
    // The type from FindFileFormat (name, false); unknown content falls back to LoadFromFile.
    void LoadFromFileAuto(const std::string& name);
    // The type from FindStreamFormat; then as LoadFromStreamFormat.
    void LoadFromStream(TStream& s);
    // Params from the stream's header, the type by content.
    void ParamsFromStream(TStream& s);

    // --- from the network ---
    struct UrlSettings {
        std::string Proxy;             // "host:port", "" for none
        std::string ProxyUser, ProxyPassword;
        int64_t MaxBytes = int64_t(256) << 20;  // a larger body is refused, before and while reading
        int ConnectTimeoutSeconds = 15;
        int TotalTimeoutSeconds = 120;
    };
    UrlSettings Url;
    // Loads an "http://" or "https://" address (only those schemes, also across redirects, at most 5)
    // by content; every failure sets Aborting with a reason. Params.FileName becomes the address.
    void LoadFromURL(const std::string& url);

    // --- asynchronous mode ---
    // With AsyncMode on, a load or save by name or address (LoadFromFile, LoadFromFileFormat,
    // LoadFromFileAuto, ParamsFromFile, LoadFromURL, SaveToFile, SaveToFileFormat and the per-format
    // forms) called on any thread but this component's own workers runs on a new worker thread and
    // returns at once when the container is attached (one the caller owns; with the component's own
    // container the call runs synchronously, as without AsyncMode); OnAsyncDone, called
    // on that worker, says when it has ended. The same call made on a worker (from OnProgress,
    // OnFinishWork or OnAsyncDone) runs there and then. OnProgress and OnFinishWork are called on the
    // worker too.
    // A component has one parameter record, one container and one Aborting flag, so its operations take
    // turns in the order they were called: a second load waits until the first has ended and its
    // OnAsyncDone has returned. Read Params, Aborting and the container in OnAsyncDone or after
    // WaitAsync, and attach another container only then. To run many loads at the same time, give each
    // load its own component (with its own container): components share nothing.
    // Stream operations run on the caller's thread, after the queued work (the stream is the caller's,
    // and may be gone once the call returns). The destructor waits for every worker; it must not run on one.
    bool AsyncMode = false;
    // Called on the worker when an asynchronous operation has ended; ok is !Aborting.
    std::function<void(TImgIO* sender, bool ok)> OnAsyncDone;
    // True on one of this component's workers.
    bool IsInIOThread() const;
    // Waits until every queued and running operation has ended (returns at once on a worker).
    void WaitAsync();
    // Stops the queued and running operations and waits for them: a queued one reads and writes
    // nothing, a running one stops at its next progress report; each ends with Aborting and
    // kOperationCancelled. Operations called afterwards run normally.
    void CancelAsync();
    static constexpr const char* kOperationCancelled = "the operation was cancelled";

    // --- per format: the names the formats' descriptions use, each the by-type form of that format ---
    void LoadFromFileBMP(const std::string& name) { LoadFromFileFormat(name, iftBMP); }
    void LoadFromStreamBMP(TStream& s) { LoadFromStreamFormat(s, iftBMP); }
    void SaveToFileBMP(const std::string& name) { SaveToFileFormat(name, iftBMP); }
    void SaveToStreamBMP(TStream& s) { SaveToStream(s, iftBMP); }
    void LoadFromFileJPEG(const std::string& name) { LoadFromFileFormat(name, iftJPEG); }
    void LoadFromStreamJPEG(TStream& s) { LoadFromStreamFormat(s, iftJPEG); }
    void SaveToFileJPEG(const std::string& name) { SaveToFileFormat(name, iftJPEG); }
    void SaveToStreamJPEG(TStream& s) { SaveToStream(s, iftJPEG); }
    void LoadFromFilePNG(const std::string& name) { LoadFromFileFormat(name, iftPNG); }
    void LoadFromStreamPNG(TStream& s) { LoadFromStreamFormat(s, iftPNG); }
    void SaveToFilePNG(const std::string& name) { SaveToFileFormat(name, iftPNG); }
    void SaveToStreamPNG(TStream& s) { SaveToStream(s, iftPNG); }
    void LoadFromFileGIF(const std::string& name) { LoadFromFileFormat(name, iftGIF); }
    void LoadFromStreamGIF(TStream& s) { LoadFromStreamFormat(s, iftGIF); }
    void SaveToFileGIF(const std::string& name) { SaveToFileFormat(name, iftGIF); }
    void SaveToStreamGIF(TStream& s) { SaveToStream(s, iftGIF); }
    void LoadFromFileTIFF(const std::string& name) { LoadFromFileFormat(name, iftTIFF); }
    void LoadFromStreamTIFF(TStream& s) { LoadFromStreamFormat(s, iftTIFF); }
    void SaveToFileTIFF(const std::string& name) { SaveToFileFormat(name, iftTIFF); }
    void SaveToStreamTIFF(TStream& s) { SaveToStream(s, iftTIFF); }

    // --- helpers of the protocol ---
    void DoFinishWork();
    void CheckDPI();
    void AdjustDPI();
    // Fills a progress record for a reader or writer (abort pointer, reason, handler, sender).
    ProgressRec MakeProgress();
    // Sets Aborting with a reason.
    void Fail(const std::string& reason);

private:
    void DoIntProgress(int percent);
    void LoadByRecord(const std::string& name, const FileFormatInfo& rec, bool paramsOnly);
    void SaveByRecord(const std::string& name, const FileFormatInfo& rec);
    // The shapes every built-in format shares.
    void LoadFileWith(const std::string& name, const TImgFileFormat& format, bool paramsOnly);
    void LoadStreamWith(TStream& s, const TImgFileFormat& format, bool paramsOnly);
    void SaveFileWith(const std::string& name, const TImgFileFormat& format);
    void SaveStreamWith(TStream& s, const TImgFileFormat& format);
    // Renames a written file over its target, or removes it when the writer failed.
    void FinishSave(TSafeFileWriter& out);
    TImgBitmap* bitmap_ = nullptr;
    std::unique_ptr<TImgBitmap> own_;

    // --- asynchronous mode (img_io_async.cpp) ---
    struct AsyncWorker;
    struct AsyncState;
    struct AsyncStateDeleter {
        void operator()(AsyncState* s) const;
    };
    static AsyncState* NewAsyncState();
    // Hands op to a new worker and answers true; false when the caller is to run it itself (not in
    // asynchronous mode, after any queued work has ended; or on one of the workers).
    bool RunAsync(const std::function<void()>& op);
    // Waits for the queued work, unless called on a worker.
    void AwaitAsyncTurn();
    // A cancel request for the operation running on this thread.
    bool CancelRequested() const;
    void JoinAsyncWorkers();
    void ReapAsyncWorkers();
    void AsyncWorkerRun(AsyncWorker* w, std::function<void()> op);
    void RunOperationReported(const std::function<void()>& op);
    // The destructor's wait.
    void EndAsync();
    std::unique_ptr<AsyncState, AsyncStateDeleter> async_{NewAsyncState()};
};

}  // namespace tvx
