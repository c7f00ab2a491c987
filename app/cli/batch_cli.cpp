// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#include "app/cli/batch_cli.h"

#include "app/cli/image_list.h"
#include "app/slurm/run_folder.h"
#include "app/slurm/slurm_batch.h"

#include "pyramid/driver/batch.h"
#include "pyramid/platform.h"
#include "pyramid/tools/commands.h"
#include "pyramid/driver/stop_signals.h"
#include "util/numtext.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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

} // namespace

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
  // Only what each task is given may stand there: the run folder decides
  // which images a task makes, not its settings.
  std::optional<std::string> problem = task_settings_problem(run->settings);
  if (!problem) {
    parse = parse_cli(arguments);
    problem = parse.usage_error;
  }
  if (problem) {
    std::cerr << "queldor-batch: " << folder << ": its settings cannot be "
              << "read: " << *problem << std::endl;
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

// What the arguments name, for the message that they hold no image:
// "empty, a and the list L", the first few named.
std::string what_was_given(const CliOptions &options) {
  std::vector<std::string> given = options.files;
  if (options.files_from)
    given.push_back(*options.files_from == "-"
                        ? "the list on standard input"
                        : "the list " + *options.files_from);
  const std::size_t named = given.size() > 4 ? 3 : given.size();
  std::string text;
  for (std::size_t i = 0; i < named; ++i)
    text += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
  if (named < given.size())
    text += " and " + std::to_string(given.size() - named) + " more";
  return text;
}

} // namespace

int closing_lines(std::size_t not_made, std::size_t up_to_date,
                  std::size_t taken) {
  const std::string program = "queldor-batch: ";
  const std::string of_taken = " of " + counted(taken, "image", "images");
  if (up_to_date > 0)
    std::cerr << program << up_to_date << of_taken
              << (up_to_date == 1 ? " was" : " were")
              << " up to date, not made again" << std::endl;
  if (not_made == 0)
    return 0;
  std::cerr << program << not_made << of_taken
            << (not_made == 1 ? " was" : " were") << " not made" << std::endl;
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
  const bool no_image = !run && list.images.empty() && list.problems.empty();
  // What the list says is told once, by the first task of a share.
  if (parse.options.task && parse.options.task->task != 0) {
    list.notes.clear();
    list.problems.clear();
  }
  for (const std::string &note : list.notes)
    std::cerr << program << note << std::endl;
  // A run that has nothing to make was most likely given the wrong folder.
  if (no_image) {
    std::cerr << program << "no image was found in "
              << what_was_given(parse.options) << std::endl;
    return 1;
  }
  // Arguments that name no image are reported as images not made, and the
  // others are made all the same.
  for (const std::string &problem : list.problems)
    std::cerr << program << problem << std::endl;
  return std::nullopt;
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
  settings.name_each_left_out = options.verbose;
  return settings;
}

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
