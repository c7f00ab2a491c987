// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// The batch run behind RUN: every listed image becomes one pyramid file in
// its folder. Free of any toolkit, so the window, the command-line front end
// and the tests share it.

#include "pyramid/engine.h"
#include "pyramid/memory.h"
#include "pyramid/runner.h"
#include "pyramid/driver/task_share.h"
#include "pyramid/tiff/tiff_file.h"
#include "pyramid/tools/reducer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct BatchImage {
  // The image's folder, with '/' separators; its pyramid is made there.
  std::string folder;
  // The bare file name in that folder.
  std::string name;
  // How many reduced levels to build; none: as many as bring the image
  // inside one tile, found once the image has passed the checks.
  std::optional<int> levels = 0;
  // The folder its pyramid is made in, the same way as `folder`; none:
  // `folder` itself.
  std::optional<std::string> pyramid_folder;
};

// Which engine makes the pyramids.
enum class EngineChoice {
  // libtiff's tools, every command in the trace.
  tools,
  // In-process, in one streaming pass.
  direct,
  // The tools, for an image they make as well as the direct engine would,
  // in the memory the machine has available (why_not_the_tools); any other
  // is made directly, in its own samples (LevelSamples::keep), and the
  // trace and the report say why.
  tools_where_as_good,
};

struct BatchSettings {
  std::vector<BatchImage> images;
  std::string prefix;
  EngineChoice engine = EngineChoice::tools;
  // Images made at once. The tools use work files of fixed names, so they
  // make one image at a time whatever this says.
  int jobs = 1;
  // The bytes of memory the direct engine's images made at once may take
  // together; none: the memory available when the run starts.
  std::optional<std::uint64_t> memory;
  // The direct engine flushes each pyramid and its folder to disk around
  // the rename, so that a power loss cannot leave a file cut short.
  bool sync = true;
  // What the direct engine makes (the tools make the default form only).
  PyramidForm form;
  // Threads the direct engine encodes compressed tiles with, shared by the
  // images made at once.
  int threads = 1;
  // What every message the run writes to standard error begins with.
  std::string program = "queldor";
  // An image whose pyramid is already there, newer than the image and of
  // the form this run would make, is not made again (see up_to_date.h).
  bool update = false;
  // Each image left out as an earlier pyramid gets a line of its own;
  // otherwise one line says how many were, naming the first.
  bool name_each_left_out = false;
  // None: the run makes every image; otherwise only those dealt to this
  // task, dealt beforehand (image_tasks(), image_tasks_by_path()).
  struct Share {
    int task = 0;
    // The task of each image, in the list's order.
    std::vector<int> task_of;
  };
  std::optional<Share> share;
};

// Images of one folder, all with the same level count and the default
// form, each left out named: a plain run of chosen images, as the tests
// and benches make one.
BatchSettings same_folder_batch(int levels, const std::string &folder,
                                const std::vector<std::string> &names,
                                const std::string &prefix);

// An image that was not made, and why.
struct ImageProblem {
  std::string image; // the source image's path
  std::string reason;
};

struct BatchReport {
  std::vector<std::string> made; // the pyramid files, in order
  std::vector<ImageProblem> problems;
  // Things the user should know about images that were made.
  std::vector<std::string> notes;
  // The images the run was making when it was stopped (their sources'
  // paths), also among the problems; `not_started` images were not begun.
  std::vector<std::string> unfinished;
  int not_started = 0;
  // Images listed that are the pyramids of others in the run: neither made
  // nor failed, told of in the notes (see left_out_lines).
  int left_out = 0;
  // Images whose pyramids were up to date, not made again (their sources'
  // paths).
  std::vector<std::string> up_to_date;
  // Images of the list dealt to other tasks than this run's.
  int other_tasks = 0;

  // The run was stopped before its end.
  bool stopped() const { return !unfinished.empty() || not_started > 0; }
};

// How one image of the run ended.
struct ImageEnd {
  enum class Kind { made, up_to_date, not_made, stopped, left_out };
  Kind kind = Kind::made;
  std::string image; // the source image's path
  // made: the pyramid's path; not made: why; left out: the note.
  std::string detail;
  // What the user should know even so, as the run told it.
  std::vector<std::string> notes;
};

// Told how a run gets on, so a window can show it and stay responsive. Its
// progress is the fraction of the whole run done: 0 at the start, 1 at the
// end.
class BatchObserver : public EngineObserver {
public:
  // Images are counted from 1.
  virtual void image_starting(int) {}
  // A pyramid file was made whole.
  virtual void image_made(const std::string & /*pyramid*/) {}
  // Once for each image the run took up, when it has ended, however it
  // ended (after image_made for one that was made); not for an image a stop
  // kept from starting.
  virtual void image_ended(const ImageEnd &) {}
  // Another run works in the image's folder. Called again and again until
  // it is free, each time spending about a tenth of a second (sleeping, by
  // default). Unlike the others it is called without the run's lock, so
  // that other images go on meanwhile: with several images made at once,
  // from more than one thread at a time.
  virtual void waiting_for_folder(const std::string &folder);
};

// What a run does besides running commands; tests stand in for each.
struct BatchTools {
  std::function<ReduceResult(const std::string &working_copy,
                             const std::string &raw_level_file)>
      reduce = reduce_level;
  std::function<ImageProbe(const std::string &source)> probe = probe_image;
  PyramidCheck check = pyramid_problem;
  // The bytes of memory the machine has available; none when unknown.
  std::function<std::optional<std::uint64_t>()> available_memory =
      available_memory_bytes;
};

// The path of the pyramid a run makes of the image with this prefix.
std::string pyramid_path(const BatchImage &image, const std::string &prefix);

// Why pyramids cannot be named with this prefix; empty when they can. A
// prefix holding the path separator would have the pyramids made outside
// their images' folders, where the run holds no lock.
std::optional<std::string> prefix_problem(const std::string &prefix);

// The level count typed in the Levels field: none when the text holds
// nothing but blanks, or a number below 0; otherwise the number at its
// start, 0 for none.
std::optional<int> level_count(const std::string &text);

// Pairs of images that would make the same pyramid file, each as one
// line naming both and the file; empty when there are none. A run with any
// would have one image's pyramid replace the other's.
std::vector<std::string> pyramid_clashes(const BatchSettings &settings);

// A listed image that is an earlier pyramid of another listed image: named
// the prefix followed by the other's name, in the other's folder or where
// the run puts the other's pyramid, and a pyramid (not_a_pyramid), not a
// file of the user's that only has such a name. A run leaves it out: it is
// neither made nor failed.
struct EarlierPyramid {
  std::size_t index; // in the settings' images
  std::string path;  // as the run names the image
  std::string note;  // the line that names it and the other image
};

// Every earlier pyramid among the settings' images, in the list's order.
std::vector<EarlierPyramid> earlier_pyramids(const BatchSettings &settings);

// What a run says of the earlier pyramids it leaves out: each one's note,
// or one line of how many, naming the first ("31 earlier pyramids left out,
// such as conv_a.tif"); nothing for none.
std::vector<std::string>
left_out_lines(const std::vector<EarlierPyramid> &left_out, bool each);

// The settings without their earlier pyramids, for a run whose images are
// dealt to tasks beforehand, so that none is dealt, counted or reported as
// an image; `told` gets the lines that say what was left out.
BatchSettings without_earlier_pyramids(const BatchSettings &settings,
                                       std::vector<std::string> &told);

// The task each image of the run goes to when its images are shared by
// `tasks` tasks: dealt by the size of their files as they are now
// (deal_by_size), for a deal made once and kept (a run folder's), of
// settings whose earlier pyramids are left out already
// (without_earlier_pyramids).
std::vector<int> image_tasks(const BatchSettings &settings, int tasks);
// The same by the images' paths alone (deal_by_name), for tasks that keep
// no deal: each works out the same shares from the same list, whatever
// happens to the files in between.
std::vector<int> image_tasks_by_path(const BatchSettings &settings,
                                     int tasks);

// Runs the whole batch and, when the tools take part, writes the closing
// "koniec" to standard output. An image that cannot be made is reported and
// cleaned up, and the batch goes on with the next; an earlier pyramid of
// another image of the run is left out, and told of (left_out_lines). While
// it works in a folder it holds that folder's lock (see FolderLock), waiting
// for any other run that holds it. A stop asked for through the observer
// ends the run: the running command is stopped through the runner's hook,
// the image is cleaned up as after a failure, and no other image is
// started.
BatchReport run_batch(const BatchSettings &settings, CommandRunner &runner,
                      BatchObserver &observer,
                      const BatchTools &tools = BatchTools());

// One message listing every image that was not made and every note; empty
// when there is nothing to tell.
std::string describe(const BatchReport &report);
