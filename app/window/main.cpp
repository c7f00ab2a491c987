// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/PyramidWindow.h"
#include "app/window/ViewerWindow.h"
#include "app/window/open_display.h"
#include "pyramid/driver/stop_signals.h"

#include <FL/Fl.H>
#include <csignal>

namespace {

void ignore_signal(int) {}

// A write past a file-size limit then fails with EFBIG, which the direct
// engine reports and cleans up after, rather than killing the window and
// leaving its hidden file. Caught rather than ignored, so that the tools,
// whose handlers exec resets, keep the default action; one ignored on entry
// stays ignored.
void survive_file_size_limits() {
  struct sigaction inherited {};
  if (sigaction(SIGXFSZ, nullptr, &inherited) == 0 &&
      !(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN)
    return;
  struct sigaction caught {};
  caught.sa_handler = ignore_signal;
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  sigaction(SIGXFSZ, &caught, nullptr);
}

} // namespace

int main(int, char **) {
  // Inherited ignored, SIGCHLD would have the system reap the tools, and
  // the run could not learn how any of them ended.
  std::signal(SIGCHLD, SIG_DFL);
  // A Ctrl-C, a logout or a kill stops a run cleanly, as in queldor-batch,
  // rather than leaving the tools' work files in the way of the next run.
  stop_signals::install();
  survive_file_size_limits();
  if (!open_display("queldor"))
    return 1;
  PyramidWindow window(370, 540, "QUELDOR");
  window.view_pyramid = [](const std::string &pyramid) {
    open_viewer_window(pyramid);
  };
  window.end_on_stop_signals();
  Fl::run();
  if (const int signal = stop_signals::first())
    return stop_signals::exit_status(signal);
  return 0;
}
