/*
 * Turns command-line arguments into one batch run. parse_cli reads the options and files into a
 * CliParse. run_cli then reports a usage error, help or version, or builds one BatchImage per file
 * and hands them to run_batch with an observer. Stop signals are installed before the run, the
 * observers poll them to end it early, and the exit status follows the report: stopped, any
 * problems, or every pyramid made.
 */
#include "pyramid/batch_cli.h"

#include "pyramid/batch.h"
#include "pyramid/commands.h"
#include "pyramid/stop_signals.h"
#include "pyramid/tiff_file.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

const char *const cli_usage =
    "usage: queldor-batch [--levels N|auto] [--prefix TEXT] [--] FILE...\n"
    "Makes one tiled pyramid TIFF of each FILE, in the FILE's own folder,\n"
    "named TEXT followed by the FILE's name.\n"
    "\n"
    "  -l, --levels N|auto  reduced levels to build (default 4); auto builds\n"
    "                       them until the smallest fits one 256 x 256 tile\n"
    "  -p, --prefix TEXT    prefix of the pyramid files' names (default "
    "conv_)\n"
    "  -h, --help           show this text\n"
    "      --version        show the version\n"
    "  --                   end of options: what follows are files\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stops the run: the running tool gets the\n"
    "signal, the unfinished image's files are removed, pyramids made stay.\n"
    "\n"
    "Exit status: 0 when every pyramid was made, 1 when any was not,\n"
    "2 for unusable arguments, 128 + the signal's number (130, 143, 129)\n"
    "when the run was stopped.\n";

namespace {

std::optional<int> parse_level_text(const std::string &text) {
  // At most nine digits keeps std::stoi within an int, and digits only rule out signs and spaces;
  // "0" passes.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

// Ends the run once a stop signal has been caught.
class StopOnSignal : public BatchObserver {
public:
  bool stop_requested() override { return stop_signals::first() != 0; }
};

// Reports progress on one line that rewrites itself, for a person watching
// a terminal. The cursor is left at the line's start, so whatever is written
// next (the trace, a tool's message) writes over it.
class TerminalProgress : public StopOnSignal {
public:
  explicit TerminalProgress(const BatchSettings &settings)
      : settings_(settings) {}
  // The cursor sits at the line's start, so erasing to the line's end clears the last progress
  // line; nothing is erased if no line was ever shown.
  ~TerminalProgress() override {
    if (shown_)
      std::cerr << "\033[K" << std::flush;
  }

  // `index` counts from 1, as show() reads images[image_ - 1]; level 0 is shown until the first
  // level starts.
  void image_starting(int index) override {
    image_ = index;
    level_ = 0;
    show();
  }
  void level_starting() override {
    ++level_;
    show();
  }

private:
  void show() {
    const BatchImage &image = settings_.images[image_ - 1];
    std::cerr << "\033[Kimage " << image_ << " of " << settings_.images.size()
              << ", level " << level_ << " of " << image.levels << ": "
              << image.name << '\r' << std::flush;
    shown_ = true;
  }

  const BatchSettings &settings_;
  int image_ = 0;
  int level_ = 0;
  bool shown_ = false;
};

// An explicit count is used for every file; only auto probes each image. For example, 1000 x 600
// with a tile side of 256 halves to 500 x 300 and then 250 x 150, giving 2 levels.
BatchImage image_for(const std::string &file, std::optional<int> levels) {
  const fs::path path = fs::absolute(file);
  BatchImage image{path.parent_path().string(), path.filename().string(),
                   levels.value_or(0)};
  if (!levels) {
    // An image whose size cannot be read gets one level, so that the run
    // tries it and reports why it cannot be made.
    const ImageProbe probe = probe_image(path.string());
    image.levels = probe.info ? levels_to_fit_one_tile(probe.info->size.width,
                                                       probe.info->size.height)
                              : 1;
  }
  return image;
}

} // namespace

CliParse parse_cli(const std::vector<std::string> &arguments) {
  CliParse parse;
  CliOptions &options = parse.options;
  bool files_only = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    // A lone "-", an empty argument and everything after "--" count as files.
    if (files_only || argument == "-" || argument.empty() ||
        argument[0] != '-') {
      options.files.push_back(argument);
      continue;
    }
    if (argument == "--") {
      files_only = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      continue;
    }
    if (argument == "--version") {
      options.version = true;
      continue;
    }
    // The options that take a value, as "--name value", "--name=value" or
    // "-x value".
    std::string name = argument;
    std::optional<std::string> value;
    // Only long options split at '=', so "-l=3" is reported as an unknown option, and "--prefix="
    // sets an empty prefix.
    if (const auto equals = argument.find('=');
        argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const bool is_levels = name == "-l" || name == "--levels";
    const bool is_prefix = name == "-p" || name == "--prefix";
    if (!is_levels && !is_prefix) {
      parse.usage_error = "unknown option '" + argument + "'";
      return parse;
    }
    if (!value) {
      if (i + 1 == arguments.size()) {
        parse.usage_error = "option '" + argument + "' needs a value";
        return parse;
      }
      // The next argument is taken as the value even if it starts with '-', so "--prefix -x" sets
      // the prefix "-x".
      value = arguments[++i];
    }
    if (is_prefix) {
      options.prefix = *value;
    } else if (*value == "auto") {
      // An empty optional means auto. A later --levels overrides an earlier one, because each
      // option overwrites the last.
      options.levels.reset();
    } else if (const auto levels = parse_level_text(*value)) {
      options.levels = levels;
    } else {
      parse.usage_error = "the level count must be a whole number or auto, "
                          "not '" +
                          *value + "'";
      return parse;
    }
  }
  // Help and version need no files. run_cli checks usage errors before help, so an unknown option
  // still exits with 2 even alongside --help.
  if (options.files.empty() && !options.help && !options.version)
    parse.usage_error = "no files given";
  return parse;
}

int levels_to_fit_one_tile(std::uint32_t width, std::uint32_t height) {
  int levels = 0;
  // Each halving rounds down, matching how the reduced levels shrink; an image that already fits
  // one tile gets 0 levels.
  while (width > tile_side || height > tile_side) {
    width /= 2;
    height /= 2;
    ++levels;
  }
  return levels;
}

int run_cli(const std::vector<std::string> &arguments) {
  const CliParse parse = parse_cli(arguments);
  if (parse.usage_error) {
    std::cerr << "queldor-batch: " << *parse.usage_error
              << " (see queldor-batch --help)" << std::endl;
    return 2;
  }
  if (parse.options.help) {
    std::cout << cli_usage;
    return 0;
  }
  if (parse.options.version) {
    std::cout << "queldor-batch " << QUELDOR_VERSION << '\n';
    return 0;
  }
  BatchSettings settings;
  settings.prefix = parse.options.prefix;
  for (const std::string &file : parse.options.files)
    settings.images.push_back(image_for(file, parse.options.levels));

  // Installed after probing but before any tool runs, so a signal during the run is caught and
  // forwarded.
  stop_signals::install();
  SignalForwarding forwarding;
  EchoingRunner runner(forwarding);
  BatchReport report;
  // The rewriting line relies on escape codes and '\r', so it is shown only when stderr is a
  // terminal.
  if (isatty(STDERR_FILENO)) {
    TerminalProgress progress(settings);
    report = run_batch(settings, runner, progress);
  } else {
    StopOnSignal quiet;
    report = run_batch(settings, runner, quiet);
  }
  if (report.stopped) {
    // The first signal caught decides the exit status, which is 128 plus its number.
    const int signal = stop_signals::first();
    std::cerr << "queldor-batch: stopped by signal " << signal << " ("
              << strsignal(signal) << ")" << std::endl;
    return stop_signals::exit_status(signal);
  }
  // A stopped run returns above, so problems are counted only for runs that finished.
  if (report.problems.empty())
    return 0;
  std::cerr << "queldor-batch: " << report.problems.size() << " of "
            << settings.images.size() << " images were not made" << std::endl;
  return 1;
}
