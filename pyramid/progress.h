// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

// How far a run has got. The tools' steps differ in length by orders of
// magnitude (marking a level rewrites a few bytes, the assemble copies every
// pixel of the pyramid), so each step counts with the bytes it reads and
// writes, and the bar moves as the time goes.

#include "pyramid/tiff/tiff_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum class WorkStep {
  strip_copy,     // the level's source rewritten in strips
  reduce,         // the strips read, the raw level written
  wrap,           // raw2tiff
  mark,           // tiffset: a few bytes
  tile_level,     // the level image tiled
  tile_full_size, // the full-size image tiled
  assemble,       // every directory copied into the pyramid
};

// The bytes one step reads and writes, all of it taken as uncompressed.
// `level` is the level the step makes; the full-size steps ignore it, and the
// assemble copies `levels` levels. Sizes are those of the tools' steps:
// the source's own samples at full size, 8-bit RGB in the levels.
std::uint64_t work_bytes(WorkStep step, ImageSize source,
                         std::uint32_t bytes_per_pixel, int level, int levels);

// All the bytes of one image's steps, the levels it holds (a level needs a
// source of 2 x 2 pixels) counted, plus a share for the check of the result
// and the clean-up, so that the image's last step still leaves it short of
// done.
std::uint64_t image_work_bytes(ImageSize source, std::uint32_t bytes_per_pixel,
                               int levels);

// The line that tells a person which image a run is at: "image 2 of 5:
// name.tif", with `detail` (", level 1 of 4") before the colon. The
// terminal's progress line and the window's bar say it alike.
std::string image_line(int index, std::size_t count, const std::string &name,
                       const std::string &detail = "");
