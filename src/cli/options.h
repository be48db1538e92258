// tarvilex-batch's options. One table carries each option's names, value, default and help text; the
// parser, --help, the manual pages and the shell completions are all made from it, so they cannot drift
// apart.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/settings.h"

namespace tvx::cli {

inline constexpr int kMaxBox = 9999;  // four decimal digits, as the window's fields
inline constexpr int kMaxJobs = 256;

// What the command line asked for. Parse starts from the table's defaults; the fields' own initial values
// stand only where the table names none.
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
    int progressEvery = 0;  // seconds between progress lines when standard error is not a terminal
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an option does with its value; `name` is the spelling the user wrote, for messages. Flags get
// an empty value.
using OptionAction = void (*)(Options& o, const std::string& name, const std::string& value);

// What an option's value is, so that a shell can offer the right words for it.
enum class ValueKind { None, Number, Text, File, Folder, Choice };

// Where an option shows in --help: on its own line; on the line of the row above it, which then lists
// names alone (--red N, --green N, --blue N); or in the manual page only.
enum class HelpPlace { Own, Joined, ManualOnly };

struct OptionRow {
    const char* shortName = nullptr;  // "-x", or nullptr when there is only the long name
    const char* longName = nullptr;
    const char* metavar = nullptr;  // the value's name in the help ("N", "WxH"); nullptr: a flag
    ValueKind kind = ValueKind::None;
    // ValueKind::Choice: the values a shell offers (some come from the format registry: start the engine)
    std::vector<std::string> (*choices)() = nullptr;
    // The value the option has when it is not given, applied through `apply` before the arguments;
    // "{default}" in the help stands for it. nullptr: no fixed default (reckoned at run time, or a flag).
    const char* defaultValue = nullptr;
    HelpPlace place = HelpPlace::Own;
    const char* help = "";  // '\n' breaks the --help lines; the manual fills them into a paragraph
    const char* detail = nullptr;  // said in the manual page only, after the help, where there is room
    OptionAction apply = nullptr;

    bool TakesValue() const { return metavar != nullptr; }
};

struct OptionSection {
    const char* heading;
    bool blankLineBefore;  // in --help
    std::span<const OptionRow> rows;
};

// Every option, section by section in the order of --help.
std::span<const OptionSection> OptionSections();
const OptionRow* FindOption(const std::string& name);

// The parts of --help around the option table: the usage line, what the program does (before), then
// how outputs are named and what the exit status says (after).
extern const char kUsageLine[];
extern const char kDescription[];
extern const char kOutputNames[];
extern const char kExitStatus[];

// A row's help text with its default filled in.
std::string RowHelp(const OptionRow& row);
// The whole of --help.
std::string HelpText();

// The command line read into options; throws UsageError. Reads the --files-from lists and the shard
// from the environment, so nothing is left to check before the run.
Options Parse(int argc, char** argv);

}  // namespace tvx::cli
