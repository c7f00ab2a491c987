// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#pragma once

// The command-line front end: the same batch as the window's RUN, for
// scripts and machines without a display.

#include "app/cli/cli_options.h"
#include "pyramid/driver/batch.h"

#include <cstddef>
#include <string>
#include <vector>

// The whole program: 0 when every image was made, 1 when any was not (or
// the arguments named none at all), 2 for unusable arguments.
int run_cli(const std::vector<std::string> &arguments);

// The run the options make of the images: the engine, the form, the
// machine's share. The window's run is made by it too, so that the window
// and queldor-batch make the same file of the same settings.
BatchSettings batch_settings(const CliOptions &options,
                             std::vector<BatchImage> images);

// The closing lines of a run on standard error: how many images were up
// to date (with --update) and how many of the `taken` were not made. The
// exit status they mean: 0 when every image was made or up to date.
int closing_lines(std::size_t not_made, std::size_t up_to_date,
                  std::size_t taken);
