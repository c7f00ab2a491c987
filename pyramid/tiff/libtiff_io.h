// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// Opening files with libtiff so that what it has to say ends up in our own
// messages, which name the file and the step, instead of on standard error.

#include <cstdarg>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

// What libtiff reports about one file while it is open.
class LibtiffMessages {
public:
  explicit LibtiffMessages(std::string file) : file_(std::move(file)) {}

  static int collect(TIFF *, void *self, const char *, const char *format,
                     va_list args);

  std::size_t count() const { return count_; }

  // Warnings are not kept, only counted: the tools read the same files and
  // print their own.
  static int count_warning(TIFF *, void *self, const char *, const char *,
                           va_list);
  std::size_t warnings() const { return warnings_; }

  // What libtiff said after its first `from` messages, or a stand-in when
  // it failed without a word. A damaged file can make libtiff complain at
  // length about things it then gets past, and the message that matters
  // usually comes last: so the first few are given, and the last.
  std::string since(std::size_t from) const;

private:
  void add(std::string text);

  std::string file_;
  std::vector<std::string> first_;
  std::string last_;
  std::size_t count_ = 0;
  std::size_t warnings_ = 0;
};

struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// The most one allocation of libtiff's may take while it reads a file.
constexpr tmsize_t max_libtiff_allocation = tmsize_t(512) << 20;

struct OpenOptionsFreer {
  void operator()(TIFFOpenOptions *options) const;
};
using OpenOptions = std::unique_ptr<TIFFOpenOptions, OpenOptionsFreer>;

// libtiff's options for reading a file: errors go to `messages`, warnings
// are counted there, and no allocation passes `max_allocation`.
OpenOptions reading_options(LibtiffMessages &messages, tmsize_t max_allocation);

// Opens a TIFF for reading ("r" plus `extra_mode`); errors go to
// `messages`, which must outlive the handle, and warnings are only counted
// there. No single allocation of libtiff's may pass `max_allocation` bytes,
// so a damaged header cannot make it ask for gigabytes.
TiffHandle open_for_reading(const std::string &path, LibtiffMessages &messages,
                            const char *extra_mode = "",
                            tmsize_t max_allocation = max_libtiff_allocation);
