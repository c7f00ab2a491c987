// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// What the Help button shows, without the window: the help text found and
// read, or why there is none. The window shows it itself, so Help needs no
// desktop, terminal or viewer program.

#include <optional>
#include <string>

// The file name of the help text, looked up in the current working folder
// and then among the installed data.
extern const char *const help_file_name;

// Where Help looks: the folder the program was started in, then the data
// installed with the program.
struct HelpPlaces {
  std::string working_folder;
  // The program's own file; empty when it cannot be told.
  std::string program;

  // The places of the running program.
  static HelpPlaces of_this_program();

  // The installed help text's path, found from the program's folder; empty
  // when the program is not known.
  std::string installed_help_text() const;
};

// The help text to show: "help.txt" as it stands (relative to the working
// folder) when the working folder holds one, otherwise the installed one
// when it is there, otherwise nothing.
std::optional<std::string> find_help_text(const HelpPlaces &places);

// The help text as Help shows it: the file it came from and its text, or,
// when there is none to show, one line for the user that names where Help
// looked or the file and why it could not be read.
struct HelpText {
  std::string file;
  std::string text;
  std::optional<std::string> problem;
};

// Finds the help text and reads it whole. The file is a few kilobytes, so
// the window may read it as the button is pressed.
HelpText read_help_text(const HelpPlaces &places);

// The same for the running program.
HelpText read_help_text();
