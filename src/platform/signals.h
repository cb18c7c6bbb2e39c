// Removal of half-written files when the process is ended by SIGINT, SIGTERM, SIGHUP or
// SIGXFSZ: one armed path, and a watched set of temporary names. Both are set up before the
// signal, so the handler only calls unlink() and unlinkat(), which are async-signal-safe, then
// re-raises the signal with its default action: the process ends exactly as it would have,
// minus the files. Signals the caller ignores stay ignored.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>

namespace varnu {

// Temporary files named prefix and a decimal index (no leading zeros) that a fatal signal
// removes: every index in [low, high) in the directory dir_fd, and current_index in
// current_dir_fd (-1: none). Only the thread that takes the signals changes the fields; other
// threads, which must hold the signals blocked, create files of the range only between
// temp_creation_begin and temp_creation_end. Set prefix before dir_fd. Not copyable.
struct TempNames {
    std::atomic<int> dir_fd{-1};
    char prefix[64] = {};
    std::atomic<uint64_t> low{0};
    std::atomic<uint64_t> high{0};
    std::atomic<int> current_dir_fd{-1};
    std::atomic<uint64_t> current_index{0};
    std::atomic<int> creating{0};
    std::atomic<bool> ending{false};
};

// Whether a file of names may be created now: false once a fatal signal is being handled (the
// file must then not be created). After true, temp_creation_end follows the creation at once.
bool temp_creation_begin(TempNames& names);
void temp_creation_end(TempNames& names);

// One armed file at a time (one output per run). Not copyable.
class SignalCleanup {
  public:
    // Installs the handlers (none armed yet) and holds the signals back until arm() or the
    // destructor, so that a file created in between cannot be missed.
    SignalCleanup();
    // Disarms and puts the previous handlers and signal mask back.
    ~SignalCleanup();
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;

    // From now on a fatal signal removes path before the process ends; lets held signals in.
    void arm(const std::string& path);
    // The file is no longer removed (it was renamed into place, or removed by the caller).
    void disarm();
    // From now on a fatal signal also removes the files of names (until the destructor, which
    // names must outlive); lets held signals in. Threads started while the signals were held
    // keep them blocked, so the handler runs on this thread.
    void watch(TempNames& names);

  private:
    static constexpr int SIGNAL_COUNT = 4;
    std::string path_;
    struct sigaction previous_[SIGNAL_COUNT] = {};
    bool installed_[SIGNAL_COUNT] = {};
    sigset_t previous_mask_ = {};
    bool released_ = false;
    void release_signals();
};

} // namespace varnu
