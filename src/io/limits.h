#pragma once
// The engine's limits on what one image may cost: its size in pixels, the memory its decode may claim,
// and the share of a large image its data must be able to fill. Every reader judges a header by them
// before it allocates anything for it.
#include <cstdint>
#include <functional>
#include <string>

namespace tvx {

struct ProgressRec;

// Longest side any reader accepts: keeps the row length of every pixel format inside 32 bits.
inline constexpr int64_t kMaxImageSide = int64_t(1) << 25;

// Largest image (in pixels) a reader accepts; a setting, default 1 gigapixel.
int64_t MaxImagePixels();
void SetMaxImagePixels(int64_t n);
// Largest working memory one image's decode may claim, in bytes; a setting (the batch's --max-memory),
// which the engine's start-up sets to DefaultMemoryBudget().
int64_t MaxDecodeBytes();
void SetMaxDecodeBytes(int64_t n);
// True when bytes is within MaxDecodeBytes(); otherwise Fail()s with a reason giving both.
bool CheckDecodeBytes(int64_t bytes, const ProgressRec& progress);
// Bytes a decoded image of that size is counted at (colour and alpha).
inline int64_t DecodedImageBytes(int64_t width, int64_t height) { return width * height * 4; }
// True when width x height is positive, no side above kMaxImageSide, within MaxImagePixels() and its
// decoded image within MaxDecodeBytes(); otherwise Fail()s with a reason.
bool CheckImageSize(int64_t width, int64_t height, const ProgressRec& progress);

// Data that can fill the image. A header may claim an image far larger than the data behind it, and a
// few bytes of header must not make a reader allocate gigabytes before it finds that nothing follows.
// An image of at most 16 MiB decoded costs little, so it loads whatever its data holds; a larger one is
// taken only when its data, at the best ratio its coding can reach, covers at least half of it: a coding
// that cannot pack more than N bytes into one never justifies more than 2N times its data, and a file
// cut short after half its picture still loads, the rest marked as damage. Each reader
// counts `need` and `canFill` in its own unit (bytes of rows, pixels its run-length codes can reach,
// data times the best ratio of its coding); the rule and its numbers are the same for all of them.
//
// The least of `need` a width x height image's data must be able to fill: 0 for a small image.
int64_t LeastDataToFill(int64_t width, int64_t height, int64_t need);
// True when the image is small or canFill reaches LeastDataToFill(width, height, need); otherwise
// Fail()s with refusal(), the reader's own wording.
bool CheckDataCanFill(int64_t width, int64_t height, int64_t need, int64_t canFill, const ProgressRec& progress,
                      const std::function<std::string()>& refusal);

}  // namespace tvx
