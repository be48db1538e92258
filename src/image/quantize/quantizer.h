#pragma once
// Reduces an image to at most N colours and maps colours to palette indices: grey ramp, the image's own
// palette, exact palette, neural network (N >= 128) or variance median cut (N < 128). No dithering.
#include <cstdint>
#include <memory>
#include <vector>

#include "image/img_bitmap.h"

namespace tvx {

class TNeuralQuantizer;
class TMedianCutQuantizer;

class TImgQuantizer {
public:
    // Builds the palette into `palette` (room for N entries; entries a way does not fill are left).
    // quality -1 selects the automatic sampling factor of the neural network.
    TImgQuantizer(const TImgBitmap& source, TRGB* palette, int N, int quality = -1);
    ~TImgQuantizer();
    TImgQuantizer(const TImgQuantizer&) = delete;
    TImgQuantizer& operator=(const TImgQuantizer&) = delete;

    int MapColor(TRGB c) const;

    enum class Way { Grey, ImagePalette, Exact, Neural, MedianCut };
    Way UsedWay() const { return way_; }
    // The neural network's sampling factor (0 when another way was taken).
    int SampleFactor() const;
    // Number of palette entries the way filled.
    int FilledEntries() const { return filled_; }

private:
    bool TryExactPalette(TRGB* palette);
    int ExactIndex(TRGB c) const;

    const TImgBitmap& src_;
    int n_;
    bool grey_ = false;
    Way way_ = Way::Grey;
    int filled_ = 0;
    std::vector<TRGB> exact_;
    // Open-addressing index over exact_ (key colour+1 in 24 bits, 0 = free): same answer as the linear
    // search of the list, without its cost per pixel.
    std::vector<uint32_t> exactKeys_;
    std::vector<int32_t> exactSlots_;
    std::unique_ptr<TNeuralQuantizer> neural_;
    std::unique_ptr<TMedianCutQuantizer> median_;
};

}  // namespace tvx
