#pragma once
// Loading and saving through the I/O component in memory, the way every format's tests drive their codec:
// bytes in, a filled component out; a container in, the file's bytes out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/img_io.h"
#include "io/stream.h"

namespace tvx::test {

// A component with its own container, on the heap so that a result can be returned and moved around
// while the container stays where the component points.
struct Loaded {
    std::unique_ptr<TImgIO> io = std::make_unique<TImgIO>();
    TImgBitmap& img() { return *io->AttachedImgBitmap(); }
    TImgIOParams& params() { return io->Params; }
};

// Reads `bytes` as a file of `type` into the container of `io`; failures show in io.Aborting.
inline void LoadBytes(TImgIO& io, IOFileType type, const std::vector<uint8_t>& bytes) {
    TMemoryStream s(bytes);
    io.LoadFromStreamFormat(s, type);
}

// The same into a fresh component whose parameters `setup` prepares first.
template <class Setup>
Loaded LoadBytes(IOFileType type, const std::vector<uint8_t>& bytes, Setup setup) {
    Loaded l;
    setup(l.params());
    LoadBytes(*l.io, type, bytes);
    return l;
}
inline Loaded LoadBytes(IOFileType type, const std::vector<uint8_t>& bytes) {
    return LoadBytes(type, bytes, [](TImgIOParams&) {});
}

// A file routed by its extension into a fresh component; `setup` prepares the parameters first.
template <class Setup>
Loaded LoadFile(const std::string& name, Setup setup) {
    Loaded l;
    setup(l.params());
    l.io->LoadFromFile(name);
    return l;
}

// The container of `io` written as a file of `type`; a refused save fails the calling test.
inline std::vector<uint8_t> SaveBytes(TImgIO& io, IOFileType type) {
    TMemoryStream s;
    io.SaveToStream(s, type);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    return s.Data();
}

}  // namespace tvx::test
