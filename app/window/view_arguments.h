// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#pragma once

// queldor-view's command line: queldor-view [--cache SIZE] FILE...

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ViewArguments {
  std::vector<std::string> files;
  std::uint64_t cache_bytes = 0; // set by the parse
  bool help = false;
  bool version = false;
  // Why the arguments cannot be used, in one line; none when they can.
  std::optional<std::string> error;
};

ViewArguments parse_view_arguments(const std::vector<std::string> &arguments);

// What --help prints.
extern const char *const view_usage;
