// tarvilex-batch: the batch job from the command line.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "batch/captions.h"
#include "batch/inputs.h"
#include "batch/run_batch.h"
#include "batch/settings.h"
#include "batch/run_report.h"
#include "common/error.h"
#include "io/engine.h"
#include "io/file_format.h"
#include "io/img_io.h"
#include "io/stream.h"
#include "common/system_memory.h"

#ifndef TVX_VERSION
#define TVX_VERSION "2.0.0"
#endif

namespace fs = std::filesystem;
using namespace tvx;

namespace {

// The signal that asked the run to end (0: none). The batch starts and saves nothing after it.
std::atomic<int> gInterrupt{0};
void OnInterrupt(int sig) { gInterrupt.store(sig); }

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxBox = 9999;  // four decimal digits, as the window's fields
constexpr int kMaxJobs = 256;

const char kHelp[] = R"(Usage: tarvilex-batch -o DIR [options] INPUT...

Fits every image into a box (keeping its aspect ratio), adjusts it and writes it into DIR.
An INPUT is an image file, a folder or an http:// or https:// address; a folder contributes its
readable images (by extension; not hidden files, no subfolders) in name order. A file whose
extension is missing, unknown or contradicted by its content is read by its content, with a note
("read as PNG by its content"). The output of an address is named after the last segment of its
path ("image" when that is empty or unsafe as a file name).

Inputs:
  -r, --recursive       folders contribute their images at every depth, sorted by path; links to
                        folders are not followed, hidden files and folders and DIR are left out
  --files-from FILE     read more INPUTs from FILE, one per line ('-': the standard input)
  -0, --null            the --files-from lists are separated by NUL bytes, not lines
  --auto-orient         turn each image upright by its EXIF orientation before fitting; kept
                        EXIF says orientation 1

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
  -t, --type TYPE       jpg, gif, bmp, png (default jpg) or the extension of any other type this
                        build writes (tif, pcx, dcx, tga, ppm, pgm, pbm, wbmp, ico, psd, ...);
                        decides the output format and extension
  -q, --quality Q       JPEG quality: low (25), med (50, default), high (75), max (100)
  -p, --prefix TEXT     put TEXT in front of every output name (default: keep the source name)
  --keep-tree           write each output of a folder input into the sub-folder of DIR that
                        matches where it stood in that folder (created as needed); files named
                        directly go to DIR itself
  --dry-run             print every input -> output and the warnings; read no image, write nothing
  --overwrite-sources   allow an output to replace one of the input files
  --strip-gps           leave the GPS position out of the outputs (EXIF GPS, and XMP that names it)
  --strip-metadata      leave all metadata out of the outputs: EXIF with its thumbnail, GPS,
                        IPTC, XMP, comments and texts; the ICC colour profile stays, as dropping
                        it would change the colours
Run:
  -j, --jobs N          files handled at once (default: number of processor cores)
  --stop-at-error       end the run at the first file that fails
  --skip-damaged        write nothing for a file whose data is damaged (cut short, ...); without
                        it such a file is written as far as it could be read, with a warning
  --max-memory SIZE     memory the decoding may use, all files at once (for example 2G, 512M;
                        default: half of the smaller of the free memory and the job's limit);
                        a file that needs more alone is refused, workers wait for each other
  --sync                flush every output to the disk before it replaces the old file
  --skip-existing       skip an input whose output exists and is newer than it (counted as
                        skipped): running an interrupted command again finishes its work
  --report FILE         one JSON object per input (JSON Lines: input, output, status, reason,
                        sizes, milliseconds) written as files finish, then a summary object;
                        "%k" in FILE becomes the shard number
  --shard K/N           handle only share K of N (1 <= K <= N) of the inputs, chosen by their
                        output names; the N shards together write what one run would
  --shard-from-env      take K and N from a Slurm array (SLURM_ARRAY_TASK_ID, _MIN, _COUNT) or
                        a Kubernetes Indexed Job (JOB_COMPLETION_INDEX, with --shard-count N)
  --progress-every S    when standard error is not a terminal, a progress line every S seconds
                        (default 10; 0: after every file)
  --help, --version

Output names: DIR/[prefix]name with the extension replaced by the type's extension (appended when
the name has none). When several inputs map to the same output name, only the last of them in the
list is processed and written; the earlier ones are reported as superseded (failed) with a warning.
An input that fails to load (unknown type, unreadable file) is reported and skipped; nothing is
written for it. A file whose data is damaged but partly readable is written with a warning and
counted as damaged. Without --overwrite-sources an output that would replace an input file is
refused and reported as failed; with it, every input is read as it was before it is replaced.
Interrupted (Ctrl-C, TERM, HUP), the run starts and saves nothing more, removes its temporary
files and prints its closing line. Put -- before file names that start with "-".

Exit status: 0 when every file was written whole, 1 when some failed or were damaged, 2 for a
usage error (nothing is read or written then), 128 + the signal's number when interrupted. A
closing line "N written, M failed" is always printed, followed by ", S skipped" and ", D damaged"
when they are not zero. Statuses: written, damaged, skipped, superseded (counted as failed), failed.
)";

struct Options {
    BatchSettings settings;
    std::vector<std::string> inputs;
    bool haveOutput = false;
    bool overwriteSources = false;
    bool sync = false;
    bool help = false;
    bool version = false;
    // Trees: -r, --keep-tree, --files-from with -0, --dry-run.
    bool recursive = false, keepTree = false, nulLists = false, dryRun = false;
    std::vector<std::pair<size_t, std::string>> inputLists;  // (place among the inputs, list file)
    // Long runs: --report, --shard / --shard-from-env / --shard-count, --progress-every.
    std::string reportPattern;
    bool shardGiven = false, shardFromEnv = false;
    int shardCount = 0;
    int progressEvery = 10;  // seconds between progress lines when standard error is not a terminal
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

template <size_t Count>
int IndexOf(const std::string& opt, const std::string& text, const char* const (&names)[Count]) {
    const int count = static_cast<int>(Count);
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

// What an option does with its value; `name` is the spelling the user wrote, for messages. Flags get
// an empty value.
using OptionAction = void (*)(Options& o, const std::string& name, const std::string& value);

constexpr bool kFlag = false, kValue = true;

struct OptionRow {
    const char* shortName;  // "-x", or nullptr when there is only the long name
    const char* longName;
    bool takesValue;  // kValue or kFlag
    OptionAction apply;
};

// A flag that turns on a field of the options or of the settings.
template <auto Field>
void Raise(Options& o, const std::string&, const std::string&) {
    if constexpr (std::is_same_v<decltype(Field), bool Options::*>)
        o.*Field = true;
    else
        o.settings.*Field = true;
}

// A whole number in Lo..Hi stored into a field of the settings.
template <auto Field, long long Lo, long long Hi>
void SetNumber(Options& o, const std::string& name, const std::string& value) {
    using T = std::remove_reference_t<decltype(o.settings.*Field)>;
    o.settings.*Field = static_cast<T>(IntIn(name, value, Lo, Hi));
}

void SetSize(Options& o, const std::string&, const std::string& v) {
    const size_t x = Lower(v).find('x');
    if (x == std::string::npos) throw UsageError("option '--size' needs WxH (for example 100x75), got '" + v + "'");
    o.settings.BoxWidth = static_cast<uint16_t>(IntIn("--size", v.substr(0, x), 0, kMaxBox));
    const int h = IntIn("--size", v.substr(x + 1), 0, kMaxBox);
    CheckBoxHeight("--size", h);
    o.settings.BoxHeight = static_cast<uint16_t>(h);
}

void SetHeight(Options& o, const std::string& name, const std::string& v) {
    const int h = IntIn(name, v, 0, kMaxBox);
    CheckBoxHeight(name, h);
    o.settings.BoxHeight = static_cast<uint16_t>(h);
}

void SetOutput(Options& o, const std::string& name, const std::string& v) {
    if (v.empty()) throw UsageError("option '" + name + "' needs a folder name");
    o.settings.OutputFolder = v;
    o.haveOutput = true;
}

void SetPrefix(Options& o, const std::string& name, const std::string& v) {
    // A separator would place files outside the output folder.
    if (v.find('/') != std::string::npos) throw UsageError("option '" + name + "': the prefix must not contain '/'");
    o.settings.PrefixText = v;
    o.settings.Naming = OutputNaming::Prefix;
}

// "512M", "2G", "1048576" (bytes), "64K"; at least 1 MiB.
void SetMaxMemory(Options& o, const std::string& name, const std::string& v) {
    std::string digits = v;
    int64_t unit = 1;
    if (!digits.empty()) {
        switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
            case 'K': unit = int64_t(1) << 10; break;
            case 'M': unit = int64_t(1) << 20; break;
            case 'G': unit = int64_t(1) << 30; break;
            case 'T': unit = int64_t(1) << 40; break;
            default: break;
        }
        if (unit != 1) digits.pop_back();
    }
    const auto n = ParseInt(digits);
    if (!n || *n <= 0 || *n > (int64_t(1) << 50) / unit || *n * unit < (int64_t(1) << 20))
        throw UsageError("option '" + name + "' needs a size of at least 1M (for example 512M or 2G), got '" + v + "'");
    o.settings.MemoryBudget = *n * unit;
}

// --shard K/N with 1 <= K <= N.
void SetShard(Options& o, const std::string& name, const std::string& v) {
    const size_t slash = v.find('/');
    const auto k = slash == std::string::npos ? std::nullopt : ParseInt(v.substr(0, slash));
    const auto n = slash == std::string::npos ? std::nullopt : ParseInt(v.substr(slash + 1));
    if (!k || !n || *n < 1 || *n > 1000000 || *k < 1 || *k > *n)
        throw UsageError("option '" + name + "' needs K/N with 1 <= K <= N (for example 2/8), got '" + v + "'");
    o.settings.ShardIndex = static_cast<int>(*k);
    o.settings.ShardCount = static_cast<int>(*n);
    o.shardGiven = true;
}

const char* const kTypes[4] = {"jpg", "gif", "bmp", "png"};
const char* const kQualities[4] = {"low", "med", "high", "max"};

// The values -t takes: the four types, then the first extension of every other type with a writer.
std::string WritableTypes() {
    std::string list;
    for (const char* type : kTypes) list += std::string(list.empty() ? "" : ", ") + type;
    for (const TImgFileFormat* f : KnownFileFormats()) {
        const std::string exts = f->SaveExtensions;
        const std::string first = Lower(exts.substr(0, exts.find(';')));
        if (!f->Write || std::find(std::begin(kTypes), std::end(kTypes), first) != std::end(kTypes)) continue;
        list += ", " + first;
    }
    return list;
}

// -t: one of the window's four types, or the extension of any other type that this build writes (the
// output keeps that extension).
void SetType(Options& o, const std::string& name, const std::string& v) {
    const std::string ext = Lower(v);
    for (int i = 0; i < 4; ++i)
        if (ext == kTypes[i]) {
            o.settings.OutputType = i;
            o.settings.OutputTypeExtension.clear();
            return;
        }
    const IOFileType t = ext.find_first_of("./") == std::string::npos ? SaveTypeOfExtension(ext) : iftUnknown;
    if (t != iftUnknown && HasBuiltinWriter(t)) {
        o.settings.OutputTypeExtension = "." + ext;
        return;
    }
    if (const TImgFileFormat* f = KnownFileFormat(t))
        throw UsageError("option '" + name + "': \"" + f->FullName + "\" files ('" + v +
                         "') cannot be written by this build (it writes " + WritableTypes() + ")");
    throw UsageError("option '" + name + "': unknown value '" + v + "' (one of " + WritableTypes() + ")");
}

constexpr long long kIntMin = INT32_MIN, kIntMax = INT32_MAX;

// Every option, in the order of the help text. Names are matched exactly; a value comes inline
// ("--name=value", "-xVALUE") or as the next argument.
const OptionRow kOptions[] = {
    {nullptr, "--size", kValue, SetSize},
    {nullptr, "--width", kValue, SetNumber<&BatchSettings::BoxWidth, 0, kMaxBox>},
    {nullptr, "--height", kValue, SetHeight},
    {"-f", "--filter", kValue,
     [](Options& o, const std::string& name, const std::string& v) {
         o.settings.Filter = static_cast<TResampleFilter>(IndexOf(name, v, kFilterCaptions));
     }},
    {nullptr, "--fast", kFlag, Raise<&BatchSettings::FastJpegDecode>},
    {nullptr, "--rotate", kValue, SetNumber<&BatchSettings::RotateAngle, kIntMin, kIntMax>},
    {nullptr, "--brightness", kValue, SetNumber<&BatchSettings::Brightness, kIntMin, kIntMax>},
    {nullptr, "--contrast", kValue, SetNumber<&BatchSettings::Contrast, kIntMin, kIntMax>},
    {nullptr, "--saturation", kValue, SetNumber<&BatchSettings::Saturation, kIntMin, kIntMax>},
    {nullptr, "--red", kValue, SetNumber<&BatchSettings::Red, kIntMin, kIntMax>},
    {nullptr, "--green", kValue, SetNumber<&BatchSettings::Green, kIntMin, kIntMax>},
    {nullptr, "--blue", kValue, SetNumber<&BatchSettings::Blue, kIntMin, kIntMax>},
    {nullptr, "--sharpen", kValue, SetNumber<&BatchSettings::SharpenAmount, kIntMin, kIntMax>},
    {"-e", "--effect", kValue,
     [](Options& o, const std::string& name, const std::string& v) {
         o.settings.Effect = IndexOf(name, v, kEffectCaptions);
     }},
    {"-o", "--output", kValue, SetOutput},
    {"-t", "--type", kValue, SetType},
    {"-q", "--quality", kValue,
     [](Options& o, const std::string& name, const std::string& v) {
         o.settings.JpegQuality = kQualityValues[IndexOf(name, v, kQualities)];
     }},
    {"-p", "--prefix", kValue, SetPrefix},
    {nullptr, "--overwrite-sources", kFlag, Raise<&Options::overwriteSources>},
    {nullptr, "--strip-gps", kFlag, Raise<&BatchSettings::StripGps>},
    {nullptr, "--strip-metadata", kFlag, Raise<&BatchSettings::StripMetadata>},
    {"-r", "--recursive", kFlag, Raise<&Options::recursive>},
    {nullptr, "--keep-tree", kFlag, Raise<&Options::keepTree>},
    {nullptr, "--files-from", kValue,
     [](Options& o, const std::string& name, const std::string& v) {
         if (v.empty()) throw UsageError("option '" + name + "' needs a file name ('-' for the standard input)");
         o.inputLists.emplace_back(o.inputs.size(), v);
     }},
    {"-0", "--null", kFlag, Raise<&Options::nulLists>},
    {nullptr, "--dry-run", kFlag, Raise<&Options::dryRun>},
    {nullptr, "--auto-orient", kFlag, Raise<&BatchSettings::AutoOrient>},
    {"-j", "--jobs", kValue, SetNumber<&BatchSettings::Jobs, 1, kMaxJobs>},
    {nullptr, "--stop-at-error", kFlag, Raise<&BatchSettings::StopAtError>},
    {nullptr, "--skip-damaged", kFlag, Raise<&BatchSettings::SkipDamaged>},
    {nullptr, "--max-memory", kValue, SetMaxMemory},
    {nullptr, "--sync", kFlag, Raise<&Options::sync>},
    {nullptr, "--skip-existing", kFlag, Raise<&BatchSettings::SkipExisting>},
    {nullptr, "--report", kValue,
     [](Options& o, const std::string& name, const std::string& v) {
         if (v.empty()) throw UsageError("option '" + name + "' needs a file name");
         o.reportPattern = v;
     }},
    {nullptr, "--shard", kValue, SetShard},
    {nullptr, "--shard-from-env", kFlag, Raise<&Options::shardFromEnv>},
    {nullptr, "--shard-count", kValue,
     [](Options& o, const std::string& name, const std::string& v) { o.shardCount = IntIn(name, v, 1, 1000000); }},
    {nullptr, "--progress-every", kValue,
     [](Options& o, const std::string& name, const std::string& v) { o.progressEvery = IntIn(name, v, 0, 86400); }},
    {"-h", "--help", kFlag, Raise<&Options::help>},
    {nullptr, "--version", kFlag, Raise<&Options::version>},
};

const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : kOptions)
        if (name == row.longName || (row.shortName && name == row.shortName)) return &row;
    return nullptr;
}

// --files-from: each list's entries take the list's place among the inputs. A list that cannot be read
// is a usage error, before any image is read.
void ReadInputLists(Options& o) {
    if (o.nulLists && o.inputLists.empty()) throw UsageError("option '-0' needs --files-from");
    for (auto it = o.inputLists.rbegin(); it != o.inputLists.rend(); ++it) {
        std::string error;
        std::vector<std::string> entries = ReadInputList(it->second, o.nulLists, &error);
        if (!error.empty())
            throw UsageError("option '--files-from': cannot read " +
                             (it->second == "-" ? std::string("the standard input") : it->second) + ": " + error);
        o.inputs.insert(o.inputs.begin() + static_cast<std::ptrdiff_t>(it->first), entries.begin(), entries.end());
    }
}

Options Parse(int argc, char** argv) {
    Options o;
    BatchSettings& s = o.settings;
    const unsigned cores = std::thread::hardware_concurrency();
    s.Jobs = cores ? static_cast<int>(std::min<unsigned>(cores, kMaxJobs)) : 1;
    s.OutputType = 0;
    s.JpegQuality = 50;
    s.ReadByContent = true;
    bool optionsEnded = false;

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
        std::string name = arg, value;
        bool hasInline = false;
        if (arg.rfind("--", 0) == 0) {
            if (size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                hasInline = true;
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            value = arg.substr(2);
            hasInline = true;
        }
        const OptionRow* option = FindOption(name);
        if (!option) {
            std::error_code ec;
            if (fs::exists(arg, ec))
                throw UsageError("unknown option '" + name + "' (" + arg +
                                 " is a file: use -- before file names starting with -)");
            throw UsageError("unknown option '" + name + "'");
        }
        if (option->takesValue && !hasInline) {
            if (a + 1 >= argc) throw UsageError("option '" + name + "' needs a value");
            value = argv[++a];
        } else if (!option->takesValue && hasInline) {
            throw UsageError("option '" + name + "' takes no value");
        }
        option->apply(o, name, value);
    }
    if (o.help || o.version) return o;
    if (!o.haveOutput) throw UsageError("the output folder is missing (-o DIR)");
    ReadInputLists(o);
    if (o.inputs.empty() && o.inputLists.empty()) throw UsageError("no INPUT given");
    s.ProtectSources = !o.overwriteSources;
    if (o.shardGiven && o.shardFromEnv) throw UsageError("option '--shard' and '--shard-from-env' exclude each other");
    if (o.shardCount && !o.shardFromEnv) throw UsageError("option '--shard-count' goes with '--shard-from-env'");
    if (o.shardFromEnv) {
        const std::string why = ShardFromEnvironment(o.shardCount, s.ShardIndex, s.ShardCount);
        if (!why.empty()) throw UsageError("option '--shard-from-env': " + why);
    }
    return o;
}

// Control characters of a text (a file name with a newline, say) written as escapes, so that no name can
// break a line or forge a message.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// The run's report (--report), written as files finish; opened before anything is read.
RunReport gReport;

// "1:02:03" or "4:05".
std::string Duration(double seconds) {
    const long long t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

// The closing line: "N written, M failed", then ", S skipped" and ", D damaged" when not zero.
void PrintClosingLine(long long written, long long failed, long long skipped, long long damaged) {
    std::string line = std::to_string(written) + " written, " + std::to_string(failed) + " failed";
    if (skipped) line += ", " + std::to_string(skipped) + " skipped";
    if (damaged) line += ", " + std::to_string(damaged) + " damaged";
    std::printf("%s\n", line.c_str());
}

class CliProgress : public BatchProgress {
public:
    explicit CliProgress(int plainEvery = 10) : tty_(isatty(STDERR_FILENO) == 1), plainEvery_(plainEvery) {}
    void Begin(int fileCount) override {
        total_ = fileCount;
        started_ = lastPlain_ = std::chrono::steady_clock::now();
        Draw(0);
    }
    void Warning(const std::string& text) override {
        Clear();
        std::fprintf(stderr, "warning: %s\n", Printable(text).c_str());
    }
    void FileDone(int done, const BatchFileResult& result) override {
        gReport.Add(result);
        if (result.Status == BatchFileStatus::Skipped) ++skipped_;
        if (!result.Note.empty()) {
            Clear();
            std::fprintf(stderr, "note: %s: %s\n", Printable(result.Source).c_str(), Printable(result.Note).c_str());
        }
        if (!result.Damage.empty()) {
            Clear();
            const char* outcome = result.Written() ? "written as far as it could be read" : "not written (--skip-damaged)";
            std::fprintf(stderr, "warning: %s: damaged: %s; %s\n", Printable(result.Source).c_str(),
                         Printable(result.Damage).c_str(), outcome);
        }
        if (!result.Error.empty() && result.Status != BatchFileStatus::Written &&
            result.Status != BatchFileStatus::Skipped) {  // a skip is no error
            Clear();
            std::fprintf(stderr, "error: %s: %s\n", Printable(result.Source).c_str(), Printable(result.Error).c_str());
        }
        Draw(done);
    }
    void End() override { Clear(); }
    int Total() const { return total_; }

private:
    // Files done of the total, the rate and the time left. The rate counts the files actually handled:
    // skipped ones take no time and would make the estimate far too short.
    std::string Figures(int done) const {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const int handled = done - skipped_;
        std::string text = std::to_string(done) + "/" + std::to_string(total_);
        if (handled > 0 && elapsed > 0) {
            const double rate = handled / elapsed;
            char buf[96];
            std::snprintf(buf, sizeof buf, ", %.1f files/s, %s left", rate,
                          Duration((total_ - done) / rate).c_str());
            text += buf;
        }
        return text;
    }
    // A bar redrawn in place on a terminal; elsewhere (a log) a plain line every plainEvery_ seconds, so
    // that short runs stay quiet and long ones show they are alive.
    void Draw(int done) {
        if (total_ <= 0) return;
        if (!tty_) {
            const auto now = std::chrono::steady_clock::now();
            const bool due = std::chrono::duration<double>(now - lastPlain_).count() >= plainEvery_;
            if (done == 0 || !due) return;
            lastPlain_ = now;
            std::fprintf(stderr, "progress: %s\n", Figures(done).c_str());
            return;
        }
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(static_cast<long long>(done) * kWidth / total_);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), ' ');
        std::fprintf(stderr, "\r[%s] %s\033[K", bar.c_str(), Figures(done).c_str());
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
    int plainEvery_;
    int skipped_ = 0;
    std::chrono::steady_clock::time_point started_, lastPlain_;
};

// The images a folder input gives (at every depth with -r), and the sub-folder of each, placed from
// `at` on in subfolders.
std::vector<std::string> ListFolderInput(const std::string& folder, const Options& o, size_t at,
                                         std::vector<std::string>& subfolders, std::string* error) {
    subfolders.resize(at);
    if (!o.recursive) {
        std::vector<std::string> images = ListFolderImages(folder, error);
        subfolders.resize(at + images.size());
        return images;
    }
    std::vector<std::string> problems;
    std::vector<TreeImage> tree = ListFolderTree(folder, o.settings.OutputFolder, &problems, error);
    for (const std::string& p : problems) std::fprintf(stderr, "warning: %s\n", Printable(p).c_str());
    std::vector<std::string> images;
    images.reserve(tree.size());
    for (TreeImage& t : tree) {
        images.push_back(std::move(t.Path));
        subfolders.push_back(std::move(t.Subfolder));
    }
    return images;
}

// --dry-run: the input -> output mapping and the warnings of the run, on nothing read or written.
int DryRun(const std::vector<std::string>& files, const BatchSettings& settings, int extraFailures) {
    std::vector<std::string> warnings;
    const std::vector<BatchPlanEntry> plan = PlanBatch(files, settings, &warnings);
    for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", Printable(w).c_str());
    int refused = extraFailures, toWrite = 0, skipped = 0;
    for (const BatchPlanEntry& e : plan) {
        if (e.Refusal.empty()) {
            ++toWrite;
            std::printf("%s -> %s\n", Printable(e.Source).c_str(), Printable(e.Output).c_str());
        } else if (e.Skipped) {
            ++skipped;
            std::fprintf(stderr, "skipped: %s: %s\n", Printable(e.Source).c_str(), Printable(e.Refusal).c_str());
        } else {
            ++refused;
            std::fprintf(stderr, "error: %s: %s\n", Printable(e.Source).c_str(), Printable(e.Refusal).c_str());
        }
    }
    std::fflush(stderr);
    std::printf("dry run: %d to write, %d refused%s; nothing written\n", toWrite, refused,
                skipped ? (", " + std::to_string(skipped) + " skipped").c_str() : "");
    return refused ? kExitFailed : kExitOk;
}

int Run(const Options& o) {
    BatchSettings settings = o.settings;
    int extraFailures = 0;
    std::vector<std::string> subfolders;  // per file, for --keep-tree

    std::vector<std::string> files;
    for (const std::string& input : o.inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            std::string error;
            std::vector<std::string> images = ListFolderInput(input, o, files.size(), subfolders, &error);
            if (!error.empty()) {
                std::fprintf(stderr, "error: %s: cannot list the folder: %s\n", Printable(input).c_str(),
                             error.c_str());
                ++extraFailures;
            } else if (images.empty()) {
                std::fprintf(stderr, "warning: %s: no readable images in this folder\n", Printable(input).c_str());
            }
            files.insert(files.end(), images.begin(), images.end());
        } else {
            files.push_back(input);
        }
    }
    if (o.keepTree && std::any_of(subfolders.begin(), subfolders.end(), [](auto& f) { return !f.empty(); })) {
        subfolders.resize(files.size());
        settings.OutputSubfolders = subfolders;
    }
    if (o.dryRun) return DryRun(files, settings, extraFailures);

    std::error_code ec;
    if (!fs::exists(settings.OutputFolder, ec)) {
        if (!fs::create_directories(settings.OutputFolder, ec) && ec) {
            std::fprintf(stderr, "error: option '-o': cannot create the output folder %s: %s\n",
                         Printable(settings.OutputFolder).c_str(), ec.message().c_str());
            PrintClosingLine(0, static_cast<long long>(files.size()) + extraFailures, 0, 0);
            return kExitFailed;
        }
        std::fprintf(stderr, "created output folder %s\n", Printable(settings.OutputFolder).c_str());
    }

    if (settings.MemoryBudget == 0) settings.MemoryBudget = DefaultMemoryBudget();
    SetMaxDecodeBytes(settings.MemoryBudget);
    TSafeFileWriter::SyncToDisk = o.sync;
    settings.Interrupt = &gInterrupt;

    CliProgress progress(o.progressEvery);
    const auto started = std::chrono::steady_clock::now();
    BatchSummary summary = RunBatch(files, settings, &progress);
    if (gReport.IsOpen()) {
        const std::string shard = settings.ShardCount > 0 ? std::to_string(settings.ShardIndex) + "/" +
                                                                std::to_string(settings.ShardCount)
                                                          : "";
        gReport.Close(summary, extraFailures,
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                      shard);
    }
    if (summary.Stopped) {
        const size_t left = static_cast<size_t>(progress.Total()) - summary.Results.size();
        std::fprintf(stderr, "stopped at the first error; %zu file%s not processed\n", left, left == 1 ? "" : "s");
    }
    const int signal = gInterrupt.load();
    if (signal) {
        // This process's share of the list (a shard), less what is done.
        const size_t left = static_cast<size_t>(progress.Total() - summary.Written - summary.Skipped);
        std::fprintf(stderr, "interrupted (%s); %zu file%s not written\n", strsignal(signal), left,
                     left == 1 ? "" : "s");
    }
    std::fflush(stderr);
    PrintClosingLine(summary.Written, summary.Failed + extraFailures, summary.Skipped, summary.Damaged);
    std::fflush(stdout);
    if (signal) return 128 + signal;
    const bool allWritten = summary.Failed == 0 && extraFailures == 0 && summary.Damaged == 0 && !summary.Stopped;
    return allWritten ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    tvx::StartEngine();
    // A write beyond the file-size limit fails with a reason instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;  // a second signal ends the process at once
        sigaction(sig, &sa, nullptr);
    }
    Options options;
    try {
        options = Parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvilex-batch: %s\nTry 'tarvilex-batch --help'.\n", Printable(e.what()).c_str());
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
        const std::string& folder = options.settings.OutputFolder;
        if (fs::is_symlink(fs::symlink_status(folder, ec)) && !fs::exists(folder, ec)) {
            std::fprintf(stderr, "tarvilex-batch: option '-o': %s is a link to nothing (%s)\n",
                         Printable(folder).c_str(), Printable(fs::read_symlink(folder, ec).string()).c_str());
            return kExitUsage;
        }
        if (fs::exists(options.settings.OutputFolder, ec) && !fs::is_directory(options.settings.OutputFolder, ec)) {
            std::fprintf(stderr, "tarvilex-batch: option '-o': %s exists and is not a folder\n",
                         Printable(options.settings.OutputFolder).c_str());
            return kExitUsage;
        }
    }
    if (!options.reportPattern.empty() && !options.dryRun) {  // a dry run writes no file at all
        // A report that cannot be written is known before any file is read.
        const std::string name = ReportFileName(options.reportPattern, options.settings.ShardIndex);
        const std::string why = gReport.Open(name);
        if (!why.empty()) {
            std::fprintf(stderr, "tarvilex-batch: option '--report': cannot write %s: %s\n", Printable(name).c_str(),
                         why.c_str());
            return kExitUsage;
        }
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarvilex-batch: %s\n", Printable(e.what()).c_str());
        return kExitFailed;
    }
}
