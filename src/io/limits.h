#pragma once
// The engine's limits on what one image may cost: its size in pixels and the memory its decode may
// claim. Every reader judges a header by them before it allocates anything for it.
#include <cstdint>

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

}  // namespace tvx
