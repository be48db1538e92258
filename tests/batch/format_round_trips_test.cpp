// The batch road through every format: a JPEG and a GIF made by Pillow and a PNG with transparency are
// each fitted into a box and written as JPEG, GIF, BMP and PNG; Pillow opens every output, which must
// have the fitted size and the pixels of our own resample of the decoded source (exact where the format
// keeps them, within the palette's or the JPEG coder's error otherwise).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "batch/pipeline.h"
#include "batch/run_batch.h"
#include "batch/settings.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "processing/img_proc.h"
#include "test_util.h"

namespace tvx {
namespace {

using test::Quote;
using test::ReadAll;
using test::ScratchDir;

// Runs a Python program with arguments; "" on success, else its output.
std::string RunPython(const ScratchDir& dir, const std::string& program, const std::vector<std::string>& args) {
    const std::string script = dir / "script.py";
    test::WriteAll(script, std::vector<uint8_t>(program.begin(), program.end()));
    std::string cmd = "/usr/bin/python3 " + Quote(script);
    for (const auto& a : args) cmd += " " + Quote(a);
    int status = 0;
    const std::vector<uint8_t> out = test::RunCapture(cmd + " 2>&1", status);
    return status == 0 ? "" : "python failed: " + std::string(out.begin(), out.end());
}

// Smooth colours (what photographs and resampled images look like) so the lossy coders stay close.
const char* const kMakeSources = R"PY(
import sys
from PIL import Image
folder = sys.argv[1]
w, h = 40, 30
rgb = Image.new('RGB', (w, h))
rgb.putdata([(20 + x * 5, 30 + y * 6, 200 - x * 2 - y * 2) for y in range(h) for x in range(w)])
rgb.save(folder + '/photo.jpg', quality=95)
w, h = 33, 20
rgba = Image.new('RGBA', (w, h))
rgba.putdata([(x * 7, 100 + y * 5, 160 - x * 3, 255 if x < 15 else 0 if x > 26 else (x * 37 + y * 11) % 256)
              for y in range(h) for x in range(w)])
rgba.save(folder + '/alpha.png')
w, h = 21, 35
pal = Image.new('P', (w, h))
pal.putpalette([v for i in range(32) for v in (i * 8, 255 - i * 6, 60 + i * 4)])
pal.putdata([min(31, (x + y) // 2) for y in range(h) for x in range(w)])
pal.save(folder + '/anim.gif')
)PY";

// Each file: FILE.rgba (RGBA bytes) and FILE.size ("W H").
const char* const kDecode = R"PY(
import sys
from PIL import Image
for f in sys.argv[1:]:
    im = Image.open(f)
    im.load()
    open(f + '.size', 'w').write('%d %d' % im.size)
    open(f + '.rgba', 'wb').write(im.convert('RGBA').tobytes())
)PY";

// What the batch does to one file up to the save, through its own pipeline functions.
struct Expected {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // alpha 255 where the image has no alpha channel
    int samplesPerPixel = 0;
    size_t colours = 0;  // distinct colours
};

Expected ResampleLikeTheBatch(const std::string& source, const BatchSettings& settings) {
    TImgBitmap work, out;
    TImgIO io;
    io.SetAttachedImgBitmap(&work);
    FitSize fit;
    EXPECT_EQ(LoadForBatch(io, source, settings, fit), "") << source;
    RenderBatchImage(work, fit, settings, out);

    Expected e;
    e.width = out.Width();
    e.height = out.Height();
    e.samplesPerPixel = io.Params.SamplesPerPixel;
    const TImgBitmap* a = out.AlphaChannelIfAny();
    std::set<uint32_t> distinct;
    for (int y = 0; y < out.Height(); ++y)
        for (int x = 0; x < out.Width(); ++x) {
            const TRGB c = out.GetPixelColor(x, y);
            e.rgba.insert(e.rgba.end(), {c.r, c.g, c.b, a ? a->GetByte(x, y) : uint8_t(255)});
            distinct.insert((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b);
        }
    e.colours = distinct.size();
    return e;
}

TEST(FormatRoundTrips, EverySourceToEveryOutputType) {
    TVX_REQUIRE_TOOL(test::HavePillow(), "Pillow");
    ScratchDir dir;
    ASSERT_EQ(RunPython(dir, kMakeSources, {dir.path().string()}), "");

    struct Source {
        const char* name;
        TResampleFilter filter;
    };
    // The GIF goes through the nearest-pixel filter, which keeps its resample to few colours.
    const Source sources[] = {{"photo.jpg", rfTriangle}, {"alpha.png", rfTriangle}, {"anim.gif", rfNearest}};
    const char* const typeNames[] = {"jpg", "gif", "bmp", "png"};

    struct Output {
        std::string source, file;
        int type;
        Expected expected;
    };
    std::vector<Output> outputs;
    std::vector<std::string> files;
    for (const Source& src : sources) {
        for (int type = 0; type < 4; ++type) {
            BatchSettings settings;
            settings.BoxWidth = 24;
            settings.BoxHeight = 24;
            settings.Filter = src.filter;
            settings.OutputType = type;
            settings.JpegQuality = 90;
            settings.OutputFolder = (dir.path() / typeNames[type]).string();
            std::filesystem::create_directories(settings.OutputFolder);
            const std::string source = dir / src.name;
            const BatchSummary summary = RunBatch({source}, settings, nullptr);
            ASSERT_EQ(summary.Results.size(), 1u);
            const BatchFileResult& r = summary.Results[0];
            EXPECT_TRUE(r.Written()) << src.name << " as " << typeNames[type] << ": " << r.Error;
            if (!r.Written()) continue;
            outputs.push_back({src.name, r.Output, type, ResampleLikeTheBatch(source, settings)});
            files.push_back(r.Output);
        }
    }
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(RunPython(dir, kDecode, files), "");

    for (const Output& o : outputs) {
        SCOPED_TRACE(o.source + " as " + typeNames[o.type]);
        const Expected& e = o.expected;
        const auto sizeText = ReadAll(o.file + ".size");
        EXPECT_EQ(std::string(sizeText.begin(), sizeText.end()), std::to_string(e.width) + " " + std::to_string(e.height));
        const auto got = ReadAll(o.file + ".rgba");
        ASSERT_EQ(got.size(), e.rgba.size());

        // BMP and PNG keep the pixels exactly, also when written paletted (after a one-channel source)
        // as long as the resampled image has no more colours than their 256-entry palette holds.
        const bool paletted = e.samplesPerPixel == 1;
        const bool exact = (o.type == 2 || o.type == 3) && (!paletted || e.colours <= 256);
        int64_t sum = 0, count = 0;
        int worst = 0;
        for (size_t i = 0; i < got.size(); i += 4) {
            const uint8_t wantAlpha = e.rgba[i + 3];
            if (o.type == 3 && !paletted) {
                ASSERT_EQ(got[i + 3], wantAlpha) << "alpha of pixel " << i / 4;
            }
            if (o.type == 1 && wantAlpha == 0) {
                EXPECT_EQ(got[i + 3], 0) << "pixel " << i / 4 << " should be transparent";
            }
            // Colours are compared where the pixel shows; the GIF's transparent pixels have none to keep.
            if (o.type == 1 && (wantAlpha != 255 || got[i + 3] != 255)) continue;
            for (int k = 0; k < 3; ++k) {
                const int d = std::abs(int(got[i + size_t(k)]) - int(e.rgba[i + size_t(k)]));
                if (exact && d != 0) {
                    FAIL() << "pixel " << i / 4 << " channel " << k << ": " << int(got[i + size_t(k)]) << " vs "
                           << int(e.rgba[i + size_t(k)]);
                }
                sum += d;
                worst = std::max(worst, d);
                ++count;
            }
        }
        ASSERT_GT(count, 0);
        const double mean = double(sum) / double(count);
        if (o.type == 0) {  // JPEG at quality 90
            EXPECT_LT(mean, 3.0);
            EXPECT_LT(worst, 32);
        } else if (!exact) {  // a palette learned from the resampled colours
            EXPECT_LT(mean, 8.0);
            EXPECT_LT(worst, 64);
        }
    }
}

}  // namespace
}  // namespace tvx
