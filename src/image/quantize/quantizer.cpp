#include "image/quantize/quantizer.h"

#include <algorithm>

#include "image/quantize/median_cut.h"
#include "image/quantize/neural.h"

namespace tvx {

namespace {

inline uint32_t KeyOf(TRGB c) { return ((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b) + 1; }
inline size_t HashOf(uint32_t key, size_t mask) { return size_t((key * 2654435761u) >> 8) & mask; }

// px24RGB: every pixel has R = G = B; px8p: every palette entry has; any other format counts as grey.
bool IsGrey(const TImgBitmap& img) {
    if (img.PixelFormat() == px24RGB) {
        const int w = img.Width();
        for (int y = 0; y < img.Height(); ++y) {
            const uint8_t* p = img.Scanline(y);
            for (int x = 0; x < w; ++x, p += 3)
                if (p[0] != p[1] || p[1] != p[2]) return false;
        }
        return true;
    }
    if (img.PixelFormat() == px8p) {
        for (int i = 0; i < img.PaletteLength(); ++i) {
            const TRGB c = img.PaletteEntry(i);
            if (c.r != c.g || c.g != c.b) return false;
        }
        return true;
    }
    return true;
}

}  // namespace

TImgQuantizer::TImgQuantizer(const TImgBitmap& source, TRGB* palette, int N, int quality)
    : src_(source), n_(N) {
    if (N <= 0 || palette == nullptr) {  // no room for any entry: nothing to learn, every colour maps to 0
        n_ = std::max(N, 0);
        return;
    }
    grey_ = IsGrey(source);
    if (source.PixelFormat() == px24RGB && !grey_) {
        if (TryExactPalette(palette)) {
            way_ = Way::Exact;
        } else if (N >= 128) {
            const int64_t pixels = int64_t(source.Width()) * source.Height();
            const int samplefac = quality >= 0 && quality <= 100 ? TNeuralQuantizer::QualitySampleFactor(quality)
                                                                 : TNeuralQuantizer::AutoSampleFactor(pixels);
            neural_ = std::make_unique<TNeuralQuantizer>(source, N, samplefac);
            neural_->Run(palette);
            filled_ = N;
            way_ = Way::Neural;
        } else {
            median_ = std::make_unique<TMedianCutQuantizer>(source, N);
            median_->WritePalette(palette);
            filled_ = median_->BoxCount();
            way_ = Way::MedianCut;
        }
    } else if (source.PixelFormat() == px8p) {
        filled_ = std::min(N, source.PaletteLength());
        for (int i = 0; i < filled_; ++i) palette[i] = source.PaletteEntry(i);
        way_ = Way::ImagePalette;
    } else {
        // The ramp runs from black to white: with steps of 256 / N the last entry would stop short of
        // white (240 for 16 greys), and a white page would come out grey.
        for (int i = 0; i < N; ++i) {
            const uint8_t g = N > 1 ? uint8_t(i * 255 / (N - 1)) : 0;
            palette[i] = TRGB{g, g, g};
        }
        filled_ = N;
        way_ = Way::Grey;
    }
}

TImgQuantizer::~TImgQuantizer() = default;

int TImgQuantizer::SampleFactor() const { return neural_ ? neural_->SampleFactor() : 0; }

bool TImgQuantizer::TryExactPalette(TRGB* palette) {
    size_t tableSize = 16;
    while (tableSize < size_t(n_) * 4 + 4) tableSize *= 2;
    const size_t mask = tableSize - 1;
    exactKeys_.assign(tableSize, 0);
    exactSlots_.assign(tableSize, 0);
    exact_.clear();

    const int w = src_.Width();
    uint32_t lastKey = 0;
    for (int y = 0; y < src_.Height(); ++y) {
        const uint8_t* p = src_.Scanline(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const TRGB c{p[0], p[1], p[2]};
            const uint32_t key = KeyOf(c);
            if (key == lastKey) continue;
            lastKey = key;
            size_t h = HashOf(key, mask);
            while (exactKeys_[h] != 0 && exactKeys_[h] != key) h = (h + 1) & mask;
            if (exactKeys_[h] == key) continue;
            if (int(exact_.size()) == n_) {  // an (N+1)-th colour: this way cannot hold the image
                exact_.clear();
                exactKeys_.clear();
                exactSlots_.clear();
                return false;
            }
            exactKeys_[h] = key;
            exactSlots_[h] = int32_t(exact_.size());
            exact_.push_back(c);
        }
    }
    std::copy(exact_.begin(), exact_.end(), palette);
    filled_ = int(exact_.size());
    return true;
}

int TImgQuantizer::ExactIndex(TRGB c) const {
    const uint32_t key = KeyOf(c);
    const size_t mask = exactKeys_.size() - 1;
    size_t h = HashOf(key, mask);
    while (exactKeys_[h] != 0) {
        if (exactKeys_[h] == key) return exactSlots_[h];
        h = (h + 1) & mask;
    }
    return -1;
}

int TImgQuantizer::MapColor(TRGB c) const {
    switch (way_) {
        case Way::Exact: return ExactIndex(c);
        case Way::Grey: return n_ > 1 ? (c.r * (n_ - 1) * 2 + 255) / 510 : 0;  // the nearest ramp entry
        case Way::Neural: return neural_->Search(c.b, c.g, c.r);
        case Way::MedianCut: return median_->Map(c);
        case Way::ImagePalette: {
            // Looked up in the image's own palette even when that palette is grey: the ramp rule only
            // describes a palette the ramp built, and a grey palette in another order (white first,
            // say) would otherwise come out inverted.
            const int len = src_.PaletteLength();
            for (int i = 0; i < len; ++i)
                if (src_.PaletteEntry(i) == c) return i;
            return len;
        }
    }
    return 0;
}

}  // namespace tvx
