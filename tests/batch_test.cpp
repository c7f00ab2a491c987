#include "pyramid/batch.h"

#include "tiff_fixtures.h"

#include <deque>
#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Records every command and the reductions between them as trace lines, and
// answers each as told: success unless the command's line contains `fail_on`.
class RecordingRunner : public CommandRunner {
public:
  RunOutcome run(const Command& command) override {
    log.push_back(trace_line(command));
    if (!fail_on.empty() && log.back().find(fail_on) != std::string::npos)
      return failure;
    return {};
  }

  std::vector<std::string> log;
  std::string fail_on;
  RunOutcome failure{RunOutcome::Kind::exited, 1};
};

struct RecordingObserver : BatchObserver {
  void progress(float value) override { values.push_back(value); }
  void level_starting() override { ++levels_started; }
  std::vector<float> values;
  int levels_started = 0;
};

// Stands in for the reducer: gives back the working copy sizes in order.
LevelReducer fake_reducer(RecordingRunner& runner,
                          std::vector<ImageSize> sizes) {
  auto queue = std::make_shared<std::deque<ImageSize>>(sizes.begin(), sizes.end());
  return [&runner, queue](const std::string& in, const std::string& out) {
    runner.log.push_back("reduce " + in + " " + out);
    ReduceResult result;
    if (queue->empty()) {
      result.error = in + ": unexpected reduction";
      return result;
    }
    result.ok = true;
    result.source = queue->front();
    queue->pop_front();
    return result;
  };
}

// "{d}" in an expected line stands for the test's folder.
std::vector<std::string> in_folder(const std::vector<std::string>& lines,
                                   const std::string& folder) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    for (auto at = line.find("{d}"); at != std::string::npos;
         at = line.find("{d}"))
      line.replace(at, 3, folder);
    out.push_back(line);
  }
  return out;
}

const char* const strip = "tiffcp -c none -s -r 2 -m 0 -- ";
const char* const tile = "tiffcp -c none -t -l 256 -w 256 -m 0 -- ";
const char* const wrap = "raw2tiff -w ";
const char* const del = "rm -f -- ";

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts)
    s += p;
  return s;
}

} // namespace

TEST(BatchDriver, CommandsProgressAndTraceOnTheSuccessPath) {
  const struct {
    const char* what;
    const char* subfolder;
    std::vector<std::string> names;
    int levels;
    std::vector<ImageSize> sizes;
    std::vector<std::string> expected;
    std::vector<float> progress;
  } cases[] = {
      {"two levels of 1000 x 750",
       "",
       {"a.tif"},
       2,
       {{1000, 750}, {500, 375}},
       {
           cat({strip, "{d}/a.tif,0 {d}/temp.tif"}),
           "reduce {d}/temp.tif {d}/temp.ipf",
           cat({wrap, "500 -l 375 -b 3 -d byte -i pixel -p rgb -c none -r 2 "
                      "-- {d}/temp.ipf {d}/temp2.tif"}),
           cat({tile, "{d}/temp2.tif,0 {d}/a_1.tif"}),
           cat({strip, "{d}/a_1.tif,0 {d}/temp.tif"}),
           "reduce {d}/temp.tif {d}/temp.ipf",
           cat({wrap, "250 -l 187 -b 3 -d byte -i pixel -p rgb -c none -r 2 "
                      "-- {d}/temp.ipf {d}/temp2.tif"}),
           cat({tile, "{d}/temp2.tif,0 {d}/a_2.tif"}),
           cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
           cat({tile, "{d}/temp.tif,0 {d}/a_1.tif,0 {d}/a_2.tif,0 "
                      "{d}/conv_a.tif"}),
           cat({del, "{d}/a_1.tif"}),
           cat({del, "{d}/a_2.tif"}),
           cat({del, "{d}/temp.tif"}),
           cat({del, "{d}/temp2.tif"}),
           cat({del, "{d}/temp.ipf"}),
       },
       {0, 0.5, 1}},
      {"empty list", "", {}, 4, {}, {}, {0}},
      {"no levels",
       "",
       {"a.tif"},
       0,
       {},
       {cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/conv_a.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})},
       {0}},
      {"negative level count",
       "",
       {"a.tif"},
       -3,
       {},
       {cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/conv_a.tif"}),
        cat({del, "{d}/temp.tif"}), cat({del, "{d}/temp2.tif"}),
        cat({del, "{d}/temp.ipf"})},
       {0}},
      {"one level, a name shorter than four characters, a nested folder",
       "set/sub",
       {"ab"},
       1,
       {{7, 5}},
       {cat({strip, "{d}/ab,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({wrap, "3 -l 2 -b 3 -d byte -i pixel -p rgb -c none -r 2 -- "
                   "{d}/temp.ipf {d}/temp2.tif"}),
        cat({tile, "{d}/temp2.tif,0 {d}/ab_1.tif"}),
        cat({tile, "{d}/ab,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/ab_1.tif,0 {d}/conv_ab"}),
        cat({del, "{d}/ab_1.tif"}), cat({del, "{d}/temp.tif"}),
        cat({del, "{d}/temp2.tif"}), cat({del, "{d}/temp.ipf"})},
       {0, 1}},
      {"the base drops exactly four characters",
       "",
       {"photo.tiff"},
       1,
       {{4, 4}},
       {cat({strip, "{d}/photo.tiff,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({wrap, "2 -l 2 -b 3 -d byte -i pixel -p rgb -c none -r 2 -- "
                   "{d}/temp.ipf {d}/temp2.tif"}),
        cat({tile, "{d}/temp2.tif,0 {d}/photo._1.tif"}),
        cat({tile, "{d}/photo.tiff,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/photo._1.tif,0 {d}/conv_photo.tiff"}),
        cat({del, "{d}/photo._1.tif"}), cat({del, "{d}/temp.tif"}),
        cat({del, "{d}/temp2.tif"}), cat({del, "{d}/temp.ipf"})},
       {0, 1}},
      // Regression: a count beyond what the image holds made the wrap
      // command get a size of 0, and counts past 32766 never ended.
      {"more levels than a 3 x 3 image holds",
       "",
       {"a.tif"},
       40000,
       {{3, 3}, {1, 1}},
       {cat({strip, "{d}/a.tif,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({wrap, "1 -l 1 -b 3 -d byte -i pixel -p rgb -c none -r 2 -- "
                   "{d}/temp.ipf {d}/temp2.tif"}),
        cat({tile, "{d}/temp2.tif,0 {d}/a_1.tif"}),
        cat({strip, "{d}/a_1.tif,0 {d}/temp.tif"}),
        "reduce {d}/temp.tif {d}/temp.ipf",
        cat({tile, "{d}/a.tif,0 {d}/temp.tif"}),
        cat({tile, "{d}/temp.tif,0 {d}/a_1.tif,0 {d}/conv_a.tif"}),
        cat({del, "{d}/a_1.tif"}), cat({del, "{d}/temp.tif"}),
        cat({del, "{d}/temp2.tif"}), cat({del, "{d}/temp.ipf"})},
       {0, 1.0f / 40000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir(c.subfolder);
    for (const auto& name : c.names)
      fixture::write_bytes(dir.file(name), "image");
    RecordingRunner runner;
    RecordingObserver observer;
    const BatchSettings settings{c.levels, dir.path(), c.names, "conv_"};
    CaptureStdout();
    const BatchReport report =
        run_batch(settings, runner, observer, fake_reducer(runner, c.sizes));
    EXPECT_EQ(GetCapturedStdout(), "\nkoniec\n");
    EXPECT_EQ(runner.log, in_folder(c.expected, dir.path()));
    EXPECT_EQ(observer.values, c.progress);
    EXPECT_TRUE(report.problems.empty()) << describe(report);
    EXPECT_EQ(report.made.size(), c.names.size());
  }
}

TEST(BatchDriver, TwoImagesShareTheProgressBar) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  fixture::write_bytes(dir.file("b.tif"), "b");
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  run_batch({2, dir.path(), {"a.tif", "b.tif"}, "conv_"}, runner, observer,
            fake_reducer(runner, {{8, 8}, {4, 4}, {8, 8}, {4, 4}}));
  GetCapturedStdout();
  EXPECT_EQ(observer.values, (std::vector<float>{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(observer.levels_started, 4);
  EXPECT_EQ(runner.log.size(), 2 * (4 * 2 + 5 + 2)); // commands + reductions
}

TEST(BatchDriver, LevelNumbersPastNineHaveNoLeadingZeros) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a.tif"), "a");
  std::vector<ImageSize> sizes;
  for (std::uint32_t side = 4096; side >= 8; side /= 2)
    sizes.push_back({side, side});
  RecordingRunner runner;
  RecordingObserver observer;
  CaptureStdout();
  run_batch({10, dir.path(), {"a.tif"}, "conv_"}, runner, observer,
            fake_reducer(runner, sizes));
  GetCapturedStdout();
  const auto d = dir.path();
  EXPECT_NE(std::find(runner.log.begin(), runner.log.end(),
                      cat({tile, d, "/temp2.tif,0 ", d, "/a_10.tif"})),
            runner.log.end());
  EXPECT_NE(std::find(runner.log.begin(), runner.log.end(),
                      cat({del, d, "/a_10.tif"})),
            runner.log.end());
}
