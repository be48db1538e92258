// The header probe every caller shares: a parameter-only read through the format's own reader into a
// record of its own (the caller's record stays as it was), completed by the format's own model of what
// the decode will take.
#include <exception>

#include "io/file_format.h"
#include "io/img_io.h"

namespace tvx {

TProbeResult ProbeStream(TStream& s, const TImgFileFormat& format, const TReadRequest& request) {
    TProbeResult r;
    r.Header.FileType = format.FileType;
    if (!format.Read) {
        r.Reason = std::string("no reader for \"") + format.FullName + "\" files in this build";
        return r;
    }
    const int64_t start = s.Position();
    uint8_t aborting = 0;
    std::string damage;
    ProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &r.Reason;
    progress.Damage = &damage;
    TImgIOParams params;
    TImgBitmap none;
    std::unique_ptr<TImgMask> mask;
    TReadRequest headerOnly = request;
    headerOnly.ParamsOnly = true;
    headerOnly.Rows = nullptr;
    try {
        format.Read(s, none, params, progress, mask, headerOnly);
    } catch (const std::exception& e) {
        if (r.Reason.empty()) r.Reason = e.what();
        aborting = 1;
    }
    s.Seek(start);
    if (aborting) {
        if (r.Reason.empty()) r.Reason = "the file's header could not be read";
        return r;
    }
    r.Ok = true;
    TImageHeader& h = r.Header;
    h.Width = params.Width;
    h.Height = params.Height;
    h.Pages = params.ImageCount;
    h.DecodeBytes = DecodedImageBytes(std::max(0, params.Width), std::max(0, params.Height));
    if (format.Describe) format.Describe(params, request, h);
    return r;
}

std::string FileTypeName(IOFileType t) {
    const TImgFileFormat* f = KnownFileFormat(t);
    if (f) return *f->ShortName ? f->ShortName : f->FullName;
    if (const FileFormatInfo* rec = FindFormatByType(t)) return rec->FullName;
    return "type " + std::to_string(int(t));
}

}  // namespace tvx
