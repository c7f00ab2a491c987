#pragma once

#include <cstdint>
#include <string>

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ReduceResult {
  bool ok = false;
  // The working copy's size; the level is half of it, rounded down.
  ImageSize source;
  // When !ok: names the file, what failed and why.
  std::string error;
};

// Reads the working copy (an image in strips of 2 rows) and writes its 2 x 2
// reduction to the raw level file as headerless 8-bit RGB, replacing what the
// file held. Each channel of a level pixel is the sum of its four samples,
// each divided by 4 and rounded down.
ReduceResult reduce_level(const std::string& working_copy,
                          const std::string& raw_level_file);
