#include "io/limits.h"

#include <atomic>
#include <string>

#include "io/img_io.h"

namespace tvx {

namespace {
std::atomic<int64_t> gMaxImagePixels{1'000'000'000};
std::atomic<int64_t> gMaxDecodeBytes{int64_t(1) << 30};

// Decoded size up to which an image loads whatever its data holds.
constexpr int64_t kSmallImageBytes = int64_t(16) << 20;

// A larger image's data must be able to fill at least 1/kMinDataShare of it: a file cut short (a
// download that stopped) still loads with the rest marked as damage, and no header is ever worth more
// than twice what its data can fill.
constexpr int64_t kMinDataShare = 2;

std::string MiB(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

bool IsSmallImage(int64_t width, int64_t height) { return DecodedImageBytes(width, height) <= kSmallImageBytes; }
int64_t LeastShare(int64_t need) { return (need + kMinDataShare - 1) / kMinDataShare; }
}  // namespace

int64_t MaxImagePixels() { return gMaxImagePixels.load(std::memory_order_relaxed); }
void SetMaxImagePixels(int64_t n) { gMaxImagePixels.store(n, std::memory_order_relaxed); }

int64_t MaxDecodeBytes() { return gMaxDecodeBytes.load(std::memory_order_relaxed); }
void SetMaxDecodeBytes(int64_t n) { gMaxDecodeBytes.store(n, std::memory_order_relaxed); }

bool CheckDecodeBytes(int64_t bytes, const ProgressRec& progress) {
    if (bytes <= MaxDecodeBytes()) return true;
    progress.Fail("decoding the image needs about " + MiB(bytes) + ", above the memory limit of " +
                  MiB(MaxDecodeBytes()));
    return false;
}

bool CheckImageSize(int64_t width, int64_t height, const ProgressRec& progress) {
    const std::string dims = std::to_string(width) + " x " + std::to_string(height);
    if (width <= 0 || height <= 0) {
        progress.Fail("image of " + dims + " pixels has no area");
        return false;
    }
    if (width > kMaxImageSide || height > kMaxImageSide) {
        progress.Fail("image of " + dims + " pixels has a side above the limit of " + std::to_string(kMaxImageSide) +
                      " pixels");
        return false;
    }
    if (width * height > MaxImagePixels()) {
        progress.Fail("image of " + dims + " pixels is above the limit of " + std::to_string(MaxImagePixels()) +
                      " pixels");
        return false;
    }
    return CheckDecodeBytes(DecodedImageBytes(width, height), progress);
}

int64_t LeastDataToFill(int64_t width, int64_t height, int64_t need) {
    return IsSmallImage(width, height) ? 0 : LeastShare(need);
}

bool CheckDataCanFill(int64_t width, int64_t height, int64_t need, int64_t canFill, const ProgressRec& progress,
                      const std::function<std::string()>& refusal) {
    // A small image passes whatever its data, even none at all (canFill may come out negative).
    if (IsSmallImage(width, height) || canFill >= LeastShare(need)) return true;
    progress.Fail(refusal());
    return false;
}

}  // namespace tvx
