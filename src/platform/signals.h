// Removal of one half-written file when the process is ended by SIGINT, SIGTERM, SIGHUP or
// SIGXFSZ. The path is copied when the guard is armed, so the handler only calls unlink(),
// which is async-signal-safe, then re-raises the signal with its default action: the process
// ends exactly as it would have, minus the file. Signals the caller ignores stay ignored.
#pragma once

#include <csignal>
#include <string>

namespace varnu {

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
