#pragma once
// The EXIF and GPS groups of the parameter record: read from a TIFF directory (a JPEG's "Exif" APP1
// block or a TIFF page's IFD0 with its EXIF and GPS sub-IFDs) and written back by the JPEG and TIFF
// writers. Every tag read is kept, so that a load and save carries what the program does not interpret;
// the commonly used values are also offered as fields.
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

class TImgIOParams;
class TiffDirectoryReader;
struct TiffIfd;

// One tag as read, its values in little-endian order whatever the source's byte order.
struct TExifEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    std::vector<uint8_t> Data;
};

// The group TImgIOParams inherits (fields read as params.EXIF_Xxx / params.GPS_Xxx).
struct TExifParams {
    bool EXIF_HasEXIFData = false;
    std::string EXIF_ImageDescription, EXIF_Make, EXIF_Model, EXIF_DateTime, EXIF_Software;
    std::vector<uint8_t> EXIF_Thumbnail;  // encoded (JPEG) thumbnail bytes, empty when none
    // Every tag read, per directory, in file order.
    std::vector<TExifEntry> EXIF_Ifd0Tags, EXIF_ExifTags, EXIF_GpsTags, EXIF_InteropTags;

    void ResetExifInfo() { *this = TExifParams{}; }
};

// Fills the EXIF and GPS groups from ifd0 of dir and the sub-IFDs it points at (34665 EXIF, 34853 GPS,
// 40965 interoperability); sets EXIF_HasEXIFData when any tag was read. Nothing outside dir's buffer is
// read; a broken sub-IFD is left out.
void ReadExifGroups(const TiffDirectoryReader& dir, const TiffIfd& ifd0, TImgIOParams& params);

// The body of a JPEG "Exif" APP1 marker (from "Exif\0\0" on) for the groups of params, with the pixel
// dimensions of the image being written; empty when the record holds no EXIF data.
std::vector<uint8_t> BuildExifApp1(const TImgIOParams& params, int width, int height);

// What a TIFF page written with params carries of the groups: IFD0 tags the TIFF writer does not write
// itself, and a block of sub-IFDs (EXIF, GPS) to place at a known file offset, whose IFD offsets then go
// into tags 34665 and 34853 of IFD0.
struct TExifTiffBlock {
    std::vector<TExifEntry> Ifd0Extra;
    std::vector<uint8_t> Bytes;  // little-endian, offsets already counted from the file's start
    uint32_t ExifIfdOffset = 0;  // 0 when absent
    uint32_t GpsIfdOffset = 0;
};
TExifTiffBlock BuildExifTiffBlock(const TImgIOParams& params, uint32_t blockOffset, int width, int height);

}  // namespace tvx
