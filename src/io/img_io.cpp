#include "io/img_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>

#include "common/error.h"
#include "image/img_mask.h"
#include "io/formats/bmp.h"
#include "io/formats/gif.h"
#include "io/formats/jpeg.h"
#include "io/formats/png.h"
#include "processing/resample.h"

namespace tvx {

// ---------------------------------------------------------------------------------------------------
// Progress record and the pixel limit

void ProgressRec::Fail(const std::string& reason) const {
    if (Reason && Reason->empty()) *Reason = reason;
    if (Aborting) *Aborting = 1;
}

namespace {
std::atomic<int64_t> gMaxImagePixels{1'000'000'000};
// Longest side any reader accepts: keeps the row length of every pixel format inside 32 bits.
constexpr int64_t kMaxImageSide = int64_t(1) << 25;
}  // namespace

int64_t MaxImagePixels() { return gMaxImagePixels.load(std::memory_order_relaxed); }
void SetMaxImagePixels(int64_t n) { gMaxImagePixels.store(n, std::memory_order_relaxed); }

bool CheckImageSize(int64_t width, int64_t height, const ProgressRec& progress) {
    const std::string dims = std::to_string(width) + " x " + std::to_string(height);
    if (width <= 0 || height <= 0) {
        progress.Fail("image of " + dims + " pixels has no area");
        return false;
    }
    if (width > kMaxImageSide || height > kMaxImageSide) {
        progress.Fail("image of " + dims + " pixels has a side above the limit of " + std::to_string(kMaxImageSide) +
                      " pixels");
        return false;
    }
    if (width * height > MaxImagePixels()) {
        progress.Fail("image of " + dims + " pixels is above the limit of " + std::to_string(MaxImagePixels()) +
                      " pixels");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Codecs of this build

namespace {

void BmpCodecRead(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr, std::unique_ptr<TImgMask>& mask) {
    BmpRead(s, bmp, 0, !p.BmpHandleTransparency, mask, false, false, pr, p);
}
void BmpCodecWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& p, ProgressRec& pr) {
    BmpWrite(s, bmp, p, p.BmpHandleTransparency, pr);
}

// The reason when a progress handler set Aborting itself.
const char* const kCancelled = "the operation was cancelled";

const TImgCodec kCodecs[] = {
    {iftBMP, BmpCodecRead, BmpCodecWrite},
    {iftJPEG, JpegCodecRead, JpegCodecWrite},
    {iftPNG, PngCodecRead, PngCodecWrite},
    {iftGIF, GifCodecRead, GifCodecWrite},
};

// The registry at start-up, with the directions the format has at all (a direction that exists but has
// no codec in this build is reported as missing from the build, not as impossible).
struct RegistrySeed {
    IOFileType type;
    const char* fullName;
    const char* extensions;
    bool canRead, canWrite;
};
const RegistrySeed kRegistrySeed[] = {
    {iftTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true},
    {iftGIF, "CompuServe Bitmap", "GIF", true, true},
    {iftJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true},
    {iftPCX, "PaintBrush", "PCX", true, true},
    {iftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
    {iftICO, "Windows Icon", "ICO", true, true},
    {iftCUR, "Windows Cursor", "CUR", true, false},
    {iftPNG, "Portable Network Graphics", "PNG", true, true},
    {iftWMF, "Windows Metafile", "WMF", true, false},
    {iftEMF, "Enhanced Windows Metafile", "EMF", true, false},
    {iftTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true},
    {iftPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true, true},
    {iftWBMP, "Wireless Bitmap", "WBMP", true, true},
    {iftJP2, "JPEG2000", "JP2", true, true},
    {iftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
    {iftPS, "PostScript Level 2", "PS;EPS", false, true},
    {iftPDF, "Adobe PDF", "PDF", false, true},
    {iftDCX, "Multipage PCX", "DCX", true, true},
    {iftRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false},
    {iftPSD, "Photoshop PSD", "PSD", true, true},
};

// Extensions of the save path (".win" saves as TGA though the registry does not read it).
struct SaveRoute {
    const char* ext;
    IOFileType type;
};
const SaveRoute kSaveTable[] = {
    {"jpg", iftJPEG}, {"jpeg", iftJPEG}, {"jpe", iftJPEG},  {"jif", iftJPEG},   {"jp2", iftJP2},
    {"j2k", iftJ2K},  {"jpc", iftJ2K},   {"j2c", iftJ2K},   {"pcx", iftPCX},    {"dcx", iftDCX},
    {"gif", iftGIF},  {"tif", iftTIFF},  {"tiff", iftTIFF}, {"fax", iftTIFF},   {"g3f", iftTIFF},
    {"g3n", iftTIFF}, {"xif", iftTIFF},  {"png", iftPNG},   {"bmp", iftBMP},    {"dib", iftBMP},
    {"rle", iftBMP},  {"tga", iftTGA},   {"targa", iftTGA}, {"vda", iftTGA},    {"icb", iftTGA},
    {"vst", iftTGA},  {"win", iftTGA},   {"pix", iftTGA},   {"pxm", iftPXM},    {"pbm", iftPXM},
    {"pgm", iftPXM},  {"ppm", iftPXM},   {"ico", iftICO},   {"wbmp", iftWBMP},  {"ps", iftPS},
    {"eps", iftPS},   {"pdf", iftPDF},   {"psd", iftPSD},
};

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "jpg", ".JPG" -> "jpg"
std::string BareExtension(const std::string& ext) {
    std::string e = Lower(ext);
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    return e;
}

std::vector<FileFormatInfo> BuildRegistry() {
    std::vector<FileFormatInfo> reg;
    for (const RegistrySeed& seed : kRegistrySeed) {
        FileFormatInfo info;
        info.FileType = seed.type;
        info.FullName = seed.fullName;
        info.Extensions = seed.extensions;
        info.InternalFormat = true;
        // Built-in formats carry do-nothing placeholders; an empty function marks a missing direction.
        const TImgCodec* codec = FindCodec(seed.type);
        if (seed.canRead && codec && codec->Read)
            info.ReadFunction = [](TStream&, TImgBitmap&, TImgIOParams&, bool, ProgressRec&) {};
        if (seed.canWrite && codec && codec->Write)
            info.WriteFunction = [](TStream&, TImgBitmap&, TImgIOParams&, ProgressRec&) {};
        info.TryFunction = [](TStream&, IOFileType) { return false; };
        reg.push_back(std::move(info));
    }
    return reg;
}

const RegistrySeed* SeedOf(IOFileType t) {
    for (const RegistrySeed& s : kRegistrySeed)
        if (s.type == t) return &s;
    return nullptr;
}

std::string NoReaderReason(const FileFormatInfo& rec) {
    const RegistrySeed* seed = rec.InternalFormat ? SeedOf(rec.FileType) : nullptr;
    if (seed && seed->canRead) return "no reader for \"" + rec.FullName + "\" files in this build";
    return "\"" + rec.FullName + "\" files cannot be read";
}

std::string NoWriterReason(const std::string& fullName, IOFileType t) {
    const RegistrySeed* seed = SeedOf(t);
    if (seed && seed->canWrite) return "no writer for \"" + fullName + "\" files in this build";
    return "\"" + fullName + "\" files cannot be written";
}

std::string FullNameOf(IOFileType t) {
    if (const FileFormatInfo* rec = FindFormatByType(t)) return rec->FullName;
    if (const RegistrySeed* seed = SeedOf(t)) return seed->fullName;
    return "file type " + std::to_string(int(t));
}

}  // namespace

const TImgCodec* FindCodec(IOFileType t) {
    for (const TImgCodec& c : kCodecs)
        if (c.FileType == t) return &c;
    return nullptr;
}

std::vector<FileFormatInfo>& FileFormatRegistry() {
    static std::vector<FileFormatInfo> registry = BuildRegistry();
    return registry;
}

const FileFormatInfo* FindFormatByExtension(const std::string& ext) {
    const std::string e = BareExtension(ext);
    if (e.empty()) return nullptr;
    for (const FileFormatInfo& rec : FileFormatRegistry()) {
        const std::string list = Lower(rec.Extensions);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            if (list.compare(start, end - start, e) == 0 && end - start == e.size()) return &rec;
            start = end + 1;
        }
    }
    return nullptr;
}

const FileFormatInfo* FindFormatByType(IOFileType t) {
    for (const FileFormatInfo& rec : FileFormatRegistry())
        if (rec.FileType == t) return &rec;
    return nullptr;
}

IOFileType SaveTypeOfExtension(const std::string& ext) {
    const std::string e = BareExtension(ext);
    for (const SaveRoute& r : kSaveTable)
        if (e == r.ext) return r.type;
    return iftUnknown;
}

std::string FileExtensionOf(const std::string& name) {
    size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(name.substr(dot));
}

bool HasBuiltinReader(IOFileType t) {
    const TImgCodec* c = FindCodec(t);
    return c && c->Read;
}

bool HasBuiltinWriter(IOFileType t) {
    const TImgCodec* c = FindCodec(t);
    return c && c->Write;
}

std::vector<std::string> ReadableExtensions() {
    std::vector<std::string> out;
    for (const FileFormatInfo& rec : FileFormatRegistry()) {
        bool readable = rec.InternalFormat ? HasBuiltinReader(rec.FileType) : bool(rec.ReadFunction);
        if (!readable) continue;
        const std::string list = Lower(rec.Extensions);
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) out.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    return out;
}

void RegisterFileFormat(const FileFormatInfo& info) { FileFormatRegistry().push_back(info); }

void UnregisterFileFormat(IOFileType t) {
    auto& reg = FileFormatRegistry();
    reg.erase(std::remove_if(reg.begin(), reg.end(), [t](const FileFormatInfo& r) { return r.FileType == t; }),
              reg.end());
}

// ---------------------------------------------------------------------------------------------------
// TImgIO

TImgIO::TImgIO() : Params(this), own_(std::make_unique<TImgBitmap>()) { bitmap_ = own_.get(); }

TImgIO::~TImgIO() = default;

void TImgIO::SetAttachedImgBitmap(TImgBitmap* bmp) {
    if (bmp && bmp == bitmap_) return;
    if (!bmp) {
        own_ = std::make_unique<TImgBitmap>();
        bitmap_ = own_.get();
        return;
    }
    own_.reset();
    bitmap_ = bmp;
}

void TImgIO::DoIntProgress(int percent) {
    if (OnProgress) OnProgress(this, percent);
}

void TImgIO::DoFinishWork() {
    DoIntProgress(100);
    if (OnFinishWork) OnFinishWork(this);
}

void TImgIO::CheckDPI() {
    if (Params.DpiX < 2) Params.DpiX = 300;
    if (Params.DpiY < 2) Params.DpiY = 300;
}

void TImgIO::AdjustDPI() {
    TImgBitmap* bmp = bitmap_;
    const int dx = Params.DpiX, dy = Params.DpiY;
    if (!bmp || dx == dy || dx <= 0 || dy <= 0 || bmp->IsEmpty()) return;
    const int w = bmp->Width(), h = bmp->Height();
    int64_t nw = w, nh = h;
    if (h < w)
        nh = int64_t(double(h) / dy * dx);
    else
        nw = int64_t(double(w) / dx * dy);
    // A resolution pair far from square could ask for an absurd size; such an image stays as read.
    ProgressRec quiet;
    if (nw < 1 || nh < 1 || !CheckImageSize(nw, nh, quiet)) return;

    if (FilteredAdjustDPI && bmp->PixelFormat() != px24RGB) bmp->SetPixelFormat(px24RGB);
    // The filtered path shares the plain resampler until the filtered one is part of the build.
    TImgBitmap out(int(nw), int(nh), bmp->PixelFormat());
    ResampleNearest(*bmp, out);
    if (bmp->HasAlphaChannel()) {
        auto alpha = std::make_unique<TImgBitmap>(int(nw), int(nh), px8g);
        ResampleNearest(*bmp->AlphaChannel(), *alpha);
        alpha->SetIsAlphaChannel(true);
        out.ReplaceAlphaChannel(std::move(alpha));
    }
    out.TransferTo(*bmp);
    if (h < w)
        Params.DpiY = dx;
    else
        Params.DpiX = dy;
}

ProgressRec TImgIO::MakeProgress() {
    ProgressRec p;
    p.fn = [this](TImgIO*, int percent) { DoIntProgress(percent); };
    p.Sender = this;
    p.Aborting = &Aborting;
    p.Reason = &AbortReason;
    return p;
}

bool TImgIO::MakeConsistentBitmap() { return bitmap_ != nullptr; }

void TImgIO::Fail(const std::string& reason) {
    if (AbortReason.empty()) AbortReason = reason;
    Aborting = 1;
}

// --- by name ---

void TImgIO::LoadFromFile(const std::string& name) {
    if (!bitmap_) return;
    AbortReason.clear();
    if (name.empty()) {
        Fail("no file name given");
        DoFinishWork();
        return;
    }
    if (Lower(name.substr(0, 7)) == "http://") {
        Fail("loading from a web address is not available in this build");
        DoFinishWork();
        return;
    }
    const std::string ext = FileExtensionOf(name);
    if (ext == ".avi") {
        Fail("video frames (\".avi\") cannot be read in this build");
        DoFinishWork();
        return;
    }
    const FileFormatInfo* rec = FindFormatByExtension(ext);
    if (!rec) {
        Fail(ext.empty() ? "the file name has no extension" : "unknown file extension \"" + ext + "\"");
        DoFinishWork();
        return;
    }
    LoadByRecord(name, *rec);
}

void TImgIO::LoadFromFileFormat(const std::string& name, IOFileType type) {
    if (!bitmap_) return;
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
    LoadByRecord(name, *rec);
}

void TImgIO::LoadByRecord(const std::string& name, const FileFormatInfo& rec) {
    if (rec.InternalFormat) {
        if (const TImgCodec* codec = FindCodec(rec.FileType); codec && codec->Read) {
            LoadFromFileCodec(name, *codec);
            return;
        }
    }
    Params.FileName.clear();
    Params.FileType = iftUnknown;
    Params.ResetInfo();
    if (!rec.ReadFunction) {
        Fail(NoReaderReason(rec));
        DoFinishWork();
        return;
    }
    // An external reader.
    Aborting = 1;
    if (!MakeConsistentBitmap()) return;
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
        rec.ReadFunction(*f, *bitmap_, Params, false, progress);
    } catch (const std::exception& e) {
        Fail(std::string("the reader failed: ") + e.what());
    } catch (...) {
        Fail("the reader failed");
    }
    if (!Aborting && AutoAdjustDPI) AdjustDPI();
    f.reset();
    DoFinishWork();
}

void TImgIO::SaveToFile(const std::string& name) {
    if (name.empty()) return;
    AbortReason.clear();
    const std::string ext = FileExtensionOf(name);
    const IOFileType t = SaveTypeOfExtension(ext);
    if (t != iftUnknown) {
        if (const TImgCodec* codec = FindCodec(t); codec && codec->Write) {
            SaveToFileCodec(name, *codec);
            return;
        }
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
    AbortReason.clear();
    if (const TImgCodec* codec = FindCodec(type); codec && codec->Write) {
        SaveToFileCodec(name, *codec);
        return;
    }
    const FileFormatInfo* rec = FindFormatByType(type);
    if (!rec) {
        Fail("unknown file type " + std::to_string(int(type)));
        return;
    }
    SaveByRecord(name, *rec);
}

void TImgIO::SaveByRecord(const std::string& name, const FileFormatInfo& rec) {
    if (rec.InternalFormat || !rec.WriteFunction) {
        Fail(NoWriterReason(rec.FullName, rec.InternalFormat ? rec.FileType : iftUnknown));
        return;
    }
    // An external writer takes 24-bit or 1-bit images only.
    if (bitmap_->PixelFormat() != px24RGB && bitmap_->PixelFormat() != px1g) bitmap_->SetPixelFormat(px24RGB);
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
    rec.WriteFunction(out->Stream(), *bitmap_, Params, progress);
    Params.FileName = name;
    if (Aborting) {
        out->Discard();
    } else {
        try {
            out->Commit();
        } catch (const EFileError& e) {
            Fail(e.what());
            throw;
        }
    }
    DoFinishWork();
}

// --- by stream ---

void TImgIO::LoadFromStreamFormat(TStream& s, IOFileType type) {
    if (const TImgCodec* codec = FindCodec(type); codec && codec->Read) {
        LoadFromStreamCodec(s, *codec);
        return;
    }
    AbortReason.clear();
    const FileFormatInfo* rec = FindFormatByType(type);
    Fail(rec ? NoReaderReason(*rec) : "unknown file type " + std::to_string(int(type)));
    DoFinishWork();
}

void TImgIO::SaveToStream(TStream& s, IOFileType type) {
    if (const TImgCodec* codec = FindCodec(type); codec && codec->Write) {
        SaveToStreamCodec(s, *codec);
        return;
    }
    AbortReason.clear();
    Fail(NoWriterReason(FullNameOf(type), type));
}

// --- the shapes shared by the built-in codecs ---

void TImgIO::LoadFromFileCodec(const std::string& name, const TImgCodec& codec) {
    std::unique_ptr<TFileStream> f;
    try {
        f = std::make_unique<TFileStream>(name, TFileStream::OpenRead);
    } catch (const EFileError& e) {
        Aborting = 1;
        AbortReason = e.what();
        throw;
    }
    LoadFromStreamCodec(*f, codec);
    Params.FileName = name;
}

void TImgIO::LoadFromStreamCodec(TStream& s, const TImgCodec& codec) {
    Aborting = 0;
    AbortReason.clear();
    if (!MakeConsistentBitmap()) {
        DoFinishWork();
        return;
    }
    Params.ResetInfo();
    ProgressRec progress = MakeProgress();
    bitmap_->RemoveAlphaChannel(false);
    try {
        std::unique_ptr<TImgMask> mask;
        codec.Read(s, *bitmap_, Params, progress, mask);
        if (Aborting && AbortReason.empty()) AbortReason = kCancelled;
        bitmap_->SetAlphaFromMask(mask.get());
        CheckDPI();
        if (AutoAdjustDPI) AdjustDPI();
        Params.FileName.clear();
        Params.FileType = codec.FileType;
    } catch (...) {
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

void TImgIO::SaveToFileCodec(const std::string& name, const TImgCodec& codec) {
    Aborting = 1;
    AbortReason.clear();
    std::unique_ptr<TSafeFileWriter> out;
    try {
        out = std::make_unique<TSafeFileWriter>(name);
    } catch (const EFileError& e) {
        AbortReason = e.what();
        throw;
    }
    SaveToStreamCodec(out->Stream(), codec);  // an exception discards the temporary file
    if (Aborting) {
        out->Discard();
    } else {
        try {
            out->Commit();
        } catch (const EFileError& e) {
            Fail(e.what());
            throw;
        }
    }
    Params.FileName = name;
}

void TImgIO::SaveToStreamCodec(TStream& s, const TImgCodec& codec) {
    Aborting = 0;
    AbortReason.clear();
    if (!MakeConsistentBitmap()) {
        DoFinishWork();
        return;
    }
    ProgressRec progress = MakeProgress();
    codec.Write(s, *bitmap_, Params, progress);
    if (Aborting && AbortReason.empty()) AbortReason = kCancelled;
    DoFinishWork();
}

// --- per format ---

#define TVX_CODEC_WRAPPERS(F, TYPE)                                                                      \
    void TImgIO::LoadFromFile##F(const std::string& name) { LoadFromFileCodec(name, *FindCodec(TYPE)); } \
    void TImgIO::LoadFromStream##F(TStream& s) { LoadFromStreamCodec(s, *FindCodec(TYPE)); }            \
    void TImgIO::SaveToFile##F(const std::string& name) { SaveToFileCodec(name, *FindCodec(TYPE)); }     \
    void TImgIO::SaveToStream##F(TStream& s) { SaveToStreamCodec(s, *FindCodec(TYPE)); }
TVX_CODEC_WRAPPERS(JPEG, iftJPEG)
TVX_CODEC_WRAPPERS(PNG, iftPNG)
TVX_CODEC_WRAPPERS(GIF, iftGIF)
#undef TVX_CODEC_WRAPPERS

void TImgIO::LoadFromFileBMP(const std::string& name) { LoadFromFileCodec(name, *FindCodec(iftBMP)); }
void TImgIO::LoadFromStreamBMP(TStream& s) { LoadFromStreamCodec(s, *FindCodec(iftBMP)); }
void TImgIO::SaveToFileBMP(const std::string& name) { SaveToFileCodec(name, *FindCodec(iftBMP)); }
void TImgIO::SaveToStreamBMP(TStream& s) { SaveToStreamCodec(s, *FindCodec(iftBMP)); }

}  // namespace tvx
