// The asynchronous mode of TImgIO: one worker thread per call, taking turns on the component.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "io/img_io.h"

namespace tvx {

struct TImgIO::AsyncWorker {
    std::thread thread;
    uint64_t ticket = 0;  // its place in the component's queue
    bool done = false;    // under the mutex
    std::atomic<bool> cancel{false};
};

// Tickets hand the component to its workers one at a time, in the order the calls were made: they share
// one parameter record, one container and one Aborting flag.
struct TImgIO::AsyncState {
    std::mutex mutex;
    std::condition_variable turn;
    std::list<AsyncWorker> workers;  // a list: a worker keeps its address while others come and go
    uint64_t nextTicket = 0;
    uint64_t serving = 0;  // the ticket whose turn it is
};

TImgIO::AsyncState* TImgIO::NewAsyncState() { return new AsyncState; }
void TImgIO::AsyncStateDeleter::operator()(AsyncState* s) const { delete s; }

namespace {
// The component the current thread works for as its worker, and that worker's cancel request: reaches a
// running operation through the progress it reports (and the download's stop poll).
thread_local const TImgIO* tWorkerOf = nullptr;
thread_local const std::atomic<bool>* tCancel = nullptr;
}  // namespace

bool TImgIO::IsInIOThread() const {
    std::lock_guard<std::mutex> lock(async_->mutex);
    const std::thread::id me = std::this_thread::get_id();
    for (const AsyncWorker& w : async_->workers)
        if (!w.done && w.thread.get_id() == me) return true;
    return false;
}

bool TImgIO::CancelRequested() const {
    return tWorkerOf == this && tCancel && tCancel->load(std::memory_order_relaxed);
}

void TImgIO::ReapAsyncWorkers() {
    std::list<AsyncWorker> finished;
    {
        std::lock_guard<std::mutex> lock(async_->mutex);
        auto& ws = async_->workers;
        for (auto it = ws.begin(); it != ws.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), ws, it);
            it = next;
        }
    }
    // A finished worker has left the component; only its last instructions may still run.
    for (AsyncWorker& w : finished)
        if (w.thread.joinable()) w.thread.join();
}

void TImgIO::JoinAsyncWorkers() {
    {
        std::unique_lock<std::mutex> lock(async_->mutex);
        async_->turn.wait(lock, [this] { return async_->serving == async_->nextTicket; });
    }
    ReapAsyncWorkers();
}

void TImgIO::AwaitAsyncTurn() {
    if (!IsInIOThread()) JoinAsyncWorkers();
}

void TImgIO::WaitAsync() { AwaitAsyncTurn(); }

void TImgIO::CancelAsync() {
    {
        std::lock_guard<std::mutex> lock(async_->mutex);
        for (AsyncWorker& w : async_->workers)
            if (!w.done) w.cancel.store(true, std::memory_order_relaxed);
    }
    AwaitAsyncTurn();
}

void TImgIO::RunOperationReported(const std::function<void()>& op) {
    try {
        op();
    } catch (const std::exception& e) {
        Fail(e.what());
    } catch (...) {
        Fail("the operation failed");
    }
    if (OnAsyncDone) {
        try {
            OnAsyncDone(this, Aborting == 0);
        } catch (...) {
            // Nothing may leave a worker; the outcome is in Aborting already.
        }
    }
}

void TImgIO::AsyncWorkerRun(AsyncWorker* w, std::function<void()> op) {
    AsyncState& a = *async_;
    {
        std::unique_lock<std::mutex> lock(a.mutex);
        a.turn.wait(lock, [&] { return a.serving == w->ticket; });
    }
    tWorkerOf = this;
    tCancel = &w->cancel;
    if (w->cancel.load(std::memory_order_relaxed)) {
        // Cancelled while it waited: nothing is read or written.
        Aborting = 0;
        AbortReason.clear();
        DamageReason.clear();
        RunOperationReported([this] { Fail(kOperationCancelled); });
    } else {
        RunOperationReported(op);
    }
    tWorkerOf = nullptr;
    tCancel = nullptr;
    std::lock_guard<std::mutex> lock(a.mutex);
    w->done = true;
    ++a.serving;
    a.turn.notify_all();
}

bool TImgIO::RunAsync(const std::function<void()>& op) {
    if (IsInIOThread()) return false;  // re-entered on its own worker: runs right here
    // Only a container someone else owns is filled behind the caller's back: the component's own would
    // be read by the caller (who has no other) before the load had filled it.
    if (!AsyncMode || bitmap_ == own_.get()) {
        AwaitAsyncTurn();
        return false;
    }
    ReapAsyncWorkers();
    {
        std::lock_guard<std::mutex> lock(async_->mutex);
        AsyncWorker& w = async_->workers.emplace_back();
        w.ticket = async_->nextTicket;
        try {
            // The worker waits for this lock before it looks at its entry, so the entry is complete first.
            w.thread = std::thread(&TImgIO::AsyncWorkerRun, this, &w, op);
            ++async_->nextTicket;
            return true;
        } catch (const std::system_error&) {
            async_->workers.pop_back();
        }
    }
    // No thread to be had: the operation runs on the caller, after the queue, and reports the same way.
    JoinAsyncWorkers();
    RunOperationReported(op);
    return true;
}

void TImgIO::EndAsync() {
    if (IsInIOThread()) {
        // Waiting here would wait for this very thread.
        std::fputs("TImgIO destroyed on its own worker thread\n", stderr);
        std::abort();
    }
    JoinAsyncWorkers();
}

}  // namespace tvx
