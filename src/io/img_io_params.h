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
#include "io/img_io_fields.h"

namespace tvx {

class TImgIO;

// What a format keeps in the parameter record beyond the fields the record names for it: a group of its
// own, declared in the format's header and used by the format's code (and its tests). A group is made
// with its defaults the first time it is asked for, cleared of what a load found by ResetInfo, and copied
// with the record.
class TFormatParamGroup {
public:
    virtual ~TFormatParamGroup() = default;
    virtual std::unique_ptr<TFormatParamGroup> Clone() const = 0;
    // The metadata of the group cleared at the start of every load; options stay.
    virtual void ResetInfo() {}
};

// The base of a format's group G: struct TXxxParams : TParamGroup<TXxxParams> { ... }.
template <class G>
class TParamGroup : public TFormatParamGroup {
public:
    std::unique_ptr<TFormatParamGroup> Clone() const override {
        return std::make_unique<G>(static_cast<const G&>(*this));
    }
};

size_t NextParamGroupSlot();
template <class G>
size_t ParamGroupSlot() {
    static const size_t slot = NextParamGroupSlot();
    return slot;
}

// The groups a record holds, by slot; copied whole with the record.
class TParamGroups {
public:
    TParamGroups() = default;
    TParamGroups(const TParamGroups& other) { *this = other; }
    TParamGroups& operator=(const TParamGroups& other);
    TParamGroups(TParamGroups&&) = default;
    TParamGroups& operator=(TParamGroups&&) = default;

    // Asking for a group of a record read through a const reference still makes it: the defaults are
    // what the group would hold.
    template <class G>
    G& Get() const {
        const size_t slot = ParamGroupSlot<G>();
        if (groups_.size() <= slot) groups_.resize(slot + 1);
        if (!groups_[slot]) groups_[slot] = std::make_unique<G>();
        return static_cast<G&>(*groups_[slot]);
    }
    void Clear() { groups_.clear(); }
    void ResetInfo() {
        for (auto& g : groups_)
            if (g) g->ResetInfo();
    }

private:
    mutable std::vector<std::unique_ptr<TFormatParamGroup>> groups_;
};

class TImgIOParams : public TJpegFields, public TPngFields, public TGifFields, public TTiffFields,
                     public TExifParams, public TPcxFields, public TPxmFields, public TIcoFields {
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
    // (EXIF and GPS: TExifParams; TIFF document strings: the TIFF fields.)
    std::vector<uint8_t> InputICCProfile, OutputICCProfile, DefaultICCProfile;
    // The imaging annotations of a TIFF page (tag 32932) as the file holds them; written back with a TIFF save.
    std::vector<uint8_t> ImagingAnnotations;
    // PostScript / PDF page settings (points).
    int32_t PS_PaperWidth = 595, PS_PaperHeight = 842;
    std::string PS_Title = "No Title";
    int32_t PDF_PaperWidth = 595, PDF_PaperHeight = 842;
    std::string PDF_Title = "No Title";

    TImgIO* Owner() const { return owner_; }

    // A format's own group (made with its defaults on first use).
    template <class G>
    G& Group() const {
        return groups_.Get<G>();
    }

private:
    TImgIO* owner_;
    TParamGroups groups_;
};

}  // namespace tvx
