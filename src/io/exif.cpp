#include "io/exif.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "io/coders/tiff_ifd.h"
#include "io/img_io_params.h"

namespace tvx {

namespace {

constexpr uint16_t kTagImageWidth = 256, kTagImageLength = 257;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagStripOffsets = 273, kTagStripByteCounts = 279;
constexpr uint16_t kTagTileOffsets = 324, kTagTileByteCounts = 325;
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagThumbOffset = 513, kTagThumbLength = 514;
constexpr uint16_t kTagExifIfd = 34665, kTagGpsIfd = 34853, kTagInteropIfd = 40965;
constexpr uint16_t kTagMakerNote = 37500;
constexpr uint16_t kTagPixelXDimension = 40962, kTagPixelYDimension = 40963;

// What one APP1 marker holds: its length word counts itself, and "Exif\0\0" comes before the TIFF data.
constexpr size_t kMaxApp1Payload = 65533;
constexpr size_t kExifPrefixSize = 6;
const uint8_t kExifPrefix[kExifPrefixSize] = {'E', 'x', 'i', 'f', 0, 0};

// Links and places that only mean something inside the block they were read from: the writers make
// their own.
bool IsPlaceTag(uint16_t tag) {
    switch (tag) {
        case kTagStripOffsets:
        case kTagStripByteCounts:
        case 288:  // free offsets and byte counts
        case 289:
        case kTagTileOffsets:
        case kTagTileByteCounts:
        case kTagSubIfds:
        case kTagThumbOffset:
        case kTagThumbLength:
        case kTagExifIfd:
        case kTagGpsIfd:
        case kTagInteropIfd: return true;
        default: return false;
    }
}

// Tags of a TIFF page that describe its pixels, or that the TIFF reader keeps in fields of its own
// (document strings, ICC, IPTC, XMP, annotations): not part of what the EXIF group carries.
bool IsPageStructureTag(uint16_t tag) {
    if (tag >= 512 && tag <= 521) return true;  // old-style JPEG
    switch (tag) {
        case 254: case 255: case 256: case 257: case 258: case 259: case 262: case 263: case 264: case 265:
        case 266: case 269: case 273: case 277: case 278: case 279: case 280: case 281: case 284: case 285:
        case 286: case 287: case 288: case 289: case 290: case 291: case 292: case 293: case 297: case 301:
        case 317: case 320: case 321: case 322: case 323: case 324: case 325: case 326: case 327: case 330:
        case 332: case 333: case 334: case 336: case 337: case 338: case 339: case 340: case 341: case 342:
        case 347: case 530: case 700: case 32932: case 33723: case 34675: case 37724: return true;
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Entries in little-endian order

uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// Bytes of one value's byte-order unit: a rational is two LONGs, each turned on its own.
int SwapUnit(uint16_t type) {
    switch (type) {
        case kTiffShort:
        case kTiffSShort: return 2;
        case kTiffLong:
        case kTiffSLong:
        case kTiffFloat:
        case kTiffIfdType:
        case kTiffRational:
        case kTiffSRational: return 4;
        case kTiffDouble: return 8;
        default: return 1;
    }
}

// The entry's values hold exactly Count values of a known type.
bool Fits(const TExifEntry& e) {
    const int size = TiffFieldSize(e.Type);
    return size != 0 && uint64_t(e.Data.size()) == uint64_t(e.Count) * uint64_t(size);
}

// Bytes the reader may still copy out of one directory block: every entry lies in the block, but many
// entries may point at the same bytes, so without a cap a small block could be copied many times over.
struct CopyBudget {
    uint64_t left;
    bool Take(uint64_t n) {
        if (n > left) return false;
        left -= n;
        return true;
    }
};

std::optional<TExifEntry> Convert(const TiffIfdEntry& e, bool littleEndian, CopyBudget& budget) {
    if (!e.Valid() || !budget.Take(e.DataSize())) return std::nullopt;
    const std::span<const uint8_t> data = e.Data();
    TExifEntry out{e.Tag, e.Type, e.Count, std::vector<uint8_t>(data.begin(), data.end())};
    const size_t unit = size_t(SwapUnit(e.Type));
    if (!littleEndian && unit > 1)
        for (size_t i = 0; i + unit <= out.Data.size(); i += unit)
            std::reverse(out.Data.begin() + long(i), out.Data.begin() + long(i + unit));
    return out;
}

std::optional<uint32_t> UintValue(const TExifEntry& e, uint32_t i) {
    if (!Fits(e) || i >= e.Count) return std::nullopt;
    switch (e.Type) {
        case kTiffByte: return e.Data[i];
        case kTiffShort: return LE16(&e.Data[size_t(i) * 2]);
        case kTiffLong:
        case kTiffIfdType: return LE32(&e.Data[size_t(i) * 4]);
        default: return std::nullopt;
    }
}

// An unsigned rational value; a zero denominator gives nothing.
std::optional<double> RationalValue(const TExifEntry& e, uint32_t i) {
    if (e.Type != kTiffRational || !Fits(e) || i >= e.Count) return std::nullopt;
    const uint32_t num = LE32(&e.Data[size_t(i) * 8]), den = LE32(&e.Data[size_t(i) * 8 + 4]);
    if (den == 0) return std::nullopt;
    return double(num) / double(den);
}

std::optional<std::string> TextValue(const TExifEntry& e) {
    if (e.Type != kTiffAscii || e.Count == 0 || !Fits(e)) return std::nullopt;
    return std::string(e.Data.begin(), std::find(e.Data.begin(), e.Data.end(), uint8_t(0)));
}

// Degrees from the three rationals degrees, minutes, seconds (a 0/0 part counts as 0).
std::optional<double> DegreesValue(const TExifEntry& e) {
    if (e.Type != kTiffRational || !Fits(e) || e.Count < 3) return std::nullopt;
    double parts[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t num = LE32(&e.Data[size_t(i) * 8]), den = LE32(&e.Data[size_t(i) * 8 + 4]);
        if (den == 0 && num != 0) return std::nullopt;
        parts[i] = den == 0 ? 0.0 : double(num) / double(den);
    }
    return parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
}

// The closest fraction with both terms inside 32 bits (continued fractions).
std::pair<uint32_t, uint32_t> ToRational(double v) {
    if (!(v > 0)) return {0, 1};
    if (v >= 4294967295.0) return {4294967295u, 1};
    if (v == std::floor(v)) return {uint32_t(v), 1};
    uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double x = v;
    for (int i = 0; i < 40; ++i) {
        const double a = std::floor(x);
        const uint64_t ai = uint64_t(a);
        const uint64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
        if (h2 > 0xFFFFFFFFu || k2 > 0xFFFFFFFFu) break;
        h0 = h1, h1 = h2, k0 = k1, k1 = k2;
        if (x - a < 1e-12 || std::fabs(double(h1) / double(k1) - v) <= v * 1e-15) break;
        x = 1.0 / (x - a);
    }
    if (k1 == 0) return {uint32_t(std::min(v, 4294967295.0)), 1};
    return {uint32_t(h1), uint32_t(k1)};
}

TExifEntry TextEntry(uint16_t tag, const std::string& text) {
    TExifEntry e{tag, kTiffAscii, uint32_t(text.size() + 1), std::vector<uint8_t>(text.begin(), text.end())};
    e.Data.push_back(0);
    return e;
}

TExifEntry UintEntry(uint16_t tag, uint16_t type, uint32_t v) {
    if (type == kTiffByte && v > 0xFF) type = kTiffShort;
    if (type == kTiffShort && v > 0xFFFF) type = kTiffLong;
    TExifEntry e{tag, type, 1, std::vector<uint8_t>(size_t(TiffFieldSize(type)))};
    if (type == kTiffByte)
        e.Data[0] = uint8_t(v);
    else if (type == kTiffShort)
        Put16(e.Data, 0, v);
    else
        Put32(e.Data, 0, v);
    return e;
}

TExifEntry RationalEntry(uint16_t tag, std::initializer_list<std::pair<uint32_t, uint32_t>> values) {
    TExifEntry e{tag, kTiffRational, uint32_t(values.size()), std::vector<uint8_t>(values.size() * 8)};
    size_t at = 0;
    for (const auto& [num, den] : values) {
        Put32(e.Data, at, num);
        Put32(e.Data, at + 4, den);
        at += 8;
    }
    return e;
}

// Degrees as whole degrees, whole minutes and seconds in ten-thousandths.
TExifEntry DegreesEntry(uint16_t tag, double degrees) {
    const uint64_t units = uint64_t(std::llround(std::min(degrees, 400.0) * 3600.0 * 10000.0));
    const uint64_t deg = units / 36000000, minutes = units % 36000000 / 600000, seconds = units % 600000;
    return RationalEntry(tag, {{uint32_t(deg), 1}, {uint32_t(minutes), 1}, {uint32_t(seconds), 10000}});
}

// ---------------------------------------------------------------------------------------------------
// The fields and the tags they stand for

enum class Group { Ifd0, Exif, Gps };
enum class Kind { Text, Unsigned, Rational, Degrees };

struct FieldRule {
    Group group;
    uint16_t tag;
    Kind kind;
    uint16_t type;  // the type a changed value is written with
    std::string TExifParams::*text = nullptr;
    int32_t TExifParams::*integer = nullptr;
    double TExifParams::*real = nullptr;
    int32_t absent = -1;  // an integer field's not-present value
};

FieldRule TextRule(Group g, uint16_t tag, std::string TExifParams::*f) { return {g, tag, Kind::Text, kTiffAscii, f}; }
FieldRule UintRule(Group g, uint16_t tag, uint16_t type, int32_t TExifParams::*f, int32_t absent) {
    return {g, tag, Kind::Unsigned, type, nullptr, f, nullptr, absent};
}
FieldRule RealRule(Group g, uint16_t tag, Kind kind, double TExifParams::*f) {
    return {g, tag, kind, kTiffRational, nullptr, nullptr, f};
}

const std::vector<FieldRule>& Rules() {
    using P = TExifParams;
    static const std::vector<FieldRule> rules = {
        TextRule(Group::Ifd0, 270, &P::EXIF_ImageDescription),
        TextRule(Group::Ifd0, 271, &P::EXIF_Make),
        TextRule(Group::Ifd0, 272, &P::EXIF_Model),
        UintRule(Group::Ifd0, 274, kTiffShort, &P::EXIF_Orientation, 0),
        RealRule(Group::Ifd0, 282, Kind::Rational, &P::EXIF_XResolution),
        RealRule(Group::Ifd0, 283, Kind::Rational, &P::EXIF_YResolution),
        UintRule(Group::Ifd0, 296, kTiffShort, &P::EXIF_ResolutionUnit, 0),
        TextRule(Group::Ifd0, 305, &P::EXIF_Software),
        TextRule(Group::Ifd0, 306, &P::EXIF_DateTime),
        TextRule(Group::Ifd0, 315, &P::EXIF_Artist),
        TextRule(Group::Ifd0, 33432, &P::EXIF_Copyright),
        RealRule(Group::Exif, 33434, Kind::Rational, &P::EXIF_ExposureTime),
        RealRule(Group::Exif, 33437, Kind::Rational, &P::EXIF_FNumber),
        UintRule(Group::Exif, 34855, kTiffShort, &P::EXIF_ISOSpeedRatings, 0),
        TextRule(Group::Exif, 36867, &P::EXIF_DateTimeOriginal),
        TextRule(Group::Exif, 36868, &P::EXIF_DateTimeDigitized),
        UintRule(Group::Exif, 37385, kTiffShort, &P::EXIF_Flash, -1),
        RealRule(Group::Exif, 37386, Kind::Rational, &P::EXIF_FocalLength),
        TextRule(Group::Exif, 42035, &P::EXIF_LensMake),
        TextRule(Group::Exif, 42036, &P::EXIF_LensModel),
        TextRule(Group::Gps, 1, &P::GPS_LatitudeRef),
        RealRule(Group::Gps, 2, Kind::Degrees, &P::GPS_Latitude),
        TextRule(Group::Gps, 3, &P::GPS_LongitudeRef),
        RealRule(Group::Gps, 4, Kind::Degrees, &P::GPS_Longitude),
        UintRule(Group::Gps, 5, kTiffByte, &P::GPS_AltitudeRef, -1),
        RealRule(Group::Gps, 6, Kind::Rational, &P::GPS_Altitude),
    };
    return rules;
}

// What a field would hold for an entry (nullptr: the tag is absent).
struct FieldValue {
    std::string text;
    int64_t integer = 0;
    double real = 0;
};

FieldValue Decode(const FieldRule& r, const TExifEntry* e) {
    FieldValue v;
    v.integer = r.absent;
    v.real = -1;
    if (!e) return v;
    switch (r.kind) {
        case Kind::Text: v.text = TextValue(*e).value_or(std::string()); break;
        case Kind::Unsigned:
            if (const std::optional<uint32_t> u = UintValue(*e, 0)) v.integer = std::min<int64_t>(*u, INT32_MAX);
            break;
        case Kind::Rational: v.real = RationalValue(*e, 0).value_or(-1.0); break;
        case Kind::Degrees: v.real = DegreesValue(*e).value_or(-1.0); break;
    }
    return v;
}

// The field as a value; a negative or non-finite number means not present.
FieldValue Current(const FieldRule& r, const TExifParams& g) {
    FieldValue v;
    v.integer = r.absent;
    v.real = -1;
    switch (r.kind) {
        case Kind::Text: v.text = g.*r.text; break;
        case Kind::Unsigned: v.integer = g.*r.integer < 0 ? r.absent : g.*r.integer; break;
        case Kind::Rational:
        case Kind::Degrees: v.real = std::isfinite(g.*r.real) && g.*r.real >= 0 ? g.*r.real : -1.0; break;
    }
    return v;
}

bool Same(const FieldRule& r, const FieldValue& a, const FieldValue& b) {
    switch (r.kind) {
        case Kind::Text: return a.text == b.text;
        case Kind::Unsigned: return a.integer == b.integer;
        default: return a.real == b.real;
    }
}

bool IsAbsent(const FieldRule& r, const FieldValue& v) {
    switch (r.kind) {
        case Kind::Text: return v.text.empty();
        case Kind::Unsigned: return v.integer == r.absent;
        default: return v.real < 0;
    }
}

TExifEntry Encode(const FieldRule& r, const FieldValue& v) {
    switch (r.kind) {
        case Kind::Text: return TextEntry(r.tag, v.text);
        case Kind::Unsigned: return UintEntry(r.tag, r.type, uint32_t(v.integer));
        case Kind::Rational: return RationalEntry(r.tag, {ToRational(v.real)});
        case Kind::Degrees: return DegreesEntry(r.tag, v.real);
    }
    return {};
}

const TExifEntry* FindTag(const std::vector<TExifEntry>& tags, uint16_t tag) {
    for (const TExifEntry& e : tags)
        if (e.Tag == tag) return &e;
    return nullptr;
}

void FillFields(TExifParams& g) {
    for (const FieldRule& r : Rules()) {
        const std::vector<TExifEntry>& tags =
            r.group == Group::Ifd0 ? g.EXIF_Ifd0Tags : r.group == Group::Exif ? g.EXIF_ExifTags : g.EXIF_GpsTags;
        const FieldValue v = Decode(r, FindTag(tags, r.tag));
        switch (r.kind) {
            case Kind::Text: g.*r.text = v.text; break;
            case Kind::Unsigned: g.*r.integer = int32_t(v.integer); break;
            default: g.*r.real = v.real; break;
        }
    }
}

// The fields that no longer say what their tags say replace, add or remove those tags.
void ApplyFields(const TExifParams& g, Group group, std::vector<TExifEntry>& tags) {
    for (const FieldRule& r : Rules()) {
        if (r.group != group) continue;
        auto it = std::find_if(tags.begin(), tags.end(), [&](const TExifEntry& e) { return e.Tag == r.tag; });
        const FieldValue want = Current(r, g);
        if (Same(r, Decode(r, it == tags.end() ? nullptr : &*it), want)) continue;
        if (IsAbsent(r, want)) {
            if (it != tags.end()) tags.erase(it);
        } else if (it != tags.end()) {
            *it = Encode(r, want);
        } else {
            tags.push_back(Encode(r, want));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading

struct Reading {
    const TiffDirectoryReader& dir;
    CopyBudget budget;
    std::unordered_set<uint32_t> visited;  // IFDs read so far: a link back to one of them is a loop
};

// The IFD a link entry points at, unless it was read already or lies outside the buffer.
std::optional<TiffIfd> FollowLink(Reading& rd, const TiffIfdEntry* link) {
    if (!link || link->Count == 0) return std::nullopt;
    const std::optional<uint32_t> offset = link->SubIfdOffset(0);
    if (!offset || !rd.visited.insert(*offset).second) return std::nullopt;
    return rd.dir.ReadIfd(*offset);
}

void KeepEntries(Reading& rd, const TiffIfd& ifd, std::vector<TExifEntry>& out, bool (*skip)(uint16_t)) {
    for (const TiffIfdEntry& e : ifd.Entries) {
        if (skip(e.Tag)) continue;
        if (std::optional<TExifEntry> x = Convert(e, rd.dir.LittleEndian(), rd.budget)) out.push_back(std::move(*x));
    }
}

// A count or offset entry's first value, whatever integer type it claims.
uint32_t PlainValue(const TiffIfdEntry& e) { return e.Uint(0).value_or(e.Value()); }

}  // namespace

void TExifParams::ClearGps() {
    EXIF_GpsTags.clear();
    GPS_LatitudeRef.clear();
    GPS_LongitudeRef.clear();
    GPS_Latitude = GPS_Longitude = -1;
    GPS_AltitudeRef = -1;
    GPS_Altitude = -1;
}

namespace {

// True when a JPEG thumbnail carries an APP1 (EXIF, XMP) or APP13 (Photoshop) segment before its scan.
bool ThumbnailCarriesMetadata(const std::vector<uint8_t>& j) {
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        const uint8_t code = j[p + 1];
        if (code == 0xE1 || code == 0xED) return true;
        if (code == 0xDA || code == 0xD9) return false;
        p += 2 + (size_t(j[p + 2]) << 8 | j[p + 3]);
    }
    return false;
}

}  // namespace

void TExifParams::ClearPositions() {
    ClearGps();
    // XMP, IPTC, Photoshop resources, Photoshop layer data: each can hold a position of its own.
    std::erase_if(EXIF_Ifd0Tags, [](const TExifEntry& e) {
        return e.Tag == 700 || e.Tag == 33723 || e.Tag == 34377 || e.Tag == 37724;
    });
    // The subject's location is a point in the picture, not on the earth, but it reads as a location to
    // anyone checking the file for one.
    std::erase_if(EXIF_ExifTags, [](const TExifEntry& e) { return e.Tag == 41492; });
    // A maker note is the camera's own structure, which we cannot edit, and several makers keep the place
    // or a GPS record in it.
    EXIF_MakerNote.clear();
    if (ThumbnailCarriesMetadata(EXIF_Thumbnail)) {
        EXIF_Thumbnail.clear();
        EXIF_ThumbnailTags.clear();
    }
}

void ReadExifGroups(const TiffDirectoryReader& dir, const TiffIfd& ifd0, TImgIOParams& params) {
    TExifParams& g = params;
    g.ResetExifInfo();
    Reading rd{dir, CopyBudget{std::min<uint64_t>(uint64_t(64) << 20, 2 * uint64_t(dir.Size()) + 65536)}, {}};
    rd.visited.insert(ifd0.Offset);

    const bool page = ifd0.Find(kTagStripOffsets) || ifd0.Find(kTagTileOffsets);
    if (page) {
        KeepEntries(rd, ifd0, g.EXIF_Ifd0Tags, [](uint16_t t) { return IsPlaceTag(t) || IsPageStructureTag(t); });
        const TiffIfdEntry* w = ifd0.Find(kTagImageWidth);
        const TiffIfdEntry* h = ifd0.Find(kTagImageLength);
        if (w && h) {
            g.EXIF_SourceWidth = int32_t(std::min<uint32_t>(PlainValue(*w), INT32_MAX));
            g.EXIF_SourceHeight = int32_t(std::min<uint32_t>(PlainValue(*h), INT32_MAX));
        }
    } else {
        KeepEntries(rd, ifd0, g.EXIF_Ifd0Tags, IsPlaceTag);
    }

    if (const std::optional<TiffIfd> exif = FollowLink(rd, ifd0.Find(kTagExifIfd))) {
        KeepEntries(rd, *exif, g.EXIF_ExifTags, [](uint16_t t) { return IsPlaceTag(t) || t == kTagMakerNote; });
        const TiffIfdEntry* note = exif->Find(kTagMakerNote);
        if (note && (note->Type == kTiffUndefined || note->Type == kTiffByte) && note->Valid() &&
            rd.budget.Take(note->DataSize())) {
            const std::span<const uint8_t> bytes = note->Data();
            g.EXIF_MakerNote.assign(bytes.begin(), bytes.end());
            g.EXIF_MakerNoteType = note->Type;
            g.EXIF_MakerNoteOffset = note->IsInline() ? 0 : note->ValueOrOffset;
            g.EXIF_MakerNoteLittleEndian = dir.LittleEndian();
        }
        if (const std::optional<TiffIfd> interop = FollowLink(rd, exif->Find(kTagInteropIfd)))
            KeepEntries(rd, *interop, g.EXIF_InteropTags, IsPlaceTag);
    }
    if (const std::optional<TiffIfd> gps = FollowLink(rd, ifd0.Find(kTagGpsIfd)))
        KeepEntries(rd, *gps, g.EXIF_GpsTags, IsPlaceTag);

    // After a JPEG's IFD0 comes the thumbnail's IFD; after a TIFF page, the next page.
    if (!page && ifd0.NextOffset != 0 && rd.visited.insert(ifd0.NextOffset).second) {
        if (const std::optional<TiffIfd> ifd1 = dir.ReadIfd(ifd0.NextOffset)) {
            const TiffIfdEntry* at = ifd1->Find(kTagThumbOffset);
            const TiffIfdEntry* length = ifd1->Find(kTagThumbLength);
            if (at && length) {
                const uint64_t offset = PlainValue(*at), n = PlainValue(*length);
                if (n > 0 && offset < dir.Size() && dir.Size() - offset >= n && rd.budget.Take(n)) {
                    g.EXIF_Thumbnail.assign(dir.Data() + offset, dir.Data() + offset + n);
                    KeepEntries(rd, *ifd1, g.EXIF_ThumbnailTags, IsPlaceTag);
                }
            }
        }
    }

    FillFields(g);
    g.EXIF_HasEXIFData = !g.EXIF_Ifd0Tags.empty() || !g.EXIF_ExifTags.empty() || !g.EXIF_GpsTags.empty() ||
                         !g.EXIF_InteropTags.empty() || !g.EXIF_Thumbnail.empty() || !g.EXIF_MakerNote.empty();
}

bool ReadExifApp1(const uint8_t* data, size_t size, TImgIOParams& params) {
    if (!data || size < kExifPrefixSize + 8 || std::memcmp(data, "Exif", 5) != 0) return false;
    TiffDirectoryReader dir(data + kExifPrefixSize, size - kExifPrefixSize);
    if (!dir.ReadHeader() || dir.Magic() != 42) return false;
    const std::optional<TiffIfd> ifd0 = dir.ReadIfd(dir.FirstIfdOffset());
    if (!ifd0) return false;
    ReadExifGroups(dir, *ifd0, params);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Writing

bool ExifTiffWriterOwnsTag(uint16_t tag) {
    if (IsPlaceTag(tag) || IsPageStructureTag(tag)) return true;
    switch (tag) {
        case 270:  // description
        case 282:  // resolution
        case 283:
        case 296:
        case 531:  // YCbCr positioning: a property of the pixels the writer stores
            return true;
        default: return false;
    }
}

bool MakerNoteIsSelfContained(const std::vector<uint8_t>& note) {
    auto starts = [&](const char* text, size_t n) { return note.size() >= n && std::memcmp(note.data(), text, n) == 0; };
    auto order = [&](size_t at) {
        return note.size() >= at + 2 && ((note[at] == 'I' && note[at + 1] == 'I') || (note[at] == 'M' && note[at + 1] == 'M'));
    };
    if (note.size() <= 4) return true;  // no room for an offset
    // A TIFF header of its own after "Nikon\0\2..": offsets count from that header.
    if (starts("Nikon\0\x02", 7) && order(10)) return true;
    // Offsets counted from the note's own start, byte order given in the note.
    if (starts("OLYMPUS\0", 8) && order(8)) return true;
    if (starts("OM SYSTEM\0\0\0", 12) && order(12)) return true;
    if (starts("Apple iOS\0", 10) && order(12)) return true;
    if (starts("FUJIFILM", 8)) return true;  // always little-endian, offsets from the note's start
    return false;
}

namespace {

// The groups as they will be written: fields applied, pixel dimensions set, entries that do not hold what
// their type and count say (or links the writer makes itself) left out, one entry per tag, tags ascending.
struct Prepared {
    std::vector<TExifEntry> ifd0, exif, gps, interop, thumbTags;
    std::vector<uint8_t> thumbnail;
    std::vector<uint8_t> makerNote;
    uint16_t makerNoteType = kTiffUndefined;
    std::optional<uint32_t> makerNoteAt;  // the place the note must keep; nothing: anywhere
};

void Tidy(std::vector<TExifEntry>& tags) {
    std::vector<TExifEntry> out;
    std::unordered_set<uint16_t> seen;
    for (TExifEntry& e : tags)
        if (!IsPlaceTag(e.Tag) && e.Tag != kTagMakerNote && Fits(e) && seen.insert(e.Tag).second) out.push_back(std::move(e));
    std::stable_sort(out.begin(), out.end(), [](const TExifEntry& a, const TExifEntry& b) { return a.Tag < b.Tag; });
    tags = std::move(out);
}

void SetDimension(std::vector<TExifEntry>& tags, uint16_t tag, int value) {
    for (TExifEntry& e : tags)
        if (e.Tag == tag) e = UintEntry(tag, e.Type == kTiffLong ? kTiffLong : kTiffShort, uint32_t(value));
}

// Width and height of a JPEG from its frame header; nothing when the bytes hold none.
std::optional<std::pair<int, int>> JpegSize(const std::vector<uint8_t>& j) {
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
    size_t p = 2;
    while (p + 4 <= j.size()) {
        if (j[p] != 0xFF) return std::nullopt;
        const uint8_t code = j[p + 1];
        if (code == 0xFF) {
            ++p;
            continue;
        }
        const size_t length = size_t(j[p + 2]) << 8 | j[p + 3];
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            if (p + 9 > j.size()) return std::nullopt;
            const int h = j[p + 5] << 8 | j[p + 6], w = j[p + 7] << 8 | j[p + 8];
            if (w <= 0 || h <= 0) return std::nullopt;
            return std::make_pair(w, h);
        }
        if (code == 0xD9 || code == 0xDA || length < 2) return std::nullopt;
        p += 2 + length;
    }
    return std::nullopt;
}

// True while the thumbnail still shows the image being written: the same shape as the image the group
// came with, up to a pixel of rounding either way. A turned image (sides swapped) or a changed aspect does
// not match.
bool ThumbnailMatches(const TImgIOParams& params, int width, int height) {
    int64_t w0 = params.EXIF_SourceWidth, h0 = params.EXIF_SourceHeight;
    if (w0 <= 0 || h0 <= 0) {
        const TExifEntry* x = FindTag(params.EXIF_ExifTags, kTagPixelXDimension);
        const TExifEntry* y = FindTag(params.EXIF_ExifTags, kTagPixelYDimension);
        w0 = x ? int64_t(UintValue(*x, 0).value_or(0)) : 0;
        h0 = y ? int64_t(UintValue(*y, 0).value_or(0)) : 0;
    }
    const int64_t w = width, h = height;
    if (w0 > 0 && h0 > 0) return std::llabs(w * h0 - h * w0) <= w0 + h0;
    // Nothing says what the source looked like: the thumbnail's own shape, with its rounding.
    const std::optional<std::pair<int, int>> t = JpegSize(params.EXIF_Thumbnail);
    if (!t) return false;
    return std::llabs(int64_t(t->first) * h - int64_t(t->second) * w) <= (w + h + 1) / 2;
}

Prepared Prepare(const TImgIOParams& params, int width, int height, bool forApp1) {
    const TExifParams& g = params;
    Prepared p;
    p.ifd0 = g.EXIF_Ifd0Tags;
    p.exif = g.EXIF_ExifTags;
    p.gps = g.EXIF_GpsTags;
    p.interop = g.EXIF_InteropTags;
    ApplyFields(g, Group::Ifd0, p.ifd0);
    ApplyFields(g, Group::Exif, p.exif);
    ApplyFields(g, Group::Gps, p.gps);
    for (auto* tags : {&p.ifd0, &p.exif, &p.gps, &p.interop}) Tidy(*tags);
    if (width > 0 && height > 0) {
        SetDimension(p.ifd0, kTagImageWidth, width);
        SetDimension(p.ifd0, kTagImageLength, height);
        SetDimension(p.exif, kTagPixelXDimension, width);
        SetDimension(p.exif, kTagPixelYDimension, height);
        if (forApp1 && !g.EXIF_Thumbnail.empty() && ThumbnailMatches(params, width, height)) {
            p.thumbnail = g.EXIF_Thumbnail;
            p.thumbTags = g.EXIF_ThumbnailTags;
            Tidy(p.thumbTags);
            if (!FindTag(p.thumbTags, kTagCompression)) {
                p.thumbTags.push_back(UintEntry(kTagCompression, kTiffShort, 6));  // JPEG
                Tidy(p.thumbTags);
            }
        }
    }
    // A maker note that counts from the old TIFF header keeps working only at the same place from the new
    // one, and only in the byte order it was written in (ours is little-endian); otherwise it goes.
    if (!g.EXIF_MakerNote.empty()) {
        if (MakerNoteIsSelfContained(g.EXIF_MakerNote)) {
            p.makerNote = g.EXIF_MakerNote;
        } else if (g.EXIF_MakerNoteLittleEndian && g.EXIF_MakerNoteOffset != 0) {
            p.makerNote = g.EXIF_MakerNote;
            p.makerNoteAt = g.EXIF_MakerNoteOffset;
        }
        p.makerNoteType = g.EXIF_MakerNoteType == kTiffByte ? kTiffByte : kTiffUndefined;
    }
    return p;
}

// --- Layout: IFD tables and their data placed one after the other, each at an even offset; a piece
// with a place of its own (a maker note) is placed there and the others around it.

struct OutEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    const std::vector<uint8_t>* data = nullptr;  // the values (null for a link)
    int linkIfd = -1;                            // the value is the offset of that IFD
    int linkBlob = -1;                           // ... or of that blob
    std::optional<uint32_t> fixedAt;             // the data must lie exactly there
};

struct OutIfd {
    std::vector<OutEntry> entries;  // ascending tags
    int next = -1;
};

struct Piece {
    uint64_t size = 0;
    std::optional<uint32_t> fixedAt;
    uint64_t pos = 0;
    int ifd = -1, entry = -1, blob = -1;  // what it holds
};

struct Laid {
    std::vector<uint8_t> bytes;  // from base on
    std::vector<uint32_t> ifdPos;
};

uint64_t Even(uint64_t v) { return (v + 1) & ~uint64_t(1); }

// Places the IFDs (and blobs) from base on. Nothing when a fixed place cannot be kept or the offsets
// pass 32 bits.
std::optional<Laid> LayOut(const std::vector<OutIfd>& ifds, const std::vector<const std::vector<uint8_t>*>& blobs,
                           uint64_t base) {
    std::vector<Piece> pieces;
    for (size_t i = 0; i < ifds.size(); ++i) {
        pieces.push_back(Piece{2 + 12 * uint64_t(ifds[i].entries.size()) + 4, std::nullopt, 0, int(i), -1, -1});
        for (size_t k = 0; k < ifds[i].entries.size(); ++k) {
            const OutEntry& e = ifds[i].entries[k];
            if (e.data && e.data->size() > 4) pieces.push_back(Piece{e.data->size(), e.fixedAt, 0, int(i), int(k), -1});
        }
    }
    for (size_t b = 0; b < blobs.size(); ++b) pieces.push_back(Piece{blobs[b]->size(), std::nullopt, 0, -1, -1, int(b)});

    std::vector<const Piece*> fixed;
    for (Piece& p : pieces)
        if (p.fixedAt) {
            if (*p.fixedAt < base) return std::nullopt;
            p.pos = *p.fixedAt;
            fixed.push_back(&p);
        }
    std::sort(fixed.begin(), fixed.end(), [](const Piece* a, const Piece* b) { return a->pos < b->pos; });
    for (size_t i = 1; i < fixed.size(); ++i)
        if (fixed[i - 1]->pos + fixed[i - 1]->size > fixed[i]->pos) return std::nullopt;
    uint64_t pos = base, end = base;
    for (Piece& p : pieces) {
        if (p.fixedAt) continue;
        pos = Even(pos);
        for (const Piece* f : fixed)
            if (f->pos + f->size > pos && f->pos < pos + p.size) pos = Even(f->pos + f->size);
        p.pos = pos;
        pos += p.size;
    }
    end = pos;
    for (const Piece* f : fixed) end = std::max(end, f->pos + f->size);
    if (end > 0xFFFFFFFFu) return std::nullopt;

    Laid out;
    out.bytes.assign(size_t(end - base), 0);
    out.ifdPos.assign(ifds.size(), 0);
    std::vector<std::vector<uint64_t>> dataPos(ifds.size());
    for (size_t i = 0; i < ifds.size(); ++i) dataPos[i].assign(ifds[i].entries.size(), 0);
    std::vector<uint64_t> blobPos(blobs.size(), 0);
    for (const Piece& p : pieces) {
        if (p.blob >= 0)
            blobPos[size_t(p.blob)] = p.pos;
        else if (p.entry >= 0)
            dataPos[size_t(p.ifd)][size_t(p.entry)] = p.pos;
        else
            out.ifdPos[size_t(p.ifd)] = uint32_t(p.pos);
    }
    for (size_t i = 0; i < ifds.size(); ++i) {
        size_t at = size_t(out.ifdPos[i] - base);
        Put16(out.bytes, at, uint32_t(ifds[i].entries.size()));
        at += 2;
        for (size_t k = 0; k < ifds[i].entries.size(); ++k) {
            const OutEntry& e = ifds[i].entries[k];
            Put16(out.bytes, at, e.tag);
            Put16(out.bytes, at + 2, e.type);
            Put32(out.bytes, at + 4, e.count);
            if (e.linkIfd >= 0) {
                Put32(out.bytes, at + 8, out.ifdPos[size_t(e.linkIfd)]);
            } else if (e.linkBlob >= 0) {
                Put32(out.bytes, at + 8, uint32_t(blobPos[size_t(e.linkBlob)]));
            } else if (e.data->size() <= 4) {
                std::copy(e.data->begin(), e.data->end(), out.bytes.begin() + long(at + 8));
            } else {
                const uint64_t where = dataPos[i][k];
                Put32(out.bytes, at + 8, uint32_t(where));
                std::copy(e.data->begin(), e.data->end(), out.bytes.begin() + long(where - base));
            }
            at += 12;
        }
        Put32(out.bytes, at, ifds[i].next >= 0 ? out.ifdPos[size_t(ifds[i].next)] : 0);
    }
    for (size_t b = 0; b < blobs.size(); ++b)
        std::copy(blobs[b]->begin(), blobs[b]->end(), out.bytes.begin() + long(blobPos[b] - base));
    return out;
}

OutEntry Values(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>* data) {
    OutEntry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.data = data;
    return e;
}
OutEntry Plain(const TExifEntry& e) { return Values(e.Tag, e.Type, e.Count, &e.Data); }
OutEntry Link(uint16_t tag, int ifd) {
    OutEntry e = Values(tag, kTiffLong, 1, nullptr);
    e.linkIfd = ifd;
    return e;
}

void AddSorted(OutIfd& ifd, OutEntry e) {
    auto at = std::upper_bound(ifd.entries.begin(), ifd.entries.end(), e.tag,
                               [](uint16_t tag, const OutEntry& x) { return tag < x.tag; });
    ifd.entries.insert(at, std::move(e));
}

// The sub-IFDs of p as OutIfds appended to ifds; their indexes (-1 when absent) in exifAt and gpsAt.
// IFD ifd0 (when not -1) gets the links to them.
void AddSubIfds(const Prepared& p, std::vector<OutIfd>& ifds, int ifd0, int& exifAt, int& gpsAt) {
    exifAt = gpsAt = -1;
    const bool exif = !p.exif.empty() || !p.interop.empty() || !p.makerNote.empty();
    if (exif) {
        exifAt = int(ifds.size());
        ifds.emplace_back();
        OutIfd& e = ifds.back();
        for (const TExifEntry& t : p.exif) e.entries.push_back(Plain(t));
        if (!p.makerNote.empty()) {
            OutEntry note = Values(kTagMakerNote, p.makerNoteType, uint32_t(p.makerNote.size()), &p.makerNote);
            note.fixedAt = p.makerNoteAt;
            AddSorted(e, note);
        }
        if (!p.interop.empty()) {
            const int interopAt = int(ifds.size());
            AddSorted(ifds[size_t(exifAt)], Link(kTagInteropIfd, interopAt));
            ifds.emplace_back();
            for (const TExifEntry& t : p.interop) ifds.back().entries.push_back(Plain(t));
        }
    }
    if (!p.gps.empty()) {
        gpsAt = int(ifds.size());
        ifds.emplace_back();
        for (const TExifEntry& t : p.gps) ifds.back().entries.push_back(Plain(t));
    }
    if (ifd0 >= 0) {
        if (exifAt >= 0) AddSorted(ifds[size_t(ifd0)], Link(kTagExifIfd, exifAt));
        if (gpsAt >= 0) AddSorted(ifds[size_t(ifd0)], Link(kTagGpsIfd, gpsAt));
    }
}

// Removes the biggest entries until about `over` bytes are gone (each entry costs its 12 bytes and its
// data); false when there was nothing left to remove. One ordering of all entries, one pass over each
// group: a block of hundreds of thousands of entries sheds in one go.
bool ShedEntries(Prepared& p, uint64_t over) {
    struct Candidate {
        size_t size, group, index;
    };
    const std::array<std::vector<TExifEntry>*, 4> groups = {&p.ifd0, &p.exif, &p.gps, &p.interop};
    std::vector<Candidate> all;
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t i = 0; i < groups[g]->size(); ++i) all.push_back(Candidate{(*groups[g])[i].Data.size(), g, i});
    if (all.empty()) return false;
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
    std::array<std::vector<bool>, 4> doomed;
    for (size_t g = 0; g < groups.size(); ++g) doomed[g].assign(groups[g]->size(), false);
    for (const Candidate& c : all) {
        if (over == 0) break;
        doomed[c.group][c.index] = true;
        const uint64_t cost = 12 + (c.size > 4 ? Even(c.size) : 0);
        over = over > cost ? over - cost : 0;
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<TExifEntry> kept;
        for (size_t i = 0; i < groups[g]->size(); ++i)
            if (!doomed[g][i]) kept.push_back(std::move((*groups[g])[i]));
        *groups[g] = std::move(kept);
    }
    return true;
}

// The bytes the IFDs take laid out back to back, without a fixed place's gap.
uint64_t PackedSize(const std::vector<OutIfd>& ifds) {
    uint64_t size = 0;
    for (const OutIfd& ifd : ifds) {
        size += Even(6 + 12 * uint64_t(ifd.entries.size()));
        for (const OutEntry& e : ifd.entries)
            if (e.data && e.data->size() > 4) size += Even(e.data->size());
    }
    return size;
}

// How far a maker note that counts from the old header may sit past the rest of the block: the room an
// EXIF block has in a JPEG. Such a note cannot move (its offsets inside are the maker's own layout and
// would point at the wrong bytes), and keeping a far place means writing that much padding: it goes.
constexpr uint64_t kMaxMakerNoteGap = 65536;

}  // namespace

std::vector<uint8_t> BuildExifApp1(const TImgIOParams& params, int width, int height) {
    if (!params.EXIF_HasEXIFData) return {};
    Prepared p = Prepare(params, width, height, true);
    constexpr uint64_t kMaxTiff = kMaxApp1Payload - kExifPrefixSize;
    for (;;) {
        if (p.ifd0.empty() && p.exif.empty() && p.gps.empty() && p.interop.empty() && p.thumbnail.empty() &&
            p.makerNote.empty())
            return {};
        std::vector<OutIfd> ifds(1);
        for (const TExifEntry& t : p.ifd0) ifds[0].entries.push_back(Plain(t));
        int exifAt = -1, gpsAt = -1;
        AddSubIfds(p, ifds, 0, exifAt, gpsAt);
        std::vector<const std::vector<uint8_t>*> blobs;
        std::vector<uint8_t> thumbLength(4);
        if (!p.thumbnail.empty()) {
            ifds[0].next = int(ifds.size());
            OutIfd ifd1;
            for (const TExifEntry& t : p.thumbTags) ifd1.entries.push_back(Plain(t));
            OutEntry offset = Values(kTagThumbOffset, kTiffLong, 1, nullptr);
            offset.linkBlob = 0;
            AddSorted(ifd1, offset);
            Put32(thumbLength, 0, uint32_t(p.thumbnail.size()));
            AddSorted(ifd1, Values(kTagThumbLength, kTiffLong, 1, &thumbLength));
            ifds.push_back(std::move(ifd1));
            blobs.push_back(&p.thumbnail);
        }
        const std::optional<Laid> laid = LayOut(ifds, blobs, 8);
        if (!laid) {
            // The maker note's place is taken (or lies before the data): it goes.
            if (p.makerNote.empty()) return {};
            p.makerNote.clear();
            continue;
        }
        const uint64_t size = 8 + laid->bytes.size();
        if (size > kMaxTiff) {
            if (!p.thumbnail.empty()) {
                p.thumbnail.clear();
            } else if (!p.makerNote.empty()) {
                p.makerNote.clear();
            } else if (!ShedEntries(p, size - kMaxTiff)) {
                return {};
            }
            continue;
        }
        std::vector<uint8_t> out(kExifPrefix, kExifPrefix + kExifPrefixSize);
        out.insert(out.end(), {'I', 'I', 42, 0, 0, 0, 0, 0});
        Put32(out, kExifPrefixSize + 4, laid->ifdPos[0]);
        out.insert(out.end(), laid->bytes.begin(), laid->bytes.end());
        return out;
    }
}

TExifTiffBlock BuildExifTiffBlock(const TImgIOParams& params, uint32_t blockOffset, int width, int height) {
    TExifTiffBlock block;
    if (!params.EXIF_HasEXIFData) return block;
    Prepared p = Prepare(params, width, height, false);
    for (const TExifEntry& e : p.ifd0)
        if (!ExifTiffWriterOwnsTag(e.Tag)) block.Ifd0Extra.push_back(e);
    for (;;) {
        std::vector<OutIfd> ifds;
        int exifAt = -1, gpsAt = -1;
        AddSubIfds(p, ifds, -1, exifAt, gpsAt);
        if (ifds.empty()) return block;
        const std::optional<Laid> laid = LayOut(ifds, {}, blockOffset);
        if (!laid || (p.makerNoteAt && laid->bytes.size() > PackedSize(ifds) + kMaxMakerNoteGap)) {
            if (p.makerNote.empty()) return TExifTiffBlock{block.Ifd0Extra, {}, 0, 0};
            p.makerNote.clear();
            continue;
        }
        block.Bytes = laid->bytes;
        block.ExifIfdOffset = exifAt >= 0 ? laid->ifdPos[size_t(exifAt)] : 0;
        block.GpsIfdOffset = gpsAt >= 0 ? laid->ifdPos[size_t(gpsAt)] : 0;
        return block;
    }
}

}  // namespace tvx
