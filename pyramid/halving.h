// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

// The 2 x 2 reduction that makes every level from the one above it. Each
// channel of a level pixel is the sum of its four samples, each divided by 4
// and rounded down (so 255 becomes 252). Both the reducer of the tools run
// and the direct engine call these, so the two make the same bytes.

#include "pyramid/tiff/tiff_format.h"

#include <cstddef>
#include <cstdint>

// A quarter of each byte, rounded down.
inline std::uint8_t quarter(std::uint8_t sample) { return sample >> 2; }

// One level row of `count` pixels as 8-bit RGB, from two rows of libtiff
// RGBA raster words (red in the low byte): `upper` is the image row above
// `lower`. The alpha byte is dropped.
void halve_rgba_rows(const std::uint32_t *upper, const std::uint32_t *lower,
                     std::uint32_t count, std::uint8_t *rgb,
                     Rounding rounding = Rounding::floor);

// The same from two rows of 8-bit RGB pixels.
void halve_rgb_rows(const std::uint8_t *upper, const std::uint8_t *lower,
                    std::uint32_t count, std::uint8_t *rgb,
                    Rounding rounding = Rounding::floor);

// The same from two rows of 8-bit grey samples: each level pixel is the
// grey value in all three channels, as libtiff's RGBA read gives it.
void halve_grey_rows(const std::uint8_t *upper, const std::uint8_t *lower,
                     std::uint32_t count, std::uint8_t *rgb,
                     Rounding rounding = Rounding::floor);

// Samples of a pixel stored together, each of whole bytes: unsigned or
// signed integers of 8, 16, 32 or 64 bits, or floating point of 32 or 64,
// in the machine's byte order.
struct PixelSamples {
  std::uint16_t samples = 3;
  std::uint16_t bits = 8;
  std::uint16_t format = 1; // SAMPLEFORMAT_UINT, _INT or _IEEEFP
  // Palette indices, unsigned, of 8 or 16 bits: a mean of indices is no
  // colour of the palette, so a level pixel is the upper left of its four.
  bool indices = false;

  std::size_t pixel_bytes() const { return std::size_t(samples) * bits / 8; }
  // Whether halve_rows takes them.
  bool can_halve() const;
};

// One level row of `count` pixels of the same samples, from two rows of
// 2 x `count` pixels or more: each sample is reduced on its own, integers
// by `rounding`, floating point to the mean of the four; indices are
// picked (see PixelSamples::indices).
void halve_rows(const PixelSamples &kind, Rounding rounding,
                const std::uint8_t *upper, const std::uint8_t *lower,
                std::uint32_t count, std::uint8_t *out);
