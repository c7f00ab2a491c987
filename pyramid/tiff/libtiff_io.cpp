// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/libtiff_io.h"

#include <algorithm>
#include <cstdio>

namespace {

// How many of the first messages `add` keeps. `since` gives these, then a "..." when messages were
// skipped, then the last one.
constexpr std::size_t first_kept = 2;

} // namespace

void OpenOptionsFreer::operator()(TIFFOpenOptions *options) const {
  TIFFOpenOptionsFree(options);
}

// Returns null when libtiff cannot allocate the options. Both handlers are given `messages` as
// their user data, so it must outlive every handle opened with these options.
OpenOptions reading_options(LibtiffMessages &messages,
                            tmsize_t max_allocation) {
  OpenOptions options(TIFFOpenOptionsAlloc());
  if (!options)
    return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &LibtiffMessages::collect,
                                     &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(
      options.get(), &LibtiffMessages::count_warning, &messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_allocation);
  return options;
}

int LibtiffMessages::collect(TIFF *, void *self, const char *,
                             const char *format, va_list args) {
  char text[1024];
  // Text past 1023 characters is cut off rather than overflowing.
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<LibtiffMessages *>(self)->add(text);
  return 1; // handled: libtiff's default handler stays quiet
}

int LibtiffMessages::count_warning(TIFF *, void *self, const char *,
                                   const char *, va_list) {
  ++static_cast<LibtiffMessages *>(self)->warnings_;
  return 1; // handled: libtiff's default handler stays quiet
}

std::string LibtiffMessages::since(std::size_t from) const {
  // With `from` past the kept messages, none of `first_` is taken. Example: `count_` 5, `first_`
  // of 2, `from` 0 gives first, second, "...", last.
  std::vector<std::string> parts(first_.begin() + std::min(from, first_.size()),
                                 first_.end());
  const std::size_t past_first = std::max(from, first_.size());
  // When only two messages came, `last_` is the second one, already in `parts`, so it is not
  // appended again.
  if (count_ > past_first) {
    if (count_ - 1 > past_first)
      parts.push_back("...");
    parts.push_back(last_);
  }
  std::string joined;
  // Repeated neighbours are joined once, so a message libtiff gave twice in a row shows once.
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (i == 0 || parts[i] != parts[i - 1])
      joined += (joined.empty() ? "" : "; ") + parts[i];
  return joined.empty() ? "libtiff gave no reason" : joined;
}

void LibtiffMessages::add(std::string text) {
  ++count_;
  // Our message names the file already.
  const std::string prefix = file_ + ": ";
  if (text.compare(0, prefix.size(), prefix) == 0)
    text.erase(0, prefix.size());
  if (first_.size() < first_kept)
    first_.push_back(text);
  // `last_` always holds the latest message, even when it is also kept in `first_`.
  last_ = std::move(text);
}

TiffHandle open_for_reading(const std::string &path, LibtiffMessages &messages,
                            const char *extra_mode, tmsize_t max_allocation) {
  const OpenOptions options = reading_options(messages, max_allocation);
  // A failed allocation of the options returns no handle, as a failed open does.
  if (!options)
    return nullptr;
  const std::string mode = std::string("r") + extra_mode;
  return TiffHandle(TIFFOpenExt(path.c_str(), mode.c_str(), options.get()));
}
