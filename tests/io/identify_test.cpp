// Identification by content (FindStreamFormat, FindFileFormat) and the loaders built on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "codec_harness.h"
#include "io/identify.h"
#include "io/img_io.h"
#include "io_test_helpers.h"

namespace tvx {
namespace {

using test::Put16;
using test::Put32;
using test::ReadAll;
using test::ScratchDir;
using test::WriteAll;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// The string's terminating zero is not included.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Only grows: a vector already at least `size` long comes back unchanged.
Bytes Padded(Bytes b, size_t size, uint8_t fill = 0) {
    b.resize(std::max(b.size(), size), fill);
    return b;
}
// at() throws if `at` lies outside the vector, so a patch cannot silently extend it.
Bytes Patched(Bytes b, size_t at, uint8_t v) {
    b.at(at) = v;
    return b;
}
// Big-endian counterparts of Put16 and Put32, which the builders below use where little-endian is
// wanted.
void PutBE16(Bytes& v, uint32_t x) { v.insert(v.end(), {uint8_t(x >> 8), uint8_t(x)}); }
void PutBE32(Bytes& v, uint32_t x) { v.insert(v.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}); }

// A TIFF header and one directory of single-valued entries (a SHORT's value in the first two bytes of
// its field), the directory at ifdAt; the file is padded to at least `size` bytes. The header test does
// not look at the magic number: the cases it must refuse carry 0 there, so that no format's own test of
// the first bytes takes them either.
struct Tag {
    // tag and type use TIFF's numbering, for example type 3 for SHORT and 1 for BYTE.
    uint16_t tag, type;
    uint32_t count, value;
};
Bytes Tiff(bool little, std::vector<Tag> tags, uint32_t ifdAt = 8, size_t size = 0, uint16_t magic = 42) {
    auto p16 = [&](Bytes& v, uint32_t x) { little ? Put16(v, x) : PutBE16(v, x); };
    auto p32 = [&](Bytes& v, uint32_t x) { little ? Put32(v, x) : PutBE32(v, x); };
    Bytes f = little ? Text("II") : Text("MM");
    p16(f, magic);
    p32(f, ifdAt);
    // Pads with zeros up to the directory; with ifdAt 300000 the directory starts 300000 bytes in.
    // An ifdAt below 8 would cut into the header.
    f.resize(ifdAt, 0);
    p16(f, uint32_t(tags.size()));
    for (const Tag& t : tags) {
        p16(f, t.tag);
        p16(f, t.type);
        p32(f, t.count);
        // A single SHORT sits in the first two bytes of the four-byte value field, the rest zero.
        if (t.type == 3 && t.count == 1) {
            p16(f, t.value);
            p16(f, 0);
        } else if (t.type == 1) {
            // BYTE values are stored in file order whatever the byte order, so the DNG case's
            // 0x00000401 becomes the bytes 1, 4, 0, 0.
            Put32(f, t.value);  // bytes in order
        } else {
            p32(f, t.value);
        }
    }
    // A next-directory offset of zero ends the chain after this one directory.
    p32(f, 0);
    return Padded(f, size);
}
// Width 640 (tag 256), height 480 (tag 257) and photometric interpretation 2 (tag 262), each a
// single SHORT.
const std::vector<Tag> kPlainTiff = {{256, 3, 1, 640}, {257, 3, 1, 480}, {262, 3, 1, 2}};

// An icon directory of one entry (type 1 icon, 2 cursor) whose data lies at `offset`.
Bytes IconDir(uint16_t type, uint32_t offset = 22, uint8_t reserved = 0) {
    // The header is 6 bytes and the one entry 16, so the directory ends at byte 22; the default
    // offset puts the data right after it and 21 overlaps it.
    Bytes f;
    Put16(f, 0);
    Put16(f, type);
    Put16(f, 1);
    // Width 16, height 16, colour count 0 and the entry's reserved byte.
    f.insert(f.end(), {16, 16, 0, reserved});
    Put16(f, 1);
    Put16(f, 32);
    // 40 bytes of image data are declared; padding to 62 = 22 + 40 makes them fit.
    Put32(f, 40);
    Put32(f, offset);
    return Padded(f, 62);
}

Bytes Tga(uint8_t type, uint8_t depth, uint16_t width = 4) {
    // Width goes at bytes 12 and 13 little-endian, height 3 at byte 14, and the pixel depth at
    // byte 16.
    Bytes f(18, 0);
    f[2] = type;
    f[12] = uint8_t(width), f[13] = uint8_t(width >> 8);
    f[14] = 3;
    f[16] = depth;
    // 48 data bytes cover 4 x 3 pixels at 32 bits, the largest depth used here.
    return Padded(f, 18 + 48);
}

Bytes Psd(uint16_t channels, uint16_t depth, uint16_t mode) {
    // Signature and version 1, then six reserved bytes up to offset 12, channels, height 2, width
    // 2, depth and colour mode.
    Bytes f = Text("8BPS");
    PutBE16(f, 1);
    f.resize(12, 0);
    PutBE16(f, channels);
    PutBE32(f, 2);
    PutBE32(f, 2);
    PutBE16(f, depth);
    PutBE16(f, mode);
    return Padded(f, 40);
}

Bytes Wmf(bool placeable) {
    Bytes f;
    if (placeable) {
        // The placeable key is followed by zeros to the end of its 22-byte header, before the
        // ordinary header begins.
        Put32(f, 0x9AC6CDD7);
        f.resize(22, 0);
    }
    // File type 1, header size 9 in 16-bit words, and version 0x300.
    Put16(f, 1);
    Put16(f, 9);
    Put16(f, 0x300);
    f.resize(f.size() + 10, 0);  // file size, object count, largest record
    // A parameter count of zero ends the 18-byte header.
    Put16(f, 0);
    return Padded(f, f.size() + 16);
}

Bytes Dcx(uint32_t pageOffset, size_t size) {
    Bytes f;
    // The signature, the offset of the first page, then a zero offset ending the page list.
    Put32(f, 0x3ADE68B1);
    Put32(f, pageOffset);
    Put32(f, 0);
    return Padded(f, size);
}

Bytes WithJpegStartAt(size_t at) {
    // Spaces up to `at`, then the start-of-image marker followed by an APP0 marker.
    Bytes f(at, 0x20);
    f.insert(f.end(), {0xFF, 0xD8, 0xFF, 0xE0});
    return Padded(f, at + 64);
}

IOFileType Identify(const Bytes& b) {
    // The stream starts at position 0.
    TMemoryStream s(b);
    return FindStreamFormat(s);
}

// A small image written by one of our writers.
Bytes Encoded(IOFileType type, int w = 5, int h = 3) {
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    img.Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.SetRGB(x, y, TRGB{uint8_t(x * 40), uint8_t(y * 70), 90});
    return test::SaveBytes(io, type);
}

struct Case {
    const char* what;
    Bytes bytes;
    IOFileType want;
    // What it is with 13 bytes in front of it, when that differs: the sizes the rows compare are the
    // whole stream's.
    std::optional<IOFileType> behind = std::nullopt;
};

// The number leading each name groups the rows of one test.
std::vector<Case> EveryTest() {
    // The first four bytes of the PNG signature, padded below to 9.
    const Bytes png4 = {137, 80, 78, 71};
    // A complete JPEG 2000 signature box: its length 12, the box type, then the fixed content.
    const Bytes jp2 = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    Bytes emf;
    Put32(emf, 1);
    // Record type 1 at offset 0 and the " EMF" signature at offset 40.
    emf = Cat(Padded(emf, 40), Text(" EMF"));
    // The four bytes after "RIFF" stand for the size field and are not zero.
    Bytes riff = Cat(Cat(Text("RIFF"), {1, 2, 3, 4}), Text("AVI LIST"));
    return {
        {"1 stream header JFIF", Padded(Text("JFIF"), 13), iftJPEG},
        {"1 JFIF needs 13 bytes", Padded(Text("JFIF"), 12), iftUnknown, iftJPEG},
        {"2 GIF", Padded(Text("GIF87a"), 14), iftGIF},
        {"3 stream header PCX2", Padded(Text("PCX2"), 13), iftPCX},
        {"4 stream header PCX", Padded(Text("PCX"), 5), iftPCX},
        {"5 BM", Padded(Text("BM"), 15), iftBMP},
        {"6 PCX by its first two bytes", Padded({0x0A, 5, 1, 8}, 129), iftPCX},
        {"6 PCX version above 5", Padded({0x0A, 6, 1, 8}, 129), iftUnknown},
        {"6 PCX needs 129 bytes", Padded({0x0A, 5, 1, 8}, 128), iftUnknown, iftPCX},
        {"7 stream header TIFF", Padded(Text("TIFF"), 13), iftTIFF},
        {"8 TIFF little-endian", Tiff(true, kPlainTiff), iftTIFF},
        {"8 TIFF big-endian", Tiff(false, kPlainTiff), iftTIFF},
        {"8 TIFF directory at the far end", Tiff(true, kPlainTiff, 300000), iftTIFF},
        {"8 TIFF without a height", Tiff(true, {{256, 3, 1, 640}}, 8, 0, 0), iftUnknown},
        {"8 TIFF directory past the end", Patched(Tiff(true, kPlainTiff, 8, 0, 0), 5, 0x10), iftUnknown},
        {"8 big-endian with 0xBA at byte 8", Patched(Tiff(false, kPlainTiff, 8, 0, 0), 8, 0xBA), iftUnknown},
        {"9 PNG", Padded(png4, 9), iftPNG},
        {"10 icon", IconDir(1), iftICO},
        {"11 cursor", IconDir(2), iftCUR},
        {"10 icon data inside its directory", IconDir(1, 21), iftUnknown},
        {"10 icon entry with reserved byte set", IconDir(1, 22, 1), iftUnknown},
        {"12 TGA", Tga(2, 24), iftTGA},
        {"12 TGA of depth 15", Tga(2, 15), iftUnknown},
        {"12 TGA of width 0", Tga(10, 32, 0), iftUnknown},
        {"13 portable anymap", Text("P6\n# made by hand\n# two comments\n3 2\n255\n......"), iftPXM},
        {"13 anymap P7 without its fields", Text("P7\n3 2\n255\n"), iftUnknown},
        {"13 arbitrary map P7", Text("P7\n# alpha\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nENDHDR\n"), iftPXM},
        {"13 anymap of width 0", Text("P5 0 2 255 ......."), iftUnknown},
        // The row takes P1 to P6; the arbitrary map is ours, asked after the classic rows.
        {"13 P7 after the JPEG start", Cat(Text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n"), {0xFF, 0xD8, 0xFF}), iftJPEG},
        {"13 P6 before the JPEG start", Cat(Text("P6\n1 1\n255\n"), {0xFF, 0xD8, 0xFF}), iftPXM},
        {"14 JPEG at offset 0", WithJpegStartAt(0), iftJPEG},
        {"14 JPEG at offset 50", WithJpegStartAt(50), iftJPEG},
        {"14 JPEG at offset 99", WithJpegStartAt(99), iftJPEG},
        {"14 JPEG at offset 100", WithJpegStartAt(100), iftUnknown},
        {"15 JPEG 2000 file", Padded(jp2, 40), iftJP2},
        {"16 JPEG 2000 code stream", Padded({0xFF, 0x4F, 0xFF, 0x51}, 40), iftJ2K},
        {"17 AVI", Padded(riff, 40), iftAVI},
        {"18 DCX", Dcx(4100, 5000), iftDCX},
        {"18 DCX page past the end", Dcx(6000, 5000), iftUnknown},
        {"19 metafile", Wmf(false), iftWMF},
        {"19 placeable metafile", Wmf(true), iftWMF},
        {"20 enhanced metafile", Padded(emf, 88), iftEMF},
        {"21 Photoshop", Psd(3, 8, 3), iftPSD},
        {"21 Photoshop with 25 channels", Psd(25, 8, 3), iftUnknown},
        {"22 the PNG reader's own test (8 bytes)", {137, 'P', 'N', 'G', 13, 10, 26, 10}, iftPNG},
        {"23 DNG", Tiff(true, {{256, 3, 1, 256}, {257, 3, 1, 171}, {50706, 1, 4, 0x00000401}}), iftRAW},
        {"23 TIFF-based RAW by photometric", Tiff(false, {{256, 3, 1, 4000}, {257, 3, 1, 3000}, {262, 3, 1, 32803}}),
         iftRAW},
        {"23 TIFF-based RAW with a small preview", Tiff(true, {{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 900}, {37398, 1, 4, 1}}),
         iftRAW},
        {"8 EXIF-tagged TIFF of ordinary size", Tiff(true, {{256, 3, 1, 1600}, {257, 3, 1, 1200}, {330, 4, 1, 900}, {37398, 1, 4, 1}}),
         iftTIFF},
        {"23 RAW of its own signature", Padded(Text("FUJIFILMCCD-RAW 0201"), 100), iftRAW},
        {"nothing", Padded(Text("hello, world"), 300, ' '), iftUnknown},
    };
}

// Each row's bytes start at stream position 0.
TEST(FindStreamFormat, EachTestWithAMinimalHeader) {
    for (const Case& c : EveryTest()) EXPECT_EQ(Identify(c.bytes), c.want) << c.what;
}

// The tests read from the stream's position and put it back; what lies before it plays no part.
TEST(FindStreamFormat, JudgesFromThePositionAndRestoresIt) {
    for (const Case& c : EveryTest()) {
        // "GIF89a and BM" is exactly 13 bytes and begins with GIF's signature and holds "BM", so
        // any test reading from the stream's start instead of its position would be misled.
        Bytes behind = Cat(Text("GIF89a and BM"), c.bytes);
        TMemoryStream s(behind);
        s.Seek(13);
        // A row that fails only on stream size, such as the 12-byte JFIF, passes here because 13 +
        // 12 = 25 bytes are now present.
        EXPECT_EQ(FindStreamFormat(s), c.behind.value_or(c.want)) << c.what;
        EXPECT_EQ(s.Position(), 13) << c.what;
    }
}

TEST(FindStreamFormat, RealFilesOfTheBuildsWriters) {
    EXPECT_EQ(Identify(Encoded(iftBMP)), iftBMP);
    EXPECT_EQ(Identify(Encoded(iftGIF)), iftGIF);
    EXPECT_EQ(Identify(Encoded(iftJPEG)), iftJPEG);
    EXPECT_EQ(Identify(Encoded(iftPNG)), iftPNG);
}

TEST(FindStreamFormat, ShortEmptyAndFailingStreamsGiveNothing) {
    // Each buffer ends before its format's test has enough bytes: a lone 'B', a TIFF header with
    // no room for its directory, two JPEG bytes, an anymap header without its height.
    for (const Bytes& b : {Bytes{}, Bytes{'B'}, Bytes{'I', 'I', 0, 0, 8, 0, 0}, Bytes{0xFF, 0xD8}, Text("P6 3")}) {
        TMemoryStream s(b);
        EXPECT_EQ(FindStreamFormat(s), iftUnknown) << b.size();
        EXPECT_EQ(s.Position(), 0);
    }
    TMemoryStream atEnd(Encoded(iftPNG));
    // With no bytes left to read, the answer is unknown and the position stays at the end.
    atEnd.Seek(atEnd.Size());
    EXPECT_EQ(FindStreamFormat(atEnd), iftUnknown);
    EXPECT_EQ(atEnd.Position(), atEnd.Size());

    struct Failing : TMemoryStream {
        using TMemoryStream::TMemoryStream;
        // Every read throws; the search must turn that into iftUnknown and still restore the
        // position it was entered at.
        int64_t Read(void*, int64_t) override { throw std::runtime_error("device gone"); }
    };
    Failing f(Encoded(iftPNG));
    f.Seek(3);
    EXPECT_EQ(FindStreamFormat(f), iftUnknown);
    EXPECT_EQ(f.Position(), 3);
}

// An external format's try function comes after every fixed test, at the remembered position, and the
// position is put back whatever it did.
TEST(FindStreamFormat, AsksExternalFormatsAtTheRememberedPosition) {
    // Type 23 is registered only for this test; the try function compares against the same number
    // to check it is called with its own type.
    constexpr IOFileType kXyz = IOFileType(23);
    FileFormatInfo info;
    info.FileType = kXyz;
    info.FullName = "Test format";
    info.Extensions = "XYZ";
    info.InternalFormat = false;
    info.TryFunction = [](TStream& s, IOFileType t) {
        char magic[4] = {};
        const bool ok = s.Read(magic, 4) == 4 && std::memcmp(magic, "XYZ!", 4) == 0 && t == IOFileType(23);
        // Seeks to the end on purpose, so the position check below shows that the search restores
        // it.
        s.Seek(s.Size());
        return ok;
    };
    RegisterFileFormat(info);
    // Unregisters at scope exit, so the external format cannot leak into other tests even when an
    // assertion returns early.
    struct Unregister {
        ~Unregister() { UnregisterFileFormat(IOFileType(23)); }
    } unregister;

    // "XYZ!" starts 4 bytes in and the stream is entered at 4, so the try function only matches if
    // it reads from there.
    Bytes b = Cat(Text("...."), Padded(Text("XYZ!"), 40));
    TMemoryStream s(b);
    s.Seek(4);
    EXPECT_EQ(FindStreamFormat(s), kXyz);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(Identify(Padded(Text("XYZ?"), 40)), iftUnknown);
    EXPECT_EQ(Identify(Padded(Text("GIF89a"), 40)), iftGIF);  // fixed tests first

    // By name, an external format wins over the content.
    ScratchDir dir;
    WriteAll(dir / "a.xyz", Encoded(iftPNG));
    // With verification on, the registered extension takes the file even though its bytes are a
    // PNG.
    EXPECT_EQ(FindFileFormat(dir / "a.xyz", true), kXyz);
}

TEST(FindFileFormat, CombinesTheContentWithTheExtension) {
    ScratchDir dir;
    const Bytes png = Encoded(iftPNG);
    const Bytes icon = IconDir(1);
    WriteAll(dir / "a.png", png);
    WriteAll(dir / "a.gif", png);
    WriteAll(dir / "a", png);
    WriteAll(dir / "a.unknown", png);
    WriteAll(dir / "icon.cur", icon);
    WriteAll(dir / "icon.ICO", icon);
    // Plain TIFF content under a ".nef" name, which the rows expect to be reported as RAW.
    WriteAll(dir / "camera.nef", Tiff(true, kPlainTiff));
    WriteAll(dir / "scan.tif", Tiff(true, kPlainTiff));
    WriteAll(dir / "empty.png", {});
    fs::create_directory(dir / "folder.png");
    // The FIFO has no writer; the row below expects iftUnknown without the call blocking.
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    struct Row {
        const char* name;
        IOFileType plain, verified;
    };
    const Row rows[] = {
        {"a.png", iftPNG, iftPNG},
        {"a.gif", iftPNG, iftUnknown},        // contradicted by the content
        {"a", iftPNG, iftUnknown},            // no extension to confirm it
        {"a.unknown", iftPNG, iftUnknown},
        {"icon.cur", iftICO, iftCUR},         // an icon directory takes the extension's kind
        {"icon.ICO", iftICO, iftICO},
        {"camera.nef", iftRAW, iftRAW},       // a TIFF named as camera RAW
        {"scan.tif", iftTIFF, iftTIFF},
        {"empty.png", iftUnknown, iftUnknown},
        {"folder.png", iftUnknown, iftUnknown},
        {"fifo.png", iftUnknown, iftUnknown},  // not opened: no writer would ever come
        {"missing.png", iftUnknown, iftUnknown},
    };
    for (const Row& r : rows) {
        // Without verification the content decides; with it the extension must agree, or the
        // result is unknown.
        EXPECT_EQ(FindFileFormat(dir / r.name, false), r.plain) << r.name;
        EXPECT_EQ(FindFileFormat(dir / r.name, true), r.verified) << r.name;
    }
}

// A JPEG named ".bmp": routing by name sends it to the BMP reader, loading by content reads it.
TEST(LoadFromFileAuto, ReadsByContentAndFallsBackToTheName) {
    ScratchDir dir;
    WriteAll(dir / "photo.bmp", Encoded(iftJPEG, 9, 7));
    // Routing by the ".bmp" name sends JPEG bytes to the BMP reader, which aborts.
    test::Loaded byName = test::LoadFile(dir / "photo.bmp", [](TImgIOParams&) {});
    EXPECT_TRUE(byName.io->Aborting);

    TImgIO io;
    io.LoadFromFileAuto(dir / "photo.bmp");
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.FileType, iftJPEG);
    EXPECT_EQ(io.Params.FileName, dir / "photo.bmp");
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 9);
    EXPECT_EQ(io.AttachedImgBitmap()->Height(), 7);

    // Unknown content goes by the name, and its reader says what is wrong.
    WriteAll(dir / "junk.bmp", Padded(Text("no image"), 64, '.'));
    io.LoadFromFileAuto(dir / "junk.bmp");
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("BMP"), std::string::npos) << io.AbortReason;
}

// A JPEG-compressed TIFF cut before its directory (written last) is found by its content as the JPEG
// of its first strip, and says so; whole, it is a TIFF.
TEST(LoadFromStream, ATiffCutBeforeItsDirectorySaysOnlyItsFirstStripWasFound) {
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    img.Allocate(48, 32, px24RGB);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) img.SetRGB(x, y, TRGB{uint8_t(x * 5), uint8_t(y * 7), 90});
    // Compression 7 is TIFF's JPEG compression, so the first strip holds a complete JPEG stream.
    io.Params.TiffCompression = 7;
    const Bytes whole = test::SaveBytes(io, iftTIFF);
    EXPECT_EQ(Identify(whole), iftTIFF);
    // Keeping half the file plus 40 bytes drops the directory, which the writer puts last, but
    // keeps the first strip's JPEG data.
    const Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2 + 40));
    TMemoryStream s(cut);
    TImgIO reader;
    reader.LoadFromStream(s);
    EXPECT_EQ(reader.Params.FileType, iftJPEG);
    EXPECT_NE(reader.DamageReason.find("TIFF file cut short before its directory: only its first strip was found"),
              std::string::npos)
        << reader.DamageReason;
    // A JPEG file of its own says nothing of the kind.
    TMemoryStream plain(Encoded(iftJPEG));
    // The same reader object is reused, so the empty DamageReason shows the earlier damage text is
    // cleared on a fresh load.
    reader.LoadFromStream(plain);
    EXPECT_EQ(reader.DamageReason, "");
}

TEST(LoadFromStream, TakesTheTypeFromTheContent) {
    // The JPEG start 50 bytes in, as a stream that came from elsewhere.
    const Bytes jpeg = Cat(Bytes(50, 0x20), Encoded(iftJPEG, 6, 4));
    TMemoryStream s(jpeg);
    TImgIO io;
    io.Params.FileName = "old name";
    io.LoadFromStream(s);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.FileType, iftJPEG);
    // A stream carries no name, so the old FileName is cleared.
    EXPECT_EQ(io.Params.FileName, "");
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 6);

    struct Row {
        Bytes bytes;
        const char* reason;
    };
    // The first row is content nothing recognises; the second is a JPEG 2000 signature that is
    // identified but whose load fails, and its reason must name the format.
    const Row rows[] = {{Padded(Text("no image"), 64), "no known image format"},
                        {Padded(Bytes{0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, 64), "JPEG2000"}};
    for (const Row& r : rows) {
        TMemoryStream t(r.bytes);
        io.Params.FileName = "old name";
        io.LoadFromStream(t);
        EXPECT_TRUE(io.Aborting);
        EXPECT_NE(io.AbortReason.find(r.reason), std::string::npos) << io.AbortReason;
        EXPECT_EQ(io.Params.FileName, "");
        EXPECT_EQ(io.AttachedImgBitmap()->Width(), 6);  // the container keeps its image
    }
}

TEST(ParamsFromStream, ReadsTheHeaderOnly) {
    TMemoryStream s(Encoded(iftPNG, 7, 5));
    TImgIO io;
    // Only the header is read: width and height are filled while the bitmap stays empty.
    io.ParamsFromStream(s);
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.FileType, iftPNG);
    EXPECT_EQ(io.Params.Width, 7);
    EXPECT_EQ(io.Params.Height, 5);
    EXPECT_TRUE(io.AttachedImgBitmap()->IsEmpty());

    TMemoryStream junk(Padded(Text("no image"), 64));
    io.ParamsFromStream(junk);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.Params.FileType, iftUnknown);
}

TEST(ParamsFromFile, TypeFromTheVerifiedContentAndNeverRaises) {
    ScratchDir dir;
    const Bytes png = Encoded(iftPNG, 7, 5);
    WriteAll(dir / "a.png", png);
    WriteAll(dir / "a.gif", png);
    WriteAll(dir / "a", png);
    TImgIO io;
    io.ParamsFromFile(dir / "a.png");
    EXPECT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.Params.FileType, iftPNG);
    EXPECT_EQ(io.Params.Width, 7);
    EXPECT_EQ(io.Params.FileName, dir / "a.png");

    struct Row {
        const char* name;
        const char* reason;
    };
    const Row rows[] = {{"a.gif", "\".gif\""}, {"a", "no extension"}, {"missing.png", "Cannot open file"}};
    for (const Row& r : rows) {
        // FileType is set to PNG first, so a reset to iftUnknown on failure is visible.
        io.Params.FileType = iftPNG;
        EXPECT_NO_THROW(io.ParamsFromFile(dir / r.name)) << r.name;
        EXPECT_TRUE(io.Aborting) << r.name;
        EXPECT_EQ(io.Params.FileType, iftUnknown) << r.name;
        EXPECT_NE(io.AbortReason.find(r.reason), std::string::npos) << io.AbortReason;
    }
}

// The fuzzer's seeds (fuzz/corpus/identify/): a seed named "<type>-..." is identified as that type, and
// every seed's header read returns with a reason for any refusal.
TEST(IdentifyCorpusReplay, EverySeedIdentifiesAndReadsItsHeader) {
    // Seeds are read from the source tree, located by TVX_SOURCE_DIR.
    const fs::path folder = fs::path(TVX_SOURCE_DIR) / "fuzz" / "corpus" / "identify";
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    int replayed = 0;
    for (const auto& seed : fs::directory_iterator(folder)) {
        if (!seed.is_regular_file()) continue;
        const std::string name = seed.path().filename().string();
        SCOPED_TRACE(name);
        TMemoryStream s(ReadAll(seed.path().string()));
        const IOFileType t = FindStreamFormat(s);
        EXPECT_EQ(s.Position(), 0);
        const size_t dash = name.find('-');
        // dash > 0 rules out a name starting with '-', for which all_of over an empty prefix would
        // be true and stoi would then throw.
        if (dash != std::string::npos && dash > 0 && std::all_of(name.begin(), name.begin() + long(dash), ::isdigit))
            EXPECT_EQ(int(t), std::stoi(name.substr(0, dash)));
        TImgIO io;
        // FindStreamFormat put the position back to 0, so the header read sees the whole seed.
        io.ParamsFromStream(s);
        // A refusal must come with a reason; a success must agree with the type identified above.
        if (io.Aborting) EXPECT_FALSE(io.AbortReason.empty());
        else EXPECT_EQ(io.Params.FileType, t);
        ++replayed;
    }
    // At least 23 regular files must have been replayed, so an emptied corpus folder fails here.
    EXPECT_GE(replayed, 23);
}

}  // namespace
}  // namespace tvx
