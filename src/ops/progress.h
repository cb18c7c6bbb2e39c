// One updating progress line on a terminal: bytes done of a total, the rate and the time
// left. A small ticker thread redraws it while the run is long (past PROGRESS_DELAY seconds),
// and it is drawn at once when a large entry begins; every normal line printed through a
// Report erases it first, and it is erased for good when the Progress ends.
// Results: nothing here fails; every function returns nothing or a value.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/runtime.h"

namespace varnu {

constexpr double PROGRESS_DELAY = 1.0;             // seconds before the ticker shows the line
constexpr uint64_t PROGRESS_LARGE_ENTRY = 4 << 20; // an entry this large shows it at once

class Progress {
  public:
    // Draws on tty (a terminal's stream), or does nothing at all when tty is null.
    Progress(std::FILE* tty, uint64_t total);
    // Stops the ticker and erases the line.
    ~Progress();
    // The same, before the summary is printed; nothing is drawn afterwards.
    void finish();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool active() const { return tty_ != nullptr; }
    // An entry of size bytes is about to be worked on (a large one shows the line now).
    void begin_entry(uint64_t size);
    // bytes more of the total are done.
    void add(uint64_t bytes);
    // done bytes of the total are done.
    void set(uint64_t done);
    // The work goes on as a new stage of total bytes, the line beginning with "label: ": the
    // count, the rate and the time left start again.
    void restart(const char* label, uint64_t total);
    // The counter behind add(), for a worker that counts as it goes (null when inactive).
    std::atomic<uint64_t>* counter() { return tty_ ? &done_ : nullptr; }
    // The line as the layers below the modes see it (inactive when this one is).
    ProgressHook hook();

  private:
    friend void progress_clear(Progress& progress);
    friend void progress_hold(Progress& progress, bool held);
    friend void progress_vprint(Progress& progress, std::FILE* out, const char* format,
                                va_list args);
    void draw_locked();
    void erase_locked();
    void tick();

    std::FILE* tty_ = nullptr;
    uint64_t total_ = 0;
    const char* label_ = ""; // of the stage, a string that outlives the line
    std::atomic<uint64_t> done_{0};
    double start_ = 0.0;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool visible_ = false;
    int held_ = 0; // holds in force (they nest)
    std::thread ticker_;
};

// Erases the line if it is shown (it comes back at the next redraw).
void progress_clear(Progress& progress);
// Erases the line and keeps it away (held) or lets it come back, around a question or lines
// printed by lower layers; holds nest.
void progress_hold(Progress& progress, bool held);
// Prints one line to out with the progress line erased first, as one step.
void progress_vprint(Progress& progress, std::FILE* out, const char* format, va_list args);

} // namespace varnu
