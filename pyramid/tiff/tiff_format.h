// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// What every directory of a pyramid is measured in.

#include <cstdint>

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The side of the square tiles every pyramid directory is stored in.
constexpr std::uint32_t tile_side = 256;

// Classic TIFF addresses its data with 32-bit offsets, so a file stops at
// 4 GiB; BigTIFF has no such limit but not every reader opens it.
enum class TiffFormat { classic, big };
