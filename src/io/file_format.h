#pragma once
// One record per file format, exported by the format's own file, and the only door to the format: what
// the registry lists, what routing by extension finds, the content test, the header probe, the reader,
// the writer, what the format keeps of a picture's metadata and whether a save adds to an existing file.
// A format that is known but has no code in this build has a record without functions. Nothing outside
// a format's file switches on its type: callers ask the record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/file_types.h"
#include "io/img_io_params.h"
#include "io/sniff.h"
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

// What a caller asks of one read, beside the parameter record's own options.
struct TReadRequest {
    // Fill the parameter record from the header and leave the container alone.
    bool ParamsOnly = false;
    // Where decoded rows go instead of the container, when the reader can deliver them (JPEG does).
    TRowSink* Rows = nullptr;
    // A reduced decode: a reader that can decode at a smaller scale takes the smallest one whose picture
    // still covers FitWidth x FitHeight (0: the full size).
    int FitWidth = 0, FitHeight = 0;
    // Turn the picture upright by the orientation the file records (EXIF, or the format's own).
    bool AutoOrient = false;
    // Of a file that holds one picture at several sizes (an icon's), read the largest and deepest rather
    // than the one ImageIndex names. Readers without such a choice ignore it.
    bool BestImage = false;
};

// What a probe learns of a file from its header, without decoding pixels.
struct TImageHeader {
    IOFileType FileType = iftUnknown;
    int64_t Width = 0, Height = 0;  // the stored picture at full size
    int32_t Pages = 0;              // images in the file, when the format counts them (0: not counted)
    int32_t Orientation = 0;        // 1..8 as EXIF has it; 0 when the file says nothing
    // Bytes the decode of this request takes, from the reader's own model (picture, alpha, buffers).
    int64_t DecodeBytes = 0;
    // Scales the reader can decode at: bit d is set for 1/d (2, 4, 8).
    unsigned ReducedScales = 0;
    // The reader can hand its rows to a TRowSink.
    bool RowStreaming = false;
};

// Fills the container and the parameters from the stream's position; transparency that the format
// delivers separately comes back in mask (the I/O component turns it into the alpha channel).
using TFormatReadProc = void (*)(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                                 std::unique_ptr<TImgMask>& mask, const TReadRequest& request);
using TFormatWriteProc = void (*)(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);
// True when the data looks like the format.
using TFormatSniffProc = bool (*)(TSniff& data);
// Completes a header from what a parameter-only read left in params: the format's own model of the
// decode's memory for the request, its reduced scales, row streaming, orientation. Width, Height and
// Pages are filled before; without the procedure the decode counts as the picture and its alpha.
using TFormatDescribeProc = void (*)(const TImgIOParams& params, const TReadRequest& request, TImageHeader& header);

// What a save should leave out of a picture's metadata (the privacy settings of a batch).
enum TMetadataStrip : unsigned {
    msAll = 1,  // everything but the colour profile: comments, texts, EXIF, IPTC, XMP, the application's blocks
    msGps = 2,  // the GPS position, also where a text or an XMP packet names it
};
using TFormatStripProc = void (*)(TImgIOParams& params, unsigned what);
// True when the parameters ask the writer to add a page to an existing file instead of replacing it.
using TFormatAppendProc = bool (*)(const TImgIOParams& params);

enum TFormatFlags : unsigned {
    fmfRead = 1,   // the format can be read (with or without a reader in this build)
    fmfWrite = 2,  // the format can be written
    fmfLossy = 4,  // pictures are stored with loss: every new save loses a little more
};

struct TImgFileFormat {
    IOFileType FileType = iftUnknown;
    const char* FullName = "";
    const char* Extensions = "";      // registry, load routing: upper case, no dots, ";"-separated
    const char* SaveExtensions = "";  // save routing, same form ("" when the format is never written)
    unsigned Flags = 0;
    TFormatReadProc Read = nullptr;  // nullptr: no reader in this build
    TFormatWriteProc Write = nullptr;
    TFormatSniffProc Sniff = nullptr;
    const char* ShortName = "";  // what users call it in a sentence ("JPEG", "camera RAW"); FullName when ""
    TFormatDescribeProc Describe = nullptr;
    TFormatStripProc StripMetadata = nullptr;  // nullptr: the format keeps no metadata of its own
    TFormatAppendProc AppendRequested = nullptr;  // nullptr: a save always replaces the file
};

// Every format the program knows, in the registry's start-up order.
std::span<const TImgFileFormat* const> KnownFileFormats();
// The record of a type; nullptr when the type is not known.
const TImgFileFormat* KnownFileFormat(IOFileType t);
// What users call a type ("JPEG", "PNM"); "type N" for a code no record knows.
std::string FileTypeName(IOFileType t);

// What a probe of the stream's position found. The stream goes back to where it was.
struct TProbeResult {
    bool Ok = false;
    std::string Reason;  // why not, when !Ok
    TImageHeader Header;
};
TProbeResult ProbeStream(TStream& s, const TImgFileFormat& format, const TReadRequest& request);

}  // namespace tvx
