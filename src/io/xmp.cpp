#include "io/xmp.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <vector>

namespace tvx {
namespace {

constexpr std::string_view kExifNs = "http://ns.adobe.com/exif/1.0/";

bool ContainsNoCase(std::string_view text, std::string_view word) {
    auto eq = [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), eq) != text.end();
}

bool MentionsPosition(std::string_view text) {
    for (std::string_view w : {"gps", "latitude", "longitude", "altitude", "location"})
        if (ContainsNoCase(text, w)) return true;
    return false;
}

void Escape(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\n':
            case '\r':
            case '\t':
                // Kept as characters: a reader would turn them into spaces in an attribute.
                if (attribute) {
                    out += c == '\n' ? "&#xA;" : c == '\r' ? "&#xD;" : "&#x9;";
                    break;
                }
                out += c;
                break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
}

// Writes the document back as it is read, leaving out the position properties. Namespaces are followed
// by hand (the parser runs without its own namespace processing) so that every prefix and declaration
// goes out exactly as it came in.
struct Rewriter {
    std::string out;
    std::vector<std::map<std::string, std::string>> scopes;  // prefix ("" = default) -> namespace, per element
    int skipDepth = 0;  // > 0 while inside a left-out property
    bool changed = false;
    bool refused = false;  // the packet declares entities
    bool openTag = false;  // the last start tag is not closed yet: an empty element can close as "/>"

    std::string Resolve(std::string_view prefix) const {
        for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
            auto it = s->find(std::string(prefix));
            if (it != s->end()) return it->second;
        }
        return {};
    }
    // A qualified name's namespace (elements take the default one, plain attributes none) and local name.
    std::pair<std::string, std::string_view> Split(std::string_view qname, bool element) const {
        const size_t colon = qname.find(':');
        if (colon == std::string_view::npos) return {element ? Resolve("") : std::string(), qname};
        return {Resolve(qname.substr(0, colon)), qname.substr(colon + 1)};
    }
    bool IsPosition(std::string_view qname, bool element) const {
        if (qname.starts_with("xmlns") || qname.starts_with("rdf:") || qname.starts_with("xml:")) return false;
        const auto [ns, local] = Split(qname, element);
        if (ns == kExifNs && local.size() >= 3 && ContainsNoCase(local.substr(0, 3), "gps")) return true;
        return IsPositionName(local);
    }
    void CloseOpenTag() {
        if (openTag) out += '>';
        openTag = false;
    }

    void Start(const char* name, const char** attrs) {
        if (skipDepth > 0) {
            ++skipDepth;
            return;
        }
        std::map<std::string, std::string> scope;
        for (const char** a = attrs; *a; a += 2) {
            const std::string_view n = a[0];
            if (n == "xmlns") scope[""] = a[1];
            else if (n.starts_with("xmlns:")) scope[std::string(n.substr(6))] = a[1];
        }
        scopes.push_back(std::move(scope));
        if (IsPosition(name, true)) {
            scopes.pop_back();
            skipDepth = 1;
            changed = true;
            return;
        }
        CloseOpenTag();
        out += '<';
        out += name;
        for (const char** a = attrs; *a; a += 2) {
            if (IsPosition(a[0], false)) {
                changed = true;
                continue;
            }
            out += ' ';
            out += a[0];
            out += "=\"";
            Escape(out, a[1], true);
            out += '"';
        }
        openTag = true;
    }
    void End(const char* name) {
        if (skipDepth > 0) {
            --skipDepth;
            return;
        }
        scopes.pop_back();
        if (openTag) {
            out += "/>";
            openTag = false;
            return;
        }
        out += "</";
        out += name;
        out += '>';
    }
    void Text(std::string_view text) {
        if (skipDepth > 0) return;
        CloseOpenTag();
        Escape(out, text, false);
    }
    void Instruction(const char* target, const char* data) {
        if (skipDepth > 0) return;
        CloseOpenTag();
        out += "<?";
        out += target;
        if (data && *data) {
            out += ' ';
            out += data;
        }
        out += "?>";
        if (scopes.empty()) out += '\n';
    }
    void Comment(const char* text) {
        if (skipDepth > 0) return;
        CloseOpenTag();
        out += "<!--";
        out += text;
        out += "-->";
    }
};

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

bool IsPositionName(std::string_view localName) { return MentionsPosition(localName); }

std::string StripXmpPositions(const std::string& packet) {
    // A packet in another encoding than UTF-8 (UTF-16 holds zero bytes) cannot be searched as bytes.
    if (packet.find('\0') != std::string::npos) return {};
    if (packet.empty() || !MentionsPosition(packet)) return packet;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return {};
    Rewriter rw;
    XML_SetUserData(parser.get(), &rw);
    XML_SetElementHandler(
        parser.get(), [](void* u, const char* n, const char** a) { static_cast<Rewriter*>(u)->Start(n, a); },
        [](void* u, const char* n) { static_cast<Rewriter*>(u)->End(n); });
    XML_SetCharacterDataHandler(parser.get(), [](void* u, const char* s, int len) {
        static_cast<Rewriter*>(u)->Text(std::string_view(s, size_t(len)));
    });
    XML_SetProcessingInstructionHandler(parser.get(), [](void* u, const char* t, const char* d) {
        static_cast<Rewriter*>(u)->Instruction(t, d);
    });
    XML_SetCommentHandler(parser.get(), [](void* u, const char* c) { static_cast<Rewriter*>(u)->Comment(c); });
    // A packet has no business declaring entities: one that does is refused rather than expanded.
    XML_SetEntityDeclHandler(parser.get(), [](void* u, const char*, int, const char*, int, const char*, const char*,
                                              const char*, const char*) {
        static_cast<Rewriter*>(u)->refused = true;
    });
    if (packet.size() > size_t(1) << 30) return {};
    const bool ok = XML_Parse(parser.get(), packet.data(), int(packet.size()), 1) == XML_STATUS_OK && !rw.refused;
    if (!ok) return {};  // it mentions a position (checked above) and cannot be edited
    return rw.changed ? rw.out : packet;
}

}  // namespace tvx
