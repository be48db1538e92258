#pragma once
// What a stream or file holds, judged by its first bytes (and, for files, its extension).
#include <string>

#include "io/img_io_params.h"
#include "io/stream.h"

namespace tvx {

// The format the bytes at the stream's position look like (iftUnknown when none); the position is left
// where it was. Formats this build cannot read still answer their type.
IOFileType FindStreamFormat(TStream& s);

// FindStreamFormat of the file, combined with its extension; with verify a content type that the
// extension contradicts gives iftUnknown. A file that cannot be opened gives iftUnknown.
IOFileType FindFileFormat(const std::string& name, bool verify);

}  // namespace tvx
