// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// Directory 0's tiles decoded straight from the source's own where these
// are of the same size and hold the same bytes: each tile into its place
// in the band, by the thread that then reduces its columns, with no rows
// between. Each thread reads through a libtiff handle of its own.

#include "pyramid/direct/band_writer.h"
#include "pyramid/direct/decoded_rows.h"
#include "pyramid/tiff/source_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace direct {

class BandTiles {
public:
  // Whether a tile of the source, decoded, is a tile of `d` as it stands:
  // tiles of its side, of its bytes a row, rows decoded ahead as they are
  // stored (not libtiff's RGBA read of them).
  static bool fit(const DecodeBlocks &blocks, const tiff_layout::Directory &d);

  BandTiles(const SourceFile &file, const DecodeBlocks &blocks,
            const tiff_layout::Directory &d);
  // Opens a handle for each of `threads` threads.
  std::optional<std::string> open(int threads);

  // The tiles of directory 0's columns [x0, x1) (x0 begins a tile) of the
  // band of `rows` rows from `top`, every plane, into `full`'s band
  // filling, on thread `worker`; each tile past the image's right edge
  // zeroed there. Threads may decode columns of their own at once. False
  // when a tile could not be decoded.
  bool decode(BandBuilder &full, std::uint32_t top, std::uint32_t rows,
              std::uint32_t x0, std::uint32_t x1, int worker);
  // Why the band's tiles could not all be decoded, the first in the file's
  // order, whichever thread got there first; cleared for the next band.
  std::optional<std::string> band_failure();

private:
  void zero_right_edge(std::uint8_t *tile, std::uint32_t x,
                       std::uint32_t rows) const;

  const SourceFile &file_;
  const DecodeBlocks &blocks_;
  const tiff_layout::Directory &d_;
  std::vector<std::unique_ptr<SourceHandle>> handles_;
  // Each tile's of the band, plane by plane: a column is one thread's.
  std::vector<std::string> failures_;
};

} // namespace direct
