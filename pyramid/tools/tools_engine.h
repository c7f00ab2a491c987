// pyramid/tools/: the traced engine: libtiff's tools, one command after
// another, with the level reducer between them.

#pragma once

// The pyramid made by libtiff's tools, one command after another, each
// written to the trace before it runs; the reduction between them is ours.

#include "pyramid/engine.h"
#include "pyramid/runner.h"
#include "pyramid/tools/reducer.h"

// The reduction of one level: reduce_level, or a stand-in.
using Reduce = std::function<ReduceResult(const std::string &working_copy,
                                          const std::string &raw_level_file)>;

class ToolsEngine : public PyramidEngine {
public:
  // `runner` runs every command; `check` is the test the assembled file
  // passes.
  ToolsEngine(CommandRunner &runner, Reduce reduce, PyramidCheck check)
      : runner_(runner), reduce_(std::move(reduce)), check_(std::move(check)) {}

  // The work files and the image's level images.
  std::vector<std::string> fixed_files(const ImageJob &job) const override;
  bool replaces_in_place() const override { return true; }
  EngineOutcome make(const ImageJob &job, EngineObserver &observer) override;

private:
  CommandRunner &runner_;
  Reduce reduce_;
  PyramidCheck check_;
};
