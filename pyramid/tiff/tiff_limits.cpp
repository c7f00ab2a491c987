// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tiff_limits.h"

#include "util/saturating.h"

#include <cstdint>

namespace {

using saturating::plus;
using saturating::times;

// Directories, tags and the header; generous, as an overflow costs the run.
constexpr std::uint64_t room_for_tags = std::uint64_t(16) << 20;
constexpr std::uint64_t bytes_per_offset_entry = 8;

std::uint64_t chunks(std::uint64_t length, std::uint64_t chunk) {
  return (length + chunk - 1) / chunk;
}

} // namespace

std::uint64_t stripped_tiff_bytes(ImageSize size, std::uint32_t bytes_per_pixel,
                                  std::uint32_t rows_per_strip) {
  const std::uint64_t data =
      times(times(size.width, size.height), bytes_per_pixel);
  return plus(data,
              chunks(size.height, rows_per_strip) * bytes_per_offset_entry);
}

std::uint64_t tiled_tiff_bytes(ImageSize size, std::uint32_t bytes_per_pixel) {
  const std::uint64_t side = tile_side;
  const std::uint64_t tiles =
      chunks(size.width, side) * chunks(size.height, side);
  return times(tiles, side * side * bytes_per_pixel + bytes_per_offset_entry);
}

std::uint64_t pyramid_tiff_bytes(ImageSize full, std::uint32_t bytes_per_pixel,
                                 int levels) {
  std::uint64_t bytes = tiled_tiff_bytes(full, bytes_per_pixel);
  for (int level = 1; level <= levels; ++level) {
    full = {full.width / 2, full.height / 2};
    bytes = plus(bytes, tiled_tiff_bytes(full, 3));
  }
  return bytes;
}

TiffFormat format_for(std::uint64_t bytes) {
  return plus(bytes, room_for_tags) < classic_tiff_limit ? TiffFormat::classic
                                                         : TiffFormat::big;
}
