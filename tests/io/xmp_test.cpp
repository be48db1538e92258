// Position properties leave an XMP packet however they are spelled; everything else stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "io/xmp.h"

namespace tvx {
namespace {

// Wraps the given namespace declarations, Description attributes and body in a full XMP packet.
// The first two are pasted straight after the dc declaration, so each must begin with a space. The
// dc:title, with its escaped ampersand, is always present so each case can check that untouched
// content survives.
std::string Packet(const std::string& namespaces, const std::string& attributes, const std::string& body) {
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"" + namespaces + attributes + ">"
           "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Tom &amp; Ann</rdf:li></rdf:Alt></dc:title>" + body +
           "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// Positions appear as child elements, as attributes, under a renamed EXIF prefix, in a maker's
// namespace, in the default namespace and nested inside an IPTC structure.
TEST(Xmp, PositionPropertiesGoWhateverTheirSpelling) {
    const std::string exifNs = " xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"";
    struct Case {
        const char* what;
        std::string namespaces, attributes, body;
    };
    const Case cases[] = {
        {"EXIF element", exifNs, "", "<exif:GPSLatitude>48,51.0N</exif:GPSLatitude>"},
        {"EXIF attribute", exifNs, " exif:GPSTimeStamp=\"2024-05-06T07:08:09Z\"", ""},
        {"EXIF namespace under another prefix", " xmlns:e=\"http://ns.adobe.com/exif/1.0/\"", "",
         "<e:GPSDestBearing>12/1</e:GPSDestBearing>"},
        {"a maker's namespace", " xmlns:drone=\"http://ns.example.com/drone/\"", " drone:GpsLongitude=\"2.29\"",
         "<drone:RelativeAltitude>+3.0</drone:RelativeAltitude>"},
        {"the default namespace", "", "", "<Latitude xmlns=\"http://ns.example.com/t/\">48.85</Latitude>"},
        {"a structure with the position inside",
         " xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"", "",
         "<Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><Iptc4xmpExt:City>Paris"
         "</Iptc4xmpExt:City></rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = StripXmpPositions(Packet(c.namespaces, c.attributes, c.body));
        // Stripping must be idempotent: a second pass over the output has to return it unchanged.
        EXPECT_EQ(out, StripXmpPositions(out)) << "a second pass finds nothing more";
        // "Paris" and "Location" show that the whole structure goes, not only the fields inside it
        // that sound like positions.
        for (const char* gone : {"GPS", "Gps", "Latitude", "Longitude", "Altitude", "Location", "Paris"})
            EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
        // The rest: the packet wrapper, the title with its entity, the namespace declarations.
        for (const char* kept : {"<?xpacket begin=", "<?xpacket end=\"w\"?>", "Tom &amp; Ann", "rdf:about=\"\""})
            EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
        // The default-namespace case declares nothing to look for. substr(1) drops the leading
        // space Packet needs, since the output may be spaced differently.
        if (!c.namespaces.empty()) {
            EXPECT_NE(out.find(c.namespaces.substr(1)), std::string::npos) << out;
        }
    }
}

TEST(Xmp, APacketWithoutAPositionOrThatCannotBeReadSafely) {
    // No position: byte for byte, also with properties that merely sound alike.
    const std::string plain = Packet(" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"", " exif:ExposureTime=\"1/100\"",
                                     "<dc:description>  spaced\n\ttext  </dc:description>");
    // Exact equality means whitespace and entities in untouched text must not be normalised or
    // re-escaped.
    EXPECT_EQ(StripXmpPositions(plain), plain);
    // "GPS" here is only text content, not a property name, so it is no reason to touch the
    // packet.
    const std::string mention = Packet("", "", "<dc:subject>GPS-free</dc:subject>");
    EXPECT_EQ(StripXmpPositions(mention), mention);
    // Not well-formed, or declaring entities, while naming a position: nothing of it is kept.
    EXPECT_EQ(StripXmpPositions("<a><exif:GPSLatitude>1</a>"), "");
    // An entity declaration is enough to give up, even in a well-formed document.
    EXPECT_EQ(StripXmpPositions("<!DOCTYPE a [<!ENTITY e \"GPS\">]><a>&e;</a>"), "");
    // Malformed but naming no position: the input comes back as it was, not emptied.
    EXPECT_EQ(StripXmpPositions("<a>no position, not closed"), "<a>no position, not closed");
}

}  // namespace
}  // namespace tvx
