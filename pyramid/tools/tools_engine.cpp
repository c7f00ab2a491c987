// pyramid/tools/: the traced engine: libtiff's tools, one command after
// another, with the level reducer between them.

#include "pyramid/tools/tools_engine.h"

#include "pyramid/platform.h"
#include "pyramid/tools/commands.h"
#include "pyramid/progress.h"
#include "pyramid/tiff/tiff_limits.h"
#include "util/numtext.h"

#include <algorithm>
#include <filesystem>

namespace {

// A level needs a source of at least 2 x 2 pixels, and image sizes are 32-bit,
// so no image holds more levels than this.
constexpr int max_levels = 31;

// The name without its last four characters, meant to be ".tif".
std::string base_of(const std::string &name) {
  return name.size() < 4 ? name : name.substr(0, name.size() - 4);
}

struct WorkPaths {
  explicit WorkPaths(const ImageJob &job)
      : working_copy(job.out_folder + "temp.tif"),
        level_strip_file(job.out_folder + "temp2.tif"),
        raw_level_file(job.out_folder + "temp.ipf"),
        level_stem(job.out_folder + base_of(job.name) + "_") {}

  std::string level(int number) const {
    return level_stem + int2str(number) + ".tif";
  }
  std::vector<std::string> work_files() const {
    return {working_copy, level_strip_file, raw_level_file};
  }

  std::string working_copy;
  std::string level_strip_file;
  std::string raw_level_file;
  std::string level_stem;
};

using Failure = std::optional<std::string>;

// One image's run of the tools.
class ToolsRun {
public:
  ToolsRun(const ImageJob &job, CommandRunner &runner, const Reduce &reduce,
           const PyramidCheck &check, EngineObserver &observer)
      : job_(job), paths_(job), runner_(runner), reduce_(reduce), check_(check),
        observer_(observer) {}

  EngineOutcome make() {
    EngineOutcome outcome;
    outcome.failure = make_pyramid();
    outcome.notes = std::move(notes_);
    return outcome;
  }

private:
  Failure make_pyramid() {
    const ImageInfo &source = job_.info;
    if (Failure f = too_large_for_raw2tiff(source.size, job_.levels))
      return f;
    total_bytes_ =
        image_work_bytes(source.size, source.bytes_per_pixel, job_.levels);

    // Level images 1..level_files may exist: a tool that fails can leave a
    // partial output behind, so a failed level is removed too.
    int level_files = 0;
    Failure failure = make_levels(level_files);
    bool assemble_started = false;
    const std::uint64_t full_size_bytes =
        tiled_tiff_bytes(source.size, source.bytes_per_pixel);
    if (!failure)
      failure = step(tile_command(job_.source, paths_.working_copy,
                                  format_for(full_size_bytes), pages_of(source),
                                  bit_order_of(source)),
                     "tiling the full-size image");
    if (!failure)
      advance(WorkStep::tile_full_size, 0, level_files);
    // tiffcp copies the source's NewSubfileType, and a first page marked
    // reduced-resolution or as one page of many would mislead readers.
    if (!failure && source.subfile_type != 0)
      failure = step(mark_full_size_command(paths_.working_copy),
                     "marking the full-size image as such");
    if (!failure) {
      std::vector<std::string> inputs{paths_.working_copy};
      for (int level = 1; level <= level_files; ++level)
        inputs.push_back(paths_.level(level));
      const std::uint64_t bytes =
          pyramid_tiff_bytes(source.size, source.bytes_per_pixel, level_files);
      const Command assemble =
          assemble_command(inputs, job_.pyramid, format_for(bytes));
      const RunOutcome outcome = runner_.run(assemble);
      assemble_started = outcome.kind != RunOutcome::Kind::not_started;
      failure = failed("assembling " + job_.pyramid, assemble.front(), outcome);
      if (!failure)
        advance(WorkStep::assemble, 0, level_files);
    }
    // Exit statuses alone do not prove the result: raw2tiff, for one, exits
    // 0 after a failed write and leaves a short file.
    if (!failure)
      if (auto problem = check_(job_.pyramid, source.size, level_files, PyramidForm()))
        failure = "checking the result: " + job_.pyramid + " " + *problem;
    for (int level = 1; level <= level_files; ++level)
      remove(paths_.level(level));
    for (const std::string &work_file : paths_.work_files())
      remove(work_file);
    if (failure && assemble_started)
      remove(job_.pyramid);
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
  Failure make_levels(int &level_files) {
    const int levels = job_.levels;
    const ImageInfo &image = job_.info;
    for (int level = 1; level <= levels; ++level) {
      observer_.level_starting();
      const std::string source =
          level == 1 ? job_.source : paths_.level(level - 1);
      const std::uint64_t copy_bytes =
          level == 1
              ? stripped_tiff_bytes(image.size, image.bytes_per_pixel)
              : stripped_tiff_bytes(level_size(image.size, level - 1), 3);
      const std::string at = "level " + int2str(level) + ", ";
      if (Failure f = step(
              strip_command(source, paths_.working_copy, format_for(copy_bytes),
                            level == 1 ? pages_of(image) : Pages::first),
              at + "rewriting " + source + " in strips"))
        return f;
      advance(WorkStep::strip_copy, level, levels);
      const ReduceResult reduced =
          reduce_(paths_.working_copy, paths_.raw_level_file);
      if (!reduced.ok)
        return at + "reducing: " + reduced.error;
      advance(WorkStep::reduce, level, levels);
      const ImageSize size = level_size(reduced.source, 1);
      if (size.width == 0 || size.height == 0) {
        notes_.push_back(fewer_levels_note(job_.source, level - 1, levels));
        break;
      }
      if (Failure f =
              step(wrap_command(size.width, size.height, paths_.raw_level_file,
                                paths_.level_strip_file),
                   at + "wrapping the raw level"))
        return f;
      advance(WorkStep::wrap, level, levels);
      if (Failure f = step(mark_reduced_command(paths_.level_strip_file),
                           at + "marking it as a reduced-resolution image"))
        return f;
      // Levels are reduced as stored, so they take the full-size image's
      // orientation as it is; 1 is the default and needs no tag.
      if (image.orientation != 1)
        if (Failure f = step(
                orientation_command(paths_.level_strip_file, image.orientation),
                at + "giving it the image's orientation"))
          return f;
      level_files = level;
      if (Failure f =
              step(tile_command(paths_.level_strip_file, paths_.level(level),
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
    if (!outcome.succeeded() && name_taken(file))
      notes_.push_back(file + ": could not be removed: " + outcome.describe());
  }

  // One step of the image's work is done: the bar moves by its bytes. The
  // total holds a share for the check and the clean-up, so the image is
  // short of done until the driver says it is.
  void advance(WorkStep step, int level, int levels) {
    done_bytes_ += work_bytes(step, job_.info.size, job_.info.bytes_per_pixel,
                              level, levels);
    if (total_bytes_ > 0)
      observer_.progress(static_cast<float>(
          double(std::min(done_bytes_, total_bytes_ - 1)) / total_bytes_));
  }

  const ImageJob &job_;
  const WorkPaths paths_;
  CommandRunner &runner_;
  const Reduce &reduce_;
  const PyramidCheck &check_;
  EngineObserver &observer_;
  std::vector<std::string> notes_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t done_bytes_ = 0;
};

} // namespace

std::vector<std::string> ToolsEngine::fixed_files(const ImageJob &job) const {
  const WorkPaths paths(job);
  std::vector<std::string> files = paths.work_files();
  for (int level = 1; level <= std::min(job.levels, max_levels); ++level)
    files.push_back(paths.level(level));
  return files;
}

EngineOutcome ToolsEngine::make(const ImageJob &job,
                                EngineObserver &observer) {
  return ToolsRun(job, runner_, reduce_, check_, observer).make();
}
