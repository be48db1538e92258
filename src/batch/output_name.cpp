#include "batch/settings.h"

namespace tvx {

const char* OutputExtension(int outputType) {
    static constexpr const char* kExt[4] = {".jpg", ".gif", ".bmp", ".png"};
    return (outputType >= 0 && outputType < 4) ? kExt[outputType] : "";
}

std::string BuildOutputName(const std::string& sourcePath, const BatchSettings& settings) {
    const size_t slash = sourcePath.rfind('/');
    const std::string fileName = (slash == std::string::npos) ? sourcePath : sourcePath.substr(slash + 1);

    std::string name = settings.OutputFolder + "/";
    if (settings.Naming == OutputNaming::Prefix) name += settings.PrefixText;
    name += fileName;

    // The extension is looked for in the composed name, so a dot in the prefix starts the extension
    // when the source name has none of its own.
    const size_t lastSlash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > lastSlash) name.erase(dot);
    name += OutputExtension(settings.OutputType);
    return name;
}

}  // namespace tvx
