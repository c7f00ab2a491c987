// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The pyramid made in-process in one pass over the source:
// every level is made while the full-size image is read, and the file is
// laid out before the first pixel, so each piece is written straight to its
// place.

#include "pyramid/direct/level_one.h"
#include "pyramid/direct/temporary_file.h"
#include "pyramid/engine.h"

#include <functional>

// What the direct engine makes, and with how many threads.
struct DirectOptions {
  PyramidForm form;
  // Threads that decode the source and encode compressed tiles; the file
  // is the same whatever this says.
  int threads = 1;
};

class DirectEngine : public PyramidEngine {
public:
  // `check` is the test every finished file passes before it takes the
  // pyramid's name; `calls` flush it and rename it.
  explicit DirectEngine(PyramidCheck check, direct::FileCalls calls = {},
                        DirectOptions options = {})
      : check_(std::move(check)), calls_(std::move(calls)),
        options_(options) {}

  // None: the engine writes hidden files of unique names only (the
  // pyramid's, and for compressed tiles in the chain a work file).
  std::vector<std::string> fixed_files(const ImageJob &) const override {
    return {};
  }
  // No: the finished file is renamed over the pyramid's name.
  bool replaces_in_place() const override { return false; }
  EngineOutcome make(const ImageJob &job, EngineObserver &observer) override;

private:
  EngineOutcome make_in_hidden_file(const ImageJob &job,
                                    const std::string &name,
                                    EngineObserver &observer) const;

  PyramidCheck check_;
  direct::FileCalls calls_;
  DirectOptions options_;
};

using direct::LevelOneRead;

// Makes the pyramid of `job` at `output` directly (no temporary name, no
// check); what DirectEngine::make does inside. The error names the file, the
// step and the cause.
EngineOutcome write_direct_pyramid(const ImageJob &job,
                                   const std::string &output,
                                   EngineObserver &observer,
                                   LevelOneRead read = LevelOneRead::automatic,
                                   const DirectOptions &options = {});
