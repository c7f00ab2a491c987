#pragma once

// How far a run has got. The tools' steps differ in length by orders of
// magnitude (marking a level rewrites a few bytes, the assemble copies every
// pixel of the pyramid), so each step counts with the bytes it reads and
// writes, and the bar moves as the time goes.

#include "pyramid/reducer.h"

#include <cstdint>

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

// The bar's value while image `image` (from 1) of `images` is on, `done` of
// its `total` bytes behind it: the images count alike, and the value stays
// below that of the image finished, so it is 1 only once the last image is.
float run_fraction(int image, int images, std::uint64_t done,
                   std::uint64_t total);

// The bar's value once `finished` of `images` images are done.
float finished_fraction(int finished, int images);
