#pragma once
// One record per file format, exported by the format's own file: what the registry lists, what routing
// by extension finds, and the reader, writer and content test the I/O component runs. A format that is
// known but has no code in this build has a record without functions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/img_io_params.h"
#include "io/stream.h"

namespace tvx {

struct ProgressRec;

// Takes a picture's rows as the reader decodes them, in place of the container. A reader that can deliver
// 24-bit colour rows (blue, green, red) calls Begin with the decoded size; when Begin accepts, the rows
// go to Row and the container is left empty. A reader that cannot (or a refusal) fills the container as
// always. Rows a damaged file never delivers are never passed.
class TRowSink {
public:
    virtual ~TRowSink() = default;
    virtual bool Begin(int width, int height) = 0;
    virtual void Row(int y, const uint8_t* bgr) = 0;
};

struct TReadOptions {
    // Fill the parameter record from the header and leave the container alone.
    bool ParamsOnly = false;
    // Where decoded rows go instead of the container, when the reader can deliver them (JPEG does).
    TRowSink* Rows = nullptr;
};

// Fills the container and the parameters from the stream's position; transparency that the format
// delivers separately comes back in mask (the I/O component turns it into the alpha channel).
using TFormatReadProc = void (*)(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                                 std::unique_ptr<TImgMask>& mask, const TReadOptions& options);
using TFormatWriteProc = void (*)(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);
// True when the first bytes of a file (as many as it has, up to kFormatTestBytes) look like the format.
using TFormatTestProc = bool (*)(const uint8_t* head, size_t size);
inline constexpr size_t kFormatTestBytes = 1024;

enum TFormatFlags : unsigned {
    fmfRead = 1,   // the format can be read (with or without a reader in this build)
    fmfWrite = 2,  // the format can be written
};

struct TImgFileFormat {
    IOFileType FileType = iftUnknown;
    const char* FullName = "";
    const char* Extensions = "";      // registry, load routing: upper case, no dots, ";"-separated
    const char* SaveExtensions = "";  // save routing, same form ("" when the format is never written)
    unsigned Flags = 0;
    TFormatReadProc Read = nullptr;  // nullptr: no reader in this build
    TFormatWriteProc Write = nullptr;
    TFormatTestProc IsFormat = nullptr;
};

// Every format the program knows, in the registry's start-up order.
std::span<const TImgFileFormat* const> KnownFileFormats();
// The record of a type; nullptr when the type is not known.
const TImgFileFormat* KnownFileFormat(IOFileType t);

}  // namespace tvx
