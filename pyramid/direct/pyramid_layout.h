// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The pyramid's directories and the place of every byte of the
// file, settled before the first pixel is read.

#include "pyramid/tiff/source_tags.h"
#include "pyramid/tiff/tiff_layout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace direct {

// Directory 0: the source's samples as stored, with the tags tiffcp
// carries, marked as the full-size image.
tiff_layout::Directory full_size_directory(TIFF *tif, const SourceLayout &src,
                                           std::uint32_t side = tile_side);

// A level: 8-bit RGB in the full-size image's orientation, marked as a
// reduced-resolution image; the tags the tools' level images have.
tiff_layout::Directory level_directory(ImageSize size,
                                       std::uint16_t orientation,
                                       std::uint32_t side = tile_side);

struct PyramidLayout {
  // Directory 0, then one per level.
  std::vector<tiff_layout::Directory> directories;
  tiff_layout::LaidOutFile file;
};

// Lays out the pyramid of `levels` levels over the source's current
// directory in `form`, in the format the tools would choose for it
// uncompressed (so both make BigTIFF of the same images); the failure says
// why it cannot be, such as samples the form's codec cannot hold.
std::optional<std::string> lay_out_pyramid(TIFF *tif, const SourceLayout &src,
                                           std::uint32_t bytes_per_pixel,
                                           int levels, const PyramidForm &form,
                                           PyramidLayout &out);

} // namespace direct
