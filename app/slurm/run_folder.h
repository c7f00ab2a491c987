// app/slurm/: queldor-batch's Slurm front end: submitting a run, its
// run folder, the tasks' reports.

#pragma once

// The files of a run folder: the images and settings queldor-batch --slurm
// writes for its tasks, and the report each task writes back. The one place
// that knows their names and forms.
//
// What a run folder holds decides which files a task makes and replaces, so
// only a folder of the user's own that no one else may write is used, and
// each of its files is read the same way: the folder is opened and checked
// once, and each file is reached through it. A file that is damaged (or was
// written by a hand other than queldor-batch's) gives a message naming it,
// never a guess.

#include "pyramid/driver/batch.h"
#include "util/descriptor.h"

#include <optional>
#include <string>
#include <sys/stat.h>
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
  // The task each image is dealt to, from 0: dealt once, when the run is
  // written, so that a file rewritten or removed later changes no task's
  // share, nor what the report says of it.
  std::vector<int> task_of;
  // Arguments that named no image, each an image not made.
  std::vector<std::string> list_problems;
  int tasks = 1;
  // The scheduler's job id, once it took the job.
  std::string job;
};

// Why the file at `path`, whose own status (not a link's target's) this
// is, cannot be trusted as a run folder (`folder`) or one of its files: it
// is not of that kind, it is not user `user`'s own, or others than its
// owner may write it. None when it can.
std::optional<std::string> trust_problem(const std::string &path,
                                         const struct stat &status,
                                         uid_t user, bool folder);

// Takes a folder that is there for a run: refused (why, in one line)
// unless it can be trusted as a run folder; then, when `make_private`,
// only the user may reach it (mode 0700), for the list of images is
// private.
std::optional<std::string> take_folder(const std::string &folder,
                                       bool make_private);

// Writes the run into the folder, which is there and empty; why it could
// not, or none. Only files of the names in written_files() are made, here
// and by write_job_script(), each new and readable by the user alone.
std::optional<std::string> write_run(const std::string &folder, const Run &run);
// The files write_run makes, for removing exactly them again.
std::vector<std::string> written_files();
// Adds the job id to the run written in the folder.
std::optional<std::string> write_job(const std::string &folder,
                                     const std::string &job);
std::optional<std::string> read_run(const std::string &folder, Run &run);

// Writes the scheduler's job script into the folder.
std::optional<std::string> write_job_script(const std::string &folder,
                                            const std::string &text);

// Where task `task` writes its report.
std::string task_report(const std::string &folder, int task);
// Where the tasks' standard output and error go, as sbatch's --output
// reads it: a pattern, in which "%" starts a replacement (%a: the task)
// unless doubled, and a "\" anywhere turns every replacement off, each
// "\\" then standing for one. So the folder's path is escaped, and a folder
// whose path holds a backslash gets one file that every task appends to.
std::string task_output_pattern(const std::string &folder);
std::string job_script(const std::string &folder);

// Whether the text is a job id as Slurm gives it: a whole number.
bool is_job_id(const std::string &text);

// What one task writes as it goes: a record for each image once it has
// ended, then one that says the task ended, so that a report cut short (a
// task killed, out of time) still tells which images were done.
class TaskReport {
public:
  // Makes the file anew in the run folder; error() says why not.
  TaskReport(const std::string &folder, int task);
  TaskReport(const TaskReport &) = delete;
  TaskReport &operator=(const TaskReport &) = delete;

  const std::optional<std::string> &error() const { return error_; }
  void add(const ImageEnd &end);
  // The task ran to its end.
  void finish();

private:
  void write(const std::string &record);

  std::string path_;
  Descriptor file_;
  std::optional<std::string> error_;
};

struct TaskRecords {
  // The file is there.
  bool found = false;
  // The task ran to its end.
  bool finished = false;
  std::vector<ImageEnd> ends;
  // Why the report could not be read, or is damaged (and `ends` then
  // empty): a message naming the file.
  std::optional<std::string> problem;
};
// What the task's report holds; a record cut short at its end (a task
// killed while it wrote) is left out.
TaskRecords read_task_report(const std::string &folder, int task);

} // namespace run_folder
