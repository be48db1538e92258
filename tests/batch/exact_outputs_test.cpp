// The batch's exact mode must not drift: the pipeline's output for every filter and effect is pinned
// by a golden hash computed with the plain implementation, and the shortcuts that skip identity passes
// must give the same bytes as running every pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/batch_fixtures.h"
#include "image/img_bitmap.h"
#include "processing/img_proc.h"

namespace tvx {
namespace {

// FNV-1a over format, size, the pixel bytes of every row (padding left out) and the alpha channel.
uint64_t HashImage(TImgBitmap& img) {
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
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

// The batch's own pipeline from a loaded image to the image it saves.
uint64_t RunPipeline(TImgBitmap& source, const BatchSettings& s) {
    TImgBitmap work;
    work.Assign(source);
    TImgBitmap out;
    RenderBatchImage(work, FitSizeOf(work, s), s, out);
    return HashImage(out);
}

void MakeSource(TImgBitmap& img) {
    img.Allocate(37, 23, px24RGB);
    test::FillPattern(img, 3);
}

struct GoldenCase {
    const char* name;
    TResampleFilter filter;
    int effect;
    int rotate, brightness, contrast, saturation, red, sharpen;
    uint64_t hash;
};

// Computed with the plain implementation; a change here is a change of every user's output.
const GoldenCase kGolden[] = {
#include "exact_outputs_golden.inc"
};

TEST(ExactOutputs, PipelineMatchesTheGoldenSet) {
    TImgBitmap src;
    MakeSource(src);
    // TVX_PRINT_GOLDEN=1 prints the table again, from the plain path (every pass run).
    const bool print = std::getenv("TVX_PRINT_GOLDEN") != nullptr;
    if (print) SkipIdentityPasses = false;
    for (const GoldenCase& c : kGolden) {
        BatchSettings s;
        s.BoxWidth = 20;
        s.BoxHeight = 15;
        s.Filter = c.filter;
        s.Effect = c.effect;
        s.RotateAngle = c.rotate;
        s.Brightness = c.brightness;
        s.Contrast = c.contrast;
        s.Saturation = c.saturation;
        s.Red = c.red;
        s.SharpenAmount = c.sharpen;
        const uint64_t h = RunPipeline(src, s);
        if (print)
            std::printf("    {\"%s\", TResampleFilter(%d), %d, %d, %d, %d, %d, %d, %d, 0x%016llxull},\n", c.name,
                        int(c.filter), c.effect, c.rotate, c.brightness, c.contrast, c.saturation, c.red, c.sharpen,
                        static_cast<unsigned long long>(h));
        else
            EXPECT_EQ(h, c.hash) << c.name;
    }
    SkipIdentityPasses = true;
}

// Magnification of both axes takes other paths of the area and contributor resamplers (the bicubic one
// keeps each source row's horizontal values for the rows that share it); their bytes are pinned too.
TEST(ExactOutputs, MagnificationMatchesTheGoldenSet) {
    TImgBitmap src;
    MakeSource(src);
    const struct {
        TResampleFilter filter;
        uint64_t hash;
    } cases[] = {
        {rfBicubic, 0x87d490ba7b31c1ffull},
        {rfBilinear, 0x6e1944efc3d4e6e4ull},
        {rfLanczos3, 0xa74f0132a8ccb85full},
    };
    const bool print = std::getenv("TVX_PRINT_GOLDEN") != nullptr;
    for (const auto& c : cases) {
        BatchSettings s;
        s.BoxWidth = 100;
        s.BoxHeight = 75;
        s.Filter = c.filter;
        const uint64_t h = RunPipeline(src, s);
        if (print)
            std::printf("        {TResampleFilter(%d), 0x%016llxull},\n", int(c.filter), static_cast<unsigned long long>(h));
        else
            EXPECT_EQ(h, c.hash) << int(c.filter);
    }
}

// Identity passes skipped or run: the same bytes, over neutral and non-neutral settings and sources
// of several formats (the colour steps convert them on the way).
TEST(ExactOutputs, SkippingIdentityPassesChangesNoByte) {
    std::vector<TImgBitmap> sources(4);
    MakeSource(sources[0]);
    sources[1].Assign(sources[0]);
    sources[1].SetPixelFormat(px8p);
    sources[2].Assign(sources[0]);
    sources[2].SetPixelFormat(px1g);
    sources[3].Assign(sources[0]);
    for (int y = 0; y < sources[3].Height(); ++y)
        for (int x = 0; x < sources[3].Width(); ++x) sources[3].SetAlpha(x, y, uint8_t(x * 7 + y));

    struct Setting {
        int effect, brightness, contrast, saturation, red, sharpen;
    };
    const Setting settings[] = {
        {0, 0, 0, 0, 0, 0},  {0, 10, 0, 0, 0, 0}, {0, 0, -30, 0, 0, 0}, {0, 0, 0, 40, 0, 0}, {0, 0, 0, 0, 5, 0},
        {0, 0, 0, 0, 0, 7},  {1, 0, 0, 0, 0, 0},  {9, 0, 0, 0, 0, 0},   {4, 5, 5, 5, 5, 5},
    };
    for (size_t i = 0; i < sources.size(); ++i)
        for (const Setting& st : settings) {
            BatchSettings s;
            s.BoxWidth = 30;
            s.BoxHeight = 20;
            s.Filter = rfLanczos3;
            s.Effect = st.effect;
            s.Brightness = st.brightness;
            s.Contrast = st.contrast;
            s.Saturation = st.saturation;
            s.Red = st.red;
            s.SharpenAmount = st.sharpen;
            SkipIdentityPasses = true;
            const uint64_t fast = RunPipeline(sources[i], s);
            SkipIdentityPasses = false;
            const uint64_t plain = RunPipeline(sources[i], s);
            SkipIdentityPasses = true;
            EXPECT_EQ(fast, plain) << "source " << i << " effect " << st.effect << " b " << st.brightness << " c "
                                   << st.contrast << " s " << st.saturation << " r " << st.red << " sh "
                                   << st.sharpen;
        }
}

}  // namespace
}  // namespace tvx
