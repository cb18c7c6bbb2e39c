// The progress line: "\r" + text + "erase to end of line", erased with "\r" + erase. Drawing
// and the lines printed around it hold one mutex, so a redraw never lands inside another line.
#include "ops/progress.h"

#include <chrono>

#include "platform/clock.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

// Draws a single status line from a ticker thread while workers only bump an atomic byte count, so
// counting never waits for terminal output. The constructor starts the thread; it wakes each TICK,
// or at once when finish() signals it, and recomputes rate and time left from the count. Whatever
// else the drawing reads is guarded by lock_, and functions ending in _locked expect the caller to
// hold it. With a null tty no thread exists and the calls do nothing, except that progress_vprint
// still prints.
constexpr auto TICK = std::chrono::milliseconds(250);

void format_duration(double seconds, char* buffer, size_t size) {
    // The negated test also catches NaN, and the -1 that draw_locked passes for an unknown time.
    // The upper limit is 99:59:59 in seconds.
    if (!(seconds >= 0.0) || seconds > 359999.0) {
        std::snprintf(buffer, size, "--:--");
        return;
    }
    // Rounds to the nearest second before splitting: 59.5 becomes 60 and prints 1:00, 3725.4
    // prints 1:02:05.
    const long s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(buffer, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buffer, size, "%ld:%02ld", s / 60, s % 60);
}

} // namespace

Progress::Progress(std::FILE* tty, uint64_t total) : tty_(tty), total_(total) {
    if (!tty_) return;
    // Set before the thread starts, since tick() reads it.
    start_ = monotonic_seconds();
    ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
    finish();
}

void Progress::finish() {
    // After one finish() the thread is no longer joinable, so the destructor's second call returns
    // here.
    if (!tty_ || !ticker_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined with lock_ released: tick() must reacquire it to leave its wait, so holding it here
    // would deadlock.
    ticker_.join();
    std::lock_guard<std::mutex> hold(lock_);
    erase_locked();
}

void Progress::begin_entry(uint64_t size) {
    if (!tty_ || size < PROGRESS_LARGE_ENTRY) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Checking stop_ keeps a late call from redrawing a line finish() has erased for good.
    if (!stop_ && !held_) draw_locked();
}

void Progress::add(uint64_t bytes) {
    if (tty_) done_.fetch_add(bytes, std::memory_order_relaxed);
}

void Progress::set(uint64_t done) {
    if (tty_) done_.store(done, std::memory_order_relaxed);
}

void Progress::restart(const char* label, uint64_t total) {
    if (!tty_) return;
    // Label, total and start time change under one lock, so no redraw mixes two stages.
    std::lock_guard<std::mutex> hold(lock_);
    label_ = label;
    total_ = total;
    done_.store(0, std::memory_order_relaxed);
    start_ = monotonic_seconds();
}

void Progress::tick() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        wake_.wait_for(hold, TICK);
        if (stop_) break;
        if (held_) continue;
        // A line already shown, say by a large entry, keeps updating even before PROGRESS_DELAY
        // has passed.
        if (visible_ || monotonic_seconds() - start_ >= PROGRESS_DELAY) draw_locked();
    }
}

void Progress::draw_locked() {
    const uint64_t done = done_.load(std::memory_order_relaxed);
    const double elapsed = monotonic_seconds() - start_;
    const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
    char done_text[32], total_text[32], rate_text[32], left_text[32];
    format_size(done, done_text, sizeof done_text);
    format_size(total_, total_text, sizeof total_text);
    format_size(static_cast<uint64_t>(rate), rate_text, sizeof rate_text);
    // With 25 MB of 100 MB done in 5 s, the rate is 5 MB/s and 15 s are left. The total_ >= done
    // test stops the unsigned subtraction from wrapping when more was counted than announced.
    const double left =
        rate > 0.0 && total_ >= done ? static_cast<double>(total_ - done) / rate : -1.0;
    format_duration(left, left_text, sizeof left_text);
    const double percent =
        total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 0.0;
    const char* colon = *label_ != '\0' ? ": " : "";
    if (total_ == 0) // a total not known (an archive read from a pipe)
        std::fprintf(tty_, "\r%s%s%s done  %s/s  --:-- left\033[K", label_, colon, done_text,
                     rate_text);
    else
        std::fprintf(tty_, "\r%s%s%s / %s (%.0f%%)  %s/s  %s left\033[K", label_, colon, done_text,
                     total_text, percent, rate_text, left_text);
    std::fflush(tty_);
    visible_ = true;
}

void Progress::erase_locked() {
    if (!visible_) return;
    std::fputs("\r\033[K", tty_);
    std::fflush(tty_);
    visible_ = false;
}

void progress_clear(Progress& progress) {
    if (!progress.tty_) return;
    std::lock_guard<std::mutex> hold(progress.lock_);
    progress.erase_locked();
}

void progress_hold(Progress& progress, bool held) {
    if (!progress.tty_) return;
    std::lock_guard<std::mutex> hold(progress.lock_);
    progress.erase_locked();
    // Two holds need two releases before drawing resumes; a surplus release is ignored.
    if (held)
        ++progress.held_;
    else if (progress.held_ > 0)
        --progress.held_;
}

// The callbacks capture this, so the hook must not be used after the Progress is gone. They take
// lock_ themselves and must not be called with it held.
ProgressHook Progress::hook() {
    ProgressHook hook;
    if (!tty_) return hook;
    hook.done = &done_;
    hook.pause = [this](bool paused) { progress_hold(*this, paused); };
    hook.begin_entry = [this](uint64_t size) { begin_entry(size); };
    hook.restart = [this](const char* label, uint64_t total) { restart(label, total); };
    return hook;
}

void progress_vprint(Progress& progress, std::FILE* out, const char* format, va_list args) {
    if (!progress.tty_) {
        print_to_v(out, format, args);
        return;
    }
    std::lock_guard<std::mutex> hold(progress.lock_);
    progress.erase_locked();
    print_to_v(out, format, args);
    // Flushed before the lock is released, so buffered text cannot come out after the next redraw.
    std::fflush(out);
}

} // namespace varnu
