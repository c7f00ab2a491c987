// app/window/: the window, the front end the desktop starts. This file is
// the part of its end message that needs no toolkit, so that it can be
// tested without a display.

#pragma once

#include "pyramid/driver/batch.h"
#include "pyramid/runner.h"

#include <cstdint>
#include <string>
#include <vector>

// What the end of a run tells that its report does not hold.
struct RunFacts {
  double seconds = 0;           // the time the run took
  std::uint64_t bytes_made = 0; // the pyramids made, all their files together
};

// The text the end of a run shows: how many pyramids were made, their size,
// the time taken and where they are; then every image not made and why, and
// the notes (describe).
std::string run_summary(const BatchReport &report, const RunFacts &facts);

// The sizes of the files, added up; a file that cannot be read counts 0.
std::uint64_t files_bytes(const std::vector<std::string> &files);

// The time for a person: "0.4 s", "12 s", "2 min 5 s", "1 h 2 min".
std::string duration_text(double seconds);

// The folder the file is in.
std::string folder_of(const std::string &file);

// What the end's list shows of each pyramid made, in order: its file name
// when all are in one folder (which the summary names), its path otherwise.
std::vector<std::string> made_list(const std::vector<std::string> &made);

// The opener showing the folder, made absolute, so that a folder whose name
// begins with '-' is not read as an option.
Command open_folder_command(const std::string &folder);

// What RUN says when no image is chosen.
extern const char *const nothing_chosen_message;
