#include "pyramid/batch.h"

#include "pyramid/platform.h"
#include "pyramid/tiff_limits.h"
#include "util/numtext.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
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

class BatchRun {
public:
  BatchRun(const BatchSettings &settings, CommandRunner &runner,
           BatchObserver &observer, const BatchTools &tools)
      : settings_(settings), runner_(runner), observer_(observer),
        tools_(tools) {}

  BatchReport run() {
    observer_.progress(0);
    const int count = static_cast<int>(settings_.images.size());
    for (int i = 1; i <= count; ++i) {
      const BatchImage &image = settings_.images[i - 1];
      observer_.image_starting(i);
      const ImagePaths paths(to_platform_separators(image.folder), image.name,
                             settings_.prefix);
      Failure failure = obstacle(image, paths);
      if (!failure)
        failure = make_pyramid(i, image.levels, paths);
      if (failure)
        report_problem(paths.source, *failure);
      else
        report_.made.push_back(paths.pyramid);
      finish_image(i);
    }
    std::cout << std::endl << "koniec" << std::endl;
    return report_;
  }

private:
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
    for (const std::string &file : ours) {
      if (exists(file))
        return file + " is in the way: the run writes and removes a file of "
                      "that name";
      if (Failure f = unmakeable(file))
        return f;
    }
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

    // Level images 1..level_files may exist: a tool that fails can leave a
    // partial output behind, so a failed level is removed too.
    int level_files = 0;
    Failure failure = make_levels(index, levels, paths, source, level_files);
    bool assemble_started = false;
    const std::uint64_t full_size_bytes =
        tiled_tiff_bytes(source.size, source.bytes_per_pixel);
    if (!failure)
      failure = step(tile_command(paths.source, paths.working_copy,
                                  format_for(full_size_bytes), pages_of(source),
                                  bit_order_of(source)),
                     "tiling the full-size image");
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
  Failure make_levels(int index, int levels, const ImagePaths &paths,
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
      const ReduceResult reduced =
          tools_.reduce(paths.working_copy, paths.raw_level_file);
      if (!reduced.ok)
        return at + "reducing: " + reduced.error;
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
      show_progress(((index - 1) * double(levels) + level) /
                    (double(levels) * settings_.images.size()));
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
    const RunOutcome outcome = runner_.run(delete_command(file));
    if (!outcome.succeeded() && exists(file))
      note(file + ": could not be removed: " + outcome.describe());
  }

  void show_progress(double value) {
    last_progress_ = static_cast<float>(value);
    observer_.progress(last_progress_);
  }

  // An image that ended early still counts as done in the progress.
  void finish_image(int index) {
    if (settings_.images[index - 1].levels < 1)
      return;
    const float done =
        static_cast<float>(double(index) / settings_.images.size());
    if (done != last_progress_)
      show_progress(done);
  }

  void report_problem(const std::string &image, const std::string &reason) {
    std::cerr << "queldor: " << image << ": " << reason << std::endl;
    report_.problems.push_back({image, reason});
  }

  void note(const std::string &text) {
    std::cerr << "queldor: " << text << std::endl;
    report_.notes.push_back(text);
  }

  const BatchSettings &settings_;
  CommandRunner &runner_;
  BatchObserver &observer_;
  const BatchTools &tools_;
  BatchReport report_;
  float last_progress_ = 0;
};

} // namespace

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
  for (const std::string &note : report.notes)
    text += note + "\n";
  return text;
}
