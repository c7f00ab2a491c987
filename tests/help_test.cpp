#include "pyramid/driver/help.h"

#include "tiff_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// A program installed in `prefix`/bin, with or without its help text, and a
// working folder with or without one of its own.
class HelpLookup : public testing::Test {
protected:
  HelpLookup() {
    std::filesystem::create_directories(prefix.file("bin"));
    std::filesystem::create_directories(prefix.file("share/queldor"));
    fixture::write_bytes(prefix.file("bin/queldor"), "");
  }

  HelpPlaces places() const {
    return {work.path(), prefix.file("bin/queldor")};
  }
  std::string installed() const {
    return prefix.file("share/queldor/help.txt");
  }

  fixture::TempDir work, prefix;
};

// Records the commands and answers each with the outcome it is given.
class RecordingRunner : public CommandRunner {
public:
  explicit RecordingRunner(RunOutcome outcome) : outcome_(outcome) {}
  RunOutcome run(const Command &command) override {
    commands.push_back(command);
    return outcome_;
  }
  std::vector<Command> commands;

private:
  RunOutcome outcome_;
};

TEST_F(HelpLookup, WorkingFolderFirstThenTheInstalledText) {
  const struct {
    bool in_work, installed;
    std::optional<std::string> found; // "installed" for the installed path
  } rows[] = {
      {true, true, "help.txt"},
      {true, false, "help.txt"},
      {false, true, "installed"},
      {false, false, std::nullopt},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.in_work ? "in work" : "not in work") +
                 (row.installed ? ", installed" : ", not installed"));
    std::filesystem::remove(work.file("help.txt"));
    std::filesystem::remove(installed());
    if (row.in_work)
      fixture::write_bytes(work.file("help.txt"), "here\n");
    if (row.installed)
      fixture::write_bytes(installed(), "installed\n");
    std::optional<std::string> expected = row.found;
    if (expected == "installed")
      expected = installed();
    EXPECT_EQ(find_help_text(places()), expected);
  }
}

TEST_F(HelpLookup, InstalledTextIsFoundFromTheProgramsFolder) {
  EXPECT_EQ(places().installed_help_text(), installed());
  EXPECT_EQ((HelpPlaces{work.path(), ""}).installed_help_text(), "");
  // A folder named help.txt is no help text.
  std::filesystem::create_directories(work.file("help.txt"));
  EXPECT_EQ(find_help_text(places()), std::nullopt);
}

TEST(Help, ThisProgramIsFoundThroughItsOwnFile) {
  const HelpPlaces places = HelpPlaces::of_this_program();
  EXPECT_EQ(places.working_folder, std::filesystem::current_path().string());
  EXPECT_EQ(std::filesystem::path(places.program).filename(), "help_test");
  EXPECT_TRUE(std::filesystem::path(places.program).is_absolute());
}

TEST_F(HelpLookup, ShowsTheTextOrSaysWhyNot) {
  fixture::write_bytes(installed(), "installed\n");
  const RunOutcome shown{RunOutcome::Kind::exited, 0};
  const RunOutcome failed{RunOutcome::Kind::exited, 4};
  const RunOutcome missing{RunOutcome::Kind::not_started, ENOENT};
  const struct {
    RunOutcome outcome;
    std::optional<std::string> message;
  } rows[] = {
      {shown, std::nullopt},
      {failed,
       "Help: xdg-open could not show " + installed() + ": exit status 4."},
      {missing, "Help: xdg-open could not show " + installed() +
                    ": could not be started: No such file or directory."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.outcome.describe());
    RecordingRunner runner(row.outcome);
    EXPECT_EQ(show_help(places(), runner), row.message);
    EXPECT_EQ(runner.commands,
              (std::vector<Command>{{"xdg-open", installed()}}));
  }
}

TEST_F(HelpLookup, SaysWhereItLookedWhenThereIsNoText) {
  RecordingRunner runner({RunOutcome::Kind::exited, 0});
  EXPECT_EQ(show_help(places(), runner),
            "Help: help.txt is neither in the current folder, " + work.path() +
                ", nor installed as " + installed() + ".");
  EXPECT_EQ(show_help({work.path(), ""}, runner),
            "Help: help.txt is neither in the current folder, " + work.path() +
                ", nor among the program's installed files.");
  EXPECT_TRUE(runner.commands.empty()) << "the viewer was started";
}

} // namespace

// Regression: the wait for the viewer slept, so the window froze while it
// ran.
TEST_F(HelpLookup, TheWaitForTheViewerHandsItsTimeToTheHook) {
  fixture::write_bytes(work.file("help.txt"), "here\n");
  fixture::TempDir bin;
  const std::string viewer = bin.file("xdg-open");
  // The viewer runs until the hook's fourth piece of work.
  const std::string end = bin.file("end");
  fixture::write_bytes(viewer,
                       "#!/bin/sh\n" + fixture::runs_until_there(end) + "\n");
  std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  struct Counting : WaitHook {
    void pass(double seconds) override {
      if (++passes == 4)
        fixture::write_bytes(end, "");
      WaitHook::pass(seconds);
    }
    int passes = 0;
    std::string end;
  } hook;
  hook.end = end;
  const std::optional<std::string> problem = show_help(places(), hook);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(problem, std::nullopt);
  EXPECT_GE(hook.passes, 4);
}
