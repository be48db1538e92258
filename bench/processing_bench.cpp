// Kernels of the processing operations on a photo-sized image (6000 x 4000), in megapixels per second
// of source. Build with -DTVX_BENCH=ON; run build/.../bench/bench_processing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "image/img_bitmap.h"
#include "io/engine.h"
#include "processing/img_proc.h"
#include "processing/resample.h"

namespace tvx {
namespace {

constexpr int kW = 6000, kH = 4000;

// A smooth gradient with some texture, so that no kernel meets a flat image.
const TImgBitmap& Photo() {
    static std::unique_ptr<TImgBitmap> img = [] {
        auto b = std::make_unique<TImgBitmap>();
        b->SetMemoryThreshold(INT64_MAX);
        b->Allocate(kW, kH, px24RGB);
        for (int y = 0; y < kH; ++y) {
            uint8_t* p = b->Scanline(y);
            for (int x = 0; x < kW; ++x, p += 3) {
                p[0] = uint8_t(x * 255 / kW);
                p[1] = uint8_t(y * 255 / kH);
                p[2] = uint8_t((x ^ y) & 255);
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
        benchmark::Counter(double(kW) * kH / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Shrink to a 800 x 533 box, as a batch into a web size does.
void BM_Resample(benchmark::State& state) {
    const auto filter = static_cast<TResampleFilter>(state.range(0));
    TImgBitmap src;
    Fresh(src);
    TImgBitmap dst;
    for (auto _ : state) {
        dst.Allocate(800, 533, px24RGB);
        ResampleImage(src, dst, filter);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    SetRate(state);
}
BENCHMARK(BM_Resample)
    ->ArgName("filter")
    ->Arg(rfNone)
    ->Arg(rfTriangle)
    ->Arg(rfLanczos3)
    ->Arg(rfMitchell)
    ->Arg(rfFastLinear)
    ->Arg(rfBilinear)
    ->Arg(rfBicubic)
    ->Arg(rfProjectBW)
    ->Unit(benchmark::kMillisecond);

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

void BM_Rotate(benchmark::State& state) {
    RunOnCopy(state, [&](TImgProc& p) { p.Rotate(double(state.range(0)), true, 0, -1); });
}
BENCHMARK(BM_Rotate)->ArgName("degrees")->Arg(90)->Arg(15)->Unit(benchmark::kMillisecond);

void BM_ColourChain(benchmark::State& state) {
    RunOnCopy(state, [](TImgProc& p) {
        p.AdjustBrightnessContrastSaturation(10, 20, 30);
        p.IntensityRGBall(5, -5, 10);
    });
}
BENCHMARK(BM_ColourChain)->Unit(benchmark::kMillisecond);

void BM_Sharpen(benchmark::State& state) {
    RunOnCopy(state, [](TImgProc& p) { p.Sharpen(10, 4); });
}
BENCHMARK(BM_Sharpen)->Unit(benchmark::kMillisecond);

void BM_Preset(benchmark::State& state) {
    RunOnCopy(state, [&](TImgProc& p) { p.ApplyPreset(int(state.range(0))); });
}
BENCHMARK(BM_Preset)->ArgName("preset")->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ConvertToGray(benchmark::State& state) {
    RunOnCopy(state, [](TImgProc& p) { p.ConvertToGray(); });
}
BENCHMARK(BM_ConvertToGray)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tvx

int main(int argc, char** argv) {
    tvx::StartEngine();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
