#pragma once

// Reading back what the tools wrote, through libtiff.

#include "pyramid/reducer.h"

#include <optional>
#include <string>

struct ImageInfo {
  ImageSize size;
  // Bytes of one pixel as stored, all samples together (rounded up).
  std::uint32_t bytes_per_pixel = 0;
};

struct ImageProbe {
  std::optional<ImageInfo> info;
  // When there is no info: why.
  std::string error;
};

// What the first image of a TIFF file is.
ImageProbe probe_image(const std::string &path);

// Why the file is not a pyramid of `levels` levels over a first image of
// `first` pixels, tiled 256 x 256, uncompressed, each level half the one
// before, with every tile's data inside the file; empty when it is one.
std::optional<std::string> pyramid_problem(const std::string &path,
                                           ImageSize first, int levels);
