// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#include "pyramid/progress.h"

#include "pyramid/engine.h"

#include <algorithm>

namespace {

// The bytes of level `level`'s pixels: the source's own at level 0,
// 8-bit RGB below it.
std::uint64_t level_bytes(ImageSize source, std::uint32_t bytes_per_pixel,
                          int level) {
  const ImageSize size = level_size(source, level);
  return std::uint64_t(size.width) * size.height *
         (level == 0 ? bytes_per_pixel : 3);
}

} // namespace

// Each step counts the bytes it reads plus those it writes: strip_copy reads and rewrites the
// level above, so twice its bytes; reduce reads the level above and writes this one.
std::uint64_t work_bytes(WorkStep step, ImageSize source,
                         std::uint32_t bytes_per_pixel, int level, int levels) {
  const auto bytes = [&](int l) {
    return level_bytes(source, bytes_per_pixel, l);
  };
  switch (step) {
  case WorkStep::strip_copy:
    return 2 * bytes(level - 1);
  case WorkStep::reduce:
    return bytes(level - 1) + bytes(level);
  case WorkStep::wrap:
  case WorkStep::tile_level:
    return 2 * bytes(level);
  case WorkStep::mark:
    return 0;
  case WorkStep::tile_full_size:
    return 2 * bytes(0);
  // Every level from 0 to `levels` is read and written once more, so a full size of 1,000 bytes
  // and levels of 250 and 60 give 2 x 1,310 = 2,620.
  case WorkStep::assemble: {
    std::uint64_t all = 0;
    for (int l = 0; l <= levels; ++l)
      all += bytes(l);
    return 2 * all;
  }
  }
  return 0;
}

std::uint64_t image_work_bytes(ImageSize source, std::uint32_t bytes_per_pixel,
                               int levels) {
  // The steps are counted only for the levels the source can hold, and the assemble copies just
  // those.
  const int held = levels_held(source, levels);
  std::uint64_t total = 0;
  for (int level = 1; level <= held; ++level)
    for (WorkStep step : {WorkStep::strip_copy, WorkStep::reduce,
                          WorkStep::wrap, WorkStep::mark, WorkStep::tile_level})
      total += work_bytes(step, source, bytes_per_pixel, level, held);
  total +=
      work_bytes(WorkStep::tile_full_size, source, bytes_per_pixel, 0, held);
  total += work_bytes(WorkStep::assemble, source, bytes_per_pixel, 0, held);
  // A hundredth more, at least 1: a total of 5,000 gets 50, a total of 50 gets 1.
  return total + std::max<std::uint64_t>(1, total / 100);
}

std::string image_line(int index, std::size_t count, const std::string &name,
                       const std::string &detail) {
  return "image " + std::to_string(index) + " of " + std::to_string(count) +
         detail + ": " + name;
}
