// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#include "app/batch_cli.h"

#include "app/image_list.h"
#include "app/run_folder.h"
#include "app/slurm_batch.h"

#include "pyramid/batch.h"
#include "pyramid/platform.h"
#include "pyramid/tools/commands.h"
#include "pyramid/stop_signals.h"
#include "pyramid/tiff/tiff_file.h"
#include "pyramid/tiff/tiff_format.h"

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
    "[--output-dir DIR]\n"
    "                     [--recursive] [--engine direct|tools] [--jobs N]\n"
    "                     [--memory SIZE] [--no-sync]\n"
    "                     [--compression none|lzw|deflate|zstd|jpeg|webp]\n"
    "                     [--quality Q] [--lossless] [--tile-size N]\n"
    "                     [--samples keep|rgb8] [--rounding floor|nearest]\n"
    "                     [--layout pages|subifd|both]\n"
    "                     [--threads N] [--update] [--files-from LIST [--null]]\n"
    "                     [--task K/N] [--] FILE|FOLDER...\n"
    "       queldor-batch --slurm [--tasks N] [--sbatch-option OPT]...\n"
    "                     [--run-dir DIR] [--no-wait] [OPTIONS] FILE|FOLDER...\n"
    "       queldor-batch --report DIR\n"
    "Makes one tiled pyramid TIFF of each FILE, in the FILE's own folder (or\n"
    "DIR), named TEXT followed by the FILE's name. A FOLDER stands for its\n"
    "*.tif and *.tiff files, in any case, sorted. A listed image that is the\n"
    "pyramid of another (an earlier run's) is left out, with a note.\n"
    "\n"
    "  -l, --levels N|auto  reduced levels to build (default 4); auto builds\n"
    "                       them until the smallest fits one 256 x 256 tile\n"
    "                       (or one of --tile-size)\n"
    "  -p, --prefix TEXT    prefix of the pyramid files' names (default "
    "conv_);\n"
    "                       may be empty only with --output-dir\n"
    "  -o, --output-dir DIR every pyramid goes into DIR, made when missing\n"
    "                       (and removed again if nothing is made in it)\n"
    "  -r, --recursive      a FOLDER stands for the images of its sub-folders\n"
    "                       too; with -o, each pyramid goes into the same\n"
    "                       place under DIR\n"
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
    "      --compression none|lzw|deflate|zstd|jpeg|webp\n"
    "                       how the direct engine stores its tiles (default\n"
    "                       none); lzw, deflate and zstd keep every sample,\n"
    "                       jpeg and webp lose a little (jpeg takes 8-bit\n"
    "                       grey or RGB, webp 8-bit RGB or RGBA)\n"
    "      --quality Q      jpeg and webp quality, 1 to 100 (default 85)\n"
    "      --lossless       webp that keeps every sample\n"
    "      --tile-size N    the direct engine's square tiles, a multiple of\n"
    "                       16 from 16 to 4096 (default 256)\n"
    "      --samples keep|rgb8\n"
    "                       the levels' samples: keep (the default) gives\n"
    "                       every level the full-size image's samples\n"
    "                       (depth, channels, alpha, floating point);\n"
    "                       rgb8 gives 8-bit RGB levels, as the tools engine\n"
    "      --rounding floor|nearest\n"
    "                       integer samples: floor (the default) adds the\n"
    "                       four quarters rounded down (255 becomes 252);\n"
    "                       nearest rounds the mean (255 stays 255)\n"
    "      --layout pages|subifd|both\n"
    "                       where the levels are: pages (the default) after\n"
    "                       the full-size image; subifd as its SubIFDs, with\n"
    "                       OME-XML (pyramidal OME-TIFF); both, for every\n"
    "                       reader, the tiles stored once\n"
    "      --threads N      threads that decode the source and encode\n"
    "                       compressed tiles (default: one per core, shared\n"
    "                       by the images of --jobs);\n"
    "                       the file is the same whatever N is\n"
    "      --no-sync        the direct engine does not flush each pyramid\n"
    "                       to disk before it takes its name: faster, but\n"
    "                       unsafe on power loss (the name may then hold a\n"
    "                       file cut short, or none)\n"
    "      --update         leave each pyramid that is there, newer than its\n"
    "                       image and of the form this run would make (read\n"
    "                       from the file); make the others\n"
    "      --files-from LIST  more FILEs and FOLDERs, one a line (- for\n"
    "                       standard input); --null: each ended by NUL\n"
    "      --task K/N       make only task K's share of N (0 to N-1): each\n"
    "                       image dealt by its path alone, the same on any\n"
    "                       machine whatever happens to the files; with\n"
    "                       --run-dir, as the run folder dealt them\n"
    "      --slurm          submit the run as one Slurm array job of\n"
    "                       --tasks N tasks (default one per 4 images, at\n"
    "                       most 64; no more than the images), each running\n"
    "                       this program with --task, the images dealt to\n"
    "                       them by size once, in the run folder;\n"
    "                       wait for it (Ctrl-C cancels it) and print the\n"
    "                       report of every task. The program and the images\n"
    "                       must be on a file system every node sees\n"
    "      --sbatch-option OPT  handed to sbatch as it stands, e.g.\n"
    "                       --sbatch-option=--partition=short (repeat it)\n"
    "      --run-dir DIR    the new folder that holds the run's list,\n"
    "                       settings and the tasks' reports (default a new\n"
    "                       one under .queldor-runs/): the user's own, that\n"
    "                       no one else may write, made private (0700)\n"
    "      --no-wait        print the job id and the command that shows its\n"
    "                       report, and end\n"
    "      --report DIR     the combined report of a run's tasks so far, and\n"
    "                       which of them still run\n"
    "  -h, --help           show this text\n"
    "      --version        show the version\n"
    "  --                   end of options: what follows are files\n"
    "\n"
    "SIGINT, SIGTERM, SIGHUP or SIGPIPE (a reader of the output that went\n"
    "away) stops the run: a running tool gets the signal, the unfinished\n"
    "images' files are removed, pyramids made stay. A signal ignored on\n"
    "entry (nohup) stays ignored.\n"
    "\n"
    "Exit status: 0 when every pyramid was made (or, with --update, was up\n"
    "to date), 1 when any was not or standard output could not be written\n"
    "(or sbatch refused the job), 2 for unusable arguments (and images that\n"
    "would make one pyramid file, --slurm without sbatch on PATH, and a run\n"
    "folder that cannot be used), 128 + the signal's number (130, 143, 129,\n"
    "141) when the run was stopped. A run of --slurm or --report ends as a\n"
    "run here would.\n";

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

// The largest count the options take: nine digits.
constexpr int max_count = 999999999;

std::optional<int> parse_count(const std::string &text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

std::string lower_case(std::string text) {
  for (char &c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_long_option_name(const option *options, const std::string &name) {
  for (; options->name; ++options)
    if (name == options->name)
      return true;
  return false;
}

// The edits (a letter put in, taken out or changed) that turn a into b.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The long option the user most likely meant by `name`: one it begins, or
// the nearest within a couple of typing slips; none when none is near.
std::optional<std::string> nearest_option(const option *options,
                                          const std::string &name) {
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (; options->name; ++options) {
    const std::string known = options->name;
    const std::size_t distance =
        name.size() >= 2 && known.rfind(name, 0) == 0
            ? 0
            : edit_distance(lower_case(name), known);
    if (distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

std::string unknown_option(const option *options, const std::string &written) {
  std::string message = "unknown option '" + written + "'";
  const std::string name = written.substr(2, written.find('=') - 2);
  if (const auto meant = nearest_option(options, name))
    message += "; did you mean '--" + *meant + "'?";
  return message;
}

// Why the options of the direct engine's form do not go together; none
// when they do.
std::optional<std::string>
form_problem(const CliOptions &options,
             const std::vector<std::string> &form_options, bool quality_given) {
  if (options.tools && !form_options.empty()) {
    const std::string &option = form_options.front();
    if (option == "--samples" || option == "--rounding" ||
        option == "--layout")
      return option + " is for the direct engine; the tools engine makes "
                      "8-bit RGB levels, rounded down, as pages only";
    return option +
           " is for the direct engine; the tools engine makes uncompressed " +
           std::to_string(tile_side) + " x " + std::to_string(tile_side) +
           " tiles only";
  }
  const Compression compression = options.form.compression;
  if (quality_given && compression != Compression::jpeg &&
      compression != Compression::webp)
    return std::string("--quality needs --compression jpeg or webp");
  if (options.form.lossless && compression != Compression::webp)
    return std::string("--lossless needs --compression webp");
  return std::nullopt;
}

// Ends the run once a stop signal has been caught, and writes each image's
// end into the task's report when the run is a task of a run folder.
class StopOnSignal : public BatchObserver {
public:
  explicit StopOnSignal(run_folder::TaskReport *report = nullptr)
      : report_(report) {}
  bool stop_requested() override { return stop_signals::first() != 0; }
  // An image a stop cut short is left out: the combined report says how
  // the task ended instead.
  void image_ended(const ImageEnd &end) override {
    if (report_ && end.kind != ImageEnd::Kind::stopped)
      report_->add(end);
  }

private:
  run_folder::TaskReport *report_;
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
  void image_ended(const ImageEnd &end) override { made_.image_ended(end); }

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
  using StopOnSignal::StopOnSignal;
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
class Quiet : public StopOnSignal {
public:
  using StopOnSignal::StopOnSignal;
};

// "K/N": task K of N, from 0.
std::optional<TaskShare> parse_task(const std::string &text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos)
    return std::nullopt;
  const auto task = parse_count(text.substr(0, slash));
  const auto tasks = parse_count(text.substr(slash + 1));
  if (!task || !tasks || *tasks < 1 || *task >= *tasks)
    return std::nullopt;
  return TaskShare{*task, *tasks};
}

// The option as a task is given it: its long name, and its value after
// "=", so that it reads the same whatever it begins with.
std::string setting_as_given(const option *options, int code,
                             const char *value) {
  for (; options->name; ++options)
    if (options->val == code)
      return std::string("--") + options->name +
             (options->has_arg == required_argument ? "=" + std::string(value)
                                                    : "");
  return "";
}

// Why the options of runs past one process do not go together; none when
// they do.
std::optional<std::string> run_problem(const CliOptions &options) {
  if (options.report &&
      (options.slurm || options.task || options.run_folder ||
       !options.files.empty() || options.files_from))
    return std::string("--report takes a run folder alone: it shows what the "
                       "run's tasks made");
  if (options.slurm && options.task)
    return std::string("--task is what --slurm gives each of its tasks; the "
                       "two do not go together");
  if (!options.slurm) {
    if (options.slurm_tasks)
      return std::string("--tasks needs --slurm");
    if (!options.sbatch_options.empty())
      return std::string("--sbatch-option needs --slurm");
    if (!options.wait)
      return std::string("--no-wait needs --slurm");
    if (options.run_folder && !options.task)
      return std::string("--run-dir needs --slurm, or --task for a task of "
                         "the run");
  }
  if (options.run_folder && options.task &&
      (!options.files.empty() || options.files_from))
    return std::string("a task of a run folder makes the run folder's "
                       "images; it takes no files");
  if (options.null_separated && !options.files_from)
    return std::string("--null needs --files-from");
  return std::nullopt;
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
  static const char short_options[] = "-:l:p:e:j:o:rh";
  enum {
    version_option = 256,
    no_sync_option,
    memory_option,
    compression_option,
    quality_option,
    lossless_option,
    tile_size_option,
    threads_option,
    samples_option,
    rounding_option,
    layout_option,
    update_option,
    files_from_option,
    null_option,
    task_option,
    slurm_option,
    tasks_option,
    sbatch_option_option,
    run_dir_option,
    no_wait_option,
    report_option,
  };
  static const option long_options[] = {
      {"levels", required_argument, nullptr, 'l'},
      {"prefix", required_argument, nullptr, 'p'},
      {"engine", required_argument, nullptr, 'e'},
      {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, version_option},
      {"no-sync", no_argument, nullptr, no_sync_option},
      {"memory", required_argument, nullptr, memory_option},
      {"output-dir", required_argument, nullptr, 'o'},
      {"recursive", no_argument, nullptr, 'r'},
      {"compression", required_argument, nullptr, compression_option},
      {"quality", required_argument, nullptr, quality_option},
      {"lossless", no_argument, nullptr, lossless_option},
      {"tile-size", required_argument, nullptr, tile_size_option},
      {"threads", required_argument, nullptr, threads_option},
      {"samples", required_argument, nullptr, samples_option},
      {"rounding", required_argument, nullptr, rounding_option},
      {"layout", required_argument, nullptr, layout_option},
      {"update", no_argument, nullptr, update_option},
      {"files-from", required_argument, nullptr, files_from_option},
      {"null", no_argument, nullptr, null_option},
      {"task", required_argument, nullptr, task_option},
      {"slurm", no_argument, nullptr, slurm_option},
      {"tasks", required_argument, nullptr, tasks_option},
      {"sbatch-option", required_argument, nullptr, sbatch_option_option},
      {"run-dir", required_argument, nullptr, run_dir_option},
      {"no-wait", no_argument, nullptr, no_wait_option},
      {"report", required_argument, nullptr, report_option},
      {nullptr, 0, nullptr, 0},
  };
  // The options that say which images a process makes, or how a scheduler
  // runs it, rather than how pyramids are made: a task is not given them.
  static const std::vector<int> run_options = {
      1,           'h',          version_option,       files_from_option,
      null_option, task_option,  slurm_option,         tasks_option,
      sbatch_option_option,      run_dir_option,       no_wait_option,
      report_option};
  // The options of the direct engine's form that were given, for the
  // checks after the parse.
  std::vector<std::string> form_options;
  bool quality_given = false;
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
                                        element.substr(2, element.find('=') - 2))) {
      parse.usage_error = unknown_option(long_options, element);
      return parse;
    }
    // getopt reads "-levels" as "-l evels"; a long name after one dash is
    // a slip for two.
    if (code != 1 && !is_long && element.size() > 2 && element[0] == '-' &&
        is_long_option_name(long_options,
                            element.substr(1, element.find('=') - 1))) {
      parse.usage_error = "option '" + element + "' has one dash; did you mean '-" +
                          element + "'?";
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
    case 'o':
      if (*optarg == '\0') {
        parse.usage_error = "the output folder is empty";
        return parse;
      }
      options.output_folder = optarg;
      break;
    case 'r':
      options.recursive = true;
      break;
    case compression_option:
      if (const auto compression = compression_named(lower_case(optarg))) {
        options.form.compression = *compression;
      } else {
        parse.usage_error = "the compression must be none, lzw, deflate, "
                            "zstd, jpeg or webp, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      form_options.push_back("--compression");
      break;
    case quality_option:
      if (const auto quality = parse_count(optarg);
          quality && *quality >= 1 && *quality <= 100) {
        options.form.quality = *quality;
      } else {
        parse.usage_error = "the quality must be a whole number from 1 to "
                            "100, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      quality_given = true;
      form_options.push_back("--quality");
      break;
    case lossless_option:
      options.form.lossless = true;
      form_options.push_back("--lossless");
      break;
    case tile_size_option:
      if (const auto side = parse_count(optarg);
          side && *side >= 16 && *side <= 4096 && *side % 16 == 0) {
        options.form.tile_side = std::uint32_t(*side);
      } else {
        parse.usage_error = "the tile size must be a multiple of 16 from 16 "
                            "to 4096, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      form_options.push_back("--tile-size");
      break;
    case samples_option:
      if (const auto samples = samples_named(lower_case(optarg))) {
        options.form.samples = *samples;
      } else {
        parse.usage_error = "the samples must be keep or rgb8, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      form_options.push_back("--samples");
      break;
    case rounding_option:
      if (const auto rounding = rounding_named(lower_case(optarg))) {
        options.form.rounding = *rounding;
      } else {
        parse.usage_error = "the rounding must be floor or nearest, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      form_options.push_back("--rounding");
      break;
    case layout_option:
      if (const auto layout = layout_named(lower_case(optarg))) {
        options.form.layout = *layout;
      } else {
        parse.usage_error = "the layout must be pages, subifd or both, not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      form_options.push_back("--layout");
      break;
    case threads_option:
      if (const auto threads = parse_count(optarg); threads && *threads >= 1) {
        options.threads = threads;
      } else {
        parse.usage_error = "the thread count must be a whole number from 1 "
                            "to " +
                            std::to_string(max_count) + ", not '" +
                            std::string(optarg) + "'";
        return parse;
      }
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
        parse.usage_error = "the job count must be a whole number from 1 "
                            "to " +
                            std::to_string(max_count) + ", not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case 'l':
      if (lower_case(optarg) == "auto") {
        options.levels.reset();
      } else if (const auto levels = parse_count(optarg)) {
        options.levels = levels;
      } else {
        parse.usage_error = "the level count must be auto or a whole number "
                            "from 0 to " +
                            std::to_string(max_count) + ", not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case update_option:
      options.update = true;
      break;
    case files_from_option:
      options.files_from = optarg;
      break;
    case null_option:
      options.null_separated = true;
      break;
    case task_option:
      if (!(options.task = parse_task(optarg))) {
        parse.usage_error = "the task must be K/N, task K of N counted from "
                            "0 (0/4 to 3/4), not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case slurm_option:
      options.slurm = true;
      break;
    case tasks_option:
      if (!(options.slurm_tasks = parse_count(optarg)) ||
          *options.slurm_tasks < 1) {
        parse.usage_error = "the task count must be a whole number from 1 "
                            "to " +
                            std::to_string(max_count) + ", not '" +
                            std::string(optarg) + "'";
        return parse;
      }
      break;
    case sbatch_option_option:
      options.sbatch_options.push_back(optarg);
      break;
    case run_dir_option:
    case report_option:
      if (*optarg == '\0') {
        parse.usage_error = "the run folder is empty";
        return parse;
      }
      (code == run_dir_option ? options.run_folder : options.report) = optarg;
      break;
    case no_wait_option:
      options.wait = false;
      break;
    case ':':
      parse.usage_error = "option '" + written + "' needs a value";
      return parse;
    default:
      parse.usage_error = is_long ? unknown_option(long_options, written)
                                  : "unknown option '" + written + "'";
      return parse;
    }
    if (std::find(run_options.begin(), run_options.end(), code) ==
        run_options.end())
      options.settings.push_back(setting_as_given(long_options, code, optarg));
  }
  // After "--" getopt stops; what is left are files.
  for (int i = optind; i < argc; ++i)
    options.files.push_back(argv[i]);
  if (const auto problem =
          form_problem(options, form_options, quality_given)) {
    parse.usage_error = *problem;
    return parse;
  }
  // The tools make 8-bit RGB levels in pages, and their result is checked
  // as such.
  if (options.tools)
    options.form = PyramidForm();
  if (const auto problem = run_problem(options))
    parse.usage_error = *problem;
  else if (options.files.empty() && !options.files_from &&
           !options.report && !options.run_folder && !options.help &&
           !options.version)
    parse.usage_error = "no files given";
  else if (options.prefix.empty() && !options.output_folder)
    parse.usage_error = "the prefix is empty, so each pyramid would replace "
                        "its image; give a prefix, or --output-dir";
  else if (std::find(options.files.begin(), options.files.end(), "") !=
           options.files.end())
    parse.usage_error = "a file name is empty";
  return parse;
}

namespace {

// Takes up the run of a run folder that this process is a task of: its
// settings become the options, its working folder the working folder, and
// its images the list. The exit status when it cannot.
std::optional<int> take_up_run(CliParse &parse,
                               std::optional<run_folder::Run> &run) {
  std::error_code error;
  const std::string folder =
      fs::absolute(*parse.options.run_folder, error).lexically_normal();
  run.emplace();
  if (const auto problem = run_folder::read_run(folder, *run)) {
    std::cerr << "queldor-batch: " << *problem << std::endl;
    return 2;
  }
  // The shares were dealt for the run's own count of tasks.
  if (parse.options.task->tasks != run->tasks) {
    std::cerr << "queldor-batch: " << folder << ": its images are dealt to "
              << run->tasks << (run->tasks == 1 ? " task" : " tasks")
              << ", not " << parse.options.task->tasks << std::endl;
    return 2;
  }
  std::vector<std::string> arguments = run->settings;
  arguments.insert(arguments.end(),
                   {"--run-dir", folder, "--task",
                    std::to_string(parse.options.task->task) + "/" +
                        std::to_string(parse.options.task->tasks)});
  parse = parse_cli(arguments);
  if (parse.usage_error) {
    std::cerr << "queldor-batch: " << folder << ": its settings cannot be "
              << "read: " << *parse.usage_error << std::endl;
    return 2;
  }
  if (::chdir(run->working_folder.c_str()) != 0) {
    std::cerr << "queldor-batch: cannot go into the run's working folder "
              << run->working_folder << ": " << std::strerror(errno)
              << std::endl;
    return 1;
  }
  for (BatchImage &image : run->images)
    image.levels = parse.options.levels;
  parse.options.run_folder = folder;
  return std::nullopt;
}

// The images the arguments and --files-from stand for; the exit status when
// the list cannot be read.
std::optional<int> list_given_images(const CliOptions &options,
                                     ImageList &list) {
  std::vector<std::string> arguments = options.files;
  std::vector<std::string> list_problems;
  if (options.files_from) {
    FileList listed = read_file_list(*options.files_from,
                                     options.null_separated);
    if (listed.error) {
      std::cerr << "queldor-batch: --files-from " << *options.files_from
                << ": " << *listed.error << " (see queldor-batch --help)"
                << std::endl;
      return 2;
    }
    arguments.insert(arguments.end(), listed.paths.begin(),
                     listed.paths.end());
    list_problems = std::move(listed.problems);
  }
  list = list_images(arguments, {options.recursive, options.output_folder,
                                 options.levels});
  list.problems.insert(list.problems.begin(), list_problems.begin(),
                       list_problems.end());
  return std::nullopt;
}

} // namespace

int closing_lines(std::size_t not_made, std::size_t up_to_date,
                  std::size_t taken) {
  const std::string program = "queldor-batch: ";
  if (up_to_date > 0)
    std::cerr << program << up_to_date << " of " << taken << " images "
              << (up_to_date == 1 ? "was" : "were")
              << " up to date, not made again" << std::endl;
  if (not_made == 0)
    return 0;
  std::cerr << program << not_made << " of " << taken
            << " images were not made" << std::endl;
  return 1;
}

namespace {

const char *const program = "queldor-batch: ";

// What is answered before any image is looked at: a usage error, --help,
// --version, --report, and --slurm without Slurm.
std::optional<int> answer_without_images(const CliParse &parse) {
  if (parse.usage_error) {
    std::cerr << program << *parse.usage_error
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
  if (parse.options.report)
    return slurm::report(*parse.options.report);
  if (parse.options.slurm)
    if (const auto problem = slurm::unavailable()) {
      std::cerr << program << *problem << std::endl;
      return 2;
    }
  return std::nullopt;
}

// The run's images, a run folder's when this is a task of one, with what
// the list says printed; a status when the run ends here.
std::optional<int> list_run_images(CliParse &parse,
                                   std::optional<run_folder::Run> &run,
                                   ImageList &list) {
  if (parse.options.run_folder && parse.options.task)
    if (const auto status = take_up_run(parse, run))
      return status;
  if (run)
    list.images = run->images;
  else if (const auto status = list_given_images(parse.options, list))
    return status;
  // What the list says is told once, by the first task of a share.
  if (parse.options.task && parse.options.task->task != 0) {
    list.notes.clear();
    list.problems.clear();
  }
  for (const std::string &note : list.notes)
    std::cerr << program << note << std::endl;
  // Arguments that name no image are reported as images not made, and the
  // others are made all the same.
  for (const std::string &problem : list.problems)
    std::cerr << program << problem << std::endl;
  return std::nullopt;
}

BatchSettings batch_settings(const CliOptions &options,
                             std::vector<BatchImage> images) {
  BatchSettings settings;
  settings.program = "queldor-batch";
  settings.prefix = options.prefix;
  settings.images = std::move(images);
  settings.engine = options.tools ? EngineChoice::tools : EngineChoice::direct;
  settings.sync = options.sync;
  settings.memory = options.memory;
  const int cores = platform::usable_cores();
  settings.jobs = options.jobs.value_or(cores);
  settings.threads = options.threads.value_or(cores);
  settings.form = options.form;
  settings.update = options.update;
  return settings;
}

// This task's share: a run folder's deal, or else each image by its path.
void take_share(const CliOptions &options,
                const std::optional<run_folder::Run> &run,
                BatchSettings &settings) {
  if (!options.task)
    return;
  settings.share = BatchSettings::Share{
      options.task->task,
      run ? run->task_of
          : image_tasks_by_path(settings, options.task->tasks)};
}

// Images of one name bound for one folder: each pair is named, and nothing
// is made.
bool report_clashes(const BatchSettings &settings) {
  const std::vector<std::string> clashes = pyramid_clashes(settings);
  for (const std::string &clash : clashes)
    std::cerr << program << clash << std::endl;
  if (clashes.empty())
    return false;
  std::cerr << program << "nothing was made: images of one name need "
            << "different output folders" << std::endl;
  return true;
}

BatchReport run_batch_here(const BatchSettings &settings,
                           run_folder::TaskReport *reporting) {
  stop_signals::install();
  SignalForwarding forwarding;
  EchoingRunner runner(forwarding);
  PrintMade print_made(reporting);
  Quiet quiet(reporting);
  BatchObserver &made = settings.engine == EngineChoice::direct
                            ? static_cast<BatchObserver &>(print_made)
                            : quiet;
  if (isatty(STDERR_FILENO)) {
    TerminalProgress progress(settings, made);
    return run_batch(settings, runner, progress);
  }
  return run_batch(settings, runner, made);
}

// Makes the images on this machine; a task of a run folder writes what
// became of each image there.
int make_here(const CliOptions &options, BatchSettings &settings,
              const ImageList &list, bool task_of_run) {
  if (settings.engine == EngineChoice::direct)
    // A file-size limit then shows as a failed write, which the engine
    // reports and cleans up after, rather than as a killed process that
    // leaves its temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);
  std::optional<run_folder::TaskReport> task_report;
  if (task_of_run) {
    task_report.emplace(*options.run_folder, options.task->task);
    if (task_report->error()) {
      std::cerr << program << *task_report->error() << std::endl;
      return 1;
    }
  }
  CheckedOutput output;
  const BatchReport report =
      run_batch_here(settings, task_report ? &*task_report : nullptr);
  if (report.stopped()) {
    const int signal = stop_signals::first();
    std::cerr << "queldor-batch: stopped by signal " << signal << " ("
              << strsignal(signal) << ")" << std::endl;
    return stop_signals::exit_status(signal);
  }
  if (task_report) {
    task_report->finish();
    if (task_report->error())
      std::cerr << program << *task_report->error() << std::endl;
  }
  if (output.error() != 0) {
    std::cerr << "queldor-batch: writing standard output: "
              << std::strerror(output.error()) << std::endl;
    return 1;
  }
  const std::size_t not_made = report.problems.size() + list.problems.size();
  const std::size_t taken = settings.images.size() -
                            std::size_t(report.left_out) -
                            std::size_t(report.other_tasks) +
                            list.problems.size();
  return closing_lines(not_made, report.up_to_date.size(), taken);
}

} // namespace

int run_cli(const std::vector<std::string> &arguments) {
  // Inherited ignored, SIGCHLD would have the system reap the tools, and
  // the run could not learn how any of them ended.
  std::signal(SIGCHLD, SIG_DFL);
  CliParse parse = parse_cli(arguments);
  if (const auto status = answer_without_images(parse))
    return *status;
  std::optional<run_folder::Run> run;
  ImageList list;
  if (const auto status = list_run_images(parse, run, list))
    return *status;
  const CliOptions &options = parse.options;
  BatchSettings settings = batch_settings(options, list.images);
  take_share(options, run, settings);
  if (report_clashes(settings))
    return 2;
  if (options.slurm)
    return slurm::submit(options, settings, list.problems);
  return make_here(options, settings, list, run.has_value());
}
