#pragma once
// The loads behind the thumbnail grid, without any window: a queue of files, up to ten of them read at
// once (each by its content, in the I/O component's asynchronous mode, one component per load), each
// result made small on the thread that read it and handed to a sink. Clearing starts a new generation:
// what was queued is dropped, what runs is cancelled, and nothing of the old generation reaches the sink
// afterwards. The memory the running loads may claim is limited: a JPEG is decoded at the smallest
// reduced scale that still covers the thumbnail, and a load waits while those already running would
// leave too little of the budget for it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/file_types.h"

namespace tvx {
class TImgBitmap;
class TImgIO;
}  // namespace tvx

// A small picture: width x height pixels, each 0xAARRGGBB, rows top to bottom.
struct ThumbPicture {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Pixels;
};

struct ThumbResult {
    uint64_t Generation = 0;
    int Index = 0;  // as given to Add
    std::string Path;
    bool Ok = false;
    ThumbPicture Picture;  // empty when !Ok
    std::string Reason;    // why the load failed, or what it found damaged in a file it still read
};

// Room for five 24-megapixel images decoded whole at once; JPEGs decoded at reduced scale take a
// fraction of that each.
inline constexpr int64_t kDefaultThumbBudget = int64_t(512) << 20;

// How the loads may run; the defaults are the grid's.
struct ThumbLoaderOptions {
    int MaxLoaders = 10;  // 1..10
    int ThumbSize = 128;  // the box a thumbnail fits in
    // Bytes the running decodes may claim together; 0: the I/O component's MaxDecodeBytes(), at most
    // kDefaultThumbBudget (a folder's thumbnails have no need of gigabytes). One load alone may always run
    // (its reader refuses a file too large for the I/O limit).
    int64_t MemoryBudget = 0;
};

// What a decode of the file will claim, and how to ask its reader for less: the type by content and the
// header, from one open of the file. Bytes is 0 when the header cannot be read (the load then reports why).
struct ThumbDecodePlan {
    int64_t Bytes = 0;
    tvx::IOFileType Type = tvx::iftUnknown;
    bool Reduced = false;  // decoded at a reduced scale that still covers RequestWidth x RequestHeight
    int RequestWidth = 0, RequestHeight = 0;
};
ThumbDecodePlan PlanThumbDecode(const std::string& path, int thumbSize);

// The size of an image of w x h shrunk to fit a box x box square (never enlarged; at least 1 x 1).
void ThumbFitSize(int w, int h, int box, int& outW, int& outH);

// Shrinks an image of any pixel format to fit a box x box square, averaging the source pixels under each
// thumbnail pixel (alpha carried). An empty image gives an empty picture.
ThumbPicture MakeThumbPicture(const tvx::TImgBitmap& image, int box);

class ThumbLoader {
public:
    // Called on a loader thread, never under the loader's lock, for each load of the current generation
    // as it ends; it must not call back into the loader's Clear or destructor.
    using Sink = std::function<void(ThumbResult&&)>;

    explicit ThumbLoader(Sink sink, ThumbLoaderOptions options = {});
    // Cancels everything and waits for every thread it started.
    ~ThumbLoader();
    ThumbLoader(const ThumbLoader&) = delete;
    ThumbLoader& operator=(const ThumbLoader&) = delete;

    // Queues a file of the current generation; returns that generation.
    uint64_t Add(int index, const std::string& path);
    // A new generation: the queue is emptied and the running loads are cancelled; none of them reaches the
    // sink afterwards. Returns at once (the cancelled loads end in the background).
    void Clear();
    uint64_t Generation() const;

    // 1..10; takes effect for the loads started next.
    void SetMaxLoaders(int count);
    int MaxLoaders() const;

    // True while files are queued or loads (of any generation) are running.
    bool Busy() const;
    // Waits until nothing is queued or running.
    void WaitIdle();

    // Figures of what ran, for tests and the benchmark: the most loads that ran at once and the most
    // planned decode bytes they held at once.
    int PeakRunning() const;
    int64_t PeakBytes() const;
    int64_t Budget() const { return budget_; }

private:
    struct Job {
        uint64_t id = 0;
        uint64_t generation = 0;
        int index = 0;
        std::string path;
        bool planned = false;
        ThumbDecodePlan plan;
    };
    struct Running {
        Job job;
        // The load's container: one of our own, so that the component loads it on its worker (the
        // component's own container would be loaded synchronously). Outlives the component.
        std::unique_ptr<tvx::TImgBitmap> target;
        std::unique_ptr<tvx::TImgIO> io;
        int64_t bytes = 0;
        bool finished = false;     // its OnAsyncDone has returned (under the lock)
        bool cancelSent = false;   // the scheduler's own
    };

    void Schedule();  // the scheduler thread
    // The scheduler's steps, each entered and left with the lock held (it is let go while they wait on a
    // file or a component). Takes the ended loads off the list and cancels those of an old generation;
    // true when there were any.
    bool ReapAndCancel(std::unique_lock<std::mutex>& lock);
    // Reads the header of the first queued file and notes how its decode may run.
    void PlanFront(std::unique_lock<std::mutex>& lock);
    // Starts the first queued (planned) load when the memory budget has room for it; true when it did.
    bool StartFront(std::unique_lock<std::mutex>& lock);
    void Finish(Running* r, tvx::TImgIO* io, bool ok);  // on the load's worker

    Sink sink_;
    const int thumbSize_;
    const int64_t budget_;

    // Held while a result is checked against the generation and handed over; Clear takes it after
    // changing the generation, so that nothing of the old one is handed over once Clear has returned.
    std::mutex sinkMutex_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the scheduler: a job, a finished load, a clear or the end
    std::condition_variable idle_;  // WaitIdle
    std::list<Job> queue_;
    std::list<Running> running_;  // a list: an entry keeps its address while its worker uses it
    uint64_t generation_ = 1;
    uint64_t nextJobId_ = 0;
    int maxLoaders_ = 10;
    int64_t bytesInUse_ = 0;
    int peakRunning_ = 0;
    int64_t peakBytes_ = 0;
    bool stop_ = false;
    std::thread scheduler_;
};
