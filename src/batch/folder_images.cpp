// The images a folder contributes to a batch, shared by the command line and the window's "Add Folder".
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "batch/inputs.h"
#include "io/img_io.h"

namespace tvx {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

std::vector<std::string> ListFolderImages(const std::string& folder, std::string* error) {
    namespace fs = std::filesystem;
    if (error) error->clear();
    std::set<std::string> readable;
    for (const std::string& e : ReadableExtensions()) readable.insert("." + Lower(e));
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code fec;
        // is_regular_file follows links: a link to an image counts, a link to a folder does not.
        if (!it->is_regular_file(fec)) continue;
        if (!readable.count(Lower(it->path().extension().string()))) continue;
        names.push_back(name);
    }
    if (ec) {
        if (error) *error = ec.message();
        return {};
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    out.reserve(names.size());
    const std::string base = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    for (const std::string& n : names) out.push_back(base + n);
    return out;
}

}  // namespace tvx
