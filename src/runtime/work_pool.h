// A small pool of worker threads and the ordered-work loop built on it: jobs run on the
// workers in any order, and their results are handed to the caller strictly in submission
// order from a bounded window, so what the caller does with them never depends on scheduling.
// A serial stage runs tasks in order on the same pool. Short jobs that in-order work waits for
// (a stage's tasks, codewords) go ahead of the long ones queued (compression), so that they
// never wait for a whole window of those. A pool of zero workers runs every job on the caller
// at once (the single-threaded path).
#pragma once

#include <cassert>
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

// Where a job joins the pool's queue: behind every job queued before it (Queued), or ahead of
// every Queued job still waiting, behind the First jobs queued before it (First).
enum class JobOrder { Queued, First };

// A fixed set of threads taking jobs from one queue. Jobs must not throw.
class WorkPool {
  public:
    // Starts `workers` threads, or as many as the system lets start (0: run() executes each
    // job on the caller before returning).
    explicit WorkPool(int workers);
    // Runs every queued job to its end, then joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int workers() const { return static_cast<int>(threads_.size()); }
    // Queues job for the next free worker in the given order (or runs it now without workers).
    void run(std::function<void()> job, JobOrder order = JobOrder::Queued);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> first_, queue_; // First jobs are taken before the others
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A sequential stage on the pool: tasks run one at a time, in the order they were posted, each
// on some worker (at once on the caller when the pool has none), so that work that must keep its
// order (a digest, the writing of a file) overlaps the caller's without a thread of its own and
// without holding a worker while it has nothing to do; the stage's turn on the pool comes before
// the jobs queued in order. Tasks must not wait for other jobs of the pool. The first exception a
// task throws is kept and the tasks after it are dropped. One thread posts.
class SerialStage {
  public:
    // depth: how many tasks may wait before post() waits for room (at least 1).
    SerialStage(WorkPool& pool, size_t depth);
    // Waits for the posted tasks; an exception kept then is dropped.
    ~SerialStage();
    SerialStage(const SerialStage&) = delete;
    SerialStage& operator=(const SerialStage&) = delete;

    // Queues task after those posted before, waiting while depth tasks wait.
    void post(std::function<void()> task);
    // Waits until every posted task has run; rethrows the first exception one threw.
    void wait();

  private:
    void drain();

    WorkPool& pool_;
    const size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool draining_ = false; // a drain is queued on the pool or running
    std::exception_ptr error_;
    const std::thread::id owner_ = std::this_thread::get_id(); // the one thread that posts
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

// Jobs submitted by one caller thread, run on the pool, whose results the same caller takes
// back strictly in submission order; order says where the jobs join the pool's queue. has_room()
// tells whether the window admits another job; ending the queue skips the jobs not yet started
// and waits for the running ones.
template <typename Result> class OrderedQueue {
  public:
    OrderedQueue(WorkPool& pool, OrderedWindow window, JobOrder order = JobOrder::Queued)
        : pool_(pool), window_(window), order_(order) {
        assert(window.jobs >= 1);
    }
    ~OrderedQueue() {
        std::unique_lock<std::mutex> lock(shared_.mutex);
        shared_.cancelled = true;
        shared_.finished.wait(lock, [&] { return shared_.running == 0; });
    }
    OrderedQueue(const OrderedQueue&) = delete;
    OrderedQueue& operator=(const OrderedQueue&) = delete;

    bool empty() const { return pending_.empty(); }
    // True when the oldest pending job has ended, so that take() would not wait.
    bool front_ready() {
        if (pending_.empty()) return false;
        std::lock_guard<std::mutex> lock(shared_.mutex);
        return pending_.front()->done;
    }
    // True when a job of this weight may be submitted now (always when nothing is pending).
    bool has_room(uint64_t weight) const {
        if (pending_.empty()) return true;
        return pending_.size() < window_.jobs && weight <= window_.weight &&
               pending_weight_ <= window_.weight - weight;
    }
    // Queues job (run at once on the caller when the pool has no workers).
    void submit(std::function<Result()> job, uint64_t weight) {
        assert(std::this_thread::get_id() == owner_ && "one thread submits and takes");
        pending_.push_back(std::make_unique<Slot>());
        Slot* slot = pending_.back().get();
        slot->sequence = submitted_++;
        slot->weight = weight;
        pending_weight_ += weight;
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            ++shared_.running;
        }
        Shared* shared = &shared_;
        pool_.run(
            [shared, slot, job = std::move(job)]() {
                bool skip;
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    skip = shared->cancelled;
                }
                std::optional<Result> result;
                std::exception_ptr error;
                if (!skip) {
                    try {
                        result.emplace(job());
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                std::lock_guard<std::mutex> lock(shared->mutex);
                assert(!slot->done && shared->running > 0 && "each job finishes once");
                slot->result = std::move(result);
                slot->error = error;
                slot->done = true;
                --shared->running;
                shared->finished.notify_all();
            },
            order_);
    }
    // Waits for the oldest pending job and hands over its result, or rethrows what it threw.
    // Requires !empty().
    Result take() {
        assert(std::this_thread::get_id() == owner_ && "one thread submits and takes");
        assert(!pending_.empty());
        std::unique_ptr<Slot> slot = std::move(pending_.front());
        pending_.pop_front();
        assert(slot->sequence == taken_ && pending_weight_ >= slot->weight);
        ++taken_;
        pending_weight_ -= slot->weight;
        {
            std::unique_lock<std::mutex> lock(shared_.mutex);
            shared_.finished.wait(lock, [&] { return slot->done; });
        }
        if (slot->error) std::rethrow_exception(slot->error);
        assert(slot->result && "a job that was not skipped has its result");
        return std::move(*slot->result);
    }

  private:
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr error;
        uint64_t sequence = 0; // its place among the jobs submitted
        uint64_t weight = 0;
        bool done = false;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        bool cancelled = false;
        size_t running = 0;
    };
    WorkPool& pool_;
    OrderedWindow window_;
    JobOrder order_;
    Shared shared_;
    std::deque<std::unique_ptr<Slot>> pending_; // submitted, not yet taken, oldest first
    uint64_t pending_weight_ = 0;
    uint64_t submitted_ = 0; // jobs submitted so far
    uint64_t taken_ = 0;     // results taken so far
    const std::thread::id owner_ = std::this_thread::get_id();
};

// Runs produce(i) on the pool for i = 0..count-1 and consume(i, result) on the caller, in
// order of i, keeping the window's bounds; weigh(i) is job i's weight. The first nonzero
// consume result ends the loop: the jobs not yet started are skipped, the running ones are
// waited for, and that result is returned (0 when every result was consumed). An exception
// thrown by produce(i) is rethrown on the caller in place of consume(i).
template <typename Result, typename Weigh, typename Produce, typename Consume>
int run_ordered(WorkPool& pool, size_t count, OrderedWindow window, Weigh weigh, Produce produce,
                Consume consume) {
    OrderedQueue<Result> queue(pool, window);
    size_t next = 0;
    size_t taken = 0;
    std::optional<uint64_t> next_weight; // weigh(next), once it has been asked
    while (next < count || !queue.empty()) {
        while (next < count) {
            if (!next_weight) next_weight = weigh(next);
            if (!queue.has_room(*next_weight)) break;
            queue.submit([&produce, i = next] { return produce(i); }, *next_weight);
            next_weight.reset();
            ++next;
        }
        Result result = queue.take();
        const int status = consume(taken++, result);
        if (status != 0) return status;
    }
    return 0;
}

} // namespace varnu
