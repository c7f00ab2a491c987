#include "pyramid/batch.h"

#include "pyramid/folder_lock.h"
#include "pyramid/platform.h"
#include "pyramid/progress.h"
#include "pyramid/tiff_limits.h"
#include "util/numtext.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A level needs a source of at least 2 x 2 pixels, and image sizes are 32-bit,
// so no image holds more levels than this.
constexpr int max_levels = 31;

bool exists(const std::string &path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool same_file(const std::string &a, const std::string &b) {
  std::error_code ec;
  return a == b || fs::equivalent(a, b, ec);
}

// Why the listed image is not one the run may read; empty when it is. stat,
// not open: opening a FIFO would wait for a writer for ever.
std::optional<std::string> source_problem(const std::string &source) {
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0)
    return errno == ENOENT
               ? std::string("no such file")
               : std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(status.st_mode))
    return std::string("not a regular file");
  return std::nullopt;
}

// Why a file of that name cannot be made, such as a name too long for the
// file system; empty when it can, or when it is there.
std::optional<std::string> unmakeable(const std::string &path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 || errno == ENOENT)
    return std::nullopt;
  return "cannot make " + path + ": " + std::strerror(errno);
}

// Why the pyramid path may not be replaced; empty when it may. The tools
// write through a link, so a link would have them overwrite its target,
// which may be any file of the user's.
std::optional<std::string> pyramid_path_problem(const std::string &pyramid) {
  struct stat status {};
  if (::lstat(pyramid.c_str(), &status) != 0)
    return errno == ENOENT ? std::nullopt
                           : std::optional<std::string>(
                                 "its pyramid file " + pyramid +
                                 " cannot be made: " + std::strerror(errno));
  if (S_ISLNK(status.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(pyramid, ec);
    return "its pyramid file " + pyramid + " is a link to " +
           (ec ? std::string("another file") : target.string()) +
           "; the run would overwrite " +
           (ec ? std::string("it") : target.string());
  }
  if (!S_ISREG(status.st_mode))
    return "its pyramid file " + pyramid + " is not a regular file";
  // The tools rewrite the file in place, so every other name of it would
  // change too.
  if (status.st_nlink > 1)
    return "its pyramid file " + pyramid +
           " has other names (hard links); the run would overwrite them too";
  return std::nullopt;
}

// Why nothing can be written in the folder; empty when something can. Found
// here, the user is told the cause instead of a tool's failure at level 1.
std::optional<std::string> folder_problem(const std::string &folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write in " + folder + ": " + std::strerror(errno);
  return std::nullopt;
}

std::string to_platform_separators(std::string folder) {
  std::replace(folder.begin(), folder.end(), '/', platform::path_separator);
  return folder;
}

// Level `level` of an image: its size halved that many times.
ImageSize level_size(ImageSize size, int level) {
  for (int i = 0; i < level; ++i)
    size = {size.width / 2, size.height / 2};
  return size;
}

// The name without its last four characters, meant to be ".tif".
std::string base_of(const std::string &name) {
  return name.size() < 4 ? name : name.substr(0, name.size() - 4);
}

struct ImagePaths {
  ImagePaths(const std::string &folder, const std::string &name,
             const std::string &prefix)
      : in_folder(folder + platform::path_separator), source(in_folder + name),
        working_copy(in_folder + "temp.tif"),
        level_strip_file(in_folder + "temp2.tif"),
        raw_level_file(in_folder + "temp.ipf"),
        pyramid(in_folder + prefix + name),
        level_stem(in_folder + base_of(name) + "_") {}

  std::string level(int number) const {
    return level_stem + int2str(number) + ".tif";
  }
  std::vector<std::string> work_files() const {
    return {working_copy, level_strip_file, raw_level_file};
  }

  std::string in_folder;
  std::string source;
  std::string working_copy;
  std::string level_strip_file;
  std::string raw_level_file;
  std::string pyramid;
  std::string level_stem;
};

// Why an image cannot be made; empty when it can.
using Failure = std::optional<std::string>;

// Starts no command once a stop is asked for, so whatever makes the image
// ends at its next command; a command that runs gets the stop through the
// runner's own hook. The clean-up's deletes run all the same.
class StoppableRunner : public CommandRunner {
public:
  StoppableRunner(CommandRunner &inner, BatchObserver &observer)
      : inner_(inner), observer_(observer) {}

  RunOutcome run(const Command &command) override {
    if (observer_.stop_requested())
      return {RunOutcome::Kind::not_started, ECANCELED};
    return inner_.run(command);
  }
  RunOutcome run_to_end(const Command &command) override {
    return inner_.run_to_end(command);
  }

private:
  CommandRunner &inner_;
  BatchObserver &observer_;
};

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

const char *const stopped_reason = "not finished: the run was stopped";

class BatchRun {
public:
  BatchRun(const BatchSettings &settings, CommandRunner &runner,
           BatchObserver &observer, const BatchTools &tools)
      : settings_(settings), runner_(runner, observer), observer_(observer),
        tools_(tools) {}

  BatchReport run() {
    observer_.progress(0);
    const int count = static_cast<int>(settings_.images.size());
    for (int i = 1; i <= count && !report_.stopped; ++i) {
      const BatchImage &image = settings_.images[i - 1];
      if (observer_.stop_requested()) {
        stop_before(i);
        break;
      }
      observer_.image_starting(i);
      const std::string folder = to_platform_separators(image.folder);
      const ImagePaths paths(folder, image.name, settings_.prefix);
      if (!enter_folder(folder)) {
        stop_before(i);
        break;
      }
      Failure failure = obstacle(image, paths);
      if (!failure) {
        failure = make_pyramid(i, image.levels, paths);
        if (failure && observer_.stop_requested()) {
          failure = stopped_reason;
          stop_within(i, paths.source);
        }
      }
      if (failure)
        report_problem(paths.source, *failure);
      else
        report_.made.push_back(paths.pyramid);
      if (!report_.stopped)
        finish_image(i);
    }
    lock_.release();
    if (report_.stopped)
      tell_stop();
    std::cout << std::endl << "koniec" << std::endl;
    return report_;
  }

private:
  // Waits until this run holds the folder's lock; false when a stop is
  // asked for meanwhile. A folder that cannot be locked is worked in all the
  // same, with a note; one that is not there is left to the checks.
  bool enter_folder(const std::string &folder) {
    if (folder.empty() || (folder == locked_folder_ && lock_.held()))
      return true;
    lock_.release();
    locked_folder_ = folder;
    bool waited = false;
    for (;;) {
      switch (lock_.try_take(folder)) {
      case FolderLock::Outcome::held:
        if (waited) {
          std::cerr << "queldor: " << folder << ": the other run has ended"
                    << std::endl;
          observer_.progress(last_progress_);
        }
        return true;
      case FolderLock::Outcome::failed:
        if (lock_.error_code() != ENOENT && lock_.error_code() != ENOTDIR)
          note(folder + ": cannot be locked against other runs (" +
               lock_.error() +
               "); another run in this folder at the same time would "
               "spoil this one's files");
        return true;
      case FolderLock::Outcome::busy:
        if (!waited)
          std::cerr << "queldor: " << folder
                    << ": waiting for another run in this folder to end"
                    << std::endl;
        waited = true;
        if (observer_.stop_requested())
          return false;
        observer_.waiting_for_folder(folder);
        break;
      }
    }
  }

  // The stop came between images: nothing is half-made.
  void stop_before(int index) {
    report_.stopped = true;
    report_.not_started =
        static_cast<int>(settings_.images.size()) - (index - 1);
  }

  void stop_within(int index, const std::string &source) {
    report_.stopped = true;
    report_.unfinished.push_back(source);
    report_.not_started = static_cast<int>(settings_.images.size()) - index;
  }

  // A comment line in the trace, so it can still be pasted into a shell,
  // and the same on standard error.
  void tell_stop() {
    std::string text = "the run was stopped";
    if (!report_.unfinished.empty())
      text += "; " + listed(report_.unfinished) +
              (report_.unfinished.size() == 1 ? " was" : " were") +
              " not finished";
    if (report_.not_started > 0)
      text += "; " + int2str(report_.not_started) +
              (report_.not_started == 1 ? " image was" : " images were") +
              " not started";
    std::cout << "# " << text << '\n';
    std::cerr << "queldor: " << text << std::endl;
  }

  // A reason not to start the image: making it would overwrite or delete a
  // file that this run did not make.
  Failure obstacle(const BatchImage &image, const ImagePaths &paths) const {
    if (image.folder.empty())
      return std::string("no folder is set");
    if (!exists(paths.source))
      return std::string("no such file");
    if (Failure f = source_problem(paths.source))
      return f;
    std::vector<std::string> ours = paths.work_files();
    for (int level = 1; level <= std::min(image.levels, max_levels); ++level)
      ours.push_back(paths.level(level));
    // This run holds the folder's lock, so no other run is using them now.
    std::vector<std::string> in_the_way;
    Failure unmakeable_file;
    for (const std::string &file : ours) {
      if (exists(file))
        in_the_way.push_back(file);
      else if (!unmakeable_file)
        unmakeable_file = unmakeable(file);
    }
    if (in_the_way.size() == 1)
      return in_the_way[0] +
             " is in the way: the run writes and removes a file of that "
             "name; it may be left from an interrupted run, and can be "
             "deleted if it is not yours";
    if (!in_the_way.empty())
      return listed(in_the_way) +
             " are in the way: the run writes and removes files of those "
             "names; they may be left from an interrupted run, and can be "
             "deleted if they are not yours";
    if (unmakeable_file)
      return unmakeable_file;
    if (same_file(paths.pyramid, paths.source))
      return "its pyramid file " + paths.pyramid +
             " would replace the image itself";
    for (const BatchImage &other : settings_.images)
      if (same_file(paths.pyramid,
                    ImagePaths(to_platform_separators(other.folder), other.name,
                               settings_.prefix)
                        .source))
        return "its pyramid file " + paths.pyramid +
               " would replace another chosen image";
    if (std::find(ours.begin(), ours.end(), paths.pyramid) != ours.end())
      return "its pyramid file " + paths.pyramid + " would be a work file";
    if (Failure f = pyramid_path_problem(paths.pyramid))
      return f;
    return folder_problem(to_platform_separators(image.folder));
  }

  Failure make_pyramid(int index, int levels, const ImagePaths &paths) {
    const ImageProbe probe = tools_.probe(paths.source);
    if (!probe.info)
      return probe.error;
    const ImageInfo &source = *probe.info;
    if (Failure f = too_large_for_raw2tiff(source.size, levels))
      return f;
    start_work(index, source, levels);

    // Level images 1..level_files may exist: a tool that fails can leave a
    // partial output behind, so a failed level is removed too.
    int level_files = 0;
    Failure failure = make_levels(levels, paths, source, level_files);
    bool assemble_started = false;
    const std::uint64_t full_size_bytes =
        tiled_tiff_bytes(source.size, source.bytes_per_pixel);
    if (!failure)
      failure = step(tile_command(paths.source, paths.working_copy,
                                  format_for(full_size_bytes), pages_of(source),
                                  bit_order_of(source)),
                     "tiling the full-size image");
    if (!failure)
      advance(WorkStep::tile_full_size, 0, level_files);
    // tiffcp copies the source's NewSubfileType, and a first page marked
    // reduced-resolution or as one page of many would mislead readers.
    if (!failure && source.subfile_type != 0)
      failure = step(mark_full_size_command(paths.working_copy),
                     "marking the full-size image as such");
    if (!failure) {
      std::vector<std::string> inputs{paths.working_copy};
      std::uint64_t bytes = full_size_bytes;
      for (int level = 1; level <= level_files; ++level) {
        inputs.push_back(paths.level(level));
        bytes += tiled_tiff_bytes(level_size(source.size, level), 3);
      }
      const Command assemble =
          assemble_command(inputs, paths.pyramid, format_for(bytes));
      const RunOutcome outcome = runner_.run(assemble);
      assemble_started = outcome.kind != RunOutcome::Kind::not_started;
      failure =
          failed("assembling " + paths.pyramid, assemble.front(), outcome);
      if (!failure)
        advance(WorkStep::assemble, 0, level_files);
    }
    // Exit statuses alone do not prove the result: raw2tiff, for one, exits
    // 0 after a failed write and leaves a short file.
    if (!failure)
      if (auto problem = tools_.check(paths.pyramid, source.size, level_files))
        failure = "checking the result: " + paths.pyramid + " " + *problem;
    for (int level = 1; level <= level_files; ++level)
      remove(paths.level(level));
    for (const std::string &work_file : paths.work_files())
      remove(work_file);
    if (failure && assemble_started)
      remove(paths.pyramid);
    return failure;
  }

  // raw2tiff writes classic TIFF only, and refuses raw input of 4 GiB.
  static Failure too_large_for_raw2tiff(ImageSize source, int levels) {
    const ImageSize first = level_size(source, 1);
    if (levels < 1 || first.width == 0 || first.height == 0 ||
        format_for(stripped_tiff_bytes(first, 3)) == TiffFormat::classic)
      return std::nullopt;
    return "level 1 would be " + std::to_string(first.width) + " x " +
           std::to_string(first.height) +
           " pixels, more than raw2tiff can write: it writes classic TIFF "
           "only, which ends at 4 GiB";
  }

  // Makes levels 1..N, each from the one before, as far as the image holds
  // them. level_files ends as the highest level whose image was written.
  Failure make_levels(int levels, const ImagePaths &paths,
                      const ImageInfo &image, int &level_files) {
    for (int level = 1; level <= levels; ++level) {
      observer_.level_starting();
      const std::string source =
          level == 1 ? paths.source : paths.level(level - 1);
      const std::uint64_t copy_bytes =
          level == 1
              ? stripped_tiff_bytes(image.size, image.bytes_per_pixel)
              : stripped_tiff_bytes(level_size(image.size, level - 1), 3);
      const std::string at = "level " + int2str(level) + ", ";
      if (Failure f = step(
              strip_command(source, paths.working_copy, format_for(copy_bytes),
                            level == 1 ? pages_of(image) : Pages::first),
              at + "rewriting " + source + " in strips"))
        return f;
      advance(WorkStep::strip_copy, level, levels);
      const ReduceResult reduced =
          tools_.reduce(paths.working_copy, paths.raw_level_file);
      if (!reduced.ok)
        return at + "reducing: " + reduced.error;
      advance(WorkStep::reduce, level, levels);
      const ImageSize size = level_size(reduced.source, 1);
      if (size.width == 0 || size.height == 0) {
        note(paths.source + ": holds " + int2str(level - 1) + " of the " +
             int2str(levels) +
             " levels asked for; a level needs a source of at least 2 x 2 "
             "pixels");
        break;
      }
      if (Failure f =
              step(wrap_command(size.width, size.height, paths.raw_level_file,
                                paths.level_strip_file),
                   at + "wrapping the raw level"))
        return f;
      advance(WorkStep::wrap, level, levels);
      if (Failure f = step(mark_reduced_command(paths.level_strip_file),
                           at + "marking it as a reduced-resolution image"))
        return f;
      // Levels are reduced as stored, so they take the full-size image's
      // orientation as it is; 1 is the default and needs no tag.
      if (image.orientation != 1)
        if (Failure f = step(
                orientation_command(paths.level_strip_file, image.orientation),
                at + "giving it the image's orientation"))
          return f;
      level_files = level;
      if (Failure f =
              step(tile_command(paths.level_strip_file, paths.level(level),
                                format_for(tiled_tiff_bytes(size, 3))),
                   at + "tiling"))
        return f;
      advance(WorkStep::tile_level, level, levels);
    }
    return std::nullopt;
  }

  // Naming a source of one page alone spares its warnings being shown
  // twice; the trace of sources libtiff is content with stays as it was.
  static Pages pages_of(const ImageInfo &source) {
    return source.single_page && source.warned ? Pages::only_one : Pages::first;
  }

  static BitOrder bit_order_of(const ImageInfo &source) {
    return source.fill_order == 2 ? BitOrder::msb_first : BitOrder::as_input;
  }

  Failure step(const Command &command, const std::string &what) {
    return failed(what, command.front(), runner_.run(command));
  }

  static Failure failed(const std::string &what, const std::string &program,
                        const RunOutcome &outcome) {
    if (outcome.succeeded())
      return std::nullopt;
    return what + ": " + program + " " + outcome.describe();
  }

  // A file that is not there after a failed removal was never made (its name
  // may be too long for the file system): that is no failure to tell.
  void remove(const std::string &file) {
    // A stop does not reach the delete, but a second Ctrl-C in the terminal
    // does, as it reaches every program of the terminal's job; the delete is
    // then run again, so that the stop leaves no file behind.
    RunOutcome outcome;
    for (int attempt = 0; attempt < 3; ++attempt) {
      outcome = runner_.run_to_end(delete_command(file));
      if (outcome.kind != RunOutcome::Kind::killed)
        break;
    }
    if (!outcome.succeeded() && exists(file))
      note(file + ": could not be removed: " + outcome.describe());
  }

  void start_work(int index, const ImageInfo &source, int levels) {
    work_ = {index, source,
             image_work_bytes(source.size, source.bytes_per_pixel, levels), 0};
  }

  // One step of the image's work is done: the bar moves by its bytes.
  void advance(WorkStep step, int level, int levels) {
    work_.done += work_bytes(step, work_.source.size,
                             work_.source.bytes_per_pixel, level, levels);
    show_progress(run_fraction(work_.index,
                               static_cast<int>(settings_.images.size()),
                               work_.done, work_.total));
  }

  void show_progress(float value) {
    if (value == last_progress_)
      return;
    last_progress_ = value;
    observer_.progress(last_progress_);
  }

  // An image that ended early still counts as done in the progress.
  void finish_image(int index) {
    show_progress(
        finished_fraction(index, static_cast<int>(settings_.images.size())));
  }

  void report_problem(const std::string &image, const std::string &reason) {
    std::cerr << "queldor: " << image << ": " << reason << std::endl;
    report_.problems.push_back({image, reason});
  }

  void note(const std::string &text) {
    std::cerr << "queldor: " << text << std::endl;
    report_.notes.push_back(text);
  }

  // The image being made, and how far it has got.
  struct ImageWork {
    int index = 0;
    ImageInfo source;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
  };

  const BatchSettings &settings_;
  StoppableRunner runner_;
  BatchObserver &observer_;
  const BatchTools &tools_;
  BatchReport report_;
  float last_progress_ = 0;
  ImageWork work_;
  FolderLock lock_;
  std::string locked_folder_;
};

} // namespace

void BatchObserver::waiting_for_folder(const std::string &) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

BatchSettings same_folder_batch(int levels, const std::string &folder,
                                const std::vector<std::string> &names,
                                const std::string &prefix) {
  BatchSettings settings;
  for (const std::string &name : names)
    settings.images.push_back({folder, name, levels});
  settings.prefix = prefix;
  return settings;
}

std::optional<int> level_count(const std::string &text) {
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    return std::nullopt;
  return str2int(text);
}

BatchReport run_batch(const BatchSettings &settings, CommandRunner &runner,
                      BatchObserver &observer, const BatchTools &tools) {
  return BatchRun(settings, runner, observer, tools).run();
}

std::string describe(const BatchReport &report) {
  std::string text;
  if (!report.problems.empty()) {
    text += report.problems.size() == 1
                ? "1 image was not made:\n"
                : int2str(static_cast<int>(report.problems.size())) +
                      " images were not made:\n";
    for (const ImageProblem &problem : report.problems)
      text += problem.image + ": " + problem.reason + "\n";
  }
  if (report.not_started > 0)
    text += (report.not_started == 1
                 ? std::string("1 image was")
                 : int2str(report.not_started) + " images were") +
            " not started: the run was stopped\n";
  for (const std::string &note : report.notes)
    text += note + "\n";
  return text;
}
