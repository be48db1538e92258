// tarvilex-batch: the batch job from the command line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch.h"
#include "common/error.h"
#include "io/engine.h"
#include "io/img_io.h"

#ifndef TVX_VERSION
#define TVX_VERSION "0.1.0"
#endif

namespace fs = std::filesystem;
using namespace tvx;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxBox = 9999;  // four decimal digits, as the window's fields
constexpr int kMaxJobs = 256;

const char kHelp[] = R"(Usage: tarvilex-batch -o DIR [options] INPUT...

Fits every image into a box (keeping its aspect ratio), adjusts it and writes it into DIR.
An INPUT is an image file or a folder; a folder contributes its readable images (not hidden
files, no subfolders) in name order.

Box and resampling:
  --size WxH            target box in pixels (default 100x75); W and H 0..9999, H at least 1
  --width N             box width only (0..9999)
  --height N            box height only (1..9999)
  -f, --filter NAME     None, Triangle, Hermite, Bell, BSpline, Lanczos3, Mitchell, Nearest,
                        Linear, FastLinear, Bilinear, Bicubic (any letter case; default None)
  --fast                decode JPEGs at a reduced scale (1/2, 1/4 or 1/8) when the box is at most
                        half the source size; much faster, but the output differs slightly from
                        the default exact mode
Adjustments (applied in this order after resampling):
  --rotate N            rotation in degrees (0 = none)
  --brightness N, --contrast N, --saturation N
  --red N, --green N, --blue N
  --sharpen N
  -e, --effect NAME     None, Blur, Edge, Emboss, HighPass1, HighPass2, HighPass3, LowPass1,
                        LowPass2, GrayScale (default None)
Output:
  -o, --output DIR      output folder (created when missing)
  -t, --type TYPE       jpg, gif, bmp or png (default jpg); decides the output format
  -q, --quality Q       JPEG quality: low (25), med (50, default), high (75), max (100)
  -p, --prefix TEXT     put TEXT in front of every output name (default: keep the source name)
  --overwrite-sources   allow an output to replace one of the input files
Run:
  -j, --jobs N          files handled at once (default: number of processor cores)
  --stop-at-error       end the run at the first file that fails
  --help, --version

Output names: DIR/[prefix]name with the extension replaced by the type's extension (appended when
the name has none). When several inputs map to the same output name, only the last of them in the
list is processed and written; the earlier ones are reported as superseded (failed) with a warning.
An input that fails to load (unknown type, damaged file) is reported and skipped; nothing is written
for it. Without --overwrite-sources an output that would replace an input file is refused and
reported as failed.

Exit status: 0 when every file was written, 1 when some failed, 2 for a usage error (nothing is
read or written then). A closing line "N written, M failed" is always printed.
)";

struct Options {
    BatchSettings settings;
    std::vector<std::string> inputs;
    bool overwriteSources = false;
    bool help = false;
    bool version = false;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::optional<long long> ParseInt(const std::string& text) {
    long long v = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || p != last) return std::nullopt;
    return v;
}

int IntIn(const std::string& opt, const std::string& text, long long lo, long long hi) {
    auto v = ParseInt(text);
    if (!v || *v < lo || *v > hi)
        throw UsageError("option '" + opt + "' needs a whole number in " + std::to_string(lo) + ".." +
                         std::to_string(hi) + ", got '" + text + "'");
    return static_cast<int>(*v);
}

int IndexOf(const std::string& opt, const std::string& text, const char* const* names, int count) {
    const std::string want = Lower(text);
    for (int i = 0; i < count; ++i)
        if (Lower(names[i]) == want) return i;
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ", " : "") + std::string(names[i]);
    throw UsageError("option '" + opt + "': unknown value '" + text + "' (one of " + list + ")");
}

void CheckBoxHeight(const std::string& opt, int h) {
    if (h == 0) throw UsageError("option '" + opt + "': the box height must be at least 1");
}

Options Parse(int argc, char** argv) {
    Options o;
    BatchSettings& s = o.settings;
    const unsigned cores = std::thread::hardware_concurrency();
    s.Jobs = cores ? static_cast<int>(std::min<unsigned>(cores, kMaxJobs)) : 1;
    s.OutputType = 0;
    s.JpegQuality = 50;
    bool haveOutput = false;
    bool optionsEnded = false;

    static const char* const kTypes[4] = {"jpg", "gif", "bmp", "png"};
    static const char* const kQualities[4] = {"low", "med", "high", "max"};

    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Split "--name=value" and "-xVALUE".
        std::string name = arg, inlineValue;
        bool hasInline = false;
        if (arg.rfind("--", 0) == 0) {
            if (size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            inlineValue = arg.substr(2);
            hasInline = true;
        }
        auto value = [&]() -> std::string {
            if (hasInline) return inlineValue;
            if (a + 1 >= argc) throw UsageError("option '" + name + "' needs a value");
            return argv[++a];
        };
        auto flag = [&]() {
            if (hasInline) throw UsageError("option '" + name + "' takes no value");
        };

        if (name == "--help" || name == "-h") {
            flag();
            o.help = true;
        } else if (name == "--version") {
            flag();
            o.version = true;
        } else if (name == "-o" || name == "--output") {
            s.OutputFolder = value();
            if (s.OutputFolder.empty()) throw UsageError("option '" + name + "' needs a folder name");
            haveOutput = true;
        } else if (name == "--size") {
            const std::string v = value();
            const size_t x = Lower(v).find('x');
            if (x == std::string::npos)
                throw UsageError("option '--size' needs WxH (for example 100x75), got '" + v + "'");
            s.BoxWidth = static_cast<uint16_t>(IntIn("--size", v.substr(0, x), 0, kMaxBox));
            const int h = IntIn("--size", v.substr(x + 1), 0, kMaxBox);
            CheckBoxHeight("--size", h);
            s.BoxHeight = static_cast<uint16_t>(h);
        } else if (name == "--width") {
            s.BoxWidth = static_cast<uint16_t>(IntIn(name, value(), 0, kMaxBox));
        } else if (name == "--height") {
            const int h = IntIn(name, value(), 0, kMaxBox);
            CheckBoxHeight(name, h);
            s.BoxHeight = static_cast<uint16_t>(h);
        } else if (name == "-f" || name == "--filter") {
            s.Filter = static_cast<TResampleFilter>(IndexOf(name, value(), kFilterCaptions, 12));
        } else if (name == "--rotate") {
            s.RotateAngle = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--brightness") {
            s.Brightness = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--contrast") {
            s.Contrast = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--saturation") {
            s.Saturation = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--red") {
            s.Red = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--green") {
            s.Green = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--blue") {
            s.Blue = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "--sharpen") {
            s.SharpenAmount = IntIn(name, value(), INT32_MIN, INT32_MAX);
        } else if (name == "-e" || name == "--effect") {
            s.Effect = IndexOf(name, value(), kEffectCaptions, 10);
        } else if (name == "-t" || name == "--type") {
            s.OutputType = IndexOf(name, value(), kTypes, 4);
        } else if (name == "-q" || name == "--quality") {
            s.JpegQuality = kQualityValues[IndexOf(name, value(), kQualities, 4)];
        } else if (name == "-p" || name == "--prefix") {
            s.PrefixText = value();
            // A separator would place files outside the output folder.
            if (s.PrefixText.find('/') != std::string::npos)
                throw UsageError("option '" + name + "': the prefix must not contain '/'");
            s.Naming = OutputNaming::Prefix;
        } else if (name == "-j" || name == "--jobs") {
            s.Jobs = IntIn(name, value(), 1, kMaxJobs);
        } else if (name == "--overwrite-sources") {
            flag();
            o.overwriteSources = true;
        } else if (name == "--stop-at-error") {
            flag();
            s.StopAtError = true;
        } else if (name == "--fast") {
            flag();
            s.FastJpegDecode = true;
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
    if (o.help || o.version) return o;
    if (!haveOutput) throw UsageError("the output folder is missing (-o DIR)");
    if (o.inputs.empty()) throw UsageError("no INPUT given");
    s.ProtectSources = !o.overwriteSources;
    return o;
}

bool IsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// The readable images of a folder, by extension, in name order.
std::vector<std::string> FolderImages(const std::string& folder, std::string& error) {
    std::set<std::string> readable;
    for (const std::string& e : ReadableExtensions()) readable.insert("." + Lower(e));
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsHidden(name)) continue;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        if (!readable.count(Lower(it->path().extension().string()))) continue;
        names.push_back(name);
    }
    if (ec) {
        error = ec.message();
        return {};
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    const std::string base = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    for (const std::string& n : names) out.push_back(base + n);
    return out;
}

class CliProgress : public BatchProgress {
public:
    CliProgress() : tty_(isatty(STDERR_FILENO) == 1) {}
    void Begin(int fileCount) override {
        total_ = fileCount;
        Draw(0);
    }
    void Warning(const std::string& text) override {
        Clear();
        std::fprintf(stderr, "warning: %s\n", text.c_str());
    }
    void FileDone(int done, const BatchFileResult& result) override {
        if (!result.Written) {
            Clear();
            std::fprintf(stderr, "error: %s: %s\n", result.Source.c_str(), result.Error.c_str());
        }
        Draw(done);
    }
    void End() override { Clear(); }

private:
    void Draw(int done) {
        if (!tty_ || total_ <= 0) return;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(static_cast<long long>(done) * kWidth / total_);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), ' ');
        std::fprintf(stderr, "\r[%s] %d/%d", bar.c_str(), done, total_);
        std::fflush(stderr);
        drawn_ = true;
    }
    void Clear() {
        if (!drawn_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }
    bool tty_;
    bool drawn_ = false;
    int total_ = 0;
};

int Run(const Options& o) {
    BatchSettings settings = o.settings;
    int extraFailures = 0;

    std::vector<std::string> files;
    for (const std::string& input : o.inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            std::string error;
            std::vector<std::string> images = FolderImages(input, error);
            if (!error.empty()) {
                std::fprintf(stderr, "error: %s: cannot list the folder: %s\n", input.c_str(), error.c_str());
                ++extraFailures;
            } else if (images.empty()) {
                std::fprintf(stderr, "warning: %s: no readable images in this folder\n", input.c_str());
            }
            files.insert(files.end(), images.begin(), images.end());
        } else {
            files.push_back(input);
        }
    }

    std::error_code ec;
    if (!fs::exists(settings.OutputFolder, ec)) {
        if (!fs::create_directories(settings.OutputFolder, ec) && ec) {
            std::fprintf(stderr, "error: cannot create the output folder %s: %s\n", settings.OutputFolder.c_str(),
                         ec.message().c_str());
            std::printf("0 written, %zu failed\n", files.size() + static_cast<size_t>(extraFailures));
            return kExitFailed;
        }
        std::fprintf(stderr, "created output folder %s\n", settings.OutputFolder.c_str());
    }

    CliProgress progress;
    BatchSummary summary = RunBatch(files, settings, &progress);
    if (summary.Stopped) {
        const size_t left = files.size() - summary.Results.size();
        std::fprintf(stderr, "stopped at the first error; %zu file%s not processed\n", left, left == 1 ? "" : "s");
    }
    std::fflush(stderr);
    std::printf("%d written, %d failed\n", summary.Written, summary.Failed + extraFailures);
    const bool allWritten = summary.Failed == 0 && extraFailures == 0 && !summary.Stopped;
    return allWritten ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    tvx::StartEngine();
    Options options;
    try {
        options = Parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvilex-batch: %s\nTry 'tarvilex-batch --help'.\n", e.what());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("tarvilex-batch %s\n", TVX_VERSION);
        return kExitOk;
    }
    {
        // An existing non-folder cannot receive files; refusing it reads and writes nothing.
        std::error_code ec;
        if (fs::exists(options.settings.OutputFolder, ec) && !fs::is_directory(options.settings.OutputFolder, ec)) {
            std::fprintf(stderr, "tarvilex-batch: option '-o': %s exists and is not a folder\n",
                         options.settings.OutputFolder.c_str());
            return kExitUsage;
        }
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarvilex-batch: %s\n", e.what());
        return kExitFailed;
    }
}
