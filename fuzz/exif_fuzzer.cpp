// Feeds arbitrary bytes as the TIFF structure of a JPEG "Exif" block: whatever the reader keeps must
// write out as a block one marker can hold, that block must read again, and writing what was read back
// must give the same tags (the writer's output is a fixed point). The TIFF writer's block must hold
// readable sub-IFDs at the offsets it names.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "io/coders/tiff_ifd.h"
#include "io/exif.h"
#include "io/img_io_params.h"

using namespace tvx;

namespace {

bool SameEntries(const std::vector<TExifEntry>& a, const std::vector<TExifEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].Tag != b[i].Tag || a[i].Type != b[i].Type || a[i].Count != b[i].Count || a[i].Data != b[i].Data)
            return false;
    return true;
}

bool SameGroups(const TImgIOParams& a, const TImgIOParams& b) {
    return SameEntries(a.EXIF_Ifd0Tags, b.EXIF_Ifd0Tags) && SameEntries(a.EXIF_ExifTags, b.EXIF_ExifTags) &&
           SameEntries(a.EXIF_GpsTags, b.EXIF_GpsTags) && SameEntries(a.EXIF_InteropTags, b.EXIF_InteropTags) &&
           a.EXIF_MakerNote == b.EXIF_MakerNote;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t opts = size ? data[size - 1] : 0;
    const int width = 1 + (opts & 15) * 7, height = 1 + (opts >> 4) * 5;
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), data, data + size);

    TImgIOParams read;
    if (!ReadExifApp1(app1.data(), app1.size(), read)) return 0;
    if (opts & 0x80) {  // edited fields take the encoding path
        read.EXIF_Make = "Fuzz";
        read.GPS_Latitude = 12.345;
        read.EXIF_Flash = -1;
        read.EXIF_ExposureTime = 1.0 / 3;
    }

    const std::vector<uint8_t> block = BuildExifApp1(read, width, height);
    if (block.size() > 65533) std::abort();
    if (!block.empty()) {
        TImgIOParams once;
        if (!ReadExifApp1(block.data(), block.size(), once)) std::abort();
        const std::vector<uint8_t> again = BuildExifApp1(once, width, height);
        TImgIOParams twice;
        if (!ReadExifApp1(again.data(), again.size(), twice)) std::abort();
        if (!SameGroups(once, twice)) std::abort();
    }

    const uint32_t at = 8 + (opts & 7);
    const TExifTiffBlock tiff = BuildExifTiffBlock(read, at, width, height);
    std::vector<uint8_t> file = {'I', 'I', 42, 0, 0, 0, 0, 0};
    file.resize(at);
    file.insert(file.end(), tiff.Bytes.begin(), tiff.Bytes.end());
    TiffDirectoryReader dir(file.data(), file.size());
    if (!dir.ReadHeader()) std::abort();
    for (uint32_t ifd : {tiff.ExifIfdOffset, tiff.GpsIfdOffset}) {
        if (ifd == 0) continue;
        const std::optional<TiffIfd> d = dir.ReadIfd(ifd);
        if (!d || d->Truncated) std::abort();
        for (const TiffIfdEntry& e : d->Entries)
            if (!e.Valid()) std::abort();
    }
    for (const TExifEntry& e : tiff.Ifd0Extra)
        if (ExifTiffWriterOwnsTag(e.Tag)) std::abort();
    return 0;
}
