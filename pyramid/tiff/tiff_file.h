// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// Reading back what the tools wrote, through libtiff.

#include "pyramid/tiff/source_file.h"
#include "pyramid/tiff/source_tags.h"
#include "pyramid/tiff/tiff_format.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImageInfo {
  ImageSize size;
  // Bytes of one pixel as stored, all samples together (rounded up).
  std::uint32_t bytes_per_pixel = 0;
  // Its Orientation tag, 1 (the default) to 8.
  int orientation = 1;
  // Its NewSubfileType: 0 for a full-size image, 1 reduced, 2 a page...
  std::uint32_t subfile_type = 0;
  // Its FillOrder: 1, most significant bit first (the baseline), or 2.
  int fill_order = 1;
  // The file holds no directory after the first.
  bool single_page = false;
  // libtiff warned about the file while reading its first directory.
  bool warned = false;
  // Its first directory as the engines read it (read_source_layout); none
  // when it cannot be read so.
  std::optional<SourceLayout> layout = std::nullopt;
  // What it holds that the direct engine carries and tiffcp does not
  // (tags_tiffcp_leaves_out).
  std::vector<std::string> tags_tiffcp_leaves_out = {};
};

struct ImageProbe {
  std::optional<ImageInfo> info;
  // When there is no info: why.
  std::string error;
  // The file that was read, for every later read of the image.
  std::shared_ptr<const SourceFile> file = nullptr;
};

// What the first image of a TIFF file is. The file is opened as a
// SourceFile, so a FIFO is refused without waiting on it.
ImageProbe probe_image(const std::string &path);

// Why the file is not a pyramid of `levels` levels over a first image of
// `first` pixels, each level half the one before, stored in `form` (square
// tiles of its side, its compression), with every tile's data inside the
// file and the first tile of each directory decoding; empty when it is one.
std::optional<std::string> pyramid_problem(const std::string &path,
                                           ImageSize first, int levels,
                                           const PyramidForm &form = {});
