// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/level_chain.h"

#include "pyramid/halving.h"

#include <cstring>

namespace direct {

PixelSamples level_samples(const tiff_layout::Directory &d) {
  return {d.samples.samples, d.samples.bits, d.samples.sample_format,
          d.samples.photometric == PHOTOMETRIC_PALETTE};
}

Level::Level(const tiff_layout::Directory &d, Writer &writer, Level *next,
             const std::string &what_for, const StopCheck &stopped,
             Reduction how)
    : d_(d), bands_(d, writer, what_for, stopped), next_(next),
      kind_(level_samples(d)), how_(how), upper_(kind_.row_bytes(d.width)) {
  if (next_)
    halved_.resize(kind_.row_bytes(next_->d_.width));
}

bool Level::add_row(const std::uint8_t *row) {
  bands_.put_row(0, row_, row, upper_.size());
  if (next_) {
    if (!have_upper_) {
      std::memcpy(upper_.data(), row, upper_.size());
      have_upper_ = true;
    } else {
      // 8-bit RGB, the tools' levels, the fast way.
      if (kind_.samples == 3 && kind_.bits == 8 && kind_.format == 1)
        halve_rgb_rows(upper_.data(), row, next_->d_.width, halved_.data(),
                       how_);
      else
        halve_rows(kind_, how_, upper_.data(), row, next_->d_.width,
                   halved_.data());
      have_upper_ = false;
      if (!next_->add_row(halved_.data()))
        return false;
    }
  }
  if (++row_ < d_.side)
    return true;
  row_ = 0;
  return bands_.submit(d_.side);
}

bool Level::finish() {
  if (row_ > 0 && !bands_.submit(row_))
    return false;
  row_ = 0;
  return !next_ || next_->finish();
}

LevelChain::LevelChain(const std::vector<tiff_layout::Directory> &directories,
                       Writer &writer, const StopCheck &stopped,
                       Reduction how) {
  // Made from the last up, as each level hands its rows to the next.
  std::vector<std::unique_ptr<Level>> reversed;
  for (std::size_t i = directories.size() - 1; i >= 1; --i)
    reversed.push_back(std::make_unique<Level>(
        directories[i], writer, reversed.empty() ? nullptr : reversed.back().get(),
        "a row of tiles of level " + std::to_string(i), stopped, how));
  levels_.assign(std::make_move_iterator(reversed.rbegin()),
                 std::make_move_iterator(reversed.rend()));
}

} // namespace direct
