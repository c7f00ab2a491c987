// app/slurm/: queldor-batch's Slurm front end: submitting a run, its
// run folder, the tasks' reports.

#include "app/slurm/slurm_batch.h"

#include "app/slurm/run_folder.h"
#include "pyramid/platform.h"
#include "pyramid/runner.h"
#include "pyramid/driver/stop_signals.h"
#include "util/numtext.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace slurm {

namespace {

const char *const program = "queldor-batch: ";

// How long a cancelled job's tasks may take to end before the report is
// given all the same; Slurm sends SIGKILL after its KillWait (30 s by
// default).
constexpr double cancel_wait_seconds = 120;
// Between two looks at the job.
constexpr double poll_seconds = 0.5;

// Slurm's commands, each built here alone.

// The tasks append to their output file, which may be one for all of them
// (see task_output_pattern).
Command sbatch_command(const std::string &folder, int tasks,
                       const std::vector<std::string> &user_options) {
  Command command{"sbatch",
                  "--parsable",
                  "--array=0-" + std::to_string(tasks - 1),
                  "--job-name=queldor-batch",
                  "--output=" + run_folder::task_output_pattern(folder),
                  "--open-mode=append"};
  // After ours, so that the user's own choice wins.
  command.insert(command.end(), user_options.begin(), user_options.end());
  command.push_back(run_folder::job_script(folder));
  return command;
}

Command squeue_command(const std::string &job) {
  return {"squeue",          "--noheader",   "--array",
          "--states=all",    "--jobs=" + job, "--format=%K %T"};
}

Command sacct_command(const std::string &job) {
  return {"sacct", "--noheader", "--parsable2", "--jobs=" + job,
          "--format=JobID,State"};
}

Command scancel_command(const std::string &job) { return {"scancel", job}; }

// The task runs, or will: any state but one a task ends in.
bool active_state(const std::string &state) {
  static const std::set<std::string> active = {
      "PENDING",     "RUNNING",      "SUSPENDED",   "COMPLETING",
      "CONFIGURING", "REQUEUED",     "REQUEUE_FED", "REQUEUE_HOLD",
      "RESIZING",    "SIGNALING",    "STAGE_OUT",   "STOPPED",
      "RESV_DEL_HOLD"};
  return active.count(state) > 0;
}

// What Slurm says of each task of the job, by its number.
struct JobStates {
  // Slurm answered; otherwise `states` says nothing.
  bool known = false;
  std::map<int, std::string> states;
  // Why Slurm did not answer.
  std::string error;
};

std::string first_line(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

// squeue knows a job while it runs and for a while after (MinJobAge);
// sacct, where accounting is kept, after that.
JobStates job_states(const std::string &job, int tasks) {
  JobStates found;
  const CapturedRun queue = run_captured(squeue_command(job));
  if (!queue.outcome.succeeded()) {
    found.error = "squeue " + queue.outcome.describe() +
                  (queue.err.empty() ? "" : ": " + first_line(queue.err));
    return found;
  }
  found.known = true;
  std::istringstream lines(queue.out);
  for (std::string task, state; lines >> task >> state;)
    if (task.find_first_not_of("0123456789") == std::string::npos)
      found.states[std::atoi(task.c_str())] = state;
  if (int(found.states.size()) >= tasks || !on_path("sacct"))
    return found;
  const CapturedRun accounting = run_captured(sacct_command(job));
  if (!accounting.outcome.succeeded())
    return found;
  std::istringstream rows(accounting.out);
  for (std::string row; std::getline(rows, row);) {
    // "12_3|CANCELLED by 0"; the steps ("12_3.batch") are left out.
    const std::size_t bar = row.find('|');
    const std::string id = row.substr(0, bar);
    const std::string prefix = job + "_";
    if (bar == std::string::npos || id.rfind(prefix, 0) != 0 ||
        id.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    const int task = std::atoi(id.c_str() + prefix.size());
    const std::string state = first_line(row.substr(bar + 1));
    found.states.emplace(task, state.substr(0, state.find(' ')));
  }
  return found;
}

// Every task's report and what Slurm says, put together in the list's
// order.
struct Combined {
  std::vector<ImageEnd> ends;
  std::vector<int> still_running;
  int tasks_ended = 0;
  int images_done = 0;
};

std::string task_named(int task) { return "task " + std::to_string(task); }

// Why an image its task did not report on was not made.
std::string unreported(int task, const run_folder::TaskRecords &records,
                       const JobStates &states) {
  if (records.problem)
    return "not known: " + *records.problem;
  if (records.finished)
    return "not made: " + task_named(task) + " ended without a word on it";
  if (!states.known)
    return "not finished: how " + task_named(task) +
           " stands is not known (" + states.error + ")";
  const auto state = states.states.find(task);
  if (state == states.states.end())
    return "not finished: " + task_named(task) +
           " ended, in a state Slurm no longer knows";
  if (active_state(state->second))
    return "not finished yet: " + task_named(task) + " is " + state->second;
  return "not finished: " + task_named(task) + " ended " + state->second;
}

Combined combine(const std::string &folder, const run_folder::Run &run,
                 const JobStates &states) {
  Combined combined;
  std::vector<std::map<std::string, ImageEnd>> reported(
      std::size_t(run.tasks));
  std::vector<run_folder::TaskRecords> records;
  for (int task = 0; task < run.tasks; ++task) {
    records.push_back(run_folder::read_task_report(folder, task));
    for (const ImageEnd &end : records.back().ends)
      reported[std::size_t(task)].emplace(end.image, end);
    combined.images_done += int(records.back().ends.size());
    const auto state = states.states.find(task);
    const bool ended =
        records.back().finished ||
        (states.known && (state == states.states.end() ||
                          !active_state(state->second)));
    if (ended)
      ++combined.tasks_ended;
    else
      combined.still_running.push_back(task);
  }
  for (std::size_t i = 0; i < run.images.size(); ++i) {
    const int task = run.task_of[i];
    const BatchImage &image = run.images[i];
    const std::string source =
        image.folder == "." ? image.name
                            : (fs::path(image.folder) / image.name).string();
    const auto &mine = reported[std::size_t(task)];
    const auto found = mine.find(source);
    if (found != mine.end() && found->second.kind != ImageEnd::Kind::stopped) {
      combined.ends.push_back(found->second);
      continue;
    }
    combined.ends.push_back({ImageEnd::Kind::not_made, source,
                             unreported(task, records[std::size_t(task)],
                                        states),
                             {}});
  }
  return combined;
}

// "task 1", "tasks 1 and 3".
std::string tasks_listed(const std::vector<int> &tasks) {
  std::string text = tasks.size() == 1 ? "task " : "tasks ";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0)
      text += i + 1 == tasks.size() ? " and " : ", ";
    text += std::to_string(tasks[i]);
  }
  return text;
}

// Prints the combined report as a run on one machine ends: the pyramids
// made on standard output, one a line; on standard error each note, each
// image not made with its reason, and the counts. The exit status.
int print_combined(const Combined &combined, const run_folder::Run &run) {
  std::size_t not_made = 0, up_to_date = 0, left_out = 0;
  for (const ImageEnd &end : combined.ends) {
    for (const std::string &note : end.notes)
      std::cerr << program << note << '\n';
    switch (end.kind) {
    case ImageEnd::Kind::made:
      std::cout << end.detail << '\n';
      break;
    case ImageEnd::Kind::up_to_date:
      ++up_to_date;
      break;
    case ImageEnd::Kind::left_out:
      ++left_out;
      std::cerr << program << end.detail << '\n';
      break;
    case ImageEnd::Kind::not_made:
    case ImageEnd::Kind::stopped:
      ++not_made;
      std::cerr << program << end.image << ": " << end.detail << '\n';
      break;
    }
  }
  for (const std::string &problem : run.list_problems)
    std::cerr << program << problem << '\n';
  not_made += run.list_problems.size();
  if (!combined.still_running.empty())
    std::cerr << program << tasks_listed(combined.still_running) << " of "
              << run.tasks << " of job " << run.job
              << (combined.still_running.size() == 1 ? " is" : " are")
              << " still running or waiting to run\n";
  std::cout << std::flush;
  const std::size_t taken =
      combined.ends.size() - left_out + run.list_problems.size();
  return closing_lines(not_made, up_to_date, taken);
}

// Shows on a terminal how far the job has got, on one line that rewrites
// itself.
class JobProgress {
public:
  explicit JobProgress(const std::string &job)
      : job_(job), shown_(isatty(STDERR_FILENO) != 0) {}
  ~JobProgress() { clear(); }
  void show(const Combined &combined, int tasks, std::size_t images) {
    if (!shown_)
      return;
    std::cerr << "\033[Kjob " << job_ << ": " << combined.tasks_ended
              << " of " << counted(std::size_t(tasks), "task", "tasks")
              << " ended, " << combined.images_done << " of "
              << counted(images, "image", "images") << " done\r"
              << std::flush;
  }
  void clear() {
    if (shown_)
      std::cerr << "\033[K" << std::flush;
  }

private:
  std::string job_;
  bool shown_;
};

void pause_for(double seconds) {
  WaitHook sleep;
  // A stop signal ends it early.
  sleep.pass(seconds);
}

// Waits until every task has ended; a stop signal cancels the job, and the
// wait goes on until its tasks have ended (or for a while). The signal
// caught, or 0.
int wait_for_job(const std::string &folder, const run_folder::Run &run) {
  const std::string &job = run.job;
  JobProgress progress(job);
  int stopped_by = 0;
  auto cancelled_at = std::chrono::steady_clock::time_point();
  bool told_unknown = false;
  for (;;) {
    const JobStates states = job_states(job, run.tasks);
    if (!states.known && !told_unknown) {
      progress.clear();
      std::cerr << program << "job " << job << ": " << states.error
                << "; still waiting" << std::endl;
      told_unknown = true;
    }
    const Combined combined = combine(folder, run, states);
    if (combined.still_running.empty())
      return stopped_by;
    progress.show(combined, run.tasks, run.images.size());
    if (!stopped_by && stop_signals::first() != 0) {
      stopped_by = stop_signals::first();
      progress.clear();
      std::cerr << program << "cancelling job " << job << " (scancel)"
                << std::endl;
      const RunOutcome cancel = run_command(scancel_command(job));
      if (!cancel.succeeded())
        std::cerr << program << "scancel " << job << ": "
                  << cancel.describe() << std::endl;
      cancelled_at = std::chrono::steady_clock::now();
    }
    if (stopped_by &&
        std::chrono::steady_clock::now() - cancelled_at >
            std::chrono::duration<double>(cancel_wait_seconds))
      return stopped_by;
    pause_for(poll_seconds);
  }
}

// The folders made for the run, last first, so that a refused submission
// takes away exactly what it made.
struct MadeFolders {
  std::string run;
  std::vector<std::string> made;

  void remove_all() const {
    if (!run.empty())
      for (const std::string &name : run_folder::written_files())
        ::unlink((fs::path(run) / name).c_str());
    for (const std::string &folder : made)
      ::rmdir(folder.c_str());
  }
};

bool is_there(const fs::path &path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Makes the folder, its missing parents first, the folder itself for the
// user alone from the start; each folder made is kept in `folders`.
std::optional<std::string> make_folder(const fs::path &path,
                                       MadeFolders &folders) {
  std::vector<std::string> missing;
  for (fs::path at = path.parent_path(); !at.empty() && !is_there(at);
       at = at.parent_path()) {
    missing.push_back(at.string());
    if (at == at.parent_path())
      break;
  }
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (!error && ::mkdir(path.c_str(), 0700) != 0)
    error = std::error_code(errno, std::generic_category());
  folders.made.insert(folders.made.end(), missing.begin(), missing.end());
  if (error)
    return "cannot make the run folder " + path.string() + ": " +
           error.message();
  folders.made.insert(folders.made.begin(), path.string());
  return std::nullopt;
}

// The folder that holds the runs by default: whoever else may write it
// could put a folder of theirs in place of a run's.
std::optional<std::string> runs_folder(const fs::path &path,
                                       MadeFolders &folders) {
  if (!is_there(path))
    if (auto problem = make_folder(path, folders))
      return problem;
  if (auto problem = run_folder::take_folder(path, false))
    return "cannot make a run folder in " + path.string() + ": " + *problem +
           "; let no one else write it, or give --run-dir";
  return std::nullopt;
}

// A run folder given that is there must be one to trust, and empty.
std::optional<std::string> given_folder(const std::string &asked,
                                        const fs::path &path) {
  if (auto problem = run_folder::take_folder(path, false))
    return "the run folder " + asked + " cannot be used: " + *problem +
           "; give a folder of your own that no one else may write";
  std::error_code error;
  if (!fs::is_empty(path, error))
    return "the run folder " + asked +
           " is already there and not empty; give a new one";
  return std::nullopt;
}

std::optional<std::string> make_run_folder(const std::optional<std::string> &asked,
                                           MadeFolders &folders) {
  std::error_code error;
  fs::path path = asked ? fs::path(*asked) : fs::path(".queldor-runs");
  path = fs::absolute(path, error).lexically_normal();
  if (asked) {
    if (is_there(path)) {
      if (auto problem = given_folder(*asked, path))
        return problem;
    } else if (auto problem = make_folder(path, folders)) {
      return problem;
    }
    folders.run = path.string();
  } else {
    if (auto problem = runs_folder(path, folders))
      return problem;
    // A new folder a run, named by when it began.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    std::string pattern = (path / (std::string(stamp) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      return "cannot make a run folder in " + path.string() + ": " +
             std::strerror(errno);
    folders.run = pattern;
    folders.made.insert(folders.made.begin(), pattern);
  }
  return run_folder::take_folder(folders.run, true);
}

std::string job_script_text(const std::string &folder, int tasks) {
  std::error_code error;
  const std::string self =
      fs::read_symlink(platform::own_program_link(), error).string();
  return "#!/bin/sh\n"
         "# Written by queldor-batch --slurm: each task of the array makes\n"
         "# its share of this run folder's images, with the run's settings.\n"
         "exec " +
         shell_quote(self) + " --run-dir " + shell_quote(folder) +
         " --task \"$SLURM_ARRAY_TASK_ID/" + std::to_string(tasks) + "\"\n";
}

// The job id sbatch --parsable prints: "12" or "12;cluster"; empty when
// it printed none.
std::string job_id_of(const std::string &out) {
  const std::string line = first_line(out);
  const std::string job = line.substr(0, line.find(';'));
  return run_folder::is_job_id(job) ? job : "";
}

std::optional<std::string> write_run_files(const MadeFolders &folders,
                                           const run_folder::Run &run) {
  if (auto problem = run_folder::write_run(folders.run, run))
    return problem;
  return run_folder::write_job_script(folders.run,
                                     job_script_text(folders.run, run.tasks));
}

// Waits for the run's job and prints the combined report; the exit status.
int wait_and_report(const std::string &folder, const std::string &job) {
  run_folder::Run run;
  if (auto problem = run_folder::read_run(folder, run)) {
    std::cerr << program << *problem << std::endl;
    return 1;
  }
  // Known here even when it could not be written into the folder.
  run.job = job;
  stop_signals::install();
  const int signal = wait_for_job(folder, run);
  const int status = print_combined(
      combine(folder, run, job_states(run.job, run.tasks)), run);
  if (signal == 0)
    return status;
  std::cerr << program << "stopped by signal " << signal << " ("
            << strsignal(signal) << ")" << std::endl;
  return stop_signals::exit_status(signal);
}

} // namespace

std::optional<std::string> unavailable() {
  if (on_path("sbatch"))
    return std::nullopt;
  return std::string("--slurm needs Slurm's sbatch, which is not on PATH; "
                     "nothing was written");
}

int default_tasks(std::size_t images) {
  return int(std::clamp<std::size_t>((images + 3) / 4, 1, 64));
}

int submit(const CliOptions &options, const BatchSettings &given,
           const std::vector<std::string> &list_problems) {
  // Dealt once, here: an earlier pyramid is no image of the run, and no
  // task need tell of it.
  std::vector<std::string> left_out;
  const BatchSettings settings = without_earlier_pyramids(given, left_out);
  for (const std::string &line : left_out)
    std::cerr << program << line << std::endl;
  const std::vector<BatchImage> &images = settings.images;
  run_folder::Run run;
  std::error_code error;
  run.working_folder = fs::current_path(error).string();
  run.settings = options.settings;
  run.images = images;
  run.list_problems = list_problems;
  // A task more than there are images would have nothing to do.
  run.tasks = std::min(options.slurm_tasks.value_or(default_tasks(images.size())),
                       std::max(1, int(images.size())));
  run.task_of = image_tasks(settings, run.tasks);
  MadeFolders folders;
  if (auto problem = make_run_folder(options.run_folder, folders)) {
    std::cerr << program << *problem << std::endl;
    folders.remove_all();
    return 2;
  }
  if (auto problem = write_run_files(folders, run)) {
    std::cerr << program << *problem << std::endl;
    folders.remove_all();
    return 1;
  }
  const CapturedRun sbatch = run_captured(
      sbatch_command(folders.run, run.tasks, options.sbatch_options));
  run.job = job_id_of(sbatch.out);
  if (!sbatch.outcome.succeeded() || run.job.empty()) {
    std::cerr << sbatch.err;
    std::cerr << program << "sbatch refused the job ("
              << sbatch.outcome.describe()
              << "); nothing was submitted and the run folder is removed"
              << std::endl;
    folders.remove_all();
    return 1;
  }
  if (auto problem = run_folder::write_job(folders.run, run.job))
    std::cerr << program << *problem << std::endl;
  const std::string report_command =
      "queldor-batch --report " + shell_quote(folders.run);
  if (!options.wait) {
    std::cout << run.job << '\n' << report_command << std::endl;
    return 0;
  }
  std::cerr << program << "submitted job " << run.job << ": "
            << counted(std::size_t(run.tasks), "task", "tasks") << " for "
            << counted(images.size(), "image", "images") << "; "
            << report_command << " shows how it stands" << std::endl;
  return wait_and_report(folders.run, run.job);
}

int report(const std::string &given) {
  std::error_code error;
  const std::string folder = fs::absolute(given, error).lexically_normal();
  run_folder::Run run;
  if (auto problem = run_folder::read_run(folder, run)) {
    std::cerr << program << *problem << std::endl;
    return 2;
  }
  if (run.job.empty()) {
    std::cerr << program << folder << ": its job was never submitted"
              << std::endl;
    return 2;
  }
  return print_combined(combine(folder, run, job_states(run.job, run.tasks)),
                        run);
}

} // namespace slurm
