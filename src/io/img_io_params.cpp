#include "io/img_io_params.h"

namespace tvx {

void TImgIOParams::SetDefaultParams() {
    FileName.clear();
    FileType = iftUnknown;
    BitsPerSample = 8;
    SamplesPerPixel = 3;
    Width = Height = 0;
    DpiX = DpiY = 300;
    ImageIndex = 0;
    ImageCount = 0;
    ColorMap.clear();
    IsNativePixelFormat = false;

    BmpVersion = 1;
    BmpCompression = 0;
    BmpHandleTransparency = false;

    SetJpegDefaults();
    SetPngDefaults();
    SetGifDefaults();
    SetTiffDefaults();
    SetPcxDefaults();
    SetPxmDefaults();
    SetTgaDefaults();
    SetIcoDefaults();
    SetPsdDefaults();

    ResetInfo();
    OutputICCProfile.clear();
    DefaultICCProfile.clear();
    PS_PaperWidth = PDF_PaperWidth = 595;
    PS_PaperHeight = PDF_PaperHeight = 842;
    PS_Title = PDF_Title = "No Title";
}

void TImgIOParams::ResetInfo() {
    ResetExifInfo();
    ResetTiffInfo();
    TGA_Descriptor.clear();
    TGA_Author.clear();
    InputICCProfile.clear();
    ResetJpegInfo();
    ResetPngInfo();
    ResetGifInfo();
    ResetPcxInfo();
    ResetPxmInfo();
    ResetTgaInfo();
    ResetIcoInfo();
    ResetPsdInfo();
}

}  // namespace tvx
