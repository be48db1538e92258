// Kernels of the processing operations on a photo-sized image (6000 x 4000 by default), in megapixels per
// second of source: every resampling filter into a web-size box, rotation, the colour chain as the batch
// runs it, sharpen, greyscale and every 3x3 preset. Build with -DTVX_BENCH=ON; run
// build/.../bench/bench_processing, or bench/kernels for the plain and vector paths side by side.
// TVX_BENCH_SIZE=WxH changes the source size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "image/img_bitmap.h"
#include "io/engine.h"
#include "processing/img_proc.h"
#include "processing/resample.h"

namespace tvx {
namespace {

int gW = 6000, gH = 4000;

// A smooth gradient with some texture, so that no kernel meets a flat image.
const TImgBitmap& Photo() {
    static std::unique_ptr<TImgBitmap> img = [] {
        auto b = std::make_unique<TImgBitmap>();
        b->SetMemoryThreshold(INT64_MAX);
        b->Allocate(gW, gH, px24RGB);
        for (int y = 0; y < gH; ++y) {
            uint8_t* p = b->Scanline(y);
            for (int x = 0; x < gW; ++x, p += 3) {
                p[0] = uint8_t(x * 255 / gW);
                p[1] = uint8_t(y * 255 / gH);
                p[2] = uint8_t(((x ^ y) & 63) + ((x * 7 + y * 13) % 97));
            }
        }
        return b;
    }();
    return *img;
}

void Fresh(TImgBitmap& dst) {
    dst.SetMemoryThreshold(INT64_MAX);
    dst.Assign(Photo());
}

void SetRate(benchmark::State& state) {
    state.counters["MP/s"] =
        benchmark::Counter(double(gW) * gH / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Every member of TResampleFilter, in value order.
constexpr const char* kFilterNames[] = {"None",    "Triangle", "Hermite",    "Bell",     "BSpline",
                                        "Lanczos3", "Mitchell", "Nearest",    "Linear",   "FastLinear",
                                        "Bilinear", "Bicubic",  "ProjectBW",  "ProjectWB"};

// Shrink into a 800 x 600 box, as a batch into a web size does.
void Resample(benchmark::State& state, TResampleFilter filter) {
    TImgBitmap src;
    Fresh(src);
    const double scale = std::min(800.0 / gW, 600.0 / gH);
    const int w = std::max(1, int(gW * scale + 0.5)), h = std::max(1, int(gH * scale + 0.5));
    TImgBitmap dst;
    for (auto _ : state) {
        dst.Allocate(w, h, px24RGB);
        ResampleImage(src, dst, filter);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    SetRate(state);
}

// Each operation runs on a fresh copy; the copy is not timed.
template <typename Op>
void RunOnCopy(benchmark::State& state, Op op) {
    TImgBitmap img;
    TImgProc proc;
    proc.AutoUndo = false;
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(img);
        proc.SetAttachedImgBitmap(&img);
        state.ResumeTiming();
        op(proc);
    }
    SetRate(state);
}

template <typename Fn>
void Add(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond);
}

void Register() {
    for (int f = 0; f < int(std::size(kFilterNames)); ++f)
        Add(std::string("resample/") + kFilterNames[f],
                                     [f](benchmark::State& s) { Resample(s, TResampleFilter(f)); });

    for (int degrees : {5, 90})
        Add("rotate/" + std::to_string(degrees) + "deg",
                                     [degrees](benchmark::State& s) {
                                         RunOnCopy(s, [&](TImgProc& p) { p.Rotate(degrees, true, 0, -1); });
                                     });

    // The colour steps of the batch's adjustment chain, alone and together, with the preview's values.
    Add("colour/brightness+contrast+saturation", [](benchmark::State& s) {
        RunOnCopy(s, [](TImgProc& p) { p.AdjustBrightnessContrastSaturation(10, 20, 30); });
    });
    Add("colour/RGB", [](benchmark::State& s) {
        RunOnCopy(s, [](TImgProc& p) { p.IntensityRGBall(5, -5, 10); });
    });
    Add("colour/chain", [](benchmark::State& s) {
        RunOnCopy(s, [](TImgProc& p) {
            p.AdjustBrightnessContrastSaturation(10, 20, 30);
            p.IntensityRGBall(5, -5, 10);
        });
    });
    Add("colour/greyscale", [](benchmark::State& s) {
        RunOnCopy(s, [](TImgProc& p) { p.ConvertToGray(); });
    });

    Add("sharpen/10", [](benchmark::State& s) {
        RunOnCopy(s, [](TImgProc& p) { p.Sharpen(10, 4); });
    });

    // The identity preset would skip its pass; time the pass itself, as for any other kernel.
    for (int i = 0; i < PresetCount(); ++i)
        Add("preset/" + PresetName(i), [i](benchmark::State& s) {
            const bool skip = SkipIdentityPasses;
            SkipIdentityPasses = false;
            RunOnCopy(s, [i](TImgProc& p) { p.ApplyPreset(i); });
            SkipIdentityPasses = skip;
        });
}

}  // namespace
}  // namespace tvx

int main(int argc, char** argv) {
    tvx::StartEngine();
    if (const char* size = std::getenv("TVX_BENCH_SIZE")) {
        int w = 0, h = 0;
        if (std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) tvx::gW = w, tvx::gH = h;
    }
    tvx::Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
