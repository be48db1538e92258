/*
 * Trains netsize_ neurons, each a B, G, R point at 16 times byte scale, on a strided sample of a
 * px24RGB image, then answers nearest-neuron lookups. In Learn, Contest picks a winner handicapped
 * by how often it has won. AlterSingle and AlterNeighbours pull that winner and its neighbours in
 * network order toward the pixel, while the learning rate and radius shrink in stages. Run must
 * come before Search: it unbiases, writes the palette, then sorts neurons by green and fills
 * netindex_ so Search can scan outward from a pixel's green value.
 */
#include "image/quantize/neural.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tvx {

namespace {
constexpr int32_t kInitAlpha = 1024;         // alpha scale of a single neuron's move
constexpr int32_t kAlphaRadBias = 262144;    // alpha scale of a neighbour's move (1024 * 256)
constexpr int32_t kRadiusDec = 30;
constexpr int32_t kFreqGain = 64;            // freq += this for the winner
constexpr int32_t kBiasGain = 65536;         // bias -= this for the winner
}  // namespace

// Neurons start evenly along the grey diagonal, each with equal frequency. For netsize 256, neuron
// 128 starts at 2048 in every channel with freq 256. radpower_ holds netsize/8 weights because
// that is the starting radius.
TNeuralQuantizer::TNeuralQuantizer(const TImgBitmap& source, int netsize, int samplefac)
    : src_(source), netsize_(std::max(netsize, 1)), samplefac_(std::clamp(samplefac, 1, 30)) {
    network_.resize(size_t(netsize_));
    bias_.assign(size_t(netsize_), 0);
    freq_.assign(size_t(netsize_), 65536 / netsize_);
    radpower_.assign(size_t(netsize_ / 8), 0);
    for (int i = 0; i < netsize_; ++i) {
        int32_t v = (int32_t(i) << 12) / netsize_;
        network_[size_t(i)] = Neuron{v, v, v, 0};
    }
}

// For example, 50000 pixels give 48000*13/148000 + 2 = 6.2, which rounds to 6. Larger images reach
// the cap of 30 quickly.
int TNeuralQuantizer::AutoSampleFactor(int64_t pixels) {
    if (pixels < 2000) return 1;
    // In 64 bits the product stays exact past the ~165 million pixels where 32 bits would overflow;
    // such images simply get the largest factor.
    double v = double((pixels - 2000) * 13) / 148000.0 + 2.0;
    v = std::nearbyint(v);
    return int(std::clamp(v, 1.0, 30.0));
}

// Quality 100 samples every pixel (factor 1), quality 0 gives 30, and quality 50 gives 1450/100 +
// 1 = 15.
int TNeuralQuantizer::QualitySampleFactor(int quality) {
    quality = std::clamp(quality, 0, 100);
    return (100 - quality) * 29 / 100 + 1;
}

// The byte count divided by 3*samplefac equals pixels div samplefac. For example, 1000x1000 at
// factor 10 takes 100000 samples.
int64_t TNeuralQuantizer::SamplePixels() const {
    const int64_t lengthcount = int64_t(src_.Width()) * src_.Height() * 3;
    return lengthcount / (3 * samplefac_);
}

// A prime other than 3 divides the byte count exactly when it divides the pixel count. A stride
// that is prime to the pixel count makes the position visit every pixel before repeating. 503 is
// returned without a test.
int TNeuralQuantizer::Step() const {
    const int64_t lengthcount = int64_t(src_.Width()) * src_.Height() * 3;
    if (lengthcount % 499 != 0) return 499;
    if (lengthcount % 491 != 0) return 491;
    if (lengthcount % 487 != 0) return 487;
    return 503;
}

// Each weight falls from alpha*256 at distance 0 toward 0 at the radius. For alpha 1024 and rad 4,
// j = 2 gives (12 << 8)/16 = 192, so the weight is 196608. The loop is also bounded by the table
// size.
void TNeuralQuantizer::ComputeRadPower(int32_t alpha, int rad) {
    const int32_t rad2 = int32_t(rad) * rad;
    for (int j = 0; j < rad && j < int(radpower_.size()); ++j)
        radpower_[size_t(j)] = alpha * (((rad2 - j * j) << 8) / rad2);
}

// Finds both the nearest neuron by L1 distance and the nearest after subtracting bias >> 12, while
// decaying each freq by 1/1024 and raising each bias by that amount. The plain winner is then
// handicapped, so neurons that rarely win gain ground in later contests. The biased winner is
// returned and moved.
int32_t TNeuralQuantizer::Contest(int32_t b, int32_t g, int32_t r) {
    int32_t bestd = std::numeric_limits<int32_t>::max(), bestbiasd = bestd;
    int bestpos = -1, bestbiaspos = -1;
    for (int i = 0; i < netsize_; ++i) {
        const Neuron& n = network_[size_t(i)];
        int32_t dist = std::abs(n.b - b) + std::abs(n.g - g) + std::abs(n.r - r);
        if (dist < bestd) {
            bestd = dist;
            bestpos = i;
        }
        int32_t biasdist = dist - (bias_[size_t(i)] >> 12);
        if (biasdist < bestbiasd) {
            bestbiasd = biasdist;
            bestbiaspos = i;
        }
        int32_t betafreq = freq_[size_t(i)] >> 10;
        freq_[size_t(i)] -= betafreq;
        bias_[size_t(i)] += betafreq << 10;
    }
    // bestpos is always set, because netsize_ is at least 1 and every distance is below the
    // starting maximum.
    freq_[size_t(bestpos)] += kFreqGain;
    bias_[size_t(bestpos)] -= kBiasGain;
    return bestbiaspos;
}

// The neuron moves alpha/1024 of the way toward the pixel, with truncation toward zero. At alpha
// 1024 it lands on the pixel exactly.
void TNeuralQuantizer::AlterSingle(int32_t alpha, int j, int32_t b, int32_t g, int32_t r) {
    Neuron& n = network_[size_t(j)];
    n.b -= ((n.b - b) * alpha) / kInitAlpha;
    n.g -= ((n.g - g) * alpha) / kInitAlpha;
    n.r -= ((n.r - r) * alpha) / kInitAlpha;
}

// Walks outward from j in network order, up with k and down with m, using radpower_[q] for the
// q-th step. lo and hi are exclusive and clipped to the array ends. A weight of 196608 moves a
// neighbour 196608/262144 = 0.75 of the way.
void TNeuralQuantizer::AlterNeighbours(int rad, int j, int32_t b, int32_t g, int32_t r) {
    const int lo = std::max(j - rad, -1);
    const int hi = std::min(j + rad, netsize_);
    int k = j + 1, m = j - 1, q = 0;
    while (k < hi || m > lo) {
        const int32_t a = radpower_[size_t(++q)];
        if (k < hi) {
            Neuron& n = network_[size_t(k++)];
            n.b -= ((n.b - b) * a) / kAlphaRadBias;
            n.g -= ((n.g - g) * a) / kAlphaRadBias;
            n.r -= ((n.r - r) * a) / kAlphaRadBias;
        }
        if (m > lo) {
            Neuron& n = network_[size_t(m--)];
            n.b -= ((n.b - b) * a) / kAlphaRadBias;
            n.g -= ((n.g - g) * a) / kAlphaRadBias;
            n.r -= ((n.r - r) * a) / kAlphaRadBias;
        }
    }
}

// An empty or non-px24RGB source leaves the network at its starting diagonal.
void TNeuralQuantizer::Learn() {
    const int width = src_.Width();
    const int64_t pixels = int64_t(width) * src_.Height();
    if (pixels <= 0 || src_.PixelFormat() != px24RGB) return;

    // Larger sample factors decay alpha more slowly per stage; for example, factor 10 gives 33, so
    // each stage removes alpha/33.
    const int32_t alphadec = 30 + (samplefac_ - 1) / 3;
    const int64_t samplepixels = SamplePixels();
    // delta is at least 1 so even tiny samples go through the decay stages.
    const int64_t delta = std::max<int64_t>(samplepixels / 100, 1);
    int32_t alpha = kInitAlpha;
    // radius is kept in 1/64 units. Its whole part starts at netsize/8 (32 for 256 neurons), and a
    // radius below 2 moves no neighbours.
    int32_t radius = (netsize_ / 8) * 64;
    int rad = radius >> 6;
    if (rad <= 1) rad = 0;
    ComputeRadPower(alpha, rad);

    // Scanline pointers are fetched once, and each sample then splits its linear position into row
    // pos/width and column pos%width.
    std::vector<const uint8_t*> rows(size_t(src_.Height()));
    for (int y = 0; y < src_.Height(); ++y) rows[size_t(y)] = src_.Scanline(y);

    // Wrapping by modulo equals one subtraction whenever the step is below the pixel count, and keeps
    // images smaller than the step inside their bounds.
    const int64_t step = Step();
    int64_t pos = 0;
    for (int64_t i = 0; i < samplepixels; ++i) {
        const uint8_t* p = rows[size_t(pos / width)] + 3 * (pos % width);
        // Shifting by 4 puts the pixel on the neurons' 16-times scale (up to 4080).
        const int32_t b = int32_t(p[0]) << 4, g = int32_t(p[1]) << 4, r = int32_t(p[2]) << 4;
        const int j = Contest(b, g, r);
        AlterSingle(alpha, j, b, g, r);
        if (rad > 0) AlterNeighbours(rad, j, b, g, r);
        pos = (pos + step) % pixels;
        // Every delta samples, alpha loses 1/alphadec and radius loses 1/30, and the neighbour
        // weights are recomputed for the new values.
        if ((i + 1) % delta == 0) {
            alpha -= alpha / alphadec;
            radius -= radius / kRadiusDec;
            rad = radius >> 6;
            if (rad <= 1) rad = 0;
            ComputeRadPower(alpha, rad);
        }
    }
}

// Drops the four extra bits back to byte scale. It also records each neuron's current position as
// its palette index, which the green sort in BuildIndex would otherwise lose.
void TNeuralQuantizer::Unbias() {
    for (int i = 0; i < netsize_; ++i) {
        Neuron& n = network_[size_t(i)];
        n.b >>= 4;
        n.g >>= 4;
        n.r >>= 4;
        n.index = i;
    }
}

// Selection-sorts neurons by green and points netindex_[g] at the middle of the run with green g.
// Greens between runs point at the next run's first neuron, and greens above the last run point at
// the last neuron. For greens 10, 10, 20: entries 0..9 get 0, entry 10 gets 1, entries 11..19 get
// 2 and entries 20..255 get 2.
void TNeuralQuantizer::BuildIndex() {
    int previouscol = 0, startpos = 0;
    for (int i = 0; i < netsize_; ++i) {
        int smallpos = i;
        int32_t smallval = network_[size_t(i)].g;
        for (int j = i + 1; j < netsize_; ++j)
            if (network_[size_t(j)].g < smallval) {
                smallpos = j;
                smallval = network_[size_t(j)].g;
            }
        if (smallpos != i) std::swap(network_[size_t(i)], network_[size_t(smallpos)]);
        if (smallval != previouscol) {
            netindex_[size_t(previouscol)] = (startpos + i) / 2;
            for (int v = previouscol + 1; v < smallval; ++v) netindex_[size_t(v)] = i;
            previouscol = smallval;
            startpos = i;
        }
    }
    const int maxnetpos = netsize_ - 1;
    netindex_[size_t(previouscol)] = (startpos + maxnetpos) / 2;
    for (int v = previouscol + 1; v < 256; ++v) netindex_[size_t(v)] = maxnetpos;
}

// The palette is written before BuildIndex reorders network_, so entry i matches the index that
// Unbias stored in neuron i.
void TNeuralQuantizer::Run(TRGB* palette) {
    Learn();
    Unbias();
    // Every move is a weighted average of values in 0..4080, so the components already lie in 0..255;
    // the clamp only guarantees the bytes and the index table's subscripts.
    for (Neuron& n : network_) {
        n.b = std::clamp(n.b, 0, 255);
        n.g = std::clamp(n.g, 0, 255);
        n.r = std::clamp(n.r, 0, 255);
    }
    for (int i = 0; i < netsize_; ++i) {
        const Neuron& n = network_[size_t(i)];
        palette[i] = TRGB{uint8_t(n.b), uint8_t(n.g), uint8_t(n.r)};
    }
    BuildIndex();
}

// Scans up and down from netindex_[g] at once. Because neurons are sorted by green, a side stops
// once its green gap alone reaches bestd. The distance is built in stages (g, then b, then r) so a
// neuron is dropped as soon as it exceeds bestd. For byte inputs, 1000 exceeds any L1 distance (at
// most 765), so the first neuron examined sets best and the result is a palette index.
int TNeuralQuantizer::Search(int b, int g, int r) const {
    int32_t bestd = 1000;
    int best = -1;
    int i = netindex_[size_t(std::clamp(g, 0, 255))];
    int m = i - 1;
    while (i < netsize_ || m >= 0) {
        if (i < netsize_) {
            const Neuron& n = network_[size_t(i)];
            int32_t dist = n.g - g;
            if (dist >= bestd) {
                i = netsize_;
            } else {
                ++i;
                dist = std::abs(dist) + std::abs(n.b - b);
                if (dist < bestd) {
                    dist += std::abs(n.r - r);
                    if (dist < bestd) {
                        bestd = dist;
                        best = n.index;
                    }
                }
            }
        }
        if (m >= 0) {
            const Neuron& n = network_[size_t(m)];
            int32_t dist = g - n.g;
            if (dist >= bestd) {
                m = -1;
            } else {
                --m;
                dist = std::abs(dist) + std::abs(n.b - b);
                if (dist < bestd) {
                    dist += std::abs(n.r - r);
                    if (dist < bestd) {
                        bestd = dist;
                        best = n.index;
                    }
                }
            }
        }
    }
    return best;
}

}  // namespace tvx
