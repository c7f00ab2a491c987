// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// Which engine the window's traced run gives an image to. The tools copy
// the full-size image as it is stored, make every level 8-bit RGB through
// libtiff's RGBA read, and carry only the tags tiffcp carries; an image
// they would make into a pyramid of mixed samples, or poorer than the
// direct engine would, or not at all, is better made directly.

#include "pyramid/tiff/tiff_file.h"

#include <cstdint>
#include <optional>
#include <string>

// Why the image, as probed, is made by the direct engine rather than the
// tools, with `levels` levels (none: as many as bring it inside one tile)
// and `available_memory` bytes of memory free: every reason, joined by
// "; "; none when the tools make it as well as the direct engine would.
std::optional<std::string>
why_not_the_tools(const ImageInfo &image, std::optional<int> levels,
                  std::optional<std::uint64_t> available_memory);
