// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/band_tiles.h"

#include <algorithm>
#include <cstring>

namespace direct {

bool BandTiles::fit(const DecodeBlocks &blocks,
                    const tiff_layout::Directory &d) {
  const SourceLayout &src = blocks.src;
  if (!blocks.suit() || !src.tiled || d.stored_tiles ||
      src.tile_width != d.side || src.tile_height != d.side ||
      blocks.planes != d.planes || blocks.tile_bytes != d.tile_bytes())
    return false;
  const std::uint64_t pixel_bits =
      std::uint64_t(src.bits) *
      (src.planar == PLANARCONFIG_SEPARATE ? 1 : src.samples);
  const std::uint64_t row_bits = pixel_bits * src.tile_width;
  return row_bits % 8 == 0 && row_bits / 8 == d.tile_row_bytes;
}

BandTiles::BandTiles(const SourceFile &file, const DecodeBlocks &blocks,
                     const tiff_layout::Directory &d)
    : file_(file), blocks_(blocks), d_(d),
      failures_(std::size_t(d.across) * d.planes) {}

std::optional<std::string> BandTiles::open(int threads) {
  return open_source_handles(file_, blocks_.src, threads, 0, handles_);
}

bool BandTiles::decode(BandBuilder &full, std::uint32_t top,
                       std::uint32_t rows, std::uint32_t x0, std::uint32_t x1,
                       int worker) {
  SourceHandle &h = *handles_[std::size_t(worker)];
  bool whole = true;
  // No exception may leave the thread: a tile that cannot be decoded fails
  // the image.
  for (std::uint16_t plane = 0; plane < d_.planes; ++plane)
    for (std::uint32_t column = x0 / d_.side; column * d_.side < x1;
         ++column) {
      std::string &failure = failures_[plane * d_.across + column];
      try {
        const std::uint32_t x = column * d_.side;
        std::uint8_t *tile = full.tile(plane, column);
        if (auto problem = decode_tile(file_, h, blocks_.whole_piece, x, top,
                                       rows, plane, tile))
          failure = *problem;
        else
          zero_right_edge(tile, x, rows);
      } catch (const std::exception &e) {
        failure = std::string("reading the full-size image: ") + e.what();
      }
      whole = whole && failure.empty();
    }
  return whole;
}

// Past the image the tiles hold zeros, as they do where they are made of
// rows; below it, the band is zeroed as it is sent.
void BandTiles::zero_right_edge(std::uint8_t *tile, std::uint32_t x,
                                std::uint32_t rows) const {
  if (std::uint64_t(x) + d_.side <= d_.width)
    return;
  const std::uint64_t pixel_bits = d_.tile_row_bytes * 8 / d_.side;
  const std::size_t used =
      std::size_t(((d_.width - x) * pixel_bits + 7) / 8);
  for (std::uint32_t r = 0; r < rows; ++r)
    std::memset(tile + std::size_t(r) * d_.tile_row_bytes + used, 0,
                std::size_t(d_.tile_row_bytes) - used);
}

std::optional<std::string> BandTiles::band_failure() {
  std::optional<std::string> first;
  for (std::string &failure : failures_) {
    if (!first && !failure.empty())
      first = failure;
    failure.clear();
  }
  return first;
}

} // namespace direct
