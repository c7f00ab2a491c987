// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// Stopping a run of queldor-batch on SIGINT, SIGTERM, SIGHUP or SIGPIPE (a
// reader of its output that went away, as `| head -1`). The handlers only
// note the signal; the run asks for it between pieces of work, passes it on
// to the tool that is running, and cleans up.

#include "pyramid/runner.h"

namespace stop_signals {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE from now on, except those
// ignored on entry, which stay ignored (nohup). The tools started get the
// default action of the caught ones again when they begin.
void install();
// The first of them caught, 0 for none.
int first();
// The last of them caught, 0 for none.
int latest();
// The exit status of a process that ends on the signal: 128 + its number.
int exit_status(int signal);
// Forgets the signals caught so far, for a process that goes on after it
// has handled a stop (a test that raised one).
void forget();

} // namespace stop_signals

// Passes a caught signal on to the running tool.
class SignalForwarding : public WaitHook {
public:
  int stop_signal() override { return stop_signals::latest(); }
};
