// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/help.h"

#include "pyramid/platform.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

const char *const help_file_name = "help.txt";

Command help_command(const std::string &help_file) {
  return {platform::text_viewer(), help_file};
}

namespace {

bool is_file(const fs::path &path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Starts the command without writing its trace: Help is no part of a run.
class QuietRunner : public CommandRunner {
public:
  explicit QuietRunner(WaitHook &hook) : hook_(hook) {}
  RunOutcome run(const Command &command) override {
    return run_command(command, hook_);
  }

private:
  WaitHook &hook_;
};

} // namespace

HelpPlaces HelpPlaces::of_this_program() {
  std::error_code error;
  HelpPlaces places;
  places.working_folder = fs::current_path(error).string();
  places.program = fs::read_symlink(platform::own_program_link(), error);
  if (error)
    places.program.clear();
  return places;
}

std::string HelpPlaces::installed_help_text() const {
  if (program.empty())
    return "";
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

std::optional<std::string> show_help(const HelpPlaces &places,
                                     CommandRunner &runner) {
  const std::optional<std::string> file = find_help_text(places);
  if (!file) {
    std::string message = std::string("Help: ") + help_file_name +
                          " is neither in the current folder, " +
                          places.working_folder;
    const std::string installed = places.installed_help_text();
    message += installed.empty() ? ", nor among the program's installed files."
                                 : ", nor installed as " + installed + ".";
    return message;
  }
  const Command command = help_command(*file);
  const RunOutcome outcome = runner.run(command);
  if (outcome.succeeded())
    return std::nullopt;
  return "Help: " + command.front() + " could not show " + *file + ": " +
         outcome.describe() + ".";
}

std::optional<std::string> show_help(const HelpPlaces &places,
                                     WaitHook &hook) {
  QuietRunner runner(hook);
  return show_help(places, runner);
}

std::optional<std::string> show_help(WaitHook &hook) {
  return show_help(HelpPlaces::of_this_program(), hook);
}
