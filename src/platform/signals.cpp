// POSIX signal handling for SignalCleanup: sigaction with SA_RESETHAND | SA_NODEFER, so that
// the handler's raise() meets the default action at once. The armed path and the watched set of
// temporary names are the process-wide state a signal handler needs: atomic pointers to what
// the guard's owner keeps alive while they are set.
#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace varnu {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

std::atomic<const char*> armed_path{nullptr};
std::atomic<TempNames*> watched_names{nullptr};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// prefix and the decimal digits of index into out (room for 64 + 20 + 1 bytes).
void format_temp_name(const char* prefix, uint64_t index, char* out) {
    size_t n = 0;
    while (prefix[n] != '\0' && n < sizeof(TempNames::prefix) - 1) {
        out[n] = prefix[n];
        ++n;
    }
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
    while (count > 0) out[n++] = digits[--count];
    out[n] = '\0';
}

// Waits for the files being created on other threads, so that each is either there to be
// removed or never made, then removes every file of the set.
void remove_temp_names(TempNames& names) {
    names.ending.store(true);
    while (names.creating.load() != 0) {
    }
    char name[sizeof(TempNames::prefix) + 24];
    const int dir = names.dir_fd.load();
    if (dir >= 0) {
        const uint64_t high = names.high.load();
        for (uint64_t i = names.low.load(); i < high; ++i) {
            format_temp_name(names.prefix, i, name);
            (void)unlinkat(dir, name, 0);
        }
    }
    const int current = names.current_dir_fd.load();
    if (current >= 0) {
        format_temp_name(names.prefix, names.current_index.load(), name);
        (void)unlinkat(current, name, 0);
    }
}

extern "C" void remove_and_reraise(int signal_number) {
    // The interrupted code may be about to read errno, and a name already gone sets it.
    const int saved_errno = errno;
    if (const char* path = armed_path.exchange(nullptr)) (void)unlink(path);
    if (TempNames* names = watched_names.exchange(nullptr)) remove_temp_names(*names);
    errno = saved_errno;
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

bool temp_creation_begin(TempNames& names) {
    names.creating.fetch_add(1);
    if (!names.ending.load()) return true;
    names.creating.fetch_sub(1);
    return false;
}

void temp_creation_end(TempNames& names) {
    names.creating.fetch_sub(1);
}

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
    watched_names.store(nullptr);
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

void SignalCleanup::watch(TempNames& names) {
    watched_names.store(&names);
    release_signals();
}

void SignalCleanup::release_signals() {
    if (released_) return;
    released_ = true;
    (void)pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

} // namespace varnu
