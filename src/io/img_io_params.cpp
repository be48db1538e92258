/*
 * Gives each format's parameter group type a slot of its own, copies a record's groups in depth,
 * and sets the record to its defaults or clears what a load found. SetDefaultParams drops every
 * group, so the next Group<G>() makes a fresh one; ResetInfo keeps options and groups.
 */
#include "io/img_io_params.h"

#include <atomic>

namespace tvx {

size_t NextParamGroupSlot() {
    // Atomic, so group types taking their first slot on different threads still get distinct
    // numbers.
    static std::atomic<size_t> next{0};
    return next++;
}

TParamGroups& TParamGroups::operator=(const TParamGroups& other) {
    if (this == &other) return *this;
    // Clones go into a new vector first, so groups_ is replaced only once every Clone has
    // returned; empty slots stay null.
    std::vector<std::unique_ptr<TFormatParamGroup>> copy(other.groups_.size());
    for (size_t i = 0; i < copy.size(); ++i)
        if (other.groups_[i]) copy[i] = other.groups_[i]->Clone();
    groups_ = std::move(copy);
    return *this;
}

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
    SetIcoDefaults();
    groups_.Clear();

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
    InputICCProfile.clear();
    ImagingAnnotations.clear();
    ResetJpegInfo();
    ResetPngInfo();
    ResetGifInfo();
    ResetPcxInfo();
    ResetPxmInfo();
    ResetIcoInfo();
    groups_.ResetInfo();
}

}  // namespace tvx
