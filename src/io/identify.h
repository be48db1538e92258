#pragma once
// What a stream or file holds, judged by its first bytes (and, for files, its extension).
#include <string>

#include "io/file_types.h"
#include "io/stream.h"

namespace tvx {

// The format the bytes at the stream's position look like (iftUnknown when none); the position is left
// where it was. Formats this build cannot read still answer their type.
IOFileType FindStreamFormat(TStream& s);

// A content type combined with a file name's extension: a camera RAW name makes TIFF content RAW, an
// external format's name wins, and with verify a content type that the extension contradicts gives
// iftUnknown (an icon directory takes the kind its name says).
IOFileType CombineWithExtension(IOFileType content, const std::string& name, bool verify);
// FindStreamFormat of an open file, combined with its name.
IOFileType StreamFileFormat(TStream& s, const std::string& name, bool verify);

// True when data of type a is data of type b too: the same type, or an icon directory, which is the same
// for icons and cursors (the name tells which).
bool SameKindOfData(IOFileType a, IOFileType b);

// FindStreamFormat of the file, combined with its extension. A file that cannot be opened gives
// iftUnknown content.
IOFileType FindFileFormat(const std::string& name, bool verify);

}  // namespace tvx
