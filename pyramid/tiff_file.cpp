/*
 * Reads the width and length of a TIFF file's first directory through libtiff, with its errors and
 * warnings silenced; none when the file cannot be opened or lacks either tag.
 */
#include "pyramid/tiff_file.h"

#include <cstdarg>
#include <memory>
#include <tiffio.h>

namespace {

// Returning 1 marks each message as handled, so nothing is printed.
int ignore_message(TIFF *, void *, const char *, const char *, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};

} // namespace

std::optional<ImageSize> first_image_size(const std::string &path) {
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(
      TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignore_message, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_message, nullptr);
  // Closed on every return.
  std::unique_ptr<TIFF, TiffCloser> tif(
      TIFFOpenExt(path.c_str(), "r", options.get()));
  ImageSize size;
  if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &size.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &size.height))
    return std::nullopt;
  return size;
}
