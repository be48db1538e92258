#include "io/coders/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tvx {

// Installed by the engine's start-up.
TGifDecodeProc GifSystemDecodeHook = nullptr;
TGifEncodeProc GifSystemEncodeHook = nullptr;

void SetGifSystemHooks(TGifDecodeProc decode, TGifEncodeProc encode) {
    GifSystemDecodeHook = decode;
    GifSystemEncodeHook = encode;
}

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxBits = 12;
// The format allows literals of up to 12 bits. Above 9 the table has little or no room for strings
// (at 12 the clear code is 4096 itself and every code is a 13-bit literal), but every decoder reads
// such data, and so do we.
constexpr int kMaxMinimumCodeSize = 12;

// Where decoded pixels go: row by row, or in the four interlace passes. Bytes beyond the last row (or
// past the last pass) are dropped, so trailing data can never overwrite rows already decoded.
class PixelSink {
public:
    PixelSink(uint8_t* pixels, int height, int width, bool interlaced)
        : pixels_(pixels), height_(height), width_(width), interlaced_(interlaced) {
        done_ = height <= 0 || width <= 0;
        rowPtr_ = pixels_;
    }

    // Stores n bytes given in reverse order (the top of the decoder's stack comes first).
    void PutReversed(const uint8_t* top, int n) {
        while (n > 0 && !done_) {
            const int take = std::min(n, width_ - x_);
            uint8_t* d = rowPtr_ + x_;
            for (int i = 0; i < take; ++i) d[i] = *(top - i);
            top -= take;
            n -= take;
            x_ += take;
            stored_ += take;
            if (x_ == width_) NextRow();
        }
    }
    int64_t Stored() const { return stored_; }

private:
    void NextRow() {
        x_ = 0;
        if (!interlaced_) {
            ++row_;
        } else {
            row_ += step_;
            while (row_ >= height_) {
                if (pass_ == 3) {  // the last pass is complete
                    done_ = true;
                    return;
                }
                if (pass_ > 0) step_ /= 2;
                ++pass_;
                row_ = step_ / 2;
            }
        }
        if (row_ >= height_) {
            done_ = true;
            return;
        }
        rowPtr_ = pixels_ + int64_t(row_) * width_;
    }

    uint8_t* pixels_;
    int height_, width_;
    bool interlaced_;
    bool done_ = false;
    int x_ = 0, row_ = 0, pass_ = 0, step_ = 8;
    int64_t stored_ = 0;
    uint8_t* rowPtr_;
};

// Codes least-significant bit first from the gathered sub-block bytes.
class CodeReader {
public:
    explicit CodeReader(std::vector<uint8_t>& data) : data_(data), bits_(data.size() * 8) {
        data_.insert(data_.end(), 3, 0);  // a code spans at most three bytes: read them without checks
    }
    // False when fewer than `width` bits are left: the data is exhausted.
    bool Next(int width, int& code) {
        if (pos_ + size_t(width) > bits_) return false;
        const size_t at = pos_ >> 3;
        const uint32_t v = uint32_t(data_[at]) | (uint32_t(data_[at + 1]) << 8) | (uint32_t(data_[at + 2]) << 16);
        code = int((v >> (pos_ & 7)) & ((1u << width) - 1));
        pos_ += size_t(width);
        return true;
    }
    // Whole bytes not yet touched by any code.
    bool BytesLeft() const { return (pos_ + 7) / 8 < bits_ / 8; }

private:
    std::vector<uint8_t>& data_;
    size_t bits_;
    size_t pos_ = 0;
};

// The image data's sub-blocks after the minimum code size byte, joined; stops at the terminator or
// where the stream ends.
std::vector<uint8_t> ReadSubBlocks(TStream& s) {
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t len = 0;
        if (s.Read(&len, 1) != 1 || len == 0) break;
        const size_t old = data.size();
        data.resize(old + len);
        const int64_t got = s.Read(data.data() + old, len);
        if (got < len) {
            data.resize(old + size_t(std::max<int64_t>(got, 0)));
            break;
        }
    }
    return data;
}

// The string table of one image's codes and the stack its strings are unwound on.
class LzwTable {
public:
    explicit LzwTable(int minSize)
        : s0_(minSize), clear_(1 << minSize), maxLiteral_(clear_ - 1), prefix_(kMaxCodes), suffix_(kMaxCodes),
          stack_(kMaxCodes + 1) {
        Reset();
    }

    int Clear() const { return clear_; }
    int End() const { return clear_ + 1; }
    int Next() const { return next_; }
    // No further string fits: a code naming the next one has nothing to name.
    bool Full() const { return next_ >= kMaxCodes; }
    int Width() const { return w_; }
    uint8_t* Stack() { return stack_.data(); }

    // Back to the literals alone, after a clear code.
    void Reset() {
        // With 11- and 12-bit literals the first codes are already 12 and 13 bits wide.
        w_ = s0_ + 1;
        next_ = clear_ + 2;
        limit_ = 1 << w_;
    }

    // Pushes the string of `code` (which must be in the table or a literal); returns its length. The
    // first byte of the string ends up on top.
    int PushString(int code) {
        int n = 0;
        while (code > maxLiteral_ && n < kMaxCodes) {
            stack_[size_t(n++)] = suffix_[size_t(code)];
            code = prefix_[size_t(code)];
        }
        stack_[size_t(n++)] = uint8_t(code);
        return n;
    }

    // A full table stays as it is until the encoder sends a clear: it may keep sending 12-bit codes
    // of the entries it has (a deferred clear).
    void Add(int pre, uint8_t suf) {
        if (next_ < kMaxCodes) {
            prefix_[size_t(next_)] = uint16_t(pre);
            suffix_[size_t(next_)] = suf;
            ++next_;
            if (next_ >= limit_ && w_ < kMaxBits) {
                limit_ *= 2;
                ++w_;
            }
        }
    }

private:
    const int s0_, clear_, maxLiteral_;
    int w_ = 0, next_ = 0, limit_ = 0;
    std::vector<uint16_t> prefix_;
    std::vector<uint8_t> suffix_;
    std::vector<uint8_t> stack_;
};

enum class LzwEnd { Done, Refused };

// Decodes the codes into the sink until the end code or the end of the data. Refused: a code beyond
// the next free one, or a clear followed by the end code with data left over.
LzwEnd DecodeCodes(CodeReader& in, LzwTable& table, PixelSink& out, bool& brokenCode) {
    const int clear = table.Clear(), end = table.End();
    uint8_t* const stack = table.Stack();
    int previous = 0;
    uint8_t firstOfPrevious = 0;  // first byte of previous's string
    bool fresh = true;  // no previous code yet: the first code is taken as one after a clear

    int code = 0;
    if (!in.Next(table.Width(), code)) return LzwEnd::Done;
    while (code != end) {
        int n = 0;
        if (code == clear || fresh) {
            if (code == clear) {
                table.Reset();
                while (code == clear)
                    if (!in.Next(table.Width(), code)) return LzwEnd::Done;
                if (code == end) return in.BytesLeft() ? LzwEnd::Refused : LzwEnd::Done;
            }
            fresh = false;
            // Nothing but a literal can start a string: anything else is broken data, read as 0.
            if (code >= table.Next()) {
                code = 0;
                brokenCode = true;
            }
            stack[0] = uint8_t(code);
            n = 1;
            previous = code;
            firstOfPrevious = uint8_t(code);
        } else if (code < table.Next()) {
            n = table.PushString(code);
            const uint8_t first = stack[size_t(n - 1)];
            table.Add(previous, first);
            previous = code;
            firstOfPrevious = first;
        } else if (code == table.Next() && !table.Full()) {
            table.Add(previous, firstOfPrevious);
            n = table.PushString(code);
            previous = code;
            // The string starts as previous's did: firstOfPrevious stays.
        } else {
            return LzwEnd::Refused;
        }
        out.PutReversed(&stack[size_t(n - 1)], n);
        if (!in.Next(table.Width(), code)) return LzwEnd::Done;
    }
    return LzwEnd::Done;
}

}  // namespace

GifLzwOutcome GifLzwDecodeFrame(TStream& s, int height, int width, uint8_t* pixels, bool interlaced) {
    const int64_t p0 = s.Position();
    GifLzwOutcome result;
    auto refuse = [&] {
        s.Seek(p0);
        result.refused = true;
        return result;
    };

    uint8_t minSize = 0;
    if (s.Read(&minSize, 1) != 1 || minSize < 2 || minSize > kMaxMinimumCodeSize) return refuse();
    std::vector<uint8_t> data = ReadSubBlocks(s);
    if (data.empty()) return result;

    CodeReader in(data);
    PixelSink out(pixels, height, width, interlaced);
    LzwTable table(minSize);
    if (DecodeCodes(in, table, out, result.brokenCode) == LzwEnd::Refused) return refuse();
    result.pixels = out.Stored();
    return result;
}

void GifLzwDecode(TStream& s, int height, int width, uint8_t* pixels, bool interlaced) {
    GifLzwDecodeFrame(s, height, width, pixels, interlaced);
}

// ---------------------------------------------------------------------------------------------------

namespace {

constexpr int kHashSize = 5003;

// The encoder's state in one block: hashed string table, bit accumulator, packet buffer.
struct LzwEncoder {
    TStream& s;
    int32_t hash[kHashSize];
    uint16_t codes[kHashSize];
    uint32_t accum = 0;
    int accumBits = 0;
    int initBits = 0, nBits = 0, maxCode = 0;
    int clearCode = 0, eofCode = 0, freeCode = 0;
    bool clearFlag = false;
    uint8_t packet[256];
    int packetLen = 0;

    explicit LzwEncoder(TStream& stream) : s(stream) {}

    void FlushPacket() {
        if (packetLen > 0) {
            packet[0] = uint8_t(packetLen);
            s.Write(packet, packetLen + 1);
            packetLen = 0;
        }
    }
    void Byte(uint8_t b) {
        packet[1 + packetLen++] = b;
        if (packetLen >= 254) FlushPacket();
    }
    void ClearHash() { std::fill(hash, hash + kHashSize, -1); }
    static int MaxCodeOf(int bits) { return (1 << bits) - 1; }

    void Output(int code) {
        accum &= (1u << accumBits) - 1;
        accum |= uint32_t(code) << accumBits;
        accumBits += nBits;
        while (accumBits >= 8) {
            Byte(uint8_t(accum));
            accum >>= 8;
            accumBits -= 8;
        }
        if (freeCode > maxCode || clearFlag) {
            if (clearFlag) {
                nBits = initBits;
                maxCode = MaxCodeOf(nBits);
                clearFlag = false;
            } else {
                ++nBits;
                maxCode = nBits == kMaxBits ? kMaxCodes : MaxCodeOf(nBits);
            }
        }
        if (code == eofCode) {
            while (accumBits > 0) {
                Byte(uint8_t(accum));
                accum >>= 8;
                accumBits -= 8;
            }
            FlushPacket();
        }
    }
};

// Pixel order of the encoder: rows in turn, or the four interlace passes.
class PixelSource {
public:
    PixelSource(const uint8_t* pixels, int height, int width, bool interlaced)
        : pixels_(pixels), height_(height), width_(width), interlaced_(interlaced), more_(height > 0 && width > 0) {}
    // The next pixel; false after the last one.
    bool Next(int& c) {
        if (!more_) return false;
        if (x_ >= width_ && !NextRow()) {
            more_ = false;
            return false;
        }
        c = pixels_[int64_t(row_) * width_ + x_++];
        return true;
    }

private:
    bool NextRow() {
        if (!interlaced_) {
            ++row_;
        } else {
            row_ += step_;
            while (row_ >= height_ && pass_ < 3) {
                ++pass_;
                step_ = pass_ == 1 ? 8 : pass_ == 2 ? 4 : 2;
                row_ = step_ / 2;
            }
        }
        x_ = 0;
        return row_ < height_;
    }

    const uint8_t* pixels_;
    int height_, width_;
    bool interlaced_;
    bool more_;
    int row_ = 0, x_ = 0, pass_ = 0, step_ = 8;
};

}  // namespace

void GifLzwEncode(TStream& s, int height, int width, bool interlaced, const uint8_t* pixels, int bits) {
    bits = std::clamp(bits, 2, 8);
    const uint8_t sizeByte = uint8_t(bits);
    s.Write(&sizeByte, 1);

    auto enc = std::make_unique<LzwEncoder>(s);
    LzwEncoder& e = *enc;
    e.initBits = bits + 1;
    e.clearCode = 1 << (e.initBits - 1);
    e.eofCode = e.clearCode + 1;
    e.freeCode = e.clearCode + 2;
    e.nBits = e.initBits;
    e.maxCode = LzwEncoder::MaxCodeOf(e.nBits);
    const int valueMask = (1 << bits) - 1;

    int hshift = 0;
    for (long fcode = kHashSize; fcode < 65536; fcode *= 2) ++hshift;
    hshift = 8 - hshift;

    e.ClearHash();
    e.Output(e.clearCode);

    PixelSource src(pixels, std::max(height, 0), std::max(width, 0), interlaced);
    int ent = 0;
    if (src.Next(ent)) {
        ent &= valueMask;
        int c = 0;
        while (src.Next(c)) {
            c &= valueMask;
            const int32_t fcode = (int32_t(c) << kMaxBits) + ent;
            int i = (c << hshift) ^ ent;
            if (e.hash[i] == fcode) {
                ent = e.codes[i];
                continue;
            }
            if (e.hash[i] >= 0) {
                const int disp = i == 0 ? 1 : kHashSize - i;
                bool found = false;
                do {
                    i -= disp;
                    if (i < 0) i += kHashSize;
                    if (e.hash[i] == fcode) {
                        found = true;
                        break;
                    }
                } while (e.hash[i] > 0);
                if (found) {
                    ent = e.codes[i];
                    continue;
                }
            }
            e.Output(ent);
            ent = c;
            if (e.freeCode < kMaxCodes) {
                e.codes[i] = uint16_t(e.freeCode++);
                e.hash[i] = fcode;
            } else {
                e.ClearHash();
                e.freeCode = e.clearCode + 2;
                e.clearFlag = true;
                e.Output(e.clearCode);
            }
        }
        e.Output(ent);
    }
    e.Output(e.eofCode);
    const uint8_t terminator = 0;
    s.Write(&terminator, 1);
}

}  // namespace tvx
