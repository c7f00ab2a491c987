// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#pragma once

// The command-line front end: the same batch as the window's RUN, for
// scripts and machines without a display.

#include "pyramid/engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The direct engine's form unless the options say otherwise: the levels
// keep the source's samples.
inline PyramidForm batch_form() {
  PyramidForm form;
  form.samples = LevelSamples::keep;
  return form;
}

struct CliOptions {
  // No value: as many levels as it takes for the smallest to fit one tile.
  std::optional<int> levels = 4;
  std::string prefix = "conv_";
  // The direct engine unless the tools are asked for.
  bool tools = false;
  // Images made at once; none: as many as the machine has cores.
  std::optional<int> jobs;
  // Whether the direct engine flushes each pyramid to disk (--no-sync).
  bool sync = true;
  // The direct engine's memory bound (--memory); none: what is available.
  std::optional<std::uint64_t> memory;
  // Where every pyramid goes (--output-dir); none: beside its image.
  std::optional<std::string> output_folder;
  // Folders given stand for the images of their sub-folders too.
  bool recursive = false;
  // What the direct engine makes (--compression, --quality, --lossless,
  // --tile-size, --samples, --rounding, --layout).
  PyramidForm form = batch_form();
  // Threads that decode and encode; none: as many as the machine has cores.
  std::optional<int> threads;
  // Files and folders, as given.
  std::vector<std::string> files;
  bool help = false;
  bool version = false;
};

struct CliParse {
  CliOptions options;
  // When set, the arguments are not usable, and this says why in one line.
  std::optional<std::string> usage_error;
};

CliParse parse_cli(const std::vector<std::string> &arguments);

extern const char *const cli_usage;

// The whole program: 0 when every image was made, 1 when any was not, 2 for
// unusable arguments.
int run_cli(const std::vector<std::string> &arguments);
