// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/PyramidWindow.h"
#include "pyramid/driver/stop_signals.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::string display_named() {
  const char *display = std::getenv("DISPLAY");
  return display ? display : "";
}

// FLTK ends the program when the display cannot be opened, with a bare
// "Can't open display:"; this says what is missing instead.
[[noreturn]] void display_not_opened(const char *, ...) {
  std::cerr << "queldor: cannot open the display " << display_named()
            << ": no X server answers there (set DISPLAY to one that runs, "
               "or run under xvfb-run)"
            << std::endl;
  std::exit(1);
}

// Opens the display the window goes on; false, having said why, when there
// is none.
bool open_display() {
  if (display_named().empty()) {
    std::cerr << "queldor: no display: set DISPLAY (or run under xvfb-run)"
              << std::endl;
    return false;
  }
  const auto fltk_fatal = Fl::fatal;
  Fl::fatal = display_not_opened;
  fl_open_display();
  Fl::fatal = fltk_fatal;
  return true;
}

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
  if (!open_display())
    return 1;
  PyramidWindow window(370, 540, "QUELDOR");
  window.end_on_stop_signals();
  Fl::run();
  if (const int signal = stop_signals::first())
    return stop_signals::exit_status(signal);
  return 0;
}
