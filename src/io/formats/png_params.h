#pragma once
// The PNG format's own parameters (params.Group<TPngParams>()), beside the record's PNG fields.
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TPngParams : TParamGroup<TPngParams> {
    // What an international text chunk (iTXt) adds to its pair of PngTextKeys / PngTextValues, entry i
    // for pair i. The reader gives every pair an entry. A pair without one is written as iTXt when its
    // text is UTF-8 beyond ASCII, else as plain text.
    struct TPngTextIntl {
        bool International = false;  // iTXt: the text is UTF-8; otherwise Latin-1 (tEXt, zTXt)
        std::string Language;        // language tag ("de-CH"), iTXt only
        std::string TranslatedKey;   // the keyword in that language, UTF-8, iTXt only
    };
    std::vector<TPngTextIntl> PngTextIntl;
    void ResetInfo() override { PngTextIntl.clear(); }
};

}  // namespace tvx
