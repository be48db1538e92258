#include "io/identify.h"

#include <sys/stat.h>

#include "io/file_format.h"
#include "io/formats/formats.h"
#include "io/img_io.h"
#include "io/sniff.h"

namespace tvx {

namespace {

// One row of the classic identification order: the type a file is given when the test holds. A row
// without its own test asks the format's record. JPEG, PCX and TIFF have a row for the header that
// stream saves put in front of the data besides the row for the data itself.
struct TIdentifyRow {
    IOFileType Type;
    TFormatSniffProc Test;
};

// The signatures whose row asks for more data than the reader's own test does.
bool GifRow(TSniff& d) { return d.Size() > 13 && d.TextAt(0, "GIF"); }
bool BmpRow(TSniff& d) { return d.Size() > 14 && d.TextAt(0, "BM"); }
bool PngRow(TSniff& d) {
    static const uint8_t kStart[4] = {137, 80, 78, 71};
    return d.Size() > 8 && d.BytesAre(0, kStart, 4);
}

const TIdentifyRow kClassicOrder[] = {
    {iftJPEG, SniffJpegStreamHeader},
    {iftGIF, GifRow},
    {iftPCX, SniffPcxStreamHeader},
    {iftBMP, BmpRow},
    {iftPCX, nullptr},
    {iftTIFF, SniffTiffStreamHeader},
    {iftTIFF, nullptr},  // the TIFF header, unless the file is a camera's raw picture
    {iftPNG, PngRow},
    {iftICO, nullptr},
    {iftCUR, nullptr},
    {iftTGA, nullptr},
    {iftPXM, SniffClassicAnymap},  // P1 to P6; the record's own test, with P7, comes after the rows
    {iftJPEG, nullptr},  // the JPEG start within the first 100 bytes
    {iftJP2, nullptr},
    {iftJ2K, nullptr},
    {iftAVI, nullptr},
    {iftDCX, nullptr},
    {iftWMF, nullptr},
    {iftEMF, nullptr},
    {iftPSD, nullptr},
};

bool Holds(const TIdentifyRow& row, TSniff& data) {
    if (row.Test) return row.Test(data);
    const TImgFileFormat* f = KnownFileFormat(row.Type);
    return f && f->Sniff && f->Sniff(data);
}

IOFileType Identify(TSniff& data) {
    for (const TIdentifyRow& row : kClassicOrder)
        if (Holds(row, data)) return row.Type;
    // Each registry record's own test, in registry order: a classic format's reader's own test (which
    // takes a few files too short for its row), an external format's try function with the stream at the
    // remembered position.
    for (const FileFormatInfo& rec : FileFormatRegistry()) {
        bool holds = false;
        if (rec.InternalFormat) {
            const TImgFileFormat* f = rec.Format;
            holds = f && f->Read && f->Sniff && f->FileType < kFirstAddedFileType && f->Sniff(data);
        } else if (TStream* s = rec.TryFunction ? data.Stream() : nullptr) {
            holds = rec.TryFunction(*s, rec.FileType);
            data.Stream();
        }
        if (holds) return rec.FileType;
    }
    // Only when nothing else matched: the camera's raw files of their own kinds.
    if (kRawFormat.Sniff(data)) return iftRAW;
    // The formats added after the classic set, in registry order.
    for (const TImgFileFormat* f : KnownFileFormats())
        if (f->FileType >= kFirstAddedFileType && f->Sniff && f->Sniff(data)) return f->FileType;
    return iftUnknown;
}

}  // namespace

IOFileType FindStreamFormat(TStream& s) {
    int64_t start = 0;
    try {
        start = s.Position();
    } catch (...) {
        return iftUnknown;
    }
    IOFileType result = iftUnknown;
    try {
        TSniff data(s);
        result = Identify(data);
    } catch (...) {
        result = iftUnknown;
    }
    try {
        s.Seek(start);
    } catch (...) {
    }
    return result;
}

IOFileType StreamFileFormat(TStream& s, const std::string& name, bool verify) {
    return CombineWithExtension(FindStreamFormat(s), name, verify);
}

IOFileType CombineWithExtension(IOFileType content, const std::string& name, bool verify) {
    IOFileType result = content;
    const FileFormatInfo* rec = FindFormatByExtension(FileExtensionOf(name));
    // A camera's raw file is a TIFF by its first bytes: its name tells it apart.
    if (rec && rec->FileType == iftRAW && result == iftTIFF) result = iftRAW;
    if (rec && !rec->InternalFormat) {
        result = rec->FileType;  // an external format is taken at its name's word
    } else if (verify && result != iftUnknown) {
        if (!rec)
            result = iftUnknown;
        else if (result == iftICO || result == iftCUR)
            result = rec->FileType;  // an icon directory takes the kind (or the type) its name says
        else if (result != rec->FileType)
            result = iftUnknown;
    }
    return result;
}

bool SameKindOfData(IOFileType a, IOFileType b) {
    auto icon = [](IOFileType t) { return t == iftICO || t == iftCUR; };
    return a == b || (icon(a) && icon(b));
}

IOFileType FindFileFormat(const std::string& name, bool verify) {
    IOFileType content = iftUnknown;
    // Only a plain file has content to look at: opening a FIFO would wait for a writer.
    struct stat st {};
    if (!name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            TFileStream f(name, TFileStream::OpenRead);
            content = FindStreamFormat(f);
        } catch (...) {
            content = iftUnknown;
        }
    }
    return CombineWithExtension(content, name, verify);
}

}  // namespace tvx
