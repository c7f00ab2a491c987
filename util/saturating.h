// util/: small helpers that know nothing of images.

#pragma once

// Sizes from a header, which can claim anything: a product or sum past 64
// bits is UINT64_MAX, simply "too large", never a small number that wrapped.

#include <cstdint>

namespace saturating {

inline std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

} // namespace saturating
