#pragma once
// PNG fields of the parameter record (TImgIOParams inherits them, so they read as params.PngXxx).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

struct TPngParams {
    // Read: the file is interlaced (Adam7). Write: interlace the output.
    bool PngInterlaced = false;
    // Written as the background chunk, and the colour of the transparent palette entry 0. The reader
    // does not take it from the file.
    TRGB PngBackground{0, 0, 0};
    // Row filter of the writer: 0 none, 1 sub, 2 Paeth; any other value leaves libpng's own choice.
    int32_t PngFilter = 0;
    // Deflate level of the writer, 0..9.
    int32_t PngCompression = 5;
    // Text chunks: keyword and text, in file order. The writer writes as many pairs as the shorter list.
    std::vector<std::string> PngTextKeys;
    std::vector<std::string> PngTextValues;
    // What an international text chunk (iTXt) adds to its pair, entry i for pair i. The reader gives every
    // pair an entry. A pair without one is written as iTXt when its text is UTF-8 beyond ASCII, else as
    // plain text.
    struct TPngTextIntl {
        bool International = false;  // iTXt: the text is UTF-8; otherwise Latin-1 (tEXt, zTXt)
        std::string Language;        // language tag ("de-CH"), iTXt only
        std::string TranslatedKey;   // the keyword in that language, UTF-8, iTXt only
    };
    std::vector<TPngTextIntl> PngTextIntl;

    // Every field of the group to its default.
    void SetPngDefaults() {
        PngInterlaced = false;
        PngBackground = TRGB{0, 0, 0};
        PngFilter = 0;
        PngCompression = 5;
        ResetPngInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetPngInfo() {
        PngTextKeys.clear();
        PngTextValues.clear();
        PngTextIntl.clear();
    }
};

}  // namespace tvx
