/*
 * Holds the JPEG marker segments and IPTC datasets that a load found and a save writes back. The
 * marker list keeps insertion order until SortForWriting orders it by code, and its index-based
 * edits ignore an index out of range. ParseAPP13 fills the IPTC list from a Photoshop APP13
 * payload and SerializeAPP13 builds one from it; Changed records an edit made since the last
 * parse.
 */
#include "io/jpeg_markers.h"

#include <cstring>
#include <utility>

namespace tvx {

// ---------------------------------------------------------------------------------------------------
// TImgMarkerList

int TImgMarkerList::IndexOf(uint8_t code) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].Code == code) return int(i);
    return -1;
}

void TImgMarkerList::AddMarker(uint8_t code, const uint8_t* data, size_t length) {
    Marker m;
    m.Code = code;
    // A zero length never touches data, so data may then be null.
    if (length) m.Data.assign(data, data + length);
    items_.push_back(std::move(m));
}

void TImgMarkerList::AddMarker(uint8_t code, std::vector<uint8_t> data) {
    items_.push_back(Marker{code, std::move(data)});
}

void TImgMarkerList::SetMarker(int i, uint8_t code, std::vector<uint8_t> data) {
    if (i < 0 || i >= Count()) return;
    items_[size_t(i)] = Marker{code, std::move(data)};
}

void TImgMarkerList::DeleteMarker(int i) {
    if (i < 0 || i >= Count()) return;
    items_.erase(items_.begin() + i);
}

namespace {

// Exchange sort with the middle element's code as pivot; the order of equal codes is whatever the
// exchanges leave, and a save writes markers in exactly that order.
void ExchangeSort(std::vector<TImgMarkerList::Marker>& v, int lo, int hi) {
    int i, j;
    do {
        i = lo;
        j = hi;
        // Hoare partition around the middle element's code: afterwards nothing at or below j is
        // above the pivot, and nothing from i on is below it.
        const uint8_t pivot = v[size_t((lo + hi) >> 1)].Code;
        do {
            while (v[size_t(i)].Code < pivot) ++i;
            while (v[size_t(j)].Code > pivot) --j;
            if (i <= j) {
                std::swap(v[size_t(i)], v[size_t(j)]);
                ++i;
                --j;
            }
        } while (i <= j);
        // Only the left part recurses; the outer loop goes on with the right part.
        if (lo < j) ExchangeSort(v, lo, j);
        lo = i;
    } while (i < hi);
}

}  // namespace

void TImgMarkerList::SortForWriting() {
    if (items_.size() > 1) ExchangeSort(items_, 0, int(items_.size()) - 1);
    const int first = IndexOf(0xE1);
    if (first < 0) return;
    // Each later APP1 whose payload is Exif is swapped into the first APP1's place, e.g. [APP1
    // plain, APP1 Exif] becomes [APP1 Exif, APP1 plain].
    for (size_t i = size_t(first) + 1; i < items_.size(); ++i)
        if (items_[i].Code == 0xE1 && IsExifPayload(items_[i].Data)) std::swap(items_[size_t(first)], items_[i]);
}

bool IsExifPayload(const std::vector<uint8_t>& data) {
    // Five bytes are compared, so the zero after the tag must follow: "Exif\0..." matches and
    // "Exifx" does not.
    return data.size() >= 5 && std::memcmp(data.data(), "Exif", 5) == 0;
}

// ---------------------------------------------------------------------------------------------------
// TImgIPTCInfoList

void TImgIPTCInfoList::Add(uint8_t record, uint8_t dataSet, std::vector<uint8_t> data) {
    items_.push_back(Dataset{record, dataSet, std::move(data)});
    Changed = true;
}

void TImgIPTCInfoList::Clear() {
    items_.clear();
    Changed = true;
}

void TImgIPTCInfoList::ParseAPP13(const uint8_t* data, size_t size) {
    items_.clear();
    // A list just read counts as unchanged, unlike one built by Add or Clear.
    Changed = false;
    if (!data) return;
    size_t p = 0;
    while (p < size && data[p] != 0x1C) ++p;
    // A run of tag bytes: the datasets begin at the last of them.
    while (p + 1 < size && data[p + 1] == 0x1C) ++p;
    // A dataset is 0x1C, the record, the dataset number and a 16-bit big-endian length; e.g. 1C 02
    // 78 00 03 followed by three bytes gives record 2 with three data bytes. A cut-off header or
    // body ends the parse and keeps what was read.
    while (p < size && size - p > 5 && data[p] == 0x1C) {
        const uint8_t record = data[p + 1], dataSet = data[p + 2];
        uint32_t length = uint32_t(data[p + 3]) << 8 | data[p + 4];
        p += 5;
        if (length & 0x8000) {
            // Extended dataset: the length itself sits in the next four bytes.
            if (size - p < 4) break;
            length = uint32_t(data[p]) << 24 | uint32_t(data[p + 1]) << 16 | uint32_t(data[p + 2]) << 8 | data[p + 3];
            p += 4;
        }
        if (length > size - p) break;
        items_.push_back(Dataset{record, dataSet, std::vector<uint8_t>(data + p, data + p + length)});
        p += length;
    }
}

std::vector<uint8_t> TImgIPTCInfoList::SerializeAPP13() const {
    std::vector<uint8_t> out;
    if (items_.empty()) return out;
    auto put32 = [&out](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
    };
    // "Photoshop 3.0" and its zero byte, resource "8BIM" 0x0404 with an empty name, the size to come.
    static const uint8_t kHeader[] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                                      '8', 'B', 'I', 'M', 0x04, 0x04, 0,   0,   0,   0,   0,   0};
    out.reserve(sizeof kHeader + 64);
    out.assign(kHeader, kHeader + sizeof kHeader);
    const size_t sizeAt = sizeof kHeader - 4;
    const size_t dataStart = out.size();
    for (const Dataset& d : items_) {
        if ((d.Record == 2 && d.DataSet == 0) || d.Data.empty()) continue;
        out.push_back(0x1C);
        out.push_back(d.Record);
        out.push_back(d.DataSet);
        const size_t n = d.Data.size();
        if (n < 0x8000) {
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n));
        } else {
            // Lengths of 0x8000 or more take the extended form, where 0x8004 announces four length
            // bytes, as ParseAPP13 reads them back.
            out.push_back(0x80);
            out.push_back(0x04);
            put32(uint32_t(n));
        }
        out.insert(out.end(), d.Data.begin(), d.Data.end());
    }
    const uint32_t total = uint32_t(out.size() - dataStart);
    // The size counts dataset bytes only: one dataset with 4 data bytes gives 9, and the 35-byte
    // result is then padded to 36.
    for (int i = 0; i < 4; ++i) out[sizeAt + size_t(i)] = uint8_t(total >> (24 - 8 * i));
    if (out.size() & 1) out.push_back(0);
    return out;
}

}  // namespace tvx
