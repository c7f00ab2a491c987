// queldor-batch stopped by a signal, and two runs in one folder at once,
// with the real tools behind stand-ins that wait.
#include "stand_ins.h"
#include "tiff_fixtures.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 3),
          static_cast<std::uint8_t>(x + y), 255};
}

std::vector<std::string> batch(const fixture::TempDir &dir,
                               const std::vector<std::string> &names,
                               const char *levels = "2") {
  std::vector<std::string> command{QUELDOR_BATCH_PATH, "--engine", "tools",
                                   "-l", levels};
  for (const std::string &name : names)
    command.push_back(dir.file(name));
  return command;
}

// Every directory of the pyramid holds what the same run made alone does.
void expect_same_pyramid(const std::string &made, const std::string &alone) {
  SCOPED_TRACE(made);
  const int directories = fixture::directory_count(alone);
  ASSERT_GT(directories, 0);
  ASSERT_EQ(fixture::directory_count(made), directories);
  for (int d = 0; d < directories; ++d)
    EXPECT_EQ(fixture::read_rgb(made, d), fixture::read_rgb(alone, d))
        << "directory " << d;
}

// The pyramids of images as a lone run makes them, in a folder of their own.
class Reference {
public:
  explicit Reference(const std::vector<std::string> &names) {
    for (const std::string &name : names)
      fixture::write_tiff(dir.file(name), {{300, 200, pattern}});
    stand_in::Tools none({});
    stand_in::Background run(batch(dir, names), none.environment({}));
    EXPECT_EQ(run.wait_for_end(60s), 0) << run.err();
  }
  std::string pyramid(const std::string &name) const {
    return dir.file("conv_" + name);
  }

  fixture::TempDir dir;
};

const std::vector<std::string> images = {"a.tif", "b.tif", "c.tif"};

} // namespace

TEST(Stop, ASignalStopsTheRunAndRemovesTheUnfinishedImagesFiles) {
  const Reference reference(images);
  const struct {
    const char *what;
    int signal;
    bool to_group;    // as a terminal's Ctrl-C: the tool gets it directly too
    const char *when; // the tiffcp call that waits for it
    bool again_in_clean_up; // a second signal while a delete runs
  } rows[] = {
      {"SIGINT while b's level 2 is tiled", SIGINT, false, "b_2.tif", false},
      {"SIGTERM during b's assemble", SIGTERM, false, "conv_b.tif", false},
      {"SIGHUP during b's first strip copy", SIGHUP, false, "b.tif,0 ", false},
      {"Ctrl-C during b's assemble, again in the clean-up", SIGINT, true,
       "conv_b.tif", true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    for (const std::string &name : images)
      fixture::write_tiff(dir.file(name), {{300, 200, pattern}});
    stand_in::Tools tools({"tiffcp", "rm"});
    std::map<std::string, std::string> settings = {
        {"SLOW_TIFFCP_WHEN", row.when}, {"SLOW_TIFFCP_PARTIAL", "1"}};
    if (row.again_in_clean_up)
      settings["SLOW_RM_WHEN"] = "b_1.tif";
    stand_in::Background run(batch(dir, images), tools.environment(settings));
    ASSERT_GT(run.pid(), 0);
    const auto send = [&](int signal) {
      kill(row.to_group ? -run.pid() : run.pid(), signal);
    };

    const pid_t tool = tools.wait_for_pid("tiffcp", 30s);
    ASSERT_NE(tool, 0) << "the step never began\n" << run.err();
    send(row.signal);
    if (row.again_in_clean_up) {
      const pid_t remover = tools.wait_for_pid("rm", 30s);
      ASSERT_NE(remover, 0) << "no delete waited\n" << run.err();
      send(row.signal);
    }
    const int status = run.wait_for_end(30s);

    EXPECT_EQ(status, 128 + row.signal) << run.err();
    EXPECT_FALSE(stand_in::alive(tool)) << "the tool runs on";
    // No work file, level image or partial pyramid; a's pyramid, made before
    // the stop, stays; c was never started.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif", "b.tif", "c.tif",
                                                     "conv_a.tif"}));
    expect_same_pyramid(dir.file("conv_a.tif"), reference.pyramid("a.tif"));
    const std::string said = "the run was stopped; " + dir.file("b.tif") +
                             " was not finished; 1 image was not started";
    EXPECT_NE(run.out().find("# " + said + "\n\nkoniec\n"), std::string::npos)
        << run.out();
    const std::string err = run.err();
    EXPECT_NE(err.find("queldor-batch: the run was stopped; 1 image was not "
                       "started\n"),
              std::string::npos)
        << err;
    // Regression: standard error told twice that b was not finished.
    const std::string unfinished = "queldor-batch: " + dir.file("b.tif") +
                                   ": not finished: the run was stopped\n";
    EXPECT_NE(err.find(unfinished), std::string::npos) << err;
    EXPECT_EQ(err.find(dir.file("b.tif")), err.rfind(dir.file("b.tif"))) << err;
    EXPECT_NE(err.find("queldor-batch: stopped by signal " +
                       std::to_string(row.signal) + " (" +
                       strsignal(row.signal) + ")\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(run.out().find("tiffcp " + std::string("-c none -s -r 2 ") +
                             dir.file("c.tif")),
              std::string::npos)
        << "c was started";
  }
}

TEST(Stop, TwoRunsInOneFolderBothMakeExactPyramids) {
  const std::vector<std::string> names = {"a.tif", "b.tif"};
  const Reference reference(names);
  // first: the first run waits in a step until the second has surely
  // reached the folder; otherwise both start at the same moment.
  for (const bool first_waits : {true, false}) {
    SCOPED_TRACE(first_waits ? "the second comes while the first works"
                             : "started together");
    fixture::TempDir dir;
    for (const std::string &name : names)
      fixture::write_tiff(dir.file(name), {{300, 200, pattern}});
    stand_in::Tools tools({"tiffcp"});
    std::map<std::string, std::string> slow;
    if (first_waits)
      slow = {{"SLOW_TIFFCP_WHEN", "a_1.tif"}, {"SLOW_TIFFCP_SECONDS", "2"}};
    stand_in::Background one(batch(dir, names), tools.environment(slow));
    if (first_waits) {
      ASSERT_NE(tools.wait_for_pid("tiffcp", 30s), 0) << one.err();
    }
    stand_in::Background two(batch(dir, {"b.tif", "a.tif"}),
                             tools.environment({}));

    EXPECT_EQ(one.wait_for_end(60s), 0) << one.err();
    EXPECT_EQ(two.wait_for_end(60s), 0) << two.err();
    if (first_waits) {
      EXPECT_NE(two.err().find("queldor-batch: " + dir.path() +
                               ": waiting for another run in this folder "
                               "to end\n"),
                std::string::npos)
          << two.err();
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{
                               "a.tif", "b.tif", "conv_a.tif", "conv_b.tif"}));
    for (const std::string &name : names)
      expect_same_pyramid(dir.file("conv_" + name), reference.pyramid(name));
  }
}

TEST(Stop, FilesLeftByAKilledRunAreEachNamedByTheNextRun) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("b.tif"), {{300, 200, pattern}});
  stand_in::Tools tools({"tiffcp"});
  {
    stand_in::Background run(batch(dir, {"b.tif"}),
                             tools.environment({{"SLOW_TIFFCP_WHEN", "b_2.tif"},
                                                {"SLOW_TIFFCP_PARTIAL", "1"}}));
    ASSERT_NE(tools.wait_for_pid("tiffcp", 30s), 0) << run.err();
    // Killed outright, tool and all, as a power loss would end it.
    kill(-run.pid(), SIGKILL);
    EXPECT_EQ(run.wait_for_end(30s), -2);
  }
  const std::vector<std::string> left = {"b.tif",    "b_1.tif",  "b_2.tif",
                                         "temp.ipf", "temp.tif", "temp2.tif"};
  ASSERT_EQ(dir.names(), left);

  stand_in::Background again(batch(dir, {"b.tif"}), tools.environment({}));
  EXPECT_EQ(again.wait_for_end(30s), 1);
  EXPECT_NE(again.err().find(
                "queldor-batch: " + dir.file("b.tif") + ": " + dir.file("temp.tif") +
                ", " + dir.file("temp2.tif") + ", " + dir.file("temp.ipf") +
                ", " + dir.file("b_1.tif") + " and " + dir.file("b_2.tif") +
                " are in the way: the run writes and removes files of those "
                "names; they may be left from an interrupted run, and can be "
                "deleted if they are not yours\n"),
            std::string::npos)
      << again.err();
  EXPECT_EQ(dir.names(), left) << "a file was touched";
}

TEST(Stop, TheDirectEngineStopsBetweenPiecesOfWorkAndLeavesNoFile) {
  fixture::TempDir dir;
  std::vector<std::string> command{
      QUELDOR_BATCH_PATH, "--engine", "direct", "--jobs", "1", "-l", "2"};
  const int count = 12;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i) + ".tif";
    fixture::write_tiff(dir.file(name), {{1200, 900, pattern}});
    command.push_back(dir.file(name));
  }
  stand_in::Tools none({});
  stand_in::Background run(command, none.environment({}));
  // As soon as the first pyramid is whole the run is held still, given the
  // signal, and let go, so the signal comes while there is work left.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fixture::exists(dir.file("conv_p0.tif")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  kill(run.pid(), SIGSTOP);
  kill(run.pid(), SIGINT);
  kill(run.pid(), SIGCONT);
  EXPECT_EQ(run.wait_for_end(30s), 130) << run.err();

  // Every pyramid there is whole, and standard output names exactly those;
  // no temporary file is left.
  std::string made;
  int pyramids = 0;
  for (const std::string &name : dir.names()) {
    EXPECT_NE(name[0], '.') << name << " is left";
    if (name.rfind("conv_", 0) != 0)
      continue;
    ++pyramids;
    made += dir.file(name) + "\n";
    EXPECT_EQ(fixture::directory_count(dir.file(name)), 3) << name;
  }
  EXPECT_GE(pyramids, 1);
  EXPECT_LT(pyramids, count) << "the run was not stopped";
  EXPECT_EQ(run.out(), made);
  EXPECT_NE(run.err().find("queldor-batch: the run was stopped; "), std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("queldor-batch: stopped by signal 2 (Interrupt)\n"),
            std::string::npos)
      << run.err();
}

// Regression: SIGPIPE, from a reader that stopped reading, killed the run
// and left its work files (the tools') or its temporary file (the direct
// engine's).
TEST(Stop, AReaderThatGoesAwayStopsTheRunAndLeavesNoFile) {
  const struct {
    const char *what;
    std::vector<std::string> options;
    int images;
  } rows[] = {
      {"the tools", {"--engine", "tools", "-l", "2"}, 3},
      {"the direct engine, two at once",
       {"--engine", "direct", "--jobs", "2", "-l", "2"},
       8},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    // The status of queldor-batch itself, not of head, on standard error.
    std::vector<std::string> command{
        "sh", "-c", "{ \"$@\"; echo \"status $?\" >&2; } | head -1", "sh",
        QUELDOR_BATCH_PATH};
    command.insert(command.end(), row.options.begin(), row.options.end());
    std::vector<std::string> sources;
    for (int i = 0; i < row.images; ++i) {
      const std::string name = "p" + std::to_string(i) + ".tif";
      fixture::write_tiff(dir.file(name), {{1200, 900, pattern}});
      command.push_back(dir.file(name));
      sources.push_back(name);
    }
    const fixture::Output ran = fixture::output_of(command, dir.path());

    EXPECT_NE(ran.err.find("status 141\n"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("queldor-batch: stopped by signal 13 (Broken pipe)"),
              std::string::npos)
        << ran.err;
    int pyramids = 0;
    for (const std::string &name : dir.names()) {
      if (std::find(sources.begin(), sources.end(), name) != sources.end())
        continue;
      ASSERT_EQ(name.rfind("conv_", 0), 0u) << name << " is left";
      EXPECT_EQ(fixture::directory_count(dir.file(name)), 3) << name;
      ++pyramids;
    }
    EXPECT_LT(pyramids, row.images) << "the run was not stopped";
  }
}

// Regression: signals ignored on entry were caught all the same, so nohup
// did not keep a run from being stopped by SIGHUP, and SIGCHLD ignored had
// every tool reported "could not be started" although it ran.
TEST(Stop, SignalsIgnoredOnEntryStayIgnored) {
  const struct {
    const char *what;
    std::vector<std::string> wrapper;
    int signal; // sent during b's first strip copy; 0 for none
  } rows[] = {
      {"nohup, then SIGHUP", {"nohup"}, SIGHUP},
      {"SIGCHLD ignored",
       {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"},
       0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    for (const std::string &name : images)
      fixture::write_tiff(dir.file(name), {{300, 200, pattern}});
    stand_in::Tools tools({"tiffcp"});
    std::vector<std::string> command = row.wrapper;
    const std::vector<std::string> run_batch = batch(dir, images);
    command.insert(command.end(), run_batch.begin(), run_batch.end());
    stand_in::Background run(
        command, tools.environment({{"SLOW_TIFFCP_WHEN", "b.tif,0 "},
                                    {"SLOW_TIFFCP_SECONDS", "1"}}));
    ASSERT_GT(run.pid(), 0);
    if (row.signal != 0) {
      ASSERT_NE(tools.wait_for_pid("tiffcp", 30s), 0) << run.err();
      kill(run.pid(), row.signal);
    }
    EXPECT_EQ(run.wait_for_end(60s), 0) << run.err();
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"a.tif", "b.tif", "c.tif",
                                        "conv_a.tif", "conv_b.tif",
                                        "conv_c.tif"}))
        << run.err();
  }
}

namespace {

// An image large enough that a direct run is caught while it writes.
void write_large_image(const std::string &path) {
  fixture::write_tiff(path, {fixture::uniform(6000, 6000, {200, 101, 50})});
}

std::vector<std::string> direct_batch(const fixture::TempDir &dir,
                                      const std::string &name) {
  return {QUELDOR_BATCH_PATH, "--engine", "direct", "-l", "2",
          dir.file(name)};
}

// The name of the first hidden file to appear in the folder; empty when
// none has after `timeout`.
std::string wait_for_hidden_file(const fixture::TempDir &dir,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string &name : dir.names())
      if (name[0] == '.')
        return name;
    std::this_thread::sleep_for(1ms);
  }
  return "";
}

} // namespace

TEST(Stop, TheNextDirectRunRemovesTheHiddenFileOfAKilledOne) {
  fixture::TempDir dir;
  write_large_image(dir.file("big.tif"));
  stand_in::Tools none({});
  std::string left;
  {
    stand_in::Background run(direct_batch(dir, "big.tif"),
                             none.environment({}));
    left = wait_for_hidden_file(dir, 30s);
    ASSERT_FALSE(left.empty()) << "no hidden file was made\n" << run.err();
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait_for_end(30s), -2);
  }
  ASSERT_EQ(dir.names(), (std::vector<std::string>{left, "big.tif"}))
      << "the run was not caught while it wrote";
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(left).c_str(), &st), 0);

  stand_in::Background again(direct_batch(dir, "big.tif"),
                             none.environment({}));
  EXPECT_EQ(again.wait_for_end(60s), 0) << again.err();
  EXPECT_NE(again.err().find("queldor-batch: " + dir.file(left) +
                             ": removed, a hidden file of " +
                             std::to_string(st.st_size) +
                             " bytes left by a run that was killed before it "
                             "finished\n"),
            std::string::npos)
      << again.err();
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"big.tif", "conv_big.tif"}));
  EXPECT_EQ(fixture::directory_count(dir.file("conv_big.tif")), 3);
}

TEST(Stop, ADirectRunLeavesTheHiddenFileOfALiveOneAlone) {
  fixture::TempDir dir;
  write_large_image(dir.file("big.tif"));
  stand_in::Tools none({});
  stand_in::Background first(direct_batch(dir, "big.tif"),
                             none.environment({}));
  const std::string held = wait_for_hidden_file(dir, 30s);
  ASSERT_FALSE(held.empty()) << "no hidden file was made\n" << first.err();
  // Held still while the second run makes the same pyramid in the folder.
  kill(first.pid(), SIGSTOP);
  stand_in::Background second(direct_batch(dir, "big.tif"),
                              none.environment({}));
  const int second_status = second.wait_for_end(60s);
  const bool kept = fixture::exists(dir.file(held));
  kill(first.pid(), SIGCONT);

  EXPECT_EQ(second_status, 0) << second.err();
  EXPECT_TRUE(kept) << "the live run's file was removed";
  EXPECT_EQ(second.err().find("removed"), std::string::npos) << second.err();
  EXPECT_EQ(first.wait_for_end(60s), 0) << first.err();
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"big.tif", "conv_big.tif"}));
  EXPECT_EQ(fixture::directory_count(dir.file("conv_big.tif")), 3);
}
