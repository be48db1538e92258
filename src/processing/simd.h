#pragma once
// Vector kernels of the processing operations, and whether they run.
//
// Every kernel here gives the bytes of the plain loop it stands in for: the same integer sums (in another
// order, which integer addition does not notice) and the same quotients (taken exactly without a divide
// instruction per value). A build without them (TVX_SIMD=OFF, or a processor other than x86-64) and a
// processor without AVX2 run the plain loops.
#include <cstdint>
#include <vector>

namespace tvx::simd {

// Whether the vector kernels run: the build has them, the processor can run them, and neither the
// environment (TVX_NO_SIMD=1) nor a test turned them off.
bool Enabled();
// Tests and benchmarks compare both paths in one program.
void SetEnabled(bool on);

// floor(a / d) for 0 <= a < 256 * d, as the float division gives it: exact while d < 65536 (the quotient
// is below 256, so its rounding error stays under 1/d, the least distance from a fraction to the next
// integer). The plain path's quotient of every finished value below 256 is this one.
constexpr int32_t kMaxExactDivisor = 65535;

// The horizontal pass of the contributor resampler over C-channel byte rows (C = 1 or 3): the output
// positions whose taps are consecutive source pixels and whose weight sum is a divisor the kernel takes
// exactly, with their weights laid out for the vector multiply. The others are left to the caller.
class HorizontalTaps {
public:
    // Position i owns taps [first[i], first[i + 1]) of index/weight; sum[i] is their weight sum.
    HorizontalTaps(int channels, int srcW, int dstW, const int32_t* first, const int32_t* index,
                   const int32_t* weight, const int32_t* sum);
    // The positions the kernel does not compute.
    const std::vector<int32_t>& Rest() const { return rest_; }
    // Writes every position the kernel covers of one row.
    void Run(const uint8_t* src, uint8_t* out) const;

private:
    int channels_;
    std::vector<int32_t> pos_, start_, groups_, offset_, divisor_;
    std::vector<int16_t> weights_;
    std::vector<int32_t> rest_;
};

// One output row of the vertical pass: out[t] = finish(sum over q of weight[q] * rows[q][t]) for t < n.
// False (nothing written) when sum is a divisor the kernel does not take exactly.
bool VerticalRow(int n, const uint8_t* const* rows, const int32_t* weight, int taps, int32_t sum, uint8_t* out);

// The 3x3 convolution over a run of px24RGB bytes whose neighbours all exist: out[i] =
// min(255, |sum of k[j] times byte j of the 3x3 block around i| / divisor), the three rows at i - 3, i, i + 3.
// False (nothing written) when the sums could leave 32 bits or the divisor is not positive.
bool Convolve3x3(const uint8_t* above, const uint8_t* own, const uint8_t* below, int n, const int32_t k[9],
                 int64_t divisor, uint8_t* out);

// The sharpen of a run of bytes whose window lies inside the row: per byte i, the window's neighbourhood sum
//   s = (colPre[i + hi] - colPre[i - lo]) - (rowPre[i + hi] - rowPre[i - lo]) - colSum[i] + own[i],
// its mean s / count (truncated), and out[i] = trunc((own[i] - mean) * factor + own[i]) held to 0..255.
// The prefix arrays are 64-bit; the kernel takes their differences in 32 bits, which is exact while a window
// sum fits (count * 255 < 2^31). False (nothing written) otherwise.
bool SharpenRun(const int64_t* colPre, const int64_t* rowPre, const int64_t* colSum, const uint8_t* own, int n,
                int lo, int hi, int64_t count, double factor, uint8_t* out);

// The fast resampler's vertical pass: out[t] = (sum of rows[r][t] over the count rows) / count, truncated;
// false (nothing written) when count is too large for the exact quotient.
bool MeanOfRows(const uint8_t* const* rows, int count, int n, uint8_t* out);
// out[t] = a[t] + (((b[t] - a[t]) * frac) >> 17) for a 17-bit fraction; false when the kernels do not run.
bool LerpRows(const uint8_t* a, const uint8_t* b, int32_t frac, int n, uint8_t* out);

}  // namespace tvx::simd
