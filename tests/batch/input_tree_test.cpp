#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/inputs.h"
#include "batch/run_batch.h"
#include "batch/settings.h"
#include "batch/batch_fixtures.h"
#include "common/error.h"
#include "test_util.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace test;

void Touch(const std::string& name) { WriteAll(name, {'x'}); }

std::vector<std::string> Relative(const std::vector<TreeImage>& images, const std::string& base) {
    std::vector<std::string> out;
    for (const TreeImage& t : images) out.push_back(t.Path.substr(base.size() + 1) + " @" + t.Subfolder);
    return out;
}

// Every depth, in path order part by part; hidden entries, unknown extensions, the output folder and
// links to folders (here one that would loop back to the top) are left out; a link to an image counts.
TEST(InputTree, ListsEveryDepthInPathOrderWithoutLoopsOrTheOutputFolder) {
    ScratchDir dir;
    const std::string top = dir / "photos";
    for (const char* d : {"photos/a", "photos/a/deep", "photos/a.b", "photos/.hidden", "photos/small", "photos/small/x"})
        fs::create_directories(dir / d);
    for (const char* f : {"photos/z.jpg", "photos/a/b.PNG", "photos/a/deep/c.bmp", "photos/a.b/c.jpg", "photos/.h.jpg",
                          "photos/.hidden/i.jpg", "photos/notes.txt", "photos/small/out.jpg", "photos/small/x/o.jpg"})
        Touch(dir / f);
    fs::create_directory_symlink(top, dir / "photos/a/loop");
    fs::create_directory_symlink(dir / "photos/a", dir / "photos/linked");
    fs::create_symlink(dir / "photos/z.jpg", dir / "photos/a/zlink.jpg");

    std::vector<std::string> problems;
    std::string error;
    // The output folder is recognised by identity, whatever spelling leads to it.
    const auto images = ListFolderTree(top, top + "/a/../small", &problems, &error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(Relative(images, top), (std::vector<std::string>{"a/b.PNG @a", "a/deep/c.bmp @a/deep", "a/zlink.jpg @a",
                                                               "a.b/c.jpg @a.b", "z.jpg @"}));

    // Without an output folder in the tree, it is read like any other.
    EXPECT_EQ(ListFolderTree(top + "/", "").size(), 7u);
    // The output folder itself as input: nothing to read.
    EXPECT_TRUE(ListFolderTree(top + "/small", top + "/small").empty());

    EXPECT_TRUE(ListFolderTree(dir / "missing", "", nullptr, &error).empty());
    EXPECT_NE(error, "");
}

TEST(InputTree, UnreadableSubfolderIsAProblemNotTheEnd) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ScratchDir dir;
    fs::create_directories(dir / "t/locked");
    Touch(dir / "t/locked/a.jpg");
    Touch(dir / "t/b.jpg");
    fs::permissions(dir / "t/locked", fs::perms::none);
    std::vector<std::string> problems;
    const auto images = ListFolderTree(dir / "t", "", &problems);
    fs::permissions(dir / "t/locked", fs::perms::owner_all);
    ASSERT_EQ(images.size(), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("locked"), std::string::npos);
}

TEST(InputTree, ReadsListsByLineOrByNul) {
    ScratchDir dir;
    struct Case {
        std::string text;
        bool nul;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a.jpg\nb c.png\r\n\n/abs/d.bmp", false, {"a.jpg", "b c.png", "/abs/d.bmp"}},
        {"", false, {}},
        {std::string("line\nbreak.jpg\0\0e.png\0", 22), true, {"line\nbreak.jpg", "e.png"}},
    };
    for (const Case& c : cases) {
        WriteAll(dir / "list", std::vector<uint8_t>(c.text.begin(), c.text.end()));
        std::string error = "stale";
        EXPECT_EQ(ReadInputList(dir / "list", c.nul, &error), c.want) << c.text;
        EXPECT_EQ(error, "");
    }
    for (const std::string& bad : {dir / "missing", dir.path().string()}) {
        std::string error;
        EXPECT_TRUE(ReadInputList(bad, false, &error).empty());
        EXPECT_NE(error, "") << bad;
    }
}

class KeepTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.OutputFolder = dir / "out";
        settings.OutputType = 2;  // bmp
        settings.BoxWidth = 6;
        settings.BoxHeight = 4;
        fs::create_directories(dir / "in/2020/may");
        MakeBmp(dir / "in/2020/may/x.bmp", 12, 8, 1);
        MakeBmp(dir / "in/2020/x.bmp", 12, 8, 2);
        MakeBmp(dir / "in/x.bmp", 12, 8, 3);
    }
    ScratchDir dir;
    BatchSettings settings;
};

// Same names in different folders no longer compete: each goes to its own sub-folder, created on save.
TEST_F(KeepTreeTest, OutputsFollowTheirSubfolders) {
    const std::vector<std::string> files = {dir / "in/2020/may/x.bmp", dir / "in/2020/x.bmp", dir / "in/x.bmp"};
    settings.OutputSubfolders = {"2020/may", "2020", ""};
    EXPECT_EQ(TreeOutputName(files[0], 0, settings), dir / "out/2020/may/x.bmp");
    EXPECT_EQ(TreeOutputName(files[2], 2, settings), dir / "out/x.bmp");

    std::vector<std::string> warnings;
    const auto plan = PlanBatch(files, settings, &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(fs::exists(dir / "out")) << "planning writes nothing";
    for (const auto& e : plan) EXPECT_EQ(e.Refusal, "") << e.Source;

    for (int jobs : {1, 3}) {
        settings.Jobs = jobs;
        fs::create_directory(dir / "out");  // the run's caller makes the output folder itself
        const BatchSummary s = RunBatch(files, settings, nullptr);
        EXPECT_EQ(s.Written, 3) << jobs;
        for (const char* f : {"out/2020/may/x.bmp", "out/2020/x.bmp", "out/x.bmp"}) EXPECT_TRUE(fs::exists(dir / f)) << f;
        fs::remove_all(dir / "out");
    }
}

// Sub-folders go by list position, so a shard must keep each of its entries' own: together the shards
// write exactly the files of one whole run, each in its place.
TEST_F(KeepTreeTest, ShardsKeepTheirEntriesSubfolders) {
    std::vector<std::string> files, subfolders;
    for (int i = 0; i < 12; ++i) {
        const std::string sub = "d" + std::to_string(i % 4) + (i % 3 ? "/e" : "");
        fs::create_directories(dir / ("in/" + sub));
        files.push_back(dir / ("in/" + sub + "/f" + std::to_string(i) + ".bmp"));
        MakeBmp(files.back(), 4, 4, i);
        subfolders.push_back(sub);
    }
    settings.OutputSubfolders = subfolders;
    for (int count = 2; count <= 4; ++count) {
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        settings.ShardCount = count;
        int written = 0, planned = 0;
        for (int k = 1; k <= count; ++k) {
            settings.ShardIndex = k;
            planned += int(PlanBatch(files, settings, nullptr).size());
            written += RunBatch(files, settings, nullptr).Written;
        }
        EXPECT_EQ(written, 12) << count;
        EXPECT_EQ(planned, 12) << count;
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(fs::exists(dir / ("out/" + subfolders[i] + "/f" + std::to_string(i) + ".bmp"))) << i << "/" << count;
    }
}

TEST_F(KeepTreeTest, NeverLeavesTheOutputFolder) {
    const std::vector<std::string> files = {dir / "in/x.bmp"};
    for (const char* bad : {"..", "a/../..", "/tmp", "a//b", "./a"}) {
        settings.OutputSubfolders = {bad};
        EXPECT_THROW(RunBatch(files, settings, nullptr), Error) << bad;
        EXPECT_THROW(PlanBatch(files, settings, nullptr), Error) << bad;
    }
    // A link inside the output folder must not carry an output elsewhere.
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "out/sub");
    settings.OutputSubfolders = {"sub/deeper"};
    const BatchSummary s = RunBatch(files, settings, nullptr);
    ASSERT_EQ(s.Results.size(), 1u);
    EXPECT_FALSE(s.Results[0].Written());
    EXPECT_NE(s.Results[0].Error.find("link"), std::string::npos) << s.Results[0].Error;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Planning gives the outcomes a run decides up front, with the run's warnings.
TEST_F(KeepTreeTest, PlanShowsSupersededAndProtectedSources) {
    settings.ProtectSources = true;
    settings.OutputFolder = dir / "in";
    const std::vector<std::string> files = {dir / "in/2020/x.bmp", dir / "in/x.bmp"};
    std::vector<std::string> warnings;
    const auto plan = PlanBatch(files, settings, &warnings);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].Output, dir / "in/x.bmp");
    EXPECT_NE(plan[0].Refusal.find("superseded"), std::string::npos);
    EXPECT_NE(plan[1].Refusal.find("would replace"), std::string::npos);
    EXPECT_EQ(warnings.size(), 1u);
}

// --- auto-orientation against ImageMagick's -auto-orient ---

bool HaveExiftool() { return access("/usr/bin/exiftool", X_OK) == 0; }

std::string Sh(const std::string& cmd, int& status) {
    const auto out = RunCapture(cmd + " 2>&1", status);
    return std::string(out.begin(), out.end());
}

// An asymmetric 48x32 picture of flat blocks (so the JPEG stays close to exact): every one of the eight
// orientations gives a different upright picture.
void MakeAsymmetric(const std::string& name) {
    int st = 0;
    const std::string out = Sh("/usr/bin/convert -size 48x32 xc:red -fill blue -draw 'rectangle 0,0 15,15' -fill lime "
                               "-draw 'rectangle 32,16 47,31' -fill yellow -draw 'rectangle 16,0 31,7' -quality 100 " +
                                   Quote(name),
                               st);
    ASSERT_EQ(st, 0) << out;
}

// Pixels further apart than a JPEG rounding, counted by ImageMagick; -1 when the sizes differ.
long DifferingPixels(const std::string& a, const std::string& b) {
    int st = 0;
    const std::string out = Sh("/usr/bin/compare -metric AE -fuzz 6% " + Quote(a) + " " + Quote(b) + " null:", st);
    if (st > 1) return -1;
    return std::stol(out);
}

TEST(AutoOrient, AllEightOrientationsMatchImageMagick) {
    TVX_REQUIRE_TOOL(HaveImageMagick(), "ImageMagick");
    TVX_REQUIRE_TOOL(HaveExiftool(), "exiftool");
    ScratchDir dir;
    MakeAsymmetric(dir / "base.jpg");
    // TIFF carries the orientation in its own tag; ImageMagick's -orient names the values 1..8.
    const char* tiffNames[9] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft", "LeftTop", "RightTop",
                                "RightBottom", "LeftBottom"};
    BatchSettings settings;
    settings.OutputFolder = dir / "out";
    settings.OutputType = 0;  // JPEG keeps the EXIF block
    settings.OutputTypeExtension = ".bmp";
    settings.BoxWidth = settings.BoxHeight = 48;  // the upright picture keeps its size
    settings.AutoOrient = true;
    fs::create_directory(dir / "out");
    for (int o = 1; o <= 8; ++o) {
        const std::string n = std::to_string(o);
        const std::string jpg = dir / ("j" + n + ".jpg"), tif = dir / ("t" + n + ".tif");
        int st = 0;
        std::string msg = Sh("/usr/bin/exiftool -q -Orientation#=" + n + " -o " + Quote(jpg) + " " +
                                 Quote(dir / "base.jpg"),
                             st);
        ASSERT_EQ(st, 0) << msg;
        msg = Sh("/usr/bin/convert " + Quote(dir / "base.jpg") + " -orient " + tiffNames[o] + " " + Quote(tif), st);
        ASSERT_EQ(st, 0) << msg;
        for (const std::string& src : {jpg, tif}) {
            const std::string ref = src + ".ref.png";
            msg = Sh("/usr/bin/convert " + Quote(src) + " -auto-orient " + Quote(ref), st);
            ASSERT_EQ(st, 0) << msg;
            const BatchFileResult r = ProcessOneFile(src, settings);
            ASSERT_TRUE(r.Written()) << src << ": " << r.Error;
            EXPECT_EQ(DifferingPixels(r.Output, ref), 0) << "orientation " << o << " of " << src;
        }
    }

    // Written as JPEG with its EXIF kept, the upright picture says orientation 1, and the fast decode
    // fits the upright sides too.
    settings.OutputTypeExtension.clear();
    for (bool fast : {false, true}) {
        settings.FastJpegDecode = fast;
        settings.BoxWidth = settings.BoxHeight = 12;  // at most half: the fast decode scales down
        const BatchFileResult r = ProcessOneFile(dir / "j6.jpg", settings);
        ASSERT_TRUE(r.Written()) << r.Error;
        int st = 0;
        EXPECT_EQ(Sh("/usr/bin/exiftool -s3 -n -Orientation " + Quote(r.Output), st), "1\n");
        EXPECT_EQ(Sh("/usr/bin/identify -format %wx%h " + Quote(r.Output), st), "7x12") << "fast " << fast;  // 12 x 2/3 truncates
    }
}

}  // namespace
}  // namespace tvx
