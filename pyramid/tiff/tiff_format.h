// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// What every directory of a pyramid is measured in.

#include <cstdint>
#include <optional>
#include <string>

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The side of the square tiles a pyramid's directories are stored in
// unless asked otherwise (the window's and the tools' only side).
constexpr std::uint32_t tile_side = 256;

// How a pyramid's tiles are stored.
enum class Compression { none, lzw, deflate, zstd, jpeg, webp };

struct PyramidForm {
  Compression compression = Compression::none;
  // 1 to 100, for jpeg and webp.
  int quality = 85;
  // webp only: every sample kept exactly.
  bool lossless = false;
  // A multiple of 16 from 16 to 4096.
  std::uint32_t tile_side = ::tile_side;

  // Whether a decoded tile is exactly what was encoded.
  bool keeps_samples() const {
    return compression != Compression::jpeg &&
           (compression != Compression::webp || lossless);
  }
};

// "none", "lzw", ... as the options name them.
const char *compression_name(Compression compression);
// The compression of that name; none for another name.
std::optional<Compression> compression_named(const std::string &name);
// The TIFF Compression tag's value for it.
std::uint16_t compression_tag(Compression compression);

// Classic TIFF addresses its data with 32-bit offsets, so a file stops at
// 4 GiB; BigTIFF has no such limit but not every reader opens it.
enum class TiffFormat { classic, big };
