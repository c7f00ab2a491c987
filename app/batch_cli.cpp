// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#include "app/batch_cli.h"

#include "pyramid/batch.h"
#include "pyramid/tools/commands.h"
#include "pyramid/stop_signals.h"
#include "pyramid/tiff/tiff_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <iostream>
#include <streambuf>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

const char *const cli_usage =
    "usage: queldor-batch [--levels N|auto] [--prefix TEXT] "
    "[--engine direct|tools]\n"
    "                     [--jobs N] [--memory SIZE] [--no-sync] [--] "
    "FILE...\n"
    "Makes one tiled pyramid TIFF of each FILE, in the FILE's own folder,\n"
    "named TEXT followed by the FILE's name.\n"
    "\n"
    "  -l, --levels N|auto  reduced levels to build (default 4); auto builds\n"
    "                       them until the smallest fits one 256 x 256 tile\n"
    "  -p, --prefix TEXT    prefix of the pyramid files' names (default "
    "conv_)\n"
    "  -e, --engine direct|tools\n"
    "                       direct (the default) makes each pyramid in one\n"
    "                       pass and prints its path; tools runs libtiff's\n"
    "                       tools and prints every command they run\n"
    "  -j, --jobs N         images made at once by the direct engine\n"
    "                       (default: one per core)\n"
    "      --memory SIZE    the most memory the direct engine's images made\n"
    "                       at once take together, in bytes or with K, M, G\n"
    "                       or T (default: the memory available); an image\n"
    "                       that needs more is not made\n"
    "      --no-sync        the direct engine does not flush each pyramid\n"
    "                       to disk before it takes its name: faster, but\n"
    "                       unsafe on power loss (the name may then hold a\n"
    "                       file cut short, or none)\n"
    "  -h, --help           show this text\n"
    "      --version        show the version\n"
    "  --                   end of options: what follows are files\n"
    "\n"
    "SIGINT, SIGTERM, SIGHUP or SIGPIPE (a reader of the output that went\n"
    "away) stops the run: a running tool gets the signal, the unfinished\n"
    "images' files are removed, pyramids made stay. A signal ignored on\n"
    "entry (nohup) stays ignored.\n"
    "\n"
    "Exit status: 0 when every pyramid was made, 1 when any was not or\n"
    "standard output could not be written, 2 for unusable arguments,\n"
    "128 + the signal's number (130, 143, 129, 141) when the run was\n"
    "stopped.\n";

namespace {

// A size in bytes: a whole number from 1, with K, M, G or T for that many
// kibibytes, mebibytes, gibibytes or tebibytes.
std::optional<std::uint64_t> parse_size(const std::string &text) {
  const std::size_t digits =
      std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 15 || text.size() > digits + 1)
    return std::nullopt;
  int shift = 0;
  if (digits < text.size()) {
    const std::string units = "KMGT";
    const std::size_t unit = units.find(char(std::toupper(text[digits])));
    if (unit == std::string::npos)
      return std::nullopt;
    shift = 10 * int(unit + 1);
  }
  const std::uint64_t number = std::stoull(text.substr(0, digits));
  if (number == 0 || number > (UINT64_MAX >> shift))
    return std::nullopt;
  return number << shift;
}

std::optional<int> parse_count(const std::string &text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

bool is_long_option_name(const option *options, const std::string &text) {
  for (; options->name; ++options)
    if (text == std::string("--") + options->name)
      return true;
  return false;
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
  TerminalProgress(const BatchSettings &settings, BatchObserver &made)
      : settings_(settings), made_(made) {}
  ~TerminalProgress() override {
    if (shown_)
      std::cerr << "\033[K" << std::flush;
  }

  void image_starting(int index) override {
    image_ = index;
    level_ = 0;
    show();
  }
  void level_starting() override {
    ++level_;
    show();
  }
  // The direct engine makes every level at once, so it tells how much of
  // the whole run is done instead.
  void progress(float value) override {
    if (settings_.engine != EngineChoice::direct || image_ == 0)
      return;
    percent_ = int(value * 100);
    show();
  }
  void image_made(const std::string &pyramid) override {
    if (shown_)
      std::cerr << "\033[K" << std::flush;
    made_.image_made(pyramid);
  }

private:
  void show() {
    const BatchImage &image = settings_.images[image_ - 1];
    std::cerr << "\033[Kimage " << image_ << " of " << settings_.images.size();
    if (settings_.engine == EngineChoice::direct)
      std::cerr << ", " << percent_ << " % of the run";
    else
      std::cerr << ", level " << level_
                << (image.levels ? " of " + std::to_string(*image.levels) : "");
    std::cerr << ": " << image.name << '\r' << std::flush;
    shown_ = true;
  }

  const BatchSettings &settings_;
  BatchObserver &made_;
  int percent_ = 0;
  int image_ = 0;
  int level_ = 0;
  bool shown_ = false;
};

// Prints the path of each pyramid made, one a line, for scripts to read.
class PrintMade : public StopOnSignal {
public:
  void image_made(const std::string &pyramid) override {
    std::cout << pyramid << std::endl;
  }
};

// Standard output written straight to its descriptor, remembering why the
// first write that failed did: the direct engine's paths can be a script's
// only output, so a lost one must change the exit status, and the message
// must name the cause. Unbuffered, so the trace and the tools' own output
// stay in order.
class CheckedOutput : public std::streambuf {
public:
  CheckedOutput() : saved_(std::cout.rdbuf(this)) {}
  ~CheckedOutput() override { std::cout.rdbuf(saved_); }
  CheckedOutput(const CheckedOutput &) = delete;
  CheckedOutput &operator=(const CheckedOutput &) = delete;

  // The errno of the first failed write; 0 when none failed.
  int error() const { return error_; }

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char *text, std::streamsize size) override {
    std::streamsize done = 0;
    while (done < size) {
      const ssize_t wrote = ::write(STDOUT_FILENO, text + done, size - done);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0) {
        if (error_ == 0)
          error_ = wrote < 0 ? errno : EIO;
        break;
      }
      done += wrote;
    }
    return done;
  }

private:
  std::streambuf *saved_;
  int error_ = 0;
};

// Does nothing: the trace on standard output is the tools' commands.
class Quiet : public StopOnSignal {};

// The image of a file named on the command line; none, with the cause in
// `error`, when its path cannot be made absolute (the working folder was
// deleted).
std::optional<BatchImage> image_for(const std::string &file,
                                    std::optional<int> levels,
                                    std::error_code &error) {
  const fs::path path = fs::absolute(file, error);
  if (error)
    return std::nullopt;
  return BatchImage{path.parent_path().string(), path.filename().string(),
                    levels};
}

} // namespace

CliParse parse_cli(const std::vector<std::string> &arguments) {
  CliParse parse;
  CliOptions &options = parse.options;
  // getopt_long wants writable C strings and a program name first; the
  // copies live as long as the parse.
  std::vector<std::string> strings{"queldor-batch"};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &s : strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(strings.size());

  // '-' first: files come back in place, as option 1, so options may stand
  // anywhere among them and the files keep their order. ':' next: a missing
  // value comes back as ':' rather than a message of getopt's own.
  static const char short_options[] = "-:l:p:e:j:h";
  enum { version_option = 256, no_sync_option, memory_option };
  static const option long_options[] = {
      {"levels", required_argument, nullptr, 'l'},
      {"prefix", required_argument, nullptr, 'p'},
      {"engine", required_argument, nullptr, 'e'},
      {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, version_option},
      {"no-sync", no_argument, nullptr, no_sync_option},
      {"memory", required_argument, nullptr, memory_option},
      {nullptr, 0, nullptr, 0},
  };
  // getopt keeps its place in globals: 0 starts GNU's afresh, so the parse
  // can be made again, and opterr 0 keeps it from writing to standard error.
  optind = 0;
  opterr = 0;
  for (;;) {
    // Each call reads on from where the last stopped, so the argument it
    // starts in is the one at optind (past the program name at the start).
    const int at = std::max(optind, 1);
    const std::string element = at < argc ? argv[at] : "";
    const int code =
        getopt_long(argc, argv.data(), short_options, long_options, nullptr);
    if (code == -1)
      break;
    const bool is_long = element.size() > 2 && element.rfind("--", 0) == 0;
    // getopt takes "--lev" for "--levels"; the options are only ever taken
    // by their whole names.
    if (is_long && !is_long_option_name(long_options,
                                        element.substr(0, element.find('=')))) {
      parse.usage_error = "unknown option '" + element + "'";
      return parse;
    }
    // The option as it was written, for the messages: the whole argument
    // for a long one, the dash and letter for a short one.
    const std::string written =
        is_long ? element : std::string("-") + static_cast<char>(optopt);
    switch (code) {
    case 1:
      options.files.push_back(optarg);
      break;
    case 'h':
      options.help = true;
      break;
    case version_option:
      options.version = true;
      break;
    case no_sync_option:
      options.sync = false;
      break;
    case memory_option:
      if (!(options.memory = parse_size(optarg))) {
        parse.usage_error = "the memory must be a size such as 512M or 8G, "
                            "not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case 'p':
      if (const auto problem = prefix_problem(optarg)) {
        parse.usage_error = *problem;
        return parse;
      }
      options.prefix = optarg;
      break;
    case 'e':
      if (std::string(optarg) != "direct" && std::string(optarg) != "tools") {
        parse.usage_error = "the engine must be direct or tools, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      options.tools = std::string(optarg) == "tools";
      break;
    case 'j':
      if (const auto jobs = parse_count(optarg); jobs && *jobs >= 1) {
        options.jobs = jobs;
      } else {
        parse.usage_error = "the job count must be a whole number from 1, "
                            "not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case 'l':
      if (std::string(optarg) == "auto") {
        options.levels.reset();
      } else if (const auto levels = parse_count(optarg)) {
        options.levels = levels;
      } else {
        parse.usage_error = "the level count must be a whole number or auto, "
                            "not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case ':':
      parse.usage_error = "option '" + written + "' needs a value";
      return parse;
    default:
      parse.usage_error = "unknown option '" + written + "'";
      return parse;
    }
  }
  // After "--" getopt stops; what is left are files.
  for (int i = optind; i < argc; ++i)
    options.files.push_back(argv[i]);
  if (options.files.empty() && !options.help && !options.version)
    parse.usage_error = "no files given";
  else if (std::find(options.files.begin(), options.files.end(), "") !=
           options.files.end())
    parse.usage_error = "a file name is empty";
  return parse;
}

int run_cli(const std::vector<std::string> &arguments) {
  // Inherited ignored, SIGCHLD would have the system reap the tools, and
  // the run could not learn how any of them ended.
  std::signal(SIGCHLD, SIG_DFL);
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
  // Files whose path cannot be found are reported as images not made, and
  // the others are made all the same.
  int unresolved = 0;
  for (const std::string &file : parse.options.files) {
    std::error_code error;
    if (const auto image = image_for(file, parse.options.levels, error)) {
      settings.images.push_back(*image);
    } else {
      std::cerr << "queldor: " << file
                << ": its path cannot be made from the working folder: "
                << error.message() << std::endl;
      ++unresolved;
    }
  }
  settings.engine =
      parse.options.tools ? EngineChoice::tools : EngineChoice::direct;
  settings.sync = parse.options.sync;
  settings.memory = parse.options.memory;
  settings.jobs = parse.options.jobs.value_or(
      int(std::max(1u, std::thread::hardware_concurrency())));
  if (settings.engine == EngineChoice::direct)
    // A file-size limit then shows as a failed write, which the engine
    // reports and cleans up after, rather than as a killed process that
    // leaves its temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);

  stop_signals::install();
  CheckedOutput output;
  SignalForwarding forwarding;
  EchoingRunner runner(forwarding);
  BatchReport report;
  PrintMade print_made;
  Quiet quiet;
  BatchObserver &made = settings.engine == EngineChoice::direct
                            ? static_cast<BatchObserver &>(print_made)
                            : quiet;
  if (isatty(STDERR_FILENO)) {
    TerminalProgress progress(settings, made);
    report = run_batch(settings, runner, progress);
  } else {
    report = run_batch(settings, runner, made);
  }
  if (report.stopped()) {
    const int signal = stop_signals::first();
    std::cerr << "queldor-batch: stopped by signal " << signal << " ("
              << strsignal(signal) << ")" << std::endl;
    return stop_signals::exit_status(signal);
  }
  if (output.error() != 0) {
    std::cerr << "queldor-batch: writing standard output: "
              << std::strerror(output.error()) << std::endl;
    return 1;
  }
  const std::size_t not_made = report.problems.size() + unresolved;
  if (not_made == 0)
    return 0;
  std::cerr << "queldor-batch: " << not_made << " of "
            << parse.options.files.size() << " images were not made"
            << std::endl;
  return 1;
}
