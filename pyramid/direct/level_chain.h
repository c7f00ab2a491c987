// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The reduced levels, each made row by row from the one above
// while the source is read.

#include "pyramid/direct/band_writer.h"
#include "pyramid/halving.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace direct {

// The samples of a level's directory, stored together.
PixelSamples level_samples(const tiff_layout::Directory &d);

// A reduced level: takes its rows one by one (its directory's samples,
// stored together), tiles them, and makes the next level's rows from each
// pair.
class Level {
public:
  Level(const tiff_layout::Directory &d, Writer &writer, Level *next,
        const std::string &what_for, const StopCheck &stopped = nullptr,
        Reduction how = {});

  // False when a write has failed.
  bool add_row(const std::uint8_t *row);
  // The bytes of one of its rows.
  std::size_t row_bytes() const { return upper_.size(); }
  const tiff_layout::Directory &directory() const { return d_; }
  Reduction reduction() const { return how_; }

  // Sends the last, partial band of this level and of every level below.
  bool finish();

private:
  const tiff_layout::Directory &d_;
  BandBuilder bands_;
  Level *next_;
  const PixelSamples kind_;
  const Reduction how_;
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
             Writer &writer, const StopCheck &stopped = nullptr,
             Reduction how = {});

  // Level 1; nullptr when the pyramid has no levels.
  Level *first() { return levels_.empty() ? nullptr : levels_.front().get(); }

private:
  std::vector<std::unique_ptr<Level>> levels_;
};

} // namespace direct
