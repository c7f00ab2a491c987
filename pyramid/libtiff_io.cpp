#include "pyramid/libtiff_io.h"

#include <cstdio>

namespace {

// A damaged file can make libtiff complain at length; the first few
// messages say what went wrong.
constexpr std::size_t max_kept = 8;

int ignore_warning(TIFF *, void *, const char *, const char *, va_list) {
  return 1;
}

struct OptionsFreer {
  void operator()(TIFFOpenOptions *options) const {
    TIFFOpenOptionsFree(options);
  }
};

} // namespace

int LibtiffMessages::collect(TIFF *, void *self, const char *,
                             const char *format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<LibtiffMessages *>(self)->add(text);
  return 1; // handled: libtiff's default handler stays quiet
}

std::string LibtiffMessages::since(std::size_t from) const {
  std::string joined;
  for (std::size_t i = from; i < kept_.size(); ++i)
    joined += (joined.empty() ? "" : "; ") + kept_[i];
  return joined.empty() ? "libtiff gave no reason" : joined;
}

void LibtiffMessages::add(std::string text) {
  ++count_;
  if (kept_.size() >= max_kept)
    return;
  // Our message names the file already.
  const std::string prefix = file_ + ": ";
  if (text.compare(0, prefix.size(), prefix) == 0)
    text.erase(0, prefix.size());
  if (kept_.empty() || kept_.back() != text)
    kept_.push_back(std::move(text));
}

TiffHandle open_for_reading(const std::string &path, LibtiffMessages &messages,
                            const char *extra_mode, tmsize_t max_allocation) {
  std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(
      TIFFOpenOptionsAlloc());
  if (!options)
    return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &LibtiffMessages::collect,
                                     &messages);
  // The tools read the same files and print their own warnings.
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_allocation);
  const std::string mode = std::string("r") + extra_mode;
  return TiffHandle(TIFFOpenExt(path.c_str(), mode.c_str(), options.get()));
}
