// The list of formats. Adding a format: its file exports a TImgFileFormat, and its line here points to
// that record instead of the record without code.
#include "io/file_format.h"
#include "io/formats/formats.h"

namespace tvx {

namespace {

// Known formats without code in this build: listed so that their names are recognised and refused with
// a reason, and saved names are routed to them.
constexpr unsigned kRW = fmfRead | fmfWrite;
constexpr TImgFileFormat kWmf{iftWMF, "Windows Metafile", "WMF", "", fmfRead};
constexpr TImgFileFormat kEmf{iftEMF, "Enhanced Windows Metafile", "EMF", "", fmfRead};
constexpr TImgFileFormat kJp2{iftJP2, "JPEG2000", "JP2", "JP2", kRW};
constexpr TImgFileFormat kJ2k{iftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", "J2K;JPC;J2C", kRW};
constexpr TImgFileFormat kPs{iftPS, "PostScript Level 2", "PS;EPS", "PS;EPS", fmfWrite};
constexpr TImgFileFormat kPdf{iftPDF, "Adobe PDF", "PDF", "PDF", fmfWrite};
constexpr TImgFileFormat kRaw{iftRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", "",
                              fmfRead};

// The registry's start-up order.
const TImgFileFormat* const kFormats[] = {
    &kTiffFormat, &kGifFormat, &kJpegFormat, &kPcxFormat, &kBmpFormat, &kIcoFormat, &kCurFormat,  &kPngFormat, &kWmf, &kEmf,
    &kTgaFormat,  &kPxmFormat,       &kWbmpFormat,       &kJp2, &kJ2k,       &kPs,  &kPdf, &kDcxFormat,       &kRaw, &kPsdFormat,
};

}  // namespace

std::span<const TImgFileFormat* const> KnownFileFormats() { return kFormats; }

const TImgFileFormat* KnownFileFormat(IOFileType t) {
    for (const TImgFileFormat* f : kFormats)
        if (f->FileType == t) return f;
    return nullptr;
}

}  // namespace tvx
