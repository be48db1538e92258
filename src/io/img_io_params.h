#pragma once
// The per-image parameter record: what a load found, what a save will do.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/pixel_format.h"
#include "io/exif.h"
#include "io/file_types.h"
#include "io/formats/gif_params.h"
#include "io/formats/ico_params.h"
#include "io/formats/jpeg_params.h"
#include "io/formats/pcx_params.h"
#include "io/formats/png_params.h"
#include "io/formats/psd_params.h"
#include "io/formats/pxm_params.h"
#include "io/formats/tga_params.h"
#include "io/formats/tiff_params.h"

namespace tvx {

class TImgIO;


// Each format's own fields come from its group (io/formats/*_params.h).
class TImgIOParams : public TJpegParams, public TPngParams, public TGifParams, public TTiffParams,
                     public TExifParams, public TPcxParams, public TPxmParams, public TTgaParams,
                     public TIcoParams, public TPsdParams {
public:
    explicit TImgIOParams(TImgIO* owner = nullptr) : owner_(owner) { SetDefaultParams(); }
    // Every field to its default (the constructor's state).
    void SetDefaultParams();
    // Clears the metadata groups at the start of every load; depth, DPI and format options stay.
    void ResetInfo();

    // --- common ---
    std::string FileName;
    IOFileType FileType = iftUnknown;
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 3;
    int32_t Width = 0, Height = 0;
    int32_t DpiX = 300, DpiY = 300;
    int32_t ImageIndex = 0;
    int32_t ImageCount = 0;
    std::vector<TRGB> ColorMap;  // ColorMapCount == ColorMap.size()
    int32_t ColorMapCount() const { return int32_t(ColorMap.size()); }
    bool IsNativePixelFormat = false;

    // --- BMP ---
    int32_t BmpVersion = 1;      // 0 other header size, 1 Windows 3 (40), 2 OS/2 1.x (12), 3 OS/2 2.x (64)
    int32_t BmpCompression = 0;  // 0 none, 1 run-length
    bool BmpHandleTransparency = false;

    // --- metadata groups: cleared by ResetInfo, otherwise carried along ---
    // (EXIF and GPS: TExifParams; TIFF document strings: TTiffParams.)
    std::string TGA_Descriptor, TGA_Author;
    std::vector<uint8_t> InputICCProfile, OutputICCProfile, DefaultICCProfile;
    // PostScript / PDF page settings (points).
    int32_t PS_PaperWidth = 595, PS_PaperHeight = 842;
    std::string PS_Title = "No Title";
    int32_t PDF_PaperWidth = 595, PDF_PaperHeight = 842;
    std::string PDF_Title = "No Title";

    TImgIO* Owner() const { return owner_; }

private:
    TImgIO* owner_;
};

}  // namespace tvx
