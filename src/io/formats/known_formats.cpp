// The formats the program knows but has no code for in this build: listed so that their names and
// contents are recognised and refused with a reason, and saved names are routed to them. A format that
// gets code moves its record (and its content test) into a file of its own.
#include "io/file_format.h"
#include "io/formats/formats.h"

namespace tvx {

namespace {

constexpr unsigned kRW = fmfRead | fmfWrite;

bool IsWmf(TSniff& p) {
    const size_t at = p.Holds(4) && p.U32LE(0) == 0x9AC6CDD7 ? 22 : 0;
    return p.Holds(at + 18) && p.U16LE(at) == 1 && p.U16LE(at + 2) == 9 && p.U16LE(at + 16) == 0;
}

bool IsEmf(TSniff& p) { return p.Holds(44) && p.U32LE(0) == 1 && p.TextAt(40, " EMF"); }

bool IsJp2(TSniff& p) {
    static const uint8_t kJp2Box[12] = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    return p.BytesAre(0, kJp2Box, 12);
}

bool IsJ2k(TSniff& p) {
    static const uint8_t kJ2kStart[4] = {0xFF, 0x4F, 0xFF, 0x51};
    return p.BytesAre(0, kJ2kStart, 4);
}

// What a camera-RAW decoder recognises: the TIFF-based files (by their first directory), and the
// formats of their own with a fixed signature.
bool IsCameraRaw(TSniff& p) {
    if (SniffTiffBasedRaw(p)) return true;
    static const uint8_t kMinolta[4] = {0, 'M', 'R', 'M'};
    return (p.TextAt(0, "II") && p.TextAt(6, "HEAPCCDR")) || p.TextAt(0, "FUJIFILMCCD-RAW") || p.TextAt(0, "FOVb") ||
           p.BytesAre(0, kMinolta, 4);
}

// --- the formats beyond the classic set ---

// The brands of an ISO base media file: the major brand and the compatible ones of its "ftyp" box.
bool HasBrand(TSniff& p, const char* const* brands) {
    if (!p.TextAt(4, "ftyp")) return false;
    const uint64_t boxSize = p.U32BE(0);
    if (boxSize < 16 || boxSize > 4096) return false;
    auto named = [&](size_t at) {
        for (const char* const* b = brands; *b; ++b)
            if (p.TextAt(at, *b)) return true;
        return false;
    };
    if (named(8)) return true;
    for (size_t at = 16; at + 4 <= boxSize; at += 4)
        if (named(at)) return true;
    return false;
}

const char* const kAvifBrands[] = {"avif", "avis", nullptr};
const char* const kHeifBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", nullptr};
const char* const kVideoBrands[] = {"isom", "iso2", "mp41", "mp42", "qt  ", "M4V ", "3gp4", "3gp5", "3gp6", "avc1", "dash", nullptr};

bool IsAvif(TSniff& p) { return HasBrand(p, kAvifBrands); }
bool IsHeif(TSniff& p) { return !IsAvif(p) && HasBrand(p, kHeifBrands); }
bool IsWebp(TSniff& p) { return p.TextAt(0, "RIFF") && p.TextAt(8, "WEBP"); }

bool IsJxl(TSniff& p) {
    static const uint8_t kCodeStream[2] = {0xFF, 0x0A};
    static const uint8_t kContainer[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return p.BytesAre(0, kCodeStream, 2) || p.BytesAre(0, kContainer, 12);
}

// An XML document whose first element, past the declaration, comments and a document type, is <svg>.
bool IsSvg(TSniff& p) {
    const std::vector<uint8_t>& h = p.Head();
    const std::string text(h.begin(), h.end());
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        i = text.find_first_not_of(" \t\r\n", i);
        if (i == std::string::npos || text[i] != '<') return false;
        if (text.compare(i, 4, "<svg") == 0) return true;
        const char* close = text.compare(i, 4, "<!--") == 0 ? "-->" : ">";
        if (text.compare(i, 2, "<?") != 0 && text.compare(i, 2, "<!") != 0) return false;
        i = text.find(close, i);
        if (i == std::string::npos) return false;
        i += std::string(close).size();
    }
}

bool IsAvi(TSniff& p) { return p.TextAt(0, "RIFF") && p.TextAt(8, "AVI "); }

bool IsVideo(TSniff& p) {
    static const uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3};  // Matroska, WebM
    static const uint8_t kMpegPack[4] = {0x00, 0x00, 0x01, 0xBA};
    static const uint8_t kAsf[8] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};  // WMV
    return HasBrand(p, kVideoBrands) || p.BytesAre(0, kEbml, 4) || p.BytesAre(0, kMpegPack, 4) ||
           p.BytesAre(0, kAsf, 8);
}

}  // namespace

const TImgFileFormat kWmfFormat{.FileType = iftWMF, .FullName = "Windows Metafile", .Extensions = "WMF",
                                .Flags = fmfRead, .Sniff = IsWmf, .ShortName = "WMF"};
const TImgFileFormat kEmfFormat{.FileType = iftEMF, .FullName = "Enhanced Windows Metafile", .Extensions = "EMF",
                                .Flags = fmfRead, .Sniff = IsEmf, .ShortName = "EMF"};
const TImgFileFormat kJp2Format{.FileType = iftJP2, .FullName = "JPEG2000", .Extensions = "JP2",
                                .SaveExtensions = "JP2", .Flags = kRW, .Sniff = IsJp2, .ShortName = "JPEG 2000"};
const TImgFileFormat kJ2kFormat{.FileType = iftJ2K, .FullName = "JPEG2000 Code Stream", .Extensions = "J2K;JPC;J2C",
                                .SaveExtensions = "J2K;JPC;J2C", .Flags = kRW, .Sniff = IsJ2k,
                                .ShortName = "JPEG 2000 code stream"};
const TImgFileFormat kPsFormat{.FileType = iftPS, .FullName = "PostScript Level 2", .Extensions = "PS;EPS",
                               .SaveExtensions = "PS;EPS", .Flags = fmfWrite, .ShortName = "PostScript"};
const TImgFileFormat kPdfFormat{.FileType = iftPDF, .FullName = "Adobe PDF", .Extensions = "PDF",
                                .SaveExtensions = "PDF", .Flags = fmfWrite, .ShortName = "PDF"};
const TImgFileFormat kRawFormat{.FileType = iftRAW, .FullName = "Camera RAW",
                                .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
                                .Flags = fmfRead, .Sniff = IsCameraRaw, .ShortName = "camera RAW"};

// Frames of ".avi" files have a type but no registry record: the name is not routed by the registry.
const TImgFileFormat kAviFormat{.FileType = iftAVI, .FullName = "AVI video", .Flags = fmfRead, .Sniff = IsAvi,
                                .ShortName = "AVI"};

const TImgFileFormat kHeifFormat{.FileType = iftHEIF, .FullName = "High Efficiency Image File", .Extensions = "HEIC;HEIF;HIF",
                                 .SaveExtensions = "HEIC;HEIF;HIF", .Flags = kRW, .Sniff = IsHeif, .ShortName = "HEIF"};
const TImgFileFormat kAvifFormat{.FileType = iftAVIF, .FullName = "AV1 Image File", .Extensions = "AVIF",
                                 .SaveExtensions = "AVIF", .Flags = kRW, .Sniff = IsAvif, .ShortName = "AVIF"};
const TImgFileFormat kWebpFormat{.FileType = iftWEBP, .FullName = "WebP", .Extensions = "WEBP",
                                 .SaveExtensions = "WEBP", .Flags = kRW, .Sniff = IsWebp, .ShortName = "WebP"};
const TImgFileFormat kJxlFormat{.FileType = iftJXL, .FullName = "JPEG XL", .Extensions = "JXL",
                                .SaveExtensions = "JXL", .Flags = kRW, .Sniff = IsJxl, .ShortName = "JPEG XL"};
const TImgFileFormat kSvgFormat{.FileType = iftSVG, .FullName = "Scalable Vector Graphics", .Extensions = "SVG;SVGZ",
                                .Flags = fmfRead, .Sniff = IsSvg, .ShortName = "SVG"};
const TImgFileFormat kVideoFormat{.FileType = iftVideo, .FullName = "Video",
                                  .Extensions = "MP4;MOV;M4V;MKV;WEBM;MPG;MPEG;WMV;3GP", .Flags = fmfRead,
                                  .Sniff = IsVideo, .ShortName = "video"};

}  // namespace tvx
