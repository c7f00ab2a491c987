// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

// queldor-view: a viewer window for each file given; it ends when the last
// is closed.

#include "app/window/ViewerWindow.h"
#include "app/window/open_display.h"
#include "app/window/view_arguments.h"

#include <FL/Fl.H>
#include <iostream>

int main(int argc, char **argv) {
  const ViewArguments arguments =
      parse_view_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (arguments.error) {
    std::cerr << "queldor-view: " << *arguments.error
              << "\nTry 'queldor-view --help'." << std::endl;
    return 2;
  }
  if (arguments.help) {
    std::cout << view_usage;
    return 0;
  }
  if (arguments.version) {
    std::cout << "queldor-view " QUELDOR_VERSION "\n";
    return 0;
  }
  if (!open_display("queldor-view"))
    return 1;
  for (const std::string &file : arguments.files)
    open_viewer_window(file, arguments.cache_bytes);
  Fl::run();
  return 0;
}
