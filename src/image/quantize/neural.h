#pragma once
// Neural-network colour quantizer (NeuQuant, after Dekker): N neurons learn the colours of a sample of
// the image, then a green-sorted index narrows the nearest-neuron search. 32-bit integer arithmetic.
#include <array>
#include <cstdint>
#include <vector>

#include "image/img_bitmap.h"

namespace tvx {

class TNeuralQuantizer {
public:
    // source must be px24RGB; netsize >= 1; samplefac 1..30.
    TNeuralQuantizer(const TImgBitmap& source, int netsize, int samplefac);

    // Learns, unbiases, writes the palette (network order) into palette[0..netsize-1] and builds the index.
    void Run(TRGB* palette);
    // Palette index of the neuron nearest to (b, g, r); valid after Run.
    int Search(int b, int g, int r) const;

    // Sampling factor for quality -1: 1 below 2000 pixels, else Round((P - 2000) * 13 / 148000 + 2) in 1..30.
    static int AutoSampleFactor(int64_t pixels);
    // Sampling factor for a quality 0..100: trunc((100 - q) / 100 * 29) + 1.
    static int QualitySampleFactor(int quality);

    int SampleFactor() const { return samplefac_; }
    // Number of samples the learning takes (pixels div samplefac) and the prime step between them.
    int64_t SamplePixels() const;
    int Step() const;

private:
    struct Neuron {
        int32_t b, g, r, index;
    };
    void Learn();
    void Unbias();
    void BuildIndex();
    int32_t Contest(int32_t b, int32_t g, int32_t r);
    void AlterSingle(int32_t alpha, int j, int32_t b, int32_t g, int32_t r);
    void AlterNeighbours(int rad, int j, int32_t b, int32_t g, int32_t r);
    void ComputeRadPower(int32_t alpha, int rad);

    const TImgBitmap& src_;
    int netsize_;
    int samplefac_;
    std::vector<Neuron> network_;
    std::vector<int32_t> bias_, freq_, radpower_;
    std::array<int32_t, 256> netindex_{};
};

}  // namespace tvx
