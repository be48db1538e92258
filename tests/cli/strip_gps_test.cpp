// --strip-gps against the places a position hides in real files, checked with exiftool: XMP properties
// outside the EXIF namespace (a maker's own namespace, the default one), extended XMP, the Photoshop
// block with its IPTC place names and embedded EXIF and XMP, a thumbnail with its own GPS, PNG texts keyed
// by an EXIF property and raw profiles in hex. Every output type that carries metadata is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_fixtures.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "test_util.h"

namespace tvx {
namespace {

using namespace test;

using Bytes = std::vector<uint8_t>;

void Append(Bytes& to, const std::string& text) { to.insert(to.end(), text.begin(), text.end()); }
void Be16(Bytes& to, uint32_t v) { to.insert(to.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void Be32(Bytes& to, uint32_t v) {
    Be16(to, v >> 16);
    Be16(to, v & 0xFFFF);
}

// A little-endian TIFF structure whose IFD0 links a GPS directory (version 2.2, latitude reference N).
Bytes GpsTiff() {
    return {'I', 'I', 42, 0, 8, 0, 0, 0,                       // header
            1, 0, 0x25, 0x88, 4, 0, 1, 0, 0, 0, 26, 0, 0, 0,  // IFD0: 34853 -> 26
            0, 0, 0, 0,                                        //   no next IFD
            2, 0, 0, 0, 1, 0, 4, 0, 0, 0, 2, 2, 0, 0,          // GPS: version 2.2.0.0
            1, 0, 2, 0, 2, 0, 0, 0, 'N', 0, 0, 0,              //   latitude reference "N"
            0, 0, 0, 0};
}

const char kXmpOpen[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
const char kXmpClose[] = "</rdf:RDF></x:xmpmeta>";
const char kGuid[] = "0123456789ABCDEF0123456789ABCDEF";

// Position properties spelled the ways cameras and drones spell them, and a title that must stay.
std::string MainXmp() {
    return std::string("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") + kXmpOpen +
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
           " xmlns:drone=\"http://ns.example.com/drone/1.0/\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\""
           " drone:GpsLatitude=\"48.85\" drone:AbsoluteAltitude=\"+35.0\" xmpNote:HasExtendedXMP=\"" + kGuid + "\">"
           "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Holiday</rdf:li></rdf:Alt></dc:title>"
           "<drone:FlightYawDegree>12.5</drone:FlightYawDegree></rdf:Description>"
           "<rdf:Description rdf:about=\"\"><Latitude xmlns=\"http://ns.example.com/tracker/\">48.85</Latitude>"
           "</rdf:Description>" + kXmpClose + "<?xpacket end=\"w\"?>";
}

std::string GpsOnlyXmp(const std::string& property) {
    return std::string(kXmpOpen) + "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\">" +
           property + "</rdf:Description>" + kXmpClose;
}

// A Photoshop resource: signature, id, empty name, size, data padded to an even length.
void AddResource(Bytes& block, uint16_t id, const Bytes& data) {
    Append(block, "8BIM");
    Be16(block, id);
    Be16(block, 0);
    Be32(block, uint32_t(data.size()));
    block.insert(block.end(), data.begin(), data.end());
    if (data.size() % 2) block.push_back(0);
}

Bytes PhotoshopBlock() {
    Bytes block;
    Append(block, std::string("Photoshop 3.0", 14));
    Bytes iptc;
    for (const auto& [dataSet, text] : {std::pair{92, "Harbor"}, std::pair{101, "Farland"}, std::pair{25, "beach"}}) {
        iptc.insert(iptc.end(), {0x1C, 2, uint8_t(dataSet)});
        Be16(iptc, uint32_t(std::string(text).size()));
        Append(iptc, text);
    }
    AddResource(block, 0x0404, iptc);
    AddResource(block, 0x0422, GpsTiff());
    const std::string xmp = GpsOnlyXmp("<exif:GPSAltitude>35/1</exif:GPSAltitude>");
    AddResource(block, 0x0424, Bytes(xmp.begin(), xmp.end()));
    return block;
}

Bytes ExtendedXmpBlock() {
    const std::string part = GpsOnlyXmp("<exif:GPSLongitude>2,17.4E</exif:GPSLongitude>");
    Bytes block;
    Append(block, std::string("http://ns.adobe.com/xmp/extension/", 35));
    Append(block, kGuid);
    Be32(block, uint32_t(part.size()));
    Be32(block, 0);
    Append(block, part);
    return block;
}

void SavePicture(TImgIO& io, const std::string& name) {
    TImgBitmap& img = *io.AttachedImgBitmap();
    img.Allocate(64, 48, px24RGB);
    FillPattern(img, 3);
    io.SaveToFile(name);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
}

std::string Shell(const std::string& command) {
    int status = 0;
    const Bytes out = RunCapture(command + " 2>&1", status);
    EXPECT_EQ(status, 0) << command << "\n" << std::string(out.begin(), out.end());
    return std::string(out.begin(), out.end());
}

Bytes Segment(uint8_t code, const Bytes& body) {
    Bytes s = {0xFF, code};
    Be16(s, uint32_t(body.size() + 2));
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// A JPEG with EXIF GPS and a thumbnail whose own EXIF holds GPS (its map datum is "TVXDATUM"), written by
// exiftool; then the XMP packet above with its extension and the Photoshop block, put in by hand so that no
// tool rewrites them.
std::string MakeJpeg(const ScratchDir& dir) {
    const std::string thumb = dir / "thumb.jpg", photo = dir / "photo.jpg";
    {
        TImgIO io;
        TImgBitmap& img = *io.AttachedImgBitmap();
        img.Allocate(16, 12, px24RGB);
        FillPattern(img, 4);
        io.SaveToFile(thumb);
    }
    Shell("/usr/bin/exiftool -q -overwrite_original -GPSMapDatum=TVXDATUM -GPSLatitude=10 -GPSLatitudeRef=N " + Quote(thumb));
    TImgIO io;
    SavePicture(io, photo);
    Shell("/usr/bin/exiftool -q -overwrite_original -n -Make=TvxCam -GPSLatitude=48.85 -GPSLatitudeRef=N "
          "-GPSLongitude=2.29 -GPSLongitudeRef=E -GPSAltitude=35 '-ThumbnailImage<=" + thumb + "' " + Quote(photo));
    static const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // with its zero byte
    Bytes xmp(kXmpSignature, kXmpSignature + sizeof kXmpSignature);
    Append(xmp, MainXmp());
    Bytes file = ReadAll(photo), added;
    for (const Bytes& s : {Segment(0xE1, xmp), Segment(0xE1, ExtendedXmpBlock()), Segment(0xED, PhotoshopBlock())})
        added.insert(added.end(), s.begin(), s.end());
    file.insert(file.begin() + 2, added.begin(), added.end());
    WriteAll(photo, file);
    return photo;
}

// A PNG whose texts hold a position: an EXIF property as the key, an XMP packet and a raw EXIF profile.
std::string MakePng(const ScratchDir& dir) {
    const std::string photo = dir / "texts.png";
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes tiff = GpsTiff();
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    std::string raw = "\nexif\n" + std::to_string(exif.size()) + "\n";
    for (uint8_t b : exif) {
        static const char kHex[] = "0123456789abcdef";
        raw += kHex[b >> 4];
        raw += kHex[b & 15];
    }
    raw += "\n";
    TImgIO io;
    io.Params.PngTextKeys = {"exif:GPSLatitude", "XML:com.adobe.xmp", "Raw profile type exif", "Title"};
    io.Params.PngTextValues = {"48.85", MainXmp(), raw, "Holiday"};
    SavePicture(io, photo);
    return photo;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The position words exiftool's listing of a file holds (and the thumbnail's datum among its bytes).
std::vector<std::string> PositionsIn(const std::string& file) {
    const std::string listing = Lower(Shell("/usr/bin/exiftool -a -G1 " + Quote(file)));
    std::vector<std::string> found;
    for (const char* word : {"gps", "latitude", "longitude", "altitude", "location"}) {
        for (size_t at = listing.find(word); at != std::string::npos; at = listing.find(word, at + 1)) {
            const size_t from = listing.rfind('\n', at) + 1;
            found.push_back(listing.substr(from, listing.find('\n', at) - from));
        }
    }
    const Bytes bytes = ReadAll(file);
    const std::string datum = "TVXDATUM";
    if (std::search(bytes.begin(), bytes.end(), datum.begin(), datum.end()) != bytes.end())
        found.push_back("the thumbnail's own GPS");
    return found;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

TEST(CliCrossCheck, StripGpsLeavesNoPositionInAnyOutputType) {
    TVX_REQUIRE_TOOL(access("/usr/bin/exiftool", X_OK) == 0, "exiftool");
    ScratchDir dir;
    const std::string jpeg = MakeJpeg(dir), png = MakePng(dir);
    // The fixtures hold every kind of position, the thumbnail's too.
    const std::string sourceFound = Join(PositionsIn(jpeg)) + Join(PositionsIn(png));
    for (const char* expected : {"[xmp-drone]", "[xmp]           latitude", "[iptc]          sub-location", "[gps]",
                                 "xmp-exif", "the thumbnail's own GPS", "[png]           exif gps latitude"})
        EXPECT_NE(sourceFound.find(expected), std::string::npos) << expected << "\n" << sourceFound;

    for (const std::string& source : {jpeg, png}) {
        for (const char* type : {"jpg", "png", "tif"}) {
            SCOPED_TRACE(source + " -> " + type);
            const std::string out = dir / (std::string("out-") + type);
            Shell(Quote(TVX_CLI_PATH) + " --strip-gps -o " + Quote(out) + " -t " + type + " " + Quote(source));
            const std::string stem = std::filesystem::path(source).stem().string();
            const std::string written = out + "/" + stem + "." + type;
            EXPECT_EQ(Join(PositionsIn(written)), "");
        }
    }
    // What is not a position stays: the maker, the title, the keywords.
    const std::string kept = Shell("/usr/bin/exiftool -a -G1 -s " + Quote(dir / "out-jpg/photo.jpg"));
    for (const char* still : {"TvxCam", "Holiday", "beach"}) EXPECT_NE(kept.find(still), std::string::npos) << still << "\n" << kept;
    const std::string keptPng = Shell("/usr/bin/exiftool -a -G1 -s " + Quote(dir / "out-png/texts.png"));
    EXPECT_NE(keptPng.find("Holiday"), std::string::npos) << keptPng;
}

}  // namespace
}  // namespace tvx
