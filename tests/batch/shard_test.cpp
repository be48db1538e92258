/*
 * Tests how a batch run splits its outputs among N shards and how it skips outputs that are
 * already up to date. Shard choice is checked three ways. The FNV-1a 64 hash is compared with
 * known values. The scheduler variables read by ShardFromEnvironment are tried case by case, with
 * EnvGuard starting each case from unset variables. Seeded random trees require the shard folders
 * together to equal one unsharded run, byte for byte. The skip tests compare file modification
 * times.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "batch/run_batch.h"
#include "batch/settings.h"
#include "batch/batch_fixtures.h"
#include "batch/run_report.h"
#include "test_util.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace test;

TEST(Shard, HashIsFnv1a64AndIndependentOfTheFolderSpelling) {
    // Published FNV-1a 64 test vectors: the shard of a name must never change between builds.
    EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
    // For every n from 1 to 7, the shard is always in 1..n. It depends only on the path relative
    // to the output folder, so "./", "//", a trailing slash or a relative spelling give the same
    // k.
    for (int n = 1; n <= 7; ++n) {
        const int k = ShardOfOutput("/data/out/sub/x.jpg", "/data/out", n);
        EXPECT_GE(k, 1);
        EXPECT_LE(k, n);
        EXPECT_EQ(ShardOfOutput("/data/./out//sub/x.jpg", "/data/out/", n), k);
        EXPECT_EQ(ShardOfOutput("out/sub/x.jpg", "out", n), k);
        // Shards are numbered from 1: k = Fnv1a64("sub/x.jpg") mod n, plus 1.
        EXPECT_EQ(int(Fnv1a64("sub/x.jpg") % uint64_t(n)) + 1, k);
    }
}

// Saves the current value of environment variables and puts them back.
class EnvGuard {
public:
    // Records each variable's value (nullopt when unset), then unsets it, so a case sees only the
    // variables it sets itself.
    explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& n : names_) {
            const char* v = std::getenv(n.c_str());
            saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(n.c_str());
        }
    }
    // Puts each variable back, overwriting it, or unsets it if it was unset before.
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) {
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
        }
    }

private:
    std::vector<std::string> names_;
    // nullopt tells an unset variable apart from one set to an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Shard, FromTheSchedulersEnvironment) {
    struct Case {
        const char *id, *min, *count, *index;
        int shardCount;
        // k == 0 marks a case that must be refused with a non-empty reason.
        int k, n;  // 0: refused
    };
    // Slurm ID 5 with MIN 4 and COUNT 8 gives k = 5 - 4 + 1 = 2 and n = 8. An Indexed Job index 0
    // with shardCount 4 gives k = 1 and n = 4. Index 4 lies outside 0..3, so it is refused.
    const Case cases[] = {
        {"5", "4", "8", nullptr, 0, 2, 8},      // Slurm array 4..11
        {"1", "1", "1", nullptr, 0, 1, 1},
        {"12", "4", "8", nullptr, 0, 0, 0},     // past the end (an array with a step)
        {"3", "4", "8", nullptr, 0, 0, 0},      // below the first task
        {"5", nullptr, "8", nullptr, 0, 0, 0},  // missing minimum
        {"x", "0", "8", nullptr, 0, 0, 0},
        {nullptr, nullptr, nullptr, "0", 4, 1, 4},  // Kubernetes Indexed Job
        {nullptr, nullptr, nullptr, "3", 4, 4, 4},
        {nullptr, nullptr, nullptr, "4", 4, 0, 0},
        {nullptr, nullptr, nullptr, "-1", 4, 0, 0},
        {nullptr, nullptr, nullptr, "2", 0, 0, 0},  // no --shard-count
        {nullptr, nullptr, nullptr, nullptr, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // Built inside the loop, so its destructor restores the environment before the next case
        // runs.
        EnvGuard guard({"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT", "JOB_COMPLETION_INDEX"});
        if (c.id) setenv("SLURM_ARRAY_TASK_ID", c.id, 1);
        if (c.min) setenv("SLURM_ARRAY_TASK_MIN", c.min, 1);
        if (c.count) setenv("SLURM_ARRAY_TASK_COUNT", c.count, 1);
        if (c.index) setenv("JOB_COMPLETION_INDEX", c.index, 1);
        int k = 0, n = 0;
        const std::string why = ShardFromEnvironment(c.shardCount, k, n);
        // Joins the Slurm id and the job index, with "-" for an unset one, so a failure shows
        // which case it came from.
        const std::string label = std::string(c.id ? c.id : "-") + " " + (c.index ? c.index : "-");
        if (c.k == 0) {
            EXPECT_FALSE(why.empty()) << label;
        } else {
            EXPECT_EQ(why, "") << label;
            EXPECT_EQ(k, c.k) << label;
            EXPECT_EQ(n, c.n) << label;
        }
    }
}

// Keys each regular file by its path relative to folder, so trees under different roots can be
// compared with map ==.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = ReadAll(e.path().string());
    return files;
}

// The union of the N shards is one unsharded run, byte for byte, and no output is written by two shards:
// random trees where some names repeat in several folders (they compete for one output name).
TEST(Shard, UnionOfTheShardsIsOneRun) {
    // The fixed seed makes the three trees the same on every run.
    std::mt19937 rng(1234);
    for (int tree = 0; tree < 3; ++tree) {
        ScratchDir dir;
        std::vector<std::string> files;
        const int count = 12 + int(rng() % 10);
        for (int i = 0; i < count; ++i) {
            // Files p0..p8 spread over d0..d3/e0..e1 repeat names across folders. The outputs all
            // land in one flat folder, so such names compete.
            const std::string folder = dir / ("in/d" + std::to_string(rng() % 4) + "/e" + std::to_string(rng() % 2));
            fs::create_directories(folder);
            const std::string name = folder + "/p" + std::to_string(rng() % 9) + ".bmp";
            // A path drawn twice is not made again but is still listed again, so an input can
            // appear more than once.
            if (!fs::exists(name)) MakeBmp(name, 10 + int(rng() % 20), 8 + int(rng() % 20), int(rng() % 100));
            files.push_back(name);
        }
        BatchSettings s;
        s.OutputType = 3;  // png
        s.BoxWidth = 9;
        s.BoxHeight = 7;
        s.OutputFolder = dir / "whole";
        fs::create_directories(s.OutputFolder);
        const BatchSummary whole = RunBatch(files, s, nullptr);
        const auto expected = FolderBytes(s.OutputFolder);
        ASSERT_EQ(int(expected.size()), whole.Written);
        // The competing names make the whole run report failures, which the shard totals are then
        // checked against.
        ASSERT_GT(whole.Failed, 0) << "the tree should hold names that compete (superseded files)";

        for (int n = 1; n <= 5; ++n) {
            std::map<std::string, std::vector<uint8_t>> merged;
            int superseded = 0;
            for (int k = 1; k <= n; ++k) {
                // Each shard copies the whole run's settings and changes only its folder and shard
                // index.
                BatchSettings sk = s;
                sk.OutputFolder = dir / ("n" + std::to_string(n) + "k" + std::to_string(k));
                fs::create_directories(sk.OutputFolder);
                sk.ShardIndex = k;
                sk.ShardCount = n;
                const BatchSummary part = RunBatch(files, sk, nullptr);
                for (const auto& r : part.Results) superseded += r.Status == BatchFileStatus::Superseded;
                for (auto& [name, bytes] : FolderBytes(sk.OutputFolder)) {
                    // A name already merged would mean two shards claimed the same output.
                    EXPECT_EQ(merged.count(name), 0u) << name << " written by two shards of " << n;
                    merged[name] = std::move(bytes);
                }
            }
            // Superseded files, summed over all shards, must equal the whole run's failures, so
            // competing inputs are settled within one shard.
            EXPECT_EQ(superseded, whole.Failed) << "n=" << n;
            EXPECT_TRUE(merged == expected) << "tree " << tree << ", n=" << n;
        }
    }
}

// Sets both the access time and the modification time to t.
void SetMtime(const std::string& name, time_t t) {
    struct utimbuf times {t, t};
    ASSERT_EQ(utime(name.c_str(), &times), 0);
}

TEST(SkipExisting, OnlyAnOutputNewerThanItsSourceIsKept) {
    ScratchDir dir;
    fs::create_directories(dir / "out");
    for (const char* n : {"old", "fresh", "missing"}) MakeBmp(dir / (std::string(n) + ".bmp"), 12, 9, 3);
    // old: the source changed after its output was made; fresh: the output is newer; missing: none yet.
    MakeBmp(dir / "out/old.bmp", 2, 2, 1);
    MakeBmp(dir / "out/fresh.bmp", 2, 2, 1);
    // old: output at 1000000, older than its source at 2000000. fresh: the reverse.
    SetMtime(dir / "out/old.bmp", 1000000);
    SetMtime(dir / "old.bmp", 2000000);
    SetMtime(dir / "fresh.bmp", 1000000);
    SetMtime(dir / "out/fresh.bmp", 2000000);
    EXPECT_FALSE(OutputIsCurrent(dir / "old.bmp", dir / "out/old.bmp"));
    EXPECT_TRUE(OutputIsCurrent(dir / "fresh.bmp", dir / "out/fresh.bmp"));
    EXPECT_FALSE(OutputIsCurrent(dir / "missing.bmp", dir / "out/missing.bmp"));
    // A web address has no local modification time, so no output counts as current for it.
    EXPECT_FALSE(OutputIsCurrent("https://example.invalid/a.bmp", dir / "out/fresh.bmp"));

    BatchSettings s;
    s.OutputType = 2;
    s.BoxWidth = 6;
    s.BoxHeight = 4;
    s.OutputFolder = dir / "out";
    s.SkipExisting = true;
    const BatchSummary sum = RunBatch({dir / "old.bmp", dir / "fresh.bmp", dir / "missing.bmp"}, s, nullptr);
    // old and missing are written; only fresh is skipped.
    EXPECT_EQ(sum.Written, 2);
    EXPECT_EQ(sum.Skipped, 1);
    EXPECT_EQ(sum.Failed, 0);
    ASSERT_EQ(sum.Results.size(), 3u);
    EXPECT_STREQ(FileStatus(sum.Results[0]), "written");
    EXPECT_STREQ(FileStatus(sum.Results[1]), "skipped");
    EXPECT_STREQ(FileStatus(sum.Results[2]), "written");
    TImgBitmap kept;
    LoadImage(dir / "out/fresh.bmp", kept);
    // Still 2 pixels wide, not the 6x4 box, so the kept output was not remade.
    EXPECT_EQ(kept.Width(), 2);  // left as it was
}

}  // namespace
}  // namespace tvx
