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

} // namespace platform
