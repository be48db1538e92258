// One live-preview refresh of the main window on a loaded photo, and its parts: the resample of the shown
// original into the processed view, the adjustment chain on the fitted image, and the view's repaint copy.
// Run through bench/preview-refresh, which makes the 24-megapixel photo.
#include <QApplication>
#include <QLineEdit>
#include <QComboBox>
#include <QTreeWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_startup.h"
#include "app/frm_batch.h"
#include "app/img_view.h"
#include "batch/pipeline.h"
#include "batch/settings.h"

namespace {

TfrmBatch* window = nullptr;

tvx::BatchSettings ChainSettings() {
    tvx::BatchSettings s;
    s.BoxWidth = 800;
    s.BoxHeight = 600;
    s.Filter = tvx::rfLanczos3;
    s.Contrast = 20;
    s.Saturation = 10;
    s.Red = 5;
    s.SharpenAmount = 10;
    s.RotateAngle = 5;
    s.Effect = 3;  // Emboss
    return s;
}

void BM_PreviewRefresh(benchmark::State& state) {
    for (auto _ : state) window->ProcessPreview();
}
BENCHMARK(BM_PreviewRefresh)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ResampleOnly(benchmark::State& state) {
    const tvx::BatchSettings s = ChainSettings();
    tvx::TImgBitmap& src = window->imgOriginal->Bitmap();
    const tvx::FitSize fit = tvx::FitSizeOf(src, s);
    tvx::TImgBitmap out;
    for (auto _ : state) window->imgOriginal->Proc().ResampleInto(out, fit.first, fit.second, s.Filter);
}
BENCHMARK(BM_ResampleOnly)->Unit(benchmark::kMillisecond)->MinTime(3);

// The chain as the processed view runs it (undo on), on a fresh copy of the fitted image each time.
// Argument 1: undo on, as in the processed view; 0: off, to show what the snapshots cost.
void BM_ChainOnly(benchmark::State& state) {
    const tvx::BatchSettings s = ChainSettings();
    tvx::TImgBitmap fitted;
    const tvx::FitSize fit = tvx::FitSizeOf(window->imgOriginal->Bitmap(), s);
    window->imgOriginal->Proc().ResampleInto(fitted, fit.first, fit.second, s.Filter);
    TImgView view;
    view.Proc().AutoUndo = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        view.Bitmap().Assign(fitted);
        state.ResumeTiming();
        tvx::ApplyAdjustments(view.Proc(), s);
    }
}
BENCHMARK(BM_ChainOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3);

// Each step of the chain alone on the fitted image (undo off): 0 rotate, 1 brightness/contrast/saturation,
// 2 RGB, 3 sharpen, 4 the Emboss preset.
void BM_ChainStep(benchmark::State& state) {
    const tvx::BatchSettings s = ChainSettings();
    tvx::TImgBitmap fitted;
    const tvx::FitSize fit = tvx::FitSizeOf(window->imgOriginal->Bitmap(), s);
    window->imgOriginal->Proc().ResampleInto(fitted, fit.first, fit.second, s.Filter);
    tvx::TImgBitmap work;
    tvx::TImgProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedImgBitmap(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.Assign(fitted);
        state.ResumeTiming();
        switch (state.range(0)) {
            case 0: proc.Rotate(s.RotateAngle, true, 0, -1); break;
            case 1: proc.AdjustBrightnessContrastSaturation(s.Brightness, s.Contrast, s.Saturation); break;
            case 2: proc.IntensityRGBall(s.Red, s.Green, s.Blue); break;
            case 3: proc.Sharpen(s.SharpenAmount, 4); break;
            default: proc.ApplyPreset(s.Effect); break;
        }
    }
}
BENCHMARK(BM_ChainStep)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_ViewRefreshOnly(benchmark::State& state) {
    for (auto _ : state) window->imgProcessed->Refresh();
}
BENCHMARK(BM_ViewRefreshOnly)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StartApplication(app);
    const char* photo = std::getenv("TVX_BENCH_PHOTO");
    if (!photo) {
        std::fprintf(stderr, "set TVX_BENCH_PHOTO to a photo (bench/preview-refresh makes one)\n");
        return 2;
    }
    auto w = std::make_unique<TfrmBatch>();
    window = w.get();
    window->show();
    window->AddFiles({QString::fromLocal8Bit(photo)});
    window->lvFiles->setCurrentItem(window->lvFiles->topLevelItem(0));
    window->lvFilesClick();
    if (window->imgOriginal->IsEmpty()) {
        std::fprintf(stderr, "could not load %s\n", photo);
        return 1;
    }
    window->txtWidth->setText("800");
    window->txtHeight->setText("600");
    window->cboFilter->setCurrentIndex(tvx::rfLanczos3);
    window->txtContrast->setText("20");
    window->txtSaturation->setText("10");
    window->txtRed->setText("5");
    window->txtSharpen->setText("10");
    window->txtRotate->setText("5");
    window->cboEffectsFilter->setCurrentIndex(3);  // Emboss
    window->ProcessPreview();
    std::fprintf(stderr, "photo %dx%d, preview %dx%d\n", window->imgOriginal->Bitmap().Width(),
                 window->imgOriginal->Bitmap().Height(), window->imgProcessed->Bitmap().Width(),
                 window->imgProcessed->Bitmap().Height());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
