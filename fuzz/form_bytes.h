// How the direct engine's fuzz input chooses the pyramid it asks for: its
// last three bytes, after the TIFF (libtiff reads nothing past the
// structures the header points at, so they change nothing of the image).
// make_seeds writes them, so that every seed asks for a form of its own;
// direct_fuzz reads them. Plain C++: make_seeds is built without the
// library.
//
//   last byte         the level count: odd, what `--levels auto` gives;
//                     even, 1 to 3
//   the one before    compression (none, lzw, deflate, zstd, jpeg, webp),
//                     tile side (256, 16, 32, 64), then a number R from 0
//                     to 10: lossless WebP when odd, threads 1 + R / 2 % 4,
//                     quality 5 + 9 R
//   the one before    levels' samples (rgb8, keep), rounding (floor,
//                     nearest), layout (pages, subifd, both), the
//                     reduction (mean, nearest, mode, min, max, median),
//                     the planes (first, all; all only with SubIFDs)
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_form {

inline constexpr int compressions = 6; // in the order of Compression
inline constexpr std::uint32_t sides[] = {256, 16, 32, 64};
inline constexpr int layouts = 3; // in the order of LevelLayout
inline constexpr int reductions = 6; // in the order of ReduceRule

// Each choice as a small number.
struct Choice {
  int compression = 0;       // 0 to 5
  int side = 0;              // index into sides
  bool lossless = false;
  int threads = 1;           // 1 to 4
  int quality = 5;           // 5 to 95, as the threads and lossless give
  bool keep_samples = false; // else rgb8
  bool nearest = false;      // else floor
  int layout = 0;            // 0 to 2
  int reduce = 0;            // 0 to 5
  bool all_planes = false;   // else the first
  bool auto_levels = false;
  int levels = 1; // 1 to 3, unless auto_levels
};

inline Choice decode(const std::uint8_t *data, std::size_t size) {
  const std::uint8_t last = size > 0 ? data[size - 1] : 0;
  const std::uint8_t b = size > 1 ? data[size - 2] : 0;
  const std::uint8_t c = size > 2 ? data[size - 3] : 0;
  Choice choice;
  choice.auto_levels = (last & 1) != 0;
  choice.levels = 1 + (last >> 1) % 3;
  choice.compression = b % compressions;
  choice.side = (b / compressions) % 4;
  const int rest = b / (compressions * 4); // 0 to 10
  choice.lossless = rest % 2 == 1;
  choice.threads = 1 + (rest / 2) % 4;
  choice.quality = 5 + 9 * rest;
  choice.keep_samples = c % 2 == 1;
  choice.nearest = (c / 2) % 2 == 1;
  choice.layout = (c / 4) % layouts;
  choice.reduce = (c / (4 * layouts)) % reductions;
  choice.all_planes = (c / (4 * layouts * reductions)) % 2 == 1;
  return choice;
}

// The three bytes, in file order, that decode() reads as `choice` (its
// quality aside, which follows from the threads and lossless).
inline void encode(const Choice &choice, std::uint8_t out[3]) {
  const int rest = (choice.lossless ? 1 : 0) + 2 * ((choice.threads - 1) % 4);
  out[0] = std::uint8_t((choice.keep_samples ? 1 : 0) +
                        2 * (choice.nearest ? 1 : 0) + 4 * choice.layout +
                        4 * layouts * choice.reduce +
                        4 * layouts * reductions * (choice.all_planes ? 1 : 0));
  out[1] = std::uint8_t(choice.compression + compressions * choice.side +
                        compressions * 4 * rest);
  out[2] = std::uint8_t(choice.auto_levels ? 1 : 2 * (choice.levels - 1));
}

} // namespace fuzz_form
