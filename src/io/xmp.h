#pragma once
// Editing of XMP packets where a save must leave something out (the privacy settings of a batch).
#include <string>
#include <string_view>

namespace tvx {

// True when a property's local name says it holds a position: any GPS value, a latitude, longitude,
// altitude or location (letter case ignored, whatever the namespace).
bool IsPositionName(std::string_view localName);

// The packet without the properties that hold a position: every property of the EXIF namespace whose
// name begins with "GPS", and every property (element or attribute, any namespace, the default one too)
// that IsPositionName names, with all it contains. A packet that has none comes back byte for byte; one
// that is not well-formed XML comes back empty when it mentions a position anywhere (it cannot be edited
// safely), unchanged otherwise; so does one that is not UTF-8 (it holds zero bytes).
std::string StripXmpPositions(const std::string& packet);

}  // namespace tvx
