#include "batch/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "io/url_loader.h"

namespace tvx {

const char* FileStatus(const BatchFileResult& r) {
    if (r.Status == BatchFileStatus::Skipped) return "skipped";
    if (r.Status == BatchFileStatus::Superseded) return "superseded";
    if (!r.Damage.empty()) return "damaged";
    if (r.Written()) return "written";
    return "failed";
}

namespace {

// Length of the UTF-8 sequence starting at s[i] (1..4), or 0 when it is not a valid one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t Utf8Length(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

std::string Quoted(const std::string& text) { return "\"" + JsonString(text) + "\""; }

// The size of a file in bytes, or -1 when it cannot be examined (a web address, a file gone).
long long FileBytes(const std::string& path) {
    if (path.empty() || IsWebAddress(path)) return -1;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

std::string NumberOrNull(long long v) { return v < 0 ? "null" : std::to_string(v); }

std::string Milliseconds(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", ms < 0 ? 0.0 : ms);
    return buf;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = Utf8Length(text, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string JsonString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t len = Utf8Length(text, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (len > 1) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
        ++i;
    }
    return out;
}

RunReport::~RunReport() {
    // Not closed: the run ended early and the report stays as the ".part" file, whole lines only.
    if (fd_ >= 0) ::close(fd_);
}

std::string ReportPartName(const std::string& path) { return path + ".part"; }

std::string RunReport::Open(const std::string& path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a folder";
    // The report grows under its ".part" name and takes its own name only when the run ends, so an
    // earlier report (or any file the name leads to) stays whole until there is a finished one.
    const std::string part = ReportPartName(path);
    if (::lstat(part.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ReportPartName("") + " name is a folder";
        ::unlink(part.c_str());  // an earlier run's leftover; a link there goes, not what it leads to
    }
    fd_ = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::strerror(errno);
    path_ = path;
    part_ = part;
    return "";
}

// One write per line: a process killed between two files leaves only whole lines.
void RunReport::WriteLine(const std::string& line) {
    if (fd_ < 0) return;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk: the run goes on, the report stays as far as it got
        done += static_cast<size_t>(n);
    }
}

void RunReport::Add(const BatchFileResult& r) {
    if (fd_ < 0) return;  // no report asked for: not even the two stats of a line
    const char* status = FileStatus(r);
    std::string reason = r.Error;
    if (!r.Damage.empty()) reason = r.Damage;
    const bool wrote = r.Written();
    std::string line = "{\"type\":\"file\",\"input\":" + Quoted(r.Source);
    if (!IsValidUtf8(r.Source)) line += ",\"input_hex\":\"" + Hex(r.Source) + "\"";
    line += ",\"output\":" + (r.Output.empty() ? std::string("null") : Quoted(r.Output));
    if (!IsValidUtf8(r.Output)) line += ",\"output_hex\":\"" + Hex(r.Output) + "\"";
    line += ",\"status\":\"" + std::string(status) + "\"";
    line += ",\"reason\":" + (reason.empty() ? std::string("null") : Quoted(reason));
    line += ",\"source_bytes\":" + NumberOrNull(FileBytes(r.Source));
    line += ",\"output_bytes\":" + NumberOrNull(wrote || r.Status == BatchFileStatus::Skipped ? FileBytes(r.Output) : -1);
    line += ",\"milliseconds\":" + Milliseconds(r.Milliseconds) + "}";
    WriteLine(line);
}

std::string RunReport::Close(const BatchSummary& s, int extraFailures, double milliseconds, const std::string& shard) {
    if (fd_ < 0) return "";
    int superseded = 0;
    for (const BatchFileResult& r : s.Results) superseded += r.Status == BatchFileStatus::Superseded ? 1 : 0;
    std::string line = "{\"type\":\"summary\",\"files\":" + std::to_string(s.Results.size()) +
                       ",\"written\":" + std::to_string(s.Written) +
                       ",\"failed\":" + std::to_string(s.Failed + extraFailures) +
                       ",\"skipped\":" + std::to_string(s.Skipped) + ",\"damaged\":" + std::to_string(s.Damaged) +
                       ",\"superseded\":" + std::to_string(superseded) +
                       ",\"interrupted\":" + (s.Interrupted ? "true" : "false") +
                       ",\"stopped\":" + (s.Stopped ? "true" : "false") +
                       ",\"shard\":" + (shard.empty() ? std::string("null") : Quoted(shard)) +
                       ",\"milliseconds\":" + Milliseconds(milliseconds) + "}";
    WriteLine(line);
    ::close(fd_);
    fd_ = -1;
    // A link at the report's name is replaced itself, as outputs are.
    if (::rename(part_.c_str(), path_.c_str()) != 0)
        return std::string(std::strerror(errno)) + "; the report is in " + part_;
    return "";
}

std::string ReportFileName(const std::string& pattern, int shardIndex) {
    std::string out;
    const std::string k = std::to_string(shardIndex > 0 ? shardIndex : 1);
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'k') {
            out += k;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace tvx

namespace tvx {
namespace {

// What identifies a name: its path with every link resolved, and the files it is (the link itself and
// what it leads to), when it exists.
struct NameIdentity {
    std::string resolved;
    std::vector<std::pair<dev_t, ino_t>> files;
};

NameIdentity IdentityOf(const std::string& name) {
    NameIdentity id;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(name, ec);
    if (ec) p = std::filesystem::absolute(name, ec).lexically_normal();
    id.resolved = p.string();
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) id.files.emplace_back(st.st_dev, st.st_ino);
    if (::stat(name.c_str(), &st) == 0) id.files.emplace_back(st.st_dev, st.st_ino);
    return id;
}

bool SameFile(const NameIdentity& a, const NameIdentity& b) {
    if (a.resolved == b.resolved) return true;
    for (const auto& x : a.files)
        for (const auto& y : b.files)
            if (x == y) return true;
    return false;
}

}  // namespace

std::string ReportClash(const std::string& report, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) {
    const NameIdentity own[] = {IdentityOf(report), IdentityOf(ReportPartName(report))};
    auto clashes = [&](const std::string& name) {
        if (name.empty() || IsWebAddress(name)) return false;
        const NameIdentity other = IdentityOf(name);
        return SameFile(own[0], other) || SameFile(own[1], other);
    };
    for (const std::string& in : inputs)
        if (clashes(in)) return "it is an input of the run (" + in + ")";
    for (size_t i = 0; i < outputs.size(); ++i)
        if (clashes(outputs[i]))
            return "it is the output of " + (i < inputs.size() ? inputs[i] : std::string("an input")) + " (" +
                   outputs[i] + ")";
    return "";
}

}  // namespace tvx
