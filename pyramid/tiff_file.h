#pragma once

#include "pyramid/reducer.h"

#include <optional>
#include <string>

// The size of the first image in a TIFF file; none when it cannot be read.
std::optional<ImageSize> first_image_size(const std::string &path);
