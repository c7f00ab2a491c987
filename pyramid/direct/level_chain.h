// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The reduced levels, each made row by row from the one above
// while the source is read.

#include "pyramid/direct/band_writer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace direct {

// A reduced level: takes its rows one by one (8-bit RGB), tiles them, and
// makes the next level's rows from each pair.
class Level {
public:
  Level(const tiff_layout::Directory &d, Writer &writer, Level *next,
        const std::string &what_for, const StopCheck &stopped = nullptr);

  // False when a write has failed.
  bool add_row(const std::uint8_t *rgb);

  // Sends the last, partial band of this level and of every level below.
  bool finish();

private:
  const tiff_layout::Directory &d_;
  BandBuilder bands_;
  Level *next_;
  std::vector<std::uint8_t> upper_, halved_;
  bool have_upper_ = false;
  std::uint32_t row_ = 0;
};

// Every level of a pyramid, level 1 feeding level 2 and so on.
class LevelChain {
public:
  // The levels of `directories` past the first (directory 0, the full-size
  // image); their bands are allocated here, so an allocation that fails
  // does before any row is read.
  LevelChain(const std::vector<tiff_layout::Directory> &directories,
             Writer &writer, const StopCheck &stopped = nullptr);

  // Level 1; nullptr when the pyramid has no levels.
  Level *first() { return levels_.empty() ? nullptr : levels_.front().get(); }

private:
  std::vector<std::unique_ptr<Level>> levels_;
};

} // namespace direct
