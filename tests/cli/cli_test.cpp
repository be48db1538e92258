#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/run_batch.h"
#include "batch/settings.h"
#include "batch/batch_fixtures.h"
#include "batch/run_report.h"
#include "http_test_server.h"
#include "image/img_bitmap.h"
#include "io/identify.h"
#include "test_util.h"

extern char** environ;

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace test;

struct CliResult {
    int exit = -1;
    std::string out, err;
};

std::string Slurp(const std::string& name) {
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts the program without waiting; WaitCli collects it, killing it after `seconds`.
pid_t SpawnCli(const ScratchDir& scratch, const std::vector<std::string>& args) {
    const std::string outName = scratch / "cli.stdout", errName = scratch / "cli.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {TVX_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, TVX_CLI_PATH, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

CliResult WaitCli(const ScratchDir& scratch, pid_t pid, int seconds) {
    CliResult r;
    if (pid <= 0) return r;  // not started: exit -1
    // The process's own descriptor becomes readable when it ends: no polling.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    int ready = -1;
    if (pidfd >= 0)
        do ready = poll(&ended, 1, seconds * 1000);
        while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        kill(pid, SIGKILL);
        r.err = "(killed: still running after " + std::to_string(seconds) + " s)\n";
    }
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(scratch / "cli.stdout");
    r.err += Slurp(scratch / "cli.stderr");
    return r;
}

// Runs the command line program to its end with its output captured in files of `scratch`.
CliResult RunCli(const ScratchDir& scratch, const std::vector<std::string>& args) {
    return WaitCli(scratch, SpawnCli(scratch, args), 600);
}

int CountFiles(const std::string& folder) {
    if (!fs::exists(folder)) return 0;
    return int(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(Cli, UsageErrorsExitTwoAndTouchNothing) {
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 8, 6, 1);
    const std::string in = dir / "a.bmp", out = dir / "out";
    struct Case {
        std::vector<std::string> args;
        const char* named;  // the message must name this
    };
    const Case cases[] = {
        {{"-o", out, "--bogus", in}, "--bogus"},
        {{"-o", out, "--size", "100x0", in}, "--size"},
        {{"-o", out, "--size", "100", in}, "--size"},
        {{"-o", out, "--size", "10000x75", in}, "--size"},
        {{"-o", out, "--height", "0", in}, "--height"},
        {{"-o", out, "--filter", "Sharpest", in}, "--filter"},
        {{"-o", out, "-e", "Sepia", in}, "-e"},
        {{"-o", out, "-t", "webp", in}, "-t"},
        {{"-o", out, "-t", ".png", in}, "-t"},
        {{"-o", out, "-q", "ultra", in}, "-q"},
        {{"-o", out, "-j", "0", in}, "-j"},
        {{"-o", out, "--rotate", "ninety", in}, "--rotate"},
        {{"-o", out, "-p", "../x", in}, "-p"},
        {{"-o", out, in, "--width"}, "--width"},
        {{in}, "-o"},
        {{"-o", out}, "INPUT"},
    };
    for (const Case& c : cases) {
        CliResult r = RunCli(dir, c.args);
        EXPECT_EQ(r.exit, 2) << c.named << "\n" << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.named;
    }
}

TEST(Cli, WritesEveryFileAndCreatesTheFolder) {
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 40, 30, 1);
    MakeBmp(dir / "b.bmp", 30, 40, 2);
    const std::string out = dir / "new/out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "BMP", "--size", "20x15", "-p", "t_", "-j", "2",
                               dir / "a.bmp", dir / "b.bmp"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("2 written, 0 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("created output folder"), std::string::npos) << r.err;
    TImgBitmap a, b;
    LoadImage(out + "/t_a.bmp", a);
    LoadImage(out + "/t_b.bmp", b);
    EXPECT_EQ(a.Width(), 20);
    EXPECT_EQ(a.Height(), 15);
    EXPECT_EQ(b.Width(), 11);
    EXPECT_EQ(b.Height(), 15);
}

// A folder contributes its readable images in name order, without hidden files or other files;
// failures are reported in list order and make the exit status 1.
TEST(Cli, FolderInputInNameOrderWithPartialFailure) {
    ScratchDir dir;
    const std::string in = dir / "in";
    fs::create_directory(in);
    WriteAll(in + "/c.bmp", {'x'});
    WriteAll(in + "/a.bmp", {'y'});
    MakeBmp(in + "/b.bmp", 8, 6, 1);
    MakeBmp(in + "/.hidden.bmp", 8, 6, 2);
    MakeBmp(in + "/D.BMP", 8, 6, 3);
    WriteAll(in + "/notes.txt", {'z'});
    fs::create_directory(in + "/sub.bmp");
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "-j", "2", in});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.out.find("2 written, 2 failed"), std::string::npos) << r.out;
    const size_t a = r.err.find("a.bmp"), c = r.err.find("c.bmp");
    ASSERT_NE(a, std::string::npos) << r.err;
    ASSERT_NE(c, std::string::npos) << r.err;
    EXPECT_LT(a, c);
    EXPECT_EQ(r.err.find("notes.txt"), std::string::npos);
    EXPECT_TRUE(fs::exists(out + "/b.bmp"));
    EXPECT_TRUE(fs::exists(out + "/D.bmp"));
    EXPECT_FALSE(fs::exists(out + "/.hidden.bmp"));
    EXPECT_EQ(CountFiles(out), 2);
}

TEST(Cli, StopAtErrorFollowsTheFolderOrder) {
    ScratchDir dir;
    const std::string in = dir / "in";
    fs::create_directory(in);
    MakeBmp(in + "/a.bmp", 8, 6, 1);
    WriteAll(in + "/b.bmp", {'x'});
    MakeBmp(in + "/c.bmp", 8, 6, 2);
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "--stop-at-error", in});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.out.find("1 written, 1 failed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out + "/a.bmp"));
    EXPECT_FALSE(fs::exists(out + "/c.bmp"));
}

TEST(Cli, NeverReplacesItsOwnInputsUnlessAllowed) {
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 40, 30, 1);
    const auto before = ReadAll(dir / "a.bmp");
    CliResult r = RunCli(dir, {"-o", dir.path().string(), "-t", "bmp", dir / "a.bmp"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.out.find("0 written, 1 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("a.bmp"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(dir / "a.bmp"), before);

    r = RunCli(dir, {"-o", dir.path().string(), "-t", "bmp", "--overwrite-sources", dir / "a.bmp"});
    EXPECT_EQ(r.exit, 0) << r.err;
    TImgBitmap img;
    LoadImage(dir / "a.bmp", img);
    EXPECT_EQ(img.Width(), 100);
    EXPECT_EQ(img.Height(), 75);
}

TEST(Cli, SameOutputNameWarnsAndKeepsTheLaterFile) {
    ScratchDir dir;
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "two");
    MakeBmp(dir / "one/x.bmp", 8, 6, 1);
    MakeBmp(dir / "two/x.bmp", 8, 6, 2);
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "--size", "8x6", dir / "one/x.bmp", dir / "two/x.bmp"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("warning:"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 written, 1 failed"), std::string::npos) << r.out;
    TImgBitmap got, want;
    LoadImage(out + "/x.bmp", got);
    LoadImage(dir / "two/x.bmp", want);
    EXPECT_EQ(got.GetRGB(3, 2), want.GetRGB(3, 2));
}

// The shipped samples through the whole program, checked by an independent decoder: every written
// pixel must be the source pixel that the nearest-neighbour maps pick.
TEST(Cli, SamplesMatchTheReferenceDecoder) {
    ScratchDir dir;
    if (!HavePillow()) {
        if (test::UnderCI()) FAIL() << "Pillow (python3-pil) is missing";
        GTEST_SKIP() << "Pillow (python3-pil) is not installed";
    }
    const std::string samples = std::string(TVX_SOURCE_DIR) + "/samples";
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "--size", "100x75", samples});
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_NE(r.out.find("3 written, 0 failed"), std::string::npos) << r.out;

    const std::string script = dir / "check.py";
    std::ofstream(script) << R"(import sys, os
from fractions import Fraction
from PIL import Image
samples, out = sys.argv[1], sys.argv[2]
names = sorted(n for n in os.listdir(samples) if n.endswith('.bmp'))
assert names, 'no samples'
for n in names:
    src = Image.open(os.path.join(samples, n)).convert('RGB')
    dst = Image.open(os.path.join(out, n)).convert('RGB')
    sw, sh = src.size
    dw, dh = dst.size
    xr, yr = Fraction(float(Fraction(sw, dw))), Fraction(float(Fraction(sh, dh)))
    sp, dp = src.load(), dst.load()
    for j in range(dh):
        for i in range(dw):
            want = sp[int(i * xr), int(j * yr)]
            if dp[i, j] != want:
                sys.exit('%s: pixel %d,%d is %s, expected %s' % (n, i, j, dp[i, j], want))
    print(n, dw, dh)
)";
    const std::string cmd = "/usr/bin/python3 " + script + " " + samples + " " + out + " > " + (dir / "py.log") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Slurp(dir / "py.log");
    const std::string log = Slurp(dir / "py.log");
    EXPECT_NE(log.find("sunset.bmp 100 75"), std::string::npos) << log;
    EXPECT_NE(log.find("rings.bmp 56 75"), std::string::npos) << log;
}

TEST(Cli, HelpAndVersion) {
    ScratchDir dir;
    CliResult r = RunCli(dir, {"--help"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Usage: tarvilex-batch -o DIR"), std::string::npos);
    EXPECT_NE(r.out.find("Lanczos3"), std::string::npos);
    r = RunCli(dir, {"--version"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("tarvilex-batch"), std::string::npos);
}

// Every option reaches its own setting, in each spelling a value can take (separate, "--name=value",
// "-xVALUE"): the program's file is the one the batch writes with that setting made directly, and it
// differs from the file written without the option.
TEST(Cli, EachOptionReachesItsSetting) {
    ScratchDir dir;
    const std::string src = dir / "a.bmp";
    MakeBmp(src, 40, 30, 4);
    struct Case {
        std::vector<std::string> args;
        void (*set)(BatchSettings&);
        const char* file;
    };
    const Case cases[] = {
        {{"--size=30x20"}, [](BatchSettings& s) { s.BoxWidth = 30, s.BoxHeight = 20; }, "a.bmp"},
        {{"--width", "16"}, [](BatchSettings& s) { s.BoxWidth = 16; }, "a.bmp"},
        {{"--height=12"}, [](BatchSettings& s) { s.BoxHeight = 12; }, "a.bmp"},
        {{"-fLanczos3"}, [](BatchSettings& s) { s.Filter = rfLanczos3; }, "a.bmp"},
        {{"--rotate", "90"}, [](BatchSettings& s) { s.RotateAngle = 90; }, "a.bmp"},
        {{"--brightness", "30"}, [](BatchSettings& s) { s.Brightness = 30; }, "a.bmp"},
        {{"--contrast", "40"}, [](BatchSettings& s) { s.Contrast = 40; }, "a.bmp"},
        {{"--saturation", "-60"}, [](BatchSettings& s) { s.Saturation = -60; }, "a.bmp"},
        {{"--red", "50"}, [](BatchSettings& s) { s.Red = 50; }, "a.bmp"},
        {{"--green", "50"}, [](BatchSettings& s) { s.Green = 50; }, "a.bmp"},
        {{"--blue", "50"}, [](BatchSettings& s) { s.Blue = 50; }, "a.bmp"},
        {{"--sharpen", "60"}, [](BatchSettings& s) { s.SharpenAmount = 60; }, "a.bmp"},
        {{"--effect=emboss"}, [](BatchSettings& s) { s.Effect = 3; }, "a.bmp"},
        {{"-tpng"}, [](BatchSettings& s) { s.OutputType = 3; }, "a.png"},
        {{"-t", "jpg", "--quality", "MAX"}, [](BatchSettings& s) { s.OutputType = 0, s.JpegQuality = 100; }, "a.jpg"},
    };
    auto run = [&](const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-o", out, "-t", "bmp", "--size", "24x18"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(src);
        CliResult r = RunCli(dir, args);
        EXPECT_EQ(r.exit, 0) << r.err;
    };
    run(dir / "plain", {});
    const auto plain = ReadAll(dir / "plain/a.bmp");
    ASSERT_FALSE(plain.empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.args[0]);
        const std::string cliOut = dir / ("cli" + std::to_string(i)), refOut = dir / ("ref" + std::to_string(i));
        run(cliOut, c.args);
        BatchSettings s;
        s.OutputFolder = refOut;
        s.OutputType = 2;
        s.BoxWidth = 24;
        s.BoxHeight = 18;
        c.set(s);
        fs::create_directory(refOut);
        ASSERT_EQ(RunBatch({src}, s, nullptr).Written, 1);
        const auto got = ReadAll(cliOut + "/" + c.file);
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, ReadAll(refOut + "/" + c.file));
        EXPECT_NE(got, plain);
    }
}

// What the user reads names the option or the file it is about, and no file name can forge a line.
TEST(Cli, MessagesNameTheOptionAndCannotBeForged) {
    ScratchDir dir;
    MakeBmp(dir / "-dash.bmp", 8, 6, 1);
    WriteAll(dir / "afile", {'x'});
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const std::string forged = dir / "a\nerror: forged.bmp";  // no such file: its failure is reported
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* said;
    };
    const Case cases[] = {
        {{"-o", dir / "out", dir / "-dash.bmp"}, 0, ""},
        {{"-o", dir / "out", "-dash.bmp"}, 2, "use -- before file names starting with -"},
        {{"-o", dir / "afile/sub", dir / "-dash.bmp"}, 1, "option '-o': cannot create the output folder"},
        {{"-o", dir / "dangling", dir / "-dash.bmp"}, 2, "option '-o':"},
        {{"-o", dir / "out", forged}, 1, "a\\nerror: forged.bmp"},
    };
    for (const Case& c : cases) {
        // "-dash.bmp" is given relative to the scratch folder, as a user in that folder would type it.
        const std::string cwd = fs::current_path();
        fs::current_path(dir.path());
        CliResult r = RunCli(dir, c.args);
        fs::current_path(cwd);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\nerror: forged"), std::string::npos) << r.err;
    }
}

TEST(Cli, AFifoInputIsRefusedAndTheRunEnds) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "x.png").c_str(), 0600), 0);
    MakeBmp(dir / "b.bmp", 8, 6, 1);
    CliResult r = WaitCli(dir, SpawnCli(dir, {"-o", dir / "out", dir / "x.png", dir / "b.bmp"}), 60);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("x.png: not a regular file (a FIFO)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "1 written, 1 failed\n");
}

// The issue's example: a's output replaces xa.jpg, which is itself an input; xa's output must still be
// made from xa's own picture.
TEST(Cli, OverwriteSourcesReadsEveryInputBeforeItIsReplaced) {
    ScratchDir dir;
    auto solid = [&](const std::string& name, TRGB c) {
        TImgBitmap img(40, 30, px24RGB);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) img.SetRGB(x, y, c);
        SaveImage(img, name);
    };
    solid(dir / "a.jpg", TRGB{0, 0, 255});   // red (blue, green, red order)
    solid(dir / "xa.jpg", TRGB{255, 0, 0});  // blue
    for (const char* jobs : {"1", "2"}) {
        CliResult r = RunCli(dir, {"-o", dir.path().string(), "-p", "x", "--size", "40x30", "--overwrite-sources", "-j",
                                   jobs, dir / "a.jpg", dir / "xa.jpg"});
        ASSERT_EQ(r.exit, 0) << r.err;
        TImgBitmap img;
        LoadImage(dir / "xxa.jpg", img);
        const TRGB c = img.GetPixelColor(20, 15);
        EXPECT_GT(c.b, 200) << "xxa.jpg comes from xa's blue picture (jobs " << jobs << ")";
        EXPECT_LT(c.r, 60);
        solid(dir / "xa.jpg", TRGB{255, 0, 0});
    }
}

// Interrupted, the run starts and saves nothing more, leaves no temporary file, prints its closing line
// and exits with 128 + the signal's number.
TEST(Cli, SignalsEndTheRunCleanly) {
    ScratchDir dir;
    const std::string in = dir / "in";
    fs::create_directory(in);
    for (int i = 0; i < 12; ++i) MakeBmp(in + "/p" + std::to_string(10 + i) + ".bmp", 1200, 900, i);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string out = dir / ("out" + std::to_string(sig));
        const pid_t pid = SpawnCli(dir, {"-o", out, "-t", "bmp", "--size", "1100x825", "-f", "Lanczos3", "-j", "1", in});
        ASSERT_GT(pid, 0);
        // Wait for the first output, then interrupt.
        for (int t = 0; t < 3000 && CountFiles(out) < 1; ++t) usleep(10000);
        kill(pid, sig);
        CliResult r = WaitCli(dir, pid, 60);
        EXPECT_EQ(r.exit, 128 + sig) << r.err;
        EXPECT_NE(r.out.find(" written, "), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
        EXPECT_LT(CountFiles(out), 12);
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_EQ(e.path().extension(), ".bmp") << "left behind: " << e.path();
    }
}

// A file that loads only in part is written with a warning that names it and what was missing, counted
// as damaged, and the run exits 1; --skip-damaged writes nothing for it.
TEST(Cli, DamagedFilesAreReportedAndCanBeSkipped) {
    ScratchDir dir;
    TImgBitmap img(64, 48, px24RGB);
    FillPattern(img, 5);
    SaveImage(img, dir / "whole.jpg");
    std::vector<uint8_t> bytes = ReadAll(dir / "whole.jpg");
    bytes.resize(bytes.size() / 2);
    WriteAll(dir / "cut.jpg", bytes);
    for (bool skip : {false, true}) {
        const std::string out = dir / (skip ? "skipped" : "written");
        std::vector<std::string> args = {"-o", out, "-t", "bmp", dir / "cut.jpg", dir / "whole.jpg"};
        if (skip) args.insert(args.begin(), "--skip-damaged");
        CliResult r = RunCli(dir, args);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find("cut.jpg: damaged: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("whole.jpg"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(skip ? "1 written, 0 failed, 1 damaged" : "2 written, 0 failed, 1 damaged"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(fs::exists(out + "/cut.bmp"), !skip);
        EXPECT_TRUE(fs::exists(out + "/whole.bmp"));
    }
}

// A file whose extension is missing, unknown or contradicted by its content is read by its content and
// the run says so; a file its name describes is read as before, and folders still list by extension.
TEST(Cli, ReadsAFileByItsContentWhenTheNameDoesNotTell) {
    ScratchDir dir;
    TImgBitmap img(40, 30, px24RGB);
    FillPattern(img, 3);
    SaveImage(img, dir / "p.png");
    for (const char* name : {"in/pic.gif", "in/noext", "in/q.unknown"}) {
        fs::create_directories(dir / "in");
        fs::copy_file(dir / "p.png", dir / name);
    }
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "--size", "20x15", dir / "in/pic.gif", dir / "in/noext",
                               dir / "in/q.unknown", dir / "p.png"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("4 written, 0 failed"), std::string::npos) << r.out;
    for (const char* name : {"in/pic.gif", "in/noext", "in/q.unknown"})
        EXPECT_NE(r.err.find("note: " + (dir / name) + ": read as PNG by its content\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("p.png"), std::string::npos) << r.err;
    const auto want = ReadAll(out + "/p.bmp");
    ASSERT_FALSE(want.empty());
    for (const char* name : {"pic.bmp", "noext.bmp", "q.bmp"}) EXPECT_EQ(ReadAll(out + "/" + name), want) << name;

    // Neither the name nor the content tells the type.
    WriteAll(dir / "notes", std::vector<uint8_t>(200, 'x'));
    r = RunCli(dir, {"-o", dir / "out2", "-t", "bmp", dir / "notes"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("notes: the name has no extension, and the content matches no known image format"),
              std::string::npos)
        << r.err;

    // A folder contributes the files its extensions name.
    r = RunCli(dir, {"-o", dir / "out3", "-t", "bmp", dir / "in"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("1 written, 0 failed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "out3/pic.bmp"));
}

// -t takes any extension of a type this build writes; a known type without a writer is refused up
// front with the reason.
TEST(Cli, TypeTakesEveryWritableExtension) {
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 40, 30, 1);
    CliResult r = RunCli(dir, {"-o", dir / "out", "-t", "JPEG", dir / "a.bmp"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(FindFileFormat(dir / "out/a.jpeg", true), iftJPEG);

    r = RunCli(dir, {"-o", dir / "tif", "-t", "tif", "--size", "20x15", dir / "a.bmp"});
    if (HasBuiltinWriter(iftTIFF)) {
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(FindFileFormat(dir / "tif/a.tif", true), iftTIFF);
        TImgBitmap img;
        LoadImage(dir / "tif/a.tif", img);
        EXPECT_EQ(img.Width(), 20);
        EXPECT_EQ(img.Height(), 15);
    } else {
        EXPECT_EQ(r.exit, 2);
        EXPECT_NE(r.err.find("option '-t': \"TIFF Bitmap\" files ('tif') cannot be written by this build"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "tif"));
    }
}

TEST(UrlOutputName, LastPathSegmentMadeSafe) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://example.com/photos/cat.png", "cat.png"},
        {"HTTPS://Example.com/A/Photo.PNG", "Photo.PNG"},
        {"https://example.com/a/c.jpg?size=large&x=/y.png#top", "c.jpg"},
        {"https://example.com/a/x.png#part/two", "x.png"},
        {"https://user@example.com:8080/a/my%20photo.png", "my photo.png"},
        {"https://example.com/a/100%25.png", "100%.png"},
        {"https://example.com/a/%2541.png", "%41.png"},  // decoded once only
        {"https://example.com/a/bad%zz%4.png", "bad%zz%4.png"},
        {"https://example.com/a/caf%C3%A9.jpg", "caf\xC3\xA9.jpg"},
        {"https://example.com", "image"},
        {"https://example.com/", "image"},
        {"https://example.com/dir/", "image"},
        {"https://example.com/?name=cat.png", "image"},
        {"https://example.com/a/..%2F..%2Fetc%2Fpasswd", "image"},
        {"https://example.com/a/%2e%2e", "image"},
        {"https://example.com/a/x..png", "image"},
        {"https://example.com/a/-rf.png", "image"},
        {"https://example.com/a/.hidden.png", "image"},
        {"https://example.com/a/%2Dx.png", "image"},
        {"https://example.com/a/line%0Abreak.png", "image"},
        {"https://example.com/a/nul%00.png", "image"},
        {"https://example.com/a/del%7F.png", "image"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(UrlOutputName(url), name) << url;

    BatchSettings s;
    s.OutputFolder = "/out";
    s.Naming = OutputNaming::Prefix;
    s.PrefixText = "t_";
    EXPECT_EQ(RunOutputName("https://example.com/a/cat.png?x=1", s), "/out/t_cat.jpg");
    EXPECT_EQ(RunOutputName("https://example.com/", s), "/out/t_image.jpg");
    s.OutputTypeExtension = ".tif";
    EXPECT_EQ(RunOutputName("/in/cat.png", s), "/out/t_cat.tif");
    EXPECT_EQ(RunOutputName("/in/cat", s), "/out/t_cat.tif");
}

// Serves the files of a folder (no climbing out of it), 404 for the rest.
HttpResponse ServeFolder(const std::string& root, const HttpRequest& q) {
    const std::string p = q.Path();
    if (p.find("..") != std::string::npos) return HttpResponse::Text(404, "not here");
    return HttpResponse::File(root + p);
}

// An address is fetched and its output named after the last segment of its path; a failed download
// is reported with the server's answer and counted.
TEST(Cli, ReadsWebAddresses) {
    ScratchDir dir;
    fs::create_directories(dir / "site/pics");
    TImgBitmap img(40, 30, px24RGB);
    FillPattern(img, 7);
    SaveImage(img, dir / "site/pics/cat.png");
    fs::copy_file(dir / "site/pics/cat.png", dir / "site/pics/download");
    const std::string site = dir / "site";
    HttpTestServer server([site](const HttpRequest& q) { return ServeFolder(site, q); });
    ASSERT_TRUE(server.Running());
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "--size", "20x15", "-j", "2",
                               server.Url("/pics/cat.png?size=large#top"), server.Url("/pics/download"),
                               server.Url("/pics/missing.png")});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.out.find("2 written, 1 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("missing.png: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("404"), std::string::npos) << r.err;
    TImgBitmap got;
    LoadImage(out + "/cat.bmp", got);
    EXPECT_EQ(got.Width(), 20);
    EXPECT_EQ(got.Height(), 15);
    EXPECT_EQ(ReadAll(out + "/download.bmp"), ReadAll(out + "/cat.bmp"));
    EXPECT_EQ(CountFiles(out), 2);
}

// Privacy: --strip-gps leaves out the position (EXIF GPS and an XMP packet naming it) and keeps the rest;
// --strip-metadata leaves out every piece of metadata but the ICC profile.
TEST(Cli, StripGpsAndStripMetadata) {
    TVX_REQUIRE_TOOL(access("/usr/bin/exiftool", X_OK) == 0, "exiftool");
    ScratchDir dir;
    const std::string src = dir / "photo.jpg";
    {
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        img.Allocate(64, 48, px24RGB);
        FillPattern(img, 2);
        std::vector<uint8_t> icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
        icc.resize(200, 0x5A);
        icc[14] = icc[15] = icc[16] = 0, icc[17] = 186;  // the profile's own length
        io.Params.JpegMarkers.AddMarker(0xE2, icc);
        io.Params.JpegMarkers.AddMarker(0xFE, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
        io.SaveToFile(src);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
    }
    int status = 0;
    RunCapture("/usr/bin/exiftool -q -overwrite_original -n -Make=TvxCam -Artist=Someone -ExifImageWidth=64 -GPSLatitude=48.85 "
               "-GPSLatitudeRef=N -GPSLongitude=2.29 -GPSLongitudeRef=E -XMP-exif:GPSLatitude=48.85 "
               "-XMP-dc:Title=Holiday -IPTC:Keywords=beach " + Quote(src), status);
    ASSERT_EQ(status, 0);
    auto listing = [&](const std::string& file) {
        const auto out = RunCapture("/usr/bin/exiftool -a -G1 -s -n " + Quote(file), status);
        return std::string(out.begin(), out.end());
    };
    auto hasGps = [](const std::string& text) { return text.find("GPS") != std::string::npos; };
    ASSERT_TRUE(hasGps(listing(src)));

    const std::string plain = dir / "plain", noGps = dir / "nogps", bare = dir / "bare";
    for (const auto& [out, flag] : {std::pair{plain, ""}, std::pair{noGps, "--strip-gps"}, std::pair{bare, "--strip-metadata"}}) {
        std::vector<std::string> args = {"-o", out, "-t", "jpg", "--size", "32x24", src};
        if (*flag) args.insert(args.begin(), flag);
        CliResult r = RunCli(dir, args);
        ASSERT_EQ(r.exit, 0) << flag << r.err;
    }
    const std::string kept = listing(plain + "/photo.jpg");
    EXPECT_TRUE(hasGps(kept)) << kept;
    EXPECT_NE(kept.find("[ExifIFD]       ExifImageWidth                  : 32"), std::string::npos) << kept;

    const std::string withoutGps = listing(noGps + "/photo.jpg");
    EXPECT_FALSE(hasGps(withoutGps)) << withoutGps;
    for (const char* still : {"[IFD0]          Make                            : TvxCam", "Keywords", "[File]          Comment"})
        EXPECT_NE(withoutGps.find(still), std::string::npos) << still << "\n" << withoutGps;

    const std::string nothing = listing(bare + "/photo.jpg");
    for (const char* gone : {"[IFD0]", "[ExifIFD]", "[GPS]", "[XMP", "[IPTC]", "Comment", "TvxCam", "Holiday"})
        EXPECT_EQ(nothing.find(gone), std::string::npos) << gone << "\n" << nothing;
    const std::vector<uint8_t> bytes = ReadAll(bare + "/photo.jpg");
    const std::string iccTag = "ICC_PROFILE";
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), iccTag.begin(), iccTag.end()), bytes.end());
}

// --- long runs: --skip-existing, --report, --shard, progress lines ---

// Clears the scheduler variables that --shard-from-env reads (the tests may themselves run under one).
void ClearSchedulerEnv() {
    for (const char* v : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT", "JOB_COMPLETION_INDEX"})
        unsetenv(v);
}

TEST(CliLongRuns, ShardAndReportUsageErrorsTouchNothing) {
    ClearSchedulerEnv();
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 8, 6, 1);
    const std::string in = dir / "a.bmp", out = dir / "out";
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--shard", "0/3"}, "--shard"},
        {{"--shard", "4/3"}, "--shard"},
        {{"--shard", "3"}, "--shard"},
        {{"--shard", "1/0"}, "--shard"},
        {{"--shard", "a/b"}, "--shard"},
        {{"--shard", "1/2", "--shard-from-env", "--shard-count", "2"}, "--shard-from-env"},
        {{"--shard-count", "3"}, "--shard-count"},
        {{"--shard-from-env"}, "--shard-from-env"},
        {{"--shard-from-env", "--shard-count", "0"}, "--shard-count"},
        {{"--report", dir / "no/such/folder/r.jsonl"}, "--report"},
        {{"--report", dir.path()}, "--report"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(in);
        CliResult r = RunCli(dir, args);
        EXPECT_EQ(r.exit, 2) << c.named << "\n" << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.named;
    }
    // Out of range from the environment: an Indexed Job's index at or past the count.
    setenv("JOB_COMPLETION_INDEX", "3", 1);
    CliResult r = RunCli(dir, {"-o", out, "--shard-from-env", "--shard-count", "3", in});
    ClearSchedulerEnv();
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("JOB_COMPLETION_INDEX"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// Checks a report with Python's json module: every line one object, and prints "status input" per file
// and "summary written failed skipped" at the end.
std::string ReadReportWithPython(const ScratchDir& dir, const std::string& report) {
    const std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1],encoding='utf-8').read().splitlines():\n"
        "  o=json.loads(line)\n"
        "  if o['type']=='file':\n"
        "    assert set(o)>={'input','output','status','reason','source_bytes','output_bytes','milliseconds'}, o\n"
        "    assert o['status'] in ('written','damaged','skipped','superseded','failed'), o\n"
        "    assert (o['output_bytes'] or 0)>0 or o['status'] not in ('written','skipped'), o\n"
        "    print(o['status'], o['input'].rsplit('/',1)[-1])\n"
        "  else:\n"
        "    print('summary', o['written'], o['failed'], o['skipped'])\n";
    const std::string py = dir / "read_report.py";
    WriteAll(py, std::vector<uint8_t>(script.begin(), script.end()));
    int status = -1;
    const std::vector<uint8_t> out = RunCapture("/usr/bin/python3 " + Quote(py) + " " + Quote(report) + " 2>&1", status);
    std::string text(out.begin(), out.end());
    if (status != 0) text = "python failed: " + text;
    return text;
}

// The issue's resumable run: killed midway, the same command with --skip-existing writes exactly the
// outputs that are missing and leaves the finished ones alone; the killed run's report is valid.
TEST(CliLongRuns, AKilledRunResumesWithSkipExisting) {
    TVX_REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    ScratchDir dir;
    const int kFiles = 40;
    std::vector<std::string> args = {"-o", dir / "out", "-t", "png", "--size", "300x200", "-f", "Lanczos3", "-j", "1",
                                     "--skip-existing"};
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = dir / ("in" + std::to_string(100 + i) + ".bmp");
        MakeBmp(name, 900, 700, i);
        args.push_back(name);
    }
    auto outputs = [&]() {
        std::map<std::string, ino_t> found;
        if (!fs::exists(dir / "out")) return found;
        for (const auto& e : fs::directory_iterator(dir / "out"))
            if (e.path().extension() == ".png") {
                struct stat st {};
                stat(e.path().c_str(), &st);
                found[e.path().filename().string()] = st.st_ino;
            }
        return found;
    };
    std::vector<std::string> first = args;
    first.insert(first.end() - kFiles, {"--report", dir / "killed.jsonl"});
    const pid_t pid = SpawnCli(dir, first);
    ASSERT_GT(pid, 0);
    for (int waited = 0; outputs().size() < 3 && waited < 60000; waited += 5) usleep(5000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto before = outputs();
    ASSERT_GE(before.size(), 3u);
    if (before.size() == size_t(kFiles)) GTEST_SKIP() << "the run finished before it could be killed";

    // Every line the killed run left is a whole object, one per finished file, with no summary; it is
    // found under the report's ".part" name, and the report's own name was never taken.
    EXPECT_FALSE(fs::exists(dir / "killed.jsonl"));
    const std::string killed = ReadReportWithPython(dir, dir / "killed.jsonl.part");
    EXPECT_EQ(killed.find("python failed"), std::string::npos) << killed;
    EXPECT_EQ(killed.find("summary"), std::string::npos) << killed;
    const size_t reported = size_t(std::count(killed.begin(), killed.end(), '\n'));
    EXPECT_LE(reported, before.size());
    EXPECT_GE(reported + 1, before.size()) << killed;  // at most the file whose save had just finished

    std::vector<std::string> second = args;
    second.insert(second.end() - kFiles, {"--report", dir / "resumed.jsonl"});
    CliResult r = RunCli(dir, second);
    EXPECT_EQ(r.exit, 0) << r.err;
    const size_t missing = kFiles - before.size();
    EXPECT_EQ(r.out, std::to_string(missing) + " written, 0 failed, " + std::to_string(before.size()) + " skipped\n");
    const auto after = outputs();
    EXPECT_EQ(after.size(), size_t(kFiles));
    for (const auto& [name, ino] : before) EXPECT_EQ(after.at(name), ino) << name << " was written again";
    const std::string resumed = ReadReportWithPython(dir, dir / "resumed.jsonl");
    for (const auto& [name, ino] : before) {
        const std::string stem = name.substr(0, name.size() - 4);
        EXPECT_NE(resumed.find("skipped " + stem + ".bmp\n"), std::string::npos) << name << "\n" << resumed;
    }
    EXPECT_NE(resumed.find("summary " + std::to_string(missing) + " 0 " + std::to_string(before.size())),
              std::string::npos)
        << resumed;
}

// Every status in one report, the closing line's optional parts, a shard's "%k", and plain progress lines
// when standard error is a file.
TEST(CliLongRuns, ReportStatusesClosingLineAndProgress) {
    TVX_REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    ClearSchedulerEnv();
    ScratchDir dir;
    fs::create_directories(dir / "x");
    MakeBmp(dir / "a.bmp", 20, 10, 1);
    MakeBmp(dir / "x/a.bmp", 20, 10, 2);  // competes with a.bmp for out/a.png
    MakeBmp(dir / "b.bmp", 20, 10, 3);
    WriteAll(dir / "bad.bmp", {'B', 'M', 1, 2, 3});
    const std::vector<std::string> inputs = {dir / "a.bmp", dir / "x/a.bmp", dir / "b.bmp", dir / "bad.bmp"};
    std::vector<std::string> args = {"-o", dir / "out", "-t", "png", "--skip-existing", "--progress-every", "0",
                                     "--report", dir / "r%k.jsonl"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    CliResult r = RunCli(dir, args);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out, "2 written, 2 failed\n");
    EXPECT_NE(r.err.find("progress: 4/4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" files/s, "), std::string::npos) << r.err;
    EXPECT_EQ(ReadReportWithPython(dir, dir / "r1.jsonl"),
              "superseded a.bmp\nwritten a.bmp\nwritten b.bmp\nfailed bad.bmp\nsummary 2 2 0\n");

    // Again, with the outputs up to date: nothing is written.
    r = RunCli(dir, args);
    EXPECT_EQ(r.out, "0 written, 2 failed, 2 skipped\n");
    EXPECT_EQ(r.err.find("b.bmp"), std::string::npos) << "a skip is not an error\n" << r.err;
    EXPECT_EQ(ReadReportWithPython(dir, dir / "r1.jsonl"),
              "superseded a.bmp\nskipped a.bmp\nskipped b.bmp\nfailed bad.bmp\nsummary 0 2 2\n");

    // As shard 2 of 2 of an Indexed Job: its own report, and only outputs of its shard.
    setenv("JOB_COMPLETION_INDEX", "1", 1);
    std::vector<std::string> shard = {"-o", dir / "s", "-t", "png", "--shard-from-env", "--shard-count", "2",
                                      "--report", dir / "r%k.jsonl"};
    shard.insert(shard.end(), inputs.begin(), inputs.end());
    r = RunCli(dir, shard);
    ClearSchedulerEnv();
    const std::string report = ReadReportWithPython(dir, dir / "r2.jsonl");
    EXPECT_EQ(report.find("python failed"), std::string::npos) << report;
    for (const char* name : {"a.png", "b.png", "bad.png"}) {
        const bool mine = ShardOfOutput("s/" + std::string(name), "s", 2) == 2;
        const std::string stem = std::string(name).substr(0, std::string(name).size() - 4);
        EXPECT_EQ(report.find(" " + stem + ".bmp\n") != std::string::npos, mine) << name << "\n" << report;
    }
}

}  // namespace
}  // namespace tvx

namespace tvx {
namespace {

// A photo tree with the output folder inside it: the outputs keep the tree, and a second run does not
// read them back.
TEST(CliTree, RecursiveKeepTreeNeverReadsItsOwnOutputs) {
    ScratchDir dir;
    const std::string photos = dir / "photos", small = dir / "photos/small";
    fs::create_directories(dir / "photos/2020/may");
    fs::create_directories(dir / "photos/.hidden");
    MakeBmp(dir / "photos/a.bmp", 12, 8, 1);
    MakeBmp(dir / "photos/2020/a.bmp", 12, 8, 2);
    MakeBmp(dir / "photos/2020/may/b.bmp", 12, 8, 3);
    MakeBmp(dir / "photos/.hidden/c.bmp", 12, 8, 4);
    fs::create_directory_symlink(photos, dir / "photos/2020/up");  // a loop, were links followed
    for (int run = 0; run < 2; ++run) {
        CliResult r = RunCli(dir, {"-r", photos, "-o", small, "--keep-tree", "-t", "bmp", "--size", "6x4", "-j", "2"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out.rfind("3 written, 0 failed", 0), 0u) << "run " << run << ": " << r.out;
    }
    for (const char* f : {"small/a.bmp", "small/2020/a.bmp", "small/2020/may/b.bmp"})
        EXPECT_TRUE(fs::exists(dir / ("photos/" + std::string(f)))) << f;
    EXPECT_FALSE(fs::exists(dir / "photos/small/small"));
    EXPECT_FALSE(fs::exists(dir / "photos/small/.hidden"));

    // Without --keep-tree the same names compete and the last in path order wins, with a warning.
    const std::string flat = dir / "flat";
    CliResult r = RunCli(dir, {"--recursive", photos, "-o", flat, "-t", "bmp", "--size", "6x4"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("both map to"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(flat + "/a.bmp"), ReadAll(small + "/a.bmp"));  // photos/a.bmp comes after 2020/a.bmp
    EXPECT_EQ(CountFiles(flat), 2);

    // A file named directly stays an input, even inside the output folder, and goes to DIR itself.
    r = RunCli(dir, {"-r", "--keep-tree", "-o", small, "-p", "s_", "-t", "bmp", small + "/2020/a.bmp"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(small + "/s_a.bmp"));
}

TEST(CliTree, FilesFromListsAndTheirErrors) {
    ScratchDir dir;
    fs::create_directories(dir / "f");
    MakeBmp(dir / "a.bmp", 12, 8, 1);
    MakeBmp(dir / "f/b.bmp", 12, 8, 2);
    MakeBmp(dir / "new\nline.bmp", 12, 8, 3);
    {
        std::ofstream list(dir / "list");
        list << dir / "a.bmp" << "\r\n\n" << dir / "f" << "\n";
    }
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"-o", out, "-t", "bmp", "--files-from", dir / "list"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("2 written", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(out + "/a.bmp") && fs::exists(out + "/b.bmp"));

    // NUL-separated on the standard input: names with line breaks survive.
    const std::string cmd = "printf '%s\\0' " + Quote(dir / "new\nline.bmp") + " | " + Quote(TVX_CLI_PATH) +
                            " -0 --files-from - -t bmp -o " + Quote(dir / "out0") + " 2>/dev/null";
    int status = 0;
    const std::vector<uint8_t> said = RunCapture(cmd, status);
    EXPECT_EQ(status, 0) << std::string(said.begin(), said.end());
    EXPECT_TRUE(fs::exists(dir / "out0/new\nline.bmp"));

    // A list that cannot be read is a usage error before anything is read or written.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", dir / "bad", "--files-from", dir / "missing", dir / "a.bmp"},
          std::vector<std::string>{"-o", dir / "bad", "--files-from", dir / "f"},
          std::vector<std::string>{"-o", dir / "bad", "-0", dir / "a.bmp"}}) {
        r = RunCli(dir, args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find(args[2]), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "bad"));
    }
}

TEST(CliTree, DryRunPrintsTheMappingAndWritesNothing) {
    ScratchDir dir;
    fs::create_directories(dir / "in/sub");
    MakeBmp(dir / "in/x.bmp", 12, 8, 1);
    MakeBmp(dir / "in/sub/x.bmp", 12, 8, 2);
    const std::string out = dir / "out";
    CliResult r = RunCli(dir, {"--dry-run", "-r", "--keep-tree", "-o", out, "-t", "png", dir / "in"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(dir / "in/sub/x.bmp -> " + out + "/sub/x.png\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir / "in/x.bmp -> " + out + "/x.png\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out));

    // The warnings and refusals a real run would give, still without writing.
    r = RunCli(dir, {"--dry-run", "-r", "-o", out, "-t", "png", dir / "in"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("both map to"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 to write, 1 refused"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out));
}

TEST(CliTree, AutoOrientTurnsTheImageUpright) {
    TVX_REQUIRE_TOOL(HaveImageMagick(), "ImageMagick");
    TVX_REQUIRE_TOOL(access("/usr/bin/exiftool", X_OK) == 0, "exiftool");
    ScratchDir dir;
    const std::string jpg = dir / "p.jpg";
    int status = 0;
    RunCapture("/usr/bin/convert -size 48x32 xc:red " + Quote(jpg) + " && /usr/bin/exiftool -q -overwrite_original "
               "-Orientation#=6 " + Quote(jpg), status);
    ASSERT_EQ(status, 0);
    for (bool orient : {false, true}) {
        const std::string out = dir / (orient ? "up" : "as-stored");
        std::vector<std::string> args = {"-o", out, "-t", "bmp", "--size", "48x48", jpg};
        if (orient) args.insert(args.begin(), "--auto-orient");
        CliResult r = RunCli(dir, args);
        ASSERT_EQ(r.exit, 0) << r.err;
        TImgBitmap img;
        LoadImage(out + "/p.bmp", img);
        EXPECT_EQ(img.Width(), orient ? 32 : 48);
        EXPECT_EQ(img.Height(), orient ? 48 : 32);
    }
}


// Each input is opened once: identified, probed and read on one descriptor (the output is the run's
// other open). Counted with strace, in the exact and the fast mode, one worker and two.
TEST(CliOpens, EachInputIsOpenedOnce) {
    TVX_REQUIRE_TOOL(access("/usr/bin/strace", X_OK) == 0, "strace");
    ScratchDir dir;
    fs::create_directories(dir / "in");
    std::vector<std::string> inputs;
    for (const char* name : {"photo.jpg", "drawing.png", "scan.bmp", "misnamed.bmp", "frames.gif", "page.tif"}) {
        TImgBitmap img(64, 48, px24RGB);
        test::FillPattern(img, int(inputs.size()) + 1);
        TImgIO io;
        io.SetAttachedImgBitmap(&img);
        const std::string path = (dir.path() / "in" / name).string();
        // A PNG under a BMP name: read by its content.
        io.SaveToFile(std::string(name) == "misnamed.bmp" ? path + ".png" : path);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        if (std::string(name) == "misnamed.bmp") fs::rename(path + ".png", path);
        inputs.push_back(path);
    }
    for (const char* mode : {"exact", "fast"})
        for (const char* jobs : {"1", "2"}) {
            const std::string out = dir / (std::string(mode) + jobs), log = dir / "openat.log";
            // A sanitizer's leak check cannot run under a tracer: it is not what this test looks at.
            std::string cmd = "ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq -e trace=openat -o " + Quote(log) +
                              " " + TVX_CLI_PATH +
                              " -o " + Quote(out) + " -t png --size 40x30 -j " + jobs +
                              (std::string(mode) == "fast" ? " --fast" : "");
            for (const std::string& in : inputs) cmd += " " + Quote(in);
            int status = 0;
            RunCapture(cmd + " 2>&1", status);
            ASSERT_EQ(status, 0) << cmd;
            const std::string trace = Slurp(log);
            for (const std::string& in : inputs) {
                int opens = 0;
                for (size_t at = trace.find("\"" + in + "\""); at != std::string::npos;
                     at = trace.find("\"" + in + "\"", at + 1))
                    ++opens;
                EXPECT_EQ(opens, 1) << in << " (" << mode << ", -j " << jobs << ")";
            }
            EXPECT_EQ(CountFiles(out), int(inputs.size()));
        }
}

// A report that would land on a file of the run is refused before anything is read or written: an input
// by its own name, by another spelling, through a link or a hard link, an output, or an input under the
// report's ".part" name. A dry run says the same.
TEST(CliReport, ARunsOwnFileIsNeverTheReport) {
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 8, 6, 1);
    MakeBmp(dir / "b.bmp", 8, 6, 2);
    fs::copy_file(dir / "b.bmp", dir / "r.json.part");  // an input that happens to bear a report's ".part" name
    const std::string in = dir / "a.bmp", out = dir / "out";
    fs::create_symlink("a.bmp", dir / "link.json");
    fs::create_hard_link(in, dir / "hard.json");
    const std::vector<uint8_t> original = ReadAll(in);
    struct Case {
        std::string report;
        std::vector<std::string> inputs;
        const char* says;
    };
    const Case cases[] = {
        {in, {in}, "is an input"},
        {dir / "sub/../a.bmp", {in}, "is an input"},
        {dir / "link.json", {in}, "is an input"},
        {dir / "hard.json", {in}, "is an input"},
        {out + "/a.jpg", {in}, "is the output of"},
        {dir / "r.json", {in, dir / "r.json.part"}, "is an input"},
    };
    fs::create_directory(dir / "sub");
    for (const Case& c : cases) {
        for (bool dry : {false, true}) {
            SCOPED_TRACE(c.report + (dry ? " (dry run)" : ""));
            std::vector<std::string> args = {"-o", out, "--report", c.report};
            if (dry) args.push_back("--dry-run");
            args.insert(args.end(), c.inputs.begin(), c.inputs.end());
            CliResult r = RunCli(dir, args);
            EXPECT_EQ(r.exit, 2) << r.err;
            EXPECT_NE(r.err.find("option '--report'"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(ReadAll(in), original);
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(dir / "r.json"));
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
}

// The report takes its name only when the run ends, replacing a link there rather than what it leads to;
// a dry run says where it would go and writes nothing.
TEST(CliReport, TakesItsNameAtTheEnd) {
    ScratchDir dir;
    MakeBmp(dir / "a.bmp", 8, 6, 1);
    const std::string report = dir / "r.jsonl";
    WriteAll(dir / "victim.txt", {'v'});
    fs::create_symlink("victim.txt", report);
    CliResult dry = RunCli(dir, {"-o", dir / "out", "--report", report, "--dry-run", dir / "a.bmp"});
    EXPECT_EQ(dry.exit, 0) << dry.err;
    EXPECT_NE(dry.out.find("report -> " + report + " (written as " + report + ".part"), std::string::npos) << dry.out;
    EXPECT_FALSE(fs::exists(report + ".part"));
    CliResult r = RunCli(dir, {"-o", dir / "out", "--report", report, dir / "a.bmp"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(report));
    EXPECT_NE(Slurp(report).find("\"type\":\"summary\""), std::string::npos);
    EXPECT_FALSE(fs::exists(report + ".part"));
    EXPECT_EQ(ReadAll(dir / "victim.txt"), (std::vector<uint8_t>{'v'}));
}

// A symbolic link at an output name is replaced by the output; the file it led to is left alone.
TEST(Cli, ALinkAtAnOutputNameIsReplacedNotFollowed) {
    ScratchDir dir;
    MakeBmp(dir / "b.bmp", 8, 6, 1);
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    WriteAll(dir / "elsewhere/victim.txt", {'k', 'e', 'e', 'p'});
    chmod((dir / "elsewhere/victim.txt").c_str(), 0755);
    fs::create_symlink("../elsewhere/victim.txt", dir / "out/b.jpg");
    CliResult r = RunCli(dir, {"-o", dir / "out", dir / "b.bmp"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(dir / "elsewhere/victim.txt"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::is_symlink(dir / "out/b.jpg"));
    EXPECT_EQ(FindFileFormat(dir / "out/b.jpg", true), iftJPEG);
    struct stat st {};
    ASSERT_EQ(stat((dir / "out/b.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "the output took the link target's permission bits";
}

// A list that never ends, or an entry no path could be, is a usage error with the limit it passed.
TEST(Cli, FileListsAreBounded) {
    ScratchDir dir;
    WriteAll(dir / "long.txt", std::vector<uint8_t>(70000, 'a'));
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--files-from", "/dev/zero", "-0"}, "the list is longer than 1024 MiB"},
        {{"--files-from", dir / "long.txt"}, "entry 1 is longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"-o", dir / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = RunCli(dir, args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// Whether a signal sent to pid waits to be delivered (its status's pending masks are not all zero).
bool SignalPending(pid_t pid) {
    std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            line.find_first_of("123456789abcdef", 7) != std::string::npos)
            return true;
    return false;
}

// An impatient second signal still lets the run end its own way: the copies of replaced sources are gone.
TEST(Cli, ASecondSignalStillRemovesTheSourceCopies) {
    ScratchDir dir;
    const std::string tmp = dir / "tmp";
    fs::create_directory(tmp);
    // A chain: each input but the first is the output of the one before it, so every one is copied first.
    // Small sources (quick copies) made large (slow work), so that both signals come while a file is done.
    std::vector<std::string> args = {"-o", dir.path().string(), "-p", "x", "--overwrite-sources", "-t", "bmp",
                                     "--size", "4000x3000", "-f", "Lanczos3", "-j", "1"};
    std::string name = "a.bmp";
    for (int i = 0; i < 10; ++i, name = "x" + name) {
        MakeBmp(dir / name, 600, 450, i);
        args.push_back(dir / name);
    }
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string keepTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const pid_t pid = SpawnCli(dir, args);
    if (oldTmp)
        setenv("TMPDIR", keepTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_GT(pid, 0);
    auto copies = [&] {
        std::error_code ec;
        int n = 0;
        for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            n += it->is_regular_file(ec) ? 1 : 0;
        return n;
    };
    for (int t = 0; t < 3000 && copies() < 9; ++t) usleep(10000);  // the nine replaced sources are kept
    ASSERT_GE(copies(), 9);
    // Two signals sent back to back would merge into one: the second goes once the first is delivered.
    kill(pid, SIGINT);
    for (int t = 0; t < 100000 && SignalPending(pid); ++t) sched_yield();
    kill(pid, SIGINT);
    CliResult r = WaitCli(dir, pid, 60);
    EXPECT_EQ(r.exit, 128 + SIGINT) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << "copies of the sources were left behind";
}

// A signal ends a download that is still waiting for its server, not the download's time-out.
TEST(Cli, ASignalEndsASlowDownload) {
    test::HttpTestServer server([](const test::HttpRequest&) { return test::HttpResponse::Hang(); });
    ASSERT_TRUE(server.Running());
    ScratchDir dir;
    const pid_t pid = SpawnCli(dir, {"-o", dir / "out", server.Url("/a.png")});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    CliResult r = WaitCli(dir, pid, 60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit, 128 + SIGTERM) << r.err;
    EXPECT_LT(seconds, 30) << "the download ran on to its time-out";
}

}  // namespace
}  // namespace tvx
