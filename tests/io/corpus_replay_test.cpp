// Replays every seed of the fuzzers through the reader of its folder (fuzz/corpus/<extension>/):
// whatever a seed holds, the reader must return, and a decoded image must write out again.
#include <gtest/gtest.h>

#include <filesystem>

#include "io/img_io.h"
#include "test_util.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpusReplay, EverySeedLoadsWithoutCrashing) {
    const fs::path root = fs::path(TVX_SOURCE_DIR) / "fuzz" / "corpus";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    int replayed = 0;
    for (const auto& folder : fs::directory_iterator(root)) {
        if (!folder.is_directory()) continue;
        const FileFormatInfo* rec = FindFormatByExtension(folder.path().filename().string());
        if (!rec || !HasBuiltinReader(rec->FileType)) continue;
        for (const auto& seed : fs::directory_iterator(folder.path())) {
            if (!seed.is_regular_file()) continue;
            SCOPED_TRACE(seed.path().string());
            TMemoryStream in(test::ReadAll(seed.path().string()));
            TImgIO io;
            io.LoadFromStreamFormat(in, rec->FileType);
            if (!io.Aborting && !io.AttachedImgBitmap()->IsEmpty() && HasBuiltinWriter(rec->FileType)) {
                TMemoryStream out;
                io.SaveToStream(out, rec->FileType);
                EXPECT_FALSE(io.Aborting) << io.AbortReason;
            }
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace tvx
