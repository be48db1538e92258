#pragma once
// Targa fields of the parameter record (TImgIOParams inherits them).
#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

// A date and time of the extension area; year 0 means none.
struct TTgaDate {
    int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    bool IsSet() const { return Year != 0; }
};

struct TTgaParams {
    // Write run-length encoded pages (types 9, 10, 11).
    bool TgaRle = false;
    // Metadata of the extension area (the image identification field is TGA_Descriptor and the author
    // TGA_Author): the author's comments (up to four lines of 80 characters, joined by "\n"), the date
    // the image was saved, the job name and the software that made it. Written back as they are.
    std::string TgaComments;
    TTgaDate TgaDate;
    std::string TgaJobName;
    std::string TgaSoftware;
    // Every field of the group to its default.
    void SetTgaDefaults() {
        TgaRle = false;
        ResetTgaInfo();
    }
    // The group's metadata cleared at the start of every load.
    void ResetTgaInfo() {
        TgaComments.clear();
        TgaDate = TTgaDate{};
        TgaJobName.clear();
        TgaSoftware.clear();
    }
};

}  // namespace tvx
