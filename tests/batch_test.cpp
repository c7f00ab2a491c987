/*
 * Tests the batch driver's run_batch by recording work instead of doing it: a RecordingRunner logs
 * each command's trace line, and the BatchTools built by fake_tools log their reductions and
 * checks into the same list, so a test can compare the whole order of work with an expected list.
 * Other tests write real TIFF fixtures and let the direct engine and an EchoingRunner make the
 * pyramids. Together they cover the command sequence for each kind of source, refusals made before
 * any command runs, clean-up after a failed step or a stop, waits on another run's folder lock,
 * the shared memory budget, and the helpers that parse level counts, check prefixes, find clashes
 * and describe reports.
 */
#include "pyramid/driver/batch.h"

#include "tiff_fixtures.h"

#include "pyramid/driver/folder_lock.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Records every command and the reductions between them as trace lines, and
// answers each as told: success, except for the first command whose line
// contains `fail_on`.
class RecordingRunner : public CommandRunner {
public:
  // Logs first and decides after, so a failing command is in the log where a test can find it.
  // fail_on is cleared on its first match, so only the first matching command fails; the same line
  // later, such as the next image's, succeeds. A default RunOutcome is what every test here treats
  // as success.
  RunOutcome run(const Command &command) override {
    log.push_back(trace_line(command));
    if (!fail_on.empty() && log.back().find(fail_on) != std::string::npos) {
      fail_on.clear();
      return failure;
    }
    return {};
  }

  // Every trace line in order: the runner's own commands and the reduce and check lines the tools
  // below push into it.
  std::vector<std::string> log;
  // A piece of a trace line to fail on; while empty, nothing fails.
  std::string fail_on;
  // Exit status 1 unless a test swaps in a kill by a signal or a tool that could not be started.
  RunOutcome failure{RunOutcome::Kind::exited, 1};
};

// Keeps each progress value in the order it was sent and counts the levels begun; two images of
// two levels each give 4.
struct RecordingObserver : BatchObserver {
  void progress(float value) override { values.push_back(value); }
  void level_starting() override { ++levels_started; }
  std::vector<float> values;
  int levels_started = 0;
};

// Stands in for libtiff: the source is `sizes.front()` RGB pixels, the
// reductions give back `sizes` in order, and the check of each pyramid is
// logged and passes unless its path contains `failing_check`.
BatchTools fake_tools(RecordingRunner &runner, std::vector<ImageSize> sizes,
                      std::string failing_check = "") {
  // Held by shared_ptr, so every copy of the reduce lambda pops from one queue and each size is
  // handed out once, however the tools are copied.
  auto queue =
      std::make_shared<std::deque<ImageSize>>(sizes.begin(), sizes.end());
  // With no sizes the probe still reports an 8 x 8 source. The first size is also the first the
  // queue hands out: the level wrapped after a reduction is half of what it returns, rounded down,
  // so {1000, 750} then {500, 375} give levels of 500 x 375 and 250 x 187.
  const ImageSize source = sizes.empty() ? ImageSize{8, 8} : sizes.front();
  BatchTools tools;
  tools.reduce = [&runner, queue](const std::string &in,
                                  const std::string &out) {
    runner.log.push_back("reduce " + in + " " + out);
    // A reduction past the end of the list fails with a message naming its input, rather than
    // making a size up.
    if (queue->empty())
      return ReduceResult{false, {}, in + ": unexpected reduction"};
    const ImageSize size = queue->front();
    queue->pop_front();
    return ReduceResult{true, size, ""};
  };
  // Every probe, whatever path it is given, reports the same source with 3 samples per pixel.
  tools.probe = [source](const std::string &) {
    return ImageProbe{ImageInfo{source, 3}, ""};
  };
  // The size and form passed in are ignored; only the path and level count reach the log, as
  // "check PATH LEVELS".
  tools.check = [&runner, failing_check](const std::string &pyramid, ImageSize,
                                         int levels, const PyramidForm &) {
    runner.log.push_back("check " + pyramid + " " + std::to_string(levels));
    std::optional<std::string> problem;
    if (!failing_check.empty() &&
        pyramid.find(failing_check) != std::string::npos)
      problem = "holds 1 of its 3 directories";
    return problem;
  };
  return tools;
}

// The same, with every working copy `size` pixels.
BatchTools constant_tools(RecordingRunner &runner, ImageSize size,
                          std::string failing_check = "") {
  // Keeps fake_tools' probe and check and swaps in a reduction that never runs dry, for tests
  // where any number of levels may be reduced.
  BatchTools tools = fake_tools(runner, {size}, failing_check);
  tools.reduce = [&runner, size](const std::string &in,
                                 const std::string &out) {
    runner.log.push_back("reduce " + in + " " + out);
    return ReduceResult{true, size, ""};
  };
  return tools;
}

// "{d}" in an expected line stands for the test's folder.
std::vector<std::string> in_folder(const std::vector<std::string> &lines,
                                   const std::string &folder) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    // Searches again from the start after each replacement, so every "{d}" in the line is filled
    // in, however many there are.
    for (auto at = line.find("{d}"); at != std::string::npos;
         at = line.find("{d}"))
      line.replace(at, 3, folder);
    out.push_back(line);
  }
  return out;
}

// Expected openings of the command lines: strip rewrites a file in uncompressed strips of 2 rows,
// tile in uncompressed 256 x 256 tiles, wrap starts raw2tiff with its width, and del removes a
// file. The "--" keeps a file name from being taken as an option.
const char *const strip = "tiffcp -c none -s -r 2 -m 0 -- ";
const char *const tile = "tiffcp -c none -t -l 256 -w 256 -m 0 -- ";
const char *const wrap = "raw2tiff -w ";
const char *const del = "rm -f -- ";

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto &p : parts)
    s += p;
  return s;
}

// The bar starts at 0, only moves on, and is full at the end of the run and
// not before.
void expect_rising_to_one(const std::vector<float> &values, bool any_image) {
  // Even a run of no images must report progress at least once.
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 0.0f);
  for (std::size_t i = 1; i < values.size(); ++i)
    EXPECT_LT(values[i - 1], values[i]) << "update " << i;
  // With no image the bar ends where it began, at 0.
  EXPECT_EQ(values.back(), any_image ? 1.0f : 0.0f);
}

} // namespace

TEST(BatchDriver, CommandsProgressAndTraceOnTheSuccessPath) {
  const struct {
    const char *what;
    const char *subfolder;
    // Image names, which also fix the level files' base: a name shorter than four characters is
    // kept whole ("ab" gives ab_1.tif), while "photo.tiff" loses its last four and gives
    // photo._1.tif, and "a.tif" gives a_1.tif.
    std::vector<std::string> names;
    // The count as given, 0, -3 and 40000 included: -3 makes the same trace as 0, the full-size
    // image tiled and assembled alone and checked for 0 levels.
    int levels;
    // The reductions' answers in order. In the 3 x 3 case the first answer gives a 1 x 1 level;
    // the second answers 1 x 1, whose half would be 0, so the run wraps nothing more, assembles
    // one level and checks for 1 though 40000 were asked.
    std::vector<ImageSize> sizes;
    // The whole trace: per level a strip copy, a reduction, a raw2tiff wrap, a mark as
    // reduced-resolution and a tiling into the level file; then the full-size tiling, the
    // assembly, the check, and removals of the level files and the three work files, those removed
    // even when no level made them.
    std::vector<std::string> expected;
  } cases[] = {
      {"two levels of 1000 x 750",
       "",
       {"a.tif"},
       2,
       {{1000, 750}, {500, 375}},
       {
           cat({strip, "{d}/a.tif,0 {d}/temp.tif"}),
           "reduce {d}/temp.tif {d}/temp.ipf",
           cat({wrap, "500 -l 375 -b 3 -d byte -i pixel -p rgb -M -c none -r 2 "
                      "-- {d}/temp.ipf {d}/temp2.tif"}),
           "tiffset -s 254 1 {d}/temp2.tif",
           cat({tile, "{d}/temp2.tif,0 {d}/a_1.tif"}),
           cat({strip, "{d}/a_1.tif,0 {d}/temp.tif"}),
           "reduce {d}/temp.tif {d}/temp.ipf",
           cat({wrap, "250 -l 187 -b 3 -d byte -i pixel -p rgb -M -c none -r 2 "
                      "-- {d}/temp.ipf {d}/temp2.tif"}),
           "tiffset -s 254 1 {d}/temp2.tif",
           cat({tile, "{d}/temp2.tif,0 {d}/a_2.tif"}),
           cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
           cat({tile, "{d}/temp.tif,0 {d}/a_1.tif,0 {d}/a_2.tif,0 "
                      "{d}/conv_a.tif"}),
           "check {d}/conv_a.tif 2",
           cat({del, "{d}/a_1.tif"}),
           cat({del, "{d}/a_2.tif"}),
           cat({del, "{d}/temp.tif"}),
           cat({del, "{d}/temp2.tif"}),
           cat({del, "{d}/temp.ipf"}),
       }},
      {"empty list", "", {}, 4, {}, {}},
      {"no levels",
       "",
       {"a.tif"},
       0,
       {},
       {cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/conv_a.tif"}), "check {d}/conv_a.tif 0",
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})}},
      {"negative level count",
       "",
       {"a.tif"},
       -3,
       {},
       {cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/conv_a.tif"}), "check {d}/conv_a.tif 0",
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})}},
      {"one level, a name shorter than four characters, a nested folder",
       "set/sub",
       {"ab"},
       1,
       {{7, 5}},
       {cat({strip, "{d}/ab,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({wrap, "3 -l 2 -b 3 -d byte -i pixel -p rgb -M -c none -r 2 -- "
                   "{d}/temp.ipf {d}/temp2.tif"}),
        "tiffset -s 254 1 {d}/temp2.tif",
        cat({tile, "{d}/temp2.tif,0 {d}/ab_1.tif"}),
        cat({tile, "{d}/ab,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/ab_1.tif,0 {d}/conv_ab"}),
        "check {d}/conv_ab 1", cat({del, "{d}/ab_1.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})}},
      {"the base drops exactly four characters",
       "",
       {"photo.tiff"},
       1,
       {{4, 4}},
       {cat({strip, "{d}/photo.tiff,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({wrap, "2 -l 2 -b 3 -d byte -i pixel -p rgb -M -c none -r 2 -- "
                   "{d}/temp.ipf {d}/temp2.tif"}),
        "tiffset -s 254 1 {d}/temp2.tif",
        cat({tile, "{d}/temp2.tif,0 {d}/photo._1.tif"}),
        cat({tile, "{d}/photo.tiff,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/photo._1.tif,0 {d}/conv_photo.tiff"}),
        "check {d}/conv_photo.tiff 1", cat({del, "{d}/photo._1.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})}},
      // Regression: a count beyond what the image holds made the wrap
      // command get a size of 0, and counts past 32766 never ended.
      {"more levels than a 3 x 3 image holds",
       "",
       {"a.tif"},
       40000,
       {{3, 3}, {1, 1}},
       {cat({strip, "{d}/a.tif,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({wrap, "1 -l 1 -b 3 -d byte -i pixel -p rgb -M -c none -r 2 -- "
                   "{d}/temp.ipf {d}/temp2.tif"}),
        "tiffset -s 254 1 {d}/temp2.tif",
        cat({tile, "{d}/temp2.tif,0 {d}/a_1.tif"}),
        cat({strip, "{d}/a_1.tif,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/a_1.tif,0 {d}/conv_a.tif"}),
        "check {d}/conv_a.tif 1", cat({del, "{d}/a_1.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The folder may be nested, as set/sub is; expected paths reach it only through "{d}".
    fixture::TempDir dir(c.subfolder);
    for (const auto &name : c.names)
      fixture::write_bytes(dir.file(name), "image");
    RecordingRunner runner;
    RecordingObserver observer;
    const BatchSettings settings =
        same_folder_batch(c.levels, dir.path(), c.names, "conv_");
    CaptureStdout();
    const BatchReport report =
        run_batch(settings, runner, observer, fake_tools(runner, c.sizes));
    // The commands go to the recording runner, not to the output, so only the run's closing text
    // is printed.
    EXPECT_EQ(GetCapturedStdout(), "\nkoniec\n");
    EXPECT_EQ(runner.log, in_folder(c.expected, dir.path()));
    expect_rising_to_one(observer.values, !c.names.empty());
    EXPECT_TRUE(report.problems.empty()) << describe(report);
    // Every listed image counts as made; the empty list makes none.
    EXPECT_EQ(report.made.size(), c.names.size());
  }
}

// Commands added for sources that need them; every other source's trace
// stays as above.
TEST(BatchDriver, CommandsForSourcesThatNeedMore) {
  // Level 1's first four lines, the same in every case; the cases differ only in what follows the
  // mark and in the full-size tiling.
  const std::vector<std::string> level_1_start = {
      cat({strip, "{d}/a.tif,0 {d}/temp.tif"}),
      "reduce {d}/temp.tif {d}/temp.ipf",
      cat({wrap, "2 -l 2 -b 3 -d byte -i pixel -p rgb -M -c none -r 2 -- "
                 "{d}/temp.ipf {d}/temp2.tif"}),
      "tiffset -s 254 1 {d}/temp2.tif"};
  const std::string level_1_tile = cat({tile, "{d}/temp2.tif,0 {d}/a_1.tif"});
  const std::string full_size_tile = cat({tile, "{d}/a.tif,0 {d}/temp.tif"});
  const std::vector<std::string> end = {
      cat({tile, "{d}/temp.tif,0 {d}/a_1.tif,0 {d}/conv_a.tif"}),
      "check {d}/conv_a.tif 1",
      cat({del, "{d}/a_1.tif"}),
      cat({del, "{d}/temp.tif"}),
      cat({del, "{d}/temp2.tif"}),
      cat({del, "{d}/temp.ipf"})};
  // Joins the pieces in order, so each case reads as the plain trace with its added commands
  // spliced in.
  const auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const struct {
    const char *what;
    // Edits the probed ImageInfo before the run: orientation, subfile type, fill order,
    // single_page or warned.
    std::function<void(ImageInfo &)> source;
    // Orientation 6 adds a tiffset of tag 274 to 6 on the level's strip file after the mark;
    // subfile type 1 or 2 adds a tiffset of tag 254 to 0 on the full-size copy; fill order 2 adds
    // -f msb2lsb to the full-size tiling; single_page with warned drops ",0" from both reads of
    // the source, while either flag alone changes nothing.
    std::vector<std::string> expected;
  } cases[] = {
      {"a plain source", [](ImageInfo &) {},
       joined({level_1_start, {level_1_tile, full_size_tile}, end})},
      // Levels are reduced as stored and so take the image's orientation.
      {"orientation 6", [](ImageInfo &i) { i.orientation = 6; },
       joined({level_1_start,
               {"tiffset -s 274 6 {d}/temp2.tif", level_1_tile, full_size_tile},
               end})},
      {"first page marked reduced-resolution",
       [](ImageInfo &i) { i.subfile_type = 1; },
       joined({level_1_start,
               {level_1_tile, full_size_tile, "tiffset -s 254 0 {d}/temp.tif"},
               end})},
      {"first page marked as one page of many",
       [](ImageInfo &i) { i.subfile_type = 2; },
       joined({level_1_start,
               {level_1_tile, full_size_tile, "tiffset -s 254 0 {d}/temp.tif"},
               end})},
      {"bits stored least significant first",
       [](ImageInfo &i) { i.fill_order = 2; },
       joined(
           {level_1_start,
            {level_1_tile, "tiffcp -c none -t -l 256 -w 256 -f msb2lsb -m 0 -- "
                           "{d}/a.tif,0 {d}/temp.tif"},
            end})},
      // tiffcp reads a page chosen with ",0" twice, repeating its warnings.
      {"one page that libtiff warns about",
       [](ImageInfo &i) {
         i.single_page = true;
         i.warned = true;
       },
       joined({{cat({strip, "{d}/a.tif {d}/temp.tif"})},
               {level_1_start.begin() + 1, level_1_start.end()},
               {level_1_tile, cat({tile, "{d}/a.tif {d}/temp.tif"})},
               end})},
      {"more pages, warned about", [](ImageInfo &i) { i.warned = true; },
       joined({level_1_start, {level_1_tile, full_size_tile}, end})},
      {"one page, no warning", [](ImageInfo &i) { i.single_page = true; },
       joined({level_1_start, {level_1_tile, full_size_tile}, end})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::write_bytes(dir.file("a.tif"), "image");
    RecordingRunner runner;
    RecordingObserver observer;
    // One level of a 4 x 4 source: the one reduction answers 4 x 4, so level 1 is wrapped at 2 x
    // 2.
    BatchTools tools = fake_tools(runner, {{4, 4}});
    ImageInfo info{{4, 4}, 3};
    c.source(info);
    // Replaces fake_tools' probe so the driver sees the edited source; its size stays 4 x 4,
    // matching the reduction's answer.
    tools.probe = [info](const std::string &) { return ImageProbe{info, ""}; };
    CaptureStdout();
    const BatchReport report =
        run_batch(same_folder_batch(1, dir.path(), {"a.tif"}, "conv_"), runner,
                  observer, tools);
    // The printed text is not checked here; capturing only keeps it out of the test's output.
    GetCapturedStdout();
    EXPECT_TRUE(report.problems.empty()) << describe(report);
    EXPECT_EQ(runner.log, in_folder(c.expected, dir.path()));
  }
}

TEST(BatchDriver, TwoImagesShareTheProgressBar) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  fixture::write_bytes(dir.file("b.tif"), "b");
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  run_batch(same_folder_batch(2, dir.path(), {"a.tif", "b.tif"}, "conv_"),
            runner, observer,
            fake_tools(runner, {{8, 8}, {4, 4}, {8, 8}, {4, 4}}));
  GetCapturedStdout();
  // Each image has half of the bar; the steps of each move it by their
  // bytes (the mark moves nothing), ending with the image's clean-up.
  expect_rising_to_one(observer.values, true);
  // 0.5 is where the first image's half of the bar ends, and it must be sent as a value of its
  // own.
  const auto half =
      std::find(observer.values.begin(), observer.values.end(), 0.5f);
  ASSERT_NE(half, observer.values.end());
  // The starting 0 and 11 updates of the first image come before it; 23 values are that start plus
  // 11 for each of the two images.
  EXPECT_EQ(half - observer.values.begin(), 11);
  EXPECT_EQ(observer.values.size(), 23u);
  // level_starting comes once for each level of each image. In the log below N is 2, so each image
  // adds 15 commands, 2 reductions and 1 check, 18 lines, 36 in all.
  EXPECT_EQ(observer.levels_started, 4);
  // 5N + 5 commands, N reductions and one check for each image.
  EXPECT_EQ(runner.log.size(), 2 * (5 * 2 + 5 + 2 + 1));
}

TEST(BatchDriver, LevelNumbersPastNineHaveNoLeadingZeros) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  std::vector<ImageSize> sizes;
  // Ten answers, 4096 down to 8 by halves, so all ten levels can be made; the tenth is wrapped at
  // 4 x 4.
  for (std::uint32_t side = 4096; side >= 8; side /= 2)
    sizes.push_back({side, side});
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  run_batch(same_folder_batch(10, dir.path(), {"a.tif"}, "conv_"), runner,
            observer, fake_tools(runner, sizes));
  GetCapturedStdout();
  const auto d = dir.path();
  // Level 10's file is named a_10.tif, both where it is tiled and where it is removed.
  EXPECT_NE(std::find(runner.log.begin(), runner.log.end(),
                      cat({tile, d, "/temp2.tif,0 ", d, "/a_10.tif"})),
            runner.log.end());
  EXPECT_NE(std::find(runner.log.begin(), runner.log.end(),
                      cat({del, d, "/a_10.tif"})),
            runner.log.end());
}

// Nothing the user had is overwritten or removed: an image whose run would
// touch a file it did not make is skipped, and the batch goes on.
TEST(BatchDriver, SkipsAnImageThatWouldTouchAFileItDidNotMake) {
  const struct {
    const char *what;
    std::vector<std::string> present; // files of the user's, besides images
    // Images asked for, in order. When a_1.tif is one of them, a's level 1 would overwrite it, so
    // a is refused while a_1.tif is still made into conv_a_1.tif.
    std::vector<std::string> names;
    std::string prefix;
    const char *symlink_to_a; // a link of this name pointing at a.tif
    // Images refused, in the order their problems are reported.
    std::vector<std::string> skipped;
    // A piece every refused image's reason must hold; the rest of the wording is the driver's.
    const char *reason;
    // Pyramids made, in order. A work file such as temp.tif is shared by the folder, so it refuses
    // every image there, while a level file such as a_2.tif refuses only its own image. The prefix
    // "te" with "mp.tif" names temp.tif, a work file, so that image is refused and b still becomes
    // teb.tif.
    std::vector<std::string> made;
  } cases[] = {
      {"a working copy already there",
       {"temp.tif"},
       {"a.tif", "b.tif"},
       "conv_",
       nullptr,
       {"a.tif", "b.tif"},
       "/temp.tif is in the way",
       {}},
      {"a level strip file already there",
       {"temp2.tif"},
       {"a.tif"},
       "conv_",
       nullptr,
       {"a.tif"},
       "/temp2.tif is in the way",
       {}},
      {"a raw level file already there",
       {"temp.ipf"},
       {"a.tif"},
       "conv_",
       nullptr,
       {"a.tif"},
       "/temp.ipf is in the way",
       {}},
      {"a level image already there",
       {"a_2.tif"},
       {"a.tif", "b.tif"},
       "conv_",
       nullptr,
       {"a.tif"},
       "/a_2.tif is in the way",
       {"conv_b.tif"}},
      {"a level image that is another chosen image",
       {},
       {"a.tif", "a_1.tif", "b.tif"},
       "conv_",
       nullptr,
       {"a.tif"},
       "/a_1.tif is an image of this run",
       {"conv_a_1.tif", "conv_b.tif"}},
      {"an empty prefix",
       {},
       {"a.tif", "b.tif"},
       "",
       nullptr,
       {"a.tif", "b.tif"},
       "would replace the image itself",
       {}},
      {"a pyramid file that links to the image",
       {},
       {"a.tif", "b.tif"},
       "conv_",
       "conv_a.tif",
       {"a.tif"},
       "would replace the image itself",
       {"conv_b.tif"}},
      {"a pyramid file that is a work file",
       {},
       {"mp.tif", "b.tif"},
       "te",
       nullptr,
       {"mp.tif"},
       "/temp.tif would be a work file",
       {"teb.tif"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    std::vector<std::string> users;
    for (const auto &name : c.names)
      users.push_back(name);
    for (const auto &name : c.present)
      users.push_back(name);
    for (const auto &name : users)
      fixture::write_bytes(dir.file(name), "user's " + name);
    // Made after the user's files, so the link points at a real a.tif; with its name as a's
    // pyramid, writing the pyramid would write the image.
    if (c.symlink_to_a)
      std::filesystem::create_symlink(dir.file("a.tif"),
                                      dir.file(c.symlink_to_a));
    RecordingRunner runner;
    RecordingObserver observer;
    CaptureStdout();
    const BatchReport report =
        run_batch(same_folder_batch(2, dir.path(), c.names, c.prefix), runner,
                  observer, constant_tools(runner, {8, 8}));
    GetCapturedStdout();

    ASSERT_EQ(report.problems.size(), c.skipped.size()) << describe(report);
    for (size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(report.problems[i].image, dir.file(c.skipped[i]));
      EXPECT_NE(report.problems[i].reason.find(c.reason), std::string::npos)
          << report.problems[i].reason;
    }
    std::vector<std::string> made;
    for (const auto &name : c.made)
      made.push_back(dir.file(name));
    EXPECT_EQ(report.made, made);
    // 15 commands, 2 reductions and a check for each image made, nothing
    // for the others.
    EXPECT_EQ(runner.log.size(), 18 * made.size());
    // Each of the user's files, the images included, keeps its bytes whatever happened to its
    // image.
    for (const auto &name : users)
      EXPECT_EQ(fixture::read_bytes(dir.file(name)), "user's " + name) << name;
  }
}

namespace {

// What a link is and where it points, to tell that neither was touched.
struct LinkState {
  bool is_link = false;
  std::string target;
};

// Uses the error_code overloads, so a path that is missing or not a link reads as not a link
// instead of throwing.
LinkState link_state(const std::string &path) {
  std::error_code ec;
  LinkState state;
  state.is_link = std::filesystem::is_symlink(path, ec);
  if (state.is_link)
    state.target = std::filesystem::read_symlink(path, ec).string();
  return state;
}

} // namespace

// Regression: a pyramid name that was a link had the tools write through
// it into the link's target; a FIFO listed as an image hung the run.
TEST(BatchDriver, RefusesLinksAndFilesThatAreNotRegularBeforeAnyCommand) {
  namespace fs = std::filesystem;
  using Setup = std::function<void(const fixture::TempDir &dir,
                                   const fixture::TempDir &outside)>;
  const struct {
    const char *what;
    Setup setup;
    const char *image;
    const char *reason; // "{d}" the folder, "{o}" a folder outside it
  } cases[] = {
      {"a pyramid name linked to another image",
       [](auto &dir, auto &) {
         fs::create_symlink(dir.file("b.tif"), dir.file("conv_a.tif"));
       },
       "a.tif",
       "its pyramid file {d}/conv_a.tif is a link to {d}/b.tif; the run would "
       "overwrite {d}/b.tif"},
      {"a pyramid name linked outside the folder",
       [](auto &dir, auto &outside) {
         fs::create_symlink(outside.file("c.tif"), dir.file("conv_a.tif"));
       },
       "a.tif",
       "its pyramid file {d}/conv_a.tif is a link to {o}/c.tif; the run would "
       "overwrite {o}/c.tif"},
      {"a dangling pyramid link, relative",
       [](auto &dir, auto &) {
         // Relative and dangling: the reason quotes the link's text as stored, not resolved
         // against the folder.
         fs::create_symlink("gone.tif", dir.file("conv_a.tif"));
       },
       "a.tif",
       "its pyramid file {d}/conv_a.tif is a link to gone.tif; the run would "
       "overwrite gone.tif"},
      {"a pyramid name that is a hard link to another image",
       [](auto &dir, auto &) {
         // A hard link is a regular file in itself; it is refused because the name shares its file
         // with b.tif, which writing the pyramid would change too.
         fs::create_hard_link(dir.file("b.tif"), dir.file("conv_a.tif"));
       },
       "a.tif",
       "its pyramid file {d}/conv_a.tif has other names (hard links); the run "
       "would overwrite them too"},
      {"a pyramid name that is a folder",
       [](auto &dir, auto &) { fs::create_directory(dir.file("conv_a.tif")); },
       "a.tif", "its pyramid file {d}/conv_a.tif is not a regular file"},
      {"a pyramid name that is a FIFO",
       [](auto &dir, auto &) {
         ASSERT_EQ(mkfifo(dir.file("conv_a.tif").c_str(), 0666), 0);
       },
       "a.tif", "its pyramid file {d}/conv_a.tif is not a regular file"},
      {"an image that is a FIFO",
       [](auto &dir, auto &) {
         ASSERT_EQ(mkfifo(dir.file("x.tif").c_str(), 0666), 0);
       },
       "x.tif", "not a regular file"},
      {"an image that is a folder",
       [](auto &dir, auto &) { fs::create_directory(dir.file("x.tif")); },
       "x.tif", "not a regular file"},
      {"an image that links to a device",
       [](auto &dir, auto &) {
         // The link is followed to its target, a device, so the image is not a regular file.
         fs::create_symlink("/dev/zero", dir.file("x.tif"));
       },
       "x.tif", "not a regular file"},
      {"an image that is a dangling link",
       [](auto &dir, auto &) {
         // A link to nothing reads as a missing image.
         fs::create_symlink(dir.file("gone.tif"), dir.file("x.tif"));
       },
       "x.tif", "no such file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir, outside;
    for (const char *name : {"a.tif", "b.tif"})
      fixture::write_bytes(dir.file(name), std::string("user's ") + name);
    fixture::write_bytes(outside.file("c.tif"), "user's c.tif");
    c.setup(dir, outside);
    // Snapshots taken after setup, so the run must leave the folder's names and the pyramid name's
    // link exactly as the case set them.
    const std::vector<std::string> before = dir.names();
    const LinkState link_before = link_state(dir.file("conv_a.tif"));
    RecordingRunner runner;
    RecordingObserver observer;
    CaptureStdout();
    const BatchReport report =
        run_batch(same_folder_batch(2, dir.path(), {c.image}, "conv_"), runner,
                  observer, constant_tools(runner, {8, 8}));
    EXPECT_EQ(GetCapturedStdout(), "\nkoniec\n");
    // Every refusal comes before any command, so the log stays empty.
    EXPECT_TRUE(runner.log.empty());
    ASSERT_EQ(report.problems.size(), 1u);
    std::string reason = in_folder({c.reason}, dir.path())[0];
    // Fills in the outside folder, which in_folder does not know about.
    while (reason.find("{o}") != std::string::npos)
      reason.replace(reason.find("{o}"), 3, outside.path());
    EXPECT_EQ(report.problems[0].reason, reason);
    EXPECT_EQ(dir.names(), before);
    const LinkState link_after = link_state(dir.file("conv_a.tif"));
    EXPECT_EQ(link_after.is_link, link_before.is_link);
    EXPECT_EQ(link_after.target, link_before.target);
    for (const char *name : {"a.tif", "b.tif"})
      EXPECT_EQ(fixture::read_bytes(dir.file(name)),
                std::string("user's ") + name);
    EXPECT_EQ(fixture::read_bytes(outside.file("c.tif")), "user's c.tif");
    // Nothing new may appear beside c.tif either.
    EXPECT_EQ(outside.names(), std::vector<std::string>{"c.tif"});
  }
}

namespace {

// Takes away the right to write in a folder for the life of the object:
// its write permission, and, since the tests may run as root, for whom that
// is no bar, its immutable attribute where the file system has one.
class UnwritableFolder {
public:
  // Removes write permission first; only if the folder is still writable, as it is for root, it
  // tries the immutable attribute, and remembers whether that took so the destructor undoes just
  // what was done.
  explicit UnwritableFolder(std::string folder) : folder_(std::move(folder)) {
    ::chmod(folder_.c_str(), 0555);
    if (::access(folder_.c_str(), W_OK) == 0)
      immutable_ = run_command({"chattr", "+i", folder_}).succeeded();
  }
  // Clears the attribute before chmod, in the reverse of the constructor's order, since chmod is
  // refused on an immutable folder; write permission comes back in any case.
  ~UnwritableFolder() {
    if (immutable_)
      run_command({"chattr", "-i", folder_});
    ::chmod(folder_.c_str(), 0755);
  }
  // Not copyable: a copy's destructor would lift the bar while the original still counts on it.
  UnwritableFolder(const UnwritableFolder &) = delete;
  UnwritableFolder &operator=(const UnwritableFolder &) = delete;

  // Judged by access for this user, so the test can skip where neither bar holds.
  bool unwritable() const { return ::access(folder_.c_str(), W_OK) != 0; }

private:
  std::string folder_;
  bool immutable_ = false;
};

} // namespace

// Regression: a folder the user could not write to showed only as tiffcp
// failing at level 1.
TEST(BatchDriver, AFolderThatCannotBeWrittenIsRefusedBeforeAnyCommand) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  const UnwritableFolder guard(dir.path());
  // Where the file system has no immutable attribute, root can still write, and there is nothing
  // to test.
  if (!guard.unwritable())
    GTEST_SKIP() << "this user can write in every folder here";
  // errno is cleared and access asked again so the expected reason carries the same error text the
  // driver should meet.
  errno = 0;
  ::access(dir.path().c_str(), W_OK);
  const std::string cause = std::strerror(errno);
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, constant_tools(runner, {8, 8}));
  EXPECT_EQ(GetCapturedStdout(), "\nkoniec\n");
  EXPECT_TRUE(runner.log.empty());
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].reason,
            "cannot write in " + dir.path() + ": " + cause);
}

// Regression: a file the run never made (its name too long for the file
// system) was reported as one that "could not be removed".
TEST(BatchDriver, AFailedRemovalOfAFileThatIsNotThereIsNoNote) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  fixture::write_bytes(dir.file("b.tif"), "b");
  RecordingRunner runner;
  // The removal of a_1.tif fails, but the recording runner makes no files, so a_1.tif was never
  // there and no note is expected.
  runner.fail_on = cat({del, dir.file("a_1.tif")});
  RecordingObserver observer;
  CaptureStdout();
  BatchReport report =
      run_batch(same_folder_batch(1, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, constant_tools(runner, {8, 8}));
  GetCapturedStdout();
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  EXPECT_TRUE(report.notes.empty()) << describe(report);

  // One that is there is still told about.
  struct MakingRunner : RecordingRunner {
    // Writes each tiffcp's last argument, its output file, so level files exist by the time their
    // removal comes.
    RunOutcome run(const Command &command) override {
      if (command.front() == "tiffcp")
        fixture::write_bytes(command.back(), "made");
      return RecordingRunner::run(command);
    }
  } making;
  // b_1.tif exists when its removal fails, so exactly one note names it with the exit status.
  making.fail_on = cat({del, dir.file("b_1.tif")});
  CaptureStdout();
  report = run_batch(same_folder_batch(1, dir.path(), {"b.tif"}, "conv_"),
                     making, observer, constant_tools(making, {8, 8}));
  GetCapturedStdout();
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0],
            dir.file("b_1.tif") + ": could not be removed: exit status 1");
}

TEST(BatchDriver, RunsNothingWithoutAFolderOrAnImage) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("b.tif"), "b");
  const struct {
    const char *what;
    // Settings of one image each; a missing folder or image is refused before any command runs.
    BatchSettings settings;
    const char *reason;
  } cases[] = {
      // Regression: an empty folder made every path start at the root.
      {"no folder", same_folder_batch(2, "", {"a.tif"}, "conv_"),
       "no folder is set"},
      {"no such image", same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"),
       "no such file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner runner;
    RecordingObserver observer;
    CaptureStdout();
    const BatchReport report =
        run_batch(c.settings, runner, observer, constant_tools(runner, {8, 8}));
    EXPECT_EQ(GetCapturedStdout(), "\nkoniec\n");
    EXPECT_TRUE(runner.log.empty());
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].reason, c.reason);
    EXPECT_TRUE(report.made.empty());
  }
}

// A failed step stops its image: nothing later runs on stale files, what the
// image made is removed, and the next image is still made.
TEST(BatchDriver, AFailedStepStopsTheImageAndCleansUp) {
  // The three ways a command fails: it exits with status 1, it is killed by signal 9, or it never
  // starts, with ENOENT.
  const RunOutcome exit1{RunOutcome::Kind::exited, 1};
  const RunOutcome killed{RunOutcome::Kind::killed, 9};
  const RunOutcome missing{RunOutcome::Kind::not_started, ENOENT};
  const struct {
    const char *what;
    // A piece of a's failing command; fail_on is spent on it, so b's matching commands later
    // succeed.
    std::string fail_on;
    // A tool that could not start leaves conv_a.tif out of the removals, while one that started
    // and exited 1 has it removed; the three work files are removed in every case, after any level
    // files made so far.
    RunOutcome outcome;
    // The whole reason, "{d}" for the folder: the step that failed, then the tool's outcome.
    const char *reason;
    std::vector<std::string> removed; // after the failing command
  } cases[] = {
      {"strip of level 1, tool missing",
       cat({strip, "{d}/a.tif"}),
       missing,
       "level 1, rewriting {d}/a.tif in strips: tiffcp could not be started: "
       "No such file or directory",
       {"temp.tif", "temp2.tif", "temp.ipf"}},
      {"strip of level 2",
       cat({strip, "{d}/a_1.tif"}),
       exit1,
       "level 2, rewriting {d}/a_1.tif in strips: tiffcp exit status 1",
       {"a_1.tif", "temp.tif", "temp2.tif", "temp.ipf"}},
      {"wrap of level 1",
       "{d}/temp.ipf {d}/temp2.tif",
       killed,
       "level 1, wrapping the raw level: raw2tiff killed by signal 9 (Killed)",
       {"temp.tif", "temp2.tif", "temp.ipf"}},
      {"mark of level 1",
       "tiffset -s 254 1 {d}/temp2.tif",
       exit1,
       "level 1, marking it as a reduced-resolution image: tiffset exit "
       "status 1",
       {"temp.tif", "temp2.tif", "temp.ipf"}},
      {"tile of level 2",
       "{d}/a_2.tif",
       exit1,
       "level 2, tiling: tiffcp exit status 1",
       {"a_1.tif", "a_2.tif", "temp.tif", "temp2.tif", "temp.ipf"}},
      {"tile of the full-size image",
       cat({tile, "{d}/a.tif"}),
       exit1,
       "tiling the full-size image: tiffcp exit status 1",
       {"a_1.tif", "a_2.tif", "temp.tif", "temp2.tif", "temp.ipf"}},
      {"assemble",
       "{d}/conv_a.tif",
       exit1,
       "assembling {d}/conv_a.tif: tiffcp exit status 1",
       {"a_1.tif", "a_2.tif", "temp.tif", "temp2.tif", "temp.ipf",
        "conv_a.tif"}},
      // An earlier pyramid stays when the tool never ran.
      {"assemble, tool missing",
       "{d}/conv_a.tif",
       missing,
       "assembling {d}/conv_a.tif: tiffcp could not be started: No such file "
       "or directory",
       {"a_1.tif", "a_2.tif", "temp.tif", "temp2.tif", "temp.ipf"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    const auto d = [&](const std::string &s) {
      return in_folder({s}, dir.path())[0];
    };
    fixture::write_bytes(dir.file("a.tif"), "a");
    fixture::write_bytes(dir.file("b.tif"), "b");
    RecordingRunner runner;
    runner.fail_on = d(c.fail_on);
    runner.failure = c.outcome;
    RecordingObserver observer;
    CaptureStdout();
    const BatchReport report =
        run_batch(same_folder_batch(2, dir.path(), {"a.tif", "b.tif"}, "conv_"),
                  runner, observer, constant_tools(runner, {8, 8}));
    GetCapturedStdout();

    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].image, dir.file("a.tif"));
    EXPECT_EQ(report.problems[0].reason, d(c.reason));
    EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_b.tif")});
    // The first matching line is a's: any later match is b's, which runs after a's clean-up.
    const auto failed_at = std::find_if(
        runner.log.begin(), runner.log.end(), [&](const std::string &l) {
          return l.find(d(c.fail_on)) != std::string::npos;
        });
    ASSERT_NE(failed_at, runner.log.end());
    // The removals must follow the failed command at once, in the listed order.
    std::vector<std::string> after(failed_at + 1,
                                   failed_at + 1 + c.removed.size());
    std::vector<std::string> expected;
    for (const auto &name : c.removed)
      expected.push_back(cat({del, dir.file(name)}));
    EXPECT_EQ(after, expected);
    // The next line is the next image's first command.
    ASSERT_GT(runner.log.end() - failed_at,
              std::ptrdiff_t(c.removed.size() + 1));
    // b starts with its own strip copy into the same temp.tif, so the work files' names are reused
    // by each image.
    EXPECT_EQ(*(failed_at + 1 + c.removed.size()),
              cat({strip, dir.file("b.tif"), ",0 ", dir.file("temp.tif")}));
    // The bar still reaches 1 though a stopped partway.
    EXPECT_EQ(observer.values.back(), 1.0f);
  }
}

// The commands added for sources that need them stop the image as any other
// step does.
TEST(BatchDriver, AFailedOrientationOrFullSizeMarkStopsTheImage) {
  const struct {
    const char *what;
    std::string fail_on;
    const char *reason;
    // Removals after the failed tiffset: the full-size mark comes after level 1 is tiled, so
    // a_1.tif is among them; the orientation comes before that tiling, so it is not.
    std::vector<std::string> removed;
  } cases[] = {
      {"orientation of level 1",
       "tiffset -s 274 3 {d}/temp2.tif",
       "level 1, giving it the image's orientation: tiffset exit status 1",
       {"temp.tif", "temp2.tif", "temp.ipf"}},
      {"mark of the full-size image",
       "tiffset -s 254 0 {d}/temp.tif",
       "marking the full-size image as such: tiffset exit status 1",
       {"a_1.tif", "temp.tif", "temp2.tif", "temp.ipf"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    fixture::write_bytes(dir.file("a.tif"), "a");
    RecordingRunner runner;
    runner.fail_on = in_folder({c.fail_on}, dir.path())[0];
    RecordingObserver observer;
    BatchTools tools = constant_tools(runner, {8, 8});
    // Orientation 3 and subfile type 2 make the driver add both extra tiffsets, so either can be
    // the step that fails.
    tools.probe = [](const std::string &) {
      ImageInfo info{{8, 8}, 3};
      info.orientation = 3;
      info.subfile_type = 2;
      return ImageProbe{info, ""};
    };
    CaptureStdout();
    const BatchReport report =
        run_batch(same_folder_batch(1, dir.path(), {"a.tif"}, "conv_"), runner,
                  observer, tools);
    GetCapturedStdout();
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].reason, c.reason);
    // Nothing runs after the failed command but the removals.
    const std::string failed = in_folder({c.fail_on}, dir.path())[0];
    std::vector<std::string> expected{failed};
    for (const auto &name : c.removed)
      expected.push_back(cat({del, dir.file(name)}));
    ASSERT_GE(runner.log.size(), expected.size());
    // The failed command and its removals must be the very end of the log.
    EXPECT_EQ(std::vector<std::string>(runner.log.end() - expected.size(),
                                       runner.log.end()),
              expected);
    // With its only image failed, the run made nothing.
    EXPECT_TRUE(report.made.empty());
  }
}

// Regression: tools that exit 0 after a failed write made a broken pyramid
// count as done.
TEST(BatchDriver, APyramidThatFailsItsCheckIsRemoved) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  fixture::write_bytes(dir.file("b.tif"), "b");
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(2, dir.path(), {"a.tif", "b.tif"}, "conv_"),
                runner, observer, constant_tools(runner, {8, 8}, "conv_a.tif"));
  GetCapturedStdout();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].reason,
            "checking the result: " + dir.file("conv_a.tif") +
                " holds 1 of its 3 directories");
  EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_b.tif")});
  // Two levels were asked for, so the check line ends in 2.
  const auto checked = std::find(runner.log.begin(), runner.log.end(),
                                 "check " + dir.file("conv_a.tif") + " 2");
  ASSERT_NE(checked, runner.log.end());
  std::vector<std::string> expected;
  for (const char *name : {"a_1.tif", "a_2.tif", "temp.tif", "temp2.tif",
                           "temp.ipf", "conv_a.tif"})
    expected.push_back(cat({del, dir.file(name)}));
  // The six lines right after the check remove the levels, the work files and the pyramid that
  // failed.
  EXPECT_EQ(std::vector<std::string>(checked + 1, checked + 7), expected);
}

// Regression: classic TIFF ends at 4 GiB, and tiffcp left an unreadable
// file when an output passed it.
TEST(BatchDriver, FilesThatCouldPass4GiBAreWrittenAsBigTiff) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  RecordingRunner runner;
  RecordingObserver observer;
  // 15 GB of source; level 1 is 3.75 GB, level 2 under 1 GB.
  CaptureStdout();
  run_batch(same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"), runner,
            observer, fake_tools(runner, {{100000, 50000}, {50000, 25000}}));
  GetCapturedStdout();
  std::vector<std::string> big;
  // Cuts each -8 line to its options before " -m 0" and its last file name, so the comparison does
  // not depend on the folder.
  for (const std::string &line : runner.log)
    if (line.find(" -8 ") != std::string::npos)
      big.push_back(line.substr(0, line.find(" -m 0")) + " ... " +
                    line.substr(line.rfind('/') + 1));
  EXPECT_EQ(big, (std::vector<std::string>{
                     "tiffcp -c none -s -r 2 ... temp.tif", // the source
                     "tiffcp -c none -t -l 256 -w 256 ... temp.tif",
                     "tiffcp -c none -t -l 256 -w 256 ... conv_a.tif"}));
}

TEST(BatchDriver, AFirstLevelTooLargeForRaw2tiffFailsBeforeAnyWork) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, fake_tools(runner, {{76000, 76000}}));
  GetCapturedStdout();
  EXPECT_TRUE(runner.log.empty());
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].reason,
            "level 1 would be 38000 x 38000 pixels, more than raw2tiff can "
            "write: it writes classic TIFF only, which ends at 4 GiB");
}

TEST(BatchDriver, AFailedReductionStopsTheImage) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  RecordingRunner runner;
  RecordingObserver observer;
  // With no sizes listed the probe still reports an 8 x 8 source.
  BatchTools failing = fake_tools(runner, {});
  // Unlike fake_tools' reduction, this one logs nothing, so no reduce line appears.
  failing.reduce = [](const std::string &in, const std::string &) {
    return ReduceResult{false, {}, in + ": cannot open: Not a TIFF file"};
  };
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, failing);
  GetCapturedStdout();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].reason,
            "level 1, reducing: " + dir.file("temp.tif") +
                ": cannot open: Not a TIFF file");
  // After the reduction fails only the three work files are removed, since no level file was made
  // yet.
  EXPECT_EQ(
      runner.log,
      (std::vector<std::string>{
          cat({strip, dir.file("a.tif"), ",0 ", dir.file("temp.tif")}),
          cat({del, dir.file("temp.tif")}), cat({del, dir.file("temp2.tif")}),
          cat({del, dir.file("temp.ipf")})}));
}

TEST(BatchDriver, LevelCountText) {
  const struct {
    const char *text;
    // No count, nullopt, where the text gives no usable one.
    std::optional<int> count;
  } cases[] = {
      {"4", 4},   {"", std::nullopt}, {"  \t", std::nullopt},
      {"abc", 0}, {" 12x", 12},       {"0", 0},
      // Regression: a negative count was taken, as 0 levels.
      {"-3", std::nullopt}, {" -1", std::nullopt},
  };
  // Leading blanks are skipped and whatever follows the digits is ignored, so " 12x" is 12; text
  // with no digits, like "abc", reads as 0, while empty or blank text and any negative number give
  // no count.
  for (const auto &c : cases)
    EXPECT_EQ(level_count(c.text), c.count) << '"' << c.text << '"';
}

// Regression: a prefix holding the separator had the pyramids made outside
// the locked folder.
TEST(BatchDriver, APrefixHoldingThePathSeparatorIsRefused) {
  const struct {
    const char *prefix;
    bool refused;
  } cases[] = {{"conv_", false}, {"", false},    {"a b.", false},
               {"sub/", true},   {"/", true},    {"../x_", true}};
  // Any '/' refuses a prefix, alone or after ".."; an empty prefix and one holding a space pass
  // this check.
  for (const auto &c : cases)
    EXPECT_EQ(prefix_problem(c.prefix).has_value(), c.refused) << c.prefix;
  EXPECT_EQ(prefix_problem("sub/").value_or(""),
            "the prefix 'sub/' holds the path separator '/'; each pyramid is "
            "made in its image's own folder");
}

TEST(BatchDriver, DescribeListsEveryProblemAndNote) {
  BatchReport report;
  // An empty report describes as nothing at all.
  EXPECT_EQ(describe(report), "");
  report.problems = {{"/i/a.tif", "no such file"},
                     {"/i/b.tif", "level 1, tiling: tiffcp exit status 1"}};
  report.notes = {"/i/c.tif: holds 1 of the 4 levels asked for"};
  // The count names problems only; each note follows the problems on a line of its own.
  EXPECT_EQ(describe(report),
            "2 images were not made:\n"
            "/i/a.tif: no such file\n"
            "/i/b.tif: level 1, tiling: tiffcp exit status 1\n"
            "/i/c.tif: holds 1 of the 4 levels asked for\n");
}

namespace {

// Asks for a stop once the runner has logged the line `at` `times` times
// (from that command's run on, as if the signal came while it ran), or at
// once when `at` is empty.
struct StoppingObserver : RecordingObserver {
  StoppingObserver(const RecordingRunner &runner, std::string at, int times = 1)
      : runner(runner), at(std::move(at)), times(times) {}
  // Counts every logged copy of `at`, so with times = 2 the stop comes at the second run of that
  // command, the first being the previous image's.
  bool stop_requested() override {
    return at.empty() ||
           std::count(runner.log.begin(), runner.log.end(), at) >= times;
  }
  const RecordingRunner &runner;
  std::string at;
  int times;
};

// Answers a command whose line holds `killed_at` as stopped by a signal;
// the rest succeed.
struct StoppedRunner : RecordingRunner {
  // Records first, so the line is logged before the outcome is turned into a kill by SIGINT, as a
  // stop reaching a running tool would look.
  RunOutcome run(const Command &command) override {
    RunOutcome outcome = RecordingRunner::run(command);
    if (!killed_at.empty() && log.back().find(killed_at) != std::string::npos)
      outcome = {RunOutcome::Kind::killed, SIGINT};
    return outcome;
  }
  std::string killed_at;
};

} // namespace

// A stop ends the image being made, which is cleaned up as after a failure;
// what was made before stays, and nothing later is started.
TEST(BatchDriver, AStopCleansUpTheImageAndStartsNoOther) {
  const struct {
    const char *what;
    std::string at;                 // the command in whose run the stop comes
    int times;                      // in its run of that many times
    std::vector<std::string> after; // the commands that follow it
    const char *unfinished;         // empty: the stop came between images
    // Images never begun: c in every case.
    int not_started;
    // conv_b.tif counts as made only when the stop came after b's last removal.
    bool b_made;
  } cases[] = {
      {"in b's level 2 tiling",
       cat({tile, "{d}/temp2.tif,0 {d}/b_2.tif"}),
       1,
       {cat({del, "{d}/b_1.tif"}), cat({del, "{d}/b_2.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})},
       "b.tif",
       1,
       false},
      {"in b's assemble",
       cat({tile, "{d}/temp.tif,0 {d}/b_1.tif,0 {d}/b_2.tif,0 {d}/conv_b.tif"}),
       1,
       {cat({del, "{d}/b_1.tif"}), cat({del, "{d}/b_2.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"}), cat({del, "{d}/conv_b.tif"})},
       "b.tif",
       1,
       false},
      {"in b's last delete, when b is whole",
       cat({del, "{d}/temp.ipf"}),
       2,
       {},
       "",
       1,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    for (const char *name : {"a.tif", "b.tif", "c.tif"})
      fixture::write_bytes(dir.file(name), "image");
    StoppedRunner runner;
    const std::string at = in_folder({c.at}, dir.path())[0];
    // The stop reaches a running tool, not a delete.
    if (!c.after.empty())
      runner.killed_at = at;
    // The stop is asked from the moment the `at` line has been logged `times` times.
    StoppingObserver observer(runner, at, c.times);
    CaptureStdout();
    const BatchReport report = run_batch(
        same_folder_batch(2, dir.path(), {"a.tif", "b.tif", "c.tif"}, "conv_"),
        runner, observer, constant_tools(runner, {8, 8}));
    const std::string out = GetCapturedStdout();

    auto stop = runner.log.begin();
    // Walks to the times-th copy of `at`; after the first, each search starts one past the last
    // match.
    for (int i = 0; i < c.times; ++i)
      stop = std::find(stop + (i > 0), runner.log.end(), at);
    ASSERT_NE(stop, runner.log.end());
    EXPECT_EQ(std::vector<std::string>(stop + 1, runner.log.end()),
              in_folder(c.after, dir.path()));
    EXPECT_TRUE(report.stopped());
    EXPECT_EQ(report.not_started, c.not_started);
    // An empty unfinished marks a stop between images, which reports no problem.
    const std::string unfinished = *c.unfinished ? dir.file(c.unfinished) : "";
    EXPECT_EQ(report.unfinished, unfinished.empty()
                                     ? std::vector<std::string>{}
                                     : std::vector<std::string>{unfinished});
    std::vector<std::string> made = {dir.file("conv_a.tif")};
    if (c.b_made)
      made.push_back(dir.file("conv_b.tif"));
    EXPECT_EQ(report.made, made);
    if (unfinished.empty()) {
      EXPECT_TRUE(report.problems.empty()) << describe(report);
      // Between images only the count of images not started is printed, before the closing text.
      EXPECT_EQ(out, "# the run was stopped; 1 image was not started\n"
                     "\nkoniec\n");
    } else {
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_EQ(report.problems[0].image, unfinished);
      EXPECT_EQ(report.problems[0].reason, "not finished: the run was stopped");
      EXPECT_EQ(out, "# the run was stopped; " + unfinished +
                         " was not finished; 1 image was not started\n"
                         "\nkoniec\n");
      EXPECT_EQ(describe(report),
                "1 image was not made:\n" + unfinished +
                    ": not finished: the run was stopped\n"
                    "1 image was not started: the run was stopped\n");
    }
  }
}

TEST(BatchDriver, AStopBeforeTheFirstImageRunsNothing) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "image");
  RecordingRunner runner;
  // An empty line to wait for asks for a stop from the start, before any image.
  StoppingObserver observer(runner, "");
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, constant_tools(runner, {8, 8}));
  EXPECT_EQ(GetCapturedStdout(),
            "# the run was stopped; 1 image was not started\n\nkoniec\n");
  EXPECT_TRUE(runner.log.empty());
  EXPECT_TRUE(report.stopped());
  EXPECT_EQ(report.not_started, 1);
  EXPECT_TRUE(report.made.empty());
}

// A delete that a second Ctrl-C killed is run again.
TEST(BatchDriver, ADeleteKilledByASignalIsRunAgain) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "image");
  // Only the first run of that delete is killed.
  struct OnceKilled : StoppedRunner {
    // Clears killed_at after the first kill, so the second run of the same removal succeeds.
    RunOutcome run(const Command &command) override {
      RunOutcome outcome = StoppedRunner::run(command);
      if (outcome.kind == RunOutcome::Kind::killed)
        killed_at.clear();
      return outcome;
    }
  } runner;
  const std::string remove_strip_file = "rm -f -- " + dir.file("temp2.tif");
  runner.killed_at = remove_strip_file;
  RecordingObserver observer;
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(1, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, constant_tools(runner, {8, 8}));
  GetCapturedStdout();
  // The removal is run twice, and the kill leaves neither a note nor a problem.
  EXPECT_EQ(std::count(runner.log.begin(), runner.log.end(), remove_strip_file),
            2);
  EXPECT_TRUE(report.notes.empty()) << describe(report);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
}

// Another run's lock on the folder holds the image back until it goes; the
// wait is stoppable.
TEST(BatchDriver, WaitsForAnotherRunInTheFolder) {
  for (const bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "stopped while waiting" : "waits");
    fixture::TempDir dir;
    fixture::write_bytes(dir.file("a.tif"), "image");
    // A lock of this process's own on another descriptor counts as another
    // run's: flock locks belong to the open file.
    FolderLock other;
    ASSERT_EQ(other.try_take(dir.path()), FolderLock::Outcome::held);
    struct Waiting : RecordingObserver {
      // Called once per wait; on the third the other lock is released, unless this pass tests a
      // stop.
      void waiting_for_folder(const std::string &folder) override {
        waited_in = folder;
        if (++waits == 3 && !stop)
          other->release();
      }
      // Past 100 waits the lock is not seen to go: stop rather than hang.
      bool stop_requested() override {
        return (stop && waits >= 3) || waits > 100;
      }
      FolderLock *other = nullptr;
      bool stop = false;
      int waits = 0;
      std::string waited_in;
    } observer;
    observer.other = &other;
    observer.stop = stop_while_waiting;
    RecordingRunner runner;
    CaptureStdout();
    testing::internal::CaptureStderr();
    const BatchReport report =
        run_batch(same_folder_batch(1, dir.path(), {"a.tif"}, "conv_"), runner,
                  observer, constant_tools(runner, {8, 8}));
    const std::string err = testing::internal::GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(observer.waits, 3);
    EXPECT_EQ(observer.waited_in, dir.path());
    // Each wait is also told on standard error, naming the folder.
    EXPECT_NE(err.find("queldor: " + dir.path() +
                       ": waiting for another run in this folder to end\n"),
              std::string::npos)
        << err;
    // Stopped while waiting: nothing ran, and the image counts as not started.
    if (stop_while_waiting) {
      EXPECT_TRUE(runner.log.empty());
      EXPECT_TRUE(report.stopped());
      EXPECT_EQ(report.not_started, 1);
    } else {
      EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_a.tif")});
    }
    // Released at the end of the run.
    EXPECT_EQ(other.try_take(dir.path()), FolderLock::Outcome::held);
  }
}

// Regression: the run's lock was held while one image waited for its
// folder, so every other image made at once stood still meanwhile.
TEST(BatchDriver, OtherImagesGoOnWhileOneWaitsForItsFolder) {
  fixture::TempDir locked, free;
  fixture::write_tiff(locked.file("a.tif"), {fixture::uniform(20, 20, {1, 2, 3})});
  fixture::write_tiff(free.file("b.tif"), {fixture::uniform(20, 20, {4, 5, 6})});
  FolderLock other;
  ASSERT_EQ(other.try_take(locked.path()), FolderLock::Outcome::held);
  struct Waiting : BatchObserver {
    // Atomic: with two jobs, images are made at once, so this count may change while the waiting
    // call reads it.
    void image_made(const std::string &) override { ++made; }
    // The first wait lasts until b is made (or past all patience), then
    // lets a go on.
    void waiting_for_folder(const std::string &) override {
      fixture::eventually([&] { return made > 0; });
      // value_or keeps the first wait's answer; any later wait changes nothing.
      made_during_first_wait = made_during_first_wait.value_or(made > 0);
      other->release();
    }
    std::atomic<int> made{0};
    std::optional<bool> made_during_first_wait;
    FolderLock *other = nullptr;
  } observer;
  observer.other = &other;
  BatchSettings settings;
  // One image in each folder, one level each, pyramid beside it; only the first folder is locked
  // by the other lock.
  settings.images = {{locked.path(), "a.tif", 1, std::nullopt},
                     {free.path(), "b.tif", 1, std::nullopt}};
  settings.prefix = "conv_";
  settings.engine = EngineChoice::direct;
  // Two jobs, so b can be made while a waits for its folder.
  settings.jobs = 2;
  EchoingRunner runner;
  testing::internal::CaptureStderr();
  const BatchReport report = run_batch(settings, runner, observer);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.made.size(), 2u) << describe(report);
  ASSERT_TRUE(observer.made_during_first_wait.has_value());
  EXPECT_TRUE(*observer.made_during_first_wait);
}

// A glob over a folder a run has made pyramids in lists them again; they
// are left out rather than made into pyramids of pyramids.
TEST(BatchDriver, LeavesOutThePyramidsOfOtherImagesOfTheRun) {
  const struct {
    const char *what;
    std::vector<std::string> listed; // "folder/name", folders under the test's
    const char *pyramid_folder;      // every image's, or nullptr: beside it
    std::vector<std::string> left_out;
    // Pyramids expected. A plain TIFF named like a pyramid, src/conv_a.tif, is made into
    // out/conv_conv_a.tif; a real earlier pyramid beside its image is left out, and its image's
    // pyramid is still made.
    std::vector<std::string> made;
  } cases[] = {
      {"an earlier pyramid beside its image",
       {"src/a.tif", "src/conv_a.tif", "src/b.tif"},
       nullptr,
       {"src/conv_a.tif"},
       {"src/conv_a.tif", "src/conv_b.tif"}},
      {"a pyramid of a pyramid too",
       {"src/conv_conv_a.tif", "src/conv_a.tif", "src/a.tif"},
       nullptr,
       {"src/conv_conv_a.tif", "src/conv_a.tif"},
       {"src/conv_a.tif"}},
      {"an earlier pyramid in the output folder",
       {"src/a.tif", "out/conv_a.tif"},
       "out",
       {"out/conv_a.tif"},
       {"out/conv_a.tif"}},
      // Regression: made into out/conv_conv_a.tif.
      {"an earlier pyramid beside its image, with an output folder",
       {"src/a.tif", "src/conv_a.tif", "src/b.tif"},
       "out",
       {"src/conv_a.tif"},
       {"out/conv_a.tif", "out/conv_b.tif"}},
      // A TIFF of the user's that only has such a name.
      {"a plain TIFF of a pyramid's name, with an output folder",
       {"src/a.tif", "src/conv_a.tif"},
       "out",
       {},
       {"out/conv_a.tif", "out/conv_conv_a.tif"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    BatchSettings settings;
    for (const std::string &path : c.listed) {
      // The folder is the part before the first '/', inside the test's folder.
      const std::string folder = dir.file(path.substr(0, path.find('/')));
      std::filesystem::create_directories(folder);
      // Files the case expects left out are written as earlier pyramids, every other one as a
      // plain 20 x 20 TIFF, even when its name looks like a pyramid's.
      if (std::count(c.left_out.begin(), c.left_out.end(), path))
        fixture::write_earlier_pyramid(dir.file(path));
      else
        fixture::write_tiff(dir.file(path),
                            {fixture::uniform(20, 20, {1, 2, 3})});
      settings.images.push_back(
          {folder, path.substr(path.find('/') + 1), 1,
           c.pyramid_folder ? std::optional<std::string>(dir.file(c.pyramid_folder))
                            : std::nullopt});
    }
    // out is made in every case, whether a case uses it or not.
    std::filesystem::create_directories(dir.file("out"));
    settings.prefix = "conv_";
    settings.engine = EngineChoice::direct;
    // So each left-out file is named on standard error, where the test looks for it.
    settings.name_each_left_out = true;
    EchoingRunner runner;
    BatchObserver observer;
    testing::internal::CaptureStderr();
    const BatchReport report = run_batch(settings, runner, observer);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(report.problems.empty()) << describe(report);
    EXPECT_EQ(report.left_out, int(c.left_out.size()));
    for (const std::string &path : c.left_out)
      EXPECT_NE(err.find("queldor: " + dir.file(path) + ": left out: it is "),
                std::string::npos)
          << err;
    std::vector<std::string> made;
    for (const std::string &path : c.made)
      made.push_back(dir.file(path));
    // Sorted on both sides: the order images are made in is not checked.
    std::sort(made.begin(), made.end());
    std::vector<std::string> report_made = report.made;
    std::sort(report_made.begin(), report_made.end());
    EXPECT_EQ(report_made, made);
  }
}

TEST(BatchDriver, ImagesThatWouldMakeOnePyramidFileClash) {
  BatchSettings settings;
  settings.prefix = "p_";
  // one/a.tif and two/a.tif name out as their pyramid folder, and out/a.tif has none, so its
  // pyramid goes beside it in out: all three would make out/p_a.tif, and each clash is reported
  // against the first. two/b.tif makes out/p_b.tif and clashes with nothing.
  settings.images = {{"one", "a.tif", 1, std::string("out")},
                     {"two", "a.tif", 1, std::string("out")},
                     {"two", "b.tif", 1, std::string("out")},
                     {"out", "a.tif", 1, std::nullopt}};
  EXPECT_EQ(pyramid_clashes(settings),
            (std::vector<std::string>{
                "one/a.tif and two/a.tif would both make out/p_a.tif",
                "one/a.tif and out/a.tif would both make out/p_a.tif"}));
  // A single image clashes with nothing.
  settings.images.resize(1);
  EXPECT_TRUE(pyramid_clashes(settings).empty());
}

// Regression: only the first of the files in the way was named.
TEST(BatchDriver, EveryWorkFileInTheWayIsNamed) {
  fixture::TempDir dir;
  for (const char *name : {"a.tif", "temp.tif", "temp.ipf", "a_2.tif"})
    fixture::write_bytes(dir.file(name), "left");
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(2, dir.path(), {"a.tif"}, "conv_"), runner,
                observer, constant_tools(runner, {8, 8}));
  GetCapturedStdout();
  ASSERT_EQ(report.problems.size(), 1u);
  // All three are named, joined by ", " and a last " and ", in the order temp.tif, temp.ipf,
  // a_2.tif.
  EXPECT_EQ(report.problems[0].reason,
            dir.file("temp.tif") + ", " + dir.file("temp.ipf") + " and " +
                dir.file("a_2.tif") +
                " are in the way: the run writes and removes files of those "
                "names; they may be left from an interrupted run, and can be "
                "deleted if they are not yours");
  EXPECT_TRUE(runner.log.empty());
}

TEST(BatchDriver, AnImageTooLargeForTheToolsInMemoryIsMadeDirectly) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), {fixture::uniform(20, 20, {1, 2, 3})});
  fixture::write_tiff(dir.file("b.tif"),
                      {fixture::uniform(100, 100, {4, 5, 6})});
  BatchSettings settings =
      same_folder_batch(2, dir.path(), {"a.tif", "b.tif"}, "conv_");
  // tools_where_as_good uses the tools for an image unless their memory need is more than is
  // available, and then the direct engine.
  settings.engine = EngineChoice::tools_where_as_good;
  BatchTools tools;
  // a needs 2 x 1200 bytes, b 2 x 30000.
  tools.available_memory = [] { return std::optional<std::uint64_t>(10000); };
  // The direct engine's own need is not in question here.
  settings.memory = std::uint64_t(1) << 30;
  EchoingRunner runner;
  BatchObserver observer;
  CaptureStdout();
  const BatchReport report = run_batch(settings, runner, observer, tools);
  const std::string trace = GetCapturedStdout();
  ASSERT_TRUE(report.problems.empty()) << describe(report);
  // a's need of 2400 bytes fits in 10000, so it is made by the tools: its strip copy into temp.tif
  // is in the trace.
  EXPECT_NE(trace.find("a.tif,0 " + dir.file("temp.tif")), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("b.tif,0"), std::string::npos) << trace;
  // 60000 bytes is about 59 KiB and the 10000 available about 10 KiB, counting in units of 1024.
  const std::string comment =
      "# " + dir.file("b.tif") +
      ": made by the direct engine, not the tools: its tools run would need "
      "about 59 KiB of memory (tiffcp holds twice the image), and 10 KiB is "
      "available\n";
  EXPECT_NE(trace.find(comment), std::string::npos) << trace;
  EXPECT_NE(trace.find("\nkoniec\n"), std::string::npos);
  EXPECT_NE(describe(report).find("b.tif: made by the direct engine"),
            std::string::npos)
      << describe(report);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{
                             "a.tif", "b.tif", "conv_a.tif", "conv_b.tif"}));
  // Three directories: the full-size image and its two levels.
  EXPECT_EQ(fixture::directory_count(dir.file("conv_b.tif")), 3);
}

// Regression: a file name with a line break put a bare command in the
// trace's comments (the stop's and the direct engine's).
TEST(BatchDriver, ANameWithALineBreakLeavesEveryCommentLineAComment) {
  // Two line breaks in one name; the text between them must never stand as a line of its own in
  // the printed output.
  const std::string name = "x\ntouch PWNED\n.tif";
  for (const bool too_large : {false, true}) {
    SCOPED_TRACE(too_large ? "made directly" : "stopped");
    fixture::TempDir dir;
    fixture::write_tiff(dir.file(name), {fixture::uniform(20, 20, {1, 2, 3})});
    BatchSettings settings = same_folder_batch(1, dir.path(), {name}, "conv_");
    RecordingRunner runner;
    struct StopAtFirstCommand : RecordingObserver {
      explicit StopAtFirstCommand(const RecordingRunner &r) : runner(r) {}
      // Stops as soon as any command has been logged, so the image is left unfinished.
      bool stop_requested() override { return !runner.log.empty(); }
      const RecordingRunner &runner;
    } stopping(runner);
    RecordingObserver going_on;
    BatchTools tools = constant_tools(runner, {20, 20});
    // One byte available sends the image to the direct engine, whose comment in the output carries
    // the name.
    if (too_large) {
      settings.engine = EngineChoice::tools_where_as_good;
      tools = BatchTools();
      tools.available_memory = [] { return std::optional<std::uint64_t>(1); };
      settings.memory = std::uint64_t(1) << 30;
    }
    CaptureStdout();
    testing::internal::CaptureStderr();
    run_batch(settings, runner,
              too_large ? static_cast<BatchObserver &>(going_on) : stopping,
              tools);
    testing::internal::GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    const std::string said = too_large
                                 ? ": made by the direct engine, not the tools"
                                 : " was not finished";
    // Every line of the name after the first is printed after "# ".
    EXPECT_NE(out.find(dir.path() + "/x\n# touch PWNED\n# .tif" + said),
              std::string::npos)
        << out;
    std::istringstream lines(out);
    // Every printed line must be empty, the closing line, or begin with "# ".
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.empty() || line == "koniec" || line.rfind("# ", 0) == 0)
          << "a line that would run: " << line;
  }
}

TEST(BatchDriver, TheToolsRunNeedsTwiceTheImageInMemory) {
  const ImageInfo image{{1000, 500}, 3};
  // 1000 x 500 x 3 bytes is 1500000, and twice that is 3000000.
  EXPECT_EQ(tools_run_memory_bytes(image), 3000000u);
  // A need equal to what is available passes.
  EXPECT_FALSE(tools_run_memory_problem(image, 3000000));
  // Unknown availability raises no problem.
  EXPECT_FALSE(tools_run_memory_problem(image, std::nullopt));
  // 3000000 bytes is about 2.86 MiB, and 2999999 the same, so both show as about 3 MiB.
  EXPECT_EQ(tools_run_memory_problem(image, 2999999).value_or(""),
            "its tools run would need about 3 MiB of memory (tiffcp holds "
            "twice the image), and 3 MiB is available");
  // The real query must find some memory on the machine running the test.
  EXPECT_TRUE(available_memory_bytes().value_or(0) > 0);
}

TEST(MemoryBudget, ImagesMadeAtOnceShareTheBound) {
  const auto never = [] { return false; };
  // No bound: even the largest request fits.
  MemoryBudget unbounded(std::nullopt, false);
  EXPECT_FALSE(unbounded.take(UINT64_MAX, never));

  // The second argument picks the wording: true names the run's --memory limit, false the memory
  // available to the run.
  MemoryBudget budget(std::uint64_t(100) << 20, true);
  EXPECT_EQ(budget.take(std::uint64_t(101) << 20, never).value_or(""),
            "making it would take about 101 MiB of memory, more than the "
            "100 MiB the run may use (--memory)");
  EXPECT_EQ(MemoryBudget(std::uint64_t(1) << 20, false)
                .take(std::uint64_t(2) << 20, never)
                .value_or(""),
            "making it would take about 2 MiB of memory, more than the 1 MiB "
            "available to the run");

  // A second image waits for the first's memory rather than fail; a wait
  // asks whether to stop, which tells the test it waits.
  ASSERT_FALSE(budget.take(std::uint64_t(60) << 20, never));
  // second_waits is set from inside the wait's stop query, so it shows the second take is waiting
  // and not done.
  std::atomic<bool> second_waits{false}, second_has_it{false};
  std::thread second([&] {
    EXPECT_FALSE(budget.take(std::uint64_t(60) << 20, [&] {
      second_waits = true;
      return false;
    }));
    second_has_it = true;
  });
  // Waits until the second thread has either begun to wait or got its memory at once, which the
  // next check rejects.
  ASSERT_TRUE(fixture::eventually([&] { return second_waits || second_has_it; }));
  EXPECT_FALSE(second_has_it) << "both hold 120 MiB of 100";
  // 60 + 60 MiB is past the 100 MiB bound, so only giving back the first's share lets the second
  // through.
  budget.give_back(std::uint64_t(60) << 20);
  second.join();
  // The second still holds 60 MiB, so one more 60 MiB take below must wait, and its stop query
  // ends that wait.
  EXPECT_TRUE(second_has_it);

  // A stop ends the wait.
  EXPECT_EQ(budget.take(std::uint64_t(60) << 20, [] { return true; })
                .value_or(""),
            "stopped before it was whole");
}
