#pragma once
// The fax codes of TIFF pages (ITU-T T.4 and T.6 as TIFF uses them): modified Huffman rows without EOL
// (compression 2), T.4 one- and two-dimensional with EOL codes (compression 3), T.6 (compression 4).
// Rows are 1 bit per pixel, packed most significant bit first, a set bit meaning black.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

enum class FaxCoding : uint8_t {
    ModifiedHuffman,  // TIFF compression 2: each row byte-aligned, no EOL
    T4OneD,           // compression 3, T4Options bit 0 clear
    T4TwoD,           // compression 3, T4Options bit 0 set: a tag bit after each EOL picks 1-D or 2-D
    T6,               // compression 4
};

struct FaxOptions {
    FaxCoding Coding = FaxCoding::T6;
    bool LsbFirst = false;       // fill order 2: the bits of each byte run from the least significant
    bool EolByteAligned = false; // T4Options bit 2: fill bits before each EOL so that it ends on a byte
};

// Decodes the rows of one strip or tile. Each NextRow call fills one row of `width` pixels.
class FaxDecoder {
public:
    FaxDecoder(const uint8_t* data, size_t size, int width, const FaxOptions& options);
    ~FaxDecoder();
    FaxDecoder(const FaxDecoder&) = delete;
    FaxDecoder& operator=(const FaxDecoder&) = delete;

    // Fills row ((width + 7) / 8 bytes). False when the data ended or broke before a whole row (Error()
    // says which; a row cut short is still filled as far as it went, the rest white).
    bool NextRow(uint8_t* row);
    // "" while the data is sound; else why decoding stopped (a code that exists in no table, a run past
    // the row's width, the data ended).
    const std::string& Error() const;
    bool Ended() const;  // the data ended cleanly (RTC/EOFB or no more bytes at a row boundary)

private:
    struct State;
    State* state_;
};

// Encodes height rows of width pixels (rowStride bytes apart) with the coding; T.4 two-dimensional uses
// a K of 4 (a one-dimensional row every fourth row). T.6 ends with EOFB, T.4 with RTC.
std::vector<uint8_t> FaxEncode(const uint8_t* rows, size_t rowStride, int width, int height,
                               const FaxOptions& options);

}  // namespace tvx
