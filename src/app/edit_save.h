#pragma once
// Writing an edited image back over its source: whether it may be done, what the user must be asked
// first, and the write itself (complete or not at all).
#include <cstdint>
#include <string>

namespace tvx {
class TImgBitmap;
class TImgIO;
}

// What the editor's load of a source left behind.
struct TEditSource {
    std::string Path;
    bool LoadFailed = false;   // the reader gave up (Aborting)
    std::string LoadFailure;   // its reason
    std::string Damage;        // what was missing or broken in data it still delivered
    int ImageCount = 1;        // frames, pages or sizes the file holds
    bool Lossy = false;        // stored with loss (JPEG): a new save encodes it again and loses more
    int FileBits = 8;          // bits per sample in the file
    int EditedBits = 8;        // bits per sample of the image in the editor
};

// A digest of an image's size, pixel format, pixels, palette and alpha: equal digests before and after
// an edit mean there is nothing to write.
uint64_t ImageFingerprint(const tvx::TImgBitmap& image);

// Reads what io's last load of path left.
TEditSource DescribeEditLoad(const tvx::TImgIO& io, const std::string& path);

// Why the image cannot be written back at all (no writer for the extension), "" when it can.
std::string WriteBackRefusal(const TEditSource& source);

// The Yes/No question to ask before the source is replaced (what would be lost), "" when none is needed.
std::string WriteBackQuestion(const TEditSource& source);

// Writes io's image over path with the writer of its extension: the old file stays whole until the new
// one is complete. Returns "" on success, else why nothing was written.
std::string WriteBackOverSource(tvx::TImgIO& io, const std::string& path);
