// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#include "app/PyramidWindow.h"
#include "pyramid/stop_signals.h"

#include <FL/Fl.H>
#include <csignal>

int main(int, char **) {
  // Inherited ignored, SIGCHLD would have the system reap the tools, and
  // the run could not learn how any of them ended.
  std::signal(SIGCHLD, SIG_DFL);
  // A Ctrl-C, a logout or a kill stops a run cleanly, as in queldor-batch,
  // rather than leaving the tools' work files in the way of the next run.
  stop_signals::install();
  PyramidWindow window(370, 540, "QUELDOR");
  window.end_on_stop_signals();
  Fl::run();
  if (const int signal = stop_signals::first())
    return stop_signals::exit_status(signal);
  return 0;
}
