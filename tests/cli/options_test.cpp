// The option table is the one source of the parser, --help and the shell completions: these tests hold
// the three to each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/options.h"

namespace tvx::cli {
namespace {

std::string ProgramOutput(const std::string& args) {
    const std::string command = std::string(TVX_CLI_PATH) + " " + args;
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

Options ParseArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "tarvilex-batch");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return Parse(static_cast<int>(argv.size()), argv.data());
}

// --help is the table's text, and names every option of it but those kept for the manual, each with its
// value's name.
TEST(CliOptions, HelpIsMadeFromTheTable) {
    const std::string help = ProgramOutput("--help");
    EXPECT_EQ(help, HelpText());
    for (const OptionSection& section : OptionSections()) {
        EXPECT_NE(help.find(std::string("\n") + section.heading + "\n"), std::string::npos) << section.heading;
        for (const OptionRow& row : section.rows) {
            const std::string shown = std::string(row.longName) + (row.metavar ? std::string(" ") + row.metavar : "");
            const bool listed = help.find("  " + shown) != std::string::npos || help.find(", " + shown) != std::string::npos;
            EXPECT_EQ(listed, row.place != HelpPlace::ManualOnly) << shown;
        }
    }
}

// Every name is one option's; a value's kind goes with a value; and the default a row applies is the one
// its help names.
TEST(CliOptions, TableRowsAgree) {
    std::set<std::string> names;
    for (const OptionSection& section : OptionSections())
        for (const OptionRow& row : section.rows) {
            EXPECT_TRUE(names.insert(row.longName).second) << row.longName;
            if (row.shortName) {
                EXPECT_TRUE(names.insert(row.shortName).second) << row.shortName;
            }
            EXPECT_EQ(row.TakesValue(), row.kind != ValueKind::None) << row.longName;
            EXPECT_EQ(row.kind == ValueKind::Choice, row.choices != nullptr) << row.longName;
            EXPECT_TRUE(row.apply) << row.longName;
            if (row.defaultValue) {
                EXPECT_NE(RowHelp(row).find(row.defaultValue), std::string::npos) << row.longName;
                EXPECT_EQ(RowHelp(row).find("{default}"), std::string::npos) << row.longName;
            }
        }
}

// What the completions offer for an option is what the program accepts for it, in both spellings.
TEST(CliOptions, EveryOfferedChoiceIsAccepted) {
    for (const OptionSection& section : OptionSections())
        for (const OptionRow& row : section.rows) {
            if (row.kind != ValueKind::Choice) continue;
            const std::vector<std::string> choices = row.choices();
            EXPECT_GE(choices.size(), 4u) << row.longName;
            for (const std::string& value : choices) {
                EXPECT_NO_THROW(ParseArgs({"-o", "out", row.longName, value, "in.png"})) << row.longName << " " << value;
                EXPECT_NO_THROW(ParseArgs({"-o", "out", std::string(row.longName) + "=" + value, "in.png"}))
                    << row.longName << " " << value;
            }
        }
}

// The table's defaults are what a run without the options gets.
TEST(CliOptions, DefaultsComeFromTheTable) {
    const Options o = ParseArgs({"-o", "out", "in.png"});
    for (const OptionSection& section : OptionSections())
        for (const OptionRow& row : section.rows) {
            if (!row.defaultValue) continue;
            Options given = o;
            row.apply(given, row.longName, row.defaultValue);
            EXPECT_EQ(given.settings.BoxWidth, o.settings.BoxWidth) << row.longName;
            EXPECT_EQ(given.settings.BoxHeight, o.settings.BoxHeight) << row.longName;
            EXPECT_EQ(given.settings.Filter, o.settings.Filter) << row.longName;
            EXPECT_EQ(given.settings.Effect, o.settings.Effect) << row.longName;
            EXPECT_EQ(given.settings.OutputType, o.settings.OutputType) << row.longName;
            EXPECT_EQ(given.settings.JpegQuality, o.settings.JpegQuality) << row.longName;
            EXPECT_EQ(given.progressEvery, o.progressEvery) << row.longName;
        }
}

}  // namespace
}  // namespace tvx::cli
