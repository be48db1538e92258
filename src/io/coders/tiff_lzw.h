#pragma once
// The LZW code of TIFF strips (TIFF 6.0): codes most significant bit first, 9 to 12 bits with the early
// width change, clear 256, end 257. A decoder hands out a strip's bytes row by row; an encoder takes a
// strip in pieces and makes one code stream of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

class TiffLzwDecoder {
public:
    TiffLzwDecoder(const uint8_t* data, size_t size);
    ~TiffLzwDecoder();
    TiffLzwDecoder(const TiffLzwDecoder&) = delete;
    TiffLzwDecoder& operator=(const TiffLzwDecoder&) = delete;

    // Fills out with the next n decoded bytes; returns how many it could (fewer at the end code, at the
    // end of the data or at a corrupt code). Bytes decoded beyond n are kept for the next call.
    size_t Read(uint8_t* out, size_t n);
    // A code referred to an entry that does not exist, or the table overflowed.
    bool Corrupt() const;
    const std::string& Error() const;

private:
    struct State;
    State* state_;
};

class TiffLzwEncoder {
public:
    explicit TiffLzwEncoder(std::vector<uint8_t>& out);
    ~TiffLzwEncoder();
    TiffLzwEncoder(const TiffLzwEncoder&) = delete;
    TiffLzwEncoder& operator=(const TiffLzwEncoder&) = delete;

    // Encodes more bytes of the strip; the string in progress carries over to the next call.
    void Add(const uint8_t* data, size_t n);
    // Writes the pending code and the end code and flushes the bits (once, at the end of the strip).
    void Finish();

private:
    struct State;
    State* state_;
};

// The coder pair the TIFF reader and writer use: the parameter record's hooks start as the process-wide
// pair, which the engine's start-up sets to the built-in coders. A null decoder factory means "no LZW
// decoder" (an LZW page then fails with a reason).
using TTiffLzwDecoderFactory = TiffLzwDecoder* (*)(const uint8_t* data, size_t size);
using TTiffLzwEncoderFactory = TiffLzwEncoder* (*)(std::vector<uint8_t>& out);
TiffLzwDecoder* NewTiffLzwDecoder(const uint8_t* data, size_t size);
TiffLzwEncoder* NewTiffLzwEncoder(std::vector<uint8_t>& out);
void SetTiffSystemHooks(TTiffLzwDecoderFactory decode, TTiffLzwEncoderFactory encode);
TTiffLzwDecoderFactory TiffSystemDecodeHook();
TTiffLzwEncoderFactory TiffSystemEncodeHook();

}  // namespace tvx
