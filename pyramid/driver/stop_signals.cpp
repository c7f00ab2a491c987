// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/stop_signals.h"

#include <atomic>
#include <csignal>

namespace {

// Read by the worker threads of --jobs as well as set by the handler:
// atomics, lock-free so that the handler may touch them.
std::atomic<int> first_signal{0};
std::atomic<int> latest_signal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

const int stop_signal_numbers[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void note_signal(int signal) {
  int none = 0;
  first_signal.compare_exchange_strong(none, signal);
  latest_signal.store(signal);
}

} // namespace

namespace stop_signals {

void install() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  // Blocked while the handler runs, so one signal cannot interrupt another's
  // note and leave the earlier one as the latest.
  sigemptyset(&action.sa_mask);
  for (const int signal : stop_signal_numbers)
    sigaddset(&action.sa_mask, signal);
  // Restarted calls keep the trace and the reads whole; the waits poll, and
  // the sleeps between polls end early on a signal all the same.
  action.sa_flags = SA_RESTART;
  for (const int signal : stop_signal_numbers) {
    // A signal ignored on entry (nohup, a shell's background job) stays
    // ignored, for this run and for the tools it starts.
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 &&
        !(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN)
      continue;
    sigaction(signal, &action, nullptr);
  }
}

int first() { return first_signal.load(); }
int latest() { return latest_signal.load(); }
int exit_status(int signal) { return 128 + signal; }
void forget() {
  first_signal.store(0);
  latest_signal.store(0);
}

} // namespace stop_signals
