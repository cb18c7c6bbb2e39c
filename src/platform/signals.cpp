// POSIX signal handling for SignalCleanup: sigaction with SA_RESETHAND | SA_NODEFER, so that
// the handler's raise() meets the default action at once. The armed path is the one piece of
// process-wide state a signal handler needs; it is an atomic pointer to a string the guard owns.
#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace varnu {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

std::atomic<const char*> armed_path{nullptr};

extern "C" void remove_and_reraise(int signal_number) {
    if (const char* path = armed_path.exchange(nullptr)) (void)unlink(path);
    // SA_RESETHAND has put the default action back and SA_NODEFER leaves the signal
    // deliverable: this ends the process with the signal's own status.
    (void)raise(signal_number);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
    return set;
}

} // namespace

SignalCleanup::SignalCleanup() {
    static_assert(sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0] == SIGNAL_COUNT);
    const sigset_t set = cleanup_set();
    (void)pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        struct sigaction old;
        if (sigaction(CLEANUP_SIGNALS[i], nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_IGN) continue; // nohup, a shell's trap '': stays ignored
        struct sigaction action = {};
        action.sa_handler = remove_and_reraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        if (sigaction(CLEANUP_SIGNALS[i], &action, &previous_[i]) == 0) installed_[i] = true;
    }
}

SignalCleanup::~SignalCleanup() {
    disarm();
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        if (installed_[i]) (void)sigaction(CLEANUP_SIGNALS[i], &previous_[i], nullptr);
    release_signals();
}

void SignalCleanup::arm(const std::string& path) {
    armed_path.store(nullptr);
    path_ = path;
    armed_path.store(path_.c_str());
    release_signals();
}

void SignalCleanup::disarm() {
    armed_path.store(nullptr);
}

void SignalCleanup::release_signals() {
    if (released_) return;
    released_ = true;
    (void)pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

} // namespace varnu
