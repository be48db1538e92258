#pragma once
// JPEG reading and writing through the system's JPEG library (API 62), with our own stream source and
// destination managers, an error manager that turns library errors into Aborting or EImgJpegException,
// and the file's COM/APPn markers carried from a load to the next save.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "image/img_bitmap.h"
#include "image/img_mask.h"
#include "io/file_format.h"
#include "io/img_io.h"

namespace tvx {

// A JPEG library error in a writer; the text is the library's message with its values.
class EImgJpegException : public Error {
public:
    using Error::Error;
};

// What a JpegRead is asked for besides the stream, the container and the parameter record; give the
// fields by name: JpegRead(s, bmp, progress, params, {.ReadICC = true, .ParamsOnly = true}).
struct TJpegReadOptions {
    // A stream holding only tables, read first when given and different from s.
    TStream* Tables = nullptr;
    // Rows to decode, -1 for all.
    int MaxRows = -1;
    // Join the APP2 ICC chunks into params.InputICCProfile.
    bool ReadICC = false;
    // Fill IPTC, EXIF and XMP from the markers.
    bool ParseMetadata = false;
    // Stop after the header (the container is left alone).
    bool ParamsOnly = false;
    // The container of the stream says its three components are red, green and blue (a TIFF page of
    // photometric RGB): without an Adobe marker to say otherwise they are not taken for YCbCr.
    bool StoredRgb = false;
    // The load's request: Request->Rows, when given, takes colour (and, unless native, grey) rows as they
    // are decoded in place of the container (see TRowSink); never while the picture is to be turned
    // upright by its orientation.
    const TReadRequest* Request = nullptr;
};

// Reads one JPEG image from the stream's current position, as options ask.
// A header is refused (Aborting) when its image is over the size or memory limits (decoded pixels and,
// for a file of several scans, the library's coefficient buffers) or when the data after it is too
// short to code the first scan even at the best possible compression. An image decoded although data
// was missing (the stream ends early) or broken (the library warns of corrupt data) is delivered and
// noted through progress.Damaged.
void JpegRead(TStream& s, TImgBitmap& bmp, ProgressRec& progress, TImgIOParams& params,
              const TJpegReadOptions& options = {});
// Writes bmp (px24RGB; any other format is written from a px24RGB copy) with params' JPEG options and
// markers. A library error sets Aborting and raises EImgJpegException.
void JpegWrite(TStream& s, const TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);

// Absolute position of the first 0xFF 0xD8 0xFF that starts within 100 bytes of the stream's current
// position, or -1. The stream position is left unchanged.
int64_t JpegFindStart(TStream& s);

// The library's text for a message code with every value shown as "?" ("Not a JPEG file: starts
// with ?"); "Corrupted" for a code the library does not know. (The reasons and notes a load or save
// gives carry the values themselves.)
std::string JpegMessageText(int code);

// The format's reader and writer (what its record holds; the fuzz target calls them directly). The reader also takes the 12-byte "JFIF"
// stream header that a stream save can put in front of the JPEG data; the writer first brings the
// container to px24RGB (px1g stays) and folds the IPTC list and XMP packet into the markers.
void JpegCodecRead(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress,
                   std::unique_ptr<TImgMask>& mask, const TReadRequest& options = {});
void JpegCodecWrite(TStream& s, TImgBitmap& bmp, TImgIOParams& params, ProgressRec& progress);

}  // namespace tvx
