// The worker pool: one queue under one mutex (First jobs in a list of their own, taken before
// the others), woken by one condition variable. The queue is short (the ordered loop keeps only a
// few jobs per worker ahead), so one lock is enough.
#include "runtime/work_pool.h"

#include <unistd.h>

#include <cassert>
#include <system_error>
#include <utility>

namespace varnu {

int online_cores() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 ? static_cast<int>(n) : 1;
}

WorkPool::WorkPool(int workers) {
    threads_.reserve(static_cast<size_t>(workers > 0 ? workers : 0));
    for (int i = 0; i < workers; ++i) {
        // A thread the system refuses (no memory or address space left for its stack) leaves
        // the pool with the workers it has; with none, jobs run on the caller.
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkPool::run(std::function<void()> job, JobOrder order) {
    assert(job);
    if (threads_.empty()) {
        job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (order == JobOrder::First ? first_ : queue_).push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !first_.empty() || !queue_.empty(); });
            std::deque<std::function<void()>>& from = first_.empty() ? queue_ : first_;
            if (from.empty()) return; // stopping, and nothing left to run
            job = std::move(from.front());
            from.pop_front();
        }
        job();
    }
}

SerialStage::SerialStage(WorkPool& pool, size_t depth)
    : pool_(pool), depth_(depth > 0 ? depth : 1) {}

SerialStage::~SerialStage() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !draining_; });
}

void SerialStage::post(std::function<void()> task) {
    assert(std::this_thread::get_id() == owner_ && "one thread posts");
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return tasks_.size() < depth_; });
        tasks_.push_back(std::move(task));
        if (draining_) return;
        draining_ = true;
    }
    pool_.run([this] { drain(); }, JobOrder::First);
}

void SerialStage::wait() {
    assert(std::this_thread::get_id() == owner_ && "the thread that posts waits");
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !draining_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

// Runs the tasks as long as there are any; the stage counts as idle only once the queue is
// empty under the lock, so a task posted meanwhile is either taken here or starts a new drain.
void SerialStage::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                draining_ = false;
                changed_.notify_all();
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            changed_.notify_all();
            if (error_) continue; // a task has failed: the rest are dropped
        }
        try {
            task();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    }
}

OrderedWindow ordered_window(const WorkPool& pool, uint64_t weight) {
    OrderedWindow window;
    window.jobs = pool.workers() == 0 ? 1 : static_cast<size_t>(pool.workers()) * 4;
    window.weight = weight;
    return window;
}

} // namespace varnu
