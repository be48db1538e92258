#pragma once
// Rounding and clamping as the engine defines them: Round is half to even, channel results are held
// to 0..255 before they are stored.
#include <climits>
#include <cmath>
#include <cstdint>

namespace tvx {

inline uint8_t Clamp255(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Half to even (the default floating-point rounding mode), held to 32 bits (NaN gives INT32_MIN).
inline int32_t RoundEven(double v) {
    const double r = std::nearbyint(v);
    if (!(r >= double(INT32_MIN))) return INT32_MIN;
    if (r > double(INT32_MAX)) return INT32_MAX;
    return int32_t(r);
}

// Half to even, held to 0..255 before the conversion so that no factor can overflow it (NaN gives 0).
inline uint8_t RoundEven255(double x) {
    const double r = std::nearbyint(x);
    if (!(r > 0)) return 0;
    if (r >= 255) return 255;
    return uint8_t(r);
}

}  // namespace tvx
