#pragma once
// The EXIF and GPS groups of the parameter record: read from a TIFF directory (a JPEG's "Exif" APP1
// block or a TIFF page's IFD0 with its EXIF and GPS sub-IFDs) and written back by the JPEG and TIFF
// writers. Every tag read is kept, so that a load and save carries what the program does not interpret;
// the commonly used values are also offered as fields.
//
// Fields and kept tags agree after a read. A writer takes the kept tags as they are, except where a
// field no longer says what its tag says: then the field wins (a changed value is encoded anew, a field
// set to its not-present value removes the tag). Unchanged tags keep their exact bytes.
#include <cstddef>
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

// The group TImgIOParams inherits (fields read as params.EXIF_Xxx / params.GPS_Xxx). Numbers that are
// not present hold -1 (0 for the orientation, the resolution unit and the ISO speed); texts are empty.
struct TExifParams {
    bool EXIF_HasEXIFData = false;

    // IFD0
    std::string EXIF_ImageDescription, EXIF_Make, EXIF_Model, EXIF_DateTime, EXIF_Software;  // 270 271 272 306 305
    std::string EXIF_Artist, EXIF_Copyright;                                                 // 315 33432
    int32_t EXIF_Orientation = 0;                                // 274: 1..8
    double EXIF_XResolution = -1, EXIF_YResolution = -1;        // 282, 283 (unsigned rationals only)
    int32_t EXIF_ResolutionUnit = 0;                             // 296: 1 none, 2 inches, 3 centimetres
    // EXIF sub-IFD
    std::string EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;  // 36867, 36868
    double EXIF_ExposureTime = -1;                               // 33434, seconds
    double EXIF_FNumber = -1;                                    // 33437
    int32_t EXIF_ISOSpeedRatings = 0;                            // 34855, its first value
    double EXIF_FocalLength = -1;                                // 37386, millimetres
    int32_t EXIF_Flash = -1;                                     // 37385
    std::string EXIF_LensMake, EXIF_LensModel;                   // 42035, 42036
    // GPS sub-IFD
    std::string GPS_LatitudeRef, GPS_LongitudeRef;  // 1, 3: "N"/"S", "E"/"W"
    double GPS_Latitude = -1, GPS_Longitude = -1;   // 2, 4: degrees (from degrees, minutes, seconds)
    int32_t GPS_AltitudeRef = -1;                   // 5: 0 above sea level, 1 below
    double GPS_Altitude = -1;                       // 6: metres

    std::vector<uint8_t> EXIF_Thumbnail;  // encoded (JPEG) thumbnail bytes of IFD1, empty when none
    // The maker note (37500) as bytes, where it lay (from the old TIFF header), its type and the byte
    // order of the block it came from: many maker notes hold offsets counted from that header.
    std::vector<uint8_t> EXIF_MakerNote;
    uint32_t EXIF_MakerNoteOffset = 0;
    uint16_t EXIF_MakerNoteType = 7;
    bool EXIF_MakerNoteLittleEndian = true;
    // Pixel size of the image the group came with (0 when unknown): a thumbnail is written back only for
    // an image of the same shape.
    int32_t EXIF_SourceWidth = 0, EXIF_SourceHeight = 0;

    // Every tag read, per directory, in file order; without the sub-IFD links, the thumbnail's place and
    // the maker note (their fields above stand for them) and, for a TIFF page, without the tags that
    // describe its pixels. EXIF_ThumbnailTags are IFD1's other tags.
    std::vector<TExifEntry> EXIF_Ifd0Tags, EXIF_ExifTags, EXIF_GpsTags, EXIF_InteropTags, EXIF_ThumbnailTags;

    void ResetExifInfo() { *this = TExifParams{}; }
    // Drops the GPS group (fields and tags).
    void ClearGps();
    // Drops every position the groups can carry: the GPS group, the blocks IFD0 may embed (XMP, IPTC,
    // Photoshop resources), a thumbnail that carries metadata of its own (its own EXIF can hold GPS), the
    // maker note (several makers keep a place in it) and the subject location tag.
    void ClearPositions();
};

// Fills the EXIF and GPS groups from ifd0 of dir and the sub-IFDs it points at (34665 EXIF, 34853 GPS,
// 40965 interoperability) and the thumbnail of the IFD after ifd0; sets EXIF_HasEXIFData when any tag
// was read. Nothing outside dir's buffer is read; a broken sub-IFD or entry is left out. When ifd0
// describes an image (it has strips or tiles: a TIFF page) its size becomes EXIF_SourceWidth/Height.
void ReadExifGroups(const TiffDirectoryReader& dir, const TiffIfd& ifd0, TImgIOParams& params);

// Reads the body of a JPEG "Exif" APP1 marker (from "Exif\0\0" on) into the groups through
// ReadExifGroups. False when it holds no TIFF structure (the groups are then left as they were).
bool ReadExifApp1(const uint8_t* data, size_t size, TImgIOParams& params);

// The body of a JPEG "Exif" APP1 marker (from "Exif\0\0" on) for the groups of params, with the pixel
// dimensions of the image being written; empty when the record holds no EXIF data. A little-endian TIFF
// structure: IFD0, the EXIF, GPS and interoperability IFDs, and IFD1 with the thumbnail while it still
// fits the image's shape. Never longer than a marker can hold (65533 bytes): what does not fit is left
// out, the thumbnail first.
std::vector<uint8_t> BuildExifApp1(const TImgIOParams& params, int width, int height);

// What a TIFF page written with params carries of the groups: IFD0 tags the TIFF writer does not write
// itself, and a block of sub-IFDs (EXIF, GPS) to place at a known file offset, whose IFD offsets then go
// into tags 34665 and 34853 of IFD0.
struct TExifTiffBlock {
    std::vector<TExifEntry> Ifd0Extra;  // sorted by tag; never a tag ExifTiffWriterOwnsTag names
    std::vector<uint8_t> Bytes;  // little-endian, offsets already counted from the file's start
    uint32_t ExifIfdOffset = 0;  // 0 when absent
    uint32_t GpsIfdOffset = 0;
};
TExifTiffBlock BuildExifTiffBlock(const TImgIOParams& params, uint32_t blockOffset, int width, int height);

// The IFD0 tags a TIFF writer writes from the record itself (the page's structure, strips and tiles,
// resolution, description and document strings, page number, colour map, ICC, IPTC, XMP, annotations,
// the sub-IFD links); BuildExifTiffBlock leaves them out of Ifd0Extra.
bool ExifTiffWriterOwnsTag(uint16_t tag);

// True when a maker note can be moved anywhere: it carries its own TIFF header or counts its offsets
// from its own start.
bool MakerNoteIsSelfContained(const std::vector<uint8_t>& note);

}  // namespace tvx
