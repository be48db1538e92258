/*
 * Converts a BigTIFF held in memory into a classic TIFF by appending restated directories to the
 * buffer. Restater walks directories breadth-first from the header's first offset. For each one it
 * turns 8-byte counts and offsets into 4-byte ones and queues the next-page and sub-directory
 * offsets it finds. Every 32-bit field that must hold a directory's new place is recorded and
 * patched only after the walk, once all targets are placed; targets never restated get 0. Last,
 * the header becomes version 42 pointing at the restated first directory.
 */
#include "io/coders/bigtiff.h"

#include <algorithm>
#include <deque>
#include <map>

#include "io/coders/tiff_ifd.h"

namespace tvx {

namespace {

// BigTIFF's 8-byte integer types; their values are narrowed to the 4-byte types, and the entry is
// dropped when any value does not fit.
enum : uint16_t { kLong8 = 16, kSLong8 = 17, kIfd8 = 18 };

constexpr size_t kHeaderBytes = 16;
constexpr size_t kEntryBytes = 20;
// Bounds the walk however many directories the links name.
constexpr size_t kMaxDirectories = 4096;
constexpr uint64_t kMaxEntries = 65535;  // what a classic directory can count

// Tags whose values are offsets of further directories.
bool PointsAtDirectories(uint16_t tag) { return tag == 330 || tag == 34665 || tag == 34853 || tag == 40965; }

class Restater {
public:
    explicit Restater(std::vector<uint8_t>& file)
        : f_(file), size_(file.size()), be_(file[0] == 'M'),
          // Values are copied once per directory that names them; a file whose directories share one
          // large array cannot make the copies outgrow the file itself.
          budget_(file.size() + (1u << 20)) {}

    bool Run(std::string& why) {
        // The first directory's 8-byte offset sits at byte 8 of the BigTIFF header.
        const uint64_t first = Get(8, 8);
        if (!Readable(first)) {
            why = "the BigTIFF file's first directory offset " + std::to_string(first) + " lies outside the file";
            return false;
        }
        pending_.push_back(first);
        while (!pending_.empty() && done_.size() < kMaxDirectories) {
            const uint64_t old = pending_.front();
            pending_.pop_front();
            // Offsets already restated are skipped, so next-page links that loop back still end
            // the walk.
            if (done_.count(old) || !Readable(old)) continue;
            // Past the budget the walk stops; directories still queued stay out of done_, so their
            // links are patched to 0.
            if (spent_ > budget_) break;
            done_[old] = Restate(old);
        }
        // Patching waits until here because a link may name a directory restated later.
        for (const auto& [at, old] : patches_) {
            const auto it = done_.find(old);
            Put(at, it == done_.end() ? 0 : it->second, 4);
        }
        // Checked after appending, since classic offsets are 32 bits and the restated directories
        // grow the file.
        if (f_.size() > 0xFFFFFFFFu) {
            why = "the BigTIFF file is too large to read";
            return false;
        }
        Put(2, 42, 2);
        Put(4, done_.at(first), 4);
        return true;
    }

private:
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> bytes;
    };

    // Eight bytes must remain at `at` for the directory's entry count.
    bool Readable(uint64_t at) const { return at >= kHeaderBytes && at <= size_ && size_ - at >= 8; }

    uint64_t Get(size_t at, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t b = f_[at + size_t(i)];
            // Bytes 01 02 with n = 2 read as 0x0102 in big-endian files and 0x0201 in
            // little-endian ones.
            v |= be_ ? b << (8 * (n - 1 - i)) : b << (8 * i);
        }
        return v;
    }
    void Put(size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) f_[at + size_t(i)] = uint8_t(v >> (be_ ? 8 * (n - 1 - i) : 8 * i));
    }

    // The entry at pos in the classic form; false when it cannot be had (unknown type, values outside
    // the file, an offset beyond 32 bits, or more copied values than the budget has left).
    bool Classic(size_t pos, Entry& e) {
        e.tag = uint16_t(Get(pos, 2));
        const uint16_t type = uint16_t(Get(pos + 2, 2));
        const uint64_t count = Get(pos + 4, 8);
        const bool wide = type == kLong8 || type == kSLong8 || type == kIfd8;
        const uint64_t unit = wide ? 8 : uint64_t(TiffFieldSize(type));
        // Comparing count with size_ / unit rejects values too long for the file without
        // overflowing count * unit.
        if (unit == 0 || count > size_ / unit) return false;
        const uint64_t bytes = count * unit;
        uint64_t at = pos + 12;
        // Values of up to 8 bytes sit inline in the entry; larger ones lie at the 8-byte offset
        // there.
        if (bytes > 8) {
            at = Get(pos + 12, 8);
            if (at > size_ || size_ - at < bytes) return false;
        }
        // Narrowed values take 4 bytes each: 3 LONG8 values read 24 bytes but copy 12.
        const uint64_t copied = wide ? count * 4 : bytes;
        if (copied > budget_ - std::min(spent_, budget_)) return false;
        spent_ += size_t(copied);
        e.count = uint32_t(count);
        if (!wide) {
            e.type = type;
            e.bytes.assign(f_.begin() + long(at), f_.begin() + long(at + bytes));
            return true;
        }
        e.type = type == kLong8 ? kTiffLong : type == kSLong8 ? kTiffSLong : kTiffIfdType;
        e.bytes.resize(size_t(count) * 4);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t v = Get(size_t(at + 8 * i), 8);
            // A signed value fits when sign-extending its low 32 bits gives it back: -1 fits,
            // 0x80000000 does not.
            const bool fits = type == kSLong8 ? int64_t(v) == int64_t(int32_t(uint32_t(v))) : v <= 0xFFFFFFFFu;
            if (!fits) return false;
            for (int k = 0; k < 4; ++k)
                e.bytes[size_t(4 * i) + size_t(k)] = uint8_t(v >> (be_ ? 8 * (3 - k) : 8 * k));
        }
        return true;
    }

    // Keeps each directory and out-of-line value array at an even offset.
    void Align() {
        if (f_.size() & 1) f_.push_back(0);
    }

    // Appends the classic form of the directory at old; returns where it went.
    uint32_t Restate(uint64_t old) {
        const uint64_t stated = Get(size_t(old), 8);
        // Caps the stated count by what the file can hold: size 1000, old 900 gives (1000 - 900 -
        // 8) / 20 = 4 entries.
        const uint64_t fit = (size_ - old - 8) / kEntryBytes;
        const uint64_t n = std::min({stated, fit, kMaxEntries});
        std::vector<Entry> entries;
        for (uint64_t i = 0; i < n; ++i) {
            Entry e;
            if (Classic(size_t(old + 8 + kEntryBytes * i), e)) entries.push_back(std::move(e));
        }
        Align();
        const size_t at = f_.size();
        // Count, 12 bytes per entry, then the next-directory offset: 3 entries take 42 bytes.
        spent_ += 2 + 12 * entries.size() + 4;
        f_.resize(at + 2 + 12 * entries.size() + 4, 0);
        Put(at, entries.size(), 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const size_t pos = at + 2 + 12 * i;
            Put(pos, e.tag, 2);
            Put(pos + 2, e.type, 2);
            Put(pos + 4, e.count, 4);
            size_t values = pos + 8;
            // Positions are indices, not pointers, so growing f_ here leaves pos valid.
            if (e.bytes.size() > 4) {
                Align();
                values = f_.size();
                Put(pos + 8, values, 4);
                f_.insert(f_.end(), e.bytes.begin(), e.bytes.end());
            } else {
                std::copy(e.bytes.begin(), e.bytes.end(), f_.begin() + long(pos + 8));
            }
            // Sub-directory offsets are read back as 32-bit values from their new place and each
            // is linked there.
            if (PointsAtDirectories(e.tag) && (e.type == kTiffLong || e.type == kTiffIfdType))
                for (uint32_t k = 0; k < e.count; ++k) Link(values + 4 * k, Get(values + 4 * k, 4));
        }
        const size_t nextField = size_t(old + 8 + kEntryBytes * n);
        // The next-page offset is followed only when every stated entry was read and its field
        // lies inside the file.
        if (n == stated && nextField <= size_ - 8) Link(at + 2 + 12 * entries.size(), Get(nextField, 8));
        return uint32_t(at);
    }

    // The 32-bit field at `at` is to hold the new place of the directory at old.
    void Link(size_t at, uint64_t old) {
        patches_.emplace_back(at, old);
        // Offset 0 ends a chain: the field is patched to 0 and nothing is queued.
        if (old != 0) pending_.push_back(old);
    }

    std::vector<uint8_t>& f_;
    const size_t size_;
    const bool be_;
    const size_t budget_;
    size_t spent_ = 0;  // bytes the restated directories and their values take
    std::deque<uint64_t> pending_;
    std::map<uint64_t, uint32_t> done_;
    std::vector<std::pair<size_t, uint64_t>> patches_;
};

}  // namespace

bool IsBigTiff(const uint8_t* data, size_t size) {
    if (size < kHeaderBytes) return false;
    const bool ii = data[0] == 'I' && data[1] == 'I', mm = data[0] == 'M' && data[1] == 'M';
    // Byte order, version 43, offset size 8, then two zero bytes.
    if (ii) return data[2] == 43 && data[3] == 0 && data[4] == 8 && data[5] == 0 && data[6] == 0 && data[7] == 0;
    if (mm) return data[2] == 0 && data[3] == 43 && data[4] == 0 && data[5] == 8 && data[6] == 0 && data[7] == 0;
    return false;
}

bool BigTiffToClassic(std::vector<uint8_t>& file, std::string& why) {
    if (!IsBigTiff(file.data(), file.size())) {
        why = "not a BigTIFF file";
        return false;
    }
    return Restater(file).Run(why);
}

}  // namespace tvx
