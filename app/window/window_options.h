// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

// The settings of the window's runs, free of FLTK: what the options
// dialog offers, read from queldor-batch's own table of options, checked
// and taken by its parse, and made into a run by its batch_settings, so
// that RUN makes the file queldor-batch makes of the same settings.

#include "app/cli/cli_options.h"
#include "pyramid/driver/batch.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The options of queldor-batch's table that the options dialog offers, in
// the table's order: which engine makes the pyramids, their form, where
// they go and which are made again.
const std::vector<const OptionSpec *> &dialog_options();

// The value of each option the dialog offers, and of the main window's
// Levels and Prefix fields, as queldor-batch is given them.
struct WindowSettings {
  // A valued option's text by its long name; one at its default (or an
  // empty folder) is left off the command line, and an option not held is
  // at its default.
  std::map<std::string, std::string> values;
  // The switches that are on, by their long names.
  std::set<std::string> on;
};

// The settings of a window no one has changed: the traced run of the tools
// with four levels, as the window has always made; the rest at
// queldor-batch's defaults.
WindowSettings window_start_settings();

// The option's text in the settings; its default when it is not held
// there (empty for a folder).
std::string value_of(const WindowSettings &settings, const OptionSpec &option);

// Whether the settings' engine takes the option: one of the direct
// engine's alone is passed over while the tools are chosen.
bool option_taken(const WindowSettings &settings, const OptionSpec &option);

// The settings as queldor-batch's options, in the table's order:
// "--engine=tools", "--levels=4", "--update"; those at their defaults, or
// not taken by the engine, are left off.
std::vector<std::string> option_arguments(const WindowSettings &settings);

// The paths of the images of one folder, as queldor-batch is given them.
std::vector<std::string> image_paths(const std::string &folder,
                                     const std::vector<std::string> &names);

// The queldor-batch command of the settings and the images, each argument
// quoted as a POSIX shell reads it back, as one line to paste into one.
std::string batch_command_line(const WindowSettings &settings,
                               const std::vector<std::string> &images);

// The settings read as queldor-batch reads its arguments: each value
// checked by the table's check and put into the options by its take. The
// images play no part; a usage error says why the settings cannot be used.
CliParse parse_settings(const WindowSettings &settings);

// The Levels field's text as the value of --levels: blank is auto, and a
// count is its number; none for anything else.
std::optional<std::string> levels_of_field(const std::string &text);
// The Levels field's text for a value of --levels: auto leaves it blank.
std::string field_of_levels(const std::string &value);

// What RUN makes of images of one folder: the run queldor-batch makes of
// the same settings and images, with the window's own ways besides (one
// image at a time, the tools where they make as good a pyramid, each earlier pyramid
// named, messages headed "queldor"); or why the settings cannot be used.
struct WindowRun {
  BatchSettings settings;
  std::optional<std::string> problem;
};
WindowRun window_run(const WindowSettings &settings, const std::string &folder,
                     const std::vector<std::string> &names);

// The pyramid RUN would make of the named image of the folder with the
// settings, when it is there; none when it is not, or when the settings
// cannot be used.
std::optional<std::string> existing_pyramid(const WindowSettings &settings,
                                            const std::string &folder,
                                            const std::string &name);

// The form of the pyramids the settings make, in one short line:
// "tools: none, 256 px, rgb8, pages, floor" (the side of the tiles
// in pixels).
std::string form_line(const WindowSettings &settings);
