#pragma once
// The TIFF format's own parameters (params.Group<TTiffParams>()), beside the record's TIFF fields.
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TTiffParams : TParamGroup<TTiffParams> {
    // Append the page to the file being saved over instead of replacing it (after page ImageIndex when
    // that page exists, else at the end of the chain).
    bool TiffAppend = false;
};

}  // namespace tvx
