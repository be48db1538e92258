// Loading by content: the type comes from the first bytes (and, for files, the extension) instead of the
// name alone.
#include <exception>

#include "io/file_format.h"
#include "io/identify.h"
#include "io/img_io.h"

namespace tvx {

namespace {

// The built-in reader of a type, or nullptr with why there is none.
const TImgFileFormat* ReaderOf(IOFileType t, std::string& why) {
    if (t == iftUnknown) {
        why = "the data matches no known image format";
        return nullptr;
    }
    const TImgFileFormat* f = KnownFileFormat(t);
    if (f && f->Read) return f;
    const FileFormatInfo* rec = FindFormatByType(t);
    const std::string name = rec ? rec->FullName : f ? f->FullName : "file type " + std::to_string(int(t));
    why = "the data looks like a \"" + name + "\" file, for which this build has no reader";
    return nullptr;
}

}  // namespace

void TImgIO::LoadFromFileAuto(const std::string& name) {
    if (!bitmap_) return;
    if (RunAsync([this, name] { LoadFromFileAuto(name); })) return;
    const IOFileType t = FindFileFormat(name, false);
    if (t != iftUnknown)
        LoadFromFileFormat(name, t);
    else
        LoadFromFile(name);
}

void TImgIO::LoadFromStream(TStream& s) {
    AwaitAsyncTurn();
    Params.FileName.clear();  // also when no reader runs
    const IOFileType t = FindStreamFormat(s);
    if (t != iftUnknown) {
        LoadFromStreamFormat(s, t);
        return;
    }
    AbortReason.clear();
    DamageReason.clear();
    std::string why;
    ReaderOf(t, why);
    Fail(why);
    DoFinishWork();
}

void TImgIO::ParamsFromStream(TStream& s) {
    AwaitAsyncTurn();
    AbortReason.clear();
    std::string why;
    const TImgFileFormat* f = ReaderOf(FindStreamFormat(s), why);
    if (!f) {
        Params.FileName.clear();
        Params.FileType = iftUnknown;
        Fail(why);
        return;
    }
    try {
        LoadStreamWith(s, *f, true);
    } catch (const std::exception& e) {
        Params.FileType = iftUnknown;
        Fail(e.what());
    } catch (...) {
        Params.FileType = iftUnknown;
        Fail("the reader failed");
    }
}

}  // namespace tvx
