#pragma once
// The LZW coder pair of GIF image data, and the process-wide hooks the reader and writer call.
#include <cstdint>

#include "io/img_io_fields.h"
#include "io/stream.h"

namespace tvx {

// Decodes one image's data (minimum code size byte, sub-blocks, zero terminator) into pixels
// (width x height bytes, row-major; interlaced data is put in its rows). Refused data (code size
// outside 2..12, a code beyond the next free one, a clear followed by the end code with data left over)
// seeks back to the starting position; data that stops before its end code is not a failure. A full
// table is kept until the next clear (a deferred clear). Pixels the data does not reach keep their
// values.
void GifLzwDecode(TStream& s, int height, int width, uint8_t* pixels, bool interlaced);

// What GifLzwDecodeFrame found besides the pixels.
struct GifLzwOutcome {
    bool refused = false;     // the data was refused and the stream is back where it stood
    int64_t pixels = 0;       // pixels stored, at most width x height: fewer means the data ended early
    bool brokenCode = false;  // a string started with a code that is not a literal (read as 0)
};

// GifLzwDecode, telling the reader what the data delivered.
GifLzwOutcome GifLzwDecodeFrame(TStream& s, int height, int width, uint8_t* pixels, bool interlaced);

// Encodes width x height indices (0..2^bits-1) with a 5003-slot hashed string table: the minimum
// code size byte max(bits, 2), 254-byte sub-blocks, then the zero terminator.
void GifLzwEncode(TStream& s, int height, int width, bool interlaced, const uint8_t* pixels, int bits);

// Installs the process-wide coder pair (nullptr removes a direction). The engine's start-up installs
// the built-in pair.
void SetGifSystemHooks(TGifDecodeProc decode, TGifEncodeProc encode);

}  // namespace tvx
