#include "io/coders/fax.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tvx {

namespace {

// --- code tables (ITU-T T.4) ------------------------------------------------------------------------

struct CodeText {
    int value;
    const char* bits;
};

// Terminating codes: runs 0..63.
constexpr const char* kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};

constexpr const char* kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};

// Make-up codes: runs 64, 128, ... 1728.
constexpr const char* kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};

constexpr const char* kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};

// Make-up codes both colours share: runs 1792, 1856, ... 2560.
constexpr const char* kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};

constexpr const char* kEol = "000000000001";

// Two-dimensional mode codes.
enum Mode : int8_t {
    kModeInvalid = -1,
    kPass = 0,
    kHorizontal,
    kV0,
    kVR1,
    kVR2,
    kVR3,
    kVL1,
    kVL2,
    kVL3,
    kExtension,  // 0000001xxx: 111 enters uncompressed mode, the others are not defined for fax
    kModeZeros,  // seven zeros: an EOL (or fill before one) begins here
};
constexpr CodeText kModeCodes[] = {
    {kPass, "0001"},     {kHorizontal, "001"}, {kV0, "1"},          {kVR1, "011"},
    {kVR2, "000011"},    {kVR3, "0000011"},    {kVL1, "010"},       {kVL2, "000010"},
    {kVL3, "0000010"},   {kExtension, "0000001"}, {kModeZeros, "0000000"},
};

// Special values of the run tables.
constexpr int16_t kInvalid = -1;
constexpr int16_t kEolCode = -2;
constexpr int16_t kUncompressed = -3;  // 000000001111: one-dimensional entry into uncompressed mode

constexpr int kWhiteBits = 12;
constexpr int kBlackBits = 13;
constexpr int kModeBits = 7;

struct Entry {
    int16_t value = kInvalid;
    uint8_t length = 0;
};

struct Code {
    uint16_t bits = 0;
    uint8_t length = 0;
};

Code Parse(const char* text) {
    Code c;
    for (const char* p = text; *p; ++p) {
        c.bits = uint16_t((c.bits << 1) | (*p == '1' ? 1 : 0));
        ++c.length;
    }
    return c;
}

struct Tables {
    std::array<Entry, 1 << kWhiteBits> white;
    std::array<Entry, 1 << kBlackBits> black;
    std::array<Entry, 1 << kModeBits> mode;
    Code whiteTerm[64], blackTerm[64];
    Code whiteMakeUp[40], blackMakeUp[40];  // index run / 64 - 1, for runs 64..2560
    Code eol;
    Code modeCode[kModeZeros];
    uint8_t reverse[256];

    template <size_t N>
    static void Put(std::array<Entry, N>& table, int tableBits, const char* text, int16_t value) {
        const Code c = Parse(text);
        const int free = tableBits - c.length;
        if (free < 0) return;
        const size_t base = size_t(c.bits) << free;
        if (base + (size_t(1) << free) > N) return;
        for (size_t i = 0; i < (size_t(1) << free); ++i) table[base + i] = Entry{value, c.length};
    }

    Tables() {
        for (int i = 0; i < 64; ++i) {
            Put(white, kWhiteBits, kWhiteTerm[i], int16_t(i));
            Put(black, kBlackBits, kBlackTerm[i], int16_t(i));
            whiteTerm[i] = Parse(kWhiteTerm[i]);
            blackTerm[i] = Parse(kBlackTerm[i]);
        }
        for (int i = 0; i < 27; ++i) {
            Put(white, kWhiteBits, kWhiteMakeUp[i], int16_t(64 * (i + 1)));
            Put(black, kBlackBits, kBlackMakeUp[i], int16_t(64 * (i + 1)));
            whiteMakeUp[i] = Parse(kWhiteMakeUp[i]);
            blackMakeUp[i] = Parse(kBlackMakeUp[i]);
        }
        for (int i = 0; i < 13; ++i) {
            Put(white, kWhiteBits, kExtendedMakeUp[i], int16_t(1792 + 64 * i));
            Put(black, kBlackBits, kExtendedMakeUp[i], int16_t(1792 + 64 * i));
            whiteMakeUp[27 + i] = blackMakeUp[27 + i] = Parse(kExtendedMakeUp[i]);
        }
        Put(white, kWhiteBits, kEol, kEolCode);
        Put(black, kBlackBits, kEol, kEolCode);
        Put(white, kWhiteBits, "000000001111", kUncompressed);
        eol = Parse(kEol);
        for (const CodeText& m : kModeCodes) {
            Put(mode, kModeBits, m.bits, int16_t(m.value));
            if (m.value < kModeZeros) modeCode[m.value] = Parse(m.bits);
        }
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r = uint8_t(r | (0x80 >> b));
            reverse[i] = r;
        }
    }
};

const Tables& T() {
    static const Tables tables;
    return tables;
}

// Positions where a row changes colour, the first one from white to black. Behind the real ones the
// list holds the width a few times, so that looking two past any element stays inside it.
using Changes = std::vector<int>;
constexpr int kSentinels = 4;

void CloseChanges(Changes& c, int width) {
    for (int i = 0; i < kSentinels; ++i) c.push_back(width);
}

// Sets the bits [from, to) of a row, most significant bit first.
void SetBits(uint8_t* row, int from, int to) {
    if (from >= to) return;
    int first = from >> 3, last = (to - 1) >> 3;
    const uint8_t headMask = uint8_t(0xFF >> (from & 7));
    const uint8_t tailMask = uint8_t(0xFF << (7 - ((to - 1) & 7)));
    if (first == last) {
        row[first] |= uint8_t(headMask & tailMask);
        return;
    }
    row[first] |= headMask;
    if (last > first + 1) std::memset(row + first + 1, 0xFF, size_t(last - first - 1));
    row[last] |= tailMask;
}

// Paints the black runs of a change list (before its sentinels are added) into a white row; an odd
// count leaves the row black from the last change on.
void Render(const Changes& c, int width, uint8_t* row) {
    const size_t count = c.size();
    for (size_t i = 0; i < count; i += 2) {
        const int from = std::min(c[i], width);
        const int to = i + 1 < count ? std::min(c[i + 1], width) : width;
        SetBits(row, from, to);
    }
}

// The colour changes of a packed row.
void ChangesOf(const uint8_t* row, int width, Changes& c) {
    c.clear();
    int color = 0;
    int x = 0;
    while (x < width) {
        const uint8_t b = row[x >> 3];
        // Skip whole bytes of the current colour.
        if ((x & 7) == 0 && x + 8 <= width && b == (color ? 0xFF : 0x00)) {
            x += 8;
            continue;
        }
        const int bit = (b >> (7 - (x & 7))) & 1;
        if (bit != color) {
            c.push_back(x);
            color = bit;
        }
        ++x;
    }
    CloseChanges(c, width);
}

// The first changing element of the reference line right of a0 whose colour is the opposite of
// `color`, and the one after it. lo is the first index whose position lies right of a0 (kept by the
// caller, it only moves forward along a row).
inline void FindB(const Changes& ref, size_t& lo, int a0, int color, int& b1, int& b2) {
    while (ref[lo] <= a0 && lo + 3 < ref.size()) ++lo;
    // Even entries turn the row black: right for a white a0.
    size_t i = lo;
    if ((i & 1) != size_t(color)) ++i;
    b1 = ref[i];
    b2 = ref[i + 1];
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

// Wide enough for any page; positions plus a run or a vertical offset stay far from overflow.
constexpr int kMaxWidth = 1 << 30;

struct FaxDecoder::State {
    const uint8_t* data;
    size_t size;
    uint64_t bitPos = 0;
    uint64_t bitEnd;
    int width;
    FaxOptions options;
    const Tables& tables = T();
    bool ended = false;
    bool failed = false;
    bool firstRow = true;
    std::string error;
    Changes ref, cur;

    State(const uint8_t* d, size_t n, int w, const FaxOptions& o)
        : data(d), size(d ? n : 0), bitEnd(uint64_t(d ? n : 0) * 8), width(w), options(o) {
        CloseChanges(ref, std::max(w, 0));
        if (w <= 0 || w > kMaxWidth) Fail("the fax row width is out of range");
    }

    void Fail(const char* why) {
        failed = true;
        error = why;
    }

    uint8_t ByteAt(size_t i) const {
        if (i >= size) return 0;
        return options.LsbFirst ? tables.reverse[data[i]] : data[i];
    }

    // The next 32 bits, most significant first; zeros past the end of the data.
    uint32_t Peek() const {
        const size_t at = size_t(bitPos >> 3);
        uint64_t v = 0;
        for (size_t i = 0; i < 5; ++i) v = (v << 8) | ByteAt(at + i);
        return uint32_t(v >> (8 - (bitPos & 7)));
    }
    uint64_t Left() const { return bitEnd - bitPos; }
    // Consumes n bits; false when fewer are left.
    bool Skip(int n) {
        if (Left() < uint64_t(n)) return false;
        bitPos += uint64_t(n);
        return true;
    }

    // Nothing but zero bits remain.
    bool OnlyZerosLeft() const {
        if (bitPos >= bitEnd) return true;
        const size_t at = size_t(bitPos >> 3);
        const uint8_t head = uint8_t(ByteAt(at) & (0xFF >> (bitPos & 7)));
        if (head) return false;
        for (size_t i = at + 1; i < size; ++i)
            if (data[i]) return false;
        return true;
    }

    // Skips fill and an EOL if one starts here. Returns 1 after an EOL, 0 when none is here (nothing
    // consumed), -1 when only fill remains (the data has ended).
    int SkipEol() {
        const uint32_t v = Peek();
        if ((v >> 20) == 1) {
            if (!Skip(12)) return -1;
            return 1;
        }
        if ((v >> 24) != 0) return 0;  // a code starts here: no run or mode code begins with eight zeros
        // Fill: zeros up to the 1 that ends an EOL. Fewer than eleven zeros are no EOL (the entry code of
        // uncompressed mode, or a broken code): left for the row to judge.
        const uint64_t start = bitPos;
        int zeros = 0;
        while (bitPos < bitEnd) {
            const uint32_t w = Peek();
            if (w == 0) {
                bitPos = std::min(bitEnd, bitPos + 32);
                zeros += 32;
                continue;
            }
            const int lead = __builtin_clz(w);
            bitPos += uint64_t(lead) + 1;
            if (bitPos > bitEnd) break;
            zeros += lead;
            if (zeros < 11) {
                bitPos = start;
                return 0;
            }
            return 1;
        }
        bitPos = bitEnd;
        return -1;
    }

    // One run of the colour: make-up codes and a terminating code. -1 on failure.
    int Run(int color, int limit) {
        int total = 0;
        for (;;) {
            const uint32_t v = Peek();
            const Entry e = color ? tables.black[v >> (32 - kBlackBits)] : tables.white[v >> (32 - kWhiteBits)];
            if (e.value < 0) {
                if (Left() < 13 && OnlyZerosLeft()) {
                    Fail("the fax data ends inside a row");
                } else if (e.value == kEolCode) {
                    Fail("the fax data has an EOL inside a row");
                } else if (e.value == kUncompressed) {
                    Fail("the fax data uses uncompressed mode, which is not supported");
                } else {
                    Fail("the fax data holds a code that exists in no table");
                }
                return -1;
            }
            if (!Skip(e.length)) {
                Fail("the fax data ends inside a row");
                return -1;
            }
            total += e.value;
            if (total > limit) {
                Fail("a fax run goes past the row's width");
                return -1;
            }
            if (e.value < 64) return total;
        }
    }

    // A row of alternating runs. Fills cur.
    bool OneDimensional() {
        cur.clear();
        int a0 = 0, color = 0;
        while (a0 < width) {
            const int run = Run(color, width - a0);
            if (run < 0) return false;
            a0 += run;
            cur.push_back(a0);
            color ^= 1;
        }
        // A change at the width itself is no change.
        if (!cur.empty() && cur.back() >= width) cur.pop_back();
        return true;
    }

    // A row coded against the previous one. Fills cur.
    bool TwoDimensional() {
        cur.clear();
        int a0 = -1, color = 0;
        size_t lo = 0;
        while (a0 < width) {
            int b1, b2;
            FindB(ref, lo, a0, color, b1, b2);
            const uint32_t v = Peek();
            const Entry e = tables.mode[v >> (32 - kModeBits)];
            if (e.value == kModeZeros || e.value == kModeInvalid) {
                if (Left() < 8 || OnlyZerosLeft())
                    Fail("the fax data ends inside a row");
                else if ((v >> 20) == 1 || (v >> 20) == 0)
                    Fail("the fax data has an EOL inside a row");
                else
                    Fail("the fax data holds a code that exists in no table");
                return false;
            }
            if (e.value == kExtension) {
                if (((v >> 22) & 7) == 7)
                    Fail("the fax data uses uncompressed mode, which is not supported");
                else
                    Fail("the fax data holds a code that exists in no table");
                return false;
            }
            if (!Skip(e.length)) {
                Fail("the fax data ends inside a row");
                return false;
            }
            const int start = std::max(a0, 0);
            switch (e.value) {
                case kPass:
                    // The colour runs on under b1..b2 of the line above.
                    if (b2 > width) {
                        Fail("a fax run goes past the row's width");
                        return false;
                    }
                    a0 = b2;
                    break;
                case kHorizontal: {
                    const int r1 = Run(color, width - start);
                    if (r1 < 0) return false;
                    const int a1 = start + r1;
                    const int r2 = Run(color ^ 1, width - a1);
                    if (r2 < 0) return false;
                    cur.push_back(a1);
                    cur.push_back(a1 + r2);
                    a0 = a1 + r2;
                    break;
                }
                default: {
                    static constexpr int kDelta[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
                    const int a1 = b1 + kDelta[e.value];
                    if (a1 < start || a1 > width) {
                        Fail("a fax run goes past the row's width");
                        return false;
                    }
                    cur.push_back(a1);
                    a0 = a1;
                    color ^= 1;
                    break;
                }
            }
        }
        while (!cur.empty() && cur.back() >= width) cur.pop_back();
        return true;
    }

    bool Next(uint8_t* row) {
        const size_t rowBytes = (size_t(width) + 7) / 8;
        if (width > 0 && width <= kMaxWidth) std::memset(row, 0, rowBytes);
        if (failed || ended) return false;
        bool oneD = true;
        switch (options.Coding) {
            case FaxCoding::ModifiedHuffman:
                if (OnlyZerosLeft()) {
                    ended = true;
                    return false;
                }
                break;
            case FaxCoding::T4OneD:
            case FaxCoding::T4TwoD: {
                // Every row follows an EOL (some writers leave out the first); two in a row are the
                // end of the page.
                const int eol = SkipEol();
                if (eol < 0) {
                    if (!failed) ended = true;
                    return false;
                }
                if (eol == 0 && !firstRow) {
                    Fail("the fax data has no EOL before a row");
                    return false;
                }
                if (eol > 0) {
                    if (options.Coding == FaxCoding::T4TwoD) {
                        const uint32_t tag = Peek() >> 31;
                        if (!Skip(1)) {
                            ended = true;
                            return false;
                        }
                        oneD = tag != 0;
                    }
                    const int again = SkipEol();
                    if (again != 0) {  // RTC, or only fill after the EOL
                        if (!failed) ended = true;
                        return false;
                    }
                }
                break;
            }
            case FaxCoding::T6: {
                const uint32_t v = Peek();
                if ((v >> 20) == 1 || OnlyZerosLeft()) {  // EOFB, or the data simply stops
                    ended = true;
                    return false;
                }
                oneD = false;
                break;
            }
        }
        firstRow = false;
        const bool ok = oneD ? OneDimensional() : TwoDimensional();
        if (!ok) {
            // What was decoded stays; the rest of the row is white.
            if (cur.size() & 1) cur.push_back(cur.back());
            Render(cur, width, row);
            return false;
        }
        Render(cur, width, row);
        std::swap(ref, cur);
        CloseChanges(ref, width);
        if (options.Coding == FaxCoding::ModifiedHuffman) bitPos = std::min(bitEnd, (bitPos + 7) & ~uint64_t(7));
        return true;
    }
};

FaxDecoder::FaxDecoder(const uint8_t* data, size_t size, int width, const FaxOptions& options)
    : state_(new State(data, size, width, options)) {}
FaxDecoder::~FaxDecoder() { delete state_; }
bool FaxDecoder::NextRow(uint8_t* row) { return state_->Next(row); }
const std::string& FaxDecoder::Error() const { return state_->error; }
bool FaxDecoder::Ended() const { return state_->ended; }

// ---------------------------------------------------------------------------------------------------

namespace {

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void Put(Code c) { Put(c.bits, c.length); }
    void Put(uint32_t bits, int n) {
        acc_ = (acc_ << n) | (bits & ((1u << n) - 1));
        count_ += n;
        while (count_ >= 8) {
            out_.push_back(uint8_t(acc_ >> (count_ - 8)));
            count_ -= 8;
        }
        acc_ &= (1u << count_) - 1;
    }
    int BitInByte() const { return count_; }
    void Align() {
        if (count_ > 0) Put(0, 8 - count_);
    }

private:
    std::vector<uint8_t>& out_;
    uint32_t acc_ = 0;
    int count_ = 0;
};

void PutRun(BitWriter& w, int run, int color) {
    const Tables& t = T();
    const Code* makeUp = color ? t.blackMakeUp : t.whiteMakeUp;
    while (run >= 2560 + 64) {
        w.Put(makeUp[39]);
        run -= 2560;
    }
    if (run >= 64) {
        w.Put(makeUp[run / 64 - 1]);
        run %= 64;
    }
    w.Put(color ? t.blackTerm[run] : t.whiteTerm[run]);
}

void PutEol(BitWriter& w, bool aligned) {
    // Fill so that the 12-bit EOL ends on a byte boundary.
    if (aligned) w.Put(0, (12 - w.BitInByte()) % 8);
    w.Put(T().eol);
}

void EncodeOneD(BitWriter& w, const Changes& c, int width) {
    int a0 = 0, color = 0;
    size_t i = 0;
    while (a0 < width) {
        const int a1 = c[i++];
        PutRun(w, a1 - a0, color);
        a0 = a1;
        color ^= 1;
    }
}

void EncodeTwoD(BitWriter& w, const Changes& c, const Changes& ref, int width) {
    const Tables& t = T();
    int a0 = -1, color = 0;
    size_t lo = 0, ai = 0;  // ai: the first change of the coding line right of a0
    while (a0 < width) {
        while (c[ai] <= a0 && ai + 2 < c.size()) ++ai;
        const int a1 = c[ai];
        int b1, b2;
        FindB(ref, lo, a0, color, b1, b2);
        if (b2 < a1) {
            w.Put(t.modeCode[kPass]);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            static constexpr Mode kByDelta[] = {kVL3, kVL2, kVL1, kV0, kVR1, kVR2, kVR3};
            w.Put(t.modeCode[kByDelta[a1 - b1 + 3]]);
            a0 = a1;
            color ^= 1;
        } else {
            const int a2 = c[ai + 1];
            w.Put(t.modeCode[kHorizontal]);
            PutRun(w, a1 - std::max(a0, 0), color);
            PutRun(w, a2 - a1, color ^ 1);
            a0 = a2;
        }
    }
}

}  // namespace

std::vector<uint8_t> FaxEncode(const uint8_t* rows, size_t rowStride, int width, int height,
                               const FaxOptions& options) {
    std::vector<uint8_t> out;
    if (width <= 0 || height < 0) return out;
    BitWriter w(out);
    Changes ref, cur;
    CloseChanges(ref, width);
    const bool t4 = options.Coding == FaxCoding::T4OneD || options.Coding == FaxCoding::T4TwoD;
    for (int y = 0; y < height; ++y) {
        ChangesOf(rows + size_t(y) * rowStride, width, cur);
        switch (options.Coding) {
            case FaxCoding::ModifiedHuffman:
                EncodeOneD(w, cur, width);
                w.Align();
                break;
            case FaxCoding::T4OneD:
                PutEol(w, options.EolByteAligned);
                EncodeOneD(w, cur, width);
                break;
            case FaxCoding::T4TwoD: {
                const bool oneD = y % 4 == 0;
                PutEol(w, options.EolByteAligned);
                w.Put(oneD ? 1 : 0, 1);
                if (oneD)
                    EncodeOneD(w, cur, width);
                else
                    EncodeTwoD(w, cur, ref, width);
                break;
            }
            case FaxCoding::T6:
                EncodeTwoD(w, cur, ref, width);
                break;
        }
        std::swap(ref, cur);
    }
    if (t4) {
        for (int i = 0; i < 6; ++i) {
            PutEol(w, options.EolByteAligned);
            if (options.Coding == FaxCoding::T4TwoD) w.Put(1, 1);
        }
    } else if (options.Coding == FaxCoding::T6) {
        w.Put(T().eol);
        w.Put(T().eol);
    }
    w.Align();
    if (options.LsbFirst) {
        const Tables& t = T();
        for (uint8_t& b : out) b = t.reverse[b];
    }
    return out;
}

}  // namespace tvx
