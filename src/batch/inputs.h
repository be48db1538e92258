#pragma once
// Where a run's files come from: folders, folder trees and list files.
#include <cstddef>
#include <string>
#include <vector>

namespace tvx {

// The readable images of a folder (by extension, any letter case; no hidden files, no subfolders) as
// full paths, in name order. When the folder cannot be listed the result is empty and error, when given,
// says why ("" otherwise).
std::vector<std::string> ListFolderImages(const std::string& folder, std::string* error = nullptr);

struct TreeImage {
    std::string Path;       // full path, as the folder was given + the path inside it
    std::string Subfolder;  // the folder it stands in, relative to the listed folder ("" at the top)
};

// The readable images of a folder at every depth (hidden files and folders left out), sorted by path
// part by part. Symbolic links to folders are not followed and no folder is read twice, so loops are
// impossible; skipFolder (the output folder, when it exists) is never entered. A sub-folder that cannot
// be listed is added to problems; when the folder itself cannot be listed the result is empty and error
// says why.
std::vector<TreeImage> ListFolderTree(const std::string& folder, const std::string& skipFolder,
                                      std::vector<std::string>* problems = nullptr, std::string* error = nullptr);

// The entries of a list file: one per line (a trailing CR dropped), or separated by NUL bytes; empty
// entries are left out. "-" reads the standard input. When the file cannot be read, or passes one of the
// limits below, the result is empty and error says why.
constexpr size_t kMaxInputListEntry = 65536;             // bytes of one entry (a path is far shorter)
constexpr size_t kMaxInputListEntries = 10'000'000;      // entries of one list
constexpr size_t kMaxInputListBytes = size_t(1) << 30;   // bytes of one list, separators included
std::vector<std::string> ReadInputList(const std::string& listFile, bool nulSeparated, std::string* error);

}  // namespace tvx
