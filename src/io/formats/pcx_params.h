#pragma once
// The PCX and DCX formats' own parameters (params.Group<TPcxParams>()).
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TPcxParams : TParamGroup<TPcxParams> {
    // Add the page to the end of the DCX file being saved over instead of replacing it.
    bool DcxAppend = false;
};

}  // namespace tvx
