// tvx-docgen: writes the manual pages and the shell completions from the option table at build time, so
// that what a user reads and what the shell offers is what the program accepts. Not installed.
//   tvx-docgen OUTDIR   writes OUTDIR/man/{tarvilex-batch.1,tarvilex.1}, OUTDIR/bash/tarvilex-batch and
//                       OUTDIR/zsh/_tarvilex-batch
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "io/engine.h"

#ifndef TVX_VERSION
#define TVX_VERSION "2.0.0"
#endif

namespace fs = std::filesystem;
using namespace tvx::cli;

namespace {

// ---- troff -------------------------------------------------------------------------------------------

// Text for a manual page: backslashes escaped, a '-' that starts a word (an option, "--") written as a
// minus so that it can be copied into a shell, lines joined, and no line starting with a control character.
std::string Roff(const std::string& text) {
    std::string out;
    bool inOption = false;
    char before = ' ';
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && (inOption || before == ' ' || before == '(' || before == '"' || before == '\'')) {
            out += "\\-";
            inOption = true;
        } else {
            out += c == '\n' ? ' ' : c;
            if (c == ' ' || c == '\n') inOption = false;
        }
        before = c == '\n' ? ' ' : c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// A text block of --help without its leading label ("Exit status: ...").
std::string WithoutLabel(const std::string& text) {
    const size_t colon = text.find(": ");
    return colon != std::string::npos && colon < 20 ? text.substr(colon + 2) : text;
}

std::string Heading(const char* heading) {
    std::string h = heading;
    if (!h.empty() && h.back() == ':') h.pop_back();
    return h;
}

// The rows that make one entry: a row and the rows joined to it in --help.
std::vector<const OptionRow*> EntryAt(std::span<const OptionRow> rows, size_t& i) {
    std::vector<const OptionRow*> entry{&rows[i]};
    while (i + 1 < rows.size() && rows[i + 1].place == HelpPlace::Joined) entry.push_back(&rows[++i]);
    return entry;
}

void ManOptionEntry(std::ostream& out, const std::vector<const OptionRow*>& entry) {
    std::string tag, text;
    for (const OptionRow* row : entry) {
        if (!tag.empty()) tag += ", ";
        if (row->shortName) tag += "\\fB" + Roff(row->shortName) + "\\fR, ";
        tag += "\\fB" + Roff(row->longName) + "\\fR";
        if (row->metavar) tag += " \\fI" + Roff(row->metavar) + "\\fR";
        const std::string help = RowHelp(*row);
        for (const std::string& part : {help, std::string(row->detail ? row->detail : "")})
            if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    }
    out << ".TP\n" << tag << "\n" << Roff(text) << "\n";
}

void WriteBatchManPage(std::ostream& out) {
    out << ".TH TARVILEX-BATCH 1 \"\" \"Tarvilex " TVX_VERSION "\" \"User Commands\"\n"
        << ".SH NAME\ntarvilex-batch \\- resize, adjust and convert images in a batch\n"
        << ".SH SYNOPSIS\n.B tarvilex-batch\n.B \\-o\n.I DIR\n[\\fIoptions\\fR] \\fIINPUT\\fR...\n"
        << ".SH DESCRIPTION\n" << Roff(kDescription) << "\n"
        << ".SH OPTIONS\n";
    for (const OptionSection& section : OptionSections()) {
        out << ".SS \"" << Heading(section.heading) << "\"\n";
        for (size_t i = 0; i < section.rows.size(); ++i) ManOptionEntry(out, EntryAt(section.rows, i));
    }
    out << ".SH \"OUTPUT NAMES\"\n" << Roff(WithoutLabel(kOutputNames)) << "\n"
        << ".SH \"EXIT STATUS\"\n" << Roff(WithoutLabel(kExitStatus)) << "\n";
    struct Example {
        const char* what;
        const char* command;
    };
    const Example examples[] = {
        {"Fit every image of a folder into 800 by 600 pixels and write them as PNG files into small:",
         "tarvilex-batch -o small --size 800x600 -t png photos"},
        {"The same with the Lanczos3 filter, turned upright, at high JPEG quality, without GPS positions:",
         "tarvilex-batch -o web -f Lanczos3 --auto-orient -q high --strip-gps photos"},
        {"A whole tree of folders, its sub-folders kept, first shown and then written:",
         "tarvilex-batch -o out -r --keep-tree --dry-run archive\ntarvilex-batch -o out -r --keep-tree archive"},
        {"Share 2 of 8 of a long list, with a report of every file:",
         "tarvilex-batch -o out --files-from list.txt --shard 2/8 --report report-%k.jsonl"},
    };
    out << ".SH EXAMPLES\n";
    for (const Example& e : examples) {
        out << ".PP\n" << Roff(e.what) << "\n.PP\n.RS\n.nf\n";
        std::istringstream lines(e.command);
        for (std::string line; std::getline(lines, line);) out << Roff(line) << "\n";
        out << ".fi\n.RE\n";
    }
    out << ".SH \"SEE ALSO\"\n.BR tarvilex (1)\n";
}

// The desktop program's command line: the files to list, after the options of the Qt toolkit it is
// built on, which the toolkit takes out before the program sees them.
struct AppArgument {
    const char* name;
    const char* metavar;
    const char* help;
};

const AppArgument kAppArguments[] = {
    {"\\-platform", "NAME", "the window system plugin (xcb, wayland, offscreen, ...)"},
    {"\\-display", "DISPLAY", "the X display to open (with the xcb plugin)"},
    {"\\-style", "NAME", "the widget style (Fusion, Windows, ...)"},
    {"\\-stylesheet", "FILE", "a Qt style sheet applied to the windows"},
    {"\\-reverse", nullptr, "lays the windows out right to left"},
    {"\\-qwindowgeometry", "GEOMETRY", "the main window's size and place (for example 1200x800+0+0)"},
    {"\\-qwindowtitle", "TITLE", "the main window's title"},
};

void WriteAppManPage(std::ostream& out) {
    out << ".TH TARVILEX 1 \"\" \"Tarvilex " TVX_VERSION "\" \"User Commands\"\n"
        << ".SH NAME\ntarvilex \\- resize, adjust and convert images in a batch, with a preview\n"
        << ".SH SYNOPSIS\n.B tarvilex\n[\\fIQt options\\fR] [\\fIFILE\\fR...]\n"
        << ".SH DESCRIPTION\nThe desktop program of Tarvilex: it fits images into a box, adjusts and converts "
           "them, with a live preview of the result and an image editor. The images to handle are listed in "
           "its window; the files named on the command line start listed there (a desktop entry's "
           "\\(lqopen with\\(rq, a drop on the launcher). For the same work without a window, see "
           "\\fB\\%tarvilex\\-batch\\fR(1).\n"
        << ".SH OPTIONS\n.TP\n\\fIFILE\\fR...\nImage files to list in the window at start.\n"
        << ".PP\nThe program also takes the options of the Qt toolkit, which takes them out before the files "
           "are listed; among them:\n";
    for (const AppArgument& a : kAppArguments) {
        out << ".TP\n\\fB" << a.name << "\\fR";
        if (a.metavar) out << " \\fI" << a.metavar << "\\fR";
        out << "\n" << a.help << "\n";
    }
    out << ".SH FILES\n.TP\n.I /usr/share/doc/tarvilex/manual/index.html\n"
           "The manual, which the program's help opens.\n"
        << ".SH \"SEE ALSO\"\n.BR tarvilex\\-batch (1)\n";
}

// ---- shells ------------------------------------------------------------------------------------------

std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The case patterns of the rows whose value is of kind `kind` ("-o|--output|...").
std::string Patterns(ValueKind kind) {
    std::vector<std::string> names;
    for (const OptionSection& section : OptionSections())
        for (const OptionRow& row : section.rows) {
            if (!row.TakesValue() || row.kind != kind) continue;
            if (row.shortName) names.push_back(row.shortName);
            names.push_back(row.longName);
        }
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

// A branch of the case on the option before the word being completed; none when no option has that kind.
std::string CaseBranch(ValueKind kind, const std::string& action) {
    const std::string patterns = Patterns(kind);
    return patterns.empty() ? "" : "        " + patterns + ") " + action + "\n";
}

void WriteBashCompletion(std::ostream& out) {
    std::vector<std::string> all;
    std::string choices;
    for (const OptionSection& section : OptionSections())
        for (const OptionRow& row : section.rows) {
            if (row.shortName) all.push_back(row.shortName);
            all.push_back(row.longName);
            if (row.kind != ValueKind::Choice) continue;
            choices += std::string("        ") + (row.shortName ? std::string(row.shortName) + "|" : "") + row.longName +
                       ") mapfile -t COMPREPLY < <(compgen -W '" + Joined(row.choices()) +
                       "' -- \"$cur\"); return ;;\n";
        }
    out << "# bash completion for tarvilex-batch, made from its option table; do not edit.\n"
        << "_tarvilex_batch()\n{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} opt= i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        if [[ ${COMP_WORDS[i]} == -- ]]; then\n"
        << "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return\n"
        << "        fi\n    done\n"
        << "    # \"--name=value\" reaches here as three words: --name, = and value.\n"
        << "    if ((COMP_CWORD > 1)) && [[ $cur == = ]]; then\n"
        << "        opt=${COMP_WORDS[COMP_CWORD-1]} cur=\n"
        << "    elif ((COMP_CWORD > 2)) && [[ ${COMP_WORDS[COMP_CWORD-1]} == = ]]; then\n"
        << "        opt=${COMP_WORDS[COMP_CWORD-2]}\n"
        << "    elif ((COMP_CWORD > 1)); then\n"
        << "        opt=${COMP_WORDS[COMP_CWORD-1]}\n    fi\n"
        << "    case $opt in\n" << choices
        << CaseBranch(ValueKind::Folder, "mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;")
        << CaseBranch(ValueKind::File, "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;")
        << CaseBranch(ValueKind::Number, "return ;;  # a number: nothing to offer")
        << CaseBranch(ValueKind::Text, "return ;;  # a text: nothing to offer")
        << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W '" << Joined(all) << "' -- \"$cur\"); return\n"
        << "    fi\n"
        << "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
        << "}\n"
        << "complete -o filenames -F _tarvilex_batch tarvilex-batch\n";
}

// An option's description for zsh: its help (or the manual's words when --help has none), with what
// _arguments treats specially escaped and quoted for a single-quoted word.
std::string ZshDescription(const OptionRow& row) {
    std::string text = RowHelp(row);
    if (text.empty() && row.detail) text = row.detail;
    std::string out;
    for (char c : text) {
        if (c == '\n') c = ' ';
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

std::string ZshAction(const OptionRow& row) {
    switch (row.kind) {
        case ValueKind::File: return ":" + std::string(row.metavar) + ":_files";
        case ValueKind::Folder: return ":" + std::string(row.metavar) + ":_files -/";
        case ValueKind::Choice: return ":" + std::string(row.metavar) + ":(" + Joined(row.choices()) + ")";
        default: return row.metavar ? ":" + std::string(row.metavar) + ": " : "";
    }
}

void WriteZshCompletion(std::ostream& out) {
    out << "#compdef tarvilex-batch\n# zsh completion for tarvilex-batch, made from its option table; do not edit.\n"
        << "_arguments -s -S \\\n";
    for (const OptionSection& section : OptionSections())
        for (const OptionRow& row : section.rows) {
            const std::string value = row.TakesValue() ? "=" : "";
            const std::string desc = "[" + ZshDescription(row) + "]" + ZshAction(row);
            if (row.shortName)
                out << "  '(" << row.shortName << " " << row.longName << ")'{" << row.shortName
                    << (row.TakesValue() ? "+" : "") << "," << row.longName << value << "}'" << desc << "' \\\n";
            else
                out << "  '" << row.longName << value << desc << "' \\\n";
        }
    out << "  '*:INPUT:_files'\n";
}

bool WriteFile(const fs::path& name, void (*write)(std::ostream&)) {
    std::error_code ec;
    fs::create_directories(name.parent_path(), ec);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    write(out);
    out.close();
    if (!out) std::fprintf(stderr, "tvx-docgen: cannot write %s\n", name.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tvx-docgen OUTDIR\n");
        return 2;
    }
    tvx::StartEngine();  // the types -t offers come from the format registry
    const fs::path dir = argv[1];
    const bool ok = WriteFile(dir / "man" / "tarvilex-batch.1", WriteBatchManPage) &&
                    WriteFile(dir / "man" / "tarvilex.1", WriteAppManPage) &&
                    WriteFile(dir / "bash" / "tarvilex-batch", WriteBashCompletion) &&
                    WriteFile(dir / "zsh" / "_tarvilex-batch", WriteZshCompletion);
    return ok ? 0 : 1;
}
