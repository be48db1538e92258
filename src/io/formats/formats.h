#pragma once
// The records of the formats (each defined in its format's file, or among the known formats without
// code, and listed in format_list.inc), and the content tests the identification order asks besides the
// records' own.
#include "io/file_format.h"

namespace tvx {

#define TVX_FORMAT(record) extern const TImgFileFormat record;
#include "io/formats/format_list.inc"
#undef TVX_FORMAT
extern const TImgFileFormat kAviFormat;  // known, but not in the registry (known_formats.cpp)

// The headers a stream save puts in front of the data ("JFIF", "PCX2"/"PCX", "TIFF").
bool SniffJpegStreamHeader(TSniff& data);
bool SniffPcxStreamHeader(TSniff& data);
bool SniffTiffStreamHeader(TSniff& data);
// The anymap header of the classic identification row: P1 to P6 (the record's own test also takes P7).
bool SniffClassicAnymap(TSniff& data);
// A camera's raw picture in a TIFF structure (by its first directory).
bool SniffTiffBasedRaw(TSniff& data);

}  // namespace tvx
