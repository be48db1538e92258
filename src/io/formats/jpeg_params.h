#pragma once
// The JPEG format's own parameters (params.Group<TJpegParams>()), beside the record's JPEG fields.
#include <cstdint>

#include "io/img_io_params.h"

namespace tvx {

struct TJpegParams : TParamGroup<TJpegParams> {
    // What decoding the file read takes at the scale asked for (the picture and, for a file of several
    // scans, the library's coefficient buffers), as a header-only read counts it.
    int64_t DecodeBytes = 0;
    void ResetInfo() override { DecodeBytes = 0; }
};

}  // namespace tvx
