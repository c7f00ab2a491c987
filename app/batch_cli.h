// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#pragma once

// The command-line front end: the same batch as the window's RUN, for
// scripts and machines without a display.

#include "pyramid/engine.h"
#include "pyramid/task_share.h"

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

  // What goes past one run of one process (see app/slurm_batch.h).
  // A pyramid already as this run would make it is left (--update).
  bool update = false;
  // A file listing more files and folders, one a line, "-" for standard
  // input (--files-from); NUL-separated with --null.
  std::optional<std::string> files_from;
  bool null_separated = false;
  // Only this task's share of the images (--task K/N).
  std::optional<TaskShare> task;
  // Submit the run to Slurm as an array job (--slurm, --tasks,
  // --sbatch-option, --run-dir, --no-wait).
  bool slurm = false;
  std::optional<int> slurm_tasks;
  std::vector<std::string> sbatch_options;
  // With --slurm, the run folder to make; with --task, the run folder
  // whose images and settings this task makes.
  std::optional<std::string> run_folder;
  bool wait = true;
  // The run folder whose tasks' reports are combined (--report).
  std::optional<std::string> report;
  // Every option given that says how pyramids are made, as --name=VALUE or
  // --name, in order: what each task of a scheduled run is given.
  std::vector<std::string> settings;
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

// The closing lines of a run on standard error: how many images were up
// to date (with --update) and how many of the `taken` were not made. The
// exit status they mean: 0 when every image was made or up to date.
int closing_lines(std::size_t not_made, std::size_t up_to_date,
                  std::size_t taken);
