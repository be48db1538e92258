#include "io/coders/packbits.h"

#include <algorithm>
#include <cstring>

namespace tvx {

size_t PackBitsDecode(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, size_t* consumed) {
    size_t in = 0, out = 0;
    while (out < dstSize && in < srcSize) {
        const int n = int(int8_t(src[in++]));
        if (n >= 0) {
            // A literal cut short by the end of the data gives what is there.
            const size_t count = std::min(size_t(n) + 1, srcSize - in);
            const size_t keep = std::min(count, dstSize - out);
            std::memcpy(dst + out, src + in, keep);
            in += count;
            out += keep;
        } else if (n != -128) {
            if (in >= srcSize) break;
            const uint8_t value = src[in++];
            const size_t keep = std::min(size_t(1 - n), dstSize - out);
            std::memset(dst + out, value, keep);
            out += keep;
        }
    }
    if (consumed) *consumed = in;
    return out;
}

void PackBitsEncode(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    size_t literalStart = 0;  // the pending literal is row[literalStart, i)
    auto flushLiteral = [&](size_t end) {
        while (literalStart < end) {
            const size_t count = std::min<size_t>(end - literalStart, 128);
            out.push_back(uint8_t(count - 1));
            out.insert(out.end(), row + literalStart, row + literalStart + count);
            literalStart += count;
        }
    };
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
        // Two equal bytes only pay as a run when no literal is pending (it would cost a header either
        // way); three always do.
        if (run >= 3 || (run == 2 && literalStart == i)) {
            flushLiteral(i);
            out.push_back(uint8_t(int8_t(1 - int(run))));
            out.push_back(row[i]);
            i += run;
            literalStart = i;
        } else {
            i += run;
        }
    }
    flushLiteral(n);
}

}  // namespace tvx
