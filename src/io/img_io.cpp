/*
 * Routes a TImgIO's loads and saves either to a built-in format's Read/Write or to a registry
 * record's external functions, and reports the outcome through Aborting, AbortReason and
 * DamageReason. Calls by name first offer themselves to RunAsync, then choose a format by
 * extension or type and end in LoadByRecord, LoadFileWith or LoadStreamWith for reads, and
 * SaveByRecord, SaveFileWith or SaveStreamWith for writes. Files are written through a
 * TSafeFileWriter, which FinishSave commits or discards according to Aborting. Stream calls wait
 * for queued work with AwaitAsyncTurn and then run on the caller's thread.
 */
#include "io/img_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>

#include "common/error.h"
#include "image/img_mask.h"
#include "io/file_format.h"
#include "io/identify.h"
#include "io/url_loader.h"
#include "processing/resample.h"

namespace tvx {

namespace {

// The reason when a progress handler set Aborting itself.
const char* const kCancelled = "the operation was cancelled";

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TImgIO

TImgIO::TImgIO() : Params(this), own_(std::make_unique<TImgBitmap>()) { bitmap_ = own_.get(); }

// EndAsync runs in the body, before own_ and async_ are destroyed, so a running worker never
// outlives the container it fills.
TImgIO::~TImgIO() { EndAsync(); }

void TImgIO::SetAttachedImgBitmap(TImgBitmap* bmp) {
    AwaitAsyncTurn();  // a worker may be filling the container
    // Attaching the current container again must return here: resetting own_ below would free the
    // very container bitmap_ points at.
    if (bmp && bmp == bitmap_) return;
    if (!bmp) {
        // The caller's container is simply dropped. A fresh one is owned again.
        own_ = std::make_unique<TImgBitmap>();
        bitmap_ = own_.get();
        return;
    }
    // The old owned container is freed first. The caller keeps ownership of bmp.
    own_.reset();
    bitmap_ = bmp;
}

void TImgIO::DoIntProgress(int percent) {
    // Every progress report checks for a cancel request. Readers and writers see the Aborting that
    // Fail sets through the pointer in their ProgressRec, and stop.
    if (CancelRequested()) Fail(kOperationCancelled);
    if (OnProgress) OnProgress(this, percent);
}

void TImgIO::DoFinishWork() {
    // Finishing goes through the progress path, so a cancel that arrives at the very end is still
    // recorded.
    DoIntProgress(100);
    if (OnFinishWork) OnFinishWork(this);
}

void TImgIO::CheckDPI() {
    // Resolutions below 2 (0, 1, negative) are taken as unset.
    if (Params.DpiX < 2) Params.DpiX = 300;
    if (Params.DpiY < 2) Params.DpiY = 300;
}

void TImgIO::AdjustDPI() {
    TImgBitmap* bmp = bitmap_;
    const int dx = Params.DpiX, dy = Params.DpiY;
    // Nothing to do when the pixels are already square, when a resolution is invalid, or when the
    // image is empty.
    if (!bmp || dx == dy || dx <= 0 || dy <= 0 || bmp->IsEmpty()) return;
    const int w = bmp->Width(), h = bmp->Height();
    int64_t nw = w, nh = h;
    // Only one axis is rescaled. For example, w=200, h=100, dx=300, dy=150 gives nh = 100/150*300
    // = 200, so the result is 200x200; with w=100, h=200, dx=150, dy=300 the other branch gives nw
    // = 200.
    if (h < w)
        nh = int64_t(double(h) / dy * dx);
    else
        nw = int64_t(double(w) / dx * dy);
    // A resolution pair far from square could ask for an absurd size; such an image stays as read.
    ProgressRec quiet;
    // A bare ProgressRec is used rather than one from MakeProgress, so the size check is not tied
    // to this component's Aborting and reason fields.
    if (nw < 1 || nh < 1 || !CheckImageSize(nw, nh, quiet)) return;

    if (FilteredAdjustDPI) {
        // The filtered path converts the container to 24-bit first, so its pixel format changes.
        if (bmp->PixelFormat() != px24RGB) bmp->SetPixelFormat(px24RGB);
        TImgBitmap out(int(nw), int(nh), px24RGB);
        ResampleImage(*bmp, out, rfFastLinear);  // the alpha channel goes along
        out.TransferTo(*bmp);
    } else {
        // The nearest path keeps the pixel format. The alpha channel is resampled separately and
        // attached to the result.
        TImgBitmap out(int(nw), int(nh), bmp->PixelFormat());
        ResampleNearest(*bmp, out);
        if (bmp->HasAlphaChannel()) {
            auto alpha = std::make_unique<TImgBitmap>(int(nw), int(nh), px8g);
            ResampleNearest(*bmp->AlphaChannel(), *alpha);
            alpha->SetIsAlphaChannel(true);
            out.ReplaceAlphaChannel(std::move(alpha));
        }
        out.TransferTo(*bmp);
    }
    // The resampled axis takes the other axis's resolution, so both are equal afterwards.
    if (h < w)
        Params.DpiY = dx;
    else
        Params.DpiX = dy;
}

ProgressRec TImgIO::MakeProgress() {
    ProgressRec p;
    // Reader and writer progress runs through DoIntProgress, so cancel checks and OnProgress
    // apply. The pointers let a reader set Aborting and the reasons on this component directly.
    p.fn = [this](TImgIO*, int percent) { DoIntProgress(percent); };
    p.Sender = this;
    p.Aborting = &Aborting;
    p.Reason = &AbortReason;
    p.Damage = &DamageReason;
    return p;
}

void TImgIO::Fail(const std::string& reason) {
    // The first reason wins. Later failures keep Aborting set without overwriting it.
    if (AbortReason.empty()) AbortReason = reason;
    Aborting = 1;
}

// --- by name ---

namespace {

// Why a name cannot be routed by its extension, or "" when it can.
std::string UnroutableName(const std::string& name) {
    if (name.empty()) return "no file name given";
    if (IsWebAddress(name)) return "a web address cannot be read as a file";
    if (FileExtensionOf(name) == ".avi") return "video frames (\".avi\") cannot be read in this build";
    return "";
}

}  // namespace

void TImgIO::LoadFromFile(const std::string& name) {
    if (!bitmap_) return;
    // On a worker, RunAsync answers false, so the re-entered call continues below.
    if (RunAsync([this, name] { LoadFromFile(name); })) return;
    // A web address is diverted before the reasons are cleared; LoadFromURL handles its own.
    if (IsWebAddress(name)) {
        LoadFromURL(name);
        return;
    }
    // Clearing the reasons keeps a reason from an earlier operation from surviving this one.
    AbortReason.clear();
    DamageReason.clear();
    if (std::string why = UnroutableName(name); !why.empty()) {
        Fail(why);
        DoFinishWork();
        return;
    }
    const std::string ext = FileExtensionOf(name);
    const FileFormatInfo* rec = FindFormatByExtension(ext);
    if (!rec) {
        Fail(ext.empty() ? "the file name has no extension" : "unknown file extension \"" + ext + "\"");
        DoFinishWork();
        return;
    }
    LoadByRecord(name, *rec, false);
}

void TImgIO::ParamsFromFile(const std::string& name) {
    if (RunAsync([this, name] { ParamsFromFile(name); })) return;
    AbortReason.clear();
    // The type comes from the content, checked against the extension: a name that the bytes contradict
    // gives no type. Nothing is raised; a failure leaves FileType 0 and a reason.
    const IOFileType t = UnroutableName(name).empty() ? FindFileFormat(name, true) : iftUnknown;
    const FileFormatInfo* rec = t != iftUnknown ? FindFormatByType(t) : nullptr;
    if (!rec || !rec->Format || !rec->Format->Read) {
        Params.FileType = iftUnknown;
        if (rec) {
            Fail(NoReaderReason(*rec));
        } else if (std::string why = UnroutableName(name); !why.empty()) {
            Fail(why);
        } else if (struct stat st {}; stat(name.c_str(), &st) != 0) {
            Fail("Cannot open file \"" + name + "\". " + std::strerror(errno));
        } else {
            const std::string ext = FileExtensionOf(name);
            if (ext.empty())
                Fail("the file name has no extension");
            else if (!FindFormatByExtension(ext))
                Fail("unknown file extension \"" + ext + "\"");
            else
                Fail("the file's content is not that of a \"" + ext + "\" file");
        }
        return;
    }
    // An exception is turned into Aborting here. When LoadFileWith fails to open the file it has
    // already stored the open error, and Fail keeps that first reason.
    try {
        LoadFileWith(name, *rec->Format, true);
    } catch (const std::exception& e) {
        Params.FileType = iftUnknown;
        Fail(e.what());
    }
}

void TImgIO::LoadFromFileFormat(const std::string& name, IOFileType type) {
    if (!bitmap_) return;
    if (RunAsync([this, name, type] { LoadFromFileFormat(name, type); })) return;
    AbortReason.clear();
    if (name.empty()) {
        Fail("no file name given");
        DoFinishWork();
        return;
    }
    const FileFormatInfo* rec = FindFormatByType(type);
    if (!rec) {
        Fail("unknown file type " + std::to_string(int(type)));
        DoFinishWork();
        return;
    }
    LoadByRecord(name, *rec, false);
}

void TImgIO::LoadFromOpenFile(TStream& file, const std::string& name, IOFileType type) {
    AwaitAsyncTurn();
    AbortReason.clear();
    // Only built-in readers are consulted. A type without one fails with a reason, even if the
    // registry has an external reader for it.
    const TImgFileFormat* f = BuiltinFormat(type);
    if (!f || !f->Read) {
        const FileFormatInfo* rec = FindFormatByType(type);
        Fail(rec ? NoReaderReason(*rec) : "unknown file type " + std::to_string(int(type)));
        DoFinishWork();
        return;
    }
    // Reading starts from the stream's start, whatever position the caller's probing left.
    file.Seek(0);
    LoadStreamWith(file, *f, false);
    // Set after LoadStreamWith, which clears FileName.
    Params.FileName = name;
}

void TImgIO::LoadByRecord(const std::string& name, const FileFormatInfo& rec, bool paramsOnly) {
    // A built-in reader is preferred over the record's external function.
    if (rec.InternalFormat && rec.Format && rec.Format->Read) {
        LoadFileWith(name, *rec.Format, paramsOnly);
        return;
    }
    // Params is reset before the external path, so a failure leaves no stale information from an
    // earlier load.
    Params.FileName.clear();
    Params.FileType = iftUnknown;
    Params.ResetInfo();
    if (rec.InternalFormat || !rec.ReadFunction) {
        Fail(NoReaderReason(rec));
        DoFinishWork();
        return;
    }
    // An external reader.
    Aborting = 1;
    std::unique_ptr<TFileStream> f;
    try {
        f = std::make_unique<TFileStream>(name, TFileStream::OpenRead);
    } catch (const EFileError& e) {
        AbortReason = e.what();
        throw;
    }
    Aborting = 0;
    AbortReason.clear();
    Params.FileName = name;
    Params.FileType = rec.FileType;
    ProgressRec progress = MakeProgress();
    try {
        // Unlike the built-in path, an external reader's exceptions are turned into a reason and
        // not raised.
        rec.ReadFunction(*f, *bitmap_, Params, paramsOnly, progress);
    } catch (const std::exception& e) {
        Fail(std::string("the reader failed: ") + e.what());
    } catch (...) {
        Fail("the reader failed");
    }
    // Resolution is adjusted only after a read that did not abort. CheckDPI is not applied on this
    // path.
    if (!Aborting && AutoAdjustDPI && !paramsOnly) AdjustDPI();
    f.reset();
    DoFinishWork();
}

void TImgIO::SaveToFile(const std::string& name) {
    // An empty name returns without a reason and without finishing work.
    if (name.empty()) return;
    if (RunAsync([this, name] { SaveToFile(name); })) return;
    AbortReason.clear();
    const std::string ext = FileExtensionOf(name);
    // A built-in writer for the extension's type is preferred. If that type's format cannot write,
    // the call fails here without trying the registry.
    const IOFileType t = SaveTypeOfExtension(ext);
    if (t != iftUnknown) {
        if (const TImgFileFormat* f = BuiltinFormat(t); f && f->Write) {
            SaveFileWith(name, *f);
            return;
        }
        // These failure paths do not call DoFinishWork.
        Fail(NoWriterReason(FullNameOf(t), t));
        return;
    }
    const FileFormatInfo* rec = FindFormatByExtension(ext);
    if (!rec) {
        Fail(ext.empty() ? "the file name has no extension" : "unknown file extension \"" + ext + "\"");
        return;
    }
    SaveByRecord(name, *rec);
}

void TImgIO::SaveToFileFormat(const std::string& name, IOFileType type) {
    if (name.empty()) return;
    if (RunAsync([this, name, type] { SaveToFileFormat(name, type); })) return;
    AbortReason.clear();
    if (const TImgFileFormat* f = BuiltinFormat(type); f && f->Write) {
        SaveFileWith(name, *f);
        return;
    }
    const FileFormatInfo* rec = FindFormatByType(type);
    if (!rec) {
        Fail("unknown file type " + std::to_string(int(type)));
        return;
    }
    SaveByRecord(name, *rec);
}

void TImgIO::FinishSave(TSafeFileWriter& out) {
    // The temporary file is discarded, so the target stays as it was.
    if (Aborting) {
        out.Discard();
        return;
    }
    try {
        out.Commit();
    } catch (const EFileError& e) {
        // A failed rename is recorded as the reason, then raised.
        Fail(e.what());
        throw;
    }
}

void TImgIO::SaveByRecord(const std::string& name, const FileFormatInfo& rec) {
    // An internal record only reaches here when its type has no built-in writer.
    if (rec.InternalFormat || !rec.WriteFunction) {
        Fail(NoWriterReason(rec.FullName, rec.InternalFormat ? rec.FileType : iftUnknown));
        return;
    }
    // An external writer takes 24-bit or 1-bit images only.
    if (bitmap_->PixelFormat() != px24RGB && bitmap_->PixelFormat() != px1g) bitmap_->SetPixelFormat(px24RGB);
    // As in LoadByRecord, Aborting stays set with the reason if the file cannot be created.
    Aborting = 1;
    std::unique_ptr<TSafeFileWriter> out;
    try {
        out = std::make_unique<TSafeFileWriter>(name);
    } catch (const EFileError& e) {
        AbortReason = e.what();
        throw;
    }
    Aborting = 0;
    Params.FileName = name;
    Params.FileType = rec.FileType;
    ProgressRec progress = MakeProgress();
    // Exceptions from the external writer are not caught here.
    rec.WriteFunction(out->Stream(), *bitmap_, Params, progress);
    // Set again because the writer received Params and could have changed FileName.
    Params.FileName = name;
    FinishSave(*out);
    DoFinishWork();
}

// --- by stream ---

void TImgIO::LoadFromStreamFormat(TStream& s, IOFileType type) {
    AwaitAsyncTurn();
    if (const TImgFileFormat* f = BuiltinFormat(type); f && f->Read) {
        LoadStreamWith(s, *f, false);
        return;
    }
    AbortReason.clear();
    const FileFormatInfo* rec = FindFormatByType(type);
    Fail(rec ? NoReaderReason(*rec) : "unknown file type " + std::to_string(int(type)));
    DoFinishWork();
}

void TImgIO::SaveToStream(TStream& s, IOFileType type) {
    AwaitAsyncTurn();
    if (const TImgFileFormat* f = BuiltinFormat(type); f && f->Write) {
        SaveStreamWith(s, *f);
        return;
    }
    AbortReason.clear();
    Fail(NoWriterReason(FullNameOf(type), type));
}

// --- the shapes shared by the built-in formats ---

void TImgIO::LoadFileWith(const std::string& name, const TImgFileFormat& format, bool paramsOnly) {
    std::unique_ptr<TFileStream> f;
    try {
        f = std::make_unique<TFileStream>(name, TFileStream::OpenRead);
    } catch (const EFileError& e) {
        Aborting = 1;
        AbortReason = e.what();
        throw;
    }
    LoadStreamWith(*f, format, paramsOnly);
    Params.FileName = name;
}

void TImgIO::LoadStreamWith(TStream& s, const TImgFileFormat& format, bool paramsOnly) {
    Aborting = 0;
    AbortReason.clear();
    DamageReason.clear();
    if (!bitmap_) {
        DoFinishWork();
        return;
    }
    Params.ResetInfo();
    ProgressRec progress = MakeProgress();
    // A previous image's alpha must not linger. A parameters-only load leaves the container
    // untouched.
    if (!paramsOnly) bitmap_->RemoveAlphaChannel(false);
    try {
        std::unique_ptr<TImgMask> mask;
        // A parameters-only load ignores Request (row sink, reduced decode, orientation) and reads
        // the header alone.
        TReadRequest request = paramsOnly ? TReadRequest{} : Request;
        request.ParamsOnly = paramsOnly;
        format.Read(s, *bitmap_, Params, progress, mask, request);
        // A reader that stopped through the flag without giving a reason is reported as cancelled.
        if (Aborting && AbortReason.empty()) AbortReason = kCancelled;
        if (!paramsOnly) bitmap_->SetAlphaFromMask(mask.get());
        CheckDPI();
        if (AutoAdjustDPI && !paramsOnly) AdjustDPI();
        // Cleared here; the by-name paths set FileName after this returns.
        Params.FileName.clear();
        Params.FileType = format.FileType;
    } catch (...) {
        // OnFinishWork still fires when a reader throws, then the exception continues to the
        // caller.
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

namespace {
// The bytes of the file a TIFF page is appended to: none when it does not exist yet; a file that
// exists but cannot be read raises EFileError.
std::vector<uint8_t> ExistingFileBytes(const std::string& name) {
    struct stat st;
    // Only a file that does not exist counts as new. Any other stat failure falls through to the
    // open, which raises.
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) return {};
    TFileStream f(name, TFileStream::OpenRead);
    // The whole file is read into memory. The size is clamped at 0 and the buffer is trimmed to
    // the bytes actually read.
    std::vector<uint8_t> data(size_t(std::max<int64_t>(f.Size(), 0)));
    data.resize(size_t(std::max<int64_t>(f.Read(data.data(), int64_t(data.size())), 0)));
    return data;
}
}  // namespace

void TImgIO::SaveFileWith(const std::string& name, const TImgFileFormat& format) {
    Aborting = 1;
    AbortReason.clear();
    std::unique_ptr<TSafeFileWriter> out;
    try {
        out = std::make_unique<TSafeFileWriter>(name);
    } catch (const EFileError& e) {
        AbortReason = e.what();
        throw;
    }
    Params.FileName = name;  // writers that take their layout from the extension (.pbm, .pgm) read it
    // AppendRequested decides from Params whether this save adds a page to the existing file.
    if (format.AppendRequested && format.AppendRequested(Params)) {
        // The page joins a copy of the old file, which then goes whole through the temporary file: a
        // failed append leaves the file as it was.
        std::vector<uint8_t> old;
        try {
            old = ExistingFileBytes(name);
        } catch (const EFileError& e) {
            AbortReason = e.what();
            throw;
        }
        TMemoryStream whole(std::move(old));
        // The writer adds its page in memory to the old bytes; the result is then copied into the
        // temporary file.
        SaveStreamWith(whole, format);
        const int64_t n = int64_t(whole.Data().size());
        // A short write fails the save, so FinishSave discards the temporary file.
        if (!Aborting && out->Stream().Write(whole.Data().data(), n) != n)
            Fail("write error: the file took fewer bytes than written (disk full or device error?)");
    } else {
        SaveStreamWith(out->Stream(), format);  // an exception discards the temporary file
    }
    FinishSave(*out);
}

void TImgIO::SaveStreamWith(TStream& s, const TImgFileFormat& format) {
    // This also clears the Aborting that SaveFileWith set while creating the file.
    Aborting = 0;
    AbortReason.clear();
    if (!bitmap_) {
        DoFinishWork();
        return;
    }
    ProgressRec progress = MakeProgress();
    // An exception from the writer skips DoFinishWork and reaches the caller.
    format.Write(s, *bitmap_, Params, progress);
    if (Aborting && AbortReason.empty()) AbortReason = kCancelled;
    DoFinishWork();
}

}  // namespace tvx
