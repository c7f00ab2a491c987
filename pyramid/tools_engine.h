#pragma once

// The pyramid made by libtiff's tools, one command after another, each
// written to the trace before it runs; the reduction between them is ours.

#include "pyramid/batch.h"
#include "pyramid/engine.h"

class ToolsEngine : public PyramidEngine {
public:
  ToolsEngine(CommandRunner &runner, const BatchTools &tools)
      : runner_(runner), tools_(tools) {}

  // The work files and the image's level images.
  std::vector<std::string> fixed_files(const ImageJob &job) const override;
  bool replaces_in_place() const override { return true; }
  EngineOutcome make(const ImageJob &job, BatchObserver &observer) override;

private:
  CommandRunner &runner_;
  const BatchTools &tools_;
};
