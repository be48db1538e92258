#pragma once
// A batch run from the window: RunBatch on a worker thread, its progress handed to the user-interface
// thread as signals, a cancel that ends the run after the file in hand, and the messages the user gets
// at the end.
#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/run_batch.h"
#include "batch/settings.h"

// What the user is told when a run ends: the headline ("Processing Complete!", the error that stopped
// the run, or the cancellation), then, when there is anything to say, the files that were not written or
// were damaged, with their reasons, in one message.
struct RunEndMessages {
    QString Headline;
    QString Details;      // "" when every file was written whole
    bool Failed = false;  // the headline tells of a failure (the run failed or stopped at a file)
};

// failure: an error raised by the run as a whole (before any file), "" otherwise.
RunEndMessages DescribeRunEnd(const tvx::BatchSummary& summary, int fileCount, const QString& failure = QString());

class TBatchRun : public QObject {
    Q_OBJECT
public:
    explicit TBatchRun(QObject* parent = nullptr);
    // Ends a run still going after its current file and waits for it.
    ~TBatchRun() override;

    // Starts RunBatch over files on a worker thread; false when a run is already going. The signals below
    // arrive on the thread that owns this object.
    bool Start(std::vector<std::string> files, tvx::BatchSettings settings);
    // True from Start until finished() has been emitted.
    bool Running() const { return running_; }
    // Ends the run after the file being handled: it is finished and saved, no later one is.
    void Cancel();
    bool CancelRequested() const { return cancel_.load() != 0; }
    // Blocks until the worker has ended (finished() is still delivered through the event loop).
    void Wait();

    // Valid after finished(): what the run did, and an error that kept it from running at all.
    const tvx::BatchSummary& Summary() const { return summary_; }
    const QString& Failure() const { return failure_; }
    int FileCount() const { return fileCount_; }

signals:
    void begun(int fileCount);
    void fileDone(int done);
    void finished();

private:
    class Sink;
    void Work(std::vector<std::string> files, tvx::BatchSettings settings);
    void Finish();

    std::thread worker_;
    bool running_ = false;
    int fileCount_ = 0;
    // Set by Cancel; the worker turns it into the engine's interrupt once the file in hand is done.
    std::atomic<int> cancel_{0};
    std::atomic<int> interrupt_{0};
    tvx::BatchSummary summary_;
    QString failure_;
};
