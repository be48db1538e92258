// A JPEG resampled row by row as it decodes against the same file loaded whole and resampled after.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "batch/pipeline.h"
#include "batch/settings.h"
#include "batch_fixtures.h"
#include "image/img_bitmap.h"
#include "io/img_io.h"
#include "processing/img_proc.h"
#include "test_util.h"

namespace tvx {
namespace {

// Each image is encoded as its size followed by the first Width*3 bytes of every row, so two
// images compare equal only if both size and pixels match. Any padding past a row's pixels is left
// out, and 3 bytes per pixel is assumed.
std::string Bytes(const TImgBitmap& img) {
    std::string s = std::to_string(img.Width()) + "x" + std::to_string(img.Height()) + ":";
    for (int y = 0; y < img.Height(); ++y)
        s.append(reinterpret_cast<const char*>(img.Scanline(y)), size_t(img.Width()) * 3);
    return s;
}

// The two loading paths fill the same fields so the test can compare them one by one. error is
// what the loader returns, damage is io.DamageReason, and bytes comes from Bytes.
struct Outcome {
    std::string error, damage, bytes;
    bool held;  // whether the whole picture was in the container
};

Outcome Whole(const std::string& file, const BatchSettings& s) {
    TImgBitmap work, out;
    TImgIO io;
    io.SetAttachedImgBitmap(&work);
    FitSize fit;
    // A braced list is evaluated left to right, so DamageReason and IsEmpty are read after
    // LoadForBatch has run. held is taken before resampling.
    Outcome o{LoadForBatch(io, file, s, fit), io.DamageReason, "", !work.IsEmpty()};
    if (!o.error.empty()) return o;
    TImgProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedImgBitmap(&work);
    // fit holds the fitted size chosen by LoadForBatch; the whole picture is resampled to it in
    // one call.
    proc.ResampleInto(out, fit.first, fit.second, s.Filter);
    o.bytes = Bytes(out);
    return o;
}

Outcome RowByRow(const std::string& file, const BatchSettings& s) {
    TImgBitmap work, out;
    TImgIO io;
    io.SetAttachedImgBitmap(&work);
    // LoadResampled writes straight into out. held then shows whether the work bitmap attached to
    // io ended up holding the whole picture.
    Outcome o{LoadResampled(io, file, s, out), io.DamageReason, "", !work.IsEmpty()};
    if (o.error.empty()) o.bytes = Bytes(out);
    return o;
}

TEST(RowByRow, GivesTheBytesOfTheWholePicture) {
    test::ScratchDir dir;
    struct Layout {
        const char* name;
        int w, h, colourSpace;
        bool progressive;
        double keep;  // share of the file kept: below 1 cuts it short
        bool streamed;
    };
    // colourSpace is passed to JpegColorSpace as is. keep 0.5 cuts the file in half. streamed
    // false is the case where the whole picture is expected in the container.
    const Layout layouts[] = {
        {"ycc", 203, 117, 2, false, 1, true},   {"ycc-prog", 160, 98, 2, true, 1, true},
        {"rgb", 37, 51, 0, false, 1, true},     {"grey", 99, 64, 1, false, 1, true},
        {"cmyk", 45, 30, 3, false, 1, false},   {"pixel", 1, 1, 2, false, 1, true},
        {"thin", 640, 3, 2, false, 1, true},    {"short", 300, 200, 2, false, 0.5, true},
    };
    for (const Layout& l : layouts) {
        const std::string file = (dir.path() / (std::string(l.name) + ".jpg")).string();
        {
            TImgBitmap img(l.w, l.h, px24RGB);
            test::FillPattern(img, l.w);
            TImgIO io;
            io.SetAttachedImgBitmap(&img);
            io.Params.JpegColorSpace = l.colourSpace;
            io.Params.JpegProgressive = l.progressive;
            io.SaveToFile(file);
            ASSERT_FALSE(io.Aborting) << io.AbortReason;
        }
        // For a file of N bytes, the truncated size is floor(N * keep), so with keep 0.5 a
        // 1001-byte file becomes 500 bytes.
        if (l.keep < 1) std::filesystem::resize_file(file, uintmax_t(double(std::filesystem::file_size(file)) * l.keep));
        // Each layout runs 4 filters times 2 decode modes times 3 boxes, which is 24 comparisons.
        // The boxes are smaller than most sources, larger than all of them, and one very thin box.
        for (const TResampleFilter f : {rfLanczos3, rfTriangle, rfMitchell, rfLinear})
            for (const bool fast : {false, true})
                for (const auto& [bw, bh] : {std::pair{64, 48}, std::pair{500, 400}, std::pair{7, 1000}}) {
                    SCOPED_TRACE(std::string(l.name) + " filter " + std::to_string(int(f)) + (fast ? " fast " : " ") +
                                 std::to_string(bw) + "x" + std::to_string(bh));
                    BatchSettings s;
                    s.Filter = f;
                    s.FastJpegDecode = fast;
                    s.BoxWidth = bw;
                    s.BoxHeight = bh;
                    const Outcome whole = Whole(file, s), rows = RowByRow(file, s);
                    EXPECT_EQ(rows.error, whole.error);
                    EXPECT_EQ(rows.damage, whole.damage);
                    // Comparing with == avoids printing the long byte strings when they differ.
                    EXPECT_TRUE(rows.bytes == whole.bytes);
                    EXPECT_EQ(rows.held, !l.streamed);
                }
        // This confirms that the cut file really decodes as damaged, so the comparisons above
        // exercised a damaged decode.
        if (l.keep < 1) EXPECT_NE(Whole(file, BatchSettings{}).damage, "");
    }
}

}  // namespace
}  // namespace tvx
