#pragma once
// The portable anymap format's own parameters (params.Group<TPxmParams>()).
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TPxmParams : TParamGroup<TPxmParams> {
    // Write the plain (ASCII) forms P1, P2 and P3 instead of the raw ones; arbitrary maps (P7) have no
    // plain form and stay raw.
    bool PxmAscii = false;
};

}  // namespace tvx
