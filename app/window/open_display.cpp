// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/open_display.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <cstdlib>
#include <iostream>

namespace {

std::string display_named() {
  const char *display = std::getenv("DISPLAY");
  return display ? display : "";
}

std::string &program_name() {
  static std::string name;
  return name;
}

// FLTK ends the program when the display cannot be opened, with a bare
// "Can't open display:"; this says what is missing instead.
[[noreturn]] void display_not_opened(const char *, ...) {
  std::cerr << program_name() << ": cannot open the display "
            << display_named()
            << ": no X server answers there (set DISPLAY to one that runs, "
               "or run under xvfb-run)"
            << std::endl;
  std::exit(1);
}

} // namespace

bool open_display(const std::string &program) {
  if (display_named().empty()) {
    std::cerr << program << ": no display: set DISPLAY (or run under xvfb-run)"
              << std::endl;
    return false;
  }
  program_name() = program;
  const auto fltk_fatal = Fl::fatal;
  Fl::fatal = display_not_opened;
  fl_open_display();
  Fl::fatal = fltk_fatal;
  return true;
}
