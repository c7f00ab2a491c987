// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#include "app/window/view_arguments.h"

#include "app/window/view_tiles.h"
#include "pyramid/memory.h"
#include "util/numtext.h"

const char *const view_usage =
    "Usage: queldor-view [--cache SIZE] FILE...\n"
    "Shows TIFF images and their pyramids, each in a window of its own,\n"
    "zoomable level by level.\n"
    "\n"
    "  --cache SIZE  memory for decoded tiles, shared by the windows, such as\n"
    "                512M or 2G (default 256M, at least 16M)\n"
    "  -h, --help    show this help and end\n"
    "  --version     show the version and end\n"
    "\n"
    "In a window: the wheel zooms about the pointer, a drag moves the image,\n"
    "+ and - zoom, the arrow keys move, 0 fits the image, 1 shows one image\n"
    "pixel to one screen pixel, Escape closes the window.\n";

namespace {

// Returns the message for a size that cannot be read or is below least_cache_bytes, leaving
// cache_bytes as it was; returns nullopt once the size is stored.
std::optional<std::string> take_cache(const std::string &text,
                                      ViewArguments &parsed) {
  const std::optional<std::uint64_t> bytes = size_in_bytes(text);
  if (!bytes)
    return "--cache takes a size such as 512M or 2G, not '" + text + "'";
  if (*bytes < least_cache_bytes)
    return "--cache must be at least " + mebibytes(least_cache_bytes) +
           ", not " + text;
  parsed.cache_bytes = *bytes;
  return std::nullopt;
}

} // namespace

ViewArguments parse_view_arguments(const std::vector<std::string> &arguments) {
  ViewArguments parsed;
  parsed.cache_bytes = default_cache_bytes;
  bool options_end = false;
  // The loop stops at the first error, so later arguments are neither checked nor taken as files.
  for (std::size_t i = 0; i < arguments.size() && !parsed.error; ++i) {
    const std::string &a = arguments[i];
    // After "--", and for an empty argument or a lone "-", the argument is taken as a file even
    // when it begins with '-'.
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      parsed.files.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "-h" || a == "--help") {
      parsed.help = true;
    } else if (a == "--version") {
      parsed.version = true;
    } else if (a == "--cache") {
      // The size is the next argument whatever it is, so "--cache --help" reports '--help' as a
      // size that cannot be used.
      if (i + 1 == arguments.size())
        parsed.error = "--cache needs a size, such as 512M";
      else
        parsed.error = take_cache(arguments[++i], parsed);
    } else if (a.rfind("--cache=", 0) == 0) {
      // 8 is the length of "--cache=", so "--cache=2G" passes "2G".
      parsed.error = take_cache(a.substr(8), parsed);
    } else {
      parsed.error = "unknown option '" + a + "'";
    }
  }
  // Help and version need no file; any other command line without one is an error.
  if (!parsed.error && !parsed.help && !parsed.version && parsed.files.empty())
    parsed.error = "no file given";
  return parsed;
}
