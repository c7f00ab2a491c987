// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The reduced levels, made a band of directory 0 at a time while the
// source is read: each level's rows wait in its band of tiles, and the
// next level's are made of them there, every level at once on the run's
// threads, a run of columns on each.

#include "pyramid/direct/band_writer.h"
#include "pyramid/direct/work_pool.h"
#include "pyramid/halving.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace direct {

// The samples of a level's directory, stored together.
PixelSamples level_samples(const tiff_layout::Directory &d);

// How a level's rows are made from pairs of rows of the one above.
struct Halving {
  enum class Way { rgb, grey_to_rgb, samples };
  Way way = Way::samples;
  PixelSamples kind; // of the rows halved, for Way::samples
  Reduction how;

  // 8-bit RGB the fast way, the rest by their samples.
  static Halving of(const PixelSamples &kind, Reduction how);
  // One row of `count` pixels from two rows of the one above.
  void operator()(const std::uint8_t *upper, const std::uint8_t *lower,
                  std::uint32_t count, std::uint8_t *out) const;
};

// A reduced level: its rows (its directory's samples, stored together) go
// into its bands of tiles.
class Level {
public:
  Level(const tiff_layout::Directory &d, Writer &writer,
        const std::string &what_for, const StopCheck &stopped, Reduction how);

  // Its next row, made elsewhere (level 1's of the source, a row at a time).
  void add_row(const std::uint8_t *row);
  // The bytes of one of its rows.
  std::size_t row_bytes() const { return row_bytes_; }
  const tiff_layout::Directory &directory() const { return d_; }
  Reduction reduction() const { return how_; }
  BandBuilder &bands() { return bands_; }

private:
  const tiff_layout::Directory &d_;
  BandBuilder bands_;
  const Reduction how_;
  const std::size_t row_bytes_;
  std::uint32_t added_ = 0;
};

// Every level of a pyramid, each made from the one above.
class LevelChain {
public:
  // The levels of `directories` past the first (directory 0, the full-size
  // image); their bands are allocated here, so an allocation that fails
  // does before any row is read. Their rows are made on `pool`.
  LevelChain(const std::vector<tiff_layout::Directory> &directories,
             Writer &writer, WorkPool &pool, const StopCheck &stopped = nullptr,
             Reduction how = {});

  // Level 1; nullptr when the pyramid has no levels. Its rows are added
  // to it unless it is halved from directory 0's bands.
  Level *first() { return levels_.empty() ? nullptr : levels_.front().get(); }
  // Level 1 is made of `full`'s bands, which hold directory 0's samples
  // as stored, by `halving`.
  void halve_from(BandBuilder &full, const Halving &halving);

  // Puts directory 0's pixels [x0, x1) of each row of the band read into
  // its band of tiles, on the pool's thread `worker`; false when they
  // cannot all be had, and nothing is made of them.
  using CopyColumns =
      std::function<bool(std::uint32_t x0, std::uint32_t x1, int worker)>;
  // The band of directory 0 of `rows` rows from `top` is read: on the
  // pool, each thread a run of columns of every level, `copy` (if any)
  // puts it into directory 0's band, and each level's rows that can be
  // made of it are. Then each level's band made whole goes to the writer.
  // False when a write has failed.
  bool band_read(std::uint32_t top, std::uint32_t rows,
                 const CopyColumns &copy);
  // Sends every level's last, partial band.
  bool finish();

private:
  void make_columns(std::size_t run, std::uint32_t top, std::uint32_t rows,
                    const CopyColumns &copy, int worker);
  void halve_columns(std::size_t level, std::uint32_t x0, std::uint32_t x1,
                     std::uint32_t from, std::uint32_t to);

  const tiff_layout::Directory &full_;
  std::vector<std::unique_ptr<Level>> levels_;
  WorkPool &pool_;
  BandBuilder *full_bands_ = nullptr;
  std::vector<Halving> halvings_; // each level's, of the rows above it
  // The runs of columns each thread takes, as directory 0's columns: run
  // i is [bounds_[i], bounds_[i + 1]).
  std::vector<std::uint32_t> bounds_;
};

} // namespace direct
