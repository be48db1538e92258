// Inputs beyond one folder: folders listed at every depth, lists of inputs read from a file, and outputs
// kept in the sub-folders their sources came from.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <utility>

#include "batch/inputs.h"
#include "batch/settings.h"
#include "common/error.h"
#include "io/img_io.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

using DirId = std::pair<dev_t, ino_t>;

bool IdOfFolder(const std::string& path, DirId& id) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// A folder part that could leave the output folder or name nothing: "", ".", "..".
bool ClimbsOrEmpty(const std::string& part) { return part.empty() || part == "." || part == ".."; }

}  // namespace

std::vector<TreeImage> ListFolderTree(const std::string& folder, const std::string& skipFolder,
                                      std::vector<std::string>* problems, std::string* error) {
    if (error) error->clear();
    std::set<std::string> readable;
    for (const std::string& e : ReadableExtensions()) readable.insert("." + Lower(e));

    // The output folder is left out wherever it stands in the tree, so that a run never reads what it
    // writes. It is recognised by identity, whatever spelling or link led to it.
    DirId skip{};
    const bool haveSkip = !skipFolder.empty() && IdOfFolder(skipFolder, skip);

    std::vector<TreeImage> out;
    std::set<DirId> seen;  // a bind mount can show a folder inside itself: each folder is read once
    DirId top{};
    if (IdOfFolder(folder, top)) seen.insert(top);
    if (haveSkip && seen.count(skip)) return out;  // the output folder itself: nothing to read in it

    const std::string base = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    // Folders still to read, as paths relative to `folder` ("" for the folder itself).
    std::vector<std::string> pending{""};
    bool first = true;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const std::string here = rel.empty() ? folder : base + rel;
        std::vector<std::string> files, folders;
        std::error_code ec;
        for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            std::error_code fec;
            const fs::file_status link = it->symlink_status(fec);
            if (fec) continue;
            if (fs::is_directory(link)) {
                // Symbolic links to folders are never followed (is_directory of the link's own status is
                // false for them): no loop can form through a link.
                folders.push_back(name);
                continue;
            }
            // A link to an image counts, as in a plain folder listing.
            if (!it->is_regular_file(fec)) continue;
            if (!readable.count(Lower(it->path().extension().string()))) continue;
            files.push_back(name);
        }
        if (ec) {
            if (first) {
                if (error) *error = ec.message();
                return {};
            }
            if (problems) problems->push_back(here + ": cannot list the folder: " + ec.message());
        }
        first = false;
        const std::string prefix = rel.empty() ? "" : rel + "/";
        for (const std::string& f : files) out.push_back({base + prefix + f, rel});
        for (const std::string& d : folders) {
            DirId id{};
            if (!IdOfFolder(base + prefix + d, id)) continue;
            if (haveSkip && id == skip) continue;
            if (!seen.insert(id).second) continue;
            pending.push_back(prefix + d);
        }
    }
    // By path, part by part: a folder's files and sub-folders stay together ("a/b.jpg" before "a.b/c.jpg").
    std::sort(out.begin(), out.end(), [&](const TreeImage& a, const TreeImage& b) {
        return fs::path(a.Path.substr(base.size())) < fs::path(b.Path.substr(base.size()));
    });
    return out;
}

namespace {

// Splits a list into entries as its bytes come, so that an endless or hostile list (/dev/zero, a line
// without end) is refused at a fixed size instead of growing until the allocator gives up.
class ListSplitter {
public:
    explicit ListSplitter(bool nulSeparated) : sep_(nulSeparated ? '\0' : '\n'), nul_(nulSeparated) {}
    // "" while the list stays within the limits, else why it is refused.
    std::string Add(const char* data, size_t n) {
        total_ += n;
        if (total_ > kMaxInputListBytes)
            return "the list is longer than " + std::to_string(kMaxInputListBytes >> 20) + " MiB";
        for (size_t i = 0; i < n;) {
            // Empty entries are left out: a run of separators (a NUL-filled list) passes at memory speed.
            while (entry_.empty() && i < n && data[i] == sep_) ++i;
            if (i == n) break;
            const void* hit = std::memchr(data + i, sep_, n - i);
            const size_t end = hit ? size_t(static_cast<const char*>(hit) - data) : n;
            if (entry_.size() + (end - i) > kMaxInputListEntry)
                return "entry " + std::to_string(entries_.size() + 1) + " is longer than " +
                       std::to_string(kMaxInputListEntry) + " bytes";
            entry_.append(data + i, end - i);
            if (!hit) break;
            if (std::string why = EndEntry(); !why.empty()) return why;
            i = end + 1;
        }
        return "";
    }
    std::string Finish() { return EndEntry(); }
    std::vector<std::string>& Entries() { return entries_; }

private:
    std::string EndEntry() {
        // Lists written on other systems end their lines with CR LF.
        if (!nul_ && !entry_.empty() && entry_.back() == '\r') entry_.pop_back();
        if (entry_.empty()) return "";
        if (entries_.size() >= kMaxInputListEntries)
            return "the list has more than " + std::to_string(kMaxInputListEntries) + " entries";
        entries_.push_back(std::move(entry_));
        entry_.clear();
        return "";
    }
    const char sep_;
    const bool nul_;
    size_t total_ = 0;
    std::string entry_;
    std::vector<std::string> entries_;
};

// The list's bytes, read in pieces; "" when all were read, else why not.
std::string ReadList(std::FILE* f, ListSplitter& split) {
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        if (std::string why = split.Add(buf, got); !why.empty()) return why;
    if (std::ferror(f)) return "read error";
    return split.Finish();
}

}  // namespace

std::vector<std::string> ReadInputList(const std::string& listFile, bool nulSeparated, std::string* error) {
    if (error) error->clear();
    ListSplitter split(nulSeparated);
    std::string why;
    if (listFile == "-") {
        why = ReadList(stdin, split);
        if (why == "read error") why = "cannot read the standard input";
    } else {
        struct stat st {};
        if (stat(listFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (error) *error = "it is a folder";
            return {};
        }
        FILE* f = std::fopen(listFile.c_str(), "rb");
        if (!f) {
            if (error) *error = std::strerror(errno);
            return {};
        }
        why = ReadList(f, split);
        std::fclose(f);
    }
    if (!why.empty()) {
        if (error) *error = why;
        return {};
    }
    return std::move(split.Entries());
}

void CheckOutputSubfolders(const BatchSettings& settings) {
    for (const std::string& sub : settings.OutputSubfolders) {
        if (sub.empty()) continue;
        if (sub[0] == '/') throw Error("The output sub-folder \"" + sub + "\" is not relative to the output folder.");
        size_t start = 0;
        while (start <= sub.size()) {
            size_t end = sub.find('/', start);
            if (end == std::string::npos) end = sub.size();
            if (ClimbsOrEmpty(sub.substr(start, end - start)))
                throw Error("The output sub-folder \"" + sub + "\" would lead out of the output folder.");
            start = end + 1;
        }
    }
}

std::vector<std::string> SubfoldersOf(size_t count, const BatchSettings& settings) {
    std::vector<std::string> subfolders = settings.OutputSubfolders;
    subfolders.resize(count);
    return subfolders;
}

std::string TreeOutputName(const std::string& source, size_t index, const BatchSettings& settings) {
    std::string name = RunOutputName(source, settings);
    if (index >= settings.OutputSubfolders.size() || settings.OutputSubfolders[index].empty()) return name;
    // RunOutputName gives OutputFolder + "/" + the file's name: the sub-folder goes between them.
    name.insert(settings.OutputFolder.size() + 1, settings.OutputSubfolders[index] + "/");
    return name;
}

std::string MakeOutputSubfolders(const std::string& output, const BatchSettings& settings) {
    const std::string& root = settings.OutputFolder;
    if (output.size() <= root.size() + 1 || output.compare(0, root.size(), root) != 0 || output[root.size()] != '/')
        return "";
    const std::string rest = output.substr(root.size() + 1);
    std::string path = root;
    size_t start = 0;
    for (size_t slash; (slash = rest.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = rest.substr(start, slash - start);
        if (ClimbsOrEmpty(part)) return "the output " + output + " would lead out of the output folder";
        path += "/" + part;
        // Each level is made or found as a real folder: a link placed inside the output folder must not
        // carry the outputs somewhere else.
        if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
            return "cannot create the folder " + path + ": " + std::strerror(errno);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return "cannot create the folder " + path + ": " + std::strerror(errno);
        if (S_ISLNK(st.st_mode)) return path + " is a symbolic link: the output would leave the output folder";
        if (!S_ISDIR(st.st_mode)) return path + " exists and is not a folder";
    }
    return "";
}

}  // namespace tvx
