// Feeds arbitrary bytes to the coders of TIFF strips: the fax decoder in every coding (the width taken
// from the first bytes), the LZW decoder and PackBits. Each decoder must stop on its own, without
// reading or writing outside its buffers, and say why it stopped. The same bytes, taken as pixels, must
// come back unchanged through each encoder and its decoder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/coders/fax.h"
#include "io/coders/packbits.h"
#include "io/coders/tiff_lzw.h"

using namespace tvx;

namespace {

constexpr FaxCoding kCodings[] = {FaxCoding::ModifiedHuffman, FaxCoding::T4OneD, FaxCoding::T4TwoD, FaxCoding::T6};

void FaxDecodeAll(const uint8_t* data, size_t size, int width, const FaxOptions& o) {
    FaxDecoder d(data, size, width, o);
    std::vector<uint8_t> row((size_t(width) + 7) / 8);
    // Every row costs at least one bit, so the data bounds the rows; the cap only keeps runs short.
    for (int y = 0; y < 20000; ++y) {
        if (!d.NextRow(row.data())) {
            if (d.Ended() == !d.Error().empty()) std::abort();  // a stop is a clean end or an error
            return;
        }
        if (!d.Error().empty()) std::abort();
    }
}

void FaxRoundTrip(const uint8_t* data, size_t size, int width, const FaxOptions& o) {
    const size_t stride = (size_t(width) + 7) / 8;
    const int height = int(std::min<size_t>(size / stride, 300));
    if (height == 0) return;
    std::vector<uint8_t> rows(data, data + stride * size_t(height));
    const auto code = FaxEncode(rows.data(), stride, width, height, o);
    FaxDecoder d(code.data(), code.size(), width, o);
    std::vector<uint8_t> row(stride);
    const uint8_t lastMask = uint8_t(0xFF << ((8 - width % 8) % 8));
    for (int y = 0; y < height; ++y) {
        if (!d.NextRow(row.data())) std::abort();
        const uint8_t* want = rows.data() + size_t(y) * stride;
        if (std::memcmp(row.data(), want, stride - 1) != 0) std::abort();
        if ((row[stride - 1] & lastMask) != (want[stride - 1] & lastMask)) std::abort();
    }
    if (d.NextRow(row.data()) || !d.Ended() || !d.Error().empty()) std::abort();
}

void LzwDecodeAll(const uint8_t* data, size_t size, size_t chunk) {
    TiffLzwDecoder d(data, size);
    std::vector<uint8_t> buf(chunk);
    size_t total = 0;
    // Each code yields at most one byte more than the one before: the cap only keeps a run short.
    while (total < (size_t(1) << 22)) {
        const size_t got = d.Read(buf.data(), chunk);
        if (got > chunk) std::abort();
        total += got;
        if (got < chunk) break;
    }
    if (d.Corrupt() == d.Error().empty()) std::abort();
}

void LzwRoundTrip(const uint8_t* data, size_t size, size_t piece) {
    std::vector<uint8_t> code;
    {
        TiffLzwEncoder e(code);
        for (size_t at = 0; at < size; at += piece) e.Add(data + at, std::min(piece, size - at));
        e.Finish();
    }
    TiffLzwDecoder d(code.data(), code.size());
    std::vector<uint8_t> back(size + 1);
    if (d.Read(back.data(), back.size()) != size || d.Corrupt()) std::abort();
    if (size && std::memcmp(back.data(), data, size) != 0) std::abort();
}

void PackBitsBoth(const uint8_t* data, size_t size, size_t dstSize) {
    std::vector<uint8_t> dst(dstSize);
    size_t consumed = 0;
    if (PackBitsDecode(data, size, dst.data(), dstSize, &consumed) > dstSize || consumed > size) std::abort();

    std::vector<uint8_t> code;
    PackBitsEncode(data, size, code);
    if (code.size() > size + (size + 127) / 128) std::abort();
    std::vector<uint8_t> back(size);
    if (PackBitsDecode(code.data(), code.size(), back.data(), size, &consumed) != size) std::abort();
    if (consumed != code.size() || (size && std::memcmp(back.data(), data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Byte 0: fill order, byte-aligned EOLs, the coding of the round trip and the LZW read size;
    // bytes 1..2: the fax width.
    const uint8_t opts = data[0];
    const int width = 1 + ((data[1] | (data[2] << 8)) & 0xFFF);
    const uint8_t* body = data + 3;
    const size_t n = size - 3;

    for (FaxCoding c : kCodings) FaxDecodeAll(body, n, width, {c, bool(opts & 1), bool(opts & 2)});
    FaxRoundTrip(body, n, 1 + (width & 0x7FF) % 300, {kCodings[(opts >> 2) & 3], bool(opts & 1), bool(opts & 2)});

    const size_t chunk = size_t(1) << ((opts >> 4) & 15);
    LzwDecodeAll(body, n, chunk);
    LzwRoundTrip(body, n, 1 + (width % 1000));

    PackBitsBoth(body, n, size_t(width));
    return 0;
}
