#pragma once
// The registry of file formats: the built-in ones from their records, external ones added at run time;
// lookups by extension and by type.
#include <functional>
#include <string>
#include <vector>

#include "image/img_bitmap.h"
#include "io/file_types.h"
#include "io/img_io_params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tvx {

using TReadFunction = std::function<void(TStream&, TImgBitmap&, TImgIOParams&, bool previewOnly, ProgressRec&)>;
using TWriteFunction = std::function<void(TStream&, TImgBitmap&, TImgIOParams&, ProgressRec&)>;
using TTryFunction = std::function<bool(TStream&, IOFileType)>;

struct TImgFileFormat;

// A registry entry. A built-in format's entry points to its record (which holds its reader, writer and
// content test) and carries placeholder functions; an external format brings its own functions.
struct FileFormatInfo {
    IOFileType FileType = iftUnknown;
    std::string FullName;    // up to 80 characters
    std::string Extensions;  // "TIF;TIFF;..." upper case, no dots
    bool InternalFormat = true;
    const TImgFileFormat* Format = nullptr;  // the built-in format's record
    TReadFunction ReadFunction;    // empty: no reading
    TWriteFunction WriteFunction;  // empty: no writing
    TTryFunction TryFunction;
};

// The process-wide registry, in start-up order; empty until BuildFileFormatRegistry has run (the engine's
// start-up does that).
std::vector<FileFormatInfo>& FileFormatRegistry();
// Fills the registry from the list of known formats, replacing what it held.
void BuildFileFormatRegistry();
// Record whose extension list holds ext ("JPG", ".jpg", "jpg" all match); nullptr when none.
const FileFormatInfo* FindFormatByExtension(const std::string& ext);
// True when a reader / writer of that type exists in this build.
bool HasBuiltinReader(IOFileType t);
bool HasBuiltinWriter(IOFileType t);
// Lower-case extensions (no dot) that LoadFromFile can read in this build.
std::vector<std::string> ReadableExtensions();
void RegisterFileFormat(const FileFormatInfo& info);
void UnregisterFileFormat(IOFileType t);
// First registry record of that type; nullptr when none.
const FileFormatInfo* FindFormatByType(IOFileType t);
// Type the save table gives an extension ("bmp", ".BMP"); iftUnknown when the table does not list it.
IOFileType SaveTypeOfExtension(const std::string& ext);
// The lower-cased extension of a file name with its dot (".jpg"), "" when the name has none. Only the
// last path component counts.
std::string FileExtensionOf(const std::string& name);

// The built-in record of that type when it brings a reader or a writer; nullptr otherwise.
const TImgFileFormat* BuiltinFormat(IOFileType t);
// Why a record cannot be read: no reader in this build, or a format that is never read.
std::string NoReaderReason(const FileFormatInfo& rec);
// Why a type cannot be written, in the same two ways.
std::string NoWriterReason(const std::string& fullName, IOFileType t);
// The type's name as the registry or its record gives it ("file type N" when neither knows it).
std::string FullNameOf(IOFileType t);

}  // namespace tvx
