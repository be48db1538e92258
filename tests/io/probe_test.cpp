// The header probe every caller shares, the content tests of the formats added beyond the classic set,
// and the formats' own parameter groups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/file_format.h"
#include "io/formats/formats.h"
#include "io/formats/tga_params.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "batch/batch_fixtures.h"
#include "io_test_helpers.h"

namespace tvx {
namespace {

std::vector<uint8_t> Saved(int w, int h, IOFileType type, bool progressive = false) {
    TImgBitmap img(w, h, px24RGB);
    test::FillPattern(img, w + h);
    TImgIO io;
    io.SetAttachedImgBitmap(&img);
    io.Params.JpegProgressive = progressive;
    TMemoryStream s;
    io.SaveToStream(s, type);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    return s.Data();
}

// Restores the decode limit a test lowers.
struct DecodeLimit {
    int64_t saved = MaxDecodeBytes();
    ~DecodeLimit() { SetMaxDecodeBytes(saved); }
};

// The probe's decode bytes are the reader's own count: a limit one byte below them refuses the decode,
// for a full and a reduced decode alike, and a single-scan picture at full size decodes within exactly
// them. (A reduced decode is also held to the limit at the full size, and a file of several scans needs a
// little of the library's working memory beside its coefficient buffers.)
TEST(ProbeStream, DecodeBytesAreWhatTheReaderCounts) {
    struct Case {
        const char* name;
        IOFileType type;
        bool progressive;
        int fit;  // a reduced decode's box side, 0 for none
        bool exactAdmits;
    };
    const Case cases[] = {
        {"baseline JPEG", iftJPEG, false, 0, true},
        {"progressive JPEG", iftJPEG, true, 0, false},
        {"baseline JPEG at an eighth", iftJPEG, false, 40, false},
        {"progressive JPEG at a quarter", iftJPEG, true, 80, false},
        {"PNG", iftPNG, false, 0, true},
    };
    DecodeLimit restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream s(Saved(320, 240, c.type, c.progressive));
        TReadRequest request;
        request.FitWidth = request.FitHeight = c.fit;
        const TProbeResult probe = ProbeStream(s, *KnownFileFormat(c.type), request);
        ASSERT_TRUE(probe.Ok) << probe.Reason;
        EXPECT_EQ(s.Position(), 0);
        EXPECT_EQ(probe.Header.Width, 320);
        EXPECT_EQ(probe.Header.Height, 240);
        const int scaled = c.fit ? c.fit : 320;
        EXPECT_GE(probe.Header.DecodeBytes, DecodedImageBytes(scaled, scaled * 3 / 4));
        if (c.progressive) {
            EXPECT_GE(probe.Header.DecodeBytes, int64_t(320) * 240 * 2);  // the coefficients
        }
        auto loads = [&](int64_t limit) {
            SetMaxDecodeBytes(limit);
            TImgIO io;
            io.Request = request;
            s.Seek(0);
            io.LoadFromStreamFormat(s, c.type);
            SetMaxDecodeBytes(restore.saved);
            return !io.Aborting;
        };
        EXPECT_FALSE(loads(probe.Header.DecodeBytes - 1));
        if (c.exactAdmits) {
            EXPECT_TRUE(loads(probe.Header.DecodeBytes));
        }
    }
}

TEST(ProbeStream, ReportsWhatTheReaderCanDoAndWhyItFails) {
    TMemoryStream jpeg(Saved(64, 48, iftJPEG));
    const TImageHeader h = ProbeStream(jpeg, kJpegFormat, {}).Header;
    EXPECT_EQ(h.FileType, iftJPEG);
    EXPECT_TRUE(h.RowStreaming);
    EXPECT_EQ(h.ReducedScales, 2u | 4u | 8u);
    TMemoryStream png(Saved(64, 48, iftPNG));
    const TImageHeader p = ProbeStream(png, kPngFormat, {}).Header;
    EXPECT_FALSE(p.RowStreaming);
    EXPECT_EQ(p.ReducedScales, 0u);
    EXPECT_EQ(p.DecodeBytes, DecodedImageBytes(64, 48));

    TMemoryStream notJpeg(std::vector<uint8_t>(200, 0x55));
    const TProbeResult bad = ProbeStream(notJpeg, kJpegFormat, {});
    EXPECT_FALSE(bad.Ok);
    EXPECT_FALSE(bad.Reason.empty());
    TMemoryStream any(Saved(8, 8, iftPNG));
    const TProbeResult none = ProbeStream(any, kHeifFormat, {});
    EXPECT_FALSE(none.Ok);
    EXPECT_NE(none.Reason.find("no reader"), std::string::npos) << none.Reason;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }
std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// The first n bytes of a literal (zeros and all), padded to 40.
std::vector<uint8_t> Padded(const char* bytes, size_t n) {
    std::vector<uint8_t> b(bytes, bytes + n);
    b.resize(40);
    return b;
}
std::vector<uint8_t> Ftyp(const char* major, std::vector<const char*> compatible) {
    std::vector<uint8_t> f = {0, 0, 0, uint8_t(16 + 4 * compatible.size()), 'f', 't', 'y', 'p'};
    f.insert(f.end(), major, major + 4);
    f.insert(f.end(), 4, 0);
    for (const char* c : compatible) f.insert(f.end(), c, c + 4);
    f.resize(64, 0);
    return f;
}

// The formats added beyond the classic set are recognised by content after the classic order (their
// readers come with their own work): the type tells the user what the file is.
TEST(FindStreamFormat, FormatsBeyondTheClassicSet) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        IOFileType want;
    };
    const Case cases[] = {
        {"HEIC phone photo", Ftyp("heic", {"mif1", "heic"}), iftHEIF},
        {"HEIF by a compatible brand", Ftyp("msf1", {"mif1"}), iftHEIF},
        {"AVIF", Ftyp("avif", {"mif1", "miaf"}), iftAVIF},
        {"AVIF by a compatible brand", Ftyp("mif1", {"avif", "miaf"}), iftAVIF},
        {"MP4 video", Ftyp("isom", {"isom", "mp41"}), iftVideo},
        {"WebP", Padded("RIFF\x10\0\0\0WEBPVP8 ", 16), iftWEBP},
        {"JPEG XL code stream", [] { auto b = Bytes({0xFF, 0x0A, 0xFA}); b.resize(40); return b; }(), iftJXL},
        {"JPEG XL container", [] { auto b = Bytes({0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}); b.resize(40); return b; }(), iftJXL},
        {"SVG with a declaration", Text("<?xml version=\"1.0\"?>\n<!-- drawn -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), iftSVG},
        {"Matroska", [] { auto b = Bytes({0x1A, 0x45, 0xDF, 0xA3}); b.resize(40); return b; }(), iftVideo},
        {"AVI stays AVI", Padded("RIFF\x10\0\0\0AVI LIST", 16), iftAVI},
        {"XML that is no drawing", Text("<?xml version=\"1.0\"?><html/>"), iftUnknown},
        {"an ftyp of no known brand", Ftyp("zzzz", {"yyyy"}), iftUnknown},
    };
    for (const Case& c : cases) {
        TMemoryStream s(c.bytes);
        EXPECT_EQ(FindStreamFormat(s), c.want) << c.name;
    }
    // Known by name too, and refused with the reason that this build has no reader.
    EXPECT_EQ(FindFormatByExtension("heic")->FileType, iftHEIF);
    EXPECT_FALSE(HasBuiltinReader(iftWEBP));
    EXPECT_EQ(FileTypeName(iftAVIF), "AVIF");
    EXPECT_EQ(FileTypeName(iftAVI), "AVI");
}

// A format's own group is made with its defaults on first use, emptied of what a load found by
// ResetInfo (options stay), copied whole with the record and back to defaults with SetDefaultParams.
TEST(TImgIOParams, FormatGroupsFollowTheRecord) {
    TImgIOParams p;
    EXPECT_FALSE(p.Group<TTgaParams>().TgaRle);
    p.Group<TTgaParams>().TgaRle = true;
    p.Group<TTgaParams>().TgaJobName = "job";
    TImgIOParams copy = p;
    copy.Group<TTgaParams>().TgaJobName = "other";
    EXPECT_EQ(p.Group<TTgaParams>().TgaJobName, "job");
    EXPECT_TRUE(copy.Group<TTgaParams>().TgaRle);
    p.ResetInfo();
    EXPECT_TRUE(p.Group<TTgaParams>().TgaRle);
    EXPECT_EQ(p.Group<TTgaParams>().TgaJobName, "");
    p.SetDefaultParams();
    EXPECT_FALSE(p.Group<TTgaParams>().TgaRle);
}

}  // namespace
}  // namespace tvx
