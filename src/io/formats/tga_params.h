#pragma once
// The Targa format's own parameters (params.Group<TTgaParams>()): the writer's coding and the
// strings of the file's header and extension area.
#include <cstdint>
#include <string>
#include <vector>

#include "io/img_io_params.h"

namespace tvx {

struct TTgaDate {
    int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    bool IsSet() const { return Year != 0; }
};

struct TTgaParams : TParamGroup<TTgaParams> {
    // Write run-length encoded pages (types 9, 10, 11).
    bool TgaRle = false;
    // The image identification field and the author.
    std::string TGA_Descriptor, TGA_Author;
    // Metadata of the extension area: the author's comments (up to four lines of 80 characters, joined
    // by "\n"), the date the image was saved, the job name and the software that made it. Written back
    // as they are.
    std::string TgaComments;
    TTgaDate TgaDate;
    std::string TgaJobName;
    std::string TgaSoftware;

    void ResetInfo() override {
        TGA_Descriptor.clear();
        TGA_Author.clear();
        TgaComments.clear();
        TgaDate = TTgaDate{};
        TgaJobName.clear();
        TgaSoftware.clear();
    }
};

}  // namespace tvx
