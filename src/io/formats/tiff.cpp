// The TIFF format's record: what the registry lists and what the I/O component runs for ".tif" names.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "io/coders/bigtiff.h"
#include "io/coders/tiff_ifd.h"
#include "io/formats/formats.h"
#include "io/formats/tiff.h"
#include "io/img_io.h"
#include "io/formats/tiff_params.h"

namespace tvx {

namespace {

void ReadTiffFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                  std::unique_ptr<TImgMask>& mask, const TReadRequest& request) {
    if (request.AutoOrient) params.TiffAdjustOrientation = true;
    TiffReadOptions o;
    o.ParamsOnly = request.ParamsOnly;
    int pages = 0;
    TiffRead(bmp, s, pages, o, mask, progress, params);
}

void WriteTiffFile(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress) {
    TiffWrite(s, params.Group<TTiffParams>().TiffAppend, bmp, progress, params);
}

// A first directory is read up to this many bytes (5,461 entries); entries past it are not seen.
constexpr size_t kMaxIfdBytes = 65536;

struct TiffLook {
    bool Header = false;  // the TIFF header test holds
    bool Raw = false;     // the camera-RAW test holds on the first directory
};

// The first directory of a classic TIFF, read where it lies and put right behind a copy of the header
// that points at it (offset 8): only the values held inside the entries are needed, and those travel
// with the entries. Empty when the header or the directory's place is wrong.
std::vector<uint8_t> ClassicFirstDirectory(TSniff& p) {
    uint32_t first;
    bool little;
    if (p.TextAt(0, "II")) {
        little = true;
        first = p.U32LE(4);
    } else if (p.TextAt(0, "MM")) {
        little = false;
        first = p.U32BE(4);
        if (p.At(8) == 0xBA) return {};
    } else {
        return {};
    }
    if (first >= p.Size()) return {};
    const std::vector<uint8_t> countBytes = p.ReadAt(first, 2);
    if (countBytes.size() < 2) return {};
    const size_t count = little ? size_t(countBytes[0] | countBytes[1] << 8) : size_t(countBytes[0] << 8 | countBytes[1]);
    const std::vector<uint8_t> dir = p.ReadAt(first, std::min(2 + 12 * count + 4, kMaxIfdBytes));
    std::vector<uint8_t> buf(p.Head().begin(), p.Head().begin() + 8);
    const uint8_t eight[4] = {8, 0, 0, 0}, eightBE[4] = {0, 0, 0, 8};
    std::memcpy(buf.data() + 4, little ? eight : eightBE, 4);
    buf.insert(buf.end(), dir.begin(), dir.end());
    return buf;
}

// The same for a BigTIFF: its first directory behind a copy of its header, restated in the classic form.
std::vector<uint8_t> BigTiffFirstDirectory(TSniff& p) {
    const bool little = p.At(0) == 'I';
    auto u64 = [little](const std::vector<uint8_t>& b, size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v |= uint64_t(b[at + i]) << (little ? 8 * i : 8 * (7 - i));
        return v;
    };
    const uint64_t first = u64(p.Head(), 8);
    if (first < 16 || first >= p.Size()) return {};
    const std::vector<uint8_t> countBytes = p.ReadAt(first, 8);
    if (countBytes.size() < 8) return {};
    const uint64_t count = std::min<uint64_t>(u64(countBytes, 0), kMaxIfdBytes / 20);
    const std::vector<uint8_t> dir = p.ReadAt(first, size_t(8 + 20 * count + 8));
    std::vector<uint8_t> buf(p.Head().begin(), p.Head().begin() + 16);
    for (size_t i = 0; i < 8; ++i) buf[8 + i] = uint8_t(uint64_t(16) >> (little ? 8 * i : 8 * (7 - i)));
    buf.insert(buf.end(), dir.begin(), dir.end());
    std::string why;
    if (!BigTiffToClassic(buf, why)) return {};
    return buf;
}

TiffLook LookAtTiff(TSniff& p) {
    TiffLook look;
    if (p.Size() <= 8 || !p.Holds(8)) return look;
    const bool big = p.Holds(16) && IsBigTiff(p.Head().data(), p.Head().size());
    const std::vector<uint8_t> buf = big ? BigTiffFirstDirectory(p) : ClassicFirstDirectory(p);
    if (buf.empty()) return look;
    TiffDirectoryReader reader(buf.data(), buf.size());
    if (!reader.ReadHeader()) return look;
    const std::optional<TiffIfd> ifd = reader.ReadIfd(reader.FirstIfdOffset());
    if (!ifd) return look;
    const TiffIfdEntry* width = ifd->Find(256);
    const TiffIfdEntry* height = ifd->Find(257);
    look.Header = width && height;

    const TiffIfdEntry* dngVersion = ifd->Find(50706);
    const TiffIfdEntry* photometric = ifd->Find(262);
    if (dngVersion && dngVersion->Type == kTiffByte && dngVersion->Count == 4) look.Raw = true;
    if (photometric && photometric->Type == kTiffShort && photometric->Count == 1 &&
        (photometric->Value() == 32803 || photometric->Value() == 34892))
        look.Raw = true;
    if (ifd->Find(330) && ifd->Find(37398) && width && height && width->Value() < 200 && height->Value() < 200)
        look.Raw = true;
    return look;
}

void DescribeTiff(const TImgIOParams& p, const TReadRequest&, TImageHeader& h) {
    h.Orientation = p.TiffOrientation;
}

bool IsTiff(TSniff& data) {
    const TiffLook look = LookAtTiff(data);
    return look.Header && !look.Raw;
}

void StripTiff(TImgIOParams& p, unsigned what) {
    if (!(what & msAll)) return;
    p.TiffDocumentName.clear();
    p.TiffImageDescription.clear();
    p.TiffPageName.clear();
    p.ImagingAnnotations.clear();
}

bool TiffAppendRequested(const TImgIOParams& p) { return p.Group<TTiffParams>().TiffAppend; }

}  // namespace

const TImgFileFormat kTiffFormat{.FileType = iftTIFF,
                                 .FullName = "TIFF Bitmap",
                                 .Extensions = "TIF;TIFF;FAX;G3N;G3F;XIF",
                                 .SaveExtensions = "TIF;TIFF;FAX;G3F;G3N;XIF",
                                 .Flags = fmfRead | fmfWrite,
                                 .Read = ReadTiffFile,
                                 .Write = WriteTiffFile,
                                 .Sniff = IsTiff,
                                 .ShortName = "TIFF",
                                 .Describe = DescribeTiff,
                                 .StripMetadata = StripTiff,
                                 .AppendRequested = TiffAppendRequested};

bool SniffTiffStreamHeader(TSniff& data) { return data.Size() > 12 && data.ZeroTerminatedIs("TIFF", 5); }

bool SniffTiffBasedRaw(TSniff& data) { return LookAtTiff(data).Raw; }

}  // namespace tvx
