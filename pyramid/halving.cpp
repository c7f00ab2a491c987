// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#include "pyramid/halving.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The nearest whole value to the mean of four samples, (a + b + c + d + 2)
// / 4 rounded down, without the sum's overflow: each sample is 4 q + r, so
// the quarters add up and the remainders, with the 2, carry at most one
// more. An arithmetic shift keeps this exact for signed samples too.
template <typename T> inline T nearest_of_four(T a, T b, T c, T d) {
  const T quarters = T(a >> 2) + T(b >> 2) + T(c >> 2) + T(d >> 2);
  const T rest = T((a & 3) + (b & 3) + (c & 3) + (d & 3) + 2);
  return T(quarters + T(rest >> 2));
}

template <typename T> inline T floor_of_four(T a, T b, T c, T d) {
  return T(T(a >> 2) + T(b >> 2) + T(c >> 2) + T(d >> 2));
}

inline std::uint8_t reduce8(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                            std::uint8_t d, Rounding rounding) {
  return rounding == Rounding::nearest ? nearest_of_four(a, b, c, d)
                                       : floor_of_four(a, b, c, d);
}

// A quarter of each byte of a raster word, rounded down. Shifting the whole
// word carries the low 2 bits of each byte into the top of the byte below;
// the mask clears them. Four such words add up without a carry between
// bytes, as each byte of the sum is at most 4 x 63 = 252.
inline std::uint32_t quarters(std::uint32_t word) {
  return (word >> 2) & 0x3F3F3F3Fu;
}

void halve_pixels(const std::uint32_t *upper, const std::uint32_t *lower,
                  std::uint32_t count, std::uint8_t *rgb) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = 2 * i;
    const std::uint32_t sum = quarters(upper[x]) + quarters(upper[x + 1]) +
                              quarters(lower[x]) + quarters(lower[x + 1]);
    rgb[0] = std::uint8_t(sum);       // red
    rgb[1] = std::uint8_t(sum >> 8);  // green
    rgb[2] = std::uint8_t(sum >> 16); // blue; the alpha byte is dropped
    rgb += 3;
  }
}

#if defined(__SSE2__)
// Four level pixels at a time: the same sums, with the vertical pairs added
// in vector lanes and the horizontal pairs after an even/odd split. Twice as
// fast as one pixel at a time, which matters next to libtiff's own reading.
// SSE2 means x86, so the RGB bytes are packed for a little-endian store.
std::uint32_t reduce_four_at_a_time(const std::uint32_t *upper,
                                    const std::uint32_t *lower,
                                    std::uint32_t count, std::uint8_t *rgb) {
  const __m128i mask = _mm_set1_epi32(0x3F3F3F3F);
  const auto quarters4 = [mask](const std::uint32_t *words) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(words));
    return _mm_and_si128(_mm_srli_epi32(w, 2), mask);
  };
  std::uint32_t i = 0;
  for (; i + 4 <= count; i += 4, rgb += 12) {
    const std::uint32_t x = 2 * i;
    const __m128 left = _mm_castsi128_ps(
        _mm_add_epi32(quarters4(upper + x), quarters4(lower + x)));
    const __m128 right = _mm_castsi128_ps(
        _mm_add_epi32(quarters4(upper + x + 4), quarters4(lower + x + 4)));
    const __m128i even =
        _mm_castps_si128(_mm_shuffle_ps(left, right, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd =
        _mm_castps_si128(_mm_shuffle_ps(left, right, _MM_SHUFFLE(3, 1, 3, 1)));
    std::uint32_t p[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_add_epi32(even, odd));
    const std::uint64_t first = std::uint64_t(p[0] & 0xFFFFFF) |
                                std::uint64_t(p[1] & 0xFFFFFF) << 24 |
                                std::uint64_t(p[2]) << 48;
    const std::uint32_t rest = (p[2] >> 16 & 0xFF) | (p[3] & 0xFFFFFF) << 8;
    std::memcpy(rgb, &first, 8);
    std::memcpy(rgb + 8, &rest, 4);
  }
  return i;
}
#endif

// The rules other than the mean, of the raster words' red, green and blue
// bytes taken out first.
void take_from_rgba(const std::uint32_t *upper, const std::uint32_t *lower,
                    std::uint32_t count, std::uint8_t *rgb, Reduction how) {
  thread_local std::vector<std::uint8_t> rows;
  const std::size_t row = 2 * std::size_t(count) * 3;
  rows.resize(2 * row);
  for (std::size_t x = 0; x < 2 * std::size_t(count); ++x)
    for (int c = 0; c < 3; ++c) {
      rows[3 * x + c] = std::uint8_t(upper[x] >> (8 * c));
      rows[row + 3 * x + c] = std::uint8_t(lower[x] >> (8 * c));
    }
  halve_rows({3, 8, 1}, how, rows.data(), rows.data() + row, count, rgb);
}

} // namespace

void halve_rgba_rows(const std::uint32_t *upper, const std::uint32_t *lower,
                     std::uint32_t count, std::uint8_t *rgb,
                     Reduction how) {
  if (how.rule != ReduceRule::mean) {
    take_from_rgba(upper, lower, count, rgb, how);
    return;
  }
  const Rounding rounding = how.rounding;
  if (rounding == Rounding::nearest) {
    for (std::uint32_t i = 0; i < count; ++i, rgb += 3) {
      const std::uint32_t x = 2 * i;
      for (int c = 0; c < 3; ++c) {
        const auto byte = [c](std::uint32_t word) {
          return std::uint8_t(word >> (8 * c));
        };
        rgb[c] = reduce8(byte(upper[x]), byte(upper[x + 1]), byte(lower[x]),
                         byte(lower[x + 1]), rounding);
      }
    }
    return;
  }
  std::uint32_t done = 0;
#if defined(__SSE2__)
  done = reduce_four_at_a_time(upper, lower, count, rgb);
#endif
  halve_pixels(upper + 2 * done, lower + 2 * done, count - done,
               rgb + 3 * std::size_t(done));
}

void halve_rgb_rows(const std::uint8_t *upper, const std::uint8_t *lower,
                    std::uint32_t count, std::uint8_t *rgb,
                    Reduction how) {
  if (how.rule != ReduceRule::mean || how.rounding == Rounding::nearest) {
    halve_rows({3, 8, 1}, how, upper, lower, count, rgb);
    return;
  }
  // One pixel at a time in a 64-bit word: its two columns are the word's
  // low six bytes, whose quarters add up without a carry between bytes (each
  // sum at most 4 x 63 = 252). The word reaches two bytes past the pixel's
  // columns, so the last pixel, whose row may end there, is done byte by
  // byte.
  // The word's low bytes are its first in memory on little-endian machines
  // only; elsewhere every pixel goes byte by byte.
  std::uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint64_t mask = 0x3F3F3F3F3F3F3F3Full;
  for (; i + 1 < count; ++i) {
    std::uint64_t up, down;
    std::memcpy(&up, upper + 6 * std::size_t(i), 8);
    std::memcpy(&down, lower + 6 * std::size_t(i), 8);
    const std::uint64_t vertical = ((up >> 2) & mask) + ((down >> 2) & mask);
    const std::uint64_t sum =
        (vertical & 0xFFFFFF) + (vertical >> 24 & 0xFFFFFF);
    rgb[3 * std::size_t(i)] = std::uint8_t(sum);
    rgb[3 * std::size_t(i) + 1] = std::uint8_t(sum >> 8);
    rgb[3 * std::size_t(i) + 2] = std::uint8_t(sum >> 16);
  }
#endif
  for (; i < count; ++i) {
    const std::size_t x = 6 * std::size_t(i);
    for (std::size_t c = 0; c < 3; ++c)
      rgb[3 * std::size_t(i) + c] =
          std::uint8_t(quarter(upper[x + c]) + quarter(upper[x + 3 + c]) +
                       quarter(lower[x + c]) + quarter(lower[x + 3 + c]));
  }
}

void halve_grey_rows(const std::uint8_t *upper, const std::uint8_t *lower,
                     std::uint32_t count, std::uint8_t *rgb,
                     Reduction how) {
  thread_local std::vector<std::uint8_t> grey;
  if (how.rule != ReduceRule::mean) {
    grey.resize(count);
    halve_rows({1, 8, 1}, how, upper, lower, count, grey.data());
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = 2 * i;
    const std::uint8_t v =
        how.rule != ReduceRule::mean
            ? grey[i]
            : reduce8(upper[x], upper[x + 1], lower[x], lower[x + 1],
                      how.rounding);
    rgb[3 * std::size_t(i)] = rgb[3 * std::size_t(i) + 1] =
        rgb[3 * std::size_t(i) + 2] = v;
  }
}

namespace {

// Each sample of `count` pixels of `samples` samples of type T made of its
// four by `of_four`. The rows may be of any alignment, so every sample is
// copied in and out.
template <typename T, typename OfFour>
void each_sample(std::uint16_t samples, const std::uint8_t *upper,
                 const std::uint8_t *lower, std::uint32_t count,
                 std::uint8_t *out, OfFour of_four) {
  const std::size_t pixel = sizeof(T) * samples;
  const auto at = [](const std::uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t left = 2 * std::size_t(i) * pixel;
    for (std::uint16_t s = 0; s < samples; ++s) {
      const std::size_t x = left + s * sizeof(T);
      const T v = of_four(at(upper + x), at(upper + x + pixel), at(lower + x),
                          at(lower + x + pixel));
      std::memcpy(out + std::size_t(i) * pixel + s * sizeof(T), &v, sizeof v);
    }
  }
}

// The mean of each sample.
template <typename T>
void halve_typed(std::uint16_t samples, Rounding rounding,
                 const std::uint8_t *upper, const std::uint8_t *lower,
                 std::uint32_t count, std::uint8_t *out) {
  each_sample<T>(samples, upper, lower, count, out,
                 [rounding](T a, T b, T c, T d) {
                   if constexpr (std::is_floating_point_v<T>)
                     // float: exact in double; double: a quarter each, so a
                     // sum of large values does not pass the largest double.
                     return std::is_same_v<T, float>
                                ? T((double(a) + double(b) + double(c) +
                                     double(d)) /
                                    4)
                                : T(a / 4 + b / 4 + c / 4 + d / 4);
                   else
                     return rounding == Rounding::nearest
                                ? nearest_of_four(a, b, c, d)
                                : floor_of_four(a, b, c, d);
                 });
}

// Which of the four pixels of a block (0 the upper left, 1 the upper
// right, 2 and 3 below them) `nearest` or `mode` takes whole; `same(i, j)`
// says whether two of them are the same pixel. The first of the most
// frequent, so a tie goes to the upper left, which is always among the
// tied.
template <typename Same> int pixel_taken(ReduceRule rule, Same same) {
  if (rule == ReduceRule::nearest)
    return 0;
  int taken = 0, most = 0;
  for (int i = 0; i < 4; ++i) {
    int n = 0;
    for (int j = 0; j < 4; ++j)
      n += same(i, j) ? 1 : 0;
    if (n > most) {
      taken = i;
      most = n;
    }
  }
  return taken;
}

// The sample `min`, `max` or `median` takes of four: always one of them,
// floating point NaN too, as each is chosen by comparisons alone. The
// median is the lower of the two middle values: the second least, the
// lesser of the greater of the two pairs' least and the lesser of their
// greatest.
template <typename T> T sample_taken(ReduceRule rule, T a, T b, T c, T d) {
  const auto less = [](T x, T y) { return y < x ? y : x; };
  const auto more = [](T x, T y) { return x < y ? y : x; };
  switch (rule) {
  case ReduceRule::min:
    return less(less(a, b), less(c, d));
  case ReduceRule::max:
    return more(more(a, b), more(c, d));
  default:
    return less(more(less(a, b), less(c, d)), less(more(a, b), more(c, d)));
  }
}

// Whole pixels of whole bytes, by nearest or mode.
void take_pixels(std::size_t pixel, ReduceRule rule, const std::uint8_t *upper,
                 const std::uint8_t *lower, std::uint32_t count,
                 std::uint8_t *out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t left = 2 * std::size_t(i) * pixel;
    const std::uint8_t *four[4] = {upper + left, upper + left + pixel,
                                   lower + left, lower + left + pixel};
    const int t = pixel_taken(rule, [&](int a, int b) {
      return std::memcmp(four[a], four[b], pixel) == 0;
    });
    std::memcpy(out + std::size_t(i) * pixel, four[t], pixel);
  }
}

// Sample `index` of a row of packed samples of `bits` bits (1, 2 or 4, so
// none crosses a byte), and the same to set in a row.
unsigned packed_at(const std::uint8_t *row, std::uint64_t index,
                   unsigned bits) {
  const std::uint64_t bit = index * bits;
  const unsigned shift = 8 - bits - unsigned(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

void put_packed(std::uint8_t *row, std::uint64_t index, unsigned bits,
                unsigned value) {
  const std::uint64_t bit = index * bits;
  const unsigned shift = 8 - bits - unsigned(bit % 8);
  row[bit / 8] = std::uint8_t(row[bit / 8] | value << shift);
}

// Packed samples by any rule but the mean; the bits past the last pixel
// of the row are zero.
void take_packed(const PixelSamples &kind, ReduceRule rule,
                 const std::uint8_t *upper, const std::uint8_t *lower,
                 std::uint32_t count, std::uint8_t *out) {
  const unsigned n = kind.samples, bits = kind.bits;
  std::memset(out, 0, kind.row_bytes(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t *rows[4] = {upper, upper, lower, lower};
    const std::uint64_t at[4] = {2 * std::uint64_t(i), 2 * std::uint64_t(i) + 1,
                                 2 * std::uint64_t(i), 2 * std::uint64_t(i) + 1};
    const auto sample = [&](int p, unsigned s) {
      return packed_at(rows[p], at[p] * n + s, bits);
    };
    const bool whole = rule == ReduceRule::nearest || rule == ReduceRule::mode;
    const int t = whole ? pixel_taken(rule,
                                      [&](int a, int b) {
                                        for (unsigned s = 0; s < n; ++s)
                                          if (sample(a, s) != sample(b, s))
                                            return false;
                                        return true;
                                      })
                        : 0;
    for (unsigned s = 0; s < n; ++s)
      put_packed(out, std::uint64_t(i) * n + s, bits,
                 whole ? sample(t, s)
                       : sample_taken(rule, sample(0, s), sample(1, s),
                                      sample(2, s), sample(3, s)));
  }
}

// Calls `f` with a value of the C++ type of the samples (whole bytes).
template <typename F> void by_sample_type(const PixelSamples &kind, F f) {
  if (kind.format == 3) {
    if (kind.bits == 32)
      f(float{});
    else
      f(double{});
    return;
  }
  const bool sign = kind.format == 2;
  switch (kind.bits) {
  case 8:
    return sign ? f(std::int8_t{}) : f(std::uint8_t{});
  case 16:
    return sign ? f(std::int16_t{}) : f(std::uint16_t{});
  case 32:
    return sign ? f(std::int32_t{}) : f(std::uint32_t{});
  default:
    return sign ? f(std::int64_t{}) : f(std::uint64_t{});
  }
}

bool packed_bits(std::uint16_t bits) {
  return bits == 1 || bits == 2 || bits == 4;
}

} // namespace

bool PixelSamples::can_halve(ReduceRule rule) const {
  if (samples == 0)
    return false;
  if (packed_bits(bits))
    return rule != ReduceRule::mean && format == 1 && (!indices || samples == 1);
  if (indices)
    return samples == 1 && format == 1 && (bits == 8 || bits == 16);
  if (format == 3)
    return bits == 32 || bits == 64;
  return (format == 1 || format == 2) &&
         (bits == 8 || bits == 16 || bits == 32 || bits == 64);
}

void halve_rows(const PixelSamples &kind, Reduction how,
                const std::uint8_t *upper, const std::uint8_t *lower,
                std::uint32_t count, std::uint8_t *out) {
  const ReduceRule rule =
      kind.indices && how.rule == ReduceRule::mean ? ReduceRule::nearest : how.rule;
  if (packed_bits(kind.bits))
    return take_packed(kind, rule, upper, lower, count, out);
  if (rule == ReduceRule::nearest || rule == ReduceRule::mode)
    return take_pixels(kind.pixel_bytes(), rule, upper, lower, count, out);
  by_sample_type(kind, [&](auto zero) {
    using T = decltype(zero);
    if (rule == ReduceRule::mean)
      halve_typed<T>(kind.samples, how.rounding, upper, lower, count, out);
    else
      each_sample<T>(kind.samples, upper, lower, count, out,
                     [rule](T a, T b, T c, T d) {
                       return sample_taken(rule, a, b, c, d);
                     });
  });
}
