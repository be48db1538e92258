/*
 * TBatchRun runs tvx::RunBatch on a std::thread and hands everything back to its own thread as
 * queued calls, and DescribeRunEnd turns the outcome into the end-of-run text. Start resets the
 * shared state (cancel_, interrupt_, summary_, failure_), points the settings' Interrupt at
 * interrupt_ and starts Work. The engine calls Sink at the beginning and after each file, and Sink
 * turns a pending cancel into the interrupt. Work stores the summary or the failure, then posts
 * Finish, which joins the worker, clears running_ and emits finished().
 */
#include "app/batch_run.h"

#include <QMetaObject>
#include <QStringList>

#include <exception>

namespace {

// Long lists are cut here, so that the message box stays on the screen.
constexpr int kMaxListed = 15;

QString Listed(const QStringList& lines) {
    QStringList shown = lines.mid(0, kMaxListed);
    // Example: 20 lines give the first 15 followed by "... and 5 more".
    if (lines.size() > kMaxListed) shown.append(QStringLiteral("... and %1 more").arg(lines.size() - kMaxListed));
    return shown.join(QLatin1Char('\n'));
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

RunEndMessages DescribeRunEnd(const tvx::BatchSummary& summary, int fileCount, const QString& failure) {
    RunEndMessages m;
    const tvx::BatchFileResult* stoppedAt = nullptr;
    // A cancelled run, or a stop with no file results, is not counted as a failure; only a
    // whole-run error or a stop at a named file is.
    m.Failed = !failure.isEmpty() || (summary.Stopped && !summary.Results.empty());
    if (!failure.isEmpty()) {
        m.Headline = failure;
    } else if (summary.Stopped && !summary.Results.empty()) {
        // The last result is taken as the file the run stopped at: it is named in the headline and
        // skipped in the lists below, so it is not reported twice.
        stoppedAt = &summary.Results.back();
        m.Headline = QStringLiteral("Processing stopped at %1:\n%2").arg(Q(stoppedAt->Source), Q(stoppedAt->Error));
    } else if (summary.Interrupted) {
        m.Headline = QStringLiteral("Processing cancelled: %1 of %2 files were written.")
                         .arg(summary.Written)
                         .arg(fileCount);
    } else {
        m.Headline = QStringLiteral("Processing Complete!");
    }

    QStringList failed, damaged;
    for (const tvx::BatchFileResult& r : summary.Results) {
        if (&r == stoppedAt) continue;
        // Damaged files are listed whether or not they were written, with " (not written)" added
        // when they were not.
        if (!r.Damage.empty()) {
            damaged.append(QStringLiteral("%1: %2%3")
                               .arg(Q(r.Source), Q(r.Damage),
                                    r.Written() ? QString() : QStringLiteral(" (not written)")));
            continue;
        }
        // Files the run did not get to (a stopped or interrupted run) are no failure of theirs.
        if (r.Written() || r.NotProcessed()) continue;
        failed.append(QStringLiteral("%1: %2").arg(Q(r.Source), Q(r.Error)));
    }
    QStringList parts;
    if (!failed.isEmpty()) parts.append(QStringLiteral("These files were not written:\n") + Listed(failed));
    if (!damaged.isEmpty())
        parts.append(QStringLiteral("These files are damaged; what could be read of them was written:\n") +
                     Listed(damaged));
    m.Details = parts.join(QStringLiteral("\n\n"));
    return m;
}

// Runs on the worker thread; everything it tells the window goes through the event loop.
class TBatchRun::Sink : public tvx::BatchProgress {
public:
    explicit Sink(TBatchRun& run) : run_(run) {}
    void Begin(int fileCount) override {
        StopIfCancelled();
        // Queued, so the signal is emitted on the thread that owns the run and not on the worker.
        QMetaObject::invokeMethod(&run_, [r = &run_, fileCount] { emit r->begun(fileCount); }, Qt::QueuedConnection);
    }
    void FileDone(int done, const tvx::BatchFileResult&) override {
        StopIfCancelled();
        QMetaObject::invokeMethod(&run_, [r = &run_, done] { emit r->fileDone(done); }, Qt::QueuedConnection);
    }

private:
    // A cancel waits for the file in hand: it becomes the engine's interrupt only between files.
    void StopIfCancelled() {
        // Once set, the interrupt stays set until the next Start; a cancel arriving mid-file is
        // only seen at the next Begin or FileDone call.
        if (run_.cancel_.load() != 0) run_.interrupt_.store(1);
    }
    TBatchRun& run_;
};

TBatchRun::TBatchRun(QObject* parent) : QObject(parent) {}

TBatchRun::~TBatchRun() {
    // Cancel only flags a run that is still going; Wait then blocks until the current file is
    // done, so the worker never outlives the members it writes.
    Cancel();
    Wait();
}

bool TBatchRun::Start(std::vector<std::string> files, tvx::BatchSettings settings) {
    // running_ is cleared only in Finish, so a second Start is refused until finished() has gone
    // out, even if the worker has already returned.
    if (running_) return false;
    // Assigning to a joinable std::thread calls std::terminate, so any earlier worker must be
    // joined before worker_ is replaced.
    Wait();
    running_ = true;
    fileCount_ = static_cast<int>(files.size());
    cancel_.store(0);
    interrupt_.store(0);
    summary_ = tvx::BatchSummary{};
    failure_.clear();
    // The engine gets a pointer into this object, which is why the destructor waits for the
    // worker.
    settings.Interrupt = &interrupt_;
    worker_ = std::thread([this, f = std::move(files), s = std::move(settings)]() mutable { Work(std::move(f), s); });
    return true;
}

void TBatchRun::Cancel() {
    if (running_) cancel_.store(1);
}

void TBatchRun::Wait() {
    if (worker_.joinable()) worker_.join();
}

void TBatchRun::Work(std::vector<std::string> files, tvx::BatchSettings settings) {
    Sink sink(*this);
    try {
        // summary_ and failure_ are written here without a lock; Finish joins the worker before
        // finished(), which makes them visible to the owning thread.
        summary_ = tvx::RunBatch(files, settings, &sink);
    } catch (const std::exception& e) {
        failure_ = QString::fromStdString(e.what());
    } catch (...) {
        failure_ = QStringLiteral("The run ended with an unexpected error.");
    }
    QMetaObject::invokeMethod(this, [this] { Finish(); }, Qt::QueuedConnection);
}

void TBatchRun::Finish() {
    // The worker posted this as its last act: joining is immediate, and makes its results visible here.
    Wait();
    // Cleared before the signal, so a slot reacting to finished() can start the next run.
    running_ = false;
    emit finished();
}
