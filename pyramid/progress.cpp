#include "pyramid/progress.h"

#include <algorithm>
#include <cmath>

namespace {

ImageSize halved(ImageSize size, int times) {
  for (int i = 0; i < times; ++i)
    size = {size.width / 2, size.height / 2};
  return size;
}

// The bytes of level `level`'s pixels: the source's own at level 0,
// 8-bit RGB below it.
std::uint64_t level_bytes(ImageSize source, std::uint32_t bytes_per_pixel,
                          int level) {
  const ImageSize size = halved(source, level);
  return std::uint64_t(size.width) * size.height *
         (level == 0 ? bytes_per_pixel : 3);
}

// The levels an image holds of those asked for.
int levels_held(ImageSize source, int levels) {
  int held = 0;
  while (held < levels && source.width >= 2 && source.height >= 2) {
    source = halved(source, 1);
    ++held;
  }
  return held;
}

} // namespace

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
  const int held = levels_held(source, levels);
  std::uint64_t total = 0;
  for (int level = 1; level <= held; ++level)
    for (WorkStep step : {WorkStep::strip_copy, WorkStep::reduce,
                          WorkStep::wrap, WorkStep::mark, WorkStep::tile_level})
      total += work_bytes(step, source, bytes_per_pixel, level, held);
  total +=
      work_bytes(WorkStep::tile_full_size, source, bytes_per_pixel, 0, held);
  total += work_bytes(WorkStep::assemble, source, bytes_per_pixel, 0, held);
  return total + std::max<std::uint64_t>(1, total / 100);
}

float run_fraction(int image, int images, std::uint64_t done,
                   std::uint64_t total) {
  if (images <= 0)
    return 0;
  const double within =
      total == 0 ? 0 : double(std::min(done, total)) / double(total);
  const float value =
      static_cast<float>((image - 1 + std::min(within, 1.0)) / images);
  // Rounding to float must not reach the value of the image finished.
  const float finished = finished_fraction(image, images);
  return value < finished ? value : std::nextafter(finished, 0.0f);
}

float finished_fraction(int finished, int images) {
  return images <= 0 ? 0 : static_cast<float>(double(finished) / images);
}
