// app/slurm/: queldor-batch's Slurm front end: submitting a run, its
// run folder, the tasks' reports.

#pragma once

// queldor-batch --slurm: one run spread over a Slurm array job. The images
// and settings go into a run folder; each array task runs this same program
// with --task K/N on that folder and writes its report there; the reports
// are combined into one, as a run on one machine would give it. The program
// and the images must be on a file system every node sees.

#include "app/cli/batch_cli.h"
#include "pyramid/driver/batch.h"

#include <optional>
#include <string>
#include <vector>

namespace slurm {

// Why a run cannot be submitted from here (no sbatch on PATH); none when
// it can.
std::optional<std::string> unavailable();

// Submits the settings' images as one array job with the options'
// settings, the images dealt to its tasks once, here, the earlier pyramids
// among them left out (told of here, never dealt), and, unless told not
// to wait, waits for its tasks (showing on a terminal how many are done; a
// stop signal cancels the job) and prints their combined report. The exit
// status: as a run on one machine, 1 when the job could not be submitted,
// 2 when the run folder cannot be used.
int submit(const CliOptions &options, const BatchSettings &settings,
           const std::vector<std::string> &list_problems);

// Prints the combined report of a run folder's tasks so far, saying which
// tasks still run; the exit status as a run on one machine, 2 when the
// folder holds no run.
int report(const std::string &run_folder);

// Default number of tasks for a run of this many images: one per 4 images,
// at most 64.
int default_tasks(std::size_t images);

} // namespace slurm
