// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// How large the files of a run will be, so each is written in a format that
// can hold it.

#include "pyramid/tiff/tiff_format.h"

#include <cstdint>

// The largest file classic TIFF's 32-bit offsets address.
constexpr std::uint64_t classic_tiff_limit = std::uint64_t(1) << 32;

// The bytes a TIFF of this image takes: its pixel data plus an 8-byte entry
// (offset and byte count) per strip or tile.
std::uint64_t stripped_tiff_bytes(ImageSize size, std::uint32_t bytes_per_pixel,
                                  std::uint32_t rows_per_strip = 2);
// Tiles of 256 x 256 pixels; the edge tiles are padded to full size.
std::uint64_t tiled_tiff_bytes(ImageSize size, std::uint32_t bytes_per_pixel);

// A pyramid file: the full-size image in tiles, then `levels` levels of
// 8-bit RGB, each half the one before. Both engines decide on BigTIFF by it.
std::uint64_t pyramid_tiff_bytes(ImageSize full, std::uint32_t bytes_per_pixel,
                                 int levels);

// Classic TIFF when a file of that many bytes, with room to spare for its
// directories and tags, stays below 4 GiB; BigTIFF otherwise.
TiffFormat format_for(std::uint64_t bytes);
