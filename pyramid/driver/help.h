// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// What the Help button does, without the window: find the help text and
// show it with the text viewer, or say why it could not be shown.

#include "pyramid/runner.h"

#include <optional>
#include <string>

// The file name of the help text, looked up in the current working folder
// and then among the installed data.
extern const char *const help_file_name;

// The text viewer showing the file, given as one argument whatever it holds.
Command help_command(const std::string &help_file = help_file_name);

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

// The help text to show: "help.txt" as it stands (relative, for the viewer
// started in the working folder) when the working folder holds one,
// otherwise the installed one when it is there, otherwise nothing.
std::optional<std::string> find_help_text(const HelpPlaces &places);

// Shows the help text with the text viewer, through the runner. Nothing
// when it was shown; otherwise one line for the user that names the file,
// the viewer and the cause.
std::optional<std::string> show_help(const HelpPlaces &places,
                                     CommandRunner &runner);

// The same with the viewer started directly, writing nothing to standard
// output; while it runs, the wait hands its time to `hook`, so a window
// can go on handling its events.
std::optional<std::string> show_help(const HelpPlaces &places, WaitHook &hook);

// The same for the running program.
std::optional<std::string> show_help(WaitHook &hook);
