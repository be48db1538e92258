#include "io/coders/tiff_lzw.h"

#include <algorithm>
#include <cstring>

namespace tvx {

namespace {
TTiffLzwDecoderFactory gDecode = nullptr;
TTiffLzwEncoderFactory gEncode = nullptr;

constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;
constexpr int kMaxBits = 12;
}  // namespace

TiffLzwDecoder* NewTiffLzwDecoder(const uint8_t* data, size_t size) { return new TiffLzwDecoder(data, size); }
TiffLzwEncoder* NewTiffLzwEncoder(std::vector<uint8_t>& out) { return new TiffLzwEncoder(out); }
void SetTiffSystemHooks(TTiffLzwDecoderFactory decode, TTiffLzwEncoderFactory encode) {
    gDecode = decode;
    gEncode = encode;
}
TTiffLzwDecoderFactory TiffSystemDecodeHook() { return gDecode; }
TTiffLzwEncoderFactory TiffSystemEncodeHook() { return gEncode; }

// ---------------------------------------------------------------------------------------------------
// Decoder. Each table entry is its prefix entry plus one byte; the entry's length and first byte are
// kept beside it so that a string can be written straight into place from its last byte backwards.

struct TiffLzwDecoder::State {
    const uint8_t* data;
    size_t size;
    size_t bitPos = 0;
    // Files written by early TIFF software put the codes least significant bit first and widen them
    // one code later than TIFF LZW does.
    bool compat = false;
    int width = 9;
    int next = kFirstFree;
    int previous = -1;  // -1: no previous code (start of data or just after a clear)
    bool stopped = false;
    bool corrupt = false;
    std::string error;

    uint16_t prefix[kTableSize];
    uint16_t length[kTableSize];
    uint8_t suffix[kTableSize];
    uint8_t first[kTableSize];

    // Bytes of the last string that did not fit the caller's request.
    uint8_t spill[kTableSize];
    size_t spillPos = 0, spillLen = 0;

    State(const uint8_t* d, size_t n) : data(d), size(n) {
        for (int i = 0; i < 256; ++i) {
            prefix[i] = 0;
            length[i] = 1;
            suffix[i] = uint8_t(i);
            first[i] = uint8_t(i);
        }
        compat = size >= 2 && data[0] == 0 && (data[1] & 1);
        Reset();
    }

    void Reset() {
        width = 9;
        next = kFirstFree;
        previous = -1;
    }

    // The next code, or -1 when fewer bits than a code are left.
    int NextCode() {
        if (bitPos + size_t(width) > size * 8) return -1;
        const size_t at = bitPos >> 3;
        const int shift = int(bitPos & 7);
        uint32_t v = 0;
        const size_t avail = std::min<size_t>(3, size - at);  // a code of up to 12 bits spans 3 bytes
        int code;
        if (!compat) {
            for (size_t i = 0; i < 3; ++i) v = (v << 8) | (i < avail ? data[at + i] : 0);
            code = int((v >> (24 - shift - width)) & ((1u << width) - 1));
        } else {
            for (size_t i = 0; i < avail; ++i) v |= uint32_t(data[at + i]) << (8 * i);
            code = int((v >> shift) & ((1u << width) - 1));
        }
        bitPos += size_t(width);
        return code;
    }

    void Fail(const char* why) {
        corrupt = true;
        stopped = true;
        error = why;
    }

    // Adds previous's string plus one byte. False (and the stream is corrupt) when the table is full.
    bool Add(uint8_t byte) {
        if (next >= kTableSize) {
            Fail("the LZW string table overflowed");
            return false;
        }
        prefix[next] = uint16_t(previous);
        suffix[next] = byte;
        length[next] = uint16_t(length[previous] + 1);
        first[next] = first[previous];
        ++next;
        // TIFF LZW widens one code before the table needs it; the old LSB-first variant does not.
        const int early = compat ? 0 : 1;
        if (width < kMaxBits && next + early >= (1 << width)) ++width;
        return true;
    }

    // Writes the string of code (length[code] bytes) at dst.
    void Put(int code, uint8_t* dst) const {
        for (int i = length[code] - 1; i >= 0; --i) {
            dst[i] = suffix[code];
            code = prefix[code];
        }
    }

    // Decodes the next code's string into dst if it fits in room, else into spill. Returns the bytes
    // placed at dst, or -1 when decoding stopped.
    long Step(uint8_t* dst, size_t room) {
        int code = NextCode();
        while (code == kClear) {
            Reset();
            code = NextCode();
        }
        if (code < 0 || code == kEnd) {
            stopped = true;
            return -1;
        }
        if (previous < 0) {
            // The first code of a table: nothing but a single byte can be in it.
            if (code > 255) {
                Fail("an LZW code refers to a string that does not exist");
                return -1;
            }
        } else if (code < next) {
            if (!Add(first[code])) return -1;
        } else if (code == next) {
            if (!Add(first[previous])) return -1;
        } else {
            Fail("an LZW code refers to a string that does not exist");
            return -1;
        }
        previous = code;
        const size_t len = length[code];
        if (len <= room) {
            Put(code, dst);
            return long(len);
        }
        Put(code, spill);
        spillPos = 0;
        spillLen = len;
        return 0;
    }
};

TiffLzwDecoder::TiffLzwDecoder(const uint8_t* data, size_t size) : state_(new State(data, data ? size : 0)) {}
TiffLzwDecoder::~TiffLzwDecoder() { delete state_; }

size_t TiffLzwDecoder::Read(uint8_t* out, size_t n) {
    State& s = *state_;
    size_t done = 0;
    while (done < n) {
        if (s.spillPos < s.spillLen) {
            const size_t take = std::min(n - done, s.spillLen - s.spillPos);
            std::memcpy(out + done, s.spill + s.spillPos, take);
            s.spillPos += take;
            done += take;
            continue;
        }
        if (s.stopped) break;
        const long placed = s.Step(out + done, n - done);
        if (placed < 0) break;
        done += size_t(placed);
    }
    return done;
}

bool TiffLzwDecoder::Corrupt() const { return state_->corrupt; }
const std::string& TiffLzwDecoder::Error() const { return state_->error; }

// ---------------------------------------------------------------------------------------------------
// Encoder: the 5003-slot hashed string table the GIF encoder uses, with TIFF's code layout.

namespace {
constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;  // 8 minus the doublings of 5003 needed to reach 65536
constexpr int kClearAbove = 4093;
}  // namespace

struct TiffLzwEncoder::State {
    std::vector<uint8_t>& out;
    int32_t hash[kHashSize];
    uint16_t codes[kHashSize];
    uint32_t accum = 0;
    int accumBits = 0;
    int nBits = 9;
    int maxCode = 511;
    int freeCode = kFirstFree;
    int ent = -1;  // the string in progress; -1 before the first byte
    bool finished = false;

    explicit State(std::vector<uint8_t>& o) : out(o) {
        ClearHash();
        Output(kClear);
    }

    void ClearHash() { std::fill(hash, hash + kHashSize, -1); }

    void Output(int code) {
        accum = (accum << nBits) | uint32_t(code);
        accumBits += nBits;
        while (accumBits >= 8) {
            out.push_back(uint8_t(accum >> (accumBits - 8)));
            accumBits -= 8;
        }
        accum &= (1u << accumBits) - 1;
        if (code == kClear) {
            nBits = 9;
            maxCode = 511;
        } else if (freeCode > maxCode - 1 && nBits < kMaxBits) {
            ++nBits;
            maxCode = (1 << nBits) - 1;
        }
    }

    void Add(const uint8_t* data, size_t n) {
        size_t k = 0;
        if (ent < 0) {
            if (n == 0) return;
            ent = data[k++];
        }
        for (; k < n; ++k) {
            const int c = data[k];
            const int32_t fcode = (int32_t(c) << kMaxBits) + ent;
            int i = (c << kHashShift) ^ ent;
            if (hash[i] == fcode) {
                ent = codes[i];
                continue;
            }
            if (hash[i] >= 0) {
                const int disp = i == 0 ? 1 : kHashSize - i;
                bool found = false;
                do {
                    i -= disp;
                    if (i < 0) i += kHashSize;
                    if (hash[i] == fcode) {
                        found = true;
                        break;
                    }
                } while (hash[i] > 0);
                if (found) {
                    ent = codes[i];
                    continue;
                }
            }
            Output(ent);
            ent = c;
            if (freeCode <= kClearAbove) {
                codes[i] = uint16_t(freeCode++);
                hash[i] = fcode;
            } else {
                // Cleared before the table needs 13-bit codes.
                ClearHash();
                freeCode = kFirstFree;
                Output(kClear);
            }
        }
    }

    void Finish() {
        if (finished) return;
        finished = true;
        // Output widens for the code after it exactly as the decoder will after reading this one, so
        // the end code goes out at the width the decoder expects.
        if (ent >= 0) Output(ent);
        Output(kEnd);
        if (accumBits > 0) out.push_back(uint8_t(accum << (8 - accumBits)));
        accum = 0;
        accumBits = 0;
    }
};

TiffLzwEncoder::TiffLzwEncoder(std::vector<uint8_t>& out) : state_(new State(out)) {}
TiffLzwEncoder::~TiffLzwEncoder() { delete state_; }
void TiffLzwEncoder::Add(const uint8_t* data, size_t n) {
    if (!state_->finished && data) state_->Add(data, n);
}
void TiffLzwEncoder::Finish() { state_->Finish(); }

}  // namespace tvx
