// The batch's exact mode must not drift: what the batch writes for every filter, effect and adjustment,
// and for sources of the pixel formats that take their own paths, is pinned by a golden hash computed
// with the plain implementation, and the shortcuts that skip identity passes must give the same bytes as
// running every pass. Every case goes through ProcessOneFile, the function each worker runs, from a
// lossless source file to a lossless output file, so whatever road the render takes between the two,
// the written bytes are what is held to.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "batch/captions.h"
#include "batch/run_batch.h"
#include "batch/settings.h"
#include "batch/batch_fixtures.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "processing/img_proc.h"
#include "test_util.h"

namespace tvx {
namespace {

// FNV-1a over the depth the file was written at (the reader hands a grey or paletted file over as 24-bit
// colour, so its pixels alone would not tell), then format, size, the pixel bytes of every row (padding
// left out) and the alpha channel.
uint64_t HashImage(TImgBitmap& img, const TImgIOParams& file) {
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    add(uint8_t(file.SamplesPerPixel));
    add(uint8_t(file.BitsPerSample));
    auto addImage = [&](TImgBitmap& b) {
        add(uint8_t(b.PixelFormat()));
        for (int v : {b.Width(), b.Height()})
            for (int k = 0; k < 4; ++k) add(uint8_t(v >> (8 * k)));
        const size_t bytes = (size_t(b.Width()) * size_t(b.BitCount()) + 7) / 8;
        for (int y = 0; y < b.Height(); ++y) {
            const uint8_t* row = b.Scanline(y);
            for (size_t i = 0; i < bytes; ++i) add(row[i]);
        }
    };
    addImage(img);
    if (img.HasAlphaChannel()) addImage(*img.AlphaChannel());
    return h;
}

// The kinds of source file whose outputs differ by more than their pixels. The readers hand the batch
// every file as 24-bit colour except a 1-bit one, which the resamplers take as bits; an alpha channel is
// weighed on a path of its own; and the output keeps the file's depth, so a grey or paletted file is
// written with one channel again (the writer reduces the colours the chain gave it).
enum SourceKind { kColour, kGrey, kAlpha, kOneBit, kPaletted, kSourceKinds };
const char* const kSourceNames[kSourceKinds] = {"kColour", "kGrey", "kAlpha", "kOneBit", "kPaletted"};
const struct {
    const char* file;
    int samples, bits;  // what a load of the file says of it
    bool palette;
} kSourceFiles[kSourceKinds] = {
    {"colour.png", 3, 8, false}, {"grey.png", 1, 8, false},     {"alpha.png", 4, 8, false},
    {"onebit.png", 1, 1, false}, {"paletted.png", 1, 8, true},
};

// 37 x 23 pictures whose neighbouring pixels differ, so that every filter's weights show in the result.
void MakeSource(SourceKind kind, TImgBitmap& img) {
    constexpr int w = 37, h = 23;
    switch (kind) {
        case kGrey:
            img.Allocate(w, h, px8g);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) img.SetByte(x, y, uint8_t(x * 37 + y * 53 + x * y));
            return;
        case kOneBit:
            // Fine stripes over a coarse checkerboard: detail below and above the shrink's footprint.
            img.Allocate(w, h, px1g);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) img.SetBit(x, y, ((x * 7 + y * 3) % 5 < 2) != ((x / 4 + y / 3) % 2 == 1));
            return;
        default:
            img.Allocate(w, h, px24RGB);
            test::FillPattern(img, 3);
            if (kind == kAlpha)
                // Fully transparent columns among graded ones: the resampler greys the transparent pixels
                // before it filters.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) img.SetAlpha(x, y, x % 6 == 0 ? 0 : uint8_t(x * 23 + y * 41));
            if (kind == kPaletted) img.SetPixelFormat(px8p);
            return;
    }
}

// Writes a source file and checks that a load gives back its pixels and the depth the case is about.
// The PNG writer takes the depth from the parameters a load would have left, as it does for the batch's
// outputs.
void WriteSource(SourceKind kind, const std::string& name) {
    TImgBitmap img;
    MakeSource(kind, img);
    TImgIO io;
    io.SetAttachedImgBitmap(&img);
    io.Params.SamplesPerPixel = img.PixelFormat() == px24RGB ? 3 : 1;
    io.Params.BitsPerSample = img.PixelFormat() == px1g ? 1 : 8;
    io.SaveToFile(name);
    ASSERT_FALSE(io.Aborting) << name << ": " << io.AbortReason;

    TImgBitmap back;
    TImgIO in;
    in.SetAttachedImgBitmap(&back);
    in.LoadFromFile(name);
    ASSERT_FALSE(in.Aborting) << name << ": " << in.AbortReason;
    EXPECT_EQ(in.Params.SamplesPerPixel, kSourceFiles[kind].samples) << name;
    EXPECT_EQ(in.Params.BitsPerSample, kSourceFiles[kind].bits) << name;
    EXPECT_EQ(in.Params.ColorMapCount() > 0, kSourceFiles[kind].palette) << name;
    ASSERT_EQ(back.Width(), img.Width()) << name;
    ASSERT_EQ(back.Height(), img.Height()) << name;
    ASSERT_EQ(back.HasAlphaChannel(), img.HasAlphaChannel()) << name;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x) {
            ASSERT_EQ(back.GetPixelColor(x, y), img.GetPixelColor(x, y)) << name << " at " << x << "," << y;
            if (img.HasAlphaChannel()) {
                ASSERT_EQ(back.GetAlpha(x, y), img.GetAlpha(x, y)) << name;
            }
        }
}

enum Fit { kShrink, kEnlarge };
// 37 x 23 fits 20 x 12 into the first box and 100 x 62 into the second: ratios that are not whole, so
// the filters' weights fall unevenly across the source pixels.
constexpr uint16_t kBoxes[2][2] = {{20, 15}, {100, 75}};

struct GoldenCase {
    const char* name;
    SourceKind source;
    Fit fit;
    TResampleFilter filter;
    int effect;
    int rotate, brightness, contrast, saturation, red, sharpen;
    uint64_t hash;
};

// Computed with the plain implementation; a change here is a change of every user's output.
const GoldenCase kGolden[] = {
#include "exact_outputs_golden.inc"
};

// Source files in one scratch folder, outputs in another; each run writes its output as PNG (lossless,
// and it keeps the alpha channel) and reads it back.
class BatchRunner {
public:
    BatchRunner() {
        std::filesystem::create_directory(dir_ / "out");
        for (int k = 0; k < kSourceKinds; ++k) WriteSource(SourceKind(k), dir_ / kSourceFiles[k].file);
    }

    uint64_t Run(SourceKind source, BatchSettings s) {
        s.OutputFolder = dir_ / "out";
        s.OutputType = 3;
        const BatchFileResult r = ProcessOneFile(dir_ / kSourceFiles[source].file, s);
        EXPECT_TRUE(r.Written()) << kSourceFiles[source].file << ": " << r.Error;
        if (!r.Written()) return 0;
        TImgBitmap out;
        TImgIO io;
        io.SetAttachedImgBitmap(&out);
        io.LoadFromFile(r.Output);
        EXPECT_FALSE(io.Aborting) << r.Output << ": " << io.AbortReason;
        std::filesystem::remove(r.Output);  // a run that writes nothing must not hash the last one's file
        return HashImage(out, io.Params);
    }

private:
    test::ScratchDir dir_;
};

BatchSettings SettingsOf(const GoldenCase& c) {
    BatchSettings s;
    s.BoxWidth = kBoxes[c.fit][0];
    s.BoxHeight = kBoxes[c.fit][1];
    s.Filter = c.filter;
    s.Effect = c.effect;
    s.RotateAngle = c.rotate;
    s.Brightness = c.brightness;
    s.Contrast = c.contrast;
    s.Saturation = c.saturation;
    s.Red = c.red;
    s.SharpenAmount = c.sharpen;
    return s;
}

TEST(ExactOutputs, BatchOutputsMatchTheGoldenSet) {
    BatchRunner runner;
    // TVX_PRINT_GOLDEN=1 prints the table again, from the plain path (every pass run).
    const bool print = std::getenv("TVX_PRINT_GOLDEN") != nullptr;
    if (print) SkipIdentityPasses = false;
    for (const GoldenCase& c : kGolden) {
        const uint64_t h = runner.Run(c.source, SettingsOf(c));
        if (print)
            std::printf("    {\"%s\", %s, %s, TResampleFilter(%d), %d, %d, %d, %d, %d, %d, %d, 0x%016llxull},\n",
                        c.name, kSourceNames[c.source], c.fit == kShrink ? "kShrink" : "kEnlarge", int(c.filter),
                        c.effect, c.rotate, c.brightness, c.contrast, c.saturation, c.red, c.sharpen,
                        static_cast<unsigned long long>(h));
        else
            EXPECT_EQ(h, c.hash) << c.name;
    }
    SkipIdentityPasses = true;
}

// Pairs of the window's filters that are one computation for a fit, so their outputs are the same bytes.
bool OneComputation(TResampleFilter a, TResampleFilter b, Fit fit) {
    auto pair = [&](TResampleFilter x, TResampleFilter y) { return (a == x && b == y) || (a == y && b == x); };
    // Both kernels are 1 - |x| inside (-1, 1) and 0 outside, over a support of 1: the linear one writes
    // the left half as x + 1, which is the same floating-point operation as 1 - (-x).
    if (pair(rfTriangle, rfLinear)) return true;
    // When no side grows, the area-interpolating resampler weighs each source pixel's own value by the
    // part of it a destination pixel covers; its linear and cubic interpolation only run on a side that
    // grows.
    if (fit == kShrink && pair(rfBilinear, rfBicubic)) return true;
    return false;
}

// A golden set in which two filters give the same bytes cannot tell when one's output turns into the
// other's: every filter of the window's list, shrinking and enlarging, must leave an output of its own.
TEST(ExactOutputs, EveryFilterHasAnOutputOfItsOwn) {
    for (const Fit fit : {kShrink, kEnlarge}) {
        std::vector<const GoldenCase*> rows(std::size(kFilterCaptions), nullptr);
        for (const GoldenCase& c : kGolden)
            if (c.source == kColour && c.fit == fit && c.effect == 0 && c.rotate == 0 && c.brightness == 0 &&
                c.contrast == 0 && c.saturation == 0 && c.red == 0 && c.sharpen == 0 && c.filter < rows.size())
                rows[c.filter] = &c;
        for (size_t a = 0; a < rows.size(); ++a) {
            ASSERT_NE(rows[a], nullptr) << "no plain row for filter " << kFilterCaptions[a] << " in fit " << fit;
            for (size_t b = a + 1; b < rows.size(); ++b) {
                if (OneComputation(TResampleFilter(a), TResampleFilter(b), fit))
                    EXPECT_EQ(rows[a]->hash, rows[b]->hash) << rows[a]->name << " / " << rows[b]->name;
                else
                    EXPECT_NE(rows[a]->hash, rows[b]->hash) << rows[a]->name << " / " << rows[b]->name;
            }
        }
    }
}

// Identity passes skipped or run: the same bytes, over neutral and non-neutral settings and every kind
// of source file. Without a filter the picture reaches the colour steps in the format the reader gave it
// (a 1-bit file as bits), and a step that runs converts it on the way where a skipped one does not.
TEST(ExactOutputs, SkippingIdentityPassesChangesNoByte) {
    BatchRunner runner;
    struct Setting {
        int effect, brightness, contrast, saturation, red, sharpen;
    };
    const Setting settings[] = {
        {0, 0, 0, 0, 0, 0},  {0, 10, 0, 0, 0, 0}, {0, 0, -30, 0, 0, 0}, {0, 0, 0, 40, 0, 0}, {0, 0, 0, 0, 5, 0},
        {0, 0, 0, 0, 0, 7},  {1, 0, 0, 0, 0, 0},  {9, 0, 0, 0, 0, 0},   {4, 5, 5, 5, 5, 5},
    };
    for (int source = 0; source < kSourceKinds; ++source)
        for (const TResampleFilter filter : {rfLanczos3, rfNone})
            for (const Setting& st : settings) {
                BatchSettings s;
                s.BoxWidth = 30;
                s.BoxHeight = 20;
                s.Filter = filter;
                s.Effect = st.effect;
                s.Brightness = st.brightness;
                s.Contrast = st.contrast;
                s.Saturation = st.saturation;
                s.Red = st.red;
                s.SharpenAmount = st.sharpen;
                SkipIdentityPasses = true;
                const uint64_t fast = runner.Run(SourceKind(source), s);
                SkipIdentityPasses = false;
                const uint64_t plain = runner.Run(SourceKind(source), s);
                SkipIdentityPasses = true;
                EXPECT_EQ(fast, plain) << kSourceFiles[source].file << " filter " << kFilterCaptions[filter]
                                       << " effect " << st.effect << " b " << st.brightness << " c " << st.contrast
                                       << " s " << st.saturation << " r " << st.red << " sh " << st.sharpen;
            }
}

}  // namespace
}  // namespace tvx
