// app/slurm/: queldor-batch's Slurm front end: submitting a run, its
// run folder, the tasks' reports.

#include "app/slurm/run_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace run_folder {

namespace {

// Paths may hold any byte but NUL, so every list is NUL-separated.
const char *const working_folder_file = "working-folder";
const char *const settings_file = "settings";
const char *const images_file = "images";
const char *const problems_file = "problems";
const char *const tasks_file = "tasks";
const char *const job_file = "job";
const char *const job_script_file = "job.sh";

// The most each file may hold: more is damage, never a reason to take that
// much memory. A list of images of 256 MiB holds a few million paths.
constexpr std::size_t most_number_bytes = 64;
constexpr std::size_t most_path_bytes = 64 * 1024;
constexpr std::size_t most_settings_bytes = 1024 * 1024;
constexpr std::size_t most_list_bytes = std::size_t(256) * 1024 * 1024;
// The largest count a run holds (the command line's own largest).
constexpr std::uint64_t most_count = 999999999;

std::string in(const std::string &folder, const std::string &name) {
  return (fs::path(folder) / name).string();
}

std::string damaged(const std::string &path, const std::string &what) {
  return path + " is damaged: " + what;
}

// The decimal number the text is, when it is one from 0 to `most`.
std::optional<std::uint64_t> whole_number(const std::string &text,
                                          std::uint64_t most) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::uint64_t number = std::stoull(text);
  if (number > most)
    return std::nullopt;
  return number;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// The run folder opened, once it is found to be one to trust; each file of
// it is then reached through the descriptor, so that the folder checked is
// the folder used, whatever its path comes to name meanwhile. `missing`
// tells that there is no such folder.
std::optional<std::string> open_folder(const std::string &folder,
                                       Descriptor &opened, bool &missing) {
  opened = Descriptor(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  missing = opened.get() < 0 && errno == ENOENT;
  if (opened.get() < 0) {
    const int error = errno;
    struct stat named {};
    if (::lstat(folder.c_str(), &named) == 0 && S_ISLNK(named.st_mode))
      return folder + " is a symbolic link, not a folder";
    if (error == ENOTDIR)
      return folder + " is not a folder";
    return "cannot read " + folder + ": " + std::strerror(error);
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0)
    return "cannot look at " + folder + ": " + std::strerror(errno);
  return trust_problem(folder, status, ::geteuid(), true);
}

// Reads a whole file of the opened folder, `most` bytes at the most; sets
// `missing` when there is no such file.
std::optional<std::string> read_in(int folder, const std::string &path,
                                   const char *name, std::size_t most,
                                   std::string &bytes, bool &missing) {
  // Non-blocking: a FIFO at the name must not hang the reader; it is then
  // refused as not a plain file.
  const Descriptor file(::openat(
      folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  missing = file.get() < 0 && errno == ENOENT;
  if (file.get() < 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return "cannot look at " + path + ": " + std::strerror(errno);
  if (auto problem = trust_problem(path, status, ::geteuid(), false))
    return problem;
  if (std::uint64_t(status.st_size) > most)
    return damaged(path, "it is larger than such a file can be (" +
                             std::to_string(status.st_size) + " bytes)");
  bytes.assign(std::size_t(status.st_size), '\0');
  std::size_t done = 0;
  // The size it had when looked at is all that is read.
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.get(), &bytes[done], bytes.size() - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return "cannot read " + path + ": " + std::strerror(errno);
    if (got == 0)
      break;
    done += std::size_t(got);
  }
  bytes.resize(done);
  return std::nullopt;
}

// Writes all of the bytes; the errno of the failure, or 0.
int write_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return wrote < 0 ? errno : EIO;
    done += std::size_t(wrote);
  }
  return 0;
}

// Makes a new file in the opened folder, for the user alone, holding the
// bytes; never one that is there already.
std::optional<std::string> write_new(int folder, const std::string &path,
                                     const char *name,
                                     const std::string &bytes) {
  Descriptor file(::openat(folder, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
  if (file.get() < 0)
    return "cannot make " + path + ": " + std::strerror(errno);
  int error = write_all(file.get(), bytes);
  if (::close(file.release()) != 0 && error == 0)
    error = errno;
  if (error != 0)
    return "cannot write " + path + ": " + std::strerror(error);
  return std::nullopt;
}

std::optional<std::string> write_files(
    const std::string &folder,
    const std::vector<std::pair<const char *, std::string>> &files) {
  Descriptor opened;
  bool missing = false;
  if (auto problem = open_folder(folder, opened, missing))
    return problem;
  for (const auto &[name, bytes] : files)
    if (auto problem = write_new(opened.get(), in(folder, name), name, bytes))
      return problem;
  return std::nullopt;
}

std::string fields(const std::vector<std::string> &items) {
  std::string bytes;
  for (const std::string &item : items)
    bytes += item + '\0';
  return bytes;
}

// The fields of a NUL-separated list; what follows the last NUL (a field
// cut short) is left out.
std::vector<std::string> split_fields(const std::string &bytes) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos;
       start = end + 1)
    items.push_back(bytes.substr(start, end - start));
  return items;
}

// The fields of a list written whole; a field cut short is damage.
std::optional<std::string> whole_fields(const std::string &path,
                                        const std::string &bytes,
                                        std::vector<std::string> &items) {
  if (!bytes.empty() && bytes.back() != '\0')
    return damaged(path, "it ends in the middle of an entry");
  items = split_fields(bytes);
  return std::nullopt;
}

std::string image_path(const BatchImage &image) {
  return image.folder == "." ? image.name
                             : (fs::path(image.folder) / image.name).string();
}

BatchImage image_at(const std::string &path, const std::string &pyramid_folder) {
  const fs::path as_path(path);
  BatchImage image;
  image.folder =
      as_path.has_parent_path() ? as_path.parent_path().string() : ".";
  image.name = as_path.filename().string();
  if (!pyramid_folder.empty())
    image.pyramid_folder = pyramid_folder;
  return image;
}

const char *kind_name(ImageEnd::Kind kind) {
  switch (kind) {
  case ImageEnd::Kind::made:
    return "made";
  case ImageEnd::Kind::up_to_date:
    return "up-to-date";
  case ImageEnd::Kind::not_made:
    return "not-made";
  case ImageEnd::Kind::stopped:
    return "stopped";
  case ImageEnd::Kind::left_out:
    return "left-out";
  }
  return "";
}

std::optional<ImageEnd::Kind> kind_named(const std::string &name) {
  for (ImageEnd::Kind kind :
       {ImageEnd::Kind::made, ImageEnd::Kind::up_to_date,
        ImageEnd::Kind::not_made, ImageEnd::Kind::stopped,
        ImageEnd::Kind::left_out})
    if (name == kind_name(kind))
      return kind;
  return std::nullopt;
}

const char *const end_record = "end";

// The files of a run, each read whole and checked.
struct RunFiles {
  std::string working, settings, images, problems, tasks, job;
  bool job_missing = false;
};

std::optional<std::string> read_files(const std::string &folder,
                                      RunFiles &files) {
  Descriptor opened;
  bool missing = false;
  if (auto problem = open_folder(folder, opened, missing))
    return folder + (missing ? " is not a run folder of queldor-batch --slurm: "
                             : " cannot be used as a run folder: ") +
           *problem;
  const struct {
    const char *name;
    std::size_t most;
    std::string *bytes;
  } wanted[] = {
      {working_folder_file, most_path_bytes, &files.working},
      {settings_file, most_settings_bytes, &files.settings},
      {images_file, most_list_bytes, &files.images},
      {problems_file, most_list_bytes, &files.problems},
      {tasks_file, most_number_bytes, &files.tasks},
  };
  for (const auto &file : wanted)
    if (auto problem = read_in(opened.get(), in(folder, file.name), file.name,
                               file.most, *file.bytes, missing))
      return missing ? folder + " is not a run folder of queldor-batch "
                                "--slurm: " + *problem
                     : *problem;
  // Not there until the scheduler took the job.
  if (auto problem = read_in(opened.get(), in(folder, job_file), job_file,
                             most_number_bytes, files.job, files.job_missing))
    if (!files.job_missing)
      return problem;
  return std::nullopt;
}

// The number a file holds on its one line.
std::string line_of(const std::string &bytes) {
  return bytes.size() > 0 && bytes.back() == '\n'
             ? bytes.substr(0, bytes.size() - 1)
             : bytes;
}

std::optional<std::string> parse_images(const std::string &path,
                                        const std::string &bytes, Run &run) {
  std::vector<std::string> items;
  if (auto problem = whole_fields(path, bytes, items))
    return problem;
  // Each image: its path, its pyramid's folder (empty: its own), its task.
  if (items.size() % 3 != 0)
    return damaged(path, "an image's entry is not whole");
  run.images.clear();
  run.task_of.clear();
  for (std::size_t i = 0; i < items.size(); i += 3) {
    const auto task = whole_number(items[i + 2], std::uint64_t(run.tasks - 1));
    if (items[i].empty())
      return damaged(path, "an image's path is empty");
    if (!task)
      return damaged(path, "the task of " + items[i] + " is not one of the " +
                               std::to_string(run.tasks) + " of the run");
    run.images.push_back(image_at(items[i], items[i + 1]));
    run.task_of.push_back(int(*task));
  }
  return std::nullopt;
}

std::optional<std::string> parse_run(const std::string &folder,
                                     const RunFiles &files, Run &run) {
  if (files.working.empty() || files.working.front() != '/' ||
      files.working.find('\0') != std::string::npos)
    return damaged(in(folder, working_folder_file),
                   "it holds no absolute path");
  run.working_folder = files.working;
  if (auto problem = whole_fields(in(folder, settings_file), files.settings,
                                  run.settings))
    return problem;
  if (auto problem = whole_fields(in(folder, problems_file), files.problems,
                                  run.list_problems))
    return problem;
  const auto tasks = whole_number(line_of(files.tasks), most_count);
  if (!tasks || *tasks == 0)
    return damaged(in(folder, tasks_file), "it holds no count of tasks");
  run.tasks = int(*tasks);
  if (auto problem = parse_images(in(folder, images_file), files.images, run))
    return problem;
  // A run is given no more tasks than it has images.
  if (run.tasks > std::max<int>(1, int(run.images.size())))
    return damaged(in(folder, tasks_file),
                   "it counts more tasks than the run has images");
  run.job = files.job_missing ? "" : line_of(files.job);
  if (!files.job_missing && !is_job_id(run.job))
    return damaged(in(folder, job_file), "it holds no job id");
  return std::nullopt;
}

} // namespace

std::optional<std::string> trust_problem(const std::string &path,
                                         const struct stat &status,
                                         uid_t user, bool folder) {
  if (folder && !S_ISDIR(status.st_mode))
    return path + " is not a folder";
  if (!folder && !S_ISREG(status.st_mode))
    return path + " is not a plain file";
  if (status.st_uid != user)
    return path + " belongs to another user (uid " +
           std::to_string(status.st_uid) + ")";
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path + " may be written by others than its owner (mode " +
           mode_text(status.st_mode) + ")";
  return std::nullopt;
}

std::optional<std::string> take_folder(const std::string &folder,
                                       bool make_private) {
  Descriptor opened;
  bool missing = false;
  if (auto problem = open_folder(folder, opened, missing))
    return problem;
  if (make_private && ::fchmod(opened.get(), 0700) != 0)
    return "cannot make " + folder + " private: " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> write_run(const std::string &folder, const Run &run) {
  std::string images;
  for (std::size_t i = 0; i < run.images.size(); ++i)
    images += fields({image_path(run.images[i]),
                      run.images[i].pyramid_folder.value_or(""),
                      std::to_string(i < run.task_of.size() ? run.task_of[i]
                                                            : 0)});
  return write_files(folder,
                     {{working_folder_file, run.working_folder},
                      {settings_file, fields(run.settings)},
                      {images_file, images},
                      {problems_file, fields(run.list_problems)},
                      {tasks_file, std::to_string(run.tasks) + "\n"}});
}

std::vector<std::string> written_files() {
  return {working_folder_file, settings_file, images_file, problems_file,
          tasks_file, job_script_file};
}

std::optional<std::string> write_job(const std::string &folder,
                                     const std::string &job) {
  return write_files(folder, {{job_file, job + "\n"}});
}

std::optional<std::string> read_run(const std::string &folder, Run &run) {
  RunFiles files;
  if (auto problem = read_files(folder, files))
    return problem;
  return parse_run(folder, files, run);
}

bool is_job_id(const std::string &text) {
  return whole_number(text, UINT64_MAX).has_value();
}

std::string task_report(const std::string &folder, int task) {
  return in(folder, "task-" + std::to_string(task) + ".report");
}

std::string task_output_pattern(const std::string &folder) {
  const bool replacing = folder.find('\\') == std::string::npos;
  const char special = replacing ? '%' : '\\';
  std::string pattern;
  for (const char c : folder) {
    if (c == special)
      pattern += c;
    pattern += c;
  }
  return pattern + (replacing ? "/task-%a.out" : "/tasks.out");
}

std::string job_script(const std::string &folder) {
  return in(folder, job_script_file);
}

std::optional<std::string> write_job_script(const std::string &folder,
                                            const std::string &text) {
  return write_files(folder, {{job_script_file, text}});
}

TaskReport::TaskReport(const std::string &folder, int task)
    : path_(task_report(folder, task)) {
  Descriptor opened;
  bool missing = false;
  if (auto problem = open_folder(folder, opened, missing)) {
    error_ = folder + " cannot be used as a run folder: " + *problem;
    return;
  }
  const std::string name = fs::path(path_).filename().string();
  // Anew: a task run again (requeued) reports afresh.
  file_ = Descriptor(::openat(opened.get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_APPEND |
                                  O_NOFOLLOW | O_CLOEXEC,
                              0600));
  struct stat status {};
  if (file_.get() < 0 || ::fstat(file_.get(), &status) != 0)
    error_ = "cannot make " + path_ + ": " + std::strerror(errno);
  else
    error_ = trust_problem(path_, status, ::geteuid(), false);
  if (error_)
    file_ = Descriptor();
}

void TaskReport::add(const ImageEnd &end) {
  std::vector<std::string> record = {kind_name(end.kind), end.image,
                                     end.detail,
                                     std::to_string(end.notes.size())};
  record.insert(record.end(), end.notes.begin(), end.notes.end());
  write(fields(record));
}

void TaskReport::finish() { write(fields({end_record})); }

// One write a record, so that a task killed in the middle leaves at most
// the last record cut short.
void TaskReport::write(const std::string &record) {
  if (file_.get() < 0)
    return;
  if (const int error = write_all(file_.get(), record); error != 0 && !error_)
    error_ = "cannot write " + path_ + ": " + std::strerror(error);
}

TaskRecords read_task_report(const std::string &folder, int task) {
  TaskRecords records;
  const std::string path = task_report(folder, task);
  const std::string name = fs::path(path).filename().string();
  Descriptor opened;
  std::string bytes;
  bool missing = false;
  if (auto problem = open_folder(folder, opened, missing)) {
    records.problem = folder + " cannot be used as a run folder: " + *problem;
    return records;
  }
  if (auto problem = read_in(opened.get(), path, name.c_str(),
                             most_list_bytes, bytes, missing)) {
    if (!missing)
      records.problem = problem;
    return records;
  }
  records.found = true;
  const std::vector<std::string> items = split_fields(bytes);
  // A report that ends with its end record was written whole: nothing in
  // it can be cut short, so a record that runs past the end is damage.
  const bool whole = !items.empty() && items.back() == end_record &&
                     bytes.back() == '\0';
  for (std::size_t at = 0; at < items.size();) {
    if (items[at] == end_record) {
      records.finished = true;
      if (at + 1 != items.size())
        records.problem = damaged(path, "records follow the end of the task");
      break;
    }
    const auto kind = kind_named(items[at]);
    if (!kind) {
      records.problem = damaged(path, "a record does not say how an image "
                                      "ended");
      break;
    }
    const std::size_t left = items.size() - at;
    const auto notes =
        left < 4 ? std::optional<std::uint64_t>(0)
                 : whole_number(items[at + 3], most_count);
    if (!notes) {
      records.problem = damaged(path, "a record's count of notes is not a "
                                      "count");
      break;
    }
    if (left < 4 || *notes > left - 4)
      break;
    ImageEnd end{*kind, items[at + 1], items[at + 2], {}};
    end.notes.assign(items.begin() + long(at + 4),
                     items.begin() + long(at + 4 + *notes));
    records.ends.push_back(std::move(end));
    at += 4 + std::size_t(*notes);
  }
  if (whole && !records.finished && !records.problem)
    records.problem = damaged(path, "a record runs past the end of the task");
  // Where a report is damaged is not known; none of it is taken.
  if (records.problem)
    records.ends.clear();
  return records;
}

} // namespace run_folder
