// The asynchronous mode of the I/O component: loads and saves on workers with a completion callback,
// turns on one component, cancellation, re-entry on a worker, the destructor's wait, and many
// components loading at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/img_io.h"
#include "io_test_helpers.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;

struct Reference {
    std::string file;
    std::vector<uint8_t> pixels;
    int width = 0;
    IOFileType type = iftUnknown;
};

class TImgIOAsync : public ::testing::Test {
protected:
    // Sixteen pictures of different sizes and content in the four written formats, with the pixels a
    // synchronous load gives; and one tall bitmap whose load takes many progress reports.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        refs_ = new std::vector<Reference>;
        const char* const exts[] = {".bmp", ".png", ".gif", ".jpg"};
        for (int i = 0; i < 16; ++i) {
            TImgIO io;
            test::FillRGB(*io.AttachedImgBitmap(), 20 + i, 10 + 2 * i,
                          [i](int x, int y) { return test::Rgb(x * 9 + i * 13, y * 7, (x ^ y) * 5 + i); });
            Reference r;
            r.file = *dir_ / ("p" + std::to_string(i) + exts[i % 4]);
            io.SaveToFile(r.file);
            EXPECT_FALSE(io.Aborting) << io.AbortReason;
            TImgIO load;
            load.LoadFromFile(r.file);
            EXPECT_FALSE(load.Aborting) << load.AbortReason;
            r.pixels = test::PixelBytes(*load.AttachedImgBitmap(), true);
            r.width = load.AttachedImgBitmap()->Width();
            r.type = load.Params.FileType;
            refs_->push_back(r);
        }
        TImgIO io;
        test::FillRGB(*io.AttachedImgBitmap(), 16, kTallRows, [](int x, int y) { return test::Rgb(x, y, 3); });
        io.SaveToFile(*dir_ / "tall.bmp");
    }
    static void TearDownTestSuite() {
        delete refs_;
        delete dir_;
    }
    static const Reference& Ref(int i) { return (*refs_)[size_t(i)]; }
    static std::string Tall() { return *dir_ / "tall.bmp"; }

    static constexpr int kTallRows = 3000;
    static ScratchDir* dir_;
    static std::vector<Reference>* refs_;
};
ScratchDir* TImgIOAsync::dir_ = nullptr;
std::vector<Reference>* TImgIOAsync::refs_ = nullptr;

// An asynchronous component on a container of the test's own.
struct AsyncIO {
    TImgBitmap target;
    TImgIO io;
    AsyncIO() {
        io.SetAttachedImgBitmap(&target);
        io.AsyncMode = true;
    }
};

TEST_F(TImgIOAsync, LoadReturnsAtOnceAndEndsWithTheCallbackOnTheWorker) {
    AsyncIO a;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> heldTooLong{false}, progressOnWorker{false};
    std::atomic<int> calls{0};
    std::thread::id callbackThread;
    bool ok = false;
    a.io.OnProgress = [&](TImgIO* sender, int) {
        progressOnWorker = sender->IsInIOThread();
        if (released.wait_for(10s) != std::future_status::ready) heldTooLong = true;
    };
    a.io.OnAsyncDone = [&](TImgIO*, bool result) {
        ok = result;
        callbackThread = std::this_thread::get_id();
        ++calls;
    };
    a.io.LoadFromFile(Ref(1).file);
    // Back here while the load is held in its first progress report.
    EXPECT_FALSE(a.io.IsInIOThread());
    release.set_value();
    a.io.WaitAsync();
    EXPECT_FALSE(heldTooLong);
    EXPECT_TRUE(progressOnWorker);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ok);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    EXPECT_EQ(a.io.Params.FileName, Ref(1).file);
    EXPECT_EQ(test::PixelBytes(a.target, true), Ref(1).pixels);

    // A worker's exception becomes Aborting with its text.
    a.io.OnProgress = nullptr;
    const std::string missing = *dir_ / "missing.png";
    a.io.LoadFromFile(missing);
    a.io.WaitAsync();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(a.io.Aborting);
    EXPECT_EQ(a.io.AbortReason, "Cannot open file \"" + missing + "\". No such file or directory");

    // Saves go to a worker too; what they write is what a synchronous save writes.
    a.io.LoadFromFile(Ref(2).file);
    const std::string out = *dir_ / "async-save.png";
    a.io.SaveToFile(out);
    a.io.WaitAsync();
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(ok) << a.io.AbortReason;
    TImgIO check;
    check.LoadFromFile(out);
    EXPECT_EQ(test::PixelBytes(*check.AttachedImgBitmap(), true), Ref(2).pixels);
}

TEST_F(TImgIOAsync, LoadsOnOneComponentTakeTurnsInCallOrder) {
    AsyncIO a;
    std::vector<std::pair<std::string, int>> seen;  // FileName and width, as each callback finds them
    a.io.OnAsyncDone = [&](TImgIO* sender, bool ok) {
        EXPECT_TRUE(ok) << sender->AbortReason;
        seen.emplace_back(sender->Params.FileName, sender->AttachedImgBitmap()->Width());
    };
    const std::vector<int> order = {5, 0, 11, 3, 8};
    for (int i : order) a.io.LoadFromFile(Ref(i).file);
    a.io.WaitAsync();
    ASSERT_EQ(seen.size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(seen[k].first, Ref(order[k]).file) << k;
        EXPECT_EQ(seen[k].second, Ref(order[k]).width) << k;
    }
}

TEST_F(TImgIOAsync, ReenteredOnItsWorkerALoadRunsThereAndThen) {
    AsyncIO a;
    int callbacks = 0, nestedWidth = 0;
    bool onWorker = false;
    std::string nestedName;
    a.io.OnAsyncDone = [&](TImgIO* sender, bool) {
        if (callbacks++ > 0) return;
        onWorker = sender->IsInIOThread();
        sender->LoadFromFile(Ref(7).file);  // synchronous: done when the call returns
        nestedWidth = sender->AttachedImgBitmap()->Width();
        nestedName = sender->Params.FileName;
        sender->WaitAsync();  // waiting for itself would never end: returns at once
    };
    a.io.LoadFromFile(Ref(4).file);
    a.io.WaitAsync();
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(callbacks, 1);  // the nested load ran on the spot, with no callback of its own
    EXPECT_EQ(nestedWidth, Ref(7).width);
    EXPECT_EQ(nestedName, Ref(7).file);
    EXPECT_EQ(test::PixelBytes(a.target, true), Ref(7).pixels);
}

TEST_F(TImgIOAsync, CancelEndsTheRunningLoadAndTheQueuedOnes) {
    AsyncIO a;
    std::atomic<int> reports{0};
    std::mutex m;
    std::condition_variable reported;
    std::vector<bool> results;
    a.io.OnProgress = [&](TImgIO*, int) {
        {
            std::lock_guard lock(m);
            ++reports;
        }
        reported.notify_all();
        std::this_thread::sleep_for(1ms);  // a row per millisecond: the whole file takes seconds
    };
    a.io.OnAsyncDone = [&](TImgIO* sender, bool ok) {
        results.push_back(ok);
        EXPECT_EQ(sender->AbortReason, TImgIO::kOperationCancelled);
    };
    for (int i = 0; i < 3; ++i) a.io.LoadFromFile(Tall());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(reported.wait_for(lock, 30s, [&] { return reports > 0; }));
    }
    a.io.CancelAsync();
    EXPECT_EQ(results, std::vector<bool>({false, false, false}));
    EXPECT_TRUE(a.io.Aborting);
    EXPECT_LT(reports, kTallRows / 2);  // the running load stopped early; the queued ones never started

    // Loads called after the cancel run normally.
    a.io.OnProgress = nullptr;
    a.io.OnAsyncDone = [&](TImgIO*, bool ok) { results.push_back(ok); };
    a.io.LoadFromFile(Ref(0).file);
    a.io.WaitAsync();
    EXPECT_TRUE(results.back());
    EXPECT_EQ(test::PixelBytes(a.target, true), Ref(0).pixels);
}

TEST_F(TImgIOAsync, DestructorWaitsForEveryWorker) {
    TImgBitmap target;
    std::atomic<int> done{0};
    auto io = std::make_unique<TImgIO>();
    io->SetAttachedImgBitmap(&target);
    io->AsyncMode = true;
    io->OnProgress = [n = 0](TImgIO*, int) mutable {
        if (++n % 30 == 0) std::this_thread::sleep_for(1ms);
    };
    io->OnAsyncDone = [&](TImgIO*, bool) { ++done; };
    for (int i = 0; i < 3; ++i) io->LoadFromFile(Tall());
    io.reset();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(target.Height(), kTallRows);
}

TEST_F(TImgIOAsync, SixteenComponentsLoadAtOnceWithTheSynchronousPixels) {
    std::vector<std::unique_ptr<AsyncIO>> loaders;
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; ++i) {
        loaders.push_back(std::make_unique<AsyncIO>());
        loaders.back()->io.OnAsyncDone = [&](TImgIO*, bool result) { ok += result ? 1 : 0; };
    }
    for (int i = 0; i < 16; ++i) loaders[size_t(i)]->io.LoadFromFile(Ref(i).file);
    for (auto& l : loaders) l->io.WaitAsync();
    EXPECT_EQ(ok, 16);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(Ref(i).file);
        const TImgIO& io = loaders[size_t(i)]->io;
        EXPECT_FALSE(io.Aborting) << io.AbortReason;
        EXPECT_EQ(io.Params.FileType, Ref(i).type);
        EXPECT_EQ(test::PixelBytes(loaders[size_t(i)]->target, true), Ref(i).pixels);
    }
}

TEST_F(TImgIOAsync, WithoutAsyncModeOrAContainerOfTheCallersCallsStaySynchronous) {
    TImgBitmap target;
    TImgIO io;
    io.SetAttachedImgBitmap(&target);
    int callbacks = 0;
    io.OnAsyncDone = [&](TImgIO*, bool) { ++callbacks; };
    io.LoadFromFile(Ref(9).file);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(test::PixelBytes(target, true), Ref(9).pixels);

    // In AsyncMode the component's own container is loaded before the call returns: the caller has no
    // other to wait on.
    TImgIO own;
    own.AsyncMode = true;
    own.OnAsyncDone = [&](TImgIO*, bool) { ++callbacks; };
    own.LoadFromFile(Ref(8).file);
    EXPECT_EQ(callbacks, 0);
    EXPECT_FALSE(own.Aborting) << own.AbortReason;
    EXPECT_EQ(test::PixelBytes(*own.AttachedImgBitmap(), true), Ref(8).pixels);
}

}  // namespace
}  // namespace tvx
