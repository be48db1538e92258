#pragma once
// Metadata a JPEG carries besides its pixels: the raw COM/APPn markers kept from a load so a save can
// write them back, and the IPTC datasets of a Photoshop APP13 block.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx {

// Raw markers in file order. Each entry is a marker code (0xE0..0xEF for APP0..APP15, 0xFE for COM)
// and its payload (without the marker and length words).
class TImgMarkerList {
public:
    struct Marker {
        uint8_t Code = 0;
        std::vector<uint8_t> Data;
    };

    int Count() const { return int(items_.size()); }
    uint8_t MarkerType(int i) const { return items_[size_t(i)].Code; }
    const std::vector<uint8_t>& MarkerData(int i) const { return items_[size_t(i)].Data; }
    // Index of the first entry with that code, or -1.
    int IndexOf(uint8_t code) const;
    void AddMarker(uint8_t code, const uint8_t* data, size_t length);
    void AddMarker(uint8_t code, std::vector<uint8_t> data);
    void SetMarker(int i, uint8_t code, std::vector<uint8_t> data);
    void DeleteMarker(int i);
    void Clear() { items_.clear(); }
    void Assign(const TImgMarkerList& other) { items_ = other.items_; }
    // Order for writing: ascending code by an exchange sort around the middle element (markers of
    // equal code do not keep their order), then an EXIF APP1 brought to the first APP1 place.
    void SortForWriting();

    const std::vector<Marker>& Items() const { return items_; }

private:
    std::vector<Marker> items_;
};

// True when an APP1 payload is an EXIF block ("Exif" and a zero byte).
bool IsExifPayload(const std::vector<uint8_t>& data);

// IPTC datasets in order, with a changed flag that additions and clearing set and that parsing a
// file's block clears.
class TImgIPTCInfoList {
public:
    struct Dataset {
        uint8_t Record = 0;
        uint8_t DataSet = 0;
        std::vector<uint8_t> Data;
    };

    int Count() const { return int(items_.size()); }
    uint8_t RecordNumber(int i) const { return items_[size_t(i)].Record; }
    uint8_t DataSet(int i) const { return items_[size_t(i)].DataSet; }
    const std::vector<uint8_t>& Data(int i) const { return items_[size_t(i)].Data; }
    const std::vector<Dataset>& Items() const { return items_; }
    void Add(uint8_t record, uint8_t dataSet, std::vector<uint8_t> data);
    void Clear();
    bool Changed = false;

    // Replaces the list with the datasets of an APP13 payload; clears Changed.
    void ParseAPP13(const uint8_t* data, size_t size);
    // The list as an APP13 payload ("Photoshop 3.0" resource block 0x0404); empty for an empty list.
    std::vector<uint8_t> SerializeAPP13() const;

private:
    std::vector<Dataset> items_;
};

}  // namespace tvx
