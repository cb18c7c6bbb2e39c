// The worker pool and the ordered loop: results reach the caller in submission order whatever
// order the workers finish in, the window's bounds hold, and a stop or a thrown error ends the
// loop with every job accounted for; a serial stage runs its tasks one at a time in order.
#include "runtime/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnu {
namespace {

// Scrambles finishing order: job i works for a few hundred microseconds depending on i.
void scramble(size_t i) {
    // Jobs 0 to 4 sleep 0, 300, 600, 150 and 450 microseconds, then the pattern repeats. With
    // several workers job 3 can therefore finish before job 2, the same way in every run.
    std::this_thread::sleep_for(std::chrono::microseconds(((i * 7) % 5) * 150));
}

// The parameter is the number of workers given to the pool.
class OrderedLoop : public ::testing::TestWithParam<int> {};

TEST_P(OrderedLoop, ConsumesInSubmissionOrder) {
    WorkPool pool(GetParam());
    const size_t count = 200;
    std::vector<size_t> seen;
    // The three callables are the weight of job i, its producer and its consumer, whose nonzero
    // return would end the loop. A budget of UINT64_MAX with weight 1 leaves the job count as the
    // only effective bound.
    const int status = run_ordered<uint64_t>(
        pool, count, ordered_window(pool, UINT64_MAX), [](size_t) { return uint64_t{1}; },
        [](size_t i) {
            scramble(i);
            return static_cast<uint64_t>(i * i + 1);
        },
        [&](size_t i, uint64_t& value) {
            EXPECT_EQ(value, i * i + 1);
            // There is no lock around seen, so the test relies on consume calls never overlapping.
            seen.push_back(i);
            return 0;
        });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(seen.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], i);
}

TEST_P(OrderedLoop, KeepsProducedWeightWithinTheWindow) {
    WorkPool pool(GetParam());
    // Mostly light jobs, some heavier than the whole window: those run alone.
    std::vector<uint64_t> weights;
    // Jobs 3, 20, 37 and so on weigh 500, far above the budget of 40; the others weigh 1 to 9.
    for (size_t i = 0; i < 120; ++i) weights.push_back(i % 17 == 3 ? 500 : 1 + i % 9);
    const uint64_t budget = 40;
    std::mutex mutex;
    uint64_t outstanding = 0; // produced or being produced, not yet consumed
    bool over = false;
    const int status = run_ordered<int>(
        pool, weights.size(), ordered_window(pool, budget), [&](size_t i) { return weights[i]; },
        [&](size_t i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                outstanding += weights[i];
                // Exceeding the budget is allowed only for a job that is alone, when the sum
                // equals its own weight. A heavy job alone gives 500 and passes; a job of weight 4
                // started beside it gives 504 and sets over.
                if (outstanding > budget && outstanding != weights[i]) over = true;
            }
            scramble(i);
            return 0;
        },
        [&](size_t i, int&) {
            std::lock_guard<std::mutex> lock(mutex);
            // The weight counts until the result is consumed, not just until it is produced, so
            // finished results waiting for their turn still use up budget.
            outstanding -= weights[i];
            return 0;
        });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(over);
}

TEST_P(OrderedLoop, StopsAtTheFirstNonzeroConsume) {
    WorkPool pool(GetParam());
    const OrderedWindow window = ordered_window(pool, UINT64_MAX);
    std::atomic<size_t> highest_started{0};
    std::vector<size_t> seen;
    const int status = run_ordered<int>(
        pool, 10000, window, [](size_t) { return uint64_t{1}; },
        [&](size_t i) {
            size_t seen_high = highest_started.load();
            // Raises the maximum without a lock. A failed exchange reloads seen_high, so the loop
            // tries again only while i is still the larger value.
            while (i > seen_high && !highest_started.compare_exchange_weak(seen_high, i)) {
            }
            scramble(i);
            return 0;
        },
        [&](size_t i, int&) {
            seen.push_back(i);
            // The value 7 must come back unchanged as the loop's status. Job 5 itself has been
            // consumed by then, so it appears in seen.
            return i == 5 ? 7 : 0;
        });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    // Nothing beyond the window was ever started.
    EXPECT_LE(highest_started.load(), 5 + window.jobs);
}

TEST_P(OrderedLoop, RethrowsInPlaceOfTheFailedResult) {
    WorkPool pool(GetParam());
    std::vector<size_t> seen;
    EXPECT_THROW(run_ordered<int>(
                     pool, 50, ordered_window(pool, UINT64_MAX), [](size_t) { return uint64_t{1}; },
                     [](size_t i) {
                         scramble(i);
                         // Two jobs fail, but the loop ends at the place of the earlier one:
                         // results 0 to 7 and 8 are consumed first, which makes nine, and the
                         // error of job 12 must not disturb that.
                         if (i == 9 || i == 12) throw std::bad_alloc();
                         return 0;
                     },
                     [&](size_t i, int&) {
                         seen.push_back(i);
                         return 0;
                     }),
                 std::bad_alloc);
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen.back(), 8u);
}

// The value 0 covers a pool without workers, where run_ordered still has to complete the jobs.
INSTANTIATE_TEST_SUITE_P(Workers, OrderedLoop, ::testing::Values(0, 1, 2, 8));

TEST(OrderedLoopAlone, WithoutWorkersProducesEachResultAfterThePreviousIsConsumed) {
    WorkPool pool(0);
    // Numbers are shifted by one because job 0 could not carry a sign. No lock is needed as long
    // as a pool without workers produces on the calling thread.
    std::vector<int> events; // +i produced, -i consumed
    const int status = run_ordered<int>(
        pool, 5, ordered_window(pool, UINT64_MAX), [](size_t) { return uint64_t{1}; },
        [&](size_t i) {
            events.push_back(static_cast<int>(i) + 1);
            return 0;
        },
        [&](size_t i, int&) {
            events.push_back(-(static_cast<int>(i) + 1));
            return 0;
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(events, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
}

TEST(WorkPool, RunsEveryQueuedJobBeforeItEnds) {
    std::atomic<int> done{0};
    {
        // The inner scope ends the pool while done is still alive. The destructor has to run the
        // jobs still queued and wait for them, because they write to done by reference.
        WorkPool pool(3);
        for (int i = 0; i < 100; ++i)
            pool.run([&done, i] {
                scramble(static_cast<size_t>(i));
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 100);
}

// A worker that becomes free takes the First jobs (a stage's turn, a First ordered queue's jobs)
// before any job queued in order, however long those have waited, and the First ones in the
// order they came.
TEST(WorkPool, TakesFirstJobsBeforeTheJobsQueuedInOrder) {
    std::vector<std::string> order;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    {
        WorkPool pool(1);
        pool.run([open] { open.wait(); }); // holds the one worker while the others queue
        auto note = [&order](const char* name) {
            return [&order, name] { order.push_back(name); };
        };
        pool.run(note("queued 1"));
        SerialStage stage(pool, 4);
        stage.post(note("stage"));
        pool.run(note("first"), JobOrder::First);
        OrderedQueue<int> ordered(pool, ordered_window(pool, UINT64_MAX), JobOrder::First);
        ordered.submit(
            [&order] {
                order.push_back("ordered");
                return 7;
            },
            1);
        pool.run(note("queued 2"));
        gate.set_value();
        EXPECT_EQ(ordered.take(), 7);
        stage.wait();
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"stage", "first", "ordered", "queued 1", "queued 2"}));
}

// front_ready() tells, without waiting, whether the oldest result is there.
TEST(OrderedQueue, TellsWhetherTheOldestResultIsReady) {
    WorkPool pool(2);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    OrderedQueue<int> queue(pool, OrderedWindow{4, UINT64_MAX});
    EXPECT_FALSE(queue.front_ready()); // nothing pending
    queue.submit(
        [open] {
            open.wait();
            return 1;
        },
        1);
    queue.submit([] { return 2; }, 1);
    EXPECT_FALSE(queue.front_ready()); // the oldest waits, whatever the second does
    gate.set_value();
    while (!queue.front_ready()) std::this_thread::yield();
    EXPECT_EQ(queue.take(), 1);
    EXPECT_EQ(queue.take(), 2);
}

class SerialStageOnPool : public ::testing::TestWithParam<int> {};

// Tasks of one stage never overlap and run in posting order, whatever the workers do meanwhile,
// and no more than the stage's depth wait at once.
TEST_P(SerialStageOnPool, RunsTasksOneAtATimeInPostingOrder) {
    WorkPool pool(GetParam());
    std::vector<int> order;
    std::atomic<int> inside{0}, overlaps{0};
    {
        SerialStage stage(pool, 3);
        for (int i = 0; i < 100; ++i) {
            // Other jobs on the same pool, so that the stage's tasks move between workers.
            pool.run([i] { scramble(static_cast<size_t>(i) + 1); });
            stage.post([&, i] {
                if (inside.fetch_add(1) != 0) ++overlaps;
                scramble(static_cast<size_t>(i));
                order.push_back(i);
                inside.fetch_sub(1);
            });
        }
        stage.wait();
        EXPECT_EQ(order.size(), 100u);
    }
    EXPECT_EQ(overlaps.load(), 0);
    for (int i = 0; i < static_cast<int>(order.size()); ++i) EXPECT_EQ(order[i], i);
}

// The first exception is rethrown by wait(); the tasks posted after it are dropped, and the
// stage can be used again afterwards.
TEST_P(SerialStageOnPool, RethrowsTheFirstErrorAndDropsTheTasksAfterIt) {
    WorkPool pool(GetParam());
    SerialStage stage(pool, 2);
    std::vector<int> ran;
    for (int i = 0; i < 6; ++i)
        stage.post([&, i] {
            if (i == 2) throw std::runtime_error("task 2");
            ran.push_back(i);
        });
    EXPECT_THROW(stage.wait(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    stage.post([&] { ran.push_back(9); });
    EXPECT_NO_THROW(stage.wait());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 9}));
}

INSTANTIATE_TEST_SUITE_P(Workers, SerialStageOnPool, ::testing::Values(0, 1, 2, 8));

TEST(SerialStageAlone, WithoutWorkersRunsEachTaskBeforePostReturns) {
    WorkPool pool(0);
    SerialStage stage(pool, 1);
    int value = 0;
    stage.post([&] { value = 1; });
    EXPECT_EQ(value, 1);
    stage.post([&] { value = 2; });
    EXPECT_EQ(value, 2);
}

} // namespace
} // namespace varnu
