// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#pragma once

// Everything that differs between the platforms this tool runs on sits here,
// so a port touches this file alone.

#include <string>
#include <vector>

namespace platform {

// Separator between a folder and a file name in every path a run builds.
constexpr char path_separator = '/';

// Program and fixed arguments that delete one file; the file follows them.
// "-f" keeps a missing file from being an error; "--" keeps a name that
// begins with '-' from being read as an option.
inline std::vector<std::string> delete_program() { return {"rm", "-f", "--"}; }

// Program that shows a text file to the user.
inline std::string text_viewer() { return "xdg-open"; }

// A link to the running program's own file, which tells where it was
// installed however it was started.
inline std::string own_program_link() { return "/proc/self/exe"; }

// Where an installed program's data lies, seen from the folder of the
// program: bin/queldor reads share/queldor/. The install rules in
// CMakeLists.txt put the files there.
inline std::string installed_data_folder() { return "../share/queldor"; }

} // namespace platform
