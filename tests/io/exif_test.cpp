// EXIF and GPS groups: what a reference reader (exiftool) sees in a rich JPEG survives our load and save,
// in both byte orders; the pixel dimensions follow the written image and a thumbnail that no longer fits
// goes; edited fields reach the file; maker notes are kept only where their offsets stay valid; hostile
// blocks lose their broken parts and nothing else; the TIFF writer's block and a TIFF page's directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/coders/tiff_ifd.h"
#include "io/exif.h"
#include "io/img_io.h"
#include "io/stream.h"
#include "codec_harness.h"
#include "io_test_helpers.h"
#include "test_util.h"

namespace tvx {
namespace {

using test::ReadAll;
using test::RunCapture;
using test::ScratchDir;

bool HaveExiftool() { return access("/usr/bin/exiftool", X_OK) == 0; }

// A smooth colour picture written by our JPEG writer.
void WriteJpeg(const std::string& name, int w, int h) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), w, h, [&](int x, int y) { return test::Rgb(x * 255 / w, y * 255 / h, 90); });
    io.SaveToFile(name);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
}

std::string Exiftool(const std::string& args) {
    int status = 0;
    const std::vector<uint8_t> out = RunCapture("/usr/bin/exiftool " + args + " 2>&1", status);
    return std::string(out.begin(), out.end());
}

// A JPEG of w x h carrying the tags a camera and a phone write, a user comment, an interoperability
// directory and a 16 x 12 thumbnail, with its EXIF block in the given byte order ("II" or "MM").
std::string MakeRichJpeg(const ScratchDir& dir, const std::string& name, const std::string& order, int w = 64,
                         int h = 48) {
    const std::string file = dir / name, thumb = dir / ("thumb-" + name);
    WriteJpeg(file, w, h);
    WriteJpeg(thumb, 16, 12);
    const std::string out = Exiftool(
        "-q -overwrite_original -n -ExifByteOrder=" + order +
        " -Make=TvxCam '-Model=Model 7' -Software=TvxSoft '-Artist=A. Photographer' '-Copyright=(c) 2024 Tvx'"
        " '-ImageDescription=A test picture' '-ModifyDate=2024:05:06 07:08:09'"
        " '-DateTimeOriginal=2024:05:06 07:08:09' '-CreateDate=2024:05:06 07:08:10'"
        " -ExposureTime=0.004 -FNumber=2.8 -ISO=400 -FocalLength=35 '-LensModel=Tvx 35mm F2.8' -LensMake=Tvx"
        " -EXIF:Flash=16 -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=W"
        " -GPSAltitude=35.5 -GPSAltitudeRef=1 '-GPSDateStamp=2024:05:06' -Orientation=6"
        " '-UserComment=hello from the test' -XResolution=72 -YResolution=72 -ResolutionUnit=2"
        " -ExifImageWidth=" + std::to_string(w) + " -ExifImageHeight=" + std::to_string(h) +
        " -InteropIndex=R98 " + test::Quote("-ThumbnailImage<=" + thumb) + " " + test::Quote(file));
    EXPECT_EQ(out, "");
    return file;
}

// What exiftool lists of the EXIF directories: "Group:Name" -> value.
using TagMap = std::map<std::string, std::string>;

TagMap ExifTags(const std::string& file) {
    static const std::set<std::string> kGroups = {"IFD0", "ExifIFD", "InteropIFD", "GPS", "IFD1"};
    TagMap tags;
    std::istringstream lines(Exiftool("-a -G1 -n -s " + test::Quote(file)));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line[0] != '[') continue;
        const size_t close = line.find(']'), colon = line.find(" : ");
        if (close == std::string::npos || colon == std::string::npos) continue;
        const std::string group = line.substr(1, close - 1);
        std::string name = line.substr(close + 1, colon - close - 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (kGroups.count(group)) tags[group + ":" + name] = line.substr(colon + 3);
    }
    return tags;
}

TagMap Without(TagMap tags, std::initializer_list<const char*> names) {
    for (const char* n : names) tags.erase(n);
    return tags;
}

TagMap WithoutGroup(TagMap tags, const std::string& group) {
    for (auto it = tags.begin(); it != tags.end();)
        it = it->first.rfind(group + ":", 0) == 0 ? tags.erase(it) : std::next(it);
    return tags;
}

// Loads file, gives the container a new picture of w x h (the parameters stay as the load left them)
// and saves it under out.
void ResaveAs(TImgIO& io, const std::string& out, int w, int h) {
    test::FillRGB(*io.AttachedImgBitmap(), w, h, [](int x, int y) { return test::Rgb(x * 4, y * 4, 200); });
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
}

// --- a rich JPEG through load and save --------------------------------------------------------------------

TEST(ExifCrossCheck, FieldsAreReadInBothByteOrders) {
    TVX_REQUIRE_TOOL(HaveExiftool(), "exiftool");
    ScratchDir dir;
    for (const char* order : {"MM", "II"}) {
        SCOPED_TRACE(order);
        const std::string file = MakeRichJpeg(dir, std::string(order) + ".jpg", order);
        TImgIO io;
        io.LoadFromFile(file);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        const TImgIOParams& p = io.Params;
        EXPECT_TRUE(p.EXIF_HasEXIFData);
        EXPECT_EQ(p.EXIF_Make, "TvxCam");
        EXPECT_EQ(p.EXIF_Model, "Model 7");
        EXPECT_EQ(p.EXIF_Software, "TvxSoft");
        EXPECT_EQ(p.EXIF_Artist, "A. Photographer");
        EXPECT_EQ(p.EXIF_Copyright, "(c) 2024 Tvx");
        EXPECT_EQ(p.EXIF_ImageDescription, "A test picture");
        EXPECT_EQ(p.EXIF_DateTime, "2024:05:06 07:08:09");
        EXPECT_EQ(p.EXIF_DateTimeOriginal, "2024:05:06 07:08:09");
        EXPECT_EQ(p.EXIF_DateTimeDigitized, "2024:05:06 07:08:10");
        EXPECT_EQ(p.EXIF_Orientation, 6);
        EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 0.004);
        EXPECT_DOUBLE_EQ(p.EXIF_FNumber, 2.8);
        EXPECT_EQ(p.EXIF_ISOSpeedRatings, 400);
        EXPECT_DOUBLE_EQ(p.EXIF_FocalLength, 35);
        EXPECT_EQ(p.EXIF_Flash, 16);
        EXPECT_EQ(p.EXIF_LensMake, "Tvx");
        EXPECT_EQ(p.EXIF_LensModel, "Tvx 35mm F2.8");
        EXPECT_DOUBLE_EQ(p.EXIF_XResolution, 72);
        EXPECT_EQ(p.EXIF_ResolutionUnit, 2);
        EXPECT_EQ(p.GPS_LatitudeRef, "N");
        EXPECT_NEAR(p.GPS_Latitude, 48.8584, 1e-6);
        EXPECT_EQ(p.GPS_LongitudeRef, "W");
        EXPECT_NEAR(p.GPS_Longitude, 2.2945, 1e-6);
        EXPECT_EQ(p.GPS_AltitudeRef, 1);
        EXPECT_DOUBLE_EQ(p.GPS_Altitude, 35.5);
        EXPECT_EQ(p.EXIF_Thumbnail, ReadAll(dir / ("thumb-" + std::string(order) + ".jpg")));
        EXPECT_EQ(p.EXIF_SourceWidth, 64);
        EXPECT_EQ(p.EXIF_SourceHeight, 48);
        EXPECT_FALSE(p.EXIF_InteropTags.empty());
        // Every value reads the same whatever the order it was stored in.
        for (const auto* tags : {&p.EXIF_Ifd0Tags, &p.EXIF_ExifTags, &p.EXIF_GpsTags})
            for (const TExifEntry& e : *tags)
                if (e.Tag == 0x0112) EXPECT_EQ(e.Data, (std::vector<uint8_t>{6, 0}));
    }
}

TEST(ExifCrossCheck, ASaveKeepsEveryTagTheSourceHas) {
    TVX_REQUIRE_TOOL(HaveExiftool(), "exiftool");
    ScratchDir dir;
    for (const char* order : {"MM", "II"}) {
        SCOPED_TRACE(order);
        const std::string file = MakeRichJpeg(dir, std::string(order) + ".jpg", order);
        const TagMap source = ExifTags(file);
        ASSERT_GT(source.size(), 40u);
        TImgIO io;
        io.LoadFromFile(file);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;

        // The same size: everything as it was but the thumbnail's place, the thumbnail itself unchanged.
        const std::string same = dir / ("same-" + std::string(order) + ".jpg");
        ResaveAs(io, same, 64, 48);
        EXPECT_EQ(Without(ExifTags(same), {"IFD1:ThumbnailOffset"}), Without(source, {"IFD1:ThumbnailOffset"}));
        const std::string validation = Exiftool("-validate -warning -a -S " + test::Quote(same));
        EXPECT_EQ(validation, "Validate: OK\n");
        int status = 0;
        EXPECT_EQ(RunCapture("/usr/bin/exiftool -b -ThumbnailImage " + test::Quote(same), status),
                  ReadAll(dir / ("thumb-" + std::string(order) + ".jpg")));

        // Smaller, same shape: the new dimensions, the thumbnail still there.
        const std::string smaller = dir / ("small-" + std::string(order) + ".jpg");
        ResaveAs(io, smaller, 32, 24);
        TagMap got = ExifTags(smaller);
        EXPECT_EQ(got["ExifIFD:ExifImageWidth"], "32");
        EXPECT_EQ(got["ExifIFD:ExifImageHeight"], "24");
        const auto dims = {"ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight", "IFD1:ThumbnailOffset"};
        EXPECT_EQ(Without(got, dims), Without(source, dims));

        // Turned on its side: a thumbnail of the old shape goes, every other tag stays.
        const std::string turned = dir / ("turned-" + std::string(order) + ".jpg");
        ResaveAs(io, turned, 36, 48);
        got = ExifTags(turned);
        EXPECT_EQ(got["ExifIFD:ExifImageWidth"], "36");
        EXPECT_EQ(got["ExifIFD:ExifImageHeight"], "48");
        EXPECT_EQ(WithoutGroup(Without(got, dims), "IFD1"), WithoutGroup(Without(source, dims), "IFD1"));
        EXPECT_EQ(WithoutGroup(got, "IFD1").size(), got.size());
    }
}

TEST(ExifCrossCheck, EditedFieldsReachTheFileAndTheRestStaysAsItWas) {
    TVX_REQUIRE_TOOL(HaveExiftool(), "exiftool");
    ScratchDir dir;
    const std::string file = MakeRichJpeg(dir, "rich.jpg", "MM");
    const TagMap source = ExifTags(file);
    TImgIO io;
    io.LoadFromFile(file);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    io.Params.EXIF_Make = "Another";
    io.Params.EXIF_Artist.clear();        // removes the tag
    io.Params.EXIF_ISOSpeedRatings = 800;
    io.Params.GPS_Latitude = 10.5;
    io.Params.EXIF_ExposureTime = 1.0 / 60;
    ResaveAs(io, dir / "edited.jpg", 64, 48);
    TagMap got = ExifTags(dir / "edited.jpg");
    EXPECT_EQ(got["IFD0:Make"], "Another");
    EXPECT_EQ(got.count("IFD0:Artist"), 0u);
    EXPECT_EQ(got["ExifIFD:ISO"], "800");
    EXPECT_EQ(got["GPS:GPSLatitude"], "10.5");
    EXPECT_NEAR(std::stod(got["ExifIFD:ExposureTime"]), 1.0 / 60, 1e-9);
    const auto changed = {"IFD0:Make", "IFD0:Artist", "ExifIFD:ISO", "GPS:GPSLatitude", "ExifIFD:ExposureTime",
                          "IFD1:ThumbnailOffset"};
    EXPECT_EQ(Without(got, changed), Without(source, changed));

    // Without the GPS group nothing of it is written.
    io.Params.ClearGps();
    ResaveAs(io, dir / "nogps.jpg", 64, 48);
    got = ExifTags(dir / "nogps.jpg");
    EXPECT_EQ(WithoutGroup(got, "GPS").size(), got.size());
    EXPECT_EQ(got["IFD0:Make"], "Another");
}

// --- hand-made blocks ---------------------------------------------------------------------------------------

// A TIFF structure written field by field in either byte order; the test places every IFD itself.
class RawTiff {
public:
    RawTiff(bool le, size_t size) : le_(le), b_(size, 0) {
        b_[0] = b_[1] = le ? 'I' : 'M';
        U16(2, 42);
        U32(4, 8);
    }
    void U16(size_t at, uint32_t v) {
        b_[at + (le_ ? 0 : 1)] = uint8_t(v);
        b_[at + (le_ ? 1 : 0)] = uint8_t(v >> 8);
    }
    void U32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b_[at + size_t(le_ ? i : 3 - i)] = uint8_t(v >> (8 * i));
    }
    void Bytes(size_t at, const std::string& s) { std::memcpy(&b_[at], s.data(), s.size()); }
    // An IFD at `at`: {tag, type, count, value}; a lone SHORT value sits in the field's first two bytes.
    void Ifd(size_t at, const std::vector<std::array<uint32_t, 4>>& entries, uint32_t next, int count = -1) {
        U16(at, count < 0 ? uint32_t(entries.size()) : uint32_t(count));
        size_t p = at + 2;
        for (const auto& e : entries) {
            U16(p, e[0]);
            U16(p + 2, e[1]);
            U32(p + 4, e[2]);
            if (e[1] == kTiffShort && e[2] == 1)
                U16(p + 8, e[3]);
            else
                U32(p + 8, e[3]);
            p += 12;
        }
        U32(p, next);
    }
    std::vector<uint8_t> App1() const {
        std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
        out.insert(out.end(), b_.begin(), b_.end());
        return out;
    }
    std::vector<uint8_t>& Data() { return b_; }

private:
    bool le_;
    std::vector<uint8_t> b_;
};

const TExifEntry* Find(const std::vector<TExifEntry>& tags, uint16_t tag) {
    for (const TExifEntry& e : tags)
        if (e.Tag == tag) return &e;
    return nullptr;
}

std::set<uint16_t> TagsOf(const std::vector<TExifEntry>& tags) {
    std::set<uint16_t> out;
    for (const TExifEntry& e : tags) out.insert(e.Tag);
    return out;
}

// A JPEG of our writer carrying payload as its APP1 marker, loaded through the component.
test::Loaded LoadJpegWithApp1(const std::vector<uint8_t>& payload) {
    TImgIO w;
    test::FillRGB(*w.AttachedImgBitmap(), 24, 16, [](int x, int y) { return test::Rgb(x * 10, y * 10, 50); });
    w.Params.JpegMarkers.AddMarker(0xE1, payload);
    const std::vector<uint8_t> file = test::SaveBytes(w, iftJPEG);
    return test::LoadBytes(iftJPEG, file);
}

TEST(ExifHostile, BrokenPartsAreLeftOutAndTheImageLoads) {
    const uint32_t kMake = 271, kExif = 34665, kGps = 34853, kInterop = 40965;
    const std::array<uint32_t, 4> make = {kMake, kTiffAscii, 4, 0};  // value "Tvx\0" written below
    const std::array<uint32_t, 4> exposure = {33434, kTiffRational, 1, 300};
    struct Case {
        const char* what;
        void (*build)(RawTiff&);
        std::set<uint16_t> ifd0, exif, gps, interop;
        size_t thumbnail;
    };
    // Every case: IFD0 at 8, an EXIF IFD at 100, a rational at 300 (1/250), room up to 512.
    static std::array<uint32_t, 4> sMake, sExposure;
    sMake = make;
    sExposure = exposure;
    const Case cases[] = {
        {"intact",
         [](RawTiff& t) {
             t.Ifd(8, {sMake, {kExif, kTiffLong, 1, 100}, {kGps, kTiffLong, 1, 200}}, 0);
             t.Ifd(100, {sExposure, {kInterop, kTiffLong, 1, 150}}, 0);
             t.Ifd(150, {{1, kTiffAscii, 4, 0}}, 0);
             t.Ifd(200, {{5, kTiffByte, 1, 1}}, 0);
         },
         {271}, {33434}, {5}, {1}, 0},
        {"EXIF link back to IFD0",
         [](RawTiff& t) { t.Ifd(8, {sMake, {kExif, kTiffLong, 1, 8}}, 0); }, {271}, {}, {}, {}, 0},
        {"IFD1 is IFD0", [](RawTiff& t) { t.Ifd(8, {sMake, {513, kTiffLong, 1, 300}, {514, kTiffLong, 1, 8}}, 8); },
         {271}, {}, {}, {}, 0},
        {"interop links to its EXIF IFD",
         [](RawTiff& t) {
             t.Ifd(8, {sMake, {kExif, kTiffLong, 1, 100}}, 0);
             t.Ifd(100, {sExposure, {kInterop, kTiffLong, 1, 100}}, 0);
         },
         {271}, {33434}, {}, {}, 0},
        {"links past the end",
         [](RawTiff& t) { t.Ifd(8, {sMake, {kExif, kTiffLong, 1, 100000}, {kGps, kTiffLong, 1, 0xFFFFFFF0}}, 0); },
         {271}, {}, {}, {}, 0},
        {"a huge count of entries",
         [](RawTiff& t) {
             t.Ifd(8, {sMake, {kExif, kTiffLong, 1, 100}}, 0);
             t.Ifd(100, {sExposure}, 0, 0xFFFF);  // the rest of the buffer reads as entries of no type
         },
         {271}, {33434}, {}, {}, 0},
        {"values past the end",
         [](RawTiff& t) {
             t.Ifd(8, {sMake, {kExif, kTiffLong, 1, 100}, {270, kTiffAscii, 0x40000000, 16}}, 0);
             t.Ifd(100, {sExposure, {33437, kTiffRational, 1, 0xFFFFFFF8}, {37510, kTiffUndefined, 600, 300}}, 0);
         },
         {271}, {33434}, {}, {}, 0},
        {"thumbnail past the end",
         [](RawTiff& t) {
             t.Ifd(8, {sMake}, 400);
             t.Ifd(400, {{513, kTiffLong, 1, 480}, {514, kTiffLong, 1, 100}}, 0);
         },
         {271}, {}, {}, {}, 0},
        {"thumbnail inside",
         [](RawTiff& t) {
             t.Ifd(8, {sMake}, 400);
             t.Ifd(400, {{513, kTiffLong, 1, 480}, {514, kTiffShort, 1, 32}}, 0);
         },
         {271}, {}, {}, {}, 32},
    };
    for (bool le : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (le ? " (II)" : " (MM)"));
            RawTiff t(le, 512);
            t.Bytes(300, std::string(le ? "\x01\0\0\0\xFA\0\0\0" : "\0\0\0\x01\0\0\0\xFA", 8));
            c.build(t);
            // Make's text: inline in the IFD0 entry's value field.
            t.Bytes(8 + 2 + 8, std::string("Tvx\0", 4));
            const std::vector<uint8_t> app1 = t.App1();

            TImgIOParams p;
            ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), p));
            EXPECT_EQ(TagsOf(p.EXIF_Ifd0Tags), c.ifd0);
            EXPECT_EQ(TagsOf(p.EXIF_ExifTags), c.exif);
            EXPECT_EQ(TagsOf(p.EXIF_GpsTags), c.gps);
            EXPECT_EQ(TagsOf(p.EXIF_InteropTags), c.interop);
            EXPECT_EQ(p.EXIF_Thumbnail.size(), c.thumbnail);
            EXPECT_EQ(p.EXIF_Make, "Tvx");
            if (c.exif.count(33434)) EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 0.004);

            // Through a JPEG: the image loads whole, and its next save carries what was readable.
            test::Loaded l = LoadJpegWithApp1(app1);
            ASSERT_FALSE(l.io->Aborting) << l.io->AbortReason;
            EXPECT_EQ(l.img().Width(), 24);
            EXPECT_TRUE(l.params().EXIF_HasEXIFData);
            const std::vector<uint8_t> again = test::SaveBytes(*l.io, iftJPEG);
            test::Loaded back = test::LoadBytes(iftJPEG, again);
            EXPECT_EQ(TagsOf(back.params().EXIF_Ifd0Tags), c.ifd0);
            EXPECT_EQ(TagsOf(back.params().EXIF_ExifTags), c.exif);
            EXPECT_EQ(TagsOf(back.params().EXIF_GpsTags), c.gps);
            EXPECT_EQ(TagsOf(back.params().EXIF_InteropTags), c.interop);
            EXPECT_EQ(back.params().EXIF_Make, "Tvx");
        }
    }
}

// Thousands of entries pointing at one large value cannot make the reader copy it thousands of times.
TEST(ExifHostile, SharedValuesAreCopiedWithinABudget) {
    const size_t size = 200000;
    RawTiff t(true, size);
    std::vector<std::array<uint32_t, 4>> entries;
    for (uint32_t i = 0; i < 10000; ++i) entries.push_back({1000 + i, kTiffUndefined, 60000, 130000});
    t.Ifd(8, entries, 0);
    const auto start = std::chrono::steady_clock::now();
    TiffDirectoryReader dir(t.Data().data(), t.Data().size());
    ASSERT_TRUE(dir.ReadHeader());
    TImgIOParams p;
    ReadExifGroups(dir, *dir.ReadIfd(8), p);
    size_t kept = 0;
    for (const TExifEntry& e : p.EXIF_Ifd0Tags) kept += e.Data.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 2 * size + 65536);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Written as a JPEG block, it is cut to what one marker holds.
    const std::vector<uint8_t> app1 = BuildExifApp1(p, 10, 10);
    EXPECT_LE(app1.size(), 65533u);
    TImgIOParams back;
    EXPECT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
    EXPECT_FALSE(back.EXIF_Ifd0Tags.empty());
}

// --- writing ----------------------------------------------------------------------------------------------

TExifEntry Undefined(uint16_t tag, size_t n, uint8_t fill) {
    return TExifEntry{tag, kTiffUndefined, uint32_t(n), std::vector<uint8_t>(n, fill)};
}

// A group made by hand: Make by its field, an exposure time and a user comment in the EXIF IFD.
TImgIOParams HandMade() {
    TImgIOParams p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Tvx";
    p.EXIF_ExposureTime = 0.01;
    p.EXIF_ExifTags.push_back(Undefined(37510, 40, 'c'));
    return p;
}

TEST(ExifWrite, MakerNotesStayOnlyWhereTheirOffsetsHold) {
    std::vector<uint8_t> nikon = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    nikon.resize(120, 0x55);
    const std::vector<uint8_t> plain(120, 0x66);  // no header: offsets count from the block's TIFF header
    struct Case {
        const char* what;
        std::vector<uint8_t> note;
        uint32_t offset;
        bool littleEndian;
        bool kept;
        bool samePlace;
    };
    const Case cases[] = {
        {"own TIFF header, anywhere", nikon, 20, false, true, false},
        {"no header, its place behind the new directories", plain, 600, true, true, true},
        {"no header, its place among them: they move around it", plain, 40, true, true, true},
        {"no header, its place inside the TIFF header", plain, 4, true, false, false},
        {"no header, from a big-endian block", plain, 600, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImgIOParams p = HandMade();
        p.EXIF_MakerNote = c.note;
        p.EXIF_MakerNoteOffset = c.offset;
        p.EXIF_MakerNoteLittleEndian = c.littleEndian;
        const std::vector<uint8_t> app1 = BuildExifApp1(p, 64, 48);
        TImgIOParams back;
        ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
        EXPECT_EQ(back.EXIF_Make, "Tvx");
        EXPECT_DOUBLE_EQ(back.EXIF_ExposureTime, 0.01);
        ASSERT_NE(Find(back.EXIF_ExifTags, 37510), nullptr);
        EXPECT_EQ(back.EXIF_MakerNote, c.kept ? c.note : std::vector<uint8_t>());
        if (c.samePlace) EXPECT_EQ(back.EXIF_MakerNoteOffset, c.offset);
    }
    EXPECT_TRUE(MakerNoteIsSelfContained(nikon));
    EXPECT_FALSE(MakerNoteIsSelfContained(plain));
}

TEST(ExifWrite, TheBlockFitsOneMarkerThumbnailFirstToGo) {
    TImgIOParams p = HandMade();
    p.EXIF_SourceWidth = 64;
    p.EXIF_SourceHeight = 48;
    p.EXIF_Thumbnail = std::vector<uint8_t>(40000, 0x77);
    p.EXIF_ExifTags.push_back(Undefined(0xC000, 30000, 'x'));
    std::vector<uint8_t> app1 = BuildExifApp1(p, 64, 48);
    EXPECT_LE(app1.size(), 65533u);
    TImgIOParams back;
    ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
    EXPECT_TRUE(back.EXIF_Thumbnail.empty());
    ASSERT_NE(Find(back.EXIF_ExifTags, 0xC000), nullptr);
    EXPECT_EQ(Find(back.EXIF_ExifTags, 0xC000)->Data.size(), 30000u);

    // Without the big tag the thumbnail fits and is kept, and with a shape of its own it goes.
    p.EXIF_ExifTags.pop_back();
    app1 = BuildExifApp1(p, 32, 24);
    ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
    EXPECT_EQ(back.EXIF_Thumbnail, p.EXIF_Thumbnail);
    app1 = BuildExifApp1(p, 48, 64);
    ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
    EXPECT_TRUE(back.EXIF_Thumbnail.empty());

    // Tags that alone pass the limit: as many as fit.
    for (uint16_t tag = 0xC001; tag < 0xC004; ++tag) p.EXIF_ExifTags.push_back(Undefined(tag, 30000, 'y'));
    app1 = BuildExifApp1(p, 64, 48);
    EXPECT_LE(app1.size(), 65533u);
    ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
    EXPECT_EQ(back.EXIF_Make, "Tvx");
    EXPECT_NE(Find(back.EXIF_ExifTags, 37510), nullptr);

    TImgIOParams none;
    EXPECT_TRUE(BuildExifApp1(none, 64, 48).empty());
}

// A maker note counted from the old header keeps its place in a TIFF block only while that place lies
// near the block: a far place would be reached by padding the file up to it.
TEST(ExifWrite, TiffBlockKeepsAMakerNoteOnlyNearItsPlace) {
    const std::vector<uint8_t> plain(120, 0x66);
    const uint32_t at = 1000;
    for (const auto& [offset, kept] : {std::pair{1400u, true}, std::pair{5000000u, false}}) {
        SCOPED_TRACE(offset);
        TImgIOParams p = HandMade();
        p.EXIF_MakerNote = plain;
        p.EXIF_MakerNoteOffset = offset;
        const TExifTiffBlock block = BuildExifTiffBlock(p, at, 8, 8);
        ASSERT_NE(block.ExifIfdOffset, 0u);
        EXPECT_LT(block.Bytes.size(), 70000u);
        std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
        file.resize(at);
        file.insert(file.end(), block.Bytes.begin(), block.Bytes.end());
        TiffDirectoryReader dir(file.data(), file.size());
        ASSERT_TRUE(dir.ReadHeader());
        const std::optional<TiffIfd> exif = dir.ReadIfd(block.ExifIfdOffset);
        ASSERT_TRUE(exif);
        EXPECT_TRUE(exif->Find(33434));
        const TiffIfdEntry* note = exif->Find(37500);
        ASSERT_EQ(note != nullptr, kept);
        if (kept) {
            EXPECT_EQ(note->ValueOrOffset, offset);
        }
    }
}

// Tens of thousands of entries that do not fit one marker: the biggest go until the rest fits.
TEST(ExifWrite, ManyEntriesShedToOneMarker) {
    TImgIOParams p = HandMade();
    for (uint32_t i = 0; i < 30000; ++i) p.EXIF_ExifTags.push_back(Undefined(uint16_t(0x1000 + i), 8 + i % 3 * 8, 'z'));
    const std::vector<uint8_t> app1 = BuildExifApp1(p, 64, 48);
    ASSERT_FALSE(app1.empty());
    EXPECT_LE(app1.size(), 65533u);
    TImgIOParams back;
    ASSERT_TRUE(ReadExifApp1(app1.data(), app1.size(), back));
    EXPECT_EQ(back.EXIF_Make, "Tvx");
    size_t small = 0;
    for (const TExifEntry& e : back.EXIF_ExifTags) {
        EXPECT_LE(e.Data.size(), 8u) << e.Tag;  // every bigger entry goes before the first 8-byte one
        small += e.Data.size() == 8;
    }
    EXPECT_GT(small, 1000u);
}

TEST(ExifWrite, TiffBlockHoldsTheSubIfdsAtTheirFileOffsets) {
    TImgIOParams p = HandMade();
    p.EXIF_Artist = "Someone";
    p.EXIF_XResolution = 72;  // the TIFF writer writes its own resolution
    p.GPS_LatitudeRef = "S";
    p.GPS_Latitude = 12.25;
    p.EXIF_InteropTags.push_back(TExifEntry{1, kTiffAscii, 4, {'R', '9', '8', 0}});
    p.EXIF_ExifTags.push_back(TExifEntry{40962, kTiffShort, 1, {64, 0}});
    const uint32_t at = 1001;
    const TExifTiffBlock block = BuildExifTiffBlock(p, at, 200, 100);
    ASSERT_NE(block.ExifIfdOffset, 0u);
    ASSERT_NE(block.GpsIfdOffset, 0u);
    EXPECT_EQ(block.ExifIfdOffset % 2, 0u);
    EXPECT_EQ(TagsOf(block.Ifd0Extra), (std::set<uint16_t>{271, 315}));

    std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    file.resize(at);
    file.insert(file.end(), block.Bytes.begin(), block.Bytes.end());
    TiffDirectoryReader dir(file.data(), file.size());
    ASSERT_TRUE(dir.ReadHeader());
    const std::optional<TiffIfd> exif = dir.ReadIfd(block.ExifIfdOffset);
    ASSERT_TRUE(exif);
    ASSERT_TRUE(exif->Find(33434));
    EXPECT_DOUBLE_EQ(*exif->Find(33434)->Real(0), 0.01);
    EXPECT_EQ(exif->Find(40962)->Uint(0), 200u);  // the written image's width
    ASSERT_TRUE(exif->Find(40965));
    const std::optional<TiffIfd> interop = dir.ReadIfd(*exif->Find(40965)->SubIfdOffset(0));
    ASSERT_TRUE(interop);
    EXPECT_EQ(interop->Find(1)->String(), "R98");
    const std::optional<TiffIfd> gps = dir.ReadIfd(block.GpsIfdOffset);
    ASSERT_TRUE(gps);
    EXPECT_EQ(gps->Find(1)->String(), "S");
    EXPECT_DOUBLE_EQ(*gps->Find(2)->Real(0) + *gps->Find(2)->Real(1) / 60 + *gps->Find(2)->Real(2) / 3600, 12.25);
}

// A TIFF page's own directory: its structure is not EXIF, its size is the source's, and the IFD after it is
// the next page, not a thumbnail.
TEST(ExifRead, ATiffPageKeepsOnlyItsDescriptiveTags) {
    RawTiff t(false, 512);
    t.Ifd(8,
          {{256, kTiffShort, 1, 64},
           {257, kTiffShort, 1, 48},
           {258, kTiffShort, 1, 8},
           {271, kTiffAscii, 4, 0},
           {273, kTiffLong, 1, 400},
           {279, kTiffLong, 1, 10},
           {305, kTiffAscii, 4, 0},
           {34665, kTiffLong, 1, 200}},
          300);
    t.Bytes(8 + 2 + 3 * 12 + 8, std::string("Tvx\0", 4));
    t.Bytes(8 + 2 + 6 * 12 + 8, std::string("Sft\0", 4));
    t.Ifd(200, {{37385, kTiffShort, 1, 9}}, 0);
    t.Ifd(300, {{256, kTiffShort, 1, 4}, {273, kTiffLong, 1, 400}, {513, kTiffLong, 1, 400}, {514, kTiffLong, 1, 10}}, 0);
    TiffDirectoryReader dir(t.Data().data(), t.Data().size());
    ASSERT_TRUE(dir.ReadHeader());
    TImgIOParams p;
    ReadExifGroups(dir, *dir.ReadIfd(8), p);
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(TagsOf(p.EXIF_Ifd0Tags), (std::set<uint16_t>{271, 305}));
    EXPECT_EQ(p.EXIF_Make, "Tvx");
    EXPECT_EQ(p.EXIF_Software, "Sft");
    EXPECT_EQ(p.EXIF_Flash, 9);
    EXPECT_EQ(p.EXIF_SourceWidth, 64);
    EXPECT_EQ(p.EXIF_SourceHeight, 48);
    EXPECT_TRUE(p.EXIF_Thumbnail.empty());
}

}  // namespace
}  // namespace tvx
