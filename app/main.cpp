#include "app/PyramidWindow.h"

#include <FL/Fl.H>
#include <csignal>

int main(int, char **) {
  // Inherited ignored, SIGCHLD would have the system reap the tools, and
  // the run could not learn how any of them ended.
  std::signal(SIGCHLD, SIG_DFL);
  PyramidWindow window(370, 540, "QUELDOR");
  return Fl::run();
}
