// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/level_chain.h"

#include "pyramid/halving.h"

#include <algorithm>
#include <numeric>

namespace direct {

PixelSamples level_samples(const tiff_layout::Directory &d) {
  return {d.samples.samples, d.samples.bits, d.samples.sample_format,
          d.samples.photometric == PHOTOMETRIC_PALETTE};
}

Halving Halving::of(const PixelSamples &kind, Reduction how) {
  const bool rgb =
      kind.samples == 3 && kind.bits == 8 && kind.format == 1 && !kind.indices;
  return {rgb ? Way::rgb : Way::samples, kind, how};
}

void Halving::operator()(const std::uint8_t *upper, const std::uint8_t *lower,
                         std::uint32_t count, std::uint8_t *out) const {
  switch (way) {
  case Way::rgb:
    halve_rgb_rows(upper, lower, count, out, how);
    return;
  case Way::grey_to_rgb:
    halve_grey_rows(upper, lower, count, out, how);
    return;
  case Way::samples:
    halve_rows(kind, how, upper, lower, count, out);
    return;
  }
}

Level::Level(const tiff_layout::Directory &d, Writer &writer,
             const std::string &what_for, const StopCheck &stopped,
             Reduction how)
    : d_(d), bands_(d, writer, what_for, stopped), how_(how),
      row_bytes_(level_samples(d).row_bytes(d.width)) {}

void Level::add_row(const std::uint8_t *row) {
  bands_.put_row(0, added_++ % d_.side, row, row_bytes_);
}

namespace {

// The least run of directory 0's columns a thread takes: whole tiles, and
// at every level a whole number of bytes from a column a whole number of
// pixels (a level's column is 2^level of directory 0's).
std::uint64_t least_run(const tiff_layout::Directory &full,
                        std::size_t levels) {
  const std::uint64_t aligned = std::uint64_t(8)
                                << std::min<std::size_t>(levels, 40);
  return std::lcm(std::uint64_t(full.side), aligned);
}

// A few runs a thread, so that one slow thread holds up the band little.
constexpr int kRunsPerThread = 4;

} // namespace

LevelChain::LevelChain(const std::vector<tiff_layout::Directory> &directories,
                       Writer &writer, WorkPool &pool, const StopCheck &stopped,
                       Reduction how)
    : full_(directories[0]), pool_(pool) {
  for (std::size_t i = 1; i < directories.size(); ++i) {
    levels_.push_back(std::make_unique<Level>(
        directories[i], writer, "a row of tiles of level " + std::to_string(i),
        stopped, how));
    halvings_.push_back(Halving::of(level_samples(directories[i - 1]), how));
  }
  const std::uint64_t least = least_run(full_, levels_.size());
  const std::uint64_t units = (full_.width + least - 1) / least;
  const std::uint64_t runs = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(units, std::uint64_t(pool.threads()) *
                                            kRunsPerThread));
  for (std::uint64_t i = 0; i <= runs; ++i)
    bounds_.push_back(std::uint32_t(
        std::min<std::uint64_t>(full_.width, units * i / runs * least)));
}

void LevelChain::halve_from(BandBuilder &full, const Halving &halving) {
  full_bands_ = &full;
  halvings_[0] = halving;
}

bool LevelChain::band_read(std::uint32_t top, std::uint32_t rows,
                           const CopyColumns &copy) {
  pool_.run_all(int(bounds_.size() - 1), [&](int run, int worker) {
    make_columns(std::size_t(run), top, rows, copy, worker);
  });
  // A level's rows of one band of directory 0 fall in one band of its own
  // (the tiles' side is the same at every level): whole when its last row
  // is made.
  const std::uint64_t end = std::uint64_t(top) + rows;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    const tiff_layout::Directory &d = levels_[i]->directory();
    const std::uint64_t from = top >> (i + 1);
    const std::uint64_t to = std::min<std::uint64_t>(d.height, end >> (i + 1));
    if (to > from && to % d.side == 0 && !levels_[i]->bands().submit(d.side))
      return false;
  }
  return true;
}

bool LevelChain::finish() {
  for (const auto &level : levels_) {
    const tiff_layout::Directory &d = level->directory();
    if (d.height % d.side != 0 && !level->bands().submit(d.height % d.side))
      return false;
  }
  return true;
}

// Every level's rows of directory 0's columns [x0, x1), from the top down:
// a level's column x is made of columns 2x and 2x + 1 of the one above.
void LevelChain::make_columns(std::size_t run, std::uint32_t top,
                              std::uint32_t rows, const CopyColumns &copy,
                              int worker) {
  const std::uint32_t x0 = bounds_[run], x1 = bounds_[run + 1];
  // The run fails with the band: its reductions would be work thrown away.
  if (copy && !copy(x0, x1, worker))
    return;
  const std::uint64_t end = std::uint64_t(top) + rows;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    const int level = int(i) + 1;
    if (i == 0 && !full_bands_)
      continue; // added to it as the source is read
    const std::uint32_t height = levels_[i]->directory().height;
    halve_columns(i, x0 >> level, x1 >> level, std::uint32_t(top >> level),
                  std::uint32_t(std::min<std::uint64_t>(height, end >> level)));
  }
}

// Rows [from, to) of level `level` + 1, its columns [x0, x1), in pieces
// that each come of one tile of the level above and go into one tile.
void LevelChain::halve_columns(std::size_t level, std::uint32_t x0,
                               std::uint32_t x1, std::uint32_t from,
                               std::uint32_t to) {
  BandBuilder &above = level == 0 ? *full_bands_ : levels_[level - 1]->bands();
  BandBuilder &below = levels_[level]->bands();
  const Halving &halving = halvings_[level];
  const std::uint32_t side = below.side(), half = side / 2;
  for (std::uint32_t y = from; y < to; ++y) {
    const std::uint32_t upper = (2 * y) % side, lower = (2 * y + 1) % side;
    for (std::uint32_t x = x0; x < x1;) {
      const std::uint32_t end = std::min(x1, (x / half + 1) * half);
      halving(above.pixel(upper, 2 * x), above.pixel(lower, 2 * x), end - x,
              below.pixel(y % side, x));
      x = end;
    }
  }
}

} // namespace direct
