// Placeholder until the coder lands: hooks only.
#include "io/coders/tiff_lzw.h"

namespace tvx {

namespace {
TTiffLzwDecoderFactory gDecode = nullptr;
TTiffLzwEncoderFactory gEncode = nullptr;
}  // namespace

TiffLzwDecoder* NewTiffLzwDecoder(const uint8_t* data, size_t size) { return new TiffLzwDecoder(data, size); }
TiffLzwEncoder* NewTiffLzwEncoder(std::vector<uint8_t>& out) { return new TiffLzwEncoder(out); }
void SetTiffSystemHooks(TTiffLzwDecoderFactory decode, TTiffLzwEncoderFactory encode) {
    gDecode = decode;
    gEncode = encode;
}
TTiffLzwDecoderFactory TiffSystemDecodeHook() { return gDecode; }
TTiffLzwEncoderFactory TiffSystemEncodeHook() { return gEncode; }

struct TiffLzwDecoder::State {};
struct TiffLzwEncoder::State {};
TiffLzwDecoder::TiffLzwDecoder(const uint8_t*, size_t) : state_(nullptr) {}
TiffLzwDecoder::~TiffLzwDecoder() = default;
size_t TiffLzwDecoder::Read(uint8_t*, size_t) { return 0; }
bool TiffLzwDecoder::Corrupt() const { return true; }
const std::string& TiffLzwDecoder::Error() const {
    static const std::string e = "LZW is not built";
    return e;
}
TiffLzwEncoder::TiffLzwEncoder(std::vector<uint8_t>&) : state_(nullptr) {}
TiffLzwEncoder::~TiffLzwEncoder() = default;
void TiffLzwEncoder::Add(const uint8_t*, size_t) {}
void TiffLzwEncoder::Finish() {}

}  // namespace tvx
