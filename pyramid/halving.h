// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

// The 2 x 2 reduction that makes every level from the one above it. By
// default each channel of a level pixel is the sum of its four samples, each
// divided by 4 and rounded down (so 255 becomes 252); the other rules of
// ReduceRule take one of the four values instead. Both the reducer of the tools
// run and the direct engine call these, so the two make the same bytes.

#include "pyramid/tiff/tiff_format.h"

#include <cstddef>
#include <cstdint>

// The rule a level is made by, and for the mean of integers its rounding.
// Made from a Rounding alone, it is the mean.
struct Reduction {
  ReduceRule rule = ReduceRule::mean;
  Rounding rounding = Rounding::floor;

  Reduction() = default;
  Reduction(Rounding r) : rounding(r) {}
  Reduction(ReduceRule rule_, Rounding r) : rule(rule_), rounding(r) {}
};

// A quarter of each byte, rounded down.
inline std::uint8_t quarter(std::uint8_t sample) { return sample >> 2; }

// One level row of `count` pixels as 8-bit RGB, from two rows of libtiff
// RGBA raster words (red in the low byte): `upper` is the image row above
// `lower`. The alpha byte is dropped (and the other rules than the mean
// compare red, green and blue).
void halve_rgba_rows(const std::uint32_t *upper, const std::uint32_t *lower,
                     std::uint32_t count, std::uint8_t *rgb,
                     Reduction how = {});

// The same from two rows of 8-bit RGB pixels.
void halve_rgb_rows(const std::uint8_t *upper, const std::uint8_t *lower,
                    std::uint32_t count, std::uint8_t *rgb,
                    Reduction how = {});

// The same from two rows of 8-bit grey samples: each level pixel is the
// grey value in all three channels, as libtiff's RGBA read gives it.
void halve_grey_rows(const std::uint8_t *upper, const std::uint8_t *lower,
                     std::uint32_t count, std::uint8_t *rgb,
                     Reduction how = {});

// Samples of a pixel stored together: unsigned or signed integers of 8,
// 16, 32 or 64 bits, or floating point of 32 or 64, in the machine's byte
// order; or, for the rules that take one of the four values, unsigned
// integers of 1, 2 or 4 bits packed most significant bit first, each row
// beginning on a byte.
struct PixelSamples {
  std::uint16_t samples = 3;
  std::uint16_t bits = 8;
  std::uint16_t format = 1; // SAMPLEFORMAT_UINT, _INT or _IEEEFP
  // Palette indices, unsigned: a mean of indices is no colour of the
  // palette, so the mean takes the upper left of its four, as `nearest`
  // does; the other rules take their own pick of the indices.
  bool indices = false;

  // Of whole bytes only.
  std::size_t pixel_bytes() const { return std::size_t(samples) * bits / 8; }
  // Bytes of a row of `width` pixels, packed samples too.
  std::size_t row_bytes(std::uint64_t width) const {
    return std::size_t((width * samples * bits + 7) / 8);
  }
  // Whether halve_rows takes them by `rule`.
  bool can_halve(ReduceRule rule = ReduceRule::mean) const;
};

// One level row of `count` pixels of the same samples, from two rows of
// 2 x `count` pixels or more: by the mean, each sample is reduced on its
// own, integers by the rounding, floating point to the mean of the four,
// indices picked (see PixelSamples::indices); by nearest and mode each
// pixel is taken whole, all its samples compared together; by min, max and
// median each sample is taken on its own, the median the lower of the two
// middle values.
void halve_rows(const PixelSamples &kind, Reduction how,
                const std::uint8_t *upper, const std::uint8_t *lower,
                std::uint32_t count, std::uint8_t *out);
