// A small pool of worker threads and the ordered-work loop built on it: jobs run on the
// workers in any order, and their results are handed to the caller strictly in submission
// order from a bounded window, so what the caller does with them never depends on scheduling.
// A pool of zero workers runs every job on the caller at once (the single-threaded path).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varnu {

// The number of processors online now (at least 1).
int online_cores();

// Worker count for a run of `threads` (>= 1) threads: 0 for 1 (everything on the caller),
// else threads.
inline int pool_workers_for(int threads) {
    return threads <= 1 ? 0 : threads;
}

// A fixed set of threads taking jobs from one queue. Jobs must not throw.
class WorkPool {
  public:
    // Starts `workers` threads (0: run() executes each job on the caller before returning).
    explicit WorkPool(int workers);
    // Runs every queued job to its end, then joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int workers() const { return static_cast<int>(threads_.size()); }
    // Queues job for the next free worker (or runs it now without workers).
    void run(std::function<void()> job);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// How much of the work may be done ahead of the caller: at most `jobs` results produced and
// not yet consumed, whose weights together stay within `weight` (the oldest one always fits).
struct OrderedWindow {
    size_t jobs = 1;
    uint64_t weight = UINT64_MAX;
};

// The window for a pool: one job without workers (no work ahead of the caller), else a few
// jobs per worker within weight.
OrderedWindow ordered_window(const WorkPool& pool, uint64_t weight);

// Runs produce(i) on the pool for i = 0..count-1 and consume(i, result) on the caller, in
// order of i, keeping the window's bounds; weigh(i) is job i's weight. The first nonzero
// consume result ends the loop: the jobs not yet started are skipped, the running ones are
// waited for, and that result is returned (0 when every result was consumed). An exception
// thrown by produce(i) is rethrown on the caller in place of consume(i).
template <typename Result, typename Weigh, typename Produce, typename Consume>
int run_ordered(WorkPool& pool, size_t count, OrderedWindow window, Weigh weigh, Produce produce,
                Consume consume) {
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr error;
        size_t index = 0;
        uint64_t weight = 0;
        bool done = false;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        bool cancelled = false;
        size_t running = 0;
    };
    Shared shared;
    std::deque<std::unique_ptr<Slot>> pending; // submitted, not yet consumed, oldest first
    uint64_t pending_weight = 0;
    size_t next = 0;

    auto submit = [&](size_t i, uint64_t weight) {
        pending.push_back(std::make_unique<Slot>());
        Slot* slot = pending.back().get();
        slot->index = i;
        slot->weight = weight;
        pending_weight += weight;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            ++shared.running;
        }
        pool.run([&shared, &produce, slot, i]() {
            bool skip;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                skip = shared.cancelled;
            }
            std::optional<Result> result;
            std::exception_ptr error;
            if (!skip) {
                try {
                    result.emplace(produce(i));
                } catch (...) {
                    error = std::current_exception();
                }
            }
            std::lock_guard<std::mutex> lock(shared.mutex);
            slot->result = std::move(result);
            slot->error = error;
            slot->done = true;
            --shared.running;
            shared.finished.notify_all();
        });
    };
    // Waits for every submitted job, so nothing refers to this frame after it returns.
    auto drain = [&]() {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.cancelled = true;
        shared.finished.wait(lock, [&] { return shared.running == 0; });
    };

    int status = 0;
    try {
        while (next < count || !pending.empty()) {
            while (next < count && pending.size() < window.jobs) {
                const uint64_t weight = weigh(next);
                if (!pending.empty() && pending_weight + weight > window.weight) break;
                submit(next, weight);
                ++next;
            }
            std::unique_ptr<Slot> slot = std::move(pending.front());
            pending.pop_front();
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                shared.finished.wait(lock, [&] { return slot->done; });
            }
            pending_weight -= slot->weight;
            if (slot->error) std::rethrow_exception(slot->error);
            status = consume(slot->index, *slot->result);
            if (status != 0) break;
        }
    } catch (...) {
        drain();
        throw;
    }
    drain();
    return status;
}

} // namespace varnu
