// Fills the thumbnail grid with every readable image of a folder, as the folder picker does, and reports:
// the time until the first thumbnail was painted and until all were, the longest stretch the event loop
// was kept from running (a 5 ms timer measuring the gaps between its ticks), and the process's peak
// resident memory. Not a test: figures for bench/RESULTS.md (see bench/thumb-grid).
//   bench_thumb_grid FOLDER [--loaders N] [--width W --height H]
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_startup.h"
#include "app/img_thumb_view.h"
#include "batch/inputs.h"

namespace {

double PeakRssMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Notes the time of the viewport's first paint after a moment of interest (the paint itself takes well
// under a millisecond for a screenful of thumbnails).
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QElapsedTimer& clock) : clock_(clock) {}
    void Arm(qint64* slot) { armed_ = slot; }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && armed_) {
            *armed_ = clock_.nsecsElapsed();
            armed_ = nullptr;
        }
        return false;
    }

private:
    QElapsedTimer& clock_;
    qint64* armed_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StartApplication(app);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [--loaders N] [--width W --height H]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    int loaders = 10, width = 656 - 185, height = 436 - 65;  // the picker's grid area
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--loaders")) loaders = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--width")) width = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--height")) height = std::atoi(argv[i + 1]);
    }
    std::string error;
    const std::vector<std::string> files = tvx::ListFolderImages(folder, &error);
    if (files.empty()) {
        std::fprintf(stderr, "no images in %s %s\n", folder.c_str(), error.c_str());
        return 1;
    }

    TImgThumbView grid;
    grid.SetMaxLoaders(loaders);
    grid.resize(width, height);
    grid.show();
    QApplication::processEvents();
    const double rssBefore = PeakRssMiB();

    QElapsedTimer clock;
    PaintWatch watch(clock);
    grid.viewport()->installEventFilter(&watch);
    qint64 firstReady = -1, firstShown = -1, allReady = -1, allShown = -1, lastTick = -1, maxGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastTick >= 0) maxGap = std::max(maxGap, now - lastTick);
        lastTick = now;
        if (allShown >= 0) app.quit();
    });
    QObject::connect(&grid, &TImgThumbView::ThumbnailReady, [&](int) {
        if (firstReady < 0) {
            firstReady = clock.nsecsElapsed();
            watch.Arm(&firstShown);
        }
    });
    QObject::connect(&grid, &TImgThumbView::AllLoaded, [&] {
        allReady = clock.nsecsElapsed();
        watch.Arm(&allShown);
        grid.viewport()->update();
    });

    clock.start();
    ticker.start();
    for (const std::string& path : files)  // full paths, in name order
        grid.AddFile(QString::fromStdString(path), QString::fromStdString(path.substr(path.find_last_of('/') + 1)));
    const qint64 added = clock.nsecsElapsed();
    // The ticks start after the files are added; that stretch counts as blocked too.
    lastTick = 0;
    app.exec();

    // TVX_BENCH_SHOT=file.png keeps a picture of the filled grid (first item selected) for a look.
    if (const QString shot = qEnvironmentVariable("TVX_BENCH_SHOT"); !shot.isEmpty()) {
        grid.SetSelectedIndex(0);
        grid.grab().save(shot);
    }
    int failed = 0;
    for (int i = 0; i < grid.Count(); ++i) failed += grid.Failed(i);
    auto ms = [](qint64 ns) { return double(ns) / 1e6; };
    std::printf("files=%d failed=%d loaders=%d\n", grid.Count(), failed, grid.MaxLoaders());
    std::printf("add_all_ms=%.1f\n", ms(added));
    std::printf("first_ready_ms=%.1f first_shown_ms=%.1f\n", ms(firstReady), ms(firstShown));
    std::printf("all_ready_ms=%.1f all_shown_ms=%.1f\n", ms(allReady), ms(allShown));
    std::printf("max_event_loop_gap_ms=%.1f\n", ms(maxGap));
    std::printf("peak_rss_mib=%.1f rss_before_loading_mib=%.1f\n", PeakRssMiB(), rssBefore);
    return failed == 0 ? 0 : 1;
}
