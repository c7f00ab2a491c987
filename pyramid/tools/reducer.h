// pyramid/tools/: the traced engine: libtiff's tools, one command after
// another, with the level reducer between them.

#pragma once

#include "pyramid/tiff/tiff_format.h"

#include <cstdint>
#include <string>

struct ReduceResult {
  bool ok = false;
  // The working copy's size; the level is half of it, rounded down.
  ImageSize source;
  // When !ok: names the file, what failed and why.
  std::string error;
};

// The widest working copy that reduce_level takes on: its 2-row strip buffer
// is then 256 MiB. Real images are far narrower, so a header that claims more
// is refused rather than trusted with that much memory.
constexpr std::uint32_t kMaxReducibleWidth = std::uint32_t(1) << 25;

// Reads the working copy (an image in strips of 2 rows) and writes its 2 x 2
// reduction to the raw level file as headerless 8-bit RGB, replacing what the
// file held. Each channel of a level pixel is the sum of its four samples,
// each divided by 4 and rounded down.
//
// On success the raw level file holds exactly (w / 2) x (h / 2) x 3 bytes. On
// failure it is left empty wherever it could be created, so an earlier level
// never stands in for the one that failed.
ReduceResult reduce_level(const std::string &working_copy,
                          const std::string &raw_level_file);
