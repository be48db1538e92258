#include "app/edit_save.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include "io/file_format.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"

namespace {

std::string FileNameOf(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The writer SaveToFile would pick for this name, or why there is none. The same routing as the save:
// the save table first, then a format registered from outside with a writer of its own.
struct WriterLookup {
    bool found = false;
    bool writableFormat = false;  // the format can be written, only not by this build
};

WriterLookup FindWriter(const std::string& ext) {
    WriterLookup w;
    if (ext.empty()) return w;
    const tvx::IOFileType t = tvx::SaveTypeOfExtension(ext);
    if (t != tvx::iftUnknown) {
        w.found = tvx::HasBuiltinWriter(t);
        const tvx::TImgFileFormat* f = tvx::KnownFileFormat(t);
        w.writableFormat = f && (f->Flags & tvx::fmfWrite);
        return w;
    }
    if (const tvx::FileFormatInfo* rec = tvx::FindFormatByExtension(ext)) {
        w.found = !rec->InternalFormat && bool(rec->WriteFunction);
        w.writableFormat = rec->Format && (rec->Format->Flags & tvx::fmfWrite);
    }
    return w;
}

}  // namespace

TEditSource DescribeEditLoad(const tvx::TImgIO& io, const std::string& path) {
    TEditSource s;
    s.Path = path;
    s.LoadFailed = io.Aborting != 0;
    s.LoadFailure = io.AbortReason;
    s.Damage = io.DamageReason;
    // Readers of single-image formats leave the count at 0.
    s.ImageCount = std::max(1, int(io.Params.ImageCount));
    const tvx::TImgFileFormat* format = tvx::KnownFileFormat(io.Params.FileType);
    s.Lossy = format && (format->Flags & tvx::fmfLossy);
    s.FileBits = int(io.Params.BitsPerSample);
    if (const tvx::TImgBitmap* image = io.AttachedImgBitmap()) {
        const tvx::TPixelFormat f = image->PixelFormat();
        s.EditedBits = f == tvx::px16g || f == tvx::pxRGB48 ? 16 : f == tvx::px32f ? 32 : 8;
    }
    return s;
}

uint64_t ImageFingerprint(const tvx::TImgBitmap& image) {
    // FNV-1a: no security asked of it, only that an edit shows.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    const int32_t head[3] = {image.Width(), image.Height(), int32_t(image.PixelFormat())};
    mix(head, sizeof head);
    if (image.IsEmpty()) return h;
    const size_t rowBytes = (size_t(image.Width()) * size_t(image.BitCount()) + 7) / 8;
    for (int y = 0; y < image.Height(); ++y) mix(image.Scanline(y), rowBytes);
    for (int i = 0; i < image.PaletteLength(); ++i) {
        const tvx::TRGB c = image.PaletteEntry(i);
        mix(&c, sizeof c);
    }
    if (const tvx::TImgBitmap* alpha = image.AlphaChannelIfAny()) {
        const uint64_t a = ImageFingerprint(*alpha);
        mix(&a, sizeof a);
    }
    return h;
}

std::string WriteBackRefusal(const TEditSource& source) {
    const std::string name = Quoted(FileNameOf(source.Path));
    const std::string ext = tvx::FileExtensionOf(source.Path);
    if (ext.empty())
        return "Tarvilex cannot tell the format of " + name +
               " without an extension, so an edited image could not be saved over it. The file is left as it is.";
    const WriterLookup w = FindWriter(ext);
    if (w.found) return "";
    return "Tarvilex cannot write " + ext + " files" + (w.writableFormat ? " yet" : "") +
           ", so an edited image could not be saved over " + name + ". The file is left as it is.";
}

std::string WriteBackQuestion(const TEditSource& source) {
    // Each clause says what the file holds that the edited image does not.
    std::vector<std::string> losses;
    if (source.ImageCount > 1)
        losses.push_back("holds " + std::to_string(source.ImageCount) +
                         " images; only the first one was edited and the others would be lost");
    if (source.LoadFailed)
        losses.push_back("could not be read completely" +
                         (source.LoadFailure.empty() ? std::string() : " (" + source.LoadFailure + ")") +
                         "; only what was read is in the editor and the rest would be lost");
    if (!source.Damage.empty())
        losses.push_back("is damaged (" + source.Damage +
                         "); only the part that could be read is in the editor and the rest would be lost");
    if (source.FileBits > source.EditedBits)
        losses.push_back("holds " + std::to_string(source.FileBits) + " bits per sample; the edited image has " +
                         std::to_string(source.EditedBits) + " and the finer steps would be lost");
    if (source.Lossy)
        losses.push_back("is stored with loss (JPEG); saving it again encodes it anew and loses some more detail");
    if (losses.empty()) return "";
    const std::string name = Quoted(FileNameOf(source.Path));
    if (losses.size() == 1) return name + " " + losses[0] + ". Replace the file anyway?";
    std::string text = "Saving over " + name + " would lose data. The file:";
    for (const std::string& l : losses) text += "\n- " + l + ";";
    text.pop_back();
    return text + ".\nReplace the file anyway?";
}

std::string WriteBackOverSource(tvx::TImgIO& io, const std::string& path) {
    // Writing an empty image would put a broken or empty file where the source was.
    const tvx::TImgBitmap* bmp = io.AttachedImgBitmap();
    if (!bmp || bmp->IsEmpty())
        return "there is no image to save, so " + Quoted(FileNameOf(path)) + " was left unchanged";
    try {
        // The engine writes a temporary file beside the source and renames it over the source only once
        // the writer has finished, so a failure here leaves the old file as it was.
        io.SaveToFile(path);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the file could not be written";
    }
    if (io.Aborting) return io.AbortReason.empty() ? "the file could not be written" : io.AbortReason;
    return "";
}
