// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/help.h"

#include "pyramid/platform.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

// Finds and reads the text the Help button shows. of_this_program records the working folder and
// the program's own path. find_help_text tries help.txt in the working folder first, then in the
// installed data folder next to the program. read_help_text reads the chosen file whole, or sets a
// one-line problem when neither place has it or the read fails.
const char *const help_file_name = "help.txt";

namespace {

// The error is swallowed, so a path that cannot be examined counts as no file, and the search goes
// on to the next place.
bool is_file(const fs::path &path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string not_found_message(const HelpPlaces &places) {
  std::string message = std::string("Help: ") + help_file_name +
                        " is neither in the current folder, " +
                        places.working_folder;
  const std::string installed = places.installed_help_text();
  message += installed.empty() ? ", nor among the program's installed files."
                               : ", nor installed as " + installed + ".";
  return message;
}

// The whole file, or the reason it could not be read.
std::optional<std::string> read_whole(const fs::path &file, std::string &text) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream whole;
  if (in)
    whole << in.rdbuf();
  if (!in || in.bad())
    return std::string(std::strerror(errno));
  text = whole.str();
  return std::nullopt;
}

} // namespace

HelpPlaces HelpPlaces::of_this_program() {
  std::error_code error;
  HelpPlaces places;
  places.working_folder = fs::current_path(error).string();
  // When the link cannot be read, program is cleared. installed_help_text then gives an empty
  // path, and only the working folder is searched.
  places.program = fs::read_symlink(platform::own_program_link(), error);
  if (error)
    places.program.clear();
  return places;
}

std::string HelpPlaces::installed_help_text() const {
  if (program.empty())
    return "";
  // The path is normalised as text alone, without looking at the disk.
  return (fs::path(program).parent_path() / platform::installed_data_folder() /
          help_file_name)
      .lexically_normal()
      .string();
}

std::optional<std::string> find_help_text(const HelpPlaces &places) {
  if (is_file(fs::path(places.working_folder) / help_file_name))
    return std::string(help_file_name);
  const std::string installed = places.installed_help_text();
  if (!installed.empty() && is_file(installed))
    return installed;
  return std::nullopt;
}

HelpText read_help_text(const HelpPlaces &places) {
  HelpText help;
  const std::optional<std::string> file = find_help_text(places);
  if (!file) {
    help.problem = not_found_message(places);
    return help;
  }
  help.file = *file;
  // The working folder's help text is found by its bare name.
  const fs::path path = fs::path(places.working_folder) / *file;
  // When the file is the installed path and that path is absolute, the / join returns it
  // unchanged, since an absolute right-hand side replaces the working folder.
  if (const std::optional<std::string> cause = read_whole(path, help.text))
    help.problem = "Help: could not read " + *file + ": " + *cause + ".";
  return help;
}

HelpText read_help_text() {
  return read_help_text(HelpPlaces::of_this_program());
}
