// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/batch.h"

#include "pyramid/direct/direct_engine.h"
#include "pyramid/driver/folder_lock.h"
#include "pyramid/driver/tools_or_direct.h"
#include "pyramid/platform.h"
#include "pyramid/tiff/file_kind.h"
#include "pyramid/tools/tools_engine.h"
#include "pyramid/driver/up_to_date.h"
#include "util/numtext.h"
#include "util/start_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The device and inode of the file the path names; none when it names
// none.
std::optional<std::pair<dev_t, ino_t>> file_id(const std::string &path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return std::make_pair(status.st_dev, status.st_ino);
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
std::optional<std::string> pyramid_path_problem(const std::string &pyramid,
                                                bool replaced_in_place) {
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
  if (replaced_in_place && status.st_nlink > 1)
    return "its pyramid file " + pyramid +
           " has other names (hard links); the run would overwrite them too";
  return std::nullopt;
}

// Why the file at the pyramid's name may not be replaced: it is there and
// is no pyramid, so it is the user's own (a photo, a text, an image that
// only has that name); empty when it may.
std::optional<std::string> not_an_earlier_pyramid(const std::string &pyramid) {
  if (!name_taken(pyramid))
    return std::nullopt;
  const std::optional<std::string> what = not_a_pyramid(pyramid);
  if (!what)
    return std::nullopt;
  return pyramid + " is there and is not a pyramid (" + *what +
         "); a run replaces an earlier pyramid alone: move the file, or "
         "choose another prefix or output folder";
}

// Makes `folder` and any folder it is in that is missing, each made one
// added to `made`; why it cannot be made, or none.
std::optional<std::string> make_folders(const std::string &folder,
                                        std::vector<std::string> &made) {
  fs::path path;
  for (const fs::path &part : fs::path(folder)) {
    path /= part;
    std::error_code error;
    if (fs::create_directory(path, error))
      made.push_back(path.string());
    else if (error)
      return "cannot make the output folder " + folder + ": " +
             error.message();
  }
  return std::nullopt;
}

// The folder as messages name it: "." as words, for the user who gave a
// bare file name.
std::string folder_named(const std::string &folder) {
  return folder == "." ? "the working folder" : folder;
}

// Why nothing can be written in the folder; empty when something can. Found
// here, the user is told the cause instead of a tool's failure at level 1.
std::optional<std::string> folder_problem(const std::string &folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write in " + folder_named(folder) + ": " +
           std::strerror(errno);
  return std::nullopt;
}

std::string to_platform_separators(std::string folder) {
  std::replace(folder.begin(), folder.end(), '/', platform::path_separator);
  return folder;
}

// How the paths of files in the folder begin: "." (the working folder)
// adds nothing, so that "a.tif" is printed as it was given.
std::string path_start(const std::string &folder) {
  if (folder == ".")
    return "";
  std::string start = to_platform_separators(folder);
  if (start.empty() || start.back() != platform::path_separator)
    start += platform::path_separator;
  return start;
}

std::string pyramid_folder_of(const BatchImage &image) {
  return image.pyramid_folder.value_or(image.folder);
}

ImageJob job_for(const BatchImage &image, const std::string &prefix) {
  ImageJob job;
  job.in_folder = path_start(image.folder);
  job.out_folder = path_start(pyramid_folder_of(image));
  job.name = image.name;
  job.source = job.in_folder + image.name;
  job.pyramid = job.out_folder + prefix + image.name;
  job.levels = image.levels.value_or(0);
  return job;
}

// Why an image cannot be made; empty when it can.
using Failure = std::optional<std::string>;

const char *const stopped_reason = "not finished: the run was stopped";

// What became of one image.
struct ImageResult {
  bool started = false; // false: a stop came first
  // Its pyramid was already the one the run would make (--update).
  bool up_to_date = false;
  Failure failure;
  std::vector<std::string> notes;

  // The stop ended it half-made.
  bool stopped() const { return failure == std::string(stopped_reason); }
};

// Starts no command once a stop is asked for, so the tools end at their next
// command; a command that runs gets the stop through the runner's own hook.
// The clean-up's deletes run all the same.
class StoppableRunner : public CommandRunner {
public:
  StoppableRunner(CommandRunner &inner, std::function<bool()> stop_requested)
      : inner_(inner), stop_requested_(std::move(stop_requested)) {}

  RunOutcome run(const Command &command) override {
    if (stop_requested_())
      return {RunOutcome::Kind::not_started, ECANCELED};
    return inner_.run(command);
  }
  RunOutcome run_to_end(const Command &command) override {
    return inner_.run_to_end(command);
  }

private:
  CommandRunner &inner_;
  std::function<bool()> stop_requested_;
};

// Where each listed image is in the list, found by path and by file (one
// folder may be named two ways).
class ListedImages {
public:
  explicit ListedImages(const std::vector<ImageJob> &jobs) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      by_path_.emplace(jobs[i].source, i);
      if (const auto id = file_id(jobs[i].source))
        by_file_.emplace(*id, i);
    }
  }
  std::optional<std::size_t> find(const std::string &path) const {
    if (const auto at = by_path_.find(path); at != by_path_.end())
      return at->second;
    if (const auto id = file_id(path))
      if (const auto at = by_file_.find(*id); at != by_file_.end())
        return at->second;
    return std::nullopt;
  }

private:
  std::map<std::string, std::size_t> by_path_;
  std::map<std::pair<dev_t, ino_t>, std::size_t> by_file_;
};

// For each image, the other listed image whose pyramid an earlier run may
// have made of it, by name alone: the file this run makes of the other, or
// the prefix and the other's name in the other's own folder, where a run
// without an output folder made it (a glob over the folder lists it
// again).
std::vector<std::optional<std::size_t>>
makers_by_name(const std::vector<ImageJob> &jobs, const std::string &prefix) {
  const ListedImages listed(jobs);
  std::vector<std::optional<std::size_t>> maker_of(jobs.size());
  for (std::size_t maker = 0; maker < jobs.size(); ++maker)
    if (const auto at = listed.find(jobs[maker].pyramid);
        at && *at != maker && !maker_of[*at])
      maker_of[*at] = maker;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string &name = jobs[i].name;
    if (maker_of[i] || prefix.empty() || name.size() <= prefix.size() ||
        name.compare(0, prefix.size(), prefix) != 0)
      continue;
    if (const auto at =
            listed.find(jobs[i].in_folder + name.substr(prefix.size()));
        at && *at != i)
      maker_of[i] = at;
  }
  return maker_of;
}

// The note that leaves out `image`, an earlier pyramid of `maker`.
std::string left_out_note(const ImageJob &image, const ImageJob &maker,
                          bool maker_left_out) {
  std::string why = "it is an earlier pyramid of " + maker.source;
  if (maker_left_out)
    why += ", which is one too";
  else if (same_file(maker.pyramid, image.source))
    why = "it is the pyramid of " + maker.source +
          ", which this run makes again";
  else
    why += ", whose pyramid this run makes as " + maker.pyramid;
  return image.source + ": left out: " + why;
}

// For each image, what leaves it out when it is an earlier pyramid
// (earlier_pyramids).
std::vector<std::optional<EarlierPyramid>>
earlier_pyramid_of_each(const BatchSettings &settings) {
  std::vector<std::optional<EarlierPyramid>> each(settings.images.size());
  for (const EarlierPyramid &earlier : earlier_pyramids(settings))
    each[earlier.index] = earlier;
  return each;
}

std::set<std::string> sources_of(const BatchSettings &settings) {
  std::set<std::string> sources;
  for (const BatchImage &image : settings.images)
    sources.insert(job_for(image, settings.prefix).source);
  return sources;
}

// The size of each image's file as it is now, 0 for one that cannot be
// read.
std::vector<std::uint64_t> source_file_sizes(const BatchSettings &settings) {
  std::vector<std::uint64_t> sizes;
  for (const BatchImage &image : settings.images) {
    struct stat status {};
    const ImageJob job = job_for(image, settings.prefix);
    sizes.push_back(::stat(job.source.c_str(), &status) == 0
                        ? std::uint64_t(status.st_size)
                        : 0);
  }
  return sizes;
}

// What each image weighs in the run's progress: the work of an image grows
// with its size, so a large one among small ones takes most of the bar. A
// file that cannot be read (it fails at once) still weighs a byte, so that
// a run of such files moves the bar too.
std::vector<double> progress_weights(const BatchSettings &settings) {
  std::vector<double> weights;
  for (const std::uint64_t size : source_file_sizes(settings))
    weights.push_back(double(std::max<std::uint64_t>(size, 1)));
  return weights;
}

// Which images the run makes: all, or those of its share.
std::vector<bool> images_of_run(const BatchSettings &settings) {
  if (!settings.share)
    return std::vector<bool>(settings.images.size(), true);
  const std::vector<int> &task_of = settings.share->task_of;
  std::vector<bool> ours(settings.images.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    ours[i] = i < task_of.size() && task_of[i] == settings.share->task;
  return ours;
}

class BatchRun;

// What an engine tells about one image, passed on as part of the whole run.
class ImageObserver : public EngineObserver {
public:
  ImageObserver(BatchRun &run, int index) : run_(run), index_(index) {}
  // The memory the image held goes back with it.
  ~ImageObserver() override;
  void progress(float value) override;
  void level_starting() override;
  bool stop_requested() override;
  std::optional<std::string> reserve_memory(std::uint64_t bytes) override;

private:
  BatchRun &run_;
  int index_;
  std::uint64_t reserved_ = 0;
};

class BatchRun {
public:
  BatchRun(const BatchSettings &settings, CommandRunner &runner,
           BatchObserver &observer, const BatchTools &tools)
      : settings_(settings), observer_(observer), tools_(tools),
        stoppable_runner_(runner, [this] { return stop_requested(); }),
        tools_engine_(stoppable_runner_, tools.reduce, tools.check),
        memory_(settings.memory ? settings.memory : tools.available_memory(),
                settings.memory.has_value()),
        direct_engine_(tools.check, direct::FileCalls::syncing(settings.sync),
                       direct_options(settings)),
        kept_samples_engine_(tools.check,
                             direct::FileCalls::syncing(settings.sync),
                             kept_samples_options(settings)),
        left_out_(earlier_pyramid_of_each(settings)),
        listed_sources_(sources_of(settings)),
        ours_(images_of_run(settings)),
        weights_(progress_weights(settings)) {
    // The images of other tasks count as done from the start.
    for (bool ours : ours_)
      fractions_.push_back(ours ? 0.0 : 1.0);
  }

  BatchReport run() {
    observer_.progress(0);
    tell_left_out();
    const int count = static_cast<int>(settings_.images.size());
    std::vector<ImageResult> results(settings_.images.size());
    const int jobs = parallel_jobs();
    // A stop starts no further image.
    if (jobs <= 1) {
      for (int i = 1; i <= count && !stop_requested(); ++i)
        results[i - 1] = make_image(i);
    } else {
      make_images_at_once(jobs, results);
    }
    for (int i = 1; i <= count; ++i) {
      const ImageResult &result = results[i - 1];
      const ImageJob job = job_for(settings_.images[i - 1], settings_.prefix);
      if (!ours_[i - 1]) {
        ++report_.other_tasks;
        continue;
      }
      if (left_out_[i - 1]) {
        ++report_.left_out;
        continue;
      }
      if (!result.started) {
        ++report_.not_started;
        continue;
      }
      if (result.stopped())
        report_.unfinished.push_back(job.source);
      if (result.up_to_date)
        report_.up_to_date.push_back(job.source);
      else if (result.failure)
        report_.problems.push_back({job.source, *result.failure});
      else
        report_.made.push_back(job.pyramid);
      report_.notes.insert(report_.notes.end(), result.notes.begin(),
                           result.notes.end());
    }
    remove_empty_folders_made();
    if (report_.stopped())
      tell_stop();
    if (settings_.engine != EngineChoice::direct)
      std::cout << std::endl << "koniec" << std::endl;
    return report_;
  }

  // Progress within image `index`, 0 to 1.
  void image_progress(int index, float value) {
    const std::lock_guard<std::mutex> lock(mutex_);
    fractions_[index - 1] = value;
    show_progress(run_fraction_done());
  }
  void level_starting() {
    const std::lock_guard<std::mutex> lock(mutex_);
    observer_.level_starting();
  }
  bool stop_requested() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return observer_.stop_requested();
  }
  MemoryBudget &memory() { return memory_; }

private:
  // `jobs` threads take the images in turn. Those the system will not
  // start are done without, with a note; with none, this thread makes them.
  void make_images_at_once(int jobs, std::vector<ImageResult> &results) {
    const int count = static_cast<int>(settings_.images.size());
    std::atomic<int> next{1};
    const auto take_images = [&] {
      for (int i = next++; i <= count && !stop_requested(); i = next++)
        results[i - 1] = make_image(i);
    };
    std::vector<std::thread> workers(static_cast<std::size_t>(jobs));
    int started = 0;
    Failure failure;
    while (started < jobs &&
           !(failure = start_thread(workers[std::size_t(started)],
                                    take_images)))
      ++started;
    if (failure) {
      const std::string note =
          "--jobs " + int2str(jobs) + ": " + int2str(started) +
          " threads could be started (" + *failure + "), so " +
          int2str(std::max(1, started)) + " images at a time were made";
      report_.notes.push_back(note);
      const std::lock_guard<std::mutex> lock(mutex_);
      tell(note);
    }
    if (started == 0)
      take_images();
    for (int w = 0; w < started; ++w)
      workers[std::size_t(w)].join();
  }

  // The images made at once share the encoding threads.
  static DirectOptions direct_options(const BatchSettings &settings) {
    const int jobs = std::max(1, std::min<int>(settings.jobs,
                                               int(settings.images.size())));
    return {settings.form, std::max(1, settings.threads / jobs)};
  }

  // What the direct engine makes of the images the tools would make
  // poorer: the form asked for, in the source's own samples.
  static DirectOptions kept_samples_options(const BatchSettings &settings) {
    DirectOptions options = direct_options(settings);
    options.form.samples = LevelSamples::keep;
    return options;
  }

  // The tools use work files of fixed names in each folder, so only the
  // direct engine makes several images at once.
  int parallel_jobs() const {
    if (settings_.engine != EngineChoice::direct)
      return 1;
    return std::max(
        1, std::min<int>(settings_.jobs, int(settings_.images.size())));
  }

  ImageResult make_image(int index) {
    if (!ours_[index - 1])
      return {};
    if (left_out_[index - 1]) {
      const std::lock_guard<std::mutex> lock(mutex_);
      observer_.image_ended({ImageEnd::Kind::left_out,
                             left_out_[index - 1]->path,
                             left_out_[index - 1]->note,
                             {}});
      finish_image(index);
      return {};
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      observer_.image_starting(index);
    }
    const ImageJob job = job_for(settings_.images[index - 1], settings_.prefix);
    ImageResult result;
    // Held until the image is done, however that ends.
    FolderLock folder_lock;
    // An exception (memory, a name that cannot be drawn) ends this image
    // alone, after the engine's files are gone with its stack.
    try {
      try_image(index, job, folder_lock, result);
    } catch (const std::bad_alloc &) {
      result.failure = "making it: not enough memory";
    } catch (const std::exception &e) {
      result.failure = std::string("making it: ") + e.what();
    }
    if (!result.started && !result.failure)
      return result;
    result.started = true;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &note : result.notes)
      tell(note);
    if (result.failure)
      tell(job.source + ": " + *result.failure);
    else if (!result.up_to_date)
      observer_.image_made(job.pyramid);
    observer_.image_ended(ending_of(job, result));
    finish_image(index);
    return result;
  }

  static ImageEnd ending_of(const ImageJob &job, const ImageResult &result) {
    ImageEnd end{ImageEnd::Kind::made, job.source, job.pyramid, result.notes};
    if (result.up_to_date) {
      end.kind = ImageEnd::Kind::up_to_date;
    } else if (result.failure) {
      end.kind = result.stopped() ? ImageEnd::Kind::stopped
                                  : ImageEnd::Kind::not_made;
      end.detail = *result.failure;
    }
    return end;
  }

  // Checks the image and has the engine make it; `result` is left not
  // started when a stop came while it waited for its folder.
  void try_image(int index, ImageJob job, FolderLock &folder_lock,
                 ImageResult &result) {
    const BatchImage &image = settings_.images[index - 1];
    std::optional<ImageProbe> probe;
    PyramidEngine &engine = engine_for(image, job, probe, result);
    if (!enter_folder(lock_folder(image), engine, job, folder_lock, result))
      return;
    result.started = true;
    result.failure = source_obstacle(image, job);
    if (!result.failure) {
      if (!probe)
        probe = tools_.probe(job.source);
      if (!probe->info)
        result.failure = probe->error;
    }
    if (result.failure)
      return;
    job.info = *probe->info;
    job.file = probe->file;
    const PyramidForm form = form_made_by(engine);
    if (!image.levels)
      job.levels = levels_to_fit_one_tile(job.info.size.width,
                                          job.info.size.height, form.tile_side);
    // Only now is the image known to be one the run makes, so only now is
    // its output folder made; the count of levels is known too, and with it
    // every name the engine will write.
    result.failure =
        enter_output_folder(image, engine, job, folder_lock, result);
    if (!result.failure)
      result.failure = output_obstacle(image, job, engine);
    if (result.failure || (settings_.update && up_to_date(job, form, result)))
      return;
    ImageObserver image_observer(*this, index);
    EngineOutcome outcome = engine.make(job, image_observer);
    result.failure = outcome.failure;
    if (result.failure && stop_requested())
      result.failure = stopped_reason;
    result.notes.insert(result.notes.end(), outcome.notes.begin(),
                        outcome.notes.end());
  }

  // Makes the image's output folder when it is not there, and takes its
  // lock, which could not be had before; why it cannot be made, or none.
  // The folders made are kept, for the end of the run.
  Failure enter_output_folder(const BatchImage &image,
                              const PyramidEngine &engine, const ImageJob &job,
                              FolderLock &lock, ImageResult &result) {
    const std::string folder = lock_folder(image);
    // Tried again when another run removes the folder, one it made and
    // found empty, between this run's making it and locking it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!image.pyramid_folder || folder.empty() || lock.held() ||
          (lock.error_code() != ENOENT && lock.error_code() != ENOTDIR))
        return std::nullopt;
      std::vector<std::string> made;
      Failure failure = make_folders(folder, made);
      {
        const std::lock_guard<std::mutex> guard(mutex_);
        made_folders_.insert(made_folders_.end(), made.begin(), made.end());
      }
      if (failure)
        return failure;
      if (!enter_folder(folder, engine, job, lock, result))
        return std::string(stopped_reason);
    }
    return std::nullopt;
  }

  // Removes each folder the run made that is still empty, the deepest
  // first, so that a run that made nothing leaves no trace. One that some
  // run is working in (it holds the lock) is left, though it looks empty.
  void remove_empty_folders_made() {
    for (auto folder = made_folders_.rbegin(); folder != made_folders_.rend();
         ++folder) {
      FolderLock lock;
      // rmdir removes an empty folder alone, whatever came into it since.
      if (lock.try_take(*folder) == FolderLock::Outcome::held)
        ::rmdir(folder->c_str());
    }
  }

  // The form of the pyramids the engine makes: the tools make the default
  // one only.
  PyramidForm form_made_by(const PyramidEngine &engine) const {
    if (&engine == &kept_samples_engine_)
      return kept_samples_options(settings_).form;
    return &engine == &direct_engine_ ? settings_.form : PyramidForm();
  }

  // Whether the image's pyramid is the one the engine would make now, so
  // the run leaves it; an earlier one that is not gets a note saying why it
  // is made again.
  bool up_to_date(const ImageJob &job, const PyramidForm &form,
                  ImageResult &result) const {
    const auto why = why_made_again(
        job, levels_held(job.info.size, job.levels), form, tools_.check);
    if (!why)
      result.up_to_date = true;
    else if (*why != no_pyramid_yet)
      result.notes.push_back(job.source + ": its pyramid " + job.pyramid +
                             " " + *why + "; it is made again");
    return result.up_to_date;
  }

  // Waits until this run holds the folder's lock: exclusive for an engine
  // with files of fixed names, shared for one whose files cannot collide.
  // False when a stop is asked for meanwhile. A folder that cannot be locked
  // is worked in all the same, with a note; one that is not there is left
  // to the checks.
  bool enter_folder(const std::string &folder, const PyramidEngine &engine,
                    const ImageJob &job, FolderLock &lock,
                    ImageResult &result) {
    if (folder.empty())
      return true;
    const FolderLock::Mode mode = engine.fixed_files(job).empty()
                                      ? FolderLock::Mode::shared
                                      : FolderLock::Mode::exclusive;
    bool waited = false;
    for (;;) {
      switch (lock.try_take(folder, mode)) {
      case FolderLock::Outcome::held:
        if (waited) {
          const std::lock_guard<std::mutex> guard(mutex_);
          tell(folder_named(folder) + ": the other run has ended");
        }
        return true;
      case FolderLock::Outcome::failed:
        if (lock.error_code() != ENOENT && lock.error_code() != ENOTDIR)
          result.notes.push_back(
              folder_named(folder) + ": cannot be locked against other runs (" +
              lock.error() +
              "); another run in this folder at the same time would spoil "
              "this one's files");
        return true;
      case FolderLock::Outcome::busy: {
        {
          const std::lock_guard<std::mutex> guard(mutex_);
          if (!waited)
            tell(folder_named(folder) +
                 ": waiting for another run in this folder to end");
          if (observer_.stop_requested())
            return false;
        }
        waited = true;
        // Unlocked: the other images' workers go on meanwhile.
        observer_.waiting_for_folder(folder);
        break;
      }
      }
    }
  }

  // Every comment of the trace goes through here, so that none of it runs
  // when the trace is pasted into a shell, whatever the names it holds.
  static void write_trace_comment(const std::string &text) {
    std::cout << trace_comment(text) << std::endl;
  }

  // A comment line in the trace, so it can still be pasted into a shell
  // (the direct engine's standard output is the pyramids made, for scripts,
  // so it gets none). Standard error has had a line for each unfinished
  // image already, so its line leaves them out.
  void tell_stop() {
    std::string not_started;
    if (report_.not_started > 0)
      not_started = "; " + int2str(report_.not_started) +
                    (report_.not_started == 1 ? " image was" : " images were") +
                    " not started";
    std::string unfinished;
    if (!report_.unfinished.empty())
      unfinished = "; " + listed(report_.unfinished) +
                   (report_.unfinished.size() == 1 ? " was" : " were") +
                   " not finished";
    if (settings_.engine != EngineChoice::direct)
      write_trace_comment("the run was stopped" + unfinished + not_started);
    tell("the run was stopped" + not_started);
  }

  // One line on standard error; the caller holds the run's lock.
  void tell(const std::string &text) const {
    std::cerr << settings_.program << ": " << text << std::endl;
  }

  // The folder the image's files are made in, which the run locks.
  static std::string lock_folder(const BatchImage &image) {
    return to_platform_separators(pyramid_folder_of(image));
  }

  // Tells of this run's earlier pyramids before any image is made; the
  // lines are the report's first notes too.
  void tell_left_out() {
    std::vector<EarlierPyramid> ours;
    for (std::size_t i = 0; i < left_out_.size(); ++i)
      if (left_out_[i] && ours_[i])
        ours.push_back(*left_out_[i]);
    const std::vector<std::string> lines =
        left_out_lines(ours, settings_.name_each_left_out);
    report_.notes.insert(report_.notes.begin(), lines.begin(), lines.end());
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &line : lines)
      tell(line);
  }

  // The tools, unless the settings say otherwise or the image is one they
  // would make poorer than the direct engine, or not at all.
  PyramidEngine &engine_for(const BatchImage &image, const ImageJob &job,
                            std::optional<ImageProbe> &probe,
                            ImageResult &result) {
    switch (settings_.engine) {
    case EngineChoice::tools:
      return tools_engine_;
    case EngineChoice::direct:
      return direct_engine_;
    case EngineChoice::tools_where_as_good:
      break;
    }
    if (image.folder.empty() || source_problem(job.source))
      return tools_engine_;
    probe = tools_.probe(job.source);
    if (!probe->info)
      return tools_engine_;
    const Failure reason = why_not_the_tools(*probe->info, image.levels,
                                             tools_.available_memory());
    if (!reason)
      return tools_engine_;
    const std::string why =
        job.source + ": made by the direct engine, not the tools: " + *reason;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      write_trace_comment(why);
    }
    result.notes.push_back(why);
    return kept_samples_engine_;
  }

  // A reason not to read the image.
  static Failure source_obstacle(const BatchImage &image, const ImageJob &job) {
    if (image.folder.empty())
      return std::string("no folder is set");
    return source_problem(job.source);
  }

  // A reason not to start the image: making it would overwrite or delete a
  // file that this run did not make. Asked once the level count is known,
  // so that every name the engine will write is among those checked.
  Failure output_obstacle(const BatchImage &image, const ImageJob &job,
                          const PyramidEngine &engine) const {
    const std::vector<std::string> ours = engine.fixed_files(job);
    // This run holds the folder's lock, so no other run is using them now.
    std::vector<std::string> in_the_way, images_in_the_way;
    Failure unmakeable_file;
    for (const std::string &file : ours) {
      if (listed_sources_.count(file))
        images_in_the_way.push_back(file);
      else if (name_taken(file))
        in_the_way.push_back(file);
      else if (!unmakeable_file)
        unmakeable_file = unmakeable(file);
    }
    if (!images_in_the_way.empty())
      return listed(images_in_the_way) +
             (images_in_the_way.size() == 1 ? " is an image" : " are images") +
             " of this run, and making this one writes and removes files of "
             "fixed names (work files, level images) that include " +
             (images_in_the_way.size() == 1 ? "it" : "them") +
             "; rename one or the other";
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
    if (same_file(job.pyramid, job.source))
      return "its pyramid file " + job.pyramid +
             " would replace the image itself";
    if (std::find(ours.begin(), ours.end(), job.pyramid) != ours.end())
      return "its pyramid file " + job.pyramid + " would be a work file";
    if (Failure f =
            pyramid_path_problem(job.pyramid, engine.replaces_in_place()))
      return f;
    if (Failure f = not_an_earlier_pyramid(job.pyramid))
      return f;
    return folder_problem(lock_folder(image));
  }

  void show_progress(double value) {
    last_progress_ = static_cast<float>(value);
    observer_.progress(last_progress_);
  }

  // The share of the whole run done: the images' own shares, each
  // weighed by its size, over the images it makes.
  double run_fraction_done() const {
    double done = 0, all = 0;
    for (std::size_t i = 0; i < fractions_.size(); ++i)
      if (ours_[i]) {
        done += weights_[i] * fractions_[i];
        all += weights_[i];
      }
    return all == 0 ? 1.0 : done / all;
  }

  // An image that ended early still counts as done in the progress.
  void finish_image(int index) {
    fractions_[index - 1] = 1;
    const float value = static_cast<float>(run_fraction_done());
    if (value != last_progress_)
      show_progress(value);
  }

  const BatchSettings &settings_;
  BatchObserver &observer_;
  const BatchTools &tools_;
  StoppableRunner stoppable_runner_;
  ToolsEngine tools_engine_;
  // Shared by the images made at once.
  MemoryBudget memory_;
  DirectEngine direct_engine_;
  // The direct engine of EngineChoice::tools_where_as_good.
  DirectEngine kept_samples_engine_;
  BatchReport report_;
  // Guards the observer, standard output and error, and the progress.
  std::mutex mutex_;
  std::vector<double> fractions_;
  float last_progress_ = 0;
  const std::vector<std::optional<EarlierPyramid>> left_out_;
  // The path of every image listed, as its job names it.
  const std::set<std::string> listed_sources_;
  // The folders the run made, each after the one it is in.
  std::vector<std::string> made_folders_;
  // The images this run makes, of all listed (see BatchSettings::share).
  const std::vector<bool> ours_;
  // What each image weighs in the progress (progress_weights).
  const std::vector<double> weights_;
};

void ImageObserver::progress(float value) {
  run_.image_progress(index_, value);
}
void ImageObserver::level_starting() { run_.level_starting(); }
bool ImageObserver::stop_requested() { return run_.stop_requested(); }

ImageObserver::~ImageObserver() { run_.memory().give_back(reserved_); }

std::optional<std::string> ImageObserver::reserve_memory(std::uint64_t bytes) {
  // Given back before the new figure is waited for: two images each
  // holding some and waiting for more would wait for each other.
  run_.memory().give_back(reserved_);
  reserved_ = 0;
  auto failure =
      run_.memory().take(bytes, [this] { return run_.stop_requested(); });
  if (!failure)
    reserved_ = bytes;
  return failure;
}

} // namespace

BatchSettings same_folder_batch(int levels, const std::string &folder,
                                const std::vector<std::string> &names,
                                const std::string &prefix) {
  BatchSettings settings;
  for (const std::string &name : names)
    settings.images.push_back({folder, name, levels, std::nullopt});
  settings.prefix = prefix;
  settings.name_each_left_out = true;
  return settings;
}

std::vector<std::string> pyramid_clashes(const BatchSettings &settings) {
  std::vector<std::string> clashes;
  std::map<std::string, std::string> maker_of;
  for (const BatchImage &image : settings.images) {
    const ImageJob job = job_for(image, settings.prefix);
    const auto [at, first] = maker_of.emplace(job.pyramid, job.source);
    if (!first)
      clashes.push_back(at->second + " and " + job.source +
                        " would both make " + job.pyramid);
  }
  return clashes;
}

std::string pyramid_path(const BatchImage &image, const std::string &prefix) {
  return job_for(image, prefix).pyramid;
}

std::optional<std::string> prefix_problem(const std::string &prefix) {
  if (prefix.find(platform::path_separator) == std::string::npos)
    return std::nullopt;
  return "the prefix '" + prefix + "' holds the path separator '" +
         std::string(1, platform::path_separator) +
         "'; each pyramid is made in its image's own folder";
}

std::optional<int> level_count(const std::string &text) {
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    return std::nullopt;
  const int count = str2int(text);
  if (count < 0)
    return std::nullopt;
  return count;
}

std::vector<EarlierPyramid> earlier_pyramids(const BatchSettings &settings) {
  std::vector<ImageJob> jobs;
  for (const BatchImage &image : settings.images)
    jobs.push_back(job_for(image, settings.prefix));
  const std::vector<std::optional<std::size_t>> maker_of =
      makers_by_name(jobs, settings.prefix);
  // Only a pyramid is left out: a file of the user's that has such a name
  // is made like any image.
  std::vector<bool> left_out(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i)
    left_out[i] = maker_of[i] && !not_a_pyramid(jobs[i].source);
  std::vector<EarlierPyramid> found;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (left_out[i])
      found.push_back({i, jobs[i].source,
                       left_out_note(jobs[i], jobs[*maker_of[i]],
                                     left_out[*maker_of[i]])});
  return found;
}

std::vector<std::string>
left_out_lines(const std::vector<EarlierPyramid> &left_out, bool each) {
  std::vector<std::string> lines;
  if (each) {
    for (const EarlierPyramid &earlier : left_out)
      lines.push_back(earlier.note);
  } else if (!left_out.empty()) {
    const bool one = left_out.size() == 1;
    lines.push_back(
        counted(left_out.size(), "earlier pyramid", "earlier pyramids") +
        (one ? " left out: " : " left out, such as ") + left_out[0].path);
  }
  return lines;
}

BatchSettings without_earlier_pyramids(const BatchSettings &settings,
                                       std::vector<std::string> &told) {
  const std::vector<EarlierPyramid> left_out = earlier_pyramids(settings);
  told = left_out_lines(left_out, settings.name_each_left_out);
  BatchSettings kept = settings;
  kept.images.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < settings.images.size(); ++i) {
    if (next < left_out.size() && left_out[next].index == i) {
      ++next;
      continue;
    }
    kept.images.push_back(settings.images[i]);
  }
  return kept;
}

std::vector<int> image_tasks(const BatchSettings &settings, int tasks) {
  return deal_by_size(source_file_sizes(settings), tasks);
}

std::vector<int> image_tasks_by_path(const BatchSettings &settings,
                                     int tasks) {
  std::vector<std::string> paths;
  for (const BatchImage &image : settings.images)
    paths.push_back(job_for(image, settings.prefix).source);
  return deal_by_name(paths, tasks);
}

BatchReport run_batch(const BatchSettings &settings, CommandRunner &runner,
                      BatchObserver &observer, const BatchTools &tools) {
  return BatchRun(settings, runner, observer, tools).run();
}

void BatchObserver::waiting_for_folder(const std::string &) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  if (!report.up_to_date.empty())
    text += (report.up_to_date.size() == 1
                 ? std::string("1 image was")
                 : int2str(int(report.up_to_date.size())) + " images were") +
            " up to date, not made again\n";
  for (const std::string &note : report.notes)
    text += note + "\n";
  return text;
}
