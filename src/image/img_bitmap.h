#pragma once
// The one in-memory image of the engine: pixels in one of ten formats, an optional palette,
// an optional alpha channel (itself a px8g TImgBitmap), stored in memory (bottom-up rows) or in a
// temporary file (top-down rows, mapped with mmap) chosen by size against MemoryThreshold.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace tvx {

class TImgMask;

class TImgBitmap {
public:
    TImgBitmap();
    TImgBitmap(int width, int height, TPixelFormat format);
    ~TImgBitmap();
    TImgBitmap(const TImgBitmap&) = delete;
    TImgBitmap& operator=(const TImgBitmap&) = delete;

    // --- the base interface ---
    // Address of row `row` (0 = top). Valid until the image is freed, reallocated or moved.
    uint8_t* Scanline(int row);
    const uint8_t* Scanline(int row) const;
    int BitCount() const { return bitCount_; }
    int Height() const { return height_; }
    int Width() const { return width_; }
    TPixelFormat PixelFormat() const { return format_; }
    int RowLength() const { return rowLength_; }
    int ChannelCount() const { return channelCount_; }
    // Palette entry; black outside 0..PaletteLength-1.
    TRGB PaletteEntry(int index) const;
    void SetPaletteEntry(int index, TRGB c);  // ignored outside the range
    int PaletteLength() const { return paletteLength_; }
    // Changes the number of valid entries (0..256); room for 256 is kept.
    void SetPaletteLength(int n);
    TRGB* Palette() { return palette_.empty() ? nullptr : palette_.data(); }
    const TRGB* Palette() const { return palette_.empty() ? nullptr : palette_.data(); }
    void Allocate(int width, int height, TPixelFormat format);
    void Assign(const TImgBitmap& source);

    // --- lifetime and storage ---
    void FreeImage(bool freeAlpha = true);
    bool IsEmpty() const { return width_ <= 0 || height_ <= 0 || rowLength_ == 0 || bitCount_ == 0; }
    // Converting setter (pixel format conversions).
    void SetPixelFormat(TPixelFormat format);
    void SetWidth(int w);
    void SetHeight(int h);
    TLocation Location() const { return location_; }
    void SetLocation(TLocation loc);
    int64_t MemoryThreshold() const { return memoryThreshold_; }
    void SetMemoryThreshold(int64_t bytes) { memoryThreshold_ = bytes; }
    uint8_t Access() const { return access_; }
    void SetAccess(uint8_t a) { access_ = a; }
    // Name of the backing temporary file ("" when in memory).
    std::string TempFileName() const;

    // Canvas change; alignment 0 = left/top, 1 = centre, 2 = right/bottom. For one-channel formats
    // the background is taken as a number (px1g: non-zero = white; px8g/px8p: low byte; px16g: low
    // 16 bits; px32f: low byte / 255), so a grey colour 0x00VVVVVV gives grey V in every format.
    void Resize(int newWidth, int newHeight, TColor background, int alphaFill, int hAlign, int vAlign);
    void AssignImage(const TImgBitmap& source);
    void TransferTo(TImgBitmap& target);
    void CopyRectTo(TImgBitmap& dest, int sx, int sy, int dx, int dy, int w, int h) const;
    // Draws into a px24RGB destination. filter is a TResampleFilter value; a filter other than 0
    // with differing sizes resamples through the hook below when one is installed.
    void DrawTo(TImgBitmap& dest, TRect destRect, TRect srcRect, int filter, int opacity, bool useAlpha) const;
    // value: 0/non-zero for px1g, 0..255, 0..65535, 0.0..1.0, or a TColor for colour formats.
    void Fill(double value);
    void FillRect(int x1, int y1, int x2, int y2, double value);

    // --- alpha ---
    TImgBitmap* AlphaChannel();  // created (filled with 255) on first access; null on an alpha channel
    const TImgBitmap* AlphaChannelIfAny() const { return alpha_.get(); }
    bool HasAlphaChannel() const { return alpha_ != nullptr; }
    void RemoveAlphaChannel(bool merge = false, TColor background = 0);
    // Takes ownership of a ready alpha container (px8g of this size), replacing any existing one.
    void ReplaceAlphaChannel(std::unique_ptr<TImgBitmap> alpha);
    uint8_t GetAlpha(int x, int y);
    void SetAlpha(int x, int y, uint8_t v);
    bool IsAlphaChannel() const { return isAlpha_; }
    void SetIsAlphaChannel(bool v) { isAlpha_ = v; }
    bool Full() const { return full_; }
    void SetFull(bool v) { full_ = v; }
    // Container from mask: none -> Fill(255); 1-bit -> px1g copy; 8-bit -> px8g copy; Full from the mask.
    void CopyFromMask(const TImgMask* mask);
    // A reader's transparency mask becomes this image's alpha channel (nothing happens for no mask).
    void SetAlphaFromMask(const TImgMask* mask);

    // --- per-pixel accessors (no range checks beyond debug asserts) ---
    uint8_t GetByte(int x, int y) const;  // px8g value, px8p index
    void SetByte(int x, int y, uint8_t v);
    uint16_t GetWord(int x, int y) const;  // px16g
    void SetWord(int x, int y, uint16_t v);
    float GetFloat(int x, int y) const;  // px32f
    void SetFloat(int x, int y, float v);
    uint32_t GetDWord(int x, int y) const;  // pxCMYK (bytes in memory order)
    void SetDWord(int x, int y, uint32_t v);
    TRGB GetRGB(int x, int y) const;  // px24RGB
    void SetRGB(int x, int y, TRGB c);
    TRGB48 GetRGB48(int x, int y) const;  // pxRGB48
    void SetRGB48(int x, int y, TRGB48 c);
    bool GetBit(int x, int y) const;  // px1g
    void SetBit(int x, int y, bool v);
    // Any format as an 8-bit colour.
    TRGB GetPixelColor(int x, int y) const;

    bool IsGrayScale() const;
    bool IsAllZero() const;
    // Full := every byte of every row (padding included) is 255; returns it.
    bool RecomputeFull();

    bool ForceAllocate() const { return forceAllocate_; }
    int PaletteSizeForReduction() const { return paletteSizeForReduction_; }
    int LayerIndex() const { return layerIndex_; }
    void SetLayerIndex(int v) { layerIndex_ = v; }

    // Process-wide: -1 = automatic (half of MemAvailable, or 32 MiB when unknown).
    static int64_t DefaultMemoryThreshold;
    // Process-wide temporary-folder override; "" = $TMPDIR or /tmp.
    static std::string TempFolderOverride;
    // Resolves DefaultMemoryThreshold as a new container would.
    static int64_t ResolvedDefaultThreshold();
    // Installed by the processing library: resamples src (px1g or px24RGB, with its alpha channel)
    // into dst, which arrives allocated in px24RGB at the wanted size; the hook may reallocate dst
    // in another format at that size and gives it an alpha channel when src has one. DrawTo uses
    // nearest-pixel mapping while this is null.
    static void (*ResampleHook)(TImgBitmap& src, TImgBitmap& dst, int filter);

private:
    void ChangeSize(int w, int h);
    void FreeStorage();
    void CreateStorage(int64_t size);
    bool CreateTempFile(int64_t size);
    uint8_t* RowPtr(int row) const;
    // Copies Min(row lengths) bytes of Min(heights) rows from src (palette and alpha untouched).
    void CopyRowsFrom(const TImgBitmap& src);
    void CopyPaletteFrom(const TImgBitmap& src);
    void ResizeCanvas(int newWidth, int newHeight, double fill, int hAlign, int vAlign);
    void MoveBlock(int bx, int by, int bw, int bh, int nx, int ny, double fill);
    // One source row as 8-bit colours (width entries).
    void RowToRGB(int row, TRGB* out) const;
    TImgBitmap* NewAlphaFor();
    // DrawTo's two ways, on rectangles already cut to both containers: through ResampleHook, or by
    // nearest-pixel mapping with the opacity and the alpha blended in.
    void DrawResampledTo(TImgBitmap& dest, const TRect& dr, const TRect& sr, int filter, int opacity,
                         bool useAlpha) const;
    void DrawMappedTo(TImgBitmap& dest, const TRect& dr, const TRect& sr, int opacity, bool useAlpha) const;

    int width_ = 0, height_ = 0, bitCount_ = 0, channelCount_ = 0, rowLength_ = 0;
    TPixelFormat format_ = pxNone;
    TLocation location_ = locTempFile;
    bool isAlpha_ = false, full_ = false, forceAllocate_ = true;
    uint8_t access_ = accReadWrite;
    int64_t memoryThreshold_ = 0;
    int paletteSizeForReduction_ = 256;
    int layerIndex_ = 0;
    std::vector<TRGB> palette_;
    int paletteLength_ = 0;
    std::unique_ptr<TImgBitmap> alpha_;
    // memory storage
    uint8_t* block_ = nullptr;    // as allocated
    uint8_t* pixels_ = nullptr;   // 32-byte aligned first byte (memory) or map start (file)
    // file storage
    int fd_ = -1;
    size_t mapSize_ = 0;
    std::string tempName_;
};

}  // namespace tvx
