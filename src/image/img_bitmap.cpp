/*
 * Implements TImgBitmap storage, pixel access, alpha handling, fills, copies and drawing. Pixels
 * live either in a zeroed, 32-byte-aligned heap block stored bottom-up, or in a shared mapping of
 * an exclusively created temporary file stored top-down; RowPtr hides the difference, so every
 * accessor addresses rows top-down. Allocate is the one path that sets dimensions and chooses
 * storage, by comparing the byte size with a per-bitmap memory threshold. Assign, SetLocation,
 * SetPixelFormat and ChangeSize all move the old contents into a temporary with TransferTo,
 * reallocate, then copy rows, palette and alpha back. An optional px8g alpha child tracks the
 * image's size, and full_ records whether every pixel is known to be at its maximum: writes clear
 * it, while Fill, CopyFromMask and RecomputeFull set it.
 */
#include "image/img_bitmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <string>

#include "common/error.h"
#include "common/system_memory.h"
#include "image/convert.h"
#include "image/img_mask.h"

namespace tvx {

// -1 means each new bitmap takes its threshold from AutomaticThreshold when it is constructed; any
// other value is used as is. Bitmaps that already exist keep the threshold they were given.
int64_t TImgBitmap::DefaultMemoryThreshold = -1;
// When non-empty, this folder replaces TMPDIR and /tmp for temporary pixel files.
std::string TImgBitmap::TempFolderOverride;
// Optional filtered scaler used by DrawTo when a draw scales. While it is null, every draw uses
// nearest-neighbour mapping.
void (*TImgBitmap::ResampleHook)(TImgBitmap& src, TImgBitmap& dst, int filter) = nullptr;

namespace {

// Used when available memory reads as zero or less, for example when it cannot be determined.
constexpr int64_t kAutoThresholdFallback = 0x2000000;  // 32 MiB
// The automatic threshold was a signed 32-bit number; keep it in that range so a machine with many
// gigabytes free behaves as the largest machine the rule was meaningful for, instead of wrapping.
constexpr int64_t kAutoThresholdCap = 0x7FFFFFFF;

// /proc/meminfo is read at most every 100 ms: containers (and their temporaries) are created often.
int64_t AutomaticThreshold() {
    // The mutex guards all four statics. valid separates "never read" from a default-constructed
    // time stamp.
    static std::mutex m;
    static int64_t cached = 0;
    static std::chrono::steady_clock::time_point stamp;
    static bool valid = false;
    std::lock_guard<std::mutex> lock(m);
    auto now = std::chrono::steady_clock::now();
    // Example: with 3 GiB available, half is 1.5 GiB and is kept; with 6 GiB available, half is 3
    // GiB and is cut to 0x7FFFFFFF.
    if (!valid || now - stamp > std::chrono::milliseconds(100)) {
        int64_t half = AvailablePhysicalMemory() / 2;
        cached = half <= 0 ? kAutoThresholdFallback : std::min(half, kAutoThresholdCap);
        stamp = now;
        valid = true;
    }
    return cached;
}

// The generator is per thread, so drawing names needs no lock. The range tops out at 0x7FFFFFFE,
// so the name never has more than eight hex digits.
uint32_t RandomName() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFE)(gen);
}

// The result always ends in '/', so a file name can be appended directly. An empty TMPDIR counts
// as unset.
std::string TempFolder() {
    std::string dir = TImgBitmap::TempFolderOverride;
    if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        dir = (t && *t) ? t : "/tmp";
    }
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Truncates toward zero: 254.9 gives 254, -3 gives 0 and 300 gives 255.
uint8_t ClampByte(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 255) return 255;
    return uint8_t(v);
}

uint16_t ClampWord(double v) {
    if (!(v > 0)) return 0;
    if (v >= 65535) return 65535;
    return uint16_t(v);
}

// Values at or above 2^32-1 give white. Smaller values keep only their low 24 bits, so 0x1000001
// gives 0x000001.
TColor ColorOfValue(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFF;
    return TColor(uint32_t(v)) & 0xFFFFFF;
}

// Reads and writes 16-bit values little-endian, whatever the host byte order.
inline uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void StoreU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Example: x1=3, x2=12 gives b1=0, b2=1, m1=0x1F and m2=0xF8. That sets the last five pixels of
// byte 0 and the first five pixels of byte 1.
void SetBits(uint8_t* row, int x1, int x2, bool v) {
    // Inclusive range x1..x2 of a 1-bit row, MSB first.
    int b1 = x1 >> 3, b2 = x2 >> 3;
    uint8_t m1 = uint8_t(0xFF >> (x1 & 7));
    uint8_t m2 = uint8_t(0xFF << (7 - (x2 & 7)));
    if (b1 == b2) {
        uint8_t m = m1 & m2;
        row[b1] = v ? (row[b1] | m) : (row[b1] & ~m);
        return;
    }
    row[b1] = v ? (row[b1] | m1) : (row[b1] & ~m1);
    if (b2 > b1 + 1) std::memset(row + b1 + 1, v ? 0xFF : 0x00, size_t(b2 - b1 - 1));
    row[b2] = v ? (row[b2] | m2) : (row[b2] & ~m2);
}

// trunc(v * 255), held to 0..255 so out-of-range floats cannot wrap.
uint8_t FloatToByte(float v) {
    const double t = double(v) * 255.0;
    // NaN and negative values give 0. For example, 0.5 gives 127.5, which truncates to 127.
    return !(t > 0) ? 0 : (t >= 255 ? 255 : uint8_t(t));
}

}  // namespace

int64_t TImgBitmap::ResolvedDefaultThreshold() {
    return DefaultMemoryThreshold == -1 ? AutomaticThreshold() : DefaultMemoryThreshold;
}

// The threshold is fixed here, before any Allocate, so storage choice never sees an unset value.
TImgBitmap::TImgBitmap() : memoryThreshold_(ResolvedDefaultThreshold()) {}

// Delegates to the default constructor so the threshold is in place before Allocate chooses the
// storage.
TImgBitmap::TImgBitmap(int width, int height, TPixelFormat format) : TImgBitmap() {
    Allocate(width, height, format);
}

// Passing true also destroys the alpha child.
TImgBitmap::~TImgBitmap() { FreeImage(true); }

// ---------------------------------------------------------------- storage

uint8_t* TImgBitmap::RowPtr(int row) const {
    // Returns null when there are no pixels. Heap storage is bottom-up, so with height 4, row 0
    // sits at offset 3*rowLength_. Mapped storage is top-down.
    if (!pixels_) return nullptr;
    assert(row >= 0 && row < height_);
    if (fd_ >= 0) return pixels_ + size_t(row) * size_t(rowLength_);
    return pixels_ + size_t(height_ - 1 - row) * size_t(rowLength_);
}

uint8_t* TImgBitmap::Scanline(int row) { return RowPtr(row); }
const uint8_t* TImgBitmap::Scanline(int row) const { return RowPtr(row); }

std::string TImgBitmap::TempFileName() const { return tempName_; }

// Mapped storage is unmapped, closed and its file deleted. For heap storage, block_ is the
// unaligned calloc pointer, so that is what gets freed, never pixels_. All storage fields are
// reset afterwards, so a second call does nothing.
void TImgBitmap::FreeStorage() {
    if (fd_ >= 0) {
        if (pixels_) munmap(pixels_, mapSize_);
        close(fd_);
        if (!tempName_.empty()) unlink(tempName_.c_str());
    } else if (block_) {
        std::free(block_);
    }
    block_ = nullptr;
    pixels_ = nullptr;
    fd_ = -1;
    mapSize_ = 0;
    tempName_.clear();
}

// On any failure this returns false and leaves the bitmap's fields untouched; CreateStorage then
// falls back to heap memory.
bool TImgBitmap::CreateTempFile(int64_t size) {
    if (size <= 0 || uint64_t(size) > uint64_t(SIZE_MAX)) return false;
    const std::string dir = TempFolder();
    int fd = -1;
    std::string name;
    // O_EXCL never follows or reuses an existing name: a clash draws a new number.
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", unsigned(RandomName()));
        name = dir + "IMG-" + hex + ".tmp";
        fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Any error other than a name clash ends the search at once. After 1000 clashes the loop
        // also gives up.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    void* map = MAP_FAILED;
    // The file is sized before it is mapped so the mapping covers real file space. If either step
    // fails, the file is closed and deleted.
    if (ftruncate(fd, off_t(size)) == 0)
        map = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        unlink(name.c_str());
        return false;
    }
    fd_ = fd;
    pixels_ = static_cast<uint8_t*>(map);
    mapSize_ = size_t(size);
    tempName_ = name;
    return true;
}

// locTBitmap is treated as in-memory. A temp-file request drops to memory below the threshold, and
// memory rises to a temp file only strictly above it. With a 32 MiB threshold, a size of exactly
// 32 MiB stays wherever it already is. A failed file creation falls back to memory.
void TImgBitmap::CreateStorage(int64_t size) {
    if (location_ == locTBitmap) location_ = locInMemory;
    if (location_ == locTempFile && size < memoryThreshold_) location_ = locInMemory;
    if (location_ == locInMemory && size > memoryThreshold_) location_ = locTempFile;
    if (location_ == locTempFile && !CreateTempFile(size)) location_ = locInMemory;
    if (location_ == locInMemory) {
        // The 32 extra bytes leave room to round pixels_ up to a 32-byte boundary. The check stops
        // size + 32 from overflowing size_t.
        if (uint64_t(size) > uint64_t(SIZE_MAX) - 32) throw std::bad_alloc();
        // Zero-filled at every size: contents are undefined by contract, zeros make them repeatable.
        block_ = static_cast<uint8_t*>(std::calloc(1, size_t(size) + 32));
        if (!block_) throw std::bad_alloc();
        // Rounds up to the next multiple of 32; for example, a block at ...1008 gives pixels at
        // ...1020.
        uintptr_t a = (reinterpret_cast<uintptr_t>(block_) + 31) & ~uintptr_t(31);
        pixels_ = reinterpret_cast<uint8_t*>(a);
    }
}

// format_, location_ and the threshold survive. With freeAlpha false, Allocate can keep the alpha
// child and resize it.
void TImgBitmap::FreeImage(bool freeAlpha) {
    FreeStorage();
    palette_.clear();
    paletteLength_ = 0;
    width_ = height_ = bitCount_ = channelCount_ = rowLength_ = 0;
    full_ = false;
    if (freeAlpha) alpha_.reset();
}

void TImgBitmap::Allocate(int width, int height, TPixelFormat format) {
    // With the same size and format and no forced rebuild, the existing pixels are kept untouched.
    // forceAllocate_ makes the next call rebuild even when the shape is equal.
    if (!forceAllocate_ && width == width_ && height == height_ && format == format_) return;
    FreeImage(false);
    width_ = width;
    height_ = height;
    format_ = format;
    forceAllocate_ = false;
    full_ = false;
    const int bits = FormatBitCount(format);
    // A non-positive size or a format without bits keeps the requested width, height and format
    // but has no storage.
    if (width <= 0 || height <= 0 || bits == 0) {
        alpha_.reset();  // nothing left for it to describe
        return;
    }
    const int64_t rowLen = RowLengthFor(width, bits);
    // rowLength_ is an int, so a row length that does not fit in an int empties the image,
    // including its alpha, and throws.
    if (rowLen > INT_MAX) {
        FreeImage(false);
        alpha_.reset();
        throw Error("Image too large: " + std::to_string(width) + " x " + std::to_string(height) + " " +
                    FormatName(format) + " rows cannot be represented");
    }
    // A px8p image always starts with 256 value-initialized entries.
    if (format == px8p) {
        palette_.assign(256, TRGB{});
        paletteLength_ = 256;
    }
    bitCount_ = bits;
    channelCount_ = FormatChannelCount(format);
    rowLength_ = int(rowLen);
    // The product is computed in 64 bits, so a large image cannot wrap before it is compared with
    // the threshold.
    const int64_t size = rowLen * int64_t(height);
    try {
        CreateStorage(size);
    } catch (...) {
        FreeImage(true);
        throw;
    }
    // An alpha channel kept across a reallocation must keep describing every pixel.
    if (alpha_ && (alpha_->width_ != width || alpha_->height_ != height)) {
        // The resized alpha is refilled as opaque. It is not cropped or padded.
        alpha_->Allocate(width, height, px8g);
        alpha_->Fill(255);
    }
}

// Copies raw bytes of the overlapping top-left area without any format conversion, so callers pair
// it with equal formats.
void TImgBitmap::CopyRowsFrom(const TImgBitmap& src) {
    if (IsEmpty() || src.IsEmpty()) return;
    const int rows = std::min(height_, src.height_);
    const size_t len = size_t(std::min(rowLength_, src.rowLength_));
    const bool sameShape = rowLength_ == src.rowLength_ && height_ == src.height_;
    // Storage of the same kind on both sides keeps the same memory order. RowPtr(height_ - 1) is
    // the lowest address of heap storage, so one memcpy covers every row.
    if (sameShape && (fd_ >= 0) == (src.fd_ >= 0)) {
        // Same row order on both sides: one block copy.
        std::memcpy(fd_ >= 0 ? pixels_ : RowPtr(height_ - 1), src.fd_ >= 0 ? src.pixels_ : src.RowPtr(height_ - 1),
                    size_t(rowLength_) * size_t(height_));
        return;
    }
    // Otherwise copies row by row, using the shorter row length and the smaller height.
    for (int y = 0; y < rows; ++y) std::memcpy(RowPtr(y), src.RowPtr(y), len);
}

// Does nothing unless this image already has a palette. Copies as many entries as both palettes
// hold.
void TImgBitmap::CopyPaletteFrom(const TImgBitmap& src) {
    if (palette_.empty()) return;
    const size_t n = std::min(palette_.size(), src.palette_.size());
    std::copy(src.palette_.begin(), src.palette_.begin() + ptrdiff_t(n), palette_.begin());
    // A shorter palette of the source (set by a reader) stays as short in the copy.
    if (!src.palette_.empty()) paletteLength_ = std::min(src.paletteLength_, int(palette_.size()));
}

// The new child has no pixels yet; the caller allocates them. It inherits the storage location and
// threshold, and it replaces any existing alpha.
TImgBitmap* TImgBitmap::NewAlphaFor() {
    auto a = std::make_unique<TImgBitmap>();
    a->isAlpha_ = true;
    a->location_ = location_ == locTBitmap ? locInMemory : location_;
    a->memoryThreshold_ = memoryThreshold_;
    alpha_ = std::move(a);
    return alpha_.get();
}

// forceAllocate_ is set first so the Allocate below rebuilds storage whatever the current shape.
// Assigning to itself returns with the flag still set.
void TImgBitmap::Assign(const TImgBitmap& source) {
    forceAllocate_ = true;
    if (&source == this) return;
    // Assigning our own alpha channel: keep it alive while this image is freed and rebuilt.
    std::unique_ptr<TImgBitmap> keep;
    if (&source == alpha_.get()) keep = std::move(alpha_);
    FreeImage(true);
    Allocate(source.width_, source.height_, source.format_);
    full_ = source.full_;
    CopyRowsFrom(source);
    // An alpha image never carries its own alpha. Otherwise the source's alpha is deep-copied, or
    // this image's alpha is dropped.
    if (!isAlpha_) {
        if (source.alpha_) {
            NewAlphaFor()->Assign(*source.alpha_);
        } else {
            alpha_.reset();
        }
    }
    // The copy keeps the palette length its allocation gave it: the entries are all copied, and a
    // shorter length set by a reader on the source is the source's own business.
    const int allocatedLength = paletteLength_;
    CopyPaletteFrom(source);
    paletteLength_ = allocatedLength;
    forceAllocate_ = true;  // a copy is never reused as is by the next Allocate
}

// Copies pixels and palette but keeps this image's alpha, which Allocate resizes to opaque if the
// size changes. An empty source is ignored. Unlike Assign, the palette length follows the source's
// shorter length.
void TImgBitmap::AssignImage(const TImgBitmap& source) {
    if (source.IsEmpty() || &source == this) return;
    forceAllocate_ = true;
    FreeImage(false);
    Allocate(source.width_, source.height_, source.format_);
    CopyRowsFrom(source);
    CopyPaletteFrom(source);
    full_ = false;
    forceAllocate_ = true;
}

// Hands over storage ownership and all state, and frees the target's previous contents first.
// Afterwards this image is empty with format pxNone. It keeps location_, isAlpha_ and the
// threshold, so a following Allocate applies the same storage rules.
void TImgBitmap::TransferTo(TImgBitmap& target) {
    if (&target == this) return;
    target.FreeImage(true);
    target.width_ = width_;
    target.height_ = height_;
    target.bitCount_ = bitCount_;
    target.channelCount_ = channelCount_;
    target.rowLength_ = rowLength_;
    target.format_ = format_;
    target.location_ = location_;
    target.isAlpha_ = isAlpha_;
    target.full_ = full_;
    target.forceAllocate_ = forceAllocate_;
    target.access_ = access_;
    target.memoryThreshold_ = memoryThreshold_;
    target.paletteSizeForReduction_ = paletteSizeForReduction_;
    target.layerIndex_ = layerIndex_;
    target.palette_ = std::move(palette_);
    target.paletteLength_ = paletteLength_;
    target.alpha_ = std::move(alpha_);
    target.block_ = block_;
    target.pixels_ = pixels_;
    target.fd_ = fd_;
    target.mapSize_ = mapSize_;
    target.tempName_ = std::move(tempName_);

    block_ = pixels_ = nullptr;
    fd_ = -1;
    mapSize_ = 0;
    tempName_.clear();
    palette_.clear();
    paletteLength_ = 0;
    alpha_.reset();
    width_ = height_ = bitCount_ = channelCount_ = rowLength_ = 0;
    format_ = pxNone;
    full_ = false;
    forceAllocate_ = true;
}

// Rebuilds the storage through the new location. CreateStorage can still override that choice by
// size: a locTempFile request for an image below the threshold lands in memory. The alpha child
// comes back unchanged and keeps its own location.
void TImgBitmap::SetLocation(TLocation loc) {
    if (loc == locTBitmap) loc = locInMemory;
    if (loc == location_) return;
    forceAllocate_ = true;
    TImgBitmap tmp;
    TransferTo(tmp);
    location_ = loc;
    Allocate(tmp.width_, tmp.height_, tmp.format_);
    CopyRowsFrom(tmp);
    CopyPaletteFrom(tmp);
    full_ = tmp.full_;
    isAlpha_ = tmp.isAlpha_;
    alpha_ = std::move(tmp.alpha_);
    forceAllocate_ = true;
}

// Converts from the moved-aside copy, which ConvertPixels may alter because it is discarded
// afterwards. An image that had pxNone or no pixels just takes the new format. The alpha child is
// kept.
void TImgBitmap::SetPixelFormat(TPixelFormat format) {
    if (format == format_) return;
    TImgBitmap t;
    TransferTo(t);
    Allocate(t.width_, t.height_, format);
    if (t.format_ != pxNone && !t.IsEmpty() && !IsEmpty()) ConvertPixels(t, *this);
    isAlpha_ = t.isAlpha_;
    alpha_ = std::move(t.alpha_);
}

// The alpha child is resized the same way first, so both images keep their top-left content.
void TImgBitmap::SetWidth(int w) {
    if (w == width_) return;
    if (alpha_) alpha_->SetWidth(w);
    ChangeSize(w, height_);
}

void TImgBitmap::SetHeight(int h) {
    if (h == height_) return;
    if (alpha_) alpha_->SetHeight(h);
    ChangeSize(width_, h);
}

// One dimension changes; the content stays at the top left (or only the stored size changes while the
// image has no pixels).
void TImgBitmap::ChangeSize(int w, int h) {
    // Rebuilds only when a format is set and the dimension that is not changing is positive.
    // Example: SetWidth(50) on a 0x100 image tests height_ (100) and allocates a zeroed 50x100
    // image. Otherwise only the stored numbers change.
    if (format_ != pxNone && (w == width_ ? width_ : height_) > 0) {
        TImgBitmap tmp;
        TransferTo(tmp);
        Allocate(w, h, tmp.format_);
        CopyRowsFrom(tmp);
        CopyPaletteFrom(tmp);
        isAlpha_ = tmp.isAlpha_;
        alpha_ = std::move(tmp.alpha_);
        // Any newly added area is zero-filled, so full_ no longer holds.
        full_ = false;
    } else {
        width_ = w;
        height_ = h;
    }
}

// ---------------------------------------------------------------- palette

TRGB TImgBitmap::PaletteEntry(int index) const {
    // An index outside 0..paletteLength_-1 gives a value-initialized colour rather than failing,
    // even though the vector holds 256 entries.
    if (index < 0 || index >= paletteLength_ || size_t(index) >= palette_.size()) return TRGB{};
    return palette_[size_t(index)];
}

void TImgBitmap::SetPaletteEntry(int index, TRGB c) {
    if (index < 0 || index >= paletteLength_ || size_t(index) >= palette_.size()) return;
    palette_[size_t(index)] = c;
}

// Clamps the length to 0..256 and grows storage to 256 entries, so entry access within the length
// stays in bounds. Shrinking keeps the stored entries.
void TImgBitmap::SetPaletteLength(int n) {
    n = std::clamp(n, 0, 256);
    if (palette_.size() < 256) palette_.resize(256);
    paletteLength_ = n;
}

// ---------------------------------------------------------------- per-pixel access

uint8_t TImgBitmap::GetByte(int x, int y) const { return RowPtr(y)[x]; }

void TImgBitmap::SetByte(int x, int y, uint8_t v) {
    // A write below the maximum clears full_. Writing the maximum never sets it; only Fill,
    // CopyFromMask and RecomputeFull do.
    if (v != 255) full_ = false;
    RowPtr(y)[x] = v;
}

uint16_t TImgBitmap::GetWord(int x, int y) const { return LoadU16(RowPtr(y) + size_t(x) * 2); }

void TImgBitmap::SetWord(int x, int y, uint16_t v) {
    if (v != 65535) full_ = false;
    StoreU16(RowPtr(y) + size_t(x) * 2, v);
}

float TImgBitmap::GetFloat(int x, int y) const {
    float v;
    std::memcpy(&v, RowPtr(y) + size_t(x) * 4, 4);
    return v;
}

void TImgBitmap::SetFloat(int x, int y, float v) {
    // NaN also clears full_, because it fails the >= test.
    if (!(v >= 1.0f)) full_ = false;
    std::memcpy(RowPtr(y) + size_t(x) * 4, &v, 4);
}

uint32_t TImgBitmap::GetDWord(int x, int y) const {
    uint32_t v;
    std::memcpy(&v, RowPtr(y) + size_t(x) * 4, 4);
    return v;
}

// Leaves full_ unchanged.
void TImgBitmap::SetDWord(int x, int y, uint32_t v) { std::memcpy(RowPtr(y) + size_t(x) * 4, &v, 4); }

// 24-bit pixels are stored blue, green, red. SetRGB writes c.b first, and the readers build TRGB
// from the bytes in stored order.
TRGB TImgBitmap::GetRGB(int x, int y) const {
    const uint8_t* p = RowPtr(y) + size_t(x) * 3;
    return TRGB{p[0], p[1], p[2]};
}

void TImgBitmap::SetRGB(int x, int y, TRGB c) {
    uint8_t* p = RowPtr(y) + size_t(x) * 3;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
}

// 48-bit pixels are three little-endian words, red first, which is the reverse of the 24-bit byte
// order.
TRGB48 TImgBitmap::GetRGB48(int x, int y) const {
    const uint8_t* p = RowPtr(y) + size_t(x) * 6;
    return TRGB48{LoadU16(p), LoadU16(p + 2), LoadU16(p + 4)};
}

void TImgBitmap::SetRGB48(int x, int y, TRGB48 c) {
    if (c.r != 65535 || c.g != 65535 || c.b != 65535) full_ = false;
    uint8_t* p = RowPtr(y) + size_t(x) * 6;
    StoreU16(p, c.r);
    StoreU16(p + 2, c.g);
    StoreU16(p + 4, c.b);
}

// Bits are read MSB first: pixel 0 is bit 7 of byte 0.
bool TImgBitmap::GetBit(int x, int y) const { return (RowPtr(y)[x >> 3] >> (7 - (x & 7))) & 1; }

void TImgBitmap::SetBit(int x, int y, bool v) {
    if (!v) full_ = false;
    uint8_t& b = RowPtr(y)[x >> 3];
    const uint8_t m = uint8_t(0x80 >> (x & 7));
    b = v ? (b | m) : (b & ~m);
}

TRGB TImgBitmap::GetPixelColor(int x, int y) const {
    // An empty image or a coordinate out of range gives a value-initialized colour.
    if (IsEmpty() || x < 0 || y < 0 || x >= width_ || y >= height_) return TRGB{};
    const uint8_t* row = RowPtr(y);
    switch (format_) {
        case px1g: {
            uint8_t v = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
            return TRGB{v, v, v};
        }
        case px8p: return PaletteEntry(row[x]);
        case px8g: return TRGB{row[x], row[x], row[x]};
        case px16g: {
            // Uses the high byte, so 0x12FF reads as 0x12.
            uint8_t v = row[size_t(x) * 2 + 1];
            return TRGB{v, v, v};
        }
        case px24RGB: return TRGB{row[size_t(x) * 3], row[size_t(x) * 3 + 1], row[size_t(x) * 3 + 2]};
        case px32f: {
            float f;
            std::memcpy(&f, row + size_t(x) * 4, 4);
            const uint8_t v = FloatToByte(f);
            return TRGB{v, v, v};
        }
        case pxCMYK: return CMYKToRGB(row + size_t(x) * 4);
        case pxRGB48: {
            const uint8_t* p = row + size_t(x) * 6;
            // Takes the high byte of each word, b then g then r, to match the 24-bit order.
            return TRGB{p[5], p[3], p[1]};
        }
        case pxCIELab: return LabToRGB(row + size_t(x) * 3);
        default: return TRGB{};
    }
}

// out must hold width_ entries. The common formats have fast paths; the rest go pixel by pixel
// through GetPixelColor.
void TImgBitmap::RowToRGB(int y, TRGB* out) const {
    const uint8_t* row = RowPtr(y);
    const int w = width_;
    switch (format_) {
        case px1g:
            for (int x = 0; x < w; ++x) {
                uint8_t v = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
                out[x] = TRGB{v, v, v};
            }
            break;
        case px8p:
            for (int x = 0; x < w; ++x) out[x] = PaletteEntry(row[x]);
            break;
        case px8g:
            for (int x = 0; x < w; ++x) out[x] = TRGB{row[x], row[x], row[x]};
            break;
        // This memcpy relies on TRGB being three packed bytes in the stored order.
        case px24RGB: std::memcpy(out, row, size_t(w) * 3); break;
        default:
            for (int x = 0; x < w; ++x) out[x] = GetPixelColor(x, y);
            break;
    }
}

// ---------------------------------------------------------------- alpha

TImgBitmap* TImgBitmap::AlphaChannel() {
    // An alpha image returns null, so alpha children never nest. A missing alpha is created as
    // opaque px8g at the image's size.
    if (isAlpha_) return nullptr;
    if (!alpha_) {
        TImgBitmap* a = NewAlphaFor();
        a->Allocate(width_, height_, px8g);
        a->Fill(255);
    }
    return alpha_.get();
}

// Null removes the alpha. A non-null channel must match the image's size and be px8g unless it is
// empty. It is then marked as alpha and stripped of any alpha of its own. The call is ignored on
// an alpha image.
void TImgBitmap::ReplaceAlphaChannel(std::unique_ptr<TImgBitmap> alpha) {
    if (isAlpha_) return;
    if (alpha && (alpha->width_ != width_ || alpha->height_ != height_ ||
                  (!alpha->IsEmpty() && alpha->format_ != px8g)))
        throw Error("ReplaceAlphaChannel: the alpha channel must be px8g of the image's size");
    alpha_ = std::move(alpha);
    if (alpha_) {
        alpha_->isAlpha_ = true;
        alpha_->alpha_.reset();
    }
}

// A null mask leaves the current alpha as it is.
void TImgBitmap::SetAlphaFromMask(const TImgMask* mask) {
    if (!mask) return;
    auto alpha = std::make_unique<TImgBitmap>();
    alpha->SetIsAlphaChannel(true);
    alpha->SetMemoryThreshold(memoryThreshold_);
    alpha->CopyFromMask(mask);
    ReplaceAlphaChannel(std::move(alpha));
}

// Blending happens only for a px24RGB image with a px8g alpha of the same size; every other case
// just drops the alpha. a*1024 >> 18 works out to a/256. Example: pixel 200 over background 100
// with alpha 128 gives 100 + (100*131072 >> 18) = 150.
void TImgBitmap::RemoveAlphaChannel(bool merge, TColor background) {
    if (isAlpha_ || !alpha_) return;
    if (merge && format_ == px24RGB && !IsEmpty() && alpha_->format_ == px8g && alpha_->width_ == width_ &&
        alpha_->height_ == height_) {
        const TRGB bg = ColorToRGB(background);
        const int bgc[3] = {bg.b, bg.g, bg.r};
        for (int y = 0; y < height_; ++y) {
            uint8_t* p = RowPtr(y);
            const uint8_t* a = alpha_->RowPtr(y);
            for (int x = 0; x < width_; ++x) {
                const int32_t a1024 = int32_t(a[x]) * 1024;
                for (int c = 0; c < 3; ++c, ++p) {
                    const int32_t d = int32_t(*p) - bgc[c];
                    *p = uint8_t(bgc[c] + ((d * a1024) >> 18));
                }
            }
        }
    }
    alpha_.reset();
}

// Reading from an image without alpha first creates an opaque one.
uint8_t TImgBitmap::GetAlpha(int x, int y) {
    if (isAlpha_) return GetByte(x, y);
    return AlphaChannel()->GetByte(x, y);
}

void TImgBitmap::SetAlpha(int x, int y, uint8_t v) {
    // An alpha image writes its own bytes.
    TImgBitmap* a = isAlpha_ ? this : AlphaChannel();
    a->SetByte(x, y, v);
    if (v != 255) {
        a->full_ = false;
        full_ = false;
    }
}

// A null mask fills the existing pixels opaque without reshaping them. Only 1- and 8-bit masks are
// accepted; others leave the image unchanged. full_ is taken from the mask, not recomputed.
void TImgBitmap::CopyFromMask(const TImgMask* mask) {
    if (!mask) {
        Fill(255);
        return;
    }
    if (mask->Bits() != 1 && mask->Bits() != 8) return;
    forceAllocate_ = true;
    Allocate(mask->Width(), mask->Height(), mask->Bits() == 1 ? px1g : px8g);
    if (!IsEmpty()) {
        const size_t len = size_t(std::min(rowLength_, mask->RowLength()));
        for (int y = 0; y < height_; ++y) std::memcpy(RowPtr(y), mask->RowAddress(y), len);
    }
    full_ = mask->Full();
}

// ---------------------------------------------------------------- fills and copies

void TImgBitmap::FillRect(int x1, int y1, int x2, int y2, double value) {
    // Corners are inclusive and clipped to the image. px8p writes value as the index. Colour
    // formats treat value as a TColor that passes through ColorToRGB. px16g clamps, so 70000 gives
    // 65535.
    if (IsEmpty()) return;
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, width_ - 1);
    y2 = std::min(y2, height_ - 1);
    if (x1 > x2 || y1 > y2) return;
    const size_t n = size_t(x2 - x1 + 1);
    uint8_t pix[6] = {};
    int bpp = 0;
    bool isMax = false;
    switch (format_) {
        case px1g: {
            const bool v = value != 0;
            for (int y = y1; y <= y2; ++y) SetBits(RowPtr(y), x1, x2, v);
            if (!v) full_ = false;
            return;
        }
        case px8p:
        case px8g: {
            const uint8_t v = ClampByte(value);
            for (int y = y1; y <= y2; ++y) std::memset(RowPtr(y) + x1, v, n);
            if (v != 255) full_ = false;
            return;
        }
        case px16g: {
            uint16_t v = ClampWord(value);
            StoreU16(pix, v);
            bpp = 2;
            isMax = v == 65535;
            break;
        }
        case px32f: {
            float f = float(value);
            std::memcpy(pix, &f, 4);
            bpp = 4;
            isMax = f >= 1.0f;
            break;
        }
        case px24RGB:
        case pxCMYK:
        case pxRGB48:
        case pxCIELab: {
            const TColor c = ColorOfValue(value);
            const TRGB rgb = ColorToRGB(c);
            isMax = c == 0xFFFFFF;
            if (format_ == px24RGB) {
                pix[0] = rgb.b, pix[1] = rgb.g, pix[2] = rgb.r;
                bpp = 3;
            } else if (format_ == pxCMYK) {
                RGBToCMYK(rgb, pix);
                bpp = 4;
            } else if (format_ == pxRGB48) {
                // Multiplying by 257 spreads 8 bits over 16: 0xAB gives 0xABAB and 255 gives
                // 65535.
                StoreU16(pix, uint16_t(rgb.r * 257));
                StoreU16(pix + 2, uint16_t(rgb.g * 257));
                StoreU16(pix + 4, uint16_t(rgb.b * 257));
                bpp = 6;
            } else {
                RGBToLab(rgb, pix);
                bpp = 3;
            }
            break;
        }
        default: return;
    }
    for (int y = y1; y <= y2; ++y) {
        uint8_t* p = RowPtr(y) + size_t(x1) * size_t(bpp);
        for (size_t i = 0; i < n; ++i, p += bpp) std::memcpy(p, pix, size_t(bpp));
    }
    // FillRect only ever clears full_. Fill decides whether the image is full.
    if (!isMax) full_ = false;
}

// The whole image now holds the value, so full_ is recomputed from it. For px8p, full means index
// 255.
void TImgBitmap::Fill(double value) {
    if (IsEmpty()) return;
    FillRect(0, 0, width_ - 1, height_ - 1, value);
    switch (format_) {
        case px1g: full_ = value != 0; break;
        case px8p:
        case px8g: full_ = ClampByte(value) == 255; break;
        case px16g: full_ = ClampWord(value) == 65535; break;
        case px32f: full_ = float(value) >= 1.0f; break;
        default: full_ = ColorOfValue(value) == 0xFFFFFF; break;
    }
}

// A negative dx or dy moves the source start right or down and shrinks the size. Example: dx=-3,
// sx=10, w=20 gives x0=0, sx0=13 and w0=17, before clipping to both images. Only 1-bit to 1-bit,
// 1-bit to px24RGB and same-format copies of at least 8 bits do anything.
void TImgBitmap::CopyRectTo(TImgBitmap& dest, int sx, int sy, int dx, int dy, int w, int h) const {
    if (IsEmpty() || dest.IsEmpty()) return;
    const int x0 = std::min(std::max(dx, 0), dest.width_ - 1);
    const int y0 = std::min(std::max(dy, 0), dest.height_ - 1);
    const int sx0 = int(std::min<int64_t>(std::max<int64_t>(int64_t(sx) - std::min(dx, 0), 0), width_ - 1));
    const int sy0 = int(std::min<int64_t>(std::max<int64_t>(int64_t(sy) - std::min(dy, 0), 0), height_ - 1));
    int64_t w0 = int64_t(w) + std::min(dx, 0);
    int64_t h0 = int64_t(h) + std::min(dy, 0);
    w0 = std::min<int64_t>({w0, width_ - sx0, dest.width_ - x0});
    h0 = std::min<int64_t>({h0, height_ - sy0, dest.height_ - y0});
    if (w0 <= 0 || h0 <= 0) return;
    const int cw = int(w0), ch = int(h0);
    if (format_ == px1g && dest.format_ == px1g) {
        for (int y = 0; y < ch; ++y) {
            const uint8_t* s = RowPtr(sy0 + y);
            uint8_t* d = dest.RowPtr(y0 + y);
            for (int x = 0; x < cw; ++x) {
                const int a = sx0 + x, b = x0 + x;
                const bool v = (s[a >> 3] >> (7 - (a & 7))) & 1;
                const uint8_t m = uint8_t(0x80 >> (b & 7));
                d[b >> 3] = v ? (d[b >> 3] | m) : (d[b >> 3] & ~m);
            }
        }
    } else if (format_ == px1g && dest.format_ == px24RGB) {
        for (int y = 0; y < ch; ++y) {
            const uint8_t* s = RowPtr(sy0 + y);
            uint8_t* d = dest.RowPtr(y0 + y) + size_t(x0) * 3;
            for (int x = 0; x < cw; ++x, d += 3) {
                const int a = sx0 + x;
                const uint8_t v = ((s[a >> 3] >> (7 - (a & 7))) & 1) ? 255 : 0;
                d[0] = d[1] = d[2] = v;
            }
        }
    } else if (format_ == dest.format_ && bitCount_ >= 8) {
        // Bytes per pixel come from the bit count; for example, RGB48 gives 48/8 = 6. memmove
        // allows an overlapping copy within one image.
        const size_t bpp = size_t(bitCount_ / 8);
        for (int y = 0; y < ch; ++y)
            std::memmove(dest.RowPtr(y0 + y) + size_t(x0) * bpp, RowPtr(sy0 + y) + size_t(sx0) * bpp,
                         size_t(cw) * bpp);
    }
}

// The block is copied to a temporary before its area is filled, so overlapping moves work. Parts
// that fall outside the image are clipped.
void TImgBitmap::MoveBlock(int bx, int by, int bw, int bh, int nx, int ny, double fill) {
    if (bw <= 0 || bh <= 0 || IsEmpty()) return;
    TImgBitmap tmp;
    tmp.Allocate(bw, bh, format_);
    CopyRectTo(tmp, bx, by, 0, 0, bw, bh);
    FillRect(bx, by, bx + bw - 1, by + bh - 1, fill);
    tmp.CopyRectTo(*this, 0, 0, nx, ny, bw, bh);
}

// Align 0 keeps content at the origin. Align 1 shifts it by half the size difference and align 2
// by the whole difference. When shrinking, the kept band moves to the origin before cropping; for
// example, 100 to 60 with hAlign 1 moves x=20..79 to 0. When growing 100 to 160 with hAlign 1, the
// content moves to x=30 and MoveBlock fills x=0..29.
void TImgBitmap::ResizeCanvas(int nw, int nh, double fill, int hAlign, int vAlign) {
    const int w = width_, h = height_;
    const bool had = !IsEmpty();
    if (had && nw < w && (hAlign == 1 || hAlign == 2))
        MoveBlock(hAlign == 1 ? (w - nw) / 2 : w - nw, 0, nw, h, 0, 0, fill);
    if (had && nh < h && (vAlign == 1 || vAlign == 2))
        MoveBlock(0, vAlign == 1 ? (h - nh) / 2 : h - nh, w, nh, 0, 0, fill);
    SetWidth(nw);
    SetHeight(nh);
    if (IsEmpty()) return;
    // An image that had no pixels is simply filled completely.
    if (!had) {
        Fill(fill);
        return;
    }
    if (nw > w) {
        FillRect(w, 0, nw - 1, nh - 1, fill);
        if (hAlign == 1 || hAlign == 2)
            MoveBlock(0, 0, w, std::min(h, nh), hAlign == 1 ? (nw - w) / 2 : nw - w, 0, fill);
    }
    if (nh > h) {
        FillRect(0, h, nw - 1, nh - 1, fill);
        if (vAlign == 1 || vAlign == 2) MoveBlock(0, 0, nw, h, 0, vAlign == 1 ? (nh - h) / 2 : nh - h, fill);
    }
}

// background is turned into a fill value for the format: any nonzero value gives 1 for px1g, the
// low byte for px8p and px8g, and the low byte divided by 255 for px32f.
void TImgBitmap::Resize(int newWidth, int newHeight, TColor background, int alphaFill, int hAlign, int vAlign) {
    double fill;
    switch (format_) {
        case px1g: fill = background != 0 ? 1 : 0; break;
        case px8p:
        case px8g: fill = background & 0xFF; break;
        case px16g: fill = background & 0xFFFF; break;
        case px32f: fill = double(background & 0xFF) / 255.0; break;
        default: fill = background & 0xFFFFFF; break;
    }
    // The alpha is detached so SetWidth and SetHeight inside ResizeCanvas leave it alone. It then
    // gets the same moves with its own clamped fill.
    std::unique_ptr<TImgBitmap> alpha = std::move(alpha_);
    ResizeCanvas(newWidth, newHeight, fill, hAlign, vAlign);
    if (alpha) {
        alpha->ResizeCanvas(newWidth, newHeight, std::clamp(alphaFill, 0, 255), hAlign, vAlign);
        alpha_ = std::move(alpha);
    }
}

namespace {

// Cuts the destination rectangle to a destW x destH container and the source rectangle by the same share;
// false when nothing of either is left.
bool CutToDestination(TRect& dr, TRect& sr, int destW, int destH) {
    // The original sizes are captured first, so all four cuts use the same proportions. Example:
    // dr.left=-10 with dr width 100 and sr width 50 moves sr.left right by 10*50/100 = 5.
    const int64_t dw0 = dr.Width(), dh0 = dr.Height(), sw0 = sr.Width(), sh0 = sr.Height();
    if (dr.left < 0) {
        sr.left += int((-int64_t(dr.left)) * sw0 / dw0);
        dr.left = 0;
    }
    if (dr.top < 0) {
        sr.top += int((-int64_t(dr.top)) * sh0 / dh0);
        dr.top = 0;
    }
    if (dr.right > destW) {
        sr.right -= int((int64_t(dr.right) - destW) * sw0 / dw0);
        dr.right = destW;
    }
    if (dr.bottom > destH) {
        sr.bottom -= int((int64_t(dr.bottom) - destH) * sh0 / dh0);
        dr.bottom = destH;
    }
    return dr.Width() > 0 && dr.Height() > 0 && sr.Width() > 0 && sr.Height() > 0;
}

}  // namespace

void TImgBitmap::DrawTo(TImgBitmap& dest, TRect dr, TRect sr, int filter, int opacity, bool useAlpha) const {
    // Only a px24RGB destination is drawn into. access_ is set to accRead for the call, and the
    // Restore guard puts it back on every return path.
    if (dest.format_ != px24RGB || dest.IsEmpty() || IsEmpty()) return;
    const uint8_t savedAccess = access_;
    const_cast<TImgBitmap*>(this)->access_ = accRead;
    struct Restore {
        TImgBitmap* b;
        uint8_t a;
        ~Restore() { b->access_ = a; }
    } restore{const_cast<TImgBitmap*>(this), savedAccess};

    if (dr.Width() <= 0 || dr.Height() <= 0 || sr.Width() <= 0 || sr.Height() <= 0) return;
    // A destination rectangle that lies entirely outside the destination draws nothing.
    if (dr.right <= 0 || dr.bottom <= 0 || dr.left >= dest.width_ || dr.top >= dest.height_) return;
    opacity = std::clamp(opacity, 0, 255);
    if (!CutToDestination(dr, sr, dest.width_, dest.height_)) return;

    const bool scales = dr.Width() != sr.Width() || dr.Height() != sr.Height();
    // The filtered path needs a scaling draw, a nonzero filter, a px1g or px24RGB source and a
    // hook.
    if (scales && filter != 0 && (format_ == px1g || format_ == px24RGB) && ResampleHook)
        DrawResampledTo(dest, dr, sr, filter, opacity, useAlpha);
    else
        DrawMappedTo(dest, dr, sr, opacity, useAlpha);
}

// The source area and its alpha are cut into part, and the hook scales part into a px24RGB image
// of the destination size. That image is then drawn 1:1 with filter 0, so this never recurses into
// resampling. If the hook leaves a different size, nothing is drawn.
void TImgBitmap::DrawResampledTo(TImgBitmap& dest, const TRect& dr, const TRect& sr, int filter, int opacity,
                                 bool useAlpha) const {
    const int dw = dr.Width(), dh = dr.Height(), sw = sr.Width(), sh = sr.Height();
    TImgBitmap part;
    part.Allocate(sw, sh, format_);
    CopyRectTo(part, sr.left, sr.top, 0, 0, sw, sh);
    if (alpha_) {
        TImgBitmap* pa = part.AlphaChannel();
        alpha_->CopyRectTo(*pa, sr.left, sr.top, 0, 0, sw, sh);
        pa->full_ = alpha_->full_;
    }
    TImgBitmap scaled;
    scaled.Allocate(dw, dh, px24RGB);
    ResampleHook(part, scaled, filter);
    if (scaled.width_ == dw && scaled.height_ == dh) scaled.DrawTo(dest, dr, TRect{0, 0, dw, dh}, 0, opacity, useAlpha);
}

// Nearest-neighbour mapping: destination column x takes source column sr.left + x*sw/dw. With
// sw=50 and dw=100, columns 0 and 1 take sr.left, and 2 and 3 take sr.left+1. A source row is
// converted once and reused while consecutive output rows map to it.
void TImgBitmap::DrawMappedTo(TImgBitmap& dest, const TRect& dr, const TRect& sr, int opacity, bool useAlpha) const {
    const int dw = dr.Width(), dh = dr.Height(), sw = sr.Width(), sh = sr.Height();
    const TImgBitmap* a = alpha_.get();
    // Alpha counts only when it is requested, not known full, px8g and of the image's size. The
    // weight is then the smaller of opacity and alpha.
    const bool alphaCounts = useAlpha && a && !a->full_ && a->format_ == px8g && a->width_ == width_ &&
                             a->height_ == height_;
    const bool blend = alphaCounts || opacity < 255;

    std::vector<int> cols(static_cast<size_t>(dw));
    for (int x = 0; x < dw; ++x)
        cols[size_t(x)] = std::clamp(int(sr.left + int64_t(x) * sw / dw), 0, width_ - 1);
    std::vector<TRGB> srow(static_cast<size_t>(width_));
    int cached = -1;
    for (int y = 0; y < dh; ++y) {
        const int sy = std::clamp(int(sr.top + int64_t(y) * sh / dh), 0, height_ - 1);
        if (sy != cached) {
            RowToRGB(sy, srow.data());
            cached = sy;
        }
        const uint8_t* arow = alphaCounts ? a->RowPtr(sy) : nullptr;
        uint8_t* d = dest.RowPtr(dr.top + y) + size_t(dr.left) * 3;
        for (int x = 0; x < dw; ++x, d += 3) {
            const TRGB s = srow[size_t(cols[size_t(x)])];
            if (!blend) {
                d[0] = s.b, d[1] = s.g, d[2] = s.r;
                continue;
            }
            const int t = alphaCounts ? std::min(opacity, int(arow[cols[size_t(x)]])) : opacity;
            // Example: d=100, s=200, t=128 gives 100 + (128*100 >> 8) = 150.
            d[0] = uint8_t(d[0] + ((t * (int(s.b) - d[0])) >> 8));
            d[1] = uint8_t(d[1] + ((t * (int(s.g) - d[1])) >> 8));
            d[2] = uint8_t(d[2] + ((t * (int(s.r) - d[2])) >> 8));
        }
    }
}

// ---------------------------------------------------------------- whole-image tests

bool TImgBitmap::IsGrayScale() const {
    // px8p checks the palette entries within the length, and px24RGB checks every pixel. Any other
    // format returns true without looking.
    if (format_ == px8p) {
        for (int i = 0; i < paletteLength_ && size_t(i) < palette_.size(); ++i)
            if (palette_[size_t(i)].r != palette_[size_t(i)].g || palette_[size_t(i)].g != palette_[size_t(i)].b)
                return false;
        return true;
    }
    if (format_ == px24RGB) {
        for (int y = 0; y < height_; ++y) {
            const uint8_t* p = RowPtr(y);
            for (int x = 0; x < width_; ++x, p += 3)
                if (p[0] != p[1] || p[1] != p[2]) return false;
        }
    }
    return true;
}

// The whole-image tests look at pixel bits only: padding bytes are whatever the last writer of the
// row left there, and must not decide the answer.
namespace {
// Example: a px1g row of width 10 has 10 bits, so one whole byte and the top two bits of the next,
// restMask 0xC0. An empty image counts as matching.
bool AllPixelBytes(const TImgBitmap& b, uint8_t want) {
    if (b.IsEmpty()) return true;
    const int64_t bits = int64_t(b.Width()) * b.BitCount();
    const size_t whole = size_t(bits / 8);
    const int rest = int(bits % 8);
    const uint8_t restMask = uint8_t(0xFF << (8 - rest));
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* p = b.Scanline(y);
        for (size_t i = 0; i < whole; ++i)
            if (p[i] != want) return false;
        if (rest && (p[whole] & restMask) != (want & restMask)) return false;
    }
    return true;
}
}  // namespace

bool TImgBitmap::IsAllZero() const { return AllPixelBytes(*this, 0x00); }

// full_ becomes true only when every pixel byte is 0xFF, for example all px1g bits set or every
// px16g value at 65535.
bool TImgBitmap::RecomputeFull() {
    full_ = AllPixelBytes(*this, 0xFF);
    return full_;
}

}  // namespace tvx
