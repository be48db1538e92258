#include "io/identify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "io/coders/tiff_ifd.h"
#include "io/file_format.h"
#include "io/img_io.h"

namespace tvx {

namespace {

// Every fixed test looks at most this far into the data (the DCX page table is the longest: 4 + 1024 x 4
// bytes). Only the icon directory and the first TIFF directory may lie further, and they are read on
// their own, bounded.
constexpr size_t kHeadBytes = 8192;
// A first TIFF directory is read up to this many bytes (5,461 entries); entries past it are not seen.
constexpr size_t kMaxIfdBytes = 65536;
// The JPEG start may lie at any of the first 100 offsets.
constexpr size_t kJpegStartWindow = 100;
constexpr int kMaxAnymapTokens = 501;

// The bytes under test. Offsets count from the stream's position when identification began, and size
// is what the stream holds from there on (the whole stream for a stream at its start), so data embedded
// at an offset is judged as it would be on its own.
class Probe {
public:
    explicit Probe(TStream& s) : s_(s), start_(s.Position()) {
        const int64_t total = s.Size();
        size_ = total > start_ ? uint64_t(total - start_) : 0;
        head_ = ReadAt(0, size_t(std::min<uint64_t>(size_, kHeadBytes)));
    }

    uint64_t Size() const { return size_; }
    const std::vector<uint8_t>& Head() const { return head_; }
    bool Holds(size_t n) const { return head_.size() >= n; }
    uint8_t At(size_t i) const { return i < head_.size() ? head_[i] : 0; }
    uint16_t U16LE(size_t i) const { return uint16_t(At(i) | At(i + 1) << 8); }
    uint16_t U16BE(size_t i) const { return uint16_t(At(i) << 8 | At(i + 1)); }
    uint32_t U32LE(size_t i) const { return uint32_t(U16LE(i)) | uint32_t(U16LE(i + 2)) << 16; }
    uint32_t U32BE(size_t i) const { return uint32_t(U16BE(i)) << 16 | uint32_t(U16BE(i + 2)); }
    // The bytes at i are exactly these (all of them inside the data).
    bool BytesAre(size_t i, const void* bytes, size_t n) const {
        return Holds(i + n) && std::memcmp(head_.data() + i, bytes, n) == 0;
    }
    bool TextAt(size_t i, const char* text) const { return BytesAre(i, text, std::strlen(text)); }
    // The first `width` bytes read as a zero-terminated string equal text (shorter than width).
    bool ZeroTerminatedIs(const char* text, size_t width) const {
        const size_t n = std::strlen(text);
        return n < width && TextAt(0, text) && Holds(n + 1) && At(n) == 0;
    }

    // Up to n bytes at offset off (fewer at the end of the data); the stream goes back to where it was.
    std::vector<uint8_t> ReadAt(uint64_t off, size_t n) {
        std::vector<uint8_t> out;
        if (off >= size_) return out;
        n = size_t(std::min<uint64_t>(n, size_ - off));
        out.resize(n);
        s_.Seek(start_ + int64_t(off));
        const int64_t got = s_.Read(out.data(), int64_t(n));
        out.resize(size_t(std::max<int64_t>(got, 0)));
        Restore();
        return out;
    }
    void Restore() { s_.Seek(start_); }
    TStream& Stream() { return s_; }

private:
    TStream& s_;
    int64_t start_;
    uint64_t size_ = 0;
    std::vector<uint8_t> head_;
};

// --- the TIFF header test and the TIFF-based camera-RAW test ---

struct TiffLook {
    bool Header = false;  // the TIFF header test holds
    bool Raw = false;     // the camera-RAW test holds on the first directory
};

TiffLook LookAtTiff(Probe& p) {
    TiffLook look;
    if (p.Size() <= 8 || !p.Holds(8)) return look;
    uint32_t first;
    bool little;
    if (p.TextAt(0, "II")) {
        little = true;
        first = p.U32LE(4);
    } else if (p.TextAt(0, "MM")) {
        little = false;
        first = p.U32BE(4);
        if (p.At(8) == 0xBA) return look;
    } else {
        return look;
    }
    if (first >= p.Size()) return look;

    // The directory alone, read where it lies and put right behind a copy of the header that points at
    // it: only the values held inside the entries are needed, and those travel with the entries.
    const std::vector<uint8_t> countBytes = p.ReadAt(first, 2);
    if (countBytes.size() < 2) return look;
    const size_t count = little ? size_t(countBytes[0] | countBytes[1] << 8) : size_t(countBytes[0] << 8 | countBytes[1]);
    const std::vector<uint8_t> dir = p.ReadAt(first, std::min(2 + 12 * count + 4, kMaxIfdBytes));
    std::vector<uint8_t> buf(p.Head().begin(), p.Head().begin() + 8);
    const uint8_t eight[4] = {8, 0, 0, 0}, eightBE[4] = {0, 0, 0, 8};
    std::memcpy(buf.data() + 4, little ? eight : eightBE, 4);
    buf.insert(buf.end(), dir.begin(), dir.end());

    TiffDirectoryReader reader(buf.data(), buf.size());
    if (!reader.ReadHeader()) return look;
    const std::optional<TiffIfd> ifd = reader.ReadIfd(8);
    if (!ifd) return look;
    const TiffIfdEntry* width = ifd->Find(256);
    const TiffIfdEntry* height = ifd->Find(257);
    look.Header = width && height;

    const TiffIfdEntry* dngVersion = ifd->Find(50706);
    const TiffIfdEntry* photometric = ifd->Find(262);
    if (dngVersion && dngVersion->Type == kTiffByte && dngVersion->Count == 4) look.Raw = true;
    if (photometric && photometric->Type == kTiffShort && photometric->Count == 1 &&
        (photometric->Value() == 32803 || photometric->Value() == 34892))
        look.Raw = true;
    if (ifd->Find(330) && ifd->Find(37398) && width && height && width->Value() < 200 && height->Value() < 200)
        look.Raw = true;
    return look;
}

// --- the other tests, each on the head ---

bool IsIconDirectory(Probe& p, uint16_t type) {
    if (p.Size() <= 22 || p.U16LE(0) != 0 || p.U16LE(2) != type) return false;
    const size_t count = p.U16LE(4);
    if (count == 0) return false;
    const size_t end = 6 + 16 * count;
    if (end > p.Size()) return false;
    const std::vector<uint8_t> dir = end <= p.Head().size() ? p.Head() : p.ReadAt(0, end);
    if (dir.size() < end) return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = dir.data() + 6 + 16 * i;
        const uint32_t bytes = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
        const uint32_t offset = uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
        if (e[3] != 0 || bytes == 0 || offset < 6 + 16 * (i + 1)) return false;
    }
    return true;
}

bool IsTgaHeader(const Probe& p) {
    if (!p.Holds(18)) return false;
    const uint8_t type = p.At(2), depth = p.At(16);
    const bool typeOk = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
    const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    return typeOk && depthOk && p.At(1) < 2 && p.U16LE(12) != 0 && p.U16LE(14) != 0;
}

// A comment runs from "#" to the end of its line, as the format has it (a comment of several words is
// one token here), so that the usual "# Created by ..." line does not hide the size.
bool IsAnymapHeader(const Probe& p) {
    const std::vector<uint8_t>& h = p.Head();
    size_t i = 0;
    auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    auto next = [&](std::string& token) {
        while (i < h.size() && space(h[i])) ++i;
        if (i >= h.size()) return false;
        token.clear();
        if (h[i] == '#') {
            while (i < h.size() && h[i] != '\n' && h[i] != '\r') token += char(h[i++]);
            return true;
        }
        while (i < h.size() && !space(h[i]) && h[i] != '#') token += char(h[i++]);
        // A token cut by the end of the head is not known to be whole.
        return i < h.size() || h.size() == p.Size();
    };
    auto positive = [](const std::string& t) {
        if (t.empty() || t.size() > 9) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        return std::stol(t) > 0;
    };
    int wanted = 0;  // 0: the magic, 1: width, 2: height
    std::string token;
    for (int n = 0; n < kMaxAnymapTokens && next(token); ++n) {
        if (token[0] == '#') continue;
        if (wanted == 0) {
            if (token == "P7") {
                // The arbitrary map names its fields: the first one after the magic must be one of them.
                std::string field;
                while (next(field) && field[0] == '#') {}
                return field == "WIDTH" || field == "HEIGHT" || field == "DEPTH" || field == "MAXVAL" ||
                       field == "TUPLTYPE";
            }
            if (token.size() != 2 || token[0] != 'P' || token[1] < '1' || token[1] > '6') return false;
        } else if (!positive(token)) {
            return false;
        }
        if (++wanted == 3) return true;
    }
    return false;
}

bool HasJpegStart(const Probe& p) {
    for (size_t i = 0; i < kJpegStartWindow; ++i)
        if (p.Holds(i + 3) && p.At(i) == 0xFF && p.At(i + 1) == 0xD8 && p.At(i + 2) == 0xFF) return true;
    return false;
}

bool IsDcx(const Probe& p) {
    if (!p.Holds(4) || p.U32LE(0) != 0x3ADE68B1) return false;
    for (size_t i = 0; i < 1024 && p.Holds(4 + 4 * i + 4); ++i) {
        const uint32_t offset = p.U32LE(4 + 4 * i);
        if (offset == 0) break;
        if (offset >= p.Size()) return false;
    }
    return true;
}

bool IsWmf(const Probe& p) {
    const size_t at = p.Holds(4) && p.U32LE(0) == 0x9AC6CDD7 ? 22 : 0;
    return p.Holds(at + 18) && p.U16LE(at) == 1 && p.U16LE(at + 2) == 9 && p.U16LE(at + 16) == 0;
}

bool IsPsd(const Probe& p) {
    if (!p.Holds(26) || !p.TextAt(0, "8BPS") || p.U16BE(4) != 1) return false;
    const uint16_t channels = p.U16BE(12), depth = p.U16BE(22), mode = p.U16BE(24);
    return channels >= 1 && channels <= 24 && depth >= 1 && depth <= 16 && mode < 10;
}

// What a camera-RAW decoder recognises: the TIFF-based files (by their first directory), and the
// formats of their own with a fixed signature.
bool IsCameraRaw(const Probe& p, const TiffLook& tiff) {
    if (tiff.Raw) return true;
    static const uint8_t kMinolta[4] = {0, 'M', 'R', 'M'};
    return (p.TextAt(0, "II") && p.TextAt(6, "HEAPCCDR")) || p.TextAt(0, "FUJIFILMCCD-RAW") || p.TextAt(0, "FOVb") ||
           p.BytesAre(0, kMinolta, 4);
}

// Each registry record's own test, in registry order: a built-in format's test of the first bytes, an
// external format's try function on the stream at the remembered position. A TIFF-based camera RAW is
// no TIFF here either, whatever the TIFF format's own test says.
IOFileType AskTheRegistry(Probe& p, const TiffLook& tiff) {
    const size_t n = std::min(p.Head().size(), kFormatTestBytes);
    for (const FileFormatInfo& rec : FileFormatRegistry()) {
        bool holds = false;
        if (rec.InternalFormat) {
            if (rec.FileType == iftTIFF && tiff.Raw) continue;
            holds = rec.Format && rec.Format->IsFormat && rec.Format->IsFormat(p.Head().data(), n);
        } else if (rec.TryFunction) {
            p.Restore();
            holds = rec.TryFunction(p.Stream(), rec.FileType);
            p.Restore();
        }
        if (holds) return rec.FileType;
    }
    return iftUnknown;
}

IOFileType Identify(Probe& p) {
    const uint64_t size = p.Size();
    if (size > 12 && p.ZeroTerminatedIs("JFIF", 5)) return iftJPEG;
    if (size > 13 && p.TextAt(0, "GIF")) return iftGIF;
    if (size > 12 && p.ZeroTerminatedIs("PCX2", 5)) return iftPCX;
    if (size > 4 && p.ZeroTerminatedIs("PCX", 4)) return iftPCX;
    if (size > 14 && p.TextAt(0, "BM")) return iftBMP;
    if (size > 128 && p.At(0) == 0x0A && p.At(1) <= 5) return iftPCX;
    if (size > 12 && p.ZeroTerminatedIs("TIFF", 5)) return iftTIFF;
    const TiffLook tiff = LookAtTiff(p);
    if (tiff.Header && !tiff.Raw) return iftTIFF;
    static const uint8_t kPngStart[4] = {137, 80, 78, 71};
    if (size > 8 && p.BytesAre(0, kPngStart, 4)) return iftPNG;
    if (IsIconDirectory(p, 1)) return iftICO;
    if (IsIconDirectory(p, 2)) return iftCUR;
    if (IsTgaHeader(p)) return iftTGA;
    if (IsAnymapHeader(p)) return iftPXM;
    if (HasJpegStart(p)) return iftJPEG;
    static const uint8_t kJp2Box[12] = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    if (p.BytesAre(0, kJp2Box, 12)) return iftJP2;
    static const uint8_t kJ2kStart[4] = {0xFF, 0x4F, 0xFF, 0x51};
    if (p.BytesAre(0, kJ2kStart, 4)) return iftJ2K;
    if (p.TextAt(0, "RIFF") && p.TextAt(8, "AVI ")) return iftAVI;
    if (IsDcx(p)) return iftDCX;
    if (IsWmf(p)) return iftWMF;
    if (p.Holds(44) && p.U32LE(0) == 1 && p.TextAt(40, " EMF")) return iftEMF;
    if (IsPsd(p)) return iftPSD;
    if (const IOFileType t = AskTheRegistry(p, tiff); t != iftUnknown) return t;
    if (IsCameraRaw(p, tiff)) return iftRAW;
    return iftUnknown;
}

}  // namespace

IOFileType FindStreamFormat(TStream& s) {
    int64_t start = 0;
    try {
        start = s.Position();
    } catch (...) {
        return iftUnknown;
    }
    IOFileType result = iftUnknown;
    try {
        Probe p(s);
        result = Identify(p);
    } catch (...) {
        result = iftUnknown;
    }
    try {
        s.Seek(start);
    } catch (...) {
    }
    return result;
}

IOFileType FindFileFormat(const std::string& name, bool verify) {
    IOFileType result = iftUnknown;
    // Only a plain file has content to look at: opening a FIFO would wait for a writer.
    struct stat st {};
    if (!name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            TFileStream f(name, TFileStream::OpenRead);
            result = FindStreamFormat(f);
        } catch (...) {
            result = iftUnknown;
        }
    }
    const FileFormatInfo* rec = FindFormatByExtension(FileExtensionOf(name));
    if (rec && rec->FileType == iftRAW && result == iftTIFF) result = iftRAW;
    if (rec && !rec->InternalFormat) {
        result = rec->FileType;  // an external format is taken at its name's word
    } else if (verify && result != iftUnknown) {
        if (!rec)
            result = iftUnknown;
        else if (result == iftICO || result == iftCUR)
            result = rec->FileType;
        else if (result != rec->FileType)
            result = iftUnknown;
    }
    return result;
}

}  // namespace tvx
