// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#include "pyramid/engine.h"

#include "pyramid/tiff/tiff_format.h"
#include "util/numtext.h"

#include <filesystem>

// Helpers every engine shares for sizing levels: halving a size once per level, counting how many
// asked-for levels a size holds before a side reaches zero, wording that shortfall, counting
// halvings until an image fits one tile, and a name check that counts dangling links.
bool name_taken(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

ImageSize level_size(ImageSize size, int level) {
  for (int i = 0; i < level; ++i)
    size = {size.width / 2, size.height / 2};
  return size;
}

// For example, 3 x 5 with 3 asked: 1 x 2 counts as one level, then 0 x 1 stops, giving 1.
int levels_held(ImageSize size, int asked) {
  int held = 0;
  while (held < asked) {
    size = {size.width / 2, size.height / 2};
    if (size.width == 0 || size.height == 0)
      break;
    ++held;
  }
  return held;
}

std::string fewer_levels_note(const std::string &source, int held, int asked) {
  return source + ": holds " + int2str(held) + " of the " + int2str(asked) +
         " levels asked for; a level needs a source of at least 2 x 2 pixels";
}

// For example, 1000 x 300 with side 256 halves to 500 x 150, then to 250 x 75, giving 2.
int levels_to_fit_one_tile(std::uint32_t width, std::uint32_t height,
                           std::uint32_t side) {
  int levels = 0;
  while (width > side || height > side) {
    width /= 2;
    height /= 2;
    ++levels;
  }
  return levels;
}
