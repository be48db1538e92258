/*
 * Builds the process-wide format registry from the built-in records and answers lookups against
 * it. Extensions are compared through BareExtension and AnyExtension, so case and a leading dot
 * never matter. Lookups by extension or type return the first match in registry order, so an
 * earlier entry hides a later one. Save types come from the built-in records' save lists, not from
 * the registry.
 */
#include "io/registry.h"

#include <cctype>

#include "io/file_format.h"

namespace tvx {

namespace {

// Goes through unsigned char because std::tolower on a negative char, such as a UTF-8 byte, is
// undefined.
std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "jpg", ".JPG" -> "jpg"
std::string BareExtension(const std::string& ext) {
    std::string e = Lower(ext);
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    return e;
}

// Calls fn with each lower-case item of a ";"-separated extension list; stops when fn returns true.
template <class Fn>
bool AnyExtension(const std::string& list, Fn fn) {
    const std::string l = Lower(list);
    size_t start = 0;
    while (start < l.size()) {
        size_t end = l.find(';', start);
        if (end == std::string::npos) end = l.size();
        // Empty items are skipped: "JPG;;JPEG;" yields "jpg" and "jpeg" only.
        if (end > start && fn(l.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// A record with neither reader nor writer is treated as absent, and HasBuiltinReader and
// HasBuiltinWriter both rely on this filter.
const TImgFileFormat* BuiltinFormat(IOFileType t) {
    const TImgFileFormat* f = KnownFileFormat(t);
    return f && (f->Read || f->Write) ? f : nullptr;
}

std::string NoReaderReason(const FileFormatInfo& rec) {
    // The flag marks a format that is readable at all, so a missing reader is blamed on the build;
    // without the flag the format is never read.
    if (rec.Format && (rec.Format->Flags & fmfRead)) return "no reader for \"" + rec.FullName + "\" files in this build";
    return "\"" + rec.FullName + "\" files cannot be read";
}

std::string NoWriterReason(const std::string& fullName, IOFileType t) {
    const TImgFileFormat* f = KnownFileFormat(t);
    if (f && (f->Flags & fmfWrite)) return "no writer for \"" + fullName + "\" files in this build";
    return "\"" + fullName + "\" files cannot be written";
}

std::string FullNameOf(IOFileType t) {
    // The registry's name wins over the record's, so a registered entry's FullName is reported for
    // its type.
    if (const FileFormatInfo* rec = FindFormatByType(t)) return rec->FullName;
    if (const TImgFileFormat* f = KnownFileFormat(t)) return f->FullName;
    return "file type " + std::to_string(int(t));
}


std::vector<FileFormatInfo>& FileFormatRegistry() {
    static std::vector<FileFormatInfo> registry;
    return registry;
}

// Collected locally and moved in at the end, so the registry is replaced whole; entries added
// earlier by RegisterFileFormat are dropped.
void BuildFileFormatRegistry() {
    std::vector<FileFormatInfo> reg;
    for (const TImgFileFormat* f : KnownFileFormats()) {
        FileFormatInfo info;
        info.FileType = f->FileType;
        info.FullName = f->FullName;
        info.Extensions = f->Extensions;
        info.InternalFormat = true;
        info.Format = f;
        // A built-in format's functions are its record's: the view carries none of its own.
        reg.push_back(std::move(info));
    }
    FileFormatRegistry() = std::move(reg);
}

const FileFormatInfo* FindFormatByExtension(const std::string& ext) {
    const std::string e = BareExtension(ext);
    if (e.empty()) return nullptr;
    for (const FileFormatInfo& rec : FileFormatRegistry())
        if (AnyExtension(rec.Extensions, [&](const std::string& item) { return item == e; })) return &rec;
    return nullptr;
}

const FileFormatInfo* FindFormatByType(IOFileType t) {
    for (const FileFormatInfo& rec : FileFormatRegistry())
        if (rec.FileType == t) return &rec;
    return nullptr;
}

IOFileType SaveTypeOfExtension(const std::string& ext) {
    const std::string e = BareExtension(ext);
    if (e.empty()) return iftUnknown;
    for (const TImgFileFormat* f : KnownFileFormats())
        if (AnyExtension(f->SaveExtensions, [&](const std::string& item) { return item == e; })) return f->FileType;
    return iftUnknown;
}

std::string FileExtensionOf(const std::string& name) {
    size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    // A dot before the last slash belongs to a folder, so "dir.v2/file" gives "". A name ending in
    // a dot gives ".".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(name.substr(dot));
}

bool HasBuiltinReader(IOFileType t) {
    const TImgFileFormat* f = BuiltinFormat(t);
    return f && f->Read;
}

bool HasBuiltinWriter(IOFileType t) {
    const TImgFileFormat* f = BuiltinFormat(t);
    return f && f->Write;
}

std::vector<std::string> ReadableExtensions() {
    std::vector<std::string> out;
    for (const FileFormatInfo& rec : FileFormatRegistry()) {
        // A built-in entry counts as readable through its record's reader and an external one
        // through its own ReadFunction.
        const bool readable = rec.InternalFormat ? (rec.Format && rec.Format->Read) : bool(rec.ReadFunction);
        if (!readable) continue;
        AnyExtension(rec.Extensions, [&](const std::string& item) {
            out.push_back(item);
            return false;
        });
    }
    return out;
}

// Appends without checking for an entry of the same type, so FindFormatByType keeps returning the
// earlier entry.
void RegisterFileFormat(const FileFormatInfo& info) { FileFormatRegistry().push_back(info); }

void UnregisterFileFormat(IOFileType t) {
    auto& reg = FileFormatRegistry();
    // Removes every entry of that type, built-in ones included.
    reg.erase(std::remove_if(reg.begin(), reg.end(), [t](const FileFormatInfo& r) { return r.FileType == t; }),
              reg.end());
}

}  // namespace tvx
