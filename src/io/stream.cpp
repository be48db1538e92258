#include "io/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/error.h"

namespace tvx {

namespace {

std::string OpenErrorText(const std::string& name, int err) {
    return "Cannot open file \"" + name + "\". " + std::strerror(err);
}

std::string CreateErrorText(const std::string& name, int err) {
    return "Cannot create file \"" + name + "\". " + std::strerror(err);
}

// What a file that is not a regular one is ("a FIFO", ...); nullptr for a regular file.
const char* NotRegularKind(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& name, Mode mode) : name_(name) {
    if (mode == OpenRead) {
        // Without O_NONBLOCK a FIFO put where a file was would hold the open until some writer came.
        const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw EFileError(OpenErrorText(name, errno));
        struct stat st;
        const char* kind = fstat(fd, &st) != 0 ? "it cannot be examined" : NotRegularKind(st.st_mode);
        if (kind) {
            ::close(fd);
            if (S_ISDIR(st.st_mode)) throw EFileError(OpenErrorText(name, EISDIR));
            throw EFileError("Cannot open file \"" + name + "\". It is not a regular file (" + kind + ").");
        }
        // Reads of a regular file never wait, but the flag would leak into whatever inherits the descriptor.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f_ = fdopen(fd, "rb");
        if (!f_) {
            const int err = errno;
            ::close(fd);
            throw EFileError(OpenErrorText(name, err));
        }
    } else {
        f_ = std::fopen(name.c_str(), "wb");
        if (!f_) throw EFileError(CreateErrorText(name, errno));
    }
}

TFileStream::TFileStream(std::FILE* f, const std::string& name) : f_(f), name_(name) {}

TFileStream::~TFileStream() {
    if (f_) std::fclose(f_);
}

int64_t TFileStream::Read(void* buf, int64_t n) {
    if (!f_ || n <= 0) return 0;
    return int64_t(std::fread(buf, 1, size_t(n), f_));
}

int64_t TFileStream::Write(const void* buf, int64_t n) {
    if (!f_ || n <= 0) return 0;
    size_t done = std::fwrite(buf, 1, size_t(n), f_);
    if (done != size_t(n)) failed_ = true;
    return int64_t(done);
}

int64_t TFileStream::Seek(int64_t pos) {
    if (!f_) return 0;
    if (pos < 0) pos = 0;
    if (fseeko(f_, off_t(pos), SEEK_SET) != 0) return Position();
    return pos;
}

int64_t TFileStream::Position() const {
    if (!f_) return 0;
    off_t p = ftello(f_);
    return p < 0 ? 0 : int64_t(p);
}

int64_t TFileStream::Size() {
    if (!f_) return 0;
    std::fflush(f_);
    struct stat st;
    if (fstat(fileno(f_), &st) != 0) return 0;
    return int64_t(st.st_size);
}

bool TFileStream::Flush(bool toDisk) {
    if (!f_) return false;
    if (std::fflush(f_) != 0 || std::ferror(f_)) failed_ = true;
    if (!failed_ && toDisk && ::fsync(fileno(f_)) != 0) failed_ = true;
    return !failed_;
}

int TFileStream::Descriptor() const { return f_ ? fileno(f_) : -1; }

bool TFileStream::Close() {
    if (!f_) return !failed_;
    if (std::fflush(f_) != 0) failed_ = true;
    if (std::ferror(f_)) failed_ = true;
    if (std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
    return !failed_;
}

// ---------------------------------------------------------------------------------------------------
// TSafeFileWriter

namespace {

std::string FolderOf(const std::string& name) {
    size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return "";
    return name.substr(0, slash + 1);
}

std::string BaseOf(const std::string& name) {
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string RandomSuffix() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t(getpid()) << 32)};
    std::string s(6, 'x');
    for (char& c : s) c = kChars[rng() % (sizeof(kChars) - 1)];
    return s;
}

// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        mode_t m = 022;
        if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned v = 0;
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "Umask: %o", &v) == 1) {
                    m = mode_t(v);
                    break;
                }
            std::fclose(f);
        }
        return m;
    }();
    return mask;
}

}  // namespace

TSafeFileWriter::TSafeFileWriter(const std::string& target) : name_(target), target_(target) {
    struct stat st;
    // A symbolic link at the target's name is replaced itself, never the file it points to: the link may
    // lead anywhere (out of the output folder, to a file the user never named), and a rename over the
    // link's own path is what leaves that file alone.
    const bool existing = ::lstat(target.c_str(), &st) == 0;
    const bool regular = existing && S_ISREG(st.st_mode);
    // A file the user may not write stays protected: an ordinary create would be refused too.
    if (regular && ::access(target_.c_str(), W_OK) != 0) throw EFileError(CreateErrorText(target, errno));
    const mode_t keptMode = regular ? (st.st_mode & 07777) : 0;
    // Keep the temporary name within NAME_MAX even when the target's own name is near the limit.
    std::string base = BaseOf(target_);
    if (base.size() > 200) base.resize(200);
    const std::string folder = FolderOf(target_);
    auto adopt = [&](int fd, const std::string& tmp) {
        std::FILE* f = fdopen(fd, "wb");
        if (!f) {
            int err = errno;
            ::close(fd);
            if (!unnamed_) ::unlink(tmp.c_str());
            throw EFileError(CreateErrorText(target, err));
        }
        tempName_ = tmp;
        stream_ = std::make_unique<TFileStream>(f, tmp);
        // Replacing a file keeps its permission bits, as an ordinary overwrite would; a link's target lends
        // none (an executable behind a link would make the picture executable).
        if (regular) fchmod(fd, keptMode);
    };
#ifdef O_TMPFILE
    {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            unnamed_ = true;
            // Without a name, mode 0666 is not narrowed by the umask: do what a named create would.
            fchmod(fd, 0666 & ~ProcessUmask());
            adopt(fd, folder + "." + base + "." + RandomSuffix() + ".tmp");
            return;
        }
        // A file system without unnamed files (or a folder that cannot take any file): the named way
        // below tells which.
    }
#endif
    for (int attempt = 0;; ++attempt) {
        std::string tmp = folder + "." + base + "." + RandomSuffix() + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            adopt(fd, tmp);
            return;
        }
        if (errno != EEXIST || attempt >= 100) throw EFileError(CreateErrorText(target, errno));
    }
}

TSafeFileWriter::~TSafeFileWriter() { Discard(); }

void TSafeFileWriter::Commit() {
    if (!stream_) return;
    errno = 0;
    bool ok = stream_->Flush(SyncToDisk);
    int err = errno;
    if (ok && unnamed_) {
        // Give the finished file its temporary name in the target's folder (a clash draws a new one).
        const std::string self = "/proc/self/fd/" + std::to_string(stream_->Descriptor());
        const std::string folder = FolderOf(target_);
        std::string base = BaseOf(target_);
        if (base.size() > 200) base.resize(200);
        for (int attempt = 0;; ++attempt) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempName_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                unnamed_ = false;
                break;
            }
            err = errno;
            if (err != EEXIST || attempt >= 100) {
                ok = false;
                break;
            }
            tempName_ = folder + "." + base + "." + RandomSuffix() + ".tmp";
        }
    }
    if (!stream_->Close()) ok = false, err = err ? err : errno;
    stream_.reset();
    if (!ok) {
        if (!unnamed_) ::unlink(tempName_.c_str());
        tempName_.clear();
        throw EFileError(CreateErrorText(name_, err ? err : EIO));
    }
    if (::rename(tempName_.c_str(), target_.c_str()) != 0) {
        err = errno;
        ::unlink(tempName_.c_str());
        tempName_.clear();
        throw EFileError(CreateErrorText(name_, err));
    }
    tempName_.clear();
    if (SyncToDisk) {
        // The rename itself is durable only once the folder is.
        const std::string folder = FolderOf(target_);
        const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
}

void TSafeFileWriter::Discard() {
    if (stream_) {
        stream_->Close();
        stream_.reset();
    }
    if (!tempName_.empty() && !unnamed_) ::unlink(tempName_.c_str());
    tempName_.clear();
    unnamed_ = false;
}

// ---------------------------------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::TMemoryStream(const void* data, size_t n)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n) {}

int64_t TMemoryStream::Read(void* buf, int64_t n) {
    if (n <= 0 || pos_ >= int64_t(data_.size())) return 0;
    int64_t k = std::min<int64_t>(n, int64_t(data_.size()) - pos_);
    std::memcpy(buf, data_.data() + pos_, size_t(k));
    pos_ += k;
    return k;
}

int64_t TMemoryStream::Write(const void* buf, int64_t n) {
    if (n <= 0) return 0;
    if (pos_ + n > int64_t(data_.size())) data_.resize(size_t(pos_ + n));
    std::memcpy(data_.data() + pos_, buf, size_t(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::Seek(int64_t pos) {
    pos_ = pos < 0 ? 0 : pos;
    return pos_;
}

// ---------------------------------------------------------------------------------------------------
// ByteCursor

void ByteCursor::Skip(size_t n) {
    if (!Has(n)) {
        pos_ = size_;
        failed_ = true;
        return;
    }
    pos_ += n;
}

void ByteCursor::SeekTo(size_t pos) {
    if (pos > size_) {
        pos_ = size_;
        failed_ = true;
        return;
    }
    pos_ = pos;
}

uint8_t ByteCursor::U8() {
    if (!Has(1)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    return p_[pos_++];
}

uint16_t ByteCursor::U16LE() {
    if (!Has(2)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    uint16_t v = uint16_t(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t ByteCursor::U32LE() {
    if (!Has(4)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    uint32_t v = uint32_t(p_[pos_]) | (uint32_t(p_[pos_ + 1]) << 8) | (uint32_t(p_[pos_ + 2]) << 16) |
                 (uint32_t(p_[pos_ + 3]) << 24);
    pos_ += 4;
    return v;
}

uint16_t ByteCursor::U16BE() {
    if (!Has(2)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    uint16_t v = uint16_t((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t ByteCursor::U32BE() {
    if (!Has(4)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    uint32_t v = (uint32_t(p_[pos_]) << 24) | (uint32_t(p_[pos_ + 1]) << 16) | (uint32_t(p_[pos_ + 2]) << 8) |
                 uint32_t(p_[pos_ + 3]);
    pos_ += 4;
    return v;
}

void ByteCursor::Bytes(void* out, size_t n) {
    size_t k = std::min(n, Left());
    if (k) std::memcpy(out, p_ + pos_, k);
    if (k < n) {
        std::memset(static_cast<uint8_t*>(out) + k, 0, n - k);
        failed_ = true;
    }
    pos_ += k;
}

}  // namespace tvx
