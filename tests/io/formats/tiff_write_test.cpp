// TIFF writer: every layout and compression we write opens in libtiff's tiffinfo and in Pillow with the
// pixels we wrote; the format decisions (depth, photometric, predictor, strips, alpha) as the tags show
// them; metadata; fax pages bit for bit; appending pages to a file and linking them into its chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/coders/tiff_ifd.h"
#include "io/formats/tiff.h"
#include "io/img_io.h"
#include "io/stream.h"
#include "../codec_harness.h"
#include "../io_test_helpers.h"
#include "io/formats/tiff_params.h"

namespace tvx {
namespace {

using test::Rgb;
using test::ScratchDir;

// ---------------------------------------------------------------------------------------------------
// Writing and looking at what was written

struct Written {
    // The whole stream after the write: any existing file bytes followed by whatever TiffWrite
    // added.
    std::vector<uint8_t> bytes;
    int pages = 0;
    // Set nonzero through ProgressRec::Aborting when the write gives up; `reason` then holds the
    // message.
    uint8_t aborting = 0;
    std::string reason;
};

// Runs one TiffWrite over an in-memory stream seeded with `existing`. With `append` false and no
// bytes this makes a new file; with `append` true the stream already holds the file that gets the
// new page. The aborting flag and reason are wired into the ProgressRec, so the caller can check
// them after the call.
Written WriteTiff(TImgBitmap& img, TImgIOParams& params, std::vector<uint8_t> existing = {}, bool append = false) {
    // The old file's bytes are moved into the stream, so the append path reads and extends that
    // file. Left empty, the write starts from nothing.
    TMemoryStream s(std::move(existing));
    Written w;
    ProgressRec progress;
    progress.Aborting = &w.aborting;
    progress.Reason = &w.reason;
    // The return value is the page count. The tests expect 1 for a fresh page, the new total after
    // an append, and 0 when the write fails or is refused.
    w.pages = TiffWrite(s, append, img, progress, params);
    // The stream's bytes are copied out whether the write succeeded or not. The refusal tests rely
    // on this to check that a refused append left the bytes exactly as they came in.
    w.bytes = s.Data();
    return w;
}

// The tags of one page as our directory reader sees them.
class PageTags {
public:
    // `bytes_` is declared before `dir_`, so the file is copied before the reader is built over
    // its data. Swapping the two declarations would point the reader at a buffer that does not
    // exist yet.
    PageTags(const std::vector<uint8_t>& file, int page) : bytes_(file), dir_(bytes_.data(), bytes_.size()) {
        // A header that does not parse leaves `ifd_` empty and `pages_` at zero, so Valid() is
        // false and every lookup finds nothing.
        if (!dir_.ReadHeader()) return;
        // Follows the next-directory links from the first offset; the number of directories in the
        // chain is the page count.
        const auto chain = dir_.IfdChain(dir_.FirstIfdOffset());
        pages_ = int(chain.size());
        // A page number past the end of the chain leaves `ifd_` empty rather than failing.
        if (page < pages_) ifd_ = dir_.ReadIfd(chain[size_t(page)]);
    }
    bool Valid() const { return ifd_.has_value(); }
    int Pages() const { return pages_; }
    // False both when the tag is absent and when the page itself could not be read.
    bool Has(uint16_t tag) const { return ifd_ && ifd_->Find(tag); }
    // Every value of a numeric tag (rationals as numerator / denominator).
    std::vector<double> Values(uint16_t tag) const {
        std::vector<double> v;
        // A missing page or tag gives an empty vector.
        const TiffIfdEntry* e = ifd_ ? ifd_->Find(tag) : nullptr;
        for (uint32_t i = 0; e && i < e->Count; ++i)
            if (auto r = e->Real(i)) v.push_back(*r);
        return v;
    }
    double Value(uint16_t tag) const {
        const auto v = Values(tag);
        // Returns -1 when the tag is absent. Tests compare against -1 to require that a tag is
        // left out, for example the predictor (317) or T4Options (292).
        return v.empty() ? -1 : v[0];
    }
    std::string Text(uint16_t tag) const {
        const TiffIfdEntry* e = ifd_ ? ifd_->Find(tag) : nullptr;
        // Returns "" when the tag is missing or its entry does not read as a string.
        return e && e->String() ? *e->String() : "";
    }
    std::vector<uint8_t> Data(uint16_t tag) const {
        const TiffIfdEntry* e = ifd_ ? ifd_->Find(tag) : nullptr;
        if (!e) return {};
        // The entry's raw bytes are copied into an owned vector so they can be compared with
        // EXPECT_EQ, for example against the ICC profile.
        auto d = e->Data();
        return std::vector<uint8_t>(d.begin(), d.end());
    }
    // Returns the tags in the order their entries appear in the directory, unsorted, so callers
    // can check that order with std::is_sorted. Needs Valid(), because `ifd_` is dereferenced
    // without a check.
    std::vector<uint16_t> SortedTags() const {
        std::vector<uint16_t> t;
        for (const auto& e : ifd_->Entries) t.push_back(e.Tag);
        return t;
    }

private:
    std::vector<uint8_t> bytes_;
    TiffDirectoryReader dir_;
    // Empty when the header fails or the requested page is beyond the chain.
    std::optional<TiffIfd> ifd_;
    int pages_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// The reference readers: libtiff's tiffinfo, and Pillow (through libtiff) for the pixels of every page.

const char* const kPillowTool = R"PY(
import sys
from PIL import Image
for f in open(sys.argv[1]).read().split('\n'):
    if not f: continue
    info = []
    try:
        im = Image.open(f)
        frames = getattr(im, 'n_frames', 1)
        info.append('frames %d' % frames)
        for i in range(frames):
            im.seek(i)
            # Pillow 9 carries a palette page's palette over to the next page: not ours to keep.
            if im.mode not in ('P', 'PA'): im.palette = None
            im.load()
            info.append('page %d %s %d %d' % (i, im.mode, im.size[0], im.size[1]))
            open('%s.%d.raw' % (f, i), 'wb').write(im.tobytes())
            if not im.mode.startswith('I'):
                open('%s.%d.rgba' % (f, i), 'wb').write(im.convert('RGBA').tobytes())
        im.seek(0)
        if 'dpi' in im.info: info.append('dpi %g %g' % tuple(im.info['dpi']))
        if 'icc_profile' in im.info: info.append('icc %d' % len(im.info['icc_profile']))
        for tag in (269, 270, 285):
            if tag in im.tag_v2: info.append('text %d=%s' % (tag, im.tag_v2[tag]))
        if 297 in im.tag_v2: info.append('pagenumber %d %d' % tuple(im.tag_v2[297]))
        if 700 in im.tag_v2: info.append('xmp %d' % len(im.tag_v2[700]))
    except Exception as e:
        info.append('error %s' % e)
    open(f + '.info', 'w').write('\n'.join(info) + '\n')
)PY";

// Splits on '\n' only. Blank lines in the middle are kept, and a trailing newline adds no empty
// last line because a final piece is pushed only when it is non-empty. For example, "a\n\nb\n"
// gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t c : bytes) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += char(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Matches a whole line exactly; a prefix or substring does not count.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Decodes every file with Pillow in one process (its start-up dominates); "" on success.
std::string RunPillow(const ScratchDir& dir, const std::vector<std::string>& files) {
    // The script and the list of files are rewritten into the scratch directory on every call. For
    // each listed file, the script leaves three kinds of output. The first is f.info, with lines
    // "frames N", "page i MODE W H", and the dpi, icc length, text tags 269/270/285, page number
    // and xmp length when present. The second is f.i.raw, holding each page's bytes in Pillow's
    // mode. The third is f.i.rgba, written only for modes not starting with "I".
    const std::string tool = dir / "pillow_tool.py", list = dir / "files.txt";
    test::WriteAll(tool, std::vector<uint8_t>(kPillowTool, kPillowTool + std::strlen(kPillowTool)));
    std::string text;
    // One path per line; the script skips empty lines.
    for (const auto& f : files) text += f + "\n";
    test::WriteAll(list, std::vector<uint8_t>(text.begin(), text.end()));
    int status = 0;
    // stderr is merged into the capture so a failure message can be returned, and only the exit
    // status decides success. An exception while reading one file is written to that file's .info
    // as an "error" line, so the process still exits 0. Such failures show up only as a missing
    // "page" line.
    auto out = test::RunCapture("/usr/bin/python3 " + test::Quote(tool) + " " + test::Quote(list) + " 2>&1", status);
    return status == 0 ? "" : "Pillow tool failed: " + std::string(out.begin(), out.end());
}

// Valid only after RunPillow has processed that file in the same scratch directory.
std::vector<std::string> PillowInfo(const std::string& file) { return Lines(test::ReadAll(file + ".info")); }
// The page's bytes in Pillow's own mode, for example packed bits for "1" or two bytes a pixel for
// "I;16".
std::vector<uint8_t> PillowRaw(const std::string& file, int page) {
    return test::ReadAll(file + "." + std::to_string(page) + ".raw");
}
// Pillow's RGBA conversion of the page; the script writes none for "I" modes, so the 16-bit grey
// layouts compare raw bytes instead.
std::vector<uint8_t> PillowRgba(const std::string& file, int page) {
    return test::ReadAll(file + "." + std::to_string(page) + ".rgba");
}

// The tools are looked up at fixed paths; when one is missing, the tests skip through
// TVX_REQUIRE_TOOL rather than fail.
bool HaveLibtiffTools() { return access("/usr/bin/tiffinfo", X_OK) == 0; }
bool HaveExiftool() { return access("/usr/bin/exiftool", X_OK) == 0; }

// tiffinfo -D reads every directory and decodes every strip; "" when it says nothing but its report.
std::string TiffinfoComplaints(const std::string& file) {
    int status = 0;
    // The redirections apply left to right. stderr goes to the captured pipe first, then stdout
    // (the report itself) is discarded, so the capture holds only warnings and errors.
    const auto out = test::RunCapture("/usr/bin/tiffinfo -D " + test::Quote(file) + " 2>&1 >/dev/null", status);
    // A nonzero exit is reported with its status, so an empty string means both a clean exit and a
    // quiet stderr.
    if (status != 0) return "tiffinfo exit " + std::to_string(status) + ": " + std::string(out.begin(), out.end());
    return std::string(out.begin(), out.end());
}

// Where two byte strings first differ, "" when equal.
std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    // Sizes are compared first, so the byte loop never indexes past the shorter string.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    // Stops at the first mismatch. Bytes 12 and 13 at offset 5 give "byte 5: 12 instead of 13".
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " +
                   std::to_string(want[i]);
    return "";
}

// ---------------------------------------------------------------------------------------------------
// Images

constexpr int kW = 37, kH = 23;  // neither a multiple of 8 nor of a strip

// Each channel is a different linear mix taken modulo 256, so neighbouring pixels and channels
// differ. For example, (1, 1) gives (10, 13, 41).
TRGB PhotoColour(int x, int y) { return Rgb((x * 7 + y * 3) % 256, (x * 2 + y * 11) % 256, (x * y + 40) % 256); }

void MakeRgb(TImgBitmap& img) { test::FillRGB(img, kW, kH, PhotoColour); }

void MakeGrey8(TImgBitmap& img) {
    // px8g holds one grey byte per pixel, which Pillow's "L" raw bytes must match one for one.
    img.Allocate(kW, kH, px8g);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) img.SetByte(x, y, uint8_t((x * 7 + y * 5) % 256));
}

void MakePalette(TImgBitmap& img) {
    // All 256 palette entries are defined, so any index written below has a colour.
    img.Allocate(kW, kH, px8p);
    for (int i = 0; i < 256; ++i)
        img.SetPaletteEntry(i, Rgb((i * 67 + 13) % 256, (i * 131 + 7) % 256, (i * 29 + 200) % 256));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) img.SetByte(x, y, uint8_t((x * 5 + y * 3) % 256));
}

void MakeOneBit(TImgBitmap& img) {
    // A bit is set only where both patterns agree, which mixes short and long runs of each value
    // across 37 columns.
    img.Allocate(kW, kH, px1g);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) img.SetBit(x, y, (x * 3 + y) % 4 != 0 && (x / 5 + y / 3) % 2 == 0);
}

void MakeGrey16(TImgBitmap& img) {
    // Values wrap modulo 65536, so both bytes of each word vary. (1, 0) is 1777, that is 0x06F1.
    img.Allocate(kW, kH, px16g);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) img.SetWord(x, y, uint16_t((x * 1777 + y * 313) % 65536));
}

void MakeRgb48(TImgBitmap& img) {
    // The uint16_t casts wrap the red and green mixes; blue wraps through the explicit modulo.
    img.Allocate(kW, kH, pxRGB48);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            img.SetRGB48(x, y, TRGB48{uint16_t(x * 1771 + y), uint16_t(y * 2843 + x * 7),
                                      uint16_t((x * y * 97) % 65536)});
}

void MakeCmyk(TImgBitmap& img) {
    // pxCMYK keeps four 8-bit samples in one 32-bit word per pixel.
    img.Allocate(kW, kH, pxCMYK);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // The casts wrap: x * y reaches 36 * 22 = 792, which becomes 24. The last byte stays
            // between 197 and 255.
            const uint8_t b[4] = {uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y), uint8_t(255 - x - y)};
            uint32_t v;
            // memcpy puts b[0..3] into the word in memory order. Inks later reads byte i with a
            // shift of 8 * i, which pairs with b[i] on a little-endian host.
            std::memcpy(&v, b, 4);
            img.SetDWord(x, y, v);
        }
}

void MakeRgba(TImgBitmap& img) {
    // The alpha channel is added on top of the ordinary RGB picture, so the colour samples equal
    // the "rgb" layout's.
    MakeRgb(img);
    TImgBitmap* a = img.AlphaChannel();
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) a->SetByte(x, y, uint8_t((x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 100 : 255));
    a->SetFull(false);
}

// A grey image held as px24RGB, and one of a dozen colours.
void MakeGreyRgb(TImgBitmap& img) {
    // All three channels are equal, so the picture is grey although it is held as RGB; (1, 1)
    // gives 60 in every channel.
    test::FillRGB(img, kW, kH, [](int x, int y) {
        const int g = (x * 23 + y * 37) % 256;
        return Rgb(g, g, g);
    });
}
// The same formula as MakePalette's entries, taken only for i from 0 to 11.
TRGB Dozen(int i) { return Rgb((i * 67 + 13) % 256, (i * 131 + 7) % 256, (i * 29 + 200) % 256); }
void MakeDozen(TImgBitmap& img) {
    // (x / 2 + 3 * y) % 12 picks one of twelve colours, with each pair of columns sharing one. The
    // image therefore holds exactly twelve distinct colours, as PaletteMapHoldsTheColoursTimes257
    // checks.
    test::FillRGB(img, kW, kH, [](int x, int y) { return Dozen((x / 2 + 3 * y) % 12); });
}

// --- what Pillow must see -------------------------------------------------------------------------

std::vector<uint8_t> SameRgba(const TImgBitmap& img) { return test::RgbaBytes(img); }

// Row-major, one byte a pixel: the layout of Pillow's "L" raw bytes.
std::vector<uint8_t> GreyBytes(const TImgBitmap& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) v.push_back(img.GetByte(x, y));
    return v;
}

// Two bytes a pixel through Put16, compared against Pillow's "I;16" raw bytes, which are
// little-endian.
std::vector<uint8_t> Words(const TImgBitmap& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) test::Put16(v, img.GetWord(x, y));
    return v;
}

// Pillow's CMYK counts ink; the container holds 255 - ink.
std::vector<uint8_t> Inks(const TImgBitmap& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
            // Byte i of the word is sample i as MakeCmyk packed it. Each is inverted: a stored 7
            // becomes 248.
            const uint32_t d = img.GetDWord(x, y);
            for (int i = 0; i < 4; ++i) v.push_back(uint8_t(255 - ((d >> (8 * i)) & 255)));
        }
    return v;
}

// The upper bytes of a 48-bit image (Pillow reads 16-bit RGB as 8-bit).
std::vector<uint8_t> UpperBytesRgba(const TImgBitmap& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
            const TRGB48 c = img.GetRGB48(x, y);
            // Shifting right by 8 keeps the high byte, so 0x06F1 gives 0x06. Alpha is 255, because
            // the page has no alpha sample.
            v.insert(v.end(), {uint8_t(c.r >> 8), uint8_t(c.g >> 8), uint8_t(c.b >> 8), 255});
        }
    return v;
}

// ---------------------------------------------------------------------------------------------------
// Every layout with every lossless compression

struct Layout {
    const char* name;
    std::function<void(TImgBitmap&)> make;
    // What the test asks of the writer through the params; the fields after this are what the file
    // must show.
    int bps, spp;
    // What the file says.
    int bits, samples, photometric;
    // The mode exactly as the Pillow script prints it in the "page" line.
    const char* pillowMode;
    bool raw;  // compare Pillow's raw bytes (else its RGBA)
    // Builds, from the source image, the bytes Pillow must give back: raw bytes or RGBA, chosen by
    // `raw`.
    std::function<std::vector<uint8_t>(const TImgBitmap&)> expected;
};

// Photometric values follow TIFF: 1 black-is-zero, 2 RGB, 3 palette, 5 separated (CMYK). The
// "rgba" row asks for three samples but must get four, the fourth being alpha. The "onebit" row
// asks for 1 bit and is written as black-is-zero grey.
const Layout kLayouts[] = {
    {"rgb", MakeRgb, 8, 3, 8, 3, 2, "RGB", false, SameRgba},
    {"grey8", MakeGrey8, 8, 1, 8, 1, 1, "L", true, GreyBytes},
    {"palette", MakePalette, 8, 1, 8, 1, 3, "P", false, SameRgba},
    {"onebit", MakeOneBit, 1, 1, 1, 1, 1, "1", false, SameRgba},
    {"grey16", MakeGrey16, 16, 1, 16, 1, 1, "I;16", true, Words},
    {"rgb48", MakeRgb48, 16, 3, 16, 3, 2, "RGB", false, UpperBytesRgba},
    {"cmyk", MakeCmyk, 8, 4, 8, 4, 5, "CMYK", true, Inks},
    {"rgba", MakeRgba, 8, 3, 8, 4, 2, "RGBA", true, SameRgba},
};

// `code` is the value given as TiffCompression; `tag` is the Compression tag value the file must
// carry.
struct Compression {
    int code;
    int tag;
};
// 0 gives 1 (none), 5 gives LZW, 8 gives PackBits (32773), and 9 and 10 both give deflate (32946).
// The test below makes an exception for code 10 on one-sample pages.
const Compression kLossless[] = {{0, 1}, {5, 5}, {8, 32773}, {9, 32946}, {10, 32946}};

TEST(TiffWrite, EveryLayoutAndLosslessCompressionOpensInLibtiffAndPillowWithOurPixels) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    // The expected bytes are computed from the source image while it exists, so the Pillow
    // comparison can run after all files are written.
    struct Made {
        std::string file;
        const Layout* layout;
        std::vector<uint8_t> expected;
    };
    std::vector<Made> made;
    // Eight layouts times five compressions make 40 files, which are decoded in one Pillow run
    // later.
    for (const Layout& l : kLayouts) {
        for (const Compression& c : kLossless) {
            const std::string name = std::string(l.name) + "_c" + std::to_string(c.code);
            SCOPED_TRACE(name);
            TImgBitmap img;
            l.make(img);
            TImgIOParams params;
            params.BitsPerSample = l.bps;
            params.SamplesPerPixel = l.spp;
            params.TiffCompression = c.code;
            const Written w = WriteTiff(img, params);
            // An ASSERT returns from the whole test, so one failed write ends the test rather than
            // only this case.
            ASSERT_FALSE(w.aborting) << w.reason;
            EXPECT_EQ(w.pages, 1);
            const PageTags t(w.bytes, 0);
            ASSERT_TRUE(t.Valid());
            // Adobe's deflate code survives on pages of several samples (and bilevel ones) only.
            const bool oneSample = l.samples == 1 && l.bits > 1;
            // For example, "grey8" with code 10 must say 1 (no compression), and "rgb" with code
            // 10 must say 32946.
            EXPECT_EQ(t.Value(259), c.code == 10 && oneSample ? 1 : c.tag);
            // BitsPerSample holds one value per sample, so "rgba" must give {8, 8, 8, 8} and
            // "grey16" must give {16}.
            EXPECT_EQ(t.Values(258), std::vector<double>(size_t(l.samples), l.bits));
            EXPECT_EQ(t.Value(277), l.samples);
            EXPECT_EQ(t.Value(262), l.photometric);
            // ExtraSamples (338) must appear only on the four-sample RGB page. CMYK also has four
            // samples, but they are all inks with photometric 5, so it carries none.
            EXPECT_EQ(t.Has(338), l.samples == 4 && l.photometric == 2);
            // Entries in ascending tag order.
            const auto tags = t.SortedTags();
            EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
            const std::string f = dir / (name + ".tif");
            test::WriteAll(f, w.bytes);
            // `l` lives in the static table, so keeping its address for the second loop stays
            // valid.
            made.push_back({f, &l, l.expected(img)});
        }
    }
    std::vector<std::string> files;
    for (const Made& m : made) files.push_back(m.file);
    // One Pillow process for all 40 files; an ASSERT failure here means the script itself could
    // not run.
    ASSERT_EQ(RunPillow(dir, files), "");
    for (const Made& m : made) {
        SCOPED_TRACE(m.file);
        // tiffinfo -D decodes every strip, so a broken code stream shows up as a complaint even
        // when Pillow copes.
        EXPECT_EQ(TiffinfoComplaints(m.file), "");
        const auto info = PillowInfo(m.file);
        ASSERT_TRUE(HasLine(info, "page 0 " + std::string(m.layout->pillowMode) + " 37 23"))
            << info[0] << " " << info[1];
        // Layouts whose Pillow mode maps one to one onto our samples compare raw bytes; the rest
        // compare Pillow's RGBA conversion.
        const auto got = m.layout->raw ? PillowRaw(m.file, 0) : PillowRgba(m.file, 0);
        EXPECT_EQ(FirstDifference(got, m.expected), "");
    }
}

// ---------------------------------------------------------------------------------------------------
// JPEG pages

// A smooth picture: what JPEG keeps well, so that a small tolerance catches a wrong colour space.
void MakeSmooth(TImgBitmap& img) {
    // Channels change by a few levels per pixel, which suits JPEG. (63, 47) gives (229, 218, 90).
    test::FillRGB(img, 64, 48, [](int x, int y) { return Rgb(40 + x * 3, 30 + y * 4, 200 - x - y); });
}

// Largest channel difference between two RGBA strings of the same size (256 when the sizes differ).
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // 256 is larger than any channel difference, so a size mismatch fails every tolerance.
    if (a.size() != b.size()) return 256;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

TEST(TiffWrite, JpegPagesAreCompressionSevenInTheColourSpaceAsked) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    struct Case {
        int compression, space;
        int samples, photometric;
        const char* mode;
    };
    // Photometric 6 is YCbCr. Space 2 and space 3 write YCbCr, spaces 0 and 4 write RGB, and space
    // 1 writes one grey sample. Compression 6 as asked is still written as 7.
    const Case cases[] = {
        {7, 2, 3, 6, "RGB"}, {6, 2, 3, 6, "RGB"}, {7, 0, 3, 2, "RGB"}, {7, 4, 3, 2, "RGB"},
        // CMYK is asked for, YCbCr is written: the JPEG writer's CMYK is inverted for a TIFF page.
        {7, 1, 1, 1, "L"},   {7, 3, 3, 6, "RGB"},
    };
    ScratchDir dir;
    std::vector<std::string> files;
    // One picture serves every case, so the expected RGBA is the same apart from the grey
    // conversion.
    TImgBitmap img;
    MakeSmooth(img);
    for (const Case& c : cases) {
        const std::string name = "jpeg_c" + std::to_string(c.compression) + "_s" + std::to_string(c.space);
        SCOPED_TRACE(name);
        TImgIOParams params;
        params.TiffCompression = c.compression;
        params.TiffJpegColorSpace = c.space;
        // A high quality keeps the decoded error within the tolerance of 12 used below.
        params.TiffJpegQuality = 95;
        const Written w = WriteTiff(img, params);
        ASSERT_FALSE(w.aborting) << w.reason;
        const PageTags t(w.bytes, 0);
        EXPECT_EQ(t.Value(259), 7);
        EXPECT_EQ(t.Value(262), c.photometric);
        EXPECT_EQ(t.Value(277), c.samples);
        // StripOffsets (273) has one entry per strip; a JPEG page must be a single strip.
        EXPECT_EQ(t.Values(273).size(), 1u);  // one strip
        files.push_back(dir / (name + ".tif"));
        test::WriteAll(files.back(), w.bytes);
    }
    ASSERT_EQ(RunPillow(dir, files), "");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(TiffinfoComplaints(files[i]), "");
        const auto info = PillowInfo(files[i]);
        ASSERT_TRUE(HasLine(info, "page 0 " + std::string(cases[i].mode) + " 64 48")) << info[0] << " " << info[1];
        auto want = test::RgbaBytes(img);
        // For the grey space, the expectation becomes luma with integer weights per thousand.
        // (100, 50, 200) gives (29900 + 29350 + 22800) / 1000 = 82. The right-hand side is
        // computed before any of the three stores, so it reads the original channels.
        if (cases[i].space == 1)
            for (size_t k = 0; k < want.size(); k += 4)  // the JPEG library's luma
                want[k] = want[k + 1] = want[k + 2] =
                    uint8_t((299 * want[k] + 587 * want[k + 1] + 114 * want[k + 2]) / 1000);
        // The limit of 12 levels allows JPEG loss but not a swapped or misread colour space.
        EXPECT_LE(MaxDifference(PillowRgba(files[i], 0), want), 12);
    }
}

// ---------------------------------------------------------------------------------------------------
// The format decisions

void MakeTwoColours(TImgBitmap& img) {
    // Most pixels are red (220, 0, 0); those where (x + 2 * y) is a multiple of 5 are navy (0, 0,
    // 128).
    test::FillRGB(img, kW, kH, [](int x, int y) { return (x + 2 * y) % 5 ? Rgb(220, 0, 0) : Rgb(0, 0, 128); });
}

void MakeRgbFullAlpha(TImgBitmap& img) {
    MakeRgb(img);
    // Every alpha value is opaque, so the channel exists but carries no transparency.
    img.AlphaChannel()->Fill(255);
}

// Pillow's view of a one-sample grey page of `bits` made from the grey values of img.
std::function<std::vector<uint8_t>(const TImgBitmap&)> GreyAtDepth(int bits) {
    // Keeps the top `bits` bits of the red channel and scales them back to 8 bits with 255 /
    // (2^bits - 1). At 2 bits the scale is 85, and grey 200 gives 3 * 85 = 255. At 4 bits the
    // scale is 17, and 200 gives 12 * 17 = 204. The division is exact for the 2 and 4 bits the
    // table uses.
    return [bits](const TImgBitmap& img) {
        auto v = test::RgbaBytes(img);
        // Only the red channel is read, so this assumes a grey image where all three channels are
        // equal.
        const int scale = 255 / ((1 << bits) - 1);
        for (size_t k = 0; k < v.size(); k += 4) v[k] = v[k + 1] = v[k + 2] = uint8_t((v[k] >> (8 - bits)) * scale);
        return v;
    };
}

// Runs the library's own conversion to px1g, so the expectation follows whatever that conversion
// does with many colours.
std::vector<uint8_t> AsOneBit(const TImgBitmap& img) {
    TImgBitmap bits;
    bits.AssignImage(img);
    bits.SetPixelFormat(px1g);
    return test::RgbaBytes(bits);
}

// The two colours of MakeTwoColours in black (the darker, navy) and white.
std::vector<uint8_t> BlackAndWhite(const TImgBitmap& img) {
    auto v = test::RgbaBytes(img);
    // The red 220 becomes white and anything else becomes black. This holds only for
    // MakeTwoColours' two values.
    for (size_t k = 0; k < v.size(); k += 4) v[k] = v[k + 1] = v[k + 2] = v[k] == 220 ? 255 : 0;
    return v;
}

// Each 8-bit grey is widened by 257, so 255 gives 65535 and 1 gives 257 (0x0101).
std::vector<uint8_t> WideGreyWords(const TImgBitmap& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) test::Put16(v, img.GetByte(x, y) * 257u);
    return v;
}

// Three bytes a pixel, for the cases Pillow reads as plain "RGB".
std::vector<uint8_t> WithoutAlpha(const TImgBitmap& img) { return test::RgbBytes(img); }

struct Decision {
    const char* name;
    std::function<void(TImgBitmap&)> make;
    // What is asked through the params; the fields that follow are what the file and Pillow must
    // show.
    int bps, spp, compression;
    // The file's tags.
    int compressionTag, photometric, bits, samples;
    // When true, Predictor (317) must be 2, horizontal differencing. When false, the tag must be
    // absent.
    bool predictor;
    int colourMap;  // values of tag 320, 0 for none
    // Pillow's mode and what it must see (raw bytes for "I;16", "RGB" and "CMYK", else RGBA).
    const char* mode;
    std::function<std::vector<uint8_t>(const TImgBitmap&)> expected;
};

TEST(TiffWrite, FormatDecisionsShowInTheTagsAndInPillow) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    const Decision cases[] = {
        // A 24-bit image with LZW: horizontal prediction over three 8-bit samples.
        {"rgb_lzw", MakeRgb, 8, 3, 5, 5, 2, 8, 3, true, 0, "RGB", WithoutAlpha},
        // One 8-bit sample: black-is-zero for a grey image, a palette of at most 256 colours otherwise.
        {"grey_from_rgb", MakeGreyRgb, 8, 1, 0, 1, 1, 8, 1, false, 0, "L", SameRgba},
        {"palette_from_rgb", MakeDozen, 8, 1, 0, 1, 3, 8, 1, false, 768, "P", SameRgba},
        {"palette_lzw_unpredicted", MakeDozen, 8, 1, 5, 5, 3, 8, 1, false, 768, "P", SameRgba},
        {"grey_lzw_unpredicted", MakeGreyRgb, 8, 1, 5, 5, 1, 8, 1, false, 0, "L", SameRgba},
        {"palette4", MakeDozen, 4, 1, 8, 32773, 3, 4, 1, false, 48, "P", SameRgba},
        {"grey2", MakeGreyRgb, 2, 1, 9, 32946, 1, 2, 1, false, 0, "L", GreyAtDepth(2)},
        {"grey4", MakeGrey8, 4, 1, 0, 1, 1, 4, 1, false, 0, "L", GreyAtDepth(4)},
        // A palette holds 8 bits at most.
        {"palette16_stored_8", MakeDozen, 16, 1, 0, 1, 3, 8, 1, false, 768, "P", SameRgba},
        {"grey16_from_px8g", MakeGrey8, 16, 1, 0, 1, 1, 16, 1, false, 0, "I;16", WideGreyWords},
        {"odd_depth_12_writes_8", MakeGrey8, 12, 1, 0, 1, 1, 8, 1, false, 0, "L", SameRgba},
        // Only LZW, PackBits and deflate survive on one-sample pages; the fax codes only on 1-bit ones.
        {"jpeg_on_one_sample_is_none", MakeGreyRgb, 8, 1, 7, 1, 1, 8, 1, false, 0, "L", SameRgba},
        {"adobe_deflate_on_one_sample_is_none", MakeGreyRgb, 8, 1, 10, 1, 1, 8, 1, false, 0, "L", SameRgba},
        {"fax_on_colour_is_none", MakeRgb, 8, 3, 4, 1, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        {"unknown_compression_is_none", MakeRgb, 8, 3, 11, 1, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        // One bit: an image of two colours becomes black (the darker) and white; more colours go
        // through the 1-bit conversion; a 1-bit image for a deeper page becomes RGB.
        {"onebit_two_colours", MakeTwoColours, 1, 1, 0, 1, 1, 1, 1, false, 0, "1", BlackAndWhite},
        {"onebit_many_colours", MakeRgb, 1, 1, 5, 5, 1, 1, 1, false, 0, "1", AsOneBit},
        {"px1g_as_rgb", MakeOneBit, 8, 3, 0, 1, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        // RGB keeps three samples of 8 bits unless the image has 16; a CMYK image writes four inks.
        {"rgb_four_samples_asked", MakeRgb, 8, 4, 0, 1, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        {"rgb_sixteen_bits_asked", MakeRgb, 16, 3, 0, 1, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        {"px8g_as_rgb", MakeGrey8, 8, 3, 0, 1, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        {"cmyk_whatever_asked", MakeCmyk, 8, 3, 0, 1, 5, 8, 4, false, 0, "CMYK", Inks},
        {"rgb48_lzw_unpredicted", MakeRgb48, 16, 3, 5, 5, 2, 16, 3, false, 0, "RGB", [](const TImgBitmap& img) {
             // UpperBytesRgba adds an opaque alpha, but this case is compared as raw "RGB", so the
             // fourth byte of each pixel is dropped.
             auto v = UpperBytesRgba(img);
             std::vector<uint8_t> rgb;
             for (size_t k = 0; k < v.size(); k += 4) rgb.insert(rgb.end(), {v[k], v[k + 1], v[k + 2]});
             return rgb;
         }},
        // An alpha channel that is all opaque adds no sample, but still turns prediction off.
        {"full_alpha_lzw", MakeRgbFullAlpha, 8, 3, 5, 5, 2, 8, 3, false, 0, "RGB", WithoutAlpha},
        {"rgba_lzw", MakeRgba, 8, 3, 5, 5, 2, 8, 4, false, 0, "RGBA", SameRgba},
    };
    ScratchDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> expected;
    for (const Decision& c : cases) {
        SCOPED_TRACE(c.name);
        TImgBitmap img;
        c.make(img);
        TImgIOParams params;
        params.BitsPerSample = c.bps;
        params.SamplesPerPixel = c.spp;
        params.TiffCompression = c.compression;
        const Written w = WriteTiff(img, params);
        ASSERT_FALSE(w.aborting) << w.reason;
        const PageTags t(w.bytes, 0);
        EXPECT_EQ(t.Value(259), c.compressionTag);
        EXPECT_EQ(t.Value(262), c.photometric);
        EXPECT_EQ(t.Values(258), std::vector<double>(size_t(c.samples), c.bits));
        EXPECT_EQ(t.Value(277), c.samples);
        // -1 is PageTags' value for an absent tag, so unpredicted pages must not carry the tag at
        // all.
        EXPECT_EQ(t.Value(317), c.predictor ? 2 : -1);
        // ColorMap holds 3 * 2^bits values: 768 for 8 bits, 48 for 4 bits, and none on a page that
        // is not a palette page.
        EXPECT_EQ(t.Values(320).size(), size_t(c.colourMap));
        files.push_back(dir / (std::string(c.name) + ".tif"));
        test::WriteAll(files.back(), w.bytes);
        expected.push_back(c.expected(img));
    }
    ASSERT_EQ(RunPillow(dir, files), "");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(TiffinfoComplaints(files[i]), "");
        const auto info = PillowInfo(files[i]);
        ASSERT_TRUE(HasLine(info, "page 0 " + std::string(cases[i].mode) + " 37 23")) << info[0] << " " << info[1];
        const std::string mode = cases[i].mode;
        // Raw bytes for modes whose samples Pillow keeps as written; RGBA for "L", "P" and "1",
        // whose conversion expands them.
        const bool raw = mode == "I;16" || mode == "RGB" || mode == "CMYK";
        EXPECT_EQ(FirstDifference(raw ? PillowRaw(files[i], 0) : PillowRgba(files[i], 0), expected[i]), "");
    }
}

// One sample of 3, 5, 6 or 7 bits is written at that depth, grey or palette, and ImageMagick (libtiff)
// sees the picture our reader sees.
TEST(TiffWrite, OddOneSampleDepthsKeepTheirDepthAsImageMagickReadsThem) {
    // Only ImageMagick is needed: the reference pixels come from it, and the other side comes from
    // our own reader.
    TVX_REQUIRE_TOOL(test::HaveImageMagick(), "ImageMagick");
    ScratchDir dir;
    // Four depths, each written as grey and as palette, make eight pages.
    for (int bits : {3, 5, 6, 7}) {
        for (bool grey : {true, false}) {
            SCOPED_TRACE(std::to_string(bits) + (grey ? " grey" : " palette"));
            TImgBitmap img;
            (grey ? MakeGreyRgb : MakeDozen)(img);
            TImgIOParams params;
            params.BitsPerSample = bits;
            params.SamplesPerPixel = 1;
            params.TiffCompression = 5;
            const Written w = WriteTiff(img, params);
            ASSERT_FALSE(w.aborting) << w.reason;
            const PageTags t(w.bytes, 0);
            EXPECT_EQ(t.Values(258), std::vector<double>{double(bits)});
            EXPECT_EQ(t.Value(262), grey ? 1 : 3);
            // A palette page of `bits` must carry 3 * 2^bits map values: 24 at 3 bits, up to 384
            // at 7 bits.
            EXPECT_EQ(t.Values(320).size(), grey ? 0u : size_t(3) << bits);
            const std::string f = dir / ("depth" + std::to_string(bits) + (grey ? "g" : "p") + ".tif");
            test::WriteAll(f, w.bytes);
            int status = 0;
            const std::vector<uint8_t> ref = test::DecodeWithImageMagick(f, status);
            // Decodes the written bytes with our own TIFF reader, to compare against ImageMagick's
            // decoding of the same file.
            test::Loaded ours = test::LoadBytes(iftTIFF, w.bytes);
            ASSERT_FALSE(ours.io->Aborting) << ours.io->AbortReason;
            const std::vector<uint8_t> mine = test::RgbBytes(ours.img());
            ASSERT_EQ(mine.size(), ref.size());
            // 7-bit grey doubles its value (254 for white) where ImageMagick scales to 255.
            for (size_t k = 0; k < mine.size(); ++k) ASSERT_NEAR(mine[k], ref[k], grey ? 1 : 0) << "byte " << k;
            // From 5 bits up, the palette has at least 32 entries, so all twelve colours keep
            // their exact values. At 3 bits there are only 8 entries, so the source colours are
            // not required.
            if (!grey && bits >= 5) EXPECT_EQ(mine, test::RgbBytes(img)) << "the dozen colours fit the palette";
        }
    }
}

// The imaging annotations of a page (tag 32932) go out with the next save, as they came.
TEST(TiffWrite, ImagingAnnotationsTravelFromLoadToSave) {
    TImgBitmap img;
    MakeRgb(img);
    TImgIOParams params;
    // A ten-byte payload; the tag must later carry all ten values unchanged.
    params.ImagingAnnotations = {2, 0, 0, 0, 'w', 'a', 'n', 'g', 0, 7};
    const Written w = WriteTiff(img, params);
    ASSERT_FALSE(w.aborting) << w.reason;
    // Tag 32932 must hold one value per payload byte.
    EXPECT_EQ(PageTags(w.bytes, 0).Values(32932).size(), 10u);
    test::Loaded back = test::LoadBytes(iftTIFF, w.bytes);
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    // Loading the file must put the same bytes back into the params.
    EXPECT_EQ(back.params().ImagingAnnotations, params.ImagingAnnotations);
    TImgIOParams again = back.params();
    // Saving again from the loaded params must write the tag with identical values.
    const Written second = WriteTiff(back.img(), again);
    EXPECT_EQ(PageTags(second.bytes, 0).Values(32932), PageTags(w.bytes, 0).Values(32932));
    // A load of a page without them leaves none behind.
    TImgIO io;
    // The IO record starts with a leftover payload, then loads a page that has annotations, then
    // one that has none.
    io.Params.ImagingAnnotations = {1};
    test::LoadBytes(io, iftTIFF, second.bytes);
    TImgIOParams plain;
    // The plain page is written with default params, so it carries no annotation tag; after
    // loading it, the record's payload must be empty.
    test::LoadBytes(io, iftTIFF, WriteTiff(img, plain).bytes);
    EXPECT_TRUE(io.Params.ImagingAnnotations.empty());
}

TEST(TiffWrite, PaletteMapHoldsTheColoursTimes257) {
    TImgBitmap img;
    MakeDozen(img);
    TImgIOParams params;
    // Four bits allow 16 palette entries, enough for the twelve colours.
    params.BitsPerSample = 4;
    params.SamplesPerPixel = 1;
    const Written w = WriteTiff(img, params);
    ASSERT_FALSE(w.aborting) << w.reason;
    const auto map = PageTags(w.bytes, 0).Values(320);
    // 48 is 3 * 16: the map is sized by the depth, not by the twelve colours used.
    ASSERT_EQ(map.size(), 48u);
    // The exact palette: the dozen colours in the order met, red values first, then green, then blue.
    std::vector<TRGB> met;
    // Collects the distinct colours in scan order, row by row, which must be the order the palette
    // was filled in.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (std::find(met.begin(), met.end(), img.GetRGB(x, y)) == met.end()) met.push_back(img.GetRGB(x, y));
    ASSERT_EQ(met.size(), 12u);
    for (size_t i = 0; i < met.size(); ++i) {
        // Each 8-bit channel is stored as 16 bits by multiplying by 257, so 255 becomes 65535.
        // Each block of the map is 16 long, so green starts at 16 and blue at 32, whatever the
        // number of colours used.
        EXPECT_EQ(map[i], met[i].r * 257);
        EXPECT_EQ(map[16 + i], met[i].g * 257);
        EXPECT_EQ(map[32 + i], met[i].b * 257);
    }
    // The record keeps the palette written.
    ASSERT_EQ(params.ColorMapCount(), 16);
    EXPECT_EQ(params.ColorMap[0], met[0]);
}

// Strips hold about 512 KiB of raw rows: a 1000 x 401 RGB page (1.2 MB) in strips of 200 rows, the
// last of one row; deflate and JPEG write one strip; a row longer than a strip still gets one of its own.
TEST(TiffWrite, StripsAreCutAtAboutHalfAMegabyte) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    struct Case {
        const char* name;
        int w, h, compression;
        int rowsPerStrip, strips;
    };
    // At 200 rows a strip, 401 rows make strips of 200, 200 and 1. A row of 200000 RGB pixels is
    // 600000 bytes, more than a strip, so each of the 3 rows gets a strip of its own.
    const Case cases[] = {
        {"lzw", 1000, 401, 5, 200, 3},
        {"none", 1000, 401, 0, 200, 3},
        {"packbits", 1000, 401, 8, 200, 3},
        {"deflate", 1000, 401, 9, 401, 1},
        {"jpeg", 1000, 401, 7, 401, 1},
        {"wide_rows", 200000, 3, 5, 1, 3},
    };
    ScratchDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImgBitmap img;
        // Each channel uses a different function of x and y, so strip boundaries fall inside
        // varied data.
        test::FillRGB(img, c.w, c.h, [](int x, int y) { return Rgb((x / 3 + y) % 256, (x * y) % 251, (x ^ y) % 256); });
        TImgIOParams params;
        params.TiffCompression = c.compression;
        const Written w = WriteTiff(img, params);
        ASSERT_FALSE(w.aborting) << w.reason;
        const PageTags t(w.bytes, 0);
        // RowsPerStrip (278); for a single-strip page it equals the height.
        EXPECT_EQ(t.Value(278), c.rowsPerStrip);
        // StripOffsets (273) and StripByteCounts (279) must each have one entry per strip.
        EXPECT_EQ(t.Values(273).size(), size_t(c.strips));
        EXPECT_EQ(t.Values(279).size(), size_t(c.strips));
        files.push_back(dir / (std::string(c.name) + ".tif"));
        test::WriteAll(files.back(), w.bytes);
        expected.push_back(test::RgbBytes(img));
    }
    ASSERT_EQ(RunPillow(dir, files), "");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(TiffinfoComplaints(files[i]), "");
        // JPEG pages are lossy, so only tiffinfo's check applies to them; every other page must
        // decode exactly.
        if (cases[i].compression != 7) {
            EXPECT_EQ(FirstDifference(PillowRaw(files[i], 0), expected[i]), "");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Fax pages

// The rows of a px1g image as Pillow gives a 1-bit page: packed, a set bit white, the last byte's
// spare bits clear.
std::vector<uint8_t> PackedRows(const TImgBitmap& img) {
    std::vector<uint8_t> rows;
    // Whole bytes per row: 37 pixels take 5 bytes.
    const size_t rowBytes = size_t(img.Width() + 7) / 8;
    for (int y = 0; y < img.Height(); ++y) {
        const uint8_t* r = img.Scanline(y);
        rows.insert(rows.end(), r, r + rowBytes);
        // Keeps only the high (Width & 7) bits of the last byte. For 37 pixels that is 5 bits:
        // 0xFF00 >> 5 is 0x7F8, whose low byte 0xF8 clears the three spare bits.
        if (img.Width() & 7) rows.back() &= uint8_t(0xFF00 >> (img.Width() & 7));
    }
    return rows;
}

TEST(TiffWrite, FaxPagesAreWhiteIsZeroAndDecodeBitForBit) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    struct Case {
        const char* name;
        // `fillOrder` is both asked and expected in FillOrder (266): 1 puts the first pixel in the
        // high bit, 2 in the low bit.
        int compression, fillOrder;
        int w, h;
        // Compression codes 1 to 4 map to TIFF's 2 (modified Huffman), 3 (T4) and 4 (T6).
        // T4Options is 0 for one-dimensional coding and 1 for two-dimensional.
        int tag, t4Options;  // -1: no T4Options tag
        // True when T6Options (293) must be present with the value 0, which happens only on G4
        // pages.
        bool t6Options;
        int strips;
    };
    const Case cases[] = {
        {"mh", 1, 1, kW, kH, 2, -1, false, 1},
        {"g3_1d", 2, 1, kW, kH, 3, 0, false, 1},
        {"g3_2d", 3, 1, kW, kH, 3, 1, false, 1},
        {"g4", 4, 1, kW, kH, 4, -1, true, 1},
        {"g4_lsb_first", 4, 2, kW, kH, 4, -1, true, 1},
        {"g3_2d_lsb_first", 3, 2, kW, kH, 3, 1, false, 1},
        // 4200 pixels are 525 bytes a row: 2100 rows make two strips, each its own code stream.
        {"g4_two_strips", 4, 1, 4200, 2100, 4, -1, true, 2},
        {"g3_2d_two_strips", 3, 1, 4200, 2100, 3, 1, false, 2},
    };
    ScratchDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImgBitmap img;
        // Every bit is set first, so the page starts white; the loop then clears bits to make
        // black.
        img.Allocate(c.w, c.h, px1g);
        img.Fill(1);
        // Text-like runs of every length, and an all-black and an all-white row.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                if (y == 3 || (y != 5 && ((x * x + 3 * y) % 97 < 30 || (x / 7 + y / 4) % 9 == 0)))
                    img.SetBit(x, y, false);
        TImgIOParams params;
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
        params.TiffCompression = c.compression;
        params.TiffFillOrder = c.fillOrder;
        const Written w = WriteTiff(img, params);
        ASSERT_FALSE(w.aborting) << w.reason;
        const PageTags t(w.bytes, 0);
        EXPECT_EQ(t.Value(259), c.tag);
        // Photometric 0 is white-is-zero, the photometric every fax case here expects.
        EXPECT_EQ(t.Value(262), 0);
        EXPECT_EQ(t.Value(266), c.fillOrder);
        // MH and G4 pages must carry no T4Options, so Value returns -1.
        EXPECT_EQ(t.Value(292), c.t4Options);
        EXPECT_EQ(t.Value(293), c.t6Options ? 0 : -1);
        EXPECT_EQ(t.Values(273).size(), size_t(c.strips));
        files.push_back(dir / (std::string(c.name) + ".tif"));
        test::WriteAll(files.back(), w.bytes);
        // Our reader gives the same bits back.
        {
            test::Loaded back = test::LoadBytes(iftTIFF, w.bytes);
            ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
            // An empty DamageReason means our decoder found every row's code stream complete.
            EXPECT_EQ(back.io->DamageReason, "");
            // The page must come back as px1g, so the packed rows can be compared byte for byte.
            ASSERT_EQ(back.img().PixelFormat(), px1g);
            EXPECT_EQ(FirstDifference(PackedRows(back.img()), PackedRows(img)), "");
        }
        expected.push_back(PackedRows(img));
    }
    ASSERT_EQ(RunPillow(dir, files), "");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(TiffinfoComplaints(files[i]), "");
        const std::string size = std::to_string(cases[i].w) + " " + std::to_string(cases[i].h);
        // Pillow must see a "1" page of the case's full size, including the 4200 x 2100 pages.
        ASSERT_TRUE(HasLine(PillowInfo(files[i]), "page 0 1 " + size));
        EXPECT_EQ(FirstDifference(PillowRaw(files[i], 0), expected[i]), "");
    }
}

// ---------------------------------------------------------------------------------------------------
// Metadata

// A display profile with one tag (a copyright text), as readers check it.
std::vector<uint8_t> SmallIccProfile() {
    // A 128-byte header, a tag count of 1 at 128, one 12-byte tag entry, and a 16-byte text
    // element at 144, for 160 bytes in all. The be32 helper writes big-endian, as ICC fields are
    // stored.
    std::vector<uint8_t> p(160, 0);
    // Copies without the terminating zero; the zero-filled vector already supplies it and the
    // padding.
    auto put = [&](size_t at, const char* s) { std::memcpy(&p[at], s, std::strlen(s)); };
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    be32(0, 160);
    be32(8, 0x02100000);
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    be32(128, 1);
    put(132, "cprt");
    be32(136, 144);
    // The cprt tag's element starts at 144 and is 14 bytes long: the type signature, four reserved
    // bytes and the text with its zero.
    be32(140, 14);
    put(144, "text");
    put(152, "Tvx");
    return p;
}

TEST(TiffWrite, StringsResolutionPageNumberAndMetadataGroupsAreWritten) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    TVX_REQUIRE_TOOL(HaveExiftool(), "exiftool");
    TImgBitmap img;
    MakeRgb(img);
    TImgIOParams params;
    params.TiffDocumentName = "Annual report";
    params.TiffImageDescription = "Harbour at dusk";
    params.TiffPageName = "Cover";
    // PageNumber (297) holds the page and the page count, here 2 of 5.
    params.TiffPageNumber[0] = 2;
    params.TiffPageNumber[1] = 5;
    params.TiffXPos = 3;
    params.DpiX = 150;
    params.DpiY = 75;
    params.InputICCProfile = SmallIccProfile();
    params.XmpPacket =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator><rdf:Seq><rdf:li>Ann Smith"
        "</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
    const std::string caption = "Boats in the harbour";
    // IPTC record 2, dataset 120 is the caption, which exiftool names Caption-Abstract below.
    params.IPTC_Info.Add(2, 120, std::vector<uint8_t>(caption.begin(), caption.end()));
    const Written w = WriteTiff(img, params);
    ASSERT_FALSE(w.aborting) << w.reason;
    const PageTags t(w.bytes, 0);
    // XResolution (282) and YResolution (283) are rationals, read back as numerator over
    // denominator.
    EXPECT_EQ(t.Values(282), std::vector<double>{150});
    EXPECT_EQ(t.Values(283), std::vector<double>{75});
    // ResolutionUnit (296) of 2 means inches, so the DPI values are written as they are.
    EXPECT_EQ(t.Value(296), 2);
    // XPosition (286); YPosition (287) was left at 0.
    EXPECT_EQ(t.Value(286), 3);
    EXPECT_FALSE(t.Has(287));  // a position of 0 is left out
    // The ICC profile (34675) must be written byte for byte as given.
    EXPECT_EQ(t.Data(34675), params.InputICCProfile);

    ScratchDir dir;
    const std::string f = dir / "meta.tif";
    test::WriteAll(f, w.bytes);
    ASSERT_EQ(RunPillow(dir, {f}), "");
    const auto info = PillowInfo(f);
    EXPECT_TRUE(HasLine(info, "dpi 150 75"));
    EXPECT_TRUE(HasLine(info, "text 269=Annual report"));
    EXPECT_TRUE(HasLine(info, "text 270=Harbour at dusk"));
    EXPECT_TRUE(HasLine(info, "text 285=Cover"));
    EXPECT_TRUE(HasLine(info, "pagenumber 2 5"));
    EXPECT_TRUE(HasLine(info, "icc 160"));
    // Pillow's xmp length must equal the packet's length, so the packet was stored whole.
    EXPECT_TRUE(HasLine(info, "xmp " + std::to_string(params.XmpPacket.size())));
    int status = 0;
    // -a keeps duplicate tags, -G1 prints each tag's group and -s prints short tag names, so the
    // expected lines depend on exiftool's exact column spacing.
    const auto tags = Lines(test::RunCapture("/usr/bin/exiftool -a -G1 -s " + test::Quote(f) + " 2>&1", status));
    EXPECT_TRUE(HasLine(tags, "[IPTC]          Caption-Abstract                : Boats in the harbour"));
    EXPECT_TRUE(HasLine(tags, "[XMP-dc]        Creator                         : Ann Smith"));
    // Any warning exiftool prints, for example about a bad directory, fails the test.
    for (const auto& l : tags) EXPECT_EQ(l.find("Warning"), std::string::npos) << l;
}

TEST(TiffWrite, TheExifGroupGoesIntoSubDirectories) {
    TVX_REQUIRE_TOOL(HaveExiftool(), "exiftool");
    TImgBitmap img;
    MakeRgb(img);
    TImgIOParams params;
    // The record's own description must lose to the EXIF group's, as tag 270 checks below.
    params.TiffImageDescription = "not this";
    // Without this flag, the EXIF fields below are not written.
    params.EXIF_HasEXIFData = true;
    params.EXIF_ImageDescription = "Lighthouse";
    params.EXIF_Make = "Tarvi Optics";
    params.EXIF_Model = "T-100";
    params.EXIF_DateTimeOriginal = "2021:05:06 07:08:09";
    params.EXIF_FNumber = 2.8;
    params.GPS_LatitudeRef = "N";
    params.GPS_Latitude = 48.5;
    params.GPS_LongitudeRef = "W";
    params.GPS_Longitude = 4.25;
    // The resolution is the EXIF group's, unit and all, not the record's DPI.
    params.DpiX = params.DpiY = 300;
    params.EXIF_XResolution = 28.5;
    params.EXIF_YResolution = 40;
    // Unit 3 is centimetres, which exiftool prints as "cm".
    params.EXIF_ResolutionUnit = 3;
    const Written w = WriteTiff(img, params);
    ASSERT_FALSE(w.aborting) << w.reason;
    const PageTags t(w.bytes, 0);
    EXPECT_EQ(t.Text(270), "Lighthouse");
    // The EXIF group's resolution replaces the record's 300 DPI.
    EXPECT_EQ(t.Values(282), std::vector<double>{28.5});
    EXPECT_EQ(t.Values(283), std::vector<double>{40});
    EXPECT_EQ(t.Value(296), 3);
    // 34665 points to the Exif sub-directory and 34853 to the GPS sub-directory; both pointers sit
    // in the page's main directory.
    EXPECT_TRUE(t.Has(34665));
    EXPECT_TRUE(t.Has(34853));
    const auto tags = t.SortedTags();
    // Adding the pointer tags must keep the page's entries in ascending order.
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));

    ScratchDir dir;
    const std::string f = dir / "exif.tif";
    test::WriteAll(f, w.bytes);
    EXPECT_EQ(TiffinfoComplaints(f), "");
    int status = 0;
    const auto lines = Lines(test::RunCapture("/usr/bin/exiftool -a -G1 -s " + test::Quote(f) + " 2>&1", status));
    // Make, Model, the description and the resolution must land in the main directory; the date,
    // aperture and GPS fields must land in their sub-directories.
    for (const char* want : {"[IFD0]          Make                            : Tarvi Optics",
                             "[IFD0]          Model                           : T-100",
                             "[IFD0]          ImageDescription                : Lighthouse",
                             "[ExifIFD]       DateTimeOriginal                : 2021:05:06 07:08:09",
                             "[ExifIFD]       FNumber                         : 2.8",
                             "[IFD0]          XResolution                     : 28.5",
                             "[IFD0]          ResolutionUnit                  : cm",
                             "[GPS]           GPSLatitudeRef                  : North",
                             "[GPS]           GPSLongitudeRef                 : West"})
        EXPECT_TRUE(HasLine(lines, want)) << want;
    for (const auto& l : lines) EXPECT_EQ(l.find("Warning"), std::string::npos) << l;
}

// ---------------------------------------------------------------------------------------------------
// Failures

// Takes `room` bytes and then no more.
class FullDisk : public TMemoryStream {
public:
    explicit FullDisk(int64_t room) : room_(room) {}
    int64_t Write(const void* buf, int64_t n) override {
        // Takes room - Position(), clamped between 0 and n. With room 100, position 90 and n 30 it
        // takes 10; once the position reaches 100, every write takes 0 and returns a short count.
        const int64_t take = std::max<int64_t>(0, std::min(n, room_ - Position()));
        return TMemoryStream::Write(buf, take);
    }

private:
    int64_t room_;
};

TEST(TiffWrite, ShortWritesAndEmptyImagesFailWithAReason) {
    // None, LZW, deflate and JPEG each reach the stream by a different path, and every one must
    // report the short write.
    for (int compression : {0, 5, 9, 7}) {
        SCOPED_TRACE(compression);
        TImgBitmap img;
        MakeRgb(img);
        TImgIOParams params;
        params.TiffCompression = compression;
        FullDisk s(100);
        uint8_t aborting = 0;
        std::string reason;
        ProgressRec progress;
        progress.Aborting = &aborting;
        progress.Reason = &reason;
        // The JPEG path may throw instead of returning. The checks after the try still require the
        // abort flag and a reason mentioning the write.
        try {
            EXPECT_EQ(TiffWrite(s, false, img, progress, params), 0);
        } catch (const std::exception&) {
            // the JPEG writer may also raise its library error
        }
        EXPECT_TRUE(aborting);
        EXPECT_NE(reason.find("write"), std::string::npos) << reason;
    }
    TImgBitmap empty;
    TImgIOParams params;
    // A default-constructed bitmap has no pixels, and must be refused before anything reaches the
    // stream.
    const Written w = WriteTiff(empty, params);
    EXPECT_TRUE(w.aborting);
    EXPECT_EQ(w.reason, "the image is empty: nothing to write");
    EXPECT_EQ(w.pages, 0);
    // Nothing was written: the refusal comes before any header bytes.
    EXPECT_TRUE(w.bytes.empty());
}

// ---------------------------------------------------------------------------------------------------
// Appending

struct PageRecipe {
    std::function<void(TImgBitmap&)> make;
    int bps, spp, compression;
};

// Four page kinds for the append tests: A is RGB with LZW, B is 8-bit grey uncompressed, C is
// 1-bit with G4 fax, and D is the twelve colours as a palette with deflate.
const PageRecipe kPageA{MakeRgb, 8, 3, 5};
const PageRecipe kPageB{MakeGrey8, 8, 1, 0};
const PageRecipe kPageC{MakeOneBit, 1, 1, 4};
const PageRecipe kPageD{MakeDozen, 8, 1, 9};

// ImageIndex names the page the new one follows. An index past the chain, or -1, puts it at the
// end, as the append test shows.
Written AddPage(const PageRecipe& page, std::vector<uint8_t> file, int imageIndex, bool append = true) {
    TImgBitmap img;
    page.make(img);
    TImgIOParams params;
    params.BitsPerSample = page.bps;
    params.SamplesPerPixel = page.spp;
    params.TiffCompression = page.compression;
    params.ImageIndex = imageIndex;
    return WriteTiff(img, params, std::move(file), append);
}

// The makers are deterministic, so rebuilding the image gives the exact pixels the page was
// written from.
std::vector<uint8_t> PageRgba(const PageRecipe& page) {
    TImgBitmap img;
    page.make(img);
    return test::RgbaBytes(img);
}

// Each page of the file, as Pillow reads it, equals the given page.
void ExpectPages(const std::string& file, const std::vector<const PageRecipe*>& pages) {
    EXPECT_EQ(TiffinfoComplaints(file), "");
    const auto info = PillowInfo(file);
    ASSERT_TRUE(HasLine(info, "frames " + std::to_string(pages.size()))) << info[0];
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(FirstDifference(PillowRgba(file, int(i)), PageRgba(*pages[i])), "");
    }
}

TEST(TiffAppend, PagesJoinTheChainAtTheEndOrAfterTheGivenPage) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    // The first page starts a new file, so append is off and there are no old bytes.
    const Written a = AddPage(kPageA, {}, 0, false);
    ASSERT_FALSE(a.aborting) << a.reason;
    EXPECT_EQ(a.pages, 1);
    // No page 5 or -1: the end of the chain.
    const Written ab = AddPage(kPageB, a.bytes, 5);
    ASSERT_FALSE(ab.aborting) << ab.reason;
    EXPECT_EQ(ab.pages, 2);
    const Written abc = AddPage(kPageC, ab.bytes, -1);
    ASSERT_FALSE(abc.aborting) << abc.reason;
    EXPECT_EQ(abc.pages, 3);
    // Our own reader must follow the chain to all three directories.
    EXPECT_EQ(PageTags(abc.bytes, 0).Pages(), 3);
    // After page 0 of three: the new page becomes page 1.
    const Written adbc = AddPage(kPageD, abc.bytes, 0);
    ASSERT_FALSE(adbc.aborting) << adbc.reason;
    EXPECT_EQ(adbc.pages, 4);
    // After the last page: at the end.
    const Written abcd = AddPage(kPageD, abc.bytes, 2);
    ASSERT_FALSE(abcd.aborting) << abcd.reason;
    // The old file's bytes stay where they were; only the link to the new page changes.
    size_t changed = 0;
    for (size_t i = 0; i < abc.bytes.size(); ++i) changed += adbc.bytes[i] != abc.bytes[i];
    EXPECT_LE(changed, 4u);

    // Our reader counts the pages and finds the inserted one.
    test::Loaded back = test::LoadBytes(iftTIFF, adbc.bytes, [](TImgIOParams& p) { p.ImageIndex = 1; });
    ASSERT_FALSE(back.io->Aborting) << back.io->AbortReason;
    // ImageCount counts all four directories of the chain.
    EXPECT_EQ(back.params().ImageCount, 4);
    EXPECT_EQ(FirstDifference(test::RgbaBytes(back.img()), PageRgba(kPageD)), "");

    ScratchDir dir;
    const std::vector<std::string> files = {dir / "abc.tif", dir / "adbc.tif", dir / "abcd.tif"};
    test::WriteAll(files[0], abc.bytes);
    test::WriteAll(files[1], adbc.bytes);
    test::WriteAll(files[2], abcd.bytes);
    ASSERT_EQ(RunPillow(dir, files), "");
    {
        SCOPED_TRACE("three appended");
        ExpectPages(files[0], {&kPageA, &kPageB, &kPageC});
    }
    {
        SCOPED_TRACE("after page 0");
        ExpectPages(files[1], {&kPageA, &kPageD, &kPageB, &kPageC});
    }
    {
        SCOPED_TRACE("after the last page");
        ExpectPages(files[2], {&kPageA, &kPageB, &kPageC, &kPageD});
    }
}

TEST(TiffAppend, AnythingButALittleEndianClassicTiffIsRefusedAndLeftAlone) {
    const Written page = AddPage(kPageA, {}, 0, false);
    ASSERT_FALSE(page.aborting);
    // An "MM" big-endian header with version 42 and the first directory at offset 8: well formed,
    // but the wrong byte order.
    std::vector<uint8_t> bigEndian = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> bigTiff = page.bytes;
    // Byte 2 is the low byte of the little-endian version; 43 marks a BigTIFF file.
    bigTiff[2] = 43;
    std::vector<uint8_t> cutDirectory = page.bytes;
    // Removing the last 40 bytes cuts into the page's directory, which was written last.
    cutDirectory.resize(cutDirectory.size() - 40);  // the IFD is the last thing written
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    // Three bytes are too short for the 8-byte header, so this fails the byte-order check, as does
    // the empty file.
    const std::vector<uint8_t> tiny = {'I', 'I', 42};
    const std::vector<uint8_t> empty;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    };
    // Each refusal reason is matched by substring: the first four inputs fail the byte-order
    // check, and the others fail later checks.
    const Case cases[] = {
        {"big-endian", bigEndian, "little-endian"},
        {"png", png, "little-endian"},
        {"three bytes", tiny, "little-endian"},
        {"empty", empty, "little-endian"},
        {"BigTIFF", bigTiff, "classic"},
        {"directory cut short", cutDirectory, "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Written w = AddPage(kPageB, c.file, -1);
        EXPECT_TRUE(w.aborting);
        EXPECT_NE(w.reason.find(c.reason), std::string::npos) << w.reason;
        EXPECT_EQ(w.pages, 0);
        // A refused append must leave the stream's bytes exactly as they were given.
        EXPECT_EQ(w.bytes, c.file);
    }
}

// Saving by name with TiffAppend: the old file's pages stay and the new one joins them, through the
// temporary file; a refused append leaves the file as it was.
TEST(TiffAppend, SavingByNameAppendsToTheFileThere) {
    TVX_REQUIRE_TOOL(HaveLibtiffTools(), "libtiff-tools");
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    const std::string f = dir / "pages.tif";
    const PageRecipe* recipes[] = {&kPageA, &kPageB, &kPageC};
    for (const PageRecipe* page : recipes) {
        TImgIO io;
        // The page is drawn straight into the IO's attached bitmap, so SaveToFile writes it.
        page->make(*io.AttachedImgBitmap());
        io.Params.BitsPerSample = page->bps;
        io.Params.SamplesPerPixel = page->spp;
        io.Params.TiffCompression = page->compression;
        // The first page makes the file; there is nothing to add a page to before it.
        io.Params.Group<TTiffParams>().TiffAppend = page != &kPageA;
        // 99 names no page, so each appended page goes to the end of the chain.
        io.Params.ImageIndex = 99;
        io.SaveToFile(f);
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
    }
    ASSERT_EQ(RunPillow(dir, {f}), "");
    ExpectPages(f, {&kPageA, &kPageB, &kPageC});
    // Without TiffAppend the file is replaced.
    {
        TImgIO io;
        kPageD.make(*io.AttachedImgBitmap());
        io.SaveToFile(dir / "single.tif");
        // A second save to the same name, without TiffAppend, must replace the file rather than
        // add a page.
        io.SaveToFile(dir / "single.tif");
        ASSERT_FALSE(io.Aborting) << io.AbortReason;
        EXPECT_EQ(PageTags(test::ReadAll(dir / "single.tif"), 0).Pages(), 1);
    }
    // Not a TIFF there: refused, and the file keeps its bytes.
    const std::string other = dir / "other.tif";
    // Five bytes that cannot be a TIFF header.
    const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
    test::WriteAll(other, text);
    TImgIO io;
    MakeRgb(*io.AttachedImgBitmap());
    io.Params.Group<TTiffParams>().TiffAppend = true;
    io.SaveToFile(other);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("little-endian"), std::string::npos) << io.AbortReason;
    // The refusal must leave the file's contents untouched.
    EXPECT_EQ(test::ReadAll(other), text);
    // Nor is a file that is not there: nothing is made.
    const std::string none = dir / "none.tif";
    // The same IO still has TiffAppend set, so saving to a missing file is refused like an empty
    // one, with the byte-order reason.
    io.SaveToFile(none);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.AbortReason.find("little-endian"), std::string::npos) << io.AbortReason;
    // No file may be left at the path after the refusal.
    EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace tvx
