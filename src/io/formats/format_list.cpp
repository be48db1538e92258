// The registry's records, from the list in format_list.inc.
#include "io/file_format.h"
#include "io/formats/formats.h"

namespace tvx {

#define TVX_FORMAT(record) extern const TImgFileFormat record;
#include "io/formats/format_list.inc"
#undef TVX_FORMAT

namespace {

const TImgFileFormat* const kFormats[] = {
#define TVX_FORMAT(record) &record,
#include "io/formats/format_list.inc"
#undef TVX_FORMAT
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
