#pragma once

// The pyramid made in-process in one pass over the source: every level is
// made while the full-size image is read, and the file is laid out before
// the first pixel, so each piece is written straight to its place.

#include "pyramid/engine.h"

#include <functional>

class DirectEngine : public PyramidEngine {
public:
  using Check = std::function<std::optional<std::string>(
      const std::string &pyramid, ImageSize first, int levels)>;

  // `check` is the test every finished file passes before it takes the
  // pyramid's name.
  explicit DirectEngine(Check check) : check_(std::move(check)) {}

  // None: the engine writes a temporary file of a unique name only.
  std::vector<std::string> fixed_files(const ImageJob &) const override {
    return {};
  }
  // No: the finished file is renamed over the pyramid's name.
  bool replaces_in_place() const override { return false; }
  EngineOutcome make(const ImageJob &job, BatchObserver &observer) override;

private:
  Check check_;
};

// How the direct engine reads the source for level 1. `automatic` takes
// the samples of directory 0 where libtiff's RGBA read would only repack
// them (8-bit RGB and grey); `rgba` always uses the RGBA read, which the
// tests compare the other against.
enum class LevelOneRead { automatic, rgba };

// Makes the pyramid of `job` at `output` directly (no temporary name, no
// check); what DirectEngine::make does inside. The error names the file, the
// step and the cause.
EngineOutcome write_direct_pyramid(const ImageJob &job,
                                   const std::string &output,
                                   BatchObserver &observer,
                                   LevelOneRead read = LevelOneRead::automatic);
