// The output name of a run's entry: a file's own name, or for a web address the last segment of its
// path, made safe to use as a file name.
#include <algorithm>

#include "batch/settings.h"
#include "io/url_loader.h"

namespace tvx {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string PercentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// A segment that could leave the output folder, hide, pass for an option or break a line.
bool UnsafeFileName(const std::string& name) {
    if (name.empty() || name[0] == '-' || name[0] == '.') return true;
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return true;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

std::string UrlOutputName(const std::string& url) {
    std::string rest = url;
    if (const size_t scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
    rest.erase(std::min(rest.find_first_of("?#"), rest.size()));
    const size_t pathStart = rest.find('/');
    if (pathStart == std::string::npos) return "image";  // the host alone
    const std::string segment = PercentDecoded(rest.substr(rest.rfind('/') + 1));
    return UnsafeFileName(segment) ? "image" : segment;
}

std::string RunOutputName(const std::string& source, const BatchSettings& settings) {
    std::string name = BuildOutputName(IsWebAddress(source) ? UrlOutputName(source) : source, settings);
    if (settings.OutputTypeExtension.empty()) return name;
    // The type's own extension takes the place of the one the window's type list gives.
    const std::string listed = OutputExtension(settings.OutputType);
    if (name.size() >= listed.size() && name.compare(name.size() - listed.size(), listed.size(), listed) == 0)
        name.resize(name.size() - listed.size());
    return name + settings.OutputTypeExtension;
}

}  // namespace tvx
