// The list of formats, in the registry's start-up order: the classic twenty, then the formats added
// since (their type codes from 25 on). Adding a format: its file exports a TImgFileFormat, and its line
// here points to that record (in place of the record without code, when the format was known).
#include "io/file_format.h"
#include "io/formats/formats.h"

namespace tvx {

namespace {

const TImgFileFormat* const kFormats[] = {
    &kTiffFormat, &kGifFormat,  &kJpegFormat, &kPcxFormat, &kBmpFormat, &kIcoFormat, &kCurFormat,
    &kPngFormat,  &kWmfFormat,  &kEmfFormat,  &kTgaFormat, &kPxmFormat, &kWbmpFormat, &kJp2Format,
    &kJ2kFormat,  &kPsFormat,   &kPdfFormat,  &kDcxFormat, &kRawFormat, &kPsdFormat,
    &kHeifFormat,
    &kAvifFormat,
    &kWebpFormat,
    &kJxlFormat,
    &kSvgFormat,
    &kVideoFormat,
};

// Known by type and content, but routed by no name: not in the registry.
const TImgFileFormat* const kUnlisted[] = {&kAviFormat};

}  // namespace

std::span<const TImgFileFormat* const> KnownFileFormats() { return kFormats; }

const TImgFileFormat* KnownFileFormat(IOFileType t) {
    for (const TImgFileFormat* f : kFormats)
        if (f->FileType == t) return f;
    for (const TImgFileFormat* f : kUnlisted)
        if (f->FileType == t) return f;
    return nullptr;
}

}  // namespace tvx
