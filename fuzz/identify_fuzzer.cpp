// Feeds arbitrary bytes to identification by content and to the header read that follows it: every
// answer leaves the stream where it was, does not depend on what lies before the stream's position,
// and a header read that accepts the bytes reports the type identification gave.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "io/engine.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "io/stream.h"

using namespace tvx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartEngine();
    // Small enough that a lying header cannot make the fuzzer spend its time allocating.
    SetMaxImagePixels(int64_t(1) << 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream s(data, size);
    const IOFileType t = FindStreamFormat(s);
    if (s.Position() != 0) std::abort();

    // The same bytes behind a prefix that would identify on its own, the stream at their start.
    static const uint8_t kPrefix[] = {'G', 'I', 'F', '8', '9', 'a', 'B', 'M', 0xFF, 0xD8, 0xFF};
    std::vector<uint8_t> behind(kPrefix, kPrefix + sizeof kPrefix);
    behind.insert(behind.end(), data, data + size);
    TMemoryStream shifted(std::move(behind));
    shifted.Seek(sizeof kPrefix);
    if (FindStreamFormat(shifted) != t || shifted.Position() != int64_t(sizeof kPrefix)) std::abort();

    TImgIO io;
    io.ParamsFromStream(s);
    if (io.Aborting && io.AbortReason.empty()) std::abort();  // every refusal says why
    if (!io.Aborting && io.Params.FileType != t) std::abort();
    if (!io.AttachedImgBitmap()->IsEmpty()) std::abort();  // a header read decodes no pixels
    return 0;
}
