// tarvilex-batch's option table and the parser and help text made from it.
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>
#include <type_traits>

#include "batch/captions.h"
#include "batch/inputs.h"
#include "batch/run_report.h"
#include "io/file_format.h"
#include "io/img_io.h"

namespace tvx::cli {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Parses a whole number that must fill the text: from_chars takes no leading '+', so a single one
// is skipped first. "", "+" and "12a" give nothing, as does a value beyond long long, which
// from_chars reports as out of range.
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

// Checks the range on the long long before the narrowing cast to int. For example,
// IntIn("--width", "120", 0, 9999) gives 120, while "10000" or "abc" throws a UsageError naming
// the option and the range.
int IntIn(const std::string& opt, const std::string& text, long long lo, long long hi) {
    auto v = ParseInt(text);
    if (!v || *v < lo || *v > hi)
        throw UsageError("option '" + opt + "' needs a whole number in " + std::to_string(lo) + ".." +
                         std::to_string(hi) + ", got '" + text + "'");
    return static_cast<int>(*v);
}

// Matches a choice in any letter case and returns its position in names; with two equal names the
// first wins. The error message lists the names as they are spelled in the table.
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

// A box width of 0 passes, but a height must be at least 1; IntIn has already ruled out negative
// values by the time this runs.
void CheckBoxHeight(const std::string& opt, int h) {
    if (h == 0) throw UsageError("option '" + opt + "': the box height must be at least 1");
}

// A flag that turns on a field of the options or of the settings.
template <auto Field>
void Raise(Options& o, const std::string&, const std::string&) {
    // The member pointer's type picks the object: a bool Options::* sets the field on the options,
    // and any other pointer sets it on o.settings. The name and value are unused, and Parse has
    // already refused an inline value for a flag.
    if constexpr (std::is_same_v<decltype(Field), bool Options::*>)
        o.*Field = true;
    else
        o.settings.*Field = true;
}

// A whole number in Lo..Hi stored into a field of the settings.
template <auto Field, long long Lo, long long Hi>
void SetNumber(Options& o, const std::string& name, const std::string& value) {
    using T = std::remove_reference_t<decltype(o.settings.*Field)>;
    // The value is checked against Lo..Hi as a long long and only then cast to the field's own
    // type T.
    o.settings.*Field = static_cast<T>(IntIn(name, value, Lo, Hi));
}

// Splits at the first 'x' in either case ("100X75" works). For "100x75" the width is 100 and the
// height 75. "x75" fails because the empty width text is not a number. The width is stored before
// the height is checked, but a throw ends the whole parse anyway.
void SetSize(Options& o, const std::string&, const std::string& v) {
    const size_t x = Lower(v).find('x');
    if (x == std::string::npos) throw UsageError("option '--size' needs WxH (for example 100x75), got '" + v + "'");
    o.settings.BoxWidth = static_cast<uint16_t>(IntIn("--size", v.substr(0, x), 0, kMaxBox));
    const int h = IntIn("--size", v.substr(x + 1), 0, kMaxBox);
    CheckBoxHeight("--size", h);
    o.settings.BoxHeight = static_cast<uint16_t>(h);
}

// Keeps the same rules as the H of --size: 1..kMaxBox.
void SetHeight(Options& o, const std::string& name, const std::string& v) {
    const int h = IntIn(name, v, 0, kMaxBox);
    CheckBoxHeight(name, h);
    o.settings.BoxHeight = static_cast<uint16_t>(h);
}

// haveOutput is what Parse checks to require -o; a later -o replaces an earlier one.
void SetOutput(Options& o, const std::string& name, const std::string& v) {
    if (v.empty()) throw UsageError("option '" + name + "' needs a folder name");
    o.settings.OutputFolder = v;
    o.haveOutput = true;
}

// Only '/' is refused. An empty prefix is accepted and still switches the naming to Prefix.
void SetPrefix(Options& o, const std::string& name, const std::string& v) {
    // A separator would place files outside the output folder.
    if (v.find('/') != std::string::npos) throw UsageError("option '" + name + "': the prefix must not contain '/'");
    o.settings.PrefixText = v;
    o.settings.Naming = OutputNaming::Prefix;
}

// "512M", "2G", "1048576" (bytes), "64K"; at least 1 MiB.
void SetMaxMemory(Options& o, const std::string& name, const std::string& v) {
    // Takes an optional unit letter in either case and strips it. For "512M" the unit is 2^20 and
    // the digits are "512", which gives 536870912 bytes. "1048576" has no unit and equals 1 MiB
    // exactly.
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
    // The n > 2^50 / unit test runs before n * unit, so the product cannot overflow. "2G": 2 is
    // within the bound and 2 * 2^30 is at least 2^20, so it passes. "1024K" is exactly 1 MiB and
    // passes, while "64K" gives 65536, which is below 1 MiB and is refused.
    if (!n || *n <= 0 || *n > (int64_t(1) << 50) / unit || *n * unit < (int64_t(1) << 20))
        throw UsageError("option '" + name + "' needs a size of at least 1M (for example 512M or 2G), got '" + v + "'");
    o.settings.MemoryBudget = *n * unit;
}

// --shard K/N with 1 <= K <= N.
void SetShard(Options& o, const std::string& name, const std::string& v) {
    // "2/8" gives K = 2 and N = 8. Text without a slash, or with "0/8" or "9/8", is refused. The
    // 1000000 cap on N keeps both values within int. shardGiven lets Parse refuse --shard together
    // with --shard-from-env.
    const size_t slash = v.find('/');
    const auto k = slash == std::string::npos ? std::nullopt : ParseInt(v.substr(0, slash));
    const auto n = slash == std::string::npos ? std::nullopt : ParseInt(v.substr(slash + 1));
    if (!k || !n || *n < 1 || *n > 1000000 || *k < 1 || *k > *n)
        throw UsageError("option '" + name + "' needs K/N with 1 <= K <= N (for example 2/8), got '" + v + "'");
    o.settings.ShardIndex = static_cast<int>(*k);
    o.settings.ShardCount = static_cast<int>(*n);
    o.shardGiven = true;
}

// A type's position here becomes OutputType in SetType (jpg 0, gif 1, bmp 2, png 3). A quality's
// position indexes kQualityValues in SetQuality.
const char* const kTypes[4] = {"jpg", "gif", "bmp", "png"};
const char* const kQualities[4] = {"low", "med", "high", "max"};

// Every value -t takes, for the completions: the four types, then each extension that names a type
// with a writer, as SetType accepts them.
std::vector<std::string> TypeChoices() {
    // Starts with the four fixed types and then walks each format's ';'-separated save extensions
    // in lowercase. end falls back to the string's size for the last piece, so at then becomes
    // size + 1 and the loop ends. Empty pieces, extensions with no save type or no built-in
    // writer, and repeats such as a second "jpg" are left out.
    std::vector<std::string> types(std::begin(kTypes), std::end(kTypes));
    for (const TImgFileFormat* f : KnownFileFormats()) {
        std::string exts = Lower(f->SaveExtensions);
        for (size_t at = 0; at < exts.size();) {
            const size_t end = std::min(exts.find(';', at), exts.size());
            const std::string ext = exts.substr(at, end - at);
            at = end + 1;
            const IOFileType t = SaveTypeOfExtension(ext);
            if (ext.empty() || t == iftUnknown || !HasBuiltinWriter(t)) continue;
            if (std::find(types.begin(), types.end(), ext) == types.end()) types.push_back(ext);
        }
    }
    return types;
}

// The values -t takes, as a list in a message: every one SetType accepts, so that a format saved under
// several names (ppm, pgm, pbm) is listed by each of them as the help does, not by one umbrella name.
std::string WritableTypeList() {
    // Joins the choices with ", ", putting no separator before the first.
    std::string list;
    for (const std::string& type : TypeChoices()) list += (list.empty() ? "" : ", ") + type;
    return list;
}

// -t: one of the window's four types, or the extension of any other type that this build writes (the
// output keeps that extension).
void SetType(Options& o, const std::string& name, const std::string& v) {
    // The four fixed types are tried first. Choosing one clears OutputTypeExtension, so "-t tif -t
    // png" ends with png. Text containing '.' or '/' is never looked up as an extension. An
    // accepted extension is stored with a leading dot. When the extension names a known format
    // that has no writer, the error gives that format's full name; anything else is reported as an
    // unknown value.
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
                         "') cannot be written by this build (it writes " + WritableTypeList() + ")");
    throw UsageError("option '" + name + "': unknown value '" + v + "' (one of " + WritableTypeList() + ")");
}


// The adjustment numbers accept any value that fits a 32-bit int.
constexpr long long kIntMin = INT32_MIN, kIntMax = INT32_MAX;

// The caption's position becomes the TResampleFilter value, so the order of kFilterCaptions has to
// follow the enum's order.
void SetFilter(Options& o, const std::string& name, const std::string& v) {
    o.settings.Filter = static_cast<TResampleFilter>(IndexOf(name, v, kFilterCaptions));
}

void SetEffect(Options& o, const std::string& name, const std::string& v) {
    o.settings.Effect = IndexOf(name, v, kEffectCaptions);
}

void SetQuality(Options& o, const std::string& name, const std::string& v) {
    // Maps the position of low/med/high/max onto kQualityValues, which is the value stored as
    // JpegQuality.
    o.settings.JpegQuality = kQualityValues[IndexOf(name, v, kQualities)];
}

// Records how many inputs came before this option, so that ReadInputLists can put the list's
// entries at that place. In "a --files-from L b" the position is 1.
void AddInputList(Options& o, const std::string& name, const std::string& v) {
    if (v.empty()) throw UsageError("option '" + name + "' needs a file name ('-' for the standard input)");
    o.inputLists.emplace_back(o.inputs.size(), v);
}

void SetReport(Options& o, const std::string& name, const std::string& v) {
    if (v.empty()) throw UsageError("option '" + name + "' needs a file name");
    o.reportPattern = v;
}

// A nonzero shardCount is how Parse knows --shard-count was given at all.
void SetShardCount(Options& o, const std::string& name, const std::string& v) {
    o.shardCount = IntIn(name, v, 1, 1000000);
}

// With 0, CliProgress finds a line due after every file, since any elapsed time is at least 0
// seconds.
void SetProgressEvery(Options& o, const std::string& name, const std::string& v) {
    o.progressEvery = IntIn(name, v, 0, 86400);
}

// The values of a choice, for the completions.
template <const auto& Names>
std::vector<std::string> ChoicesOf() {
    // Copies the referenced name array into strings; it serves as the .choices of a row for the
    // completions.
    return {std::begin(Names), std::end(Names)};
}

// The table. Names are matched exactly; a value comes inline ("--name=value", "-xVALUE") or as the next
// argument. Help lines are broken by hand at the width of a terminal, indented under the text column.
const OptionRow kInputRows[] = {
    {.shortName = "-r", .longName = "--recursive",
     .help = "folders contribute their images at every depth, sorted by path; links to\n"
             "folders are not followed, hidden files and folders and DIR are left out",
     .apply = Raise<&Options::recursive>},
    {.longName = "--files-from", .metavar = "FILE", .kind = ValueKind::File,
     .help = "read more INPUTs from FILE, one per line ('-': the standard input)",
     .detail = "each list's entries take its place among the INPUTs", .apply = AddInputList},
    {.shortName = "-0", .longName = "--null",
     .help = "the --files-from lists are separated by NUL bytes, not lines", .apply = Raise<&Options::nulLists>},
    {.longName = "--auto-orient",
     .help = "turn each image upright by its EXIF orientation before fitting; kept\n"
             "EXIF says orientation 1",
     .apply = Raise<&BatchSettings::AutoOrient>},
};

// A row with a defaultValue is applied through its own setter by DefaultOptions, so "100x75"
// passes SetSize like a typed value. RowHelp puts the default into the {default} mark.
const OptionRow kBoxRows[] = {
    {.longName = "--size", .metavar = "WxH", .kind = ValueKind::Number, .defaultValue = "100x75",
     .help = "target box in pixels (default {default}); W and H 0..9999, H at least 1", .apply = SetSize},
    {.longName = "--width", .metavar = "N", .kind = ValueKind::Number, .help = "box width only (0..9999)",
     .apply = SetNumber<&BatchSettings::BoxWidth, 0, kMaxBox>},
    {.longName = "--height", .metavar = "N", .kind = ValueKind::Number, .help = "box height only (1..9999)",
     .apply = SetHeight},
    {.shortName = "-f", .longName = "--filter", .metavar = "NAME", .kind = ValueKind::Choice,
     .choices = ChoicesOf<kFilterCaptions>, .defaultValue = "None",
     .help = "None, Triangle, Hermite, Bell, BSpline, Lanczos3, Mitchell, Nearest,\n"
             "Linear, FastLinear, Bilinear, Bicubic (any letter case; default {default})",
     .apply = SetFilter},
    {.longName = "--fast",
     .help = "decode JPEGs at a reduced scale (1/2, 1/4 or 1/8) when the box is at most\n"
             "half the source size; much faster, but the output differs slightly from\n"
             "the default exact mode",
     .apply = Raise<&BatchSettings::FastJpegDecode>},
};

// A Joined row shares the help line of the row before it; HelpNames folds their names together, as
// in "--red N, --green N, --blue N".
const OptionRow kAdjustmentRows[] = {
    {.longName = "--rotate", .metavar = "N", .kind = ValueKind::Number, .help = "rotation in degrees (0 = none)",
     .apply = SetNumber<&BatchSettings::RotateAngle, kIntMin, kIntMax>},
    {.longName = "--brightness", .metavar = "N", .kind = ValueKind::Number,
     .detail = "changes of brightness, contrast and saturation, whole numbers (0: no change)",
     .apply = SetNumber<&BatchSettings::Brightness, kIntMin, kIntMax>},
    {.longName = "--contrast", .metavar = "N", .kind = ValueKind::Number, .place = HelpPlace::Joined,
     .apply = SetNumber<&BatchSettings::Contrast, kIntMin, kIntMax>},
    {.longName = "--saturation", .metavar = "N", .kind = ValueKind::Number, .place = HelpPlace::Joined,
     .apply = SetNumber<&BatchSettings::Saturation, kIntMin, kIntMax>},
    {.longName = "--red", .metavar = "N", .kind = ValueKind::Number,
     .detail = "changes of the red, green and blue channels, whole numbers (0: no change)",
     .apply = SetNumber<&BatchSettings::Red, kIntMin, kIntMax>},
    {.longName = "--green", .metavar = "N", .kind = ValueKind::Number, .place = HelpPlace::Joined,
     .apply = SetNumber<&BatchSettings::Green, kIntMin, kIntMax>},
    {.longName = "--blue", .metavar = "N", .kind = ValueKind::Number, .place = HelpPlace::Joined,
     .apply = SetNumber<&BatchSettings::Blue, kIntMin, kIntMax>},
    {.longName = "--sharpen", .metavar = "N", .kind = ValueKind::Number,
     .detail = "sharpening amount, a whole number (0: none)",
     .apply = SetNumber<&BatchSettings::SharpenAmount, kIntMin, kIntMax>},
    {.shortName = "-e", .longName = "--effect", .metavar = "NAME", .kind = ValueKind::Choice,
     .choices = ChoicesOf<kEffectCaptions>, .defaultValue = "None",
     .help = "None, Blur, Edge, Emboss, HighPass1, HighPass2, HighPass3, LowPass1,\n"
             "LowPass2, GrayScale (default {default})",
     .apply = SetEffect},
};

// The "jpg" default goes through SetType, which leaves OutputType at 0 and OutputTypeExtension
// empty.
const OptionRow kOutputRows[] = {
    {.shortName = "-o", .longName = "--output", .metavar = "DIR", .kind = ValueKind::Folder,
     .help = "output folder (created when missing)", .apply = SetOutput},
    {.shortName = "-t", .longName = "--type", .metavar = "TYPE", .kind = ValueKind::Choice,
     .choices = TypeChoices, .defaultValue = "jpg",
     .help = "jpg, gif, bmp, png (default {default}) or the extension of any other type this\n"
             "build writes (tif, pcx, dcx, tga, ppm, pgm, pbm, wbmp, ico, psd, ...);\n"
             "decides the output format and extension",
     .apply = SetType},
    {.shortName = "-q", .longName = "--quality", .metavar = "Q", .kind = ValueKind::Choice,
     .choices = ChoicesOf<kQualities>, .defaultValue = "med",
     .help = "JPEG quality: low (25), med (50, default), high (75), max (100)", .apply = SetQuality},
    {.shortName = "-p", .longName = "--prefix", .metavar = "TEXT", .kind = ValueKind::Text,
     .help = "put TEXT in front of every output name (default: keep the source name)", .apply = SetPrefix},
    {.longName = "--keep-tree",
     .help = "write each output of a folder input into the sub-folder of DIR that\n"
             "matches where it stood in that folder (created as needed); files named\n"
             "directly go to DIR itself",
     .apply = Raise<&Options::keepTree>},
    {.longName = "--dry-run",
     .help = "print every input -> output and the warnings; read no image, write nothing",
     .apply = Raise<&Options::dryRun>},
    {.longName = "--overwrite-sources", .help = "allow an output to replace one of the input files",
     .apply = Raise<&Options::overwriteSources>},
    {.longName = "--strip-gps",
     .help = "leave where a photo was taken out of the outputs: the EXIF GPS block, places\n"
             "in XMP and IPTC, the camera maker's note and an embedded thumbnail's own\n"
             "metadata",
     .apply = Raise<&BatchSettings::StripGps>},
    {.longName = "--strip-metadata",
     .help = "leave all metadata out of the outputs: EXIF with its thumbnail, GPS,\n"
             "IPTC, XMP, comments and texts; the ICC colour profile stays, as dropping\n"
             "it would change the colours",
     .apply = Raise<&BatchSettings::StripMetadata>},
};

// -j has no defaultValue, because DefaultOptions sets Jobs from the processor count instead.
// --shard-count is ManualOnly, so HelpText skips it.
const OptionRow kRunRows[] = {
    {.shortName = "-j", .longName = "--jobs", .metavar = "N", .kind = ValueKind::Number,
     .help = "files handled at once (default: number of processor cores)",
     .apply = SetNumber<&BatchSettings::Jobs, 1, kMaxJobs>},
    {.longName = "--stop-at-error", .help = "end the run at the first file that fails",
     .apply = Raise<&BatchSettings::StopAtError>},
    {.longName = "--skip-damaged",
     .help = "write nothing for a file whose data is damaged (cut short, ...); without\n"
             "it such a file is written as far as it could be read, with a warning",
     .apply = Raise<&BatchSettings::SkipDamaged>},
    {.longName = "--max-memory", .metavar = "SIZE", .kind = ValueKind::Number,
     .help = "memory the decoding may use, all files at once (for example 2G, 512M;\n"
             "default: half of the smaller of the free memory and the job's limit);\n"
             "a file that needs more alone is refused, workers wait for each other",
     .apply = SetMaxMemory},
    {.longName = "--sync", .help = "flush every output to the disk before it replaces the old file",
     .apply = Raise<&Options::sync>},
    {.longName = "--skip-existing",
     .help = "skip an input whose output exists and is newer than it (counted as\n"
             "skipped): running an interrupted command again finishes its work",
     .apply = Raise<&BatchSettings::SkipExisting>},
    {.longName = "--report", .metavar = "FILE", .kind = ValueKind::File,
     .help = "one JSON object per input (JSON Lines: input, output, status, reason,\n"
             "sizes, milliseconds) written as files finish, then a summary object;\n"
             "kept as FILE.part until the run ends (a killed run's report stays there);\n"
             "never one of the run's inputs or outputs; \"%k\" in FILE becomes the shard number",
     .apply = SetReport},
    {.longName = "--shard", .metavar = "K/N", .kind = ValueKind::Number,
     .help = "handle only share K of N (1 <= K <= N) of the inputs, chosen by their\n"
             "output names; the N shards together write what one run would",
     .apply = SetShard},
    {.longName = "--shard-from-env",
     .help = "take K and N from a Slurm array (SLURM_ARRAY_TASK_ID, _MIN, _COUNT) or\n"
             "a Kubernetes Indexed Job (JOB_COMPLETION_INDEX, with --shard-count N)",
     .apply = Raise<&Options::shardFromEnv>},
    {.longName = "--shard-count", .metavar = "N", .kind = ValueKind::Number, .place = HelpPlace::ManualOnly,
     .help = "the number of shards N of a Kubernetes Indexed Job, with --shard-from-env",
     .apply = SetShardCount},
    {.longName = "--progress-every", .metavar = "S", .kind = ValueKind::Number, .defaultValue = "10",
     .help = "when standard error is not a terminal, a progress line every S seconds\n"
             "(default {default}; 0: after every file)",
     .apply = SetProgressEvery},
    {.shortName = "-h", .longName = "--help", .detail = "print this help (--help) or the version (--version) and exit",
     .apply = Raise<&Options::help>},
    {.longName = "--version", .place = HelpPlace::Joined,
     .apply = Raise<&Options::version>},
};

// The bool is blankLineBefore for HelpText. The order of the sections sets the order of the help,
// of FindOption's search and of the defaults DefaultOptions applies.
const OptionSection kSections[] = {
    {"Inputs:", true, kInputRows},
    {"Box and resampling:", true, kBoxRows},
    {"Adjustments (applied in this order after resampling):", false, kAdjustmentRows},
    {"Output:", false, kOutputRows},
    {"Run:", false, kRunRows},
};

// --files-from: each list's entries take the list's place among the inputs. A list that cannot be read
// is a usage error, before any image is read.
void ReadInputLists(Options& o) {
    // -0 only changes how lists are read, so without any --files-from it is a usage error.
    if (o.nulLists && o.inputLists.empty()) throw UsageError("option '-0' needs --files-from");
    // Lists are inserted from the last to the first so that each recorded position still holds.
    // With inputs [a, b] and lists L1 at 0 and L2 at 2, L2 goes in at 2 and then L1 at 0. Going
    // forward instead, L1's entries would push L2's position off.
    for (auto it = o.inputLists.rbegin(); it != o.inputLists.rend(); ++it) {
        std::string error;
        std::vector<std::string> entries = ReadInputList(it->second, o.nulLists, &error);
        if (!error.empty())
            throw UsageError("option '--files-from': cannot read " +
                             (it->second == "-" ? std::string("the standard input") : it->second) + ": " + error);
        o.inputs.insert(o.inputs.begin() + static_cast<std::ptrdiff_t>(it->first), entries.begin(), entries.end());
    }
}

// The defaults of the table, and the processor count for -j.
Options DefaultOptions() {
    // Applies every table default through the row's own setter.
    Options o;
    for (const OptionSection& section : kSections)
        for (const OptionRow& row : section.rows)
            if (row.defaultValue) row.apply(o, row.longName, row.defaultValue);
    // hardware_concurrency may report 0, and then one job is used. Otherwise the core count is
    // capped at kMaxJobs. ReadByContent is set here only, since no row in the table changes it.
    const unsigned cores = std::thread::hardware_concurrency();
    o.settings.Jobs = cores ? static_cast<int>(std::min<unsigned>(cores, kMaxJobs)) : 1;
    o.settings.ReadByContent = true;
    return o;
}

// The names a --help line shows: a row's own ("-f, --filter NAME"), or the long names of a row and the
// rows joined to it ("--red N, --green N, --blue N").
std::string HelpNames(std::span<const OptionRow> rows, size_t& i) {
    // Builds a long name with its metavar, as in "--size WxH".
    auto longName = [](const OptionRow& r) {
        return std::string(r.longName) + (r.metavar ? std::string(" ") + r.metavar : "");
    };
    // A row with no Joined row after it shows its short name too, as in "-f, --filter NAME".
    if (i + 1 >= rows.size() || rows[i + 1].place != HelpPlace::Joined)
        return (rows[i].shortName ? std::string(rows[i].shortName) + ", " : "") + longName(rows[i]);
    std::string names = longName(rows[i]);
    while (i + 1 < rows.size() && rows[i + 1].place == HelpPlace::Joined) names += ", " + longName(rows[++i]);
    return names;
}

}  // namespace

const char kUsageLine[] = "Usage: tarvilex-batch -o DIR [options] INPUT...\n";

const char kDescription[] = R"(Fits every image into a box (keeping its aspect ratio), adjusts it and writes it into DIR.
An INPUT is an image file, a folder or an http:// or https:// address; a folder contributes its
readable images (by extension; not hidden files, no subfolders) in name order. A file whose
extension is missing, unknown or contradicted by its content is read by its content, with a note
("read as PNG by its content"). The output of an address is named after the last segment of its
path ("image" when that is empty or unsafe as a file name).
)";

const char kOutputNames[] = R"(Output names: DIR/[prefix]name with the extension replaced by the type's extension (appended when
the name has none). When several inputs map to the same output name, only the last of them in the
list is processed and written; the earlier ones are reported as superseded (failed) with a warning.
An input that fails to load (unknown type, unreadable file) is reported and skipped; nothing is
written for it. A file whose data is damaged but partly readable is written with a warning and
counted as damaged. Without --overwrite-sources an output that would replace an input file is
refused and reported as failed; with it, every input is read as it was before it is replaced.
Interrupted (Ctrl-C, TERM, HUP), the run starts and saves nothing more, removes its temporary
files and prints its closing line. Put -- before file names that start with "-".
)";

const char kExitStatus[] = R"(Exit status: 0 when every file was written whole, 1 when some failed or were damaged, 2 for a
usage error (nothing is read or written then), 128 + the signal's number when interrupted. A
closing line "N written, M failed" is always printed, followed by ", S skipped" and ", D damaged"
when they are not zero. Statuses: written, damaged, skipped, superseded (counted as failed), failed.
)";

// Exposes the table to code outside this file, such as the completions.
std::span<const OptionSection> OptionSections() { return kSections; }

// Matches names exactly, with no abbreviations and no case folding; the first matching row in
// section order is returned.
const OptionRow* FindOption(const std::string& name) {
    for (const OptionSection& section : kSections)
        for (const OptionRow& row : section.rows)
            if (name == row.longName || (row.shortName && name == row.shortName)) return &row;
    return nullptr;
}

// Replaces every {default} with the row's default, as in "default {default}" becoming "default
// 100x75". A row without a default keeps its text as written.
std::string RowHelp(const OptionRow& row) {
    std::string text = row.help;
    static const std::string kMark = "{default}";
    if (row.defaultValue)
        for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at))
            text.replace(at, kMark.size(), row.defaultValue);
    return text;
}

// The help text starts at column 24. "  --size WxH" is 12 characters and gets 12 spaces of
// padding. A name line of 24 characters or more puts the text on the next line instead, and every
// hand-made break in the help is indented by 24 spaces.
std::string HelpText() {
    constexpr size_t kTextColumn = 24;
    std::string out = std::string(kUsageLine) + "\n" + kDescription;
    for (const OptionSection& section : kSections) {
        out += std::string(section.blankLineBefore ? "\n" : "") + section.heading + "\n";
        for (size_t i = 0; i < section.rows.size(); ++i) {
            const OptionRow& row = section.rows[i];
            if (row.place == HelpPlace::ManualOnly) continue;
            // row still refers to the first of any joined rows, because HelpNames only moves i, so
            // the shared help is the first row's.
            std::string line = "  " + HelpNames(section.rows, i);
            const std::string help = RowHelp(row);
            if (!help.empty()) {
                // A name too long for its column puts the text on the next line.
                line = line.size() < kTextColumn ? line.append(kTextColumn - line.size(), ' ')
                                                 : line + "\n" + std::string(kTextColumn, ' ');
                for (char c : help) line += c == '\n' ? "\n" + std::string(kTextColumn, ' ') : std::string(1, c);
            }
            out += line + "\n";
        }
    }
    return out + "\n" + kOutputNames + "\n" + kExitStatus;
}

Options Parse(int argc, char** argv) {
    Options o = DefaultOptions();
    BatchSettings& s = o.settings;
    bool optionsEnded = false;

    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        // After "--", any argument that does not start with '-' and a lone "-" are all taken as
        // inputs.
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
        // For a long option, the text after the first '=' is the value. A short option keeps
        // exactly two characters as its name and the rest as its value, so "-j4" works but "-r0"
        // is read as -r given the value "0".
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
            // An unknown name that is an existing file gets a hint about "--".
            if (fs::exists(arg, ec))
                throw UsageError("unknown option '" + name + "' (" + arg +
                                 " is a file: use -- before file names starting with -)");
            throw UsageError("unknown option '" + name + "'");
        }
        // A missing inline value takes the next argument whatever it looks like, so "--rotate -90"
        // works. A flag with an inline value, even an empty one such as "--sync=", is refused.
        if (option->TakesValue() && !hasInline) {
            if (a + 1 >= argc) throw UsageError("option '" + name + "' needs a value");
            value = argv[++a];
        } else if (!option->TakesValue() && hasInline) {
            throw UsageError("option '" + name + "' takes no value");
        }
        option->apply(o, name, value);
    }
    // Help and version return before the required -o and inputs are checked, so "--help" alone
    // works.
    if (o.help || o.version) return o;
    if (!o.haveOutput) throw UsageError("the output folder is missing (-o DIR)");
    // The lists are read before the inputs are counted, so a run given only --files-from has
    // inputs. A list that yields no entries still counts as given.
    ReadInputLists(o);
    if (o.inputs.empty() && o.inputLists.empty()) throw UsageError("no INPUT given");
    // Sources are protected unless --overwrite-sources was given.
    s.ProtectSources = !o.overwriteSources;
    if (o.shardGiven && o.shardFromEnv) throw UsageError("option '--shard' and '--shard-from-env' exclude each other");
    if (o.shardCount && !o.shardFromEnv) throw UsageError("option '--shard-count' goes with '--shard-from-env'");
    if (o.shardFromEnv) {
        // ShardFromEnvironment fills ShardIndex and ShardCount and returns an empty string on
        // success; any text it returns becomes the usage error.
        const std::string why = ShardFromEnvironment(o.shardCount, s.ShardIndex, s.ShardCount);
        if (!why.empty()) throw UsageError("option '--shard-from-env': " + why);
    }
    return o;
}

}  // namespace tvx::cli
