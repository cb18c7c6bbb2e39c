// What the reading modes (-t, -d, -r) share on their way through an archive: the decoder's input
// taken from an entry header, the bits and time an entry's output gets (one rule), the decoding
// of a large entry as a stream through the one file sink, and the queue that hands the entries
// read to the one pool in batches and their outcomes back in archive order.
// Results: the conversions cannot fail; entry_stream_decode returns a check (bool); the queue
// rethrows on the caller what a decoding threw. Nothing here prints.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"
#include "platform/output_tree.h"
#include "runtime/work_pool.h"

namespace varnu {

// The decoder's input for entry: its stored bytes (null for a stream), the fields of its header,
// content_limit as the most content it may decode to, and progress to count the stored bytes.
EntryDecodeInput entry_decode_input(const EntryInfo& entry, const uint8_t* stored,
                                    uint64_t content_limit,
                                    std::atomic<uint64_t>* progress = nullptr);

// What a file entry's output gets: its stored bits (DEFAULT_FILE_MODE when it stores none) and
// its mtime.
OutputAttributes entry_file_attributes(const EntryInfo& entry);

// The stored bits a directory entry's directory gets (DEFAULT_DIR_MODE when it stores none).
uint32_t entry_directory_bits(const EntryInfo& entry);

// Stored and content bytes of an entry, the weight it has in a read queue's window (a header's
// sizes are not trusted: the sum saturates instead of wrapping).
uint64_t entry_read_weight(const EntryInfo& entry);

// Decodes the stored bytes of a file entry, read from archive (standing at their first byte), as
// a stream on pool, its content going to write (into a started file through output_file_sink,
// or empty when only verifying): true exactly when decoding it whole would succeed at once, with
// out's counts. On false nothing is promised about the archive's position or the sink.
bool entry_stream_decode(std::FILE* archive, const EntryInfo& entry, WorkPool& pool,
                         const EntryContentSink& write, std::atomic<uint64_t>* progress,
                         EntryStreamResult& out);

// Entries read from an archive (Input), decoded on the pool by decode in batches of consecutive
// entries, their outcomes handed back one by one strictly in the order they were added, within
// a window of jobs and weight. Used by one caller thread.
template <typename Input, typename Outcome> class ReadQueue {
  public:
    using Decode = std::function<Outcome(Input&)>;
    // A batch is handed to the pool once it holds batch_entries inputs or batch_weight.
    ReadQueue(WorkPool& pool, OrderedWindow window, size_t batch_entries, uint64_t batch_weight,
              Decode decode)
        : queue_(pool, window), batch_entries_(batch_entries), batch_weight_(batch_weight),
          decode_(std::move(decode)) {}

    // True when nothing is in flight: every outcome added was taken.
    bool empty() const { return ready_.empty() && queue_.empty() && !open_; }
    // True when batches are on the pool (handed over, not yet taken back).
    bool decoding() const { return !queue_.empty(); }
    // True when an outcome was already taken from the pool and waits for its turn.
    bool has_ready() const { return !ready_.empty(); }
    // True when an input of this weight may be added without taking an outcome first.
    bool has_room(uint64_t weight) const {
        return queue_.has_room(saturating_sum(open_weight_, weight));
    }
    // Adds input to the open batch, handed to the pool when it is full.
    void add(Input input, uint64_t weight) {
        if (!open_) open_ = std::make_shared<std::vector<Input>>();
        open_->push_back(std::move(input));
        open_weight_ = saturating_sum(open_weight_, weight);
        if (open_weight_ >= batch_weight_ || open_->size() >= batch_entries_) submit();
    }
    // Hands the open batch (if any) to the pool.
    void submit() {
        if (!open_) return;
        queue_.submit(
            [inputs = std::move(open_), decode = &decode_] {
                std::vector<Outcome> outcomes;
                outcomes.reserve(inputs->size());
                for (Input& input : *inputs) outcomes.push_back((*decode)(input));
                return outcomes;
            },
            open_weight_);
        open_.reset();
        open_weight_ = 0;
    }
    // The inputs added and not yet handed to the pool (null when there are none).
    std::vector<Input>* open_batch() { return open_.get(); }
    // The oldest outcome, waited for (the open batch is handed over first when it holds it).
    // Requires !empty().
    Outcome take() {
        assert(!empty());
        if (ready_.empty()) {
            if (queue_.empty()) submit();
            for (Outcome& outcome : queue_.take()) ready_.push_back(std::move(outcome));
        }
        assert(!ready_.empty());
        Outcome outcome = std::move(ready_.front());
        ready_.pop_front();
        return outcome;
    }
    // Waits for every batch handed over and calls visit on each outcome not yet taken, in
    // order; they stay in the queue, to be taken as before.
    template <typename Visit> void visit_all(Visit visit) {
        while (!queue_.empty())
            for (Outcome& outcome : queue_.take()) ready_.push_back(std::move(outcome));
        for (Outcome& outcome : ready_) visit(outcome);
    }

  private:
    static uint64_t saturating_sum(uint64_t a, uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    OrderedQueue<std::vector<Outcome>> queue_;
    size_t batch_entries_;
    uint64_t batch_weight_;
    Decode decode_;
    std::shared_ptr<std::vector<Input>> open_;
    uint64_t open_weight_ = 0;
    std::deque<Outcome> ready_; // taken from the pool, waiting for their turn
};

} // namespace varnu
