// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#include "app/run_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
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

std::string in(const std::string &folder, const std::string &name) {
  return (fs::path(folder) / name).string();
}

// Closing before the check makes a failed flush count as a failure; trunc replaces whatever an
// earlier run left.
std::optional<std::string> write_file(const std::string &path,
                                      const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out)
    return "cannot write " + path + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> read_file(const std::string &path,
                                     std::string &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "cannot read " + path + ": " + std::strerror(errno);
  bytes.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  return std::nullopt;
}

// Every item, the last included, is ended by a NUL, so {"a", ""} gives "a\0\0", and split_fields
// gets back both items, the empty one included.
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

// The reverse of image_at: a folder of "." gives the bare name, so the path splits back into the
// same folder and name.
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
  // An empty second field means no output folder, since write_run stores a missing one as "".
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

// The reverse lookup of kind_name over the five kinds; an unknown name gives nullopt, which ends
// read_task_report's parse.
std::optional<ImageEnd::Kind> kind_named(const std::string &name) {
  for (ImageEnd::Kind kind :
       {ImageEnd::Kind::made, ImageEnd::Kind::up_to_date,
        ImageEnd::Kind::not_made, ImageEnd::Kind::stopped,
        ImageEnd::Kind::left_out})
    if (name == kind_name(kind))
      return kind;
  return std::nullopt;
}

// A lone field marking a report that finish() completed; it differs from every kind name, so it
// cannot be read as a record.
const char *const end_record = "end";

} // namespace

// Each image is two fields, its path and its output folder or "". tasks is the one plain-text
// file, ended by a newline. The first file that fails stops the write with its message, and files
// already written stay.
std::optional<std::string> write_run(const std::string &folder, const Run &run) {
  std::string images;
  for (const BatchImage &image : run.images)
    images += fields({image_path(image), image.pyramid_folder.value_or("")});
  const std::pair<const char *, std::string> files[] = {
      {working_folder_file, run.working_folder},
      {settings_file, fields(run.settings)},
      {images_file, images},
      {problems_file, fields(run.list_problems)},
      {tasks_file, std::to_string(run.tasks) + "\n"},
  };
  for (const auto &[name, bytes] : files)
    if (auto problem = write_file(in(folder, name), bytes))
      return problem;
  return std::nullopt;
}

// The files write_run and write_job_script make; the job file is not among them.
std::vector<std::string> written_files() {
  return {working_folder_file, settings_file, images_file, problems_file,
          tasks_file, job_script_file};
}

std::optional<std::string> write_job(const std::string &folder,
                                     const std::string &job) {
  return write_file(in(folder, job_file), job + "\n");
}

std::optional<std::string> read_run(const std::string &folder, Run &run) {
  std::string working, settings, images, problems, tasks, job;
  // All five files must be readable, or the folder is rejected as a run folder; the job file is
  // optional.
  for (auto [name, bytes] :
       {std::pair<const char *, std::string *>{working_folder_file, &working},
        {settings_file, &settings},
        {images_file, &images},
        {problems_file, &problems},
        {tasks_file, &tasks}})
    if (auto problem = read_file(in(folder, name), *bytes))
      return folder + " is not a run folder of queldor-batch --slurm: " +
             *problem;
  run.working_folder = working;
  run.settings = split_fields(settings);
  const std::vector<std::string> image_fields = split_fields(images);
  run.images.clear();
  // Fields are taken in pairs, so an odd field left at the end is dropped.
  for (std::size_t i = 0; i + 1 < image_fields.size(); i += 2)
    run.images.push_back(image_at(image_fields[i], image_fields[i + 1]));
  run.list_problems = split_fields(problems);
  // atoi gives 0 for text it cannot read, so the task count is never below 1.
  run.tasks = std::max(1, std::atoi(tasks.c_str()));
  // Not there until the scheduler took the job.
  run.job.clear();
  // read_file returns nullopt on success, hence the negation. Only the first line is kept, which
  // drops the newline write_job adds.
  if (!read_file(in(folder, job_file), job))
    run.job = job.substr(0, job.find('\n'));
  return std::nullopt;
}

std::string task_report(const std::string &folder, int task) {
  return in(folder, "task-" + std::to_string(task) + ".report");
}

std::string task_output_pattern(const std::string &folder) {
  // %a is left for Slurm to fill in with the array task's index.
  return in(folder, "task-%a.out");
}

std::string job_script(const std::string &folder) {
  return in(folder, job_script_file);
}

std::optional<std::string> write_job_script(const std::string &folder,
                                            const std::string &text) {
  const std::string path = job_script(folder);
  if (auto problem = write_file(path, text))
    return problem;
  // The mode makes the script runnable, as the message says.
  if (::chmod(path.c_str(), 0755) != 0)
    return "cannot make " + path + " runnable: " + std::strerror(errno);
  return std::nullopt;
}

TaskReport::TaskReport(const std::string &path) : path_(path) {
  // O_TRUNC starts a fresh report, and O_APPEND puts each write at the end. A failure is kept in
  // error_, and later writes then do nothing.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
               0644);
  if (fd_ < 0)
    error_ = "cannot make " + path + ": " + std::strerror(errno);
}

TaskReport::~TaskReport() {
  if (fd_ >= 0)
    ::close(fd_);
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
  if (fd_ < 0)
    return;
  std::size_t done = 0;
  while (done < record.size()) {
    // Short writes loop until the whole record is out, and EINTR retries. Any other failure keeps
    // only the first error and drops the rest of the record.
    const ssize_t wrote = ::write(fd_, record.data() + done, record.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      if (!error_)
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
      return;
    }
    done += std::size_t(wrote);
  }
}

TaskRecords read_task_report(const std::string &folder, int task) {
  TaskRecords records;
  std::string bytes;
  // A missing or unreadable report leaves found false and no ends.
  if (read_file(task_report(folder, task), bytes))
    return records;
  records.found = true;
  const std::vector<std::string> items = split_fields(bytes);
  // A record is its kind, image, detail, note count, then that many notes. The parse stops at the
  // first unknown kind or cut-short record, keeping the records before it. finished is set only
  // when the end field is reached.
  for (std::size_t at = 0; at < items.size();) {
    if (items[at] == end_record) {
      records.finished = true;
      break;
    }
    const auto kind = kind_named(items[at]);
    if (!kind || at + 4 > items.size())
      break;
    const std::size_t notes = std::size_t(std::atol(items[at + 3].c_str()));
    if (at + 4 + notes > items.size())
      break;
    ImageEnd end{*kind, items[at + 1], items[at + 2], {}};
    end.notes.assign(items.begin() + long(at + 4),
                     items.begin() + long(at + 4 + notes));
    records.ends.push_back(std::move(end));
    // E.g. fields "made", "a.tif", "", "2", n1, n2 make one ImageEnd with two notes and move at
    // forward by 6.
    at += 4 + notes;
  }
  return records;
}

} // namespace run_folder
