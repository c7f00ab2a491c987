// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#pragma once

// The files of a run folder: the images and settings queldor-batch --slurm
// writes for its tasks, and the report each task writes back. The one place
// that knows their names and forms.

#include "pyramid/batch.h"

#include <optional>
#include <string>
#include <vector>

namespace run_folder {

struct Run {
  // The folder the images' paths are relative to (absolute).
  std::string working_folder;
  // The options that say how the pyramids are made (CliOptions::settings).
  std::vector<std::string> settings;
  // Each image with the folder its pyramid goes in; levels are the
  // settings'.
  std::vector<BatchImage> images;
  // Arguments that named no image, each an image not made.
  std::vector<std::string> list_problems;
  int tasks = 1;
  // The scheduler's job id, once it took the job.
  std::string job;
};

// Writes the run into the folder, which is there; why it could not, or
// none. Only files of the names in written_files() are made, here and by
// write_job_script().
std::optional<std::string> write_run(const std::string &folder, const Run &run);
// The files write_run makes, for removing exactly them again.
std::vector<std::string> written_files();
// Adds the job id to the run written in the folder.
std::optional<std::string> write_job(const std::string &folder,
                                     const std::string &job);
std::optional<std::string> read_run(const std::string &folder, Run &run);

// Writes the scheduler's job script, runnable, into the folder.
std::optional<std::string> write_job_script(const std::string &folder,
                                            const std::string &text);

// Where task `task` writes its report, and (with %a for the task, as
// sbatch reads it) its standard output and error.
std::string task_report(const std::string &folder, int task);
std::string task_output_pattern(const std::string &folder);
std::string job_script(const std::string &folder);

// What one task writes as it goes: a record for each image once it has
// ended, then one that says the task ended, so that a report cut short (a
// task killed, out of time) still tells which images were done.
class TaskReport {
public:
  // Makes the file anew; error() says why not.
  explicit TaskReport(const std::string &path);
  ~TaskReport();
  TaskReport(const TaskReport &) = delete;
  TaskReport &operator=(const TaskReport &) = delete;

  const std::optional<std::string> &error() const { return error_; }
  void add(const ImageEnd &end);
  // The task ran to its end.
  void finish();

private:
  void write(const std::string &record);

  std::string path_;
  int fd_ = -1;
  std::optional<std::string> error_;
};

struct TaskRecords {
  // The file is there.
  bool found = false;
  // The task ran to its end.
  bool finished = false;
  std::vector<ImageEnd> ends;
};
// What the task's report holds; a record cut short at its end is left out.
TaskRecords read_task_report(const std::string &folder, int task);

} // namespace run_folder
