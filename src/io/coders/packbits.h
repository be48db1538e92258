#pragma once
// PackBits run-length code (TIFF compression 32773).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx {

// Decodes from src (srcSize bytes) into dst until dstSize bytes are out or src ends: a header n in 0..127
// copies the next n + 1 bytes, -127..-1 repeats the next byte 1 - n times, -128 is skipped; output past
// dstSize is dropped (the run still consumes its bytes). Returns the bytes written; *consumed gets the
// source bytes used.
size_t PackBitsDecode(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, size_t* consumed);

// Appends the PackBits code of one row (rows are coded separately, as TIFF asks).
void PackBitsEncode(const uint8_t* row, size_t n, std::vector<uint8_t>& out);

}  // namespace tvx
