// The I/O component: registry, routing by extension, the failure model with its reasons, the
// per-format protocol, safe saving, DPI handling and attachment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "common/error.h"
#include "codec_harness.h"
#include "io/img_io.h"
#include "io_test_helpers.h"

namespace tvx {
namespace {

using test::BmpFields;
using test::LoadBytes;
using test::MakeBmp;
using test::ReadAll;
using test::ScratchDir;
using test::WriteAll;
namespace fs = std::filesystem;

// A 2 x 2 24-bit BMP: red, green on top; blue, white below.
std::vector<uint8_t> SmallBmp() {
    BmpFields b;
    b.width = 2;
    b.height = 2;
    // Pixels are stored blue, green, red, and the first row in the data is the bottom of the
    // picture. So 255,0,0 is blue and 255,255,255 is white. Two pixels of three bytes make six,
    // and two zero bytes pad each row to eight, a multiple of four.
    b.pixels = {255, 0, 0, 255, 255, 255, 0, 0,  // bottom row: blue, white + pad
                0, 0, 255, 0, 255, 0, 0, 0};     // top row: red, green + pad
    return MakeBmp(b);
}

// Returns the names of a folder's entries, sorted so that comparisons against an expected list do
// not depend on the order the directory iterator yields. The tests use it to show that no output
// or temporary file was left behind.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileFormatRegistry, HoldsEveryRecordInStartUpOrder) {
    // The first twenty records must appear in exactly this order, with these names. The registry
    // may hold more, so only a lower bound on its size is asserted, before any indexing.
    const std::vector<std::pair<IOFileType, std::string>> expected = {
        {iftTIFF, "TIFF Bitmap"}, {iftGIF, "CompuServe Bitmap"}, {iftJPEG, "JPEG Bitmap"}, {iftPCX, "PaintBrush"},
        {iftBMP, "Windows Bitmap"}, {iftICO, "Windows Icon"}, {iftCUR, "Windows Cursor"},
        {iftPNG, "Portable Network Graphics"}, {iftWMF, "Windows Metafile"}, {iftEMF, "Enhanced Windows Metafile"},
        {iftTGA, "Targa Bitmap"}, {iftPXM, "Portable Pixmap, GrayMap, BitMap"}, {iftWBMP, "Wireless Bitmap"},
        {iftJP2, "JPEG2000"}, {iftJ2K, "JPEG2000 Code Stream"}, {iftPS, "PostScript Level 2"},
        {iftPDF, "Adobe PDF"}, {iftDCX, "Multipage PCX"}, {iftRAW, "Camera RAW"}, {iftPSD, "Photoshop PSD"}};
    const auto& reg = FileFormatRegistry();
    ASSERT_GE(reg.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reg[i].FileType, expected[i].first) << i;
        EXPECT_EQ(reg[i].FullName, expected[i].second) << i;
        EXPECT_TRUE(reg[i].InternalFormat);
    }
    // The formats added since follow the classic twenty, with the codes from 25 on.
    for (size_t i = expected.size(); i < reg.size(); ++i) {
        // After the classic twenty, codes must run without gaps. The first added record follows a
        // classic code, so it must be exactly kFirstAddedFileType, and each later one must be the
        // previous code plus one.
        EXPECT_GE(reg[i].FileType, kFirstAddedFileType) << reg[i].FullName;
        EXPECT_EQ(reg[i].FileType, reg[i - 1].FileType < kFirstAddedFileType ? kFirstAddedFileType
                                                                           : IOFileType(reg[i - 1].FileType + 1));
    }
    // Only the codecs of this build have a direction; cursors are read, never written. A built-in format's
    // functions are its record's: the registry's view carries none of its own.
    const std::set<IOFileType> readers = {iftTIFF, iftGIF, iftJPEG, iftPCX, iftBMP, iftICO, iftCUR,
                                          iftPNG,  iftTGA, iftPXM,  iftWBMP, iftDCX, iftPSD};
    for (const auto& rec : reg) {
        // A record has a built-in reader only when its type is in the set above. It has a writer
        // on the same condition, except for cursors. No record carries reader, writer or try
        // functions of its own.
        const bool built = readers.count(rec.FileType) > 0;
        EXPECT_EQ(HasBuiltinReader(rec.FileType), built) << rec.FullName;
        EXPECT_EQ(HasBuiltinWriter(rec.FileType), built && rec.FileType != iftCUR) << rec.FullName;
        EXPECT_FALSE(rec.ReadFunction || rec.WriteFunction || rec.TryFunction) << rec.FullName;
    }
    // Only formats with a reader contribute, in registry order, in lower case and without dots. So
    // "nef" is absent even though lookup maps it to Camera RAW, and PDF and metafile extensions
    // are absent too.
    EXPECT_EQ(ReadableExtensions(),
              (std::vector<std::string>{"tif", "tiff", "fax", "g3n", "g3f", "xif", "gif", "jpg", "jpeg", "jpe",
                                        "jif", "pcx", "bmp", "dib", "rle", "ico", "cur", "png", "tga", "targa",
                                        "vda", "icb", "vst", "pix", "pxm", "ppm", "pgm", "pbm", "wbmp", "dcx",
                                        "psd"}));
}

TEST(FileFormatRegistry, ExtensionLookupIgnoresCaseAndOneDot) {
    // One leading dot and any mix of case reach the same record.
    for (const char* e : {"jpg", ".JPG", "Jpe", "jif"}) EXPECT_EQ(FindFormatByExtension(e)->FileType, iftJPEG) << e;
    EXPECT_EQ(FindFormatByExtension("nef")->FileType, iftRAW);
    EXPECT_EQ(FindFormatByExtension("pix")->FileType, iftTGA);
    // Load lookup and save lookup are separate tables: "win" has a save type but no load record.
    EXPECT_EQ(FindFormatByExtension("win"), nullptr);  // saves as TGA, does not load
    EXPECT_EQ(SaveTypeOfExtension(".win"), iftTGA);
    EXPECT_EQ(FindFormatByExtension("jp"), nullptr);  // no prefix matches
    EXPECT_EQ(FindFormatByExtension(""), nullptr);
    // Only the last extension counts, returned in lower case with its dot. A dot in a folder name
    // is not taken as an extension when the file name itself has none.
    EXPECT_EQ(FileExtensionOf("/a.b/photo.jpeg.BAK"), ".bak");
    EXPECT_EQ(FileExtensionOf("/a.b/photo"), "");
}

TEST(TImgIORouting, ExtensionCaseDoesNotChangeTheRoute) {
    ScratchDir dir;
    // Each name differs only in extension case or alias, and each must reach the BMP reader and
    // writer.
    for (const char* name : {"photo.bmp", "photo2.BMP", "photo3.Dib", "photo4.RLE"}) {
        WriteAll(dir / name, SmallBmp());
        TImgIO io;
        io.LoadFromFile(dir / name);
        EXPECT_FALSE(io.Aborting) << name << ": " << io.AbortReason;
        EXPECT_EQ(io.Params.FileType, iftBMP);
        // FileName keeps the path exactly as it was given, case included.
        EXPECT_EQ(io.Params.FileName, dir / name);
        ASSERT_EQ(io.AttachedImgBitmap()->Width(), 2);
        // Pixel (0, 0) is the top-left one and must be red, so the reader has turned the bottom-up
        // rows the right way round.
        EXPECT_EQ(test::ColorAt(*io.AttachedImgBitmap(), 0, 0), (test::RGBv{255, 0, 0}));
        io.SaveToFile(dir / (std::string("out_") + name));
        EXPECT_FALSE(io.Aborting) << io.AbortReason;
        auto saved = ReadAll(dir / (std::string("out_") + name));
        ASSERT_GE(saved.size(), 2u);
        // The saved file starts with the BMP signature, so the writer was chosen from the output
        // extension.
        EXPECT_EQ(saved[0], 'B');
    }
    // A format without a codec in this build answers the same way whatever the case.
    TImgIO a, b;
    // No such file exists in the folder, yet the reason is "no reader" rather than a failure to
    // open. Routing refuses before the file is opened.
    a.LoadFromFile(dir / "photo.JP2");
    b.LoadFromFile(dir / "photo.jp2");
    EXPECT_TRUE(a.Aborting);
    EXPECT_EQ(a.AbortReason, "no reader for \"JPEG2000\" files in this build");
    EXPECT_EQ(a.AbortReason, b.AbortReason);
}

// A refusal case. `finishes` says whether OnFinishWork must fire exactly once for it.
struct RefusalCase {
    const char* what;
    bool save;
    std::string name;
    std::string reason;
    bool finishes;
};

TEST(TImgIORouting, RefusalsSetAbortingWithAReasonAndCreateNoFile) {
    ScratchDir dir;
    // Refused loads still fire OnFinishWork once, and refused saves never do. Every case must set
    // Aborting with exactly the listed reason.
    const std::vector<RefusalCase> cases = {
        {"double extension", false, "photo.jpeg.bak", "unknown file extension \".bak\"", true},
        {"no extension", false, "photo", "the file name has no extension", true},
        {"empty name", false, "", "no file name given", true},
        {"video", false, "clip.AVI", "video frames (\".avi\") cannot be read in this build", true},
        {"write-only format", false, "doc.pdf", "\"Adobe PDF\" files cannot be read", true},
        {"cursor", true, "x.cur", "\"Windows Cursor\" files cannot be written", false},
        {"metafile", true, "x.wmf", "\"Windows Metafile\" files cannot be written", false},
        {"camera raw", true, "x.NEF", "\"Camera RAW\" files cannot be written", false},
        {"unknown", true, "x.xyz", "unknown file extension \".xyz\"", false},
        {"no writer in this build", true, "x.jp2", "no writer for \"JPEG2000\" files in this build", false},
        {"PostScript", true, "x.eps", "no writer for \"PostScript Level 2\" files in this build", false},
    };
    for (const auto& c : cases) {
        TImgIO io;
        int finished = 0;
        io.OnFinishWork = [&](TImgIO*) { ++finished; };
        // An empty name, or one starting with "http", is passed as it stands. Any other name is
        // placed inside the scratch folder.
        const std::string name = c.name.empty() || c.name.rfind("http", 0) == 0 ? c.name : dir / c.name;
        if (c.save) {
            // Saves get a 2 x 2 image, so the container is not empty when the save is refused.
            test::FillRGB(*io.AttachedImgBitmap(), 2, 2, [](int, int) { return test::Rgb(1, 2, 3); });
            io.SaveToFile(name);
        } else {
            io.LoadFromFile(name);
        }
        EXPECT_TRUE(io.Aborting) << c.what;
        EXPECT_EQ(io.AbortReason, c.reason) << c.what;
        EXPECT_EQ(finished, c.finishes ? 1 : 0) << c.what;
    }
    // None of the refused loads or saves may have created a file.
    EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(TImgIORouting, EmptyNameOnSaveDoesNothing) {
    // Unlike a load with an empty name, which is refused with a reason, a save with an empty name
    // is a no-op. Aborting stays clear and OnFinishWork never fires.
    TImgIO io;
    int finished = 0;
    io.OnFinishWork = [&](TImgIO*) { ++finished; };
    io.SaveToFile("");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(finished, 0);
}

TEST(TImgIORouting, UnknownExtensionLeavesContainerAndParams) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 3, 1, [](int, int) { return test::Rgb(9, 9, 9); });
    io.Params.BitsPerSample = 4;
    // The unknown extension is refused before any reading. The 3 x 1 image and BitsPerSample 4 set
    // above must both survive.
    io.LoadFromFile("photo.jpeg.bak");
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 3);
    EXPECT_EQ(io.Params.BitsPerSample, 4);
}

TEST(TImgIOErrors, MissingFileRaisesCannotOpen) {
    ScratchDir dir;
    TImgIO io;
    const std::string name = dir / "missing.bmp";
    // A file that cannot be opened raises EFileError with the system's reason instead of only
    // setting Aborting. Aborting is still set after the throw.
    try {
        io.LoadFromFile(name);
        FAIL() << "no exception";
    } catch (const EFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + name + "\". No such file or directory");
    }
    EXPECT_TRUE(io.Aborting);
    // A folder is not a file either.
    fs::create_directory(dir / "folder.bmp");
    // A folder named like a bitmap fails to open the same way.
    EXPECT_THROW(io.LoadFromFile(dir / "folder.bmp"), EFileError);
}

TEST(TImgIOErrors, SaveIntoMissingFolderRaisesCannotCreateAndStaysAborting) {
    ScratchDir dir;
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 2, 2, [](int, int) { return test::Rgb(1, 2, 3); });
    // The folders in the path do not exist. The save must throw, keep Aborting with the same text,
    // and create nothing, not even the folders.
    const std::string name = dir / "no/such/folder/out.bmp";
    try {
        io.SaveToFile(name);
        FAIL() << "no exception";
    } catch (const EFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + name + "\". No such file or directory");
    }
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("Cannot create file"), std::string::npos);
    EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(TImgIOErrors, JpegNamedBmpGoesToTheBmpReaderAndKeepsThePreviousImage) {
    ScratchDir dir;
    // These bytes begin like a JPEG file. The extension alone picks the BMP reader, which rejects
    // them on the signature.
    WriteAll(dir / "photo.bmp", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    TImgIO io;
    TImgBitmap& img = *io.AttachedImgBitmap();
    test::FillRGB(img, 4, 3, [](int, int) { return test::Rgb(7, 8, 9); });
    img.AlphaChannel();
    io.LoadFromFile(dir / "photo.bmp");
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "not a BMP file (signature is not \"BM\")");
    // The failed load leaves the earlier 4 x 3 image and its pixels untouched.
    EXPECT_EQ(img.Width(), 4);
    EXPECT_EQ(test::ColorAt(img, 3, 2), (test::RGBv{7, 8, 9}));
    EXPECT_FALSE(img.HasAlphaChannel());
    // FileType is recorded even though the reader failed.
    EXPECT_EQ(io.Params.FileType, iftBMP);  // set whenever the reader ran
}

TEST(TImgIOErrors, OversizedImageNamesTheLimit) {
    BmpFields b;
    b.width = 70000;
    b.height = 70000;
    TImgIO io;
    // 70000 x 70000 is 4,900,000,000 pixels, above the default limit, so the load is refused and
    // the container stays empty.
    LoadBytes(io, iftBMP, MakeBmp(b));
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "image of 70000 x 70000 pixels is above the limit of 1000000000 pixels");
    EXPECT_TRUE(io.AttachedImgBitmap()->IsEmpty());
    // The limit is a setting.
    const int64_t old = MaxImagePixels();
    // With a limit of 3, even the 2 x 2 picture (4 pixels) is refused.
    SetMaxImagePixels(3);
    LoadBytes(io, iftBMP, SmallBmp());
    EXPECT_EQ(io.AbortReason, "image of 2 x 2 pixels is above the limit of 3 pixels");
    // The limit is a process-wide setting, so it is restored for later tests. EXPECT failures do
    // not return early, so this line always runs.
    SetMaxImagePixels(old);
}

// A stream whose reads fail the way a device error surfaces through a library.
class ThrowingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    int64_t Read(void* buf, int64_t n) override {
        // Reads fail once the position reaches 14, the end of the BMP file header, so reading the
        // info header throws.
        if (Position() >= 14) throw std::runtime_error("device gone");
        return TMemoryStream::Read(buf, n);
    }
};

TEST(TImgIOProtocol, ReaderExceptionPassesAfterFinishWork) {
    ThrowingStream s(SmallBmp());
    TImgIO io;
    std::vector<int> progress;
    int finished = 0;
    io.OnProgress = [&](TImgIO*, int p) { progress.push_back(p); };
    io.OnFinishWork = [&](TImgIO*) { ++finished; };
    // The reader's exception leaves the call unchanged. Before it does, OnFinishWork fires once
    // and progress reaches 100.
    EXPECT_THROW(io.LoadFromStreamBMP(s), std::runtime_error);
    EXPECT_EQ(finished, 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
}

TEST(TImgIOProtocol, ProgressRisesToOneHundredAndFinishesOnce) {
    BmpFields b;
    b.width = 1;
    b.height = 4;
    // One pixel per row is three bytes plus one pad byte. Four rows make the sixteen bytes.
    b.pixels.assign(16, 0);
    TImgIO io;
    std::vector<int> progress;
    int finished = 0;
    io.OnProgress = [&](TImgIO* sender, int p) {
        EXPECT_EQ(sender, &io);
        progress.push_back(p);
    };
    io.OnFinishWork = [&](TImgIO*) { ++finished; };
    LoadBytes(io, iftBMP, MakeBmp(b));
    // The four rows give one report each at 25 % steps, after a first report of 0.
    EXPECT_EQ(progress, (std::vector<int>{0, 25, 50, 75, 100}));
    EXPECT_EQ(finished, 1);
    // Loading from a stream leaves FileName empty even when a file load set it earlier.
    EXPECT_EQ(io.Params.FileName, "");  // stream loads clear it
}

TEST(TImgIOProtocol, CheckDpiReplacesMissingResolution) {
    struct Case {
        int32_t xres, yres;
        int dpiX, dpiY;
    } cases[] = {
        {0, 0, 300, 300},        // not stated
        {39, 3937, 300, 100},    // rounds to 1 dpi, below 2
        {2835, 11811, 72, 300},  // 72 and 300 dpi
        {-100, 118, 300, 3},
    };
    // BMP resolutions are pixels per metre. Rounded to dpi, 39 gives 1 and 3937 gives 100; 2835
    // gives 72 and 11811 gives 300; 118 gives 3. Values of 0, below 2 dpi, or negative are
    // replaced with 300, while 3 dpi is kept.
    for (const auto& c : cases) {
        BmpFields b;
        b.xres = c.xres;
        b.yres = c.yres;
        b.pixels = {0, 0, 0, 0};
        TImgIO io;
        LoadBytes(io, iftBMP, MakeBmp(b));
        EXPECT_EQ(io.Params.DpiX, c.dpiX) << c.xres;
        EXPECT_EQ(io.Params.DpiY, c.dpiY) << c.yres;
    }
}

TEST(TImgIOProtocol, AutoAdjustDpiMakesPixelsSquare) {
    // 4 x 2 image at 100 x 200 dpi: wider than high, so the height shrinks to 2 / 200 * 100 = 1.
    BmpFields b;
    b.width = 4;
    b.height = 2;
    b.xres = 3937;  // 100 dpi
    b.yres = 7874;  // 200 dpi
    b.pixels.assign(2 * 12, 0);
    // Each row is 4 x 3 = 12 bytes with no padding, so offset 12 is the second row in the data,
    // which is the top row. The +2 selects the red byte of each blue-green-red triple.
    for (int x = 0; x < 4; ++x) b.pixels[12 + 3 * x + 2] = uint8_t(50 * (x + 1));  // top row reds
    TImgIO io;
    io.AutoAdjustDPI = true;
    LoadBytes(io, iftBMP, MakeBmp(b));
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    EXPECT_EQ(io.AttachedImgBitmap()->Width(), 4);
    // Two rows at 200 dpi become one row at 100 dpi. DpiY is then lowered to match DpiX.
    EXPECT_EQ(io.AttachedImgBitmap()->Height(), 1);
    EXPECT_EQ(io.Params.DpiX, 100);
    EXPECT_EQ(io.Params.DpiY, 100);

    // Off by default.
    TImgIO plain;
    LoadBytes(plain, iftBMP, MakeBmp(b));
    // Without AutoAdjustDPI, both rows and the stated 200 dpi stay.
    EXPECT_EQ(plain.AttachedImgBitmap()->Height(), 2);
    EXPECT_EQ(plain.Params.DpiY, 200);
}

// With FilteredAdjustDPI the squaring runs the fast linear filter on a 24-bit copy, so neighbouring rows
// blend instead of one of them being dropped.
TEST(TImgIOProtocol, FilteredAdjustDpiBlendsRows) {
    BmpFields b;
    b.width = 2;
    b.height = 4;  // not wider than high: the width grows to 2 / 100 * 200 = 4
    b.xres = 3937;  // 100 dpi
    b.yres = 7874;  // 200 dpi
    b.bits = 8;
    b.palette = {TRGB{0, 0, 0}, TRGB{200, 200, 200}};
    b.colorsUsed = 2;
    // An 8-bit row holds two index bytes and two pad bytes. Index 0 is black and index 1 is light
    // grey, so each row is black on the left and grey on the right.
    b.pixels = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};  // columns: black, light grey
    TImgIO plain, filtered;
    plain.AutoAdjustDPI = filtered.AutoAdjustDPI = filtered.FilteredAdjustDPI = true;
    // Native pixel format keeps the palette image for the plain resampler. The filtered path still
    // works on a 24-bit copy, as the checks below show.
    plain.SetNativePixelFormat(true);
    filtered.SetNativePixelFormat(true);
    LoadBytes(plain, iftBMP, MakeBmp(b));
    LoadBytes(filtered, iftBMP, MakeBmp(b));
    const TImgBitmap& p = *plain.AttachedImgBitmap();
    const TImgBitmap& f = *filtered.AttachedImgBitmap();
    ASSERT_EQ(p.Width(), 4);
    ASSERT_EQ(f.Width(), 4);
    EXPECT_EQ(p.PixelFormat(), px8p);  // the plain resampler keeps the format
    EXPECT_EQ(f.PixelFormat(), px24RGB);
    std::set<int> plainGreys, filteredGreys;
    for (int x = 0; x < 4; ++x) {
        plainGreys.insert(p.GetPixelColor(x, 0).g);
        filteredGreys.insert(f.GetPixelColor(x, 0).g);
    }
    // The plain resampler copies whole columns, so only the two original greys appear. The filter
    // produces at least one grey in between.
    EXPECT_EQ(plainGreys, (std::set<int>{0, 200}));
    EXPECT_GT(filteredGreys.size(), 2u) << "the filter blends the two columns";
    // The width grew, so DpiX rises to the 200 dpi of the rows.
    EXPECT_EQ(filtered.Params.DpiX, 200);
}

TEST(TImgIOProtocol, StreamFormsRouteByType) {
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 3, 2, [](int x, int y) { return test::Rgb(x * 80, y * 90, 7); });
    TMemoryStream out;
    // The stream forms take the format from the type argument, since there is no name to route by.
    io.SaveToStream(out, iftBMP);
    ASSERT_FALSE(io.Aborting) << io.AbortReason;
    TImgIO back;
    // The stream is rewound, because the load reads from its current position.
    out.Seek(0);
    back.LoadFromStreamFormat(out, iftBMP);
    EXPECT_EQ(test::RgbBytes(*back.AttachedImgBitmap()), test::RgbBytes(*io.AttachedImgBitmap()));

    TMemoryStream none;
    io.SaveToStream(none, iftJ2K);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "no writer for \"JPEG2000 Code Stream\" files in this build");
    // A refused save writes nothing into the stream.
    EXPECT_EQ(none.Size(), 0);
    // The empty stream is refused on the type alone, with the "no reader" reason rather than a
    // read error.
    back.LoadFromStreamFormat(none, iftJP2);
    EXPECT_EQ(back.AbortReason, "no reader for \"JPEG2000\" files in this build");
}

TEST(TImgIOSafeSave, CancelledWriteKeepsTheExistingTarget) {
    ScratchDir dir;
    const std::string target = dir / "out.bmp";
    WriteAll(target, {'o', 'l', 'd'});
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 8, 8, [](int x, int y) { return test::Rgb(x, y, 0); });
    io.OnProgress = [](TImgIO* s, int p) {
        // Setting Aborting from the progress handler stops the write half way, and the save then
        // reports it as a cancellation.
        if (p >= 50 && p < 100) s->Aborting = 1;  // the user cancels half way
    };
    io.SaveToFile(target);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "the operation was cancelled");
    // The existing target still holds its three old bytes.
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"out.bmp"}));  // no temporary left behind
}

TEST(TImgIOSafeSave, WriterFailureKeepsTheTarget) {
    ScratchDir dir;
    const std::string target = dir / "out.bmp";
    WriteAll(target, {'o', 'l', 'd'});
    TImgIO io;
    // A width of 70000 is above 65535, the largest value a 16-bit field holds, so the writer fails
    // on this header.
    io.AttachedImgBitmap()->Allocate(70000, 1, px24RGB);
    io.Params.BmpVersion = 2;  // a 16-bit core header cannot hold the width
    io.SaveToFile(target);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("too large for an OS/2 1.x bitmap header"), std::string::npos) << io.AbortReason;
    // The target is neither truncated nor replaced, and only that one file is in the folder.
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
}

TEST(TImgIOSafeSave, SuccessReplacesTargetAndKeepsItsPermissions) {
    ScratchDir dir;
    const std::string fresh = dir / "fresh.bmp", existing = dir / "existing.bmp";
    WriteAll(existing, {'o', 'l', 'd'});
    chmod(existing.c_str(), 0640);
    TImgIO io;
    test::FillRGB(*io.AttachedImgBitmap(), 2, 2, [](int, int) { return test::Rgb(1, 2, 3); });
    io.SaveToFile(fresh);
    io.SaveToFile(existing);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(ReadAll(existing), ReadAll(fresh));
    // umask can only be read by setting it, so it is set to 0 and then restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // A new file gets 0666 minus the umask; for example, umask 022 gives 0644. An existing file
    // keeps its own 0640 after being replaced.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(FilesIn(dir.path()).size(), 2u);
}

TEST(TImgIOExternal, RegisteredFormatsReadAndWriteThroughTheRegistry) {
    // The test format registers under type 21 and is unregistered at the end, so other tests do
    // not see it.
    const IOFileType kType = IOFileType(21);
    FileFormatInfo info;
    info.FileType = kType;
    info.FullName = "Test Format";
    // Extensions are listed in upper case and separated by semicolons. Lookup ignores case, so
    // "a.tstb" below finds the record.
    info.Extensions = "TSTA;TSTB";
    info.InternalFormat = false;
    bool throwOnRead = false, throwOnWrite = false;
    // The reader takes one byte from the stream and stores it as a 1 x 1 greyscale image.
    info.ReadFunction = [&](TStream& s, TImgBitmap& bmp, TImgIOParams&, bool, ProgressRec& p) {
        if (throwOnRead) throw std::runtime_error("bad data");
        uint8_t v = 0;
        s.Read(&v, 1);
        bmp.Allocate(1, 1, px8g);
        bmp.SetByte(0, 0, v);
    };
    info.WriteFunction = [&](TStream& s, TImgBitmap& bmp, TImgIOParams&, ProgressRec&) {
        if (throwOnWrite) throw std::runtime_error("cannot encode");
        uint8_t v = bmp.GetPixelColor(0, 0).r;
        s.Write(&v, 1);
    };
    RegisterFileFormat(info);
    ScratchDir dir;
    WriteAll(dir / "a.tstb", {77});
    TImgIO io;
    io.LoadFromFile(dir / "a.tstb");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params.FileType, kType);
    EXPECT_EQ(io.AttachedImgBitmap()->GetByte(0, 0), 77);

    // The external writer gets a 24-bit image.
    io.SaveToFile(dir / "b.tsta");
    // Before an external writer runs, the container is converted to 24-bit. The red channel of the
    // grey 77 is therefore 77, which is the byte written.
    EXPECT_EQ(io.AttachedImgBitmap()->PixelFormat(), px24RGB);
    EXPECT_EQ(ReadAll(dir / "b.tsta"), (std::vector<uint8_t>{77}));

    throwOnRead = true;
    // An external reader's exception is caught and turned into Aborting with a "the reader failed:
    // " prefix. The writer's exception below propagates instead.
    io.LoadFromFile(dir / "a.tstb");  // caught, reported
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason, "the reader failed: bad data");

    throwOnWrite = true;
    EXPECT_THROW(io.SaveToFile(dir / "b.tsta"), std::runtime_error);
    // The failed save leaves the earlier b.tsta with its byte, and the folder still holds only the
    // two files.
    EXPECT_EQ(ReadAll(dir / "b.tsta"), (std::vector<uint8_t>{77}));
    EXPECT_EQ(FilesIn(dir.path()).size(), 2u);

    UnregisterFileFormat(kType);
    // Unregistering removes the format from extension lookup.
    EXPECT_EQ(FindFormatByExtension("tsta"), nullptr);
}

TEST(TImgIOAttachment, AttachedContainerIsFilledAndNeverFreed) {
    auto external = std::make_unique<TImgBitmap>();
    {
        TImgIO io;
        // A new component starts with a container of its own.
        TImgBitmap* own = io.AttachedImgBitmap();
        ASSERT_NE(own, nullptr);
        io.SetAttachedImgBitmap(external.get());
        EXPECT_EQ(io.AttachedImgBitmap(), external.get());
        LoadBytes(io, iftBMP, SmallBmp());
        EXPECT_EQ(external->Width(), 2);
        // Passing nullptr gives a fresh, empty container of the component's own, not the one it
        // started with.
        io.SetAttachedImgBitmap(nullptr);  // back to a fresh container of its own
        EXPECT_NE(io.AttachedImgBitmap(), external.get());
        EXPECT_TRUE(io.AttachedImgBitmap()->IsEmpty());
        // The external container is attached again before the component is destroyed. It must
        // outlive the component, since the component never frees it.
        io.SetAttachedImgBitmap(external.get());
    }
    EXPECT_EQ(external->Width(), 2);  // survives the component
}

TEST(TImgIOParamsRecord, DefaultsAndResetInfo) {
    TImgIOParams p;
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.DpiX, 300);
    EXPECT_EQ(p.BmpVersion, 1);
    EXPECT_EQ(p.PS_PaperWidth, 595);
    EXPECT_EQ(p.PDF_Title, "No Title");
    p.BitsPerSample = 4;
    p.DpiX = 72;
    p.BmpCompression = 1;
    p.InputICCProfile = {1, 2, 3};
    p.EXIF_HasEXIFData = true;
    // ResetInfo clears what was read from a file, such as the ICC profile and the EXIF flag.
    // Depth, DPI and format options stay, while SetDefaultParams below restores every default.
    p.ResetInfo();
    EXPECT_TRUE(p.InputICCProfile.empty());
    EXPECT_FALSE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.BitsPerSample, 4);  // depth, DPI and format options survive
    EXPECT_EQ(p.DpiX, 72);
    EXPECT_EQ(p.BmpCompression, 1);
    p.SetDefaultParams();
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.BmpCompression, 0);
}

}  // namespace
}  // namespace tvx
