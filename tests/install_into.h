#pragma once

// An install of this build, as `cmake --install` makes it, for tests that
// check what an installed program finds. The target defines CMAKE_COMMAND
// and BUILD_DIR.

#include "tiff_fixtures.h"

#include <string>

inline fixture::Output install_into(const std::string &prefix) {
  return fixture::output_of(
      {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix});
}
