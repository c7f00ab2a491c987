// queldor-batch stopped by a signal, and two runs in one folder at once,
// with the real tools behind stand-ins that wait.
#include "stand_ins.h"
#include "tiff_fixtures.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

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
    EXPECT_EQ(run.wait_for_end(), 0) << run.err();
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

    const pid_t tool = tools.wait_for_pid("tiffcp");
    ASSERT_NE(tool, 0) << "the step never began\n" << run.err();
    send(row.signal);
    if (row.again_in_clean_up) {
      const pid_t remover = tools.wait_for_pid("rm");
      ASSERT_NE(remover, 0) << "no delete waited\n" << run.err();
      send(row.signal);
    }
    const int status = run.wait_for_end();

    EXPECT_EQ(status, 128 + row.signal) << run.err();
    EXPECT_FALSE(stand_in::alive(tool)) << "the tool runs on";
    EXPECT_FALSE(tools.waited_out("tiffcp")) << "the tool was waited out";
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
    EXPECT_EQ(run.out().find(dir.file("c.tif")), std::string::npos)
        << "c was started";
  }
}

TEST(Stop, TwoRunsInOneFolderBothMakeExactPyramids) {
  const std::vector<std::string> names = {"a.tif", "b.tif"};
  const Reference reference(names);
  // first: the first run is held in a step until the second has said it
  // waits for the folder; otherwise both start at the same moment.
  for (const bool first_waits : {true, false}) {
    SCOPED_TRACE(first_waits ? "the second comes while the first works"
                             : "started together");
    fixture::TempDir dir;
    for (const std::string &name : names)
      fixture::write_tiff(dir.file(name), {{300, 200, pattern}});
    stand_in::Tools tools({"tiffcp"});
    std::map<std::string, std::string> slow;
    if (first_waits)
      slow = {{"SLOW_TIFFCP_WHEN", "a_1.tif"}};
    stand_in::Background one(batch(dir, names), tools.environment(slow));
    if (first_waits) {
      ASSERT_NE(tools.wait_for_pid("tiffcp"), 0) << one.err();
    }
    stand_in::Background two(batch(dir, {"b.tif", "a.tif"}),
                             tools.environment({}));
    if (first_waits) {
      const std::string waits = "queldor-batch: " + dir.path() +
                                ": waiting for another run in this folder "
                                "to end\n";
      EXPECT_TRUE(fixture::eventually([&] {
        return two.err().find(waits) != std::string::npos;
      })) << two.err();
      tools.let_go("tiffcp");
    }

    EXPECT_EQ(one.wait_for_end(), 0) << one.err();
    EXPECT_EQ(two.wait_for_end(), 0) << two.err();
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
    ASSERT_NE(tools.wait_for_pid("tiffcp"), 0) << run.err();
    // Killed outright, tool and all, as a power loss would end it.
    kill(-run.pid(), SIGKILL);
    EXPECT_EQ(run.wait_for_end(), -2);
  }
  const std::vector<std::string> left = {"b.tif",    "b_1.tif",  "b_2.tif",
                                         "temp.ipf", "temp.tif", "temp2.tif"};
  ASSERT_EQ(dir.names(), left);

  stand_in::Background again(batch(dir, {"b.tif"}), tools.environment({}));
  EXPECT_EQ(again.wait_for_end(), 1);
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
      QUELDOR_BATCH_PATH, "--engine", "direct", "--jobs", "2", "-l", "2"};
  const int count = 12;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i) + ".tif";
    fixture::write_tiff(dir.file(name), {{1200, 900, pattern}});
    command.push_back(dir.file(name));
  }
  stand_in::Tools held({});
  stand_in::Background run(command,
                           held.environment({{"SLOW_RENAME_NUMBER", "1"}}));
  // The first pyramid is held, whole, before it takes its name, while the
  // other image of the two at once is made; so the signal comes while there
  // is work left.
  ASSERT_NE(held.wait_for_pid("rename"), 0) << run.err();
  kill(run.pid(), SIGINT);
  held.let_go("rename");
  EXPECT_EQ(run.wait_for_end(), 130) << run.err();

  // Every pyramid there is whole, and standard output names exactly those
  // (in the order the two at once finished); no temporary file is left.
  std::vector<std::string> made;
  for (const std::string &name : dir.names()) {
    EXPECT_NE(name[0], '.') << name << " is left";
    if (name.rfind("conv_", 0) != 0)
      continue;
    made.push_back(dir.file(name));
    EXPECT_EQ(fixture::directory_count(dir.file(name)), 3) << name;
  }
  EXPECT_GE(made.size(), 1u);
  EXPECT_LT(made.size(), std::size_t(count)) << "the run was not stopped";
  std::vector<std::string> told;
  std::istringstream out(run.out());
  for (std::string line; std::getline(out, line);)
    told.push_back(line);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, made) << run.out();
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
    // The step held, after the first line and before any other, until the
    // reader has gone: the run then writes again, with work left.
    std::map<std::string, std::string> held;
    const char *held_name;
  } rows[] = {
      {"the tools",
       {"--engine", "tools", "-l", "2"},
       3,
       {{"SLOW_TIFFCP_WHEN", "p0.tif,0 "}},
       "tiffcp"},
      {"the direct engine, two at once",
       {"--engine", "direct", "--jobs", "2", "-l", "2"},
       8,
       {{"SLOW_RENAME_NUMBER", "2"}},
       "rename"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir, reader;
    const std::string gone = reader.file("gone");
    // The status of queldor-batch itself, not of head's side, on standard
    // error; that side closes its end once head has read a line, then
    // says so in a file.
    std::vector<std::string> command{
        "sh", "-c",
        "gone=$1; shift; { \"$@\"; echo \"status $?\" >&2; } | "
        "{ head -1; exec <&-; : >\"$gone\"; }",
        "sh", gone, QUELDOR_BATCH_PATH};
    command.insert(command.end(), row.options.begin(), row.options.end());
    std::vector<std::string> sources;
    for (int i = 0; i < row.images; ++i) {
      const std::string name = "p" + std::to_string(i) + ".tif";
      fixture::write_tiff(dir.file(name), {{1200, 900, pattern}});
      command.push_back(dir.file(name));
      sources.push_back(name);
    }
    stand_in::Tools tools({"tiffcp"});
    stand_in::Background run(command, tools.environment(row.held));
    ASSERT_NE(tools.wait_for_pid(row.held_name), 0) << run.err();
    EXPECT_TRUE(fixture::eventually([&] { return fixture::exists(gone); }));
    tools.let_go(row.held_name);
    EXPECT_EQ(run.wait_for_end(), 0) << run.err();

    const std::string err = run.err();
    EXPECT_NE(err.find("status 141\n"), std::string::npos) << err;
    EXPECT_NE(err.find("queldor-batch: stopped by signal 13 (Broken pipe)"),
              std::string::npos)
        << err;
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
        command, tools.environment({{"SLOW_TIFFCP_WHEN", "b.tif,0 "}}));
    ASSERT_GT(run.pid(), 0);
    ASSERT_NE(tools.wait_for_pid("tiffcp"), 0) << run.err();
    if (row.signal != 0)
      kill(run.pid(), row.signal);
    tools.let_go("tiffcp");
    EXPECT_EQ(run.wait_for_end(), 0) << run.err();
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"a.tif", "b.tif", "c.tif",
                                        "conv_a.tif", "conv_b.tif",
                                        "conv_c.tif"}))
        << run.err();
  }
}

namespace {

void write_image(const std::string &path) {
  fixture::write_tiff(path, {fixture::uniform(600, 600, {200, 101, 50})});
}

std::vector<std::string> direct_batch(const fixture::TempDir &dir,
                                      const std::string &name) {
  return {QUELDOR_BATCH_PATH, "--engine", "direct", "-l", "2",
          dir.file(name)};
}

// Environment for a direct run held, its pyramid written whole, before the
// pyramid takes its name.
std::vector<std::string> held_before_rename(const stand_in::Tools &held) {
  return held.environment({{"SLOW_RENAME_NUMBER", "1"}});
}

// The name of the first hidden file in the folder; empty when there is none.
std::string hidden_file(const fixture::TempDir &dir) {
  for (const std::string &name : dir.names())
    if (name[0] == '.')
      return name;
  return "";
}

} // namespace

TEST(Stop, TheNextDirectRunRemovesTheHiddenFileOfAKilledOne) {
  fixture::TempDir dir;
  write_image(dir.file("big.tif"));
  stand_in::Tools steps({});
  std::string left;
  {
    stand_in::Background run(direct_batch(dir, "big.tif"),
                             held_before_rename(steps));
    ASSERT_NE(steps.wait_for_pid("rename"), 0) << run.err();
    left = hidden_file(dir);
    ASSERT_FALSE(left.empty()) << "no hidden file was made\n" << run.err();
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait_for_end(), -2);
  }
  ASSERT_EQ(dir.names(), (std::vector<std::string>{left, "big.tif"}))
      << "the run was not caught while it wrote";
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(left).c_str(), &st), 0);

  stand_in::Background again(direct_batch(dir, "big.tif"),
                             steps.environment({}));
  EXPECT_EQ(again.wait_for_end(), 0) << again.err();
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

// The earlier pyramid's name holds it or the whole new one wherever the run
// making it again is killed: held before the names are swapped, and after,
// before the earlier file (of the hidden name by then) is removed. The next
// run clears what is left.
TEST(Stop, AReplacedPyramidsNameHoldsTheEarlierOrTheNewOneWhenKilled) {
  const struct {
    const char *what;
    bool after_swap;
  } rows[] = {{"before the swap", false}, {"after the swap", true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    write_image(dir.file("big.tif"));
    stand_in::Tools steps({});
    // The earlier pyramid has one level, the new one two.
    stand_in::Background earlier(
        {QUELDOR_BATCH_PATH, "--engine", "direct", "-l", "1",
         dir.file("big.tif")},
        steps.environment({}));
    ASSERT_EQ(earlier.wait_for_end(), 0) << earlier.err();
    const std::string earlier_bytes =
        fixture::read_bytes(dir.file("conv_big.tif"));
    std::vector<std::string> held = held_before_rename(steps);
    if (row.after_swap)
      held = steps.environment(
          {{"SLOW_RENAME_NUMBER", "1"}, {"SLOW_RENAME_AFTER", "1"}});
    {
      stand_in::Background run(direct_batch(dir, "big.tif"), held);
      ASSERT_NE(steps.wait_for_pid("rename"), 0) << run.err();
      kill(run.pid(), SIGKILL);
      EXPECT_EQ(run.wait_for_end(), -2);
    }
    const std::string named = fixture::read_bytes(dir.file("conv_big.tif"));
    const std::string left = hidden_file(dir);
    EXPECT_FALSE(left.empty()) << "nothing was left to clear";

    stand_in::Background again(direct_batch(dir, "big.tif"),
                               steps.environment({}));
    EXPECT_EQ(again.wait_for_end(), 0) << again.err();
    EXPECT_NE(again.err().find(dir.file(left) + ": removed"),
              std::string::npos)
        << again.err();
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"big.tif", "conv_big.tif"}));
    const std::string made = fixture::read_bytes(dir.file("conv_big.tif"));
    EXPECT_NE(made, earlier_bytes);
    EXPECT_TRUE(named == (row.after_swap ? made : earlier_bytes))
        << named.size() << " bytes";
  }
}

TEST(Stop, ADirectRunLeavesTheHiddenFileOfALiveOneAlone) {
  fixture::TempDir dir;
  write_image(dir.file("big.tif"));
  stand_in::Tools steps({});
  stand_in::Background first(direct_batch(dir, "big.tif"),
                             held_before_rename(steps));
  ASSERT_NE(steps.wait_for_pid("rename"), 0) << first.err();
  const std::string held = hidden_file(dir);
  ASSERT_FALSE(held.empty()) << "no hidden file was made\n" << first.err();
  // Held while the second run makes the same pyramid in the folder.
  stand_in::Background second(direct_batch(dir, "big.tif"),
                              steps.environment({}));
  const int second_status = second.wait_for_end();
  const bool kept = fixture::exists(dir.file(held));
  steps.let_go("rename");

  EXPECT_EQ(second_status, 0) << second.err();
  EXPECT_TRUE(kept) << "the live run's file was removed";
  EXPECT_EQ(second.err().find("removed"), std::string::npos) << second.err();
  EXPECT_EQ(first.wait_for_end(), 0) << first.err();
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"big.tif", "conv_big.tif"}));
  EXPECT_EQ(fixture::directory_count(dir.file("conv_big.tif")), 3);
}
