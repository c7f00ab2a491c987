#include "pyramid/stop_signals.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t latest_signal = 0;

extern "C" void note_signal(int signal) {
  if (first_signal == 0)
    first_signal = signal;
  latest_signal = signal;
}

} // namespace

namespace stop_signals {

void install() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep the trace and the reads whole; the waits poll, and
  // the sleeps between polls end early on a signal all the same.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal, &action, nullptr);
}

int first() { return first_signal; }
int latest() { return latest_signal; }
int exit_status(int signal) { return 128 + signal; }

} // namespace stop_signals
