/*
 * Checks how the help text is found and read. A help.txt in the given working folder wins, and is
 * named by its bare name. Otherwise the text installed under share/queldor, found from the
 * program's own path, is used. When neither can be used, or the file found cannot be read, the
 * result carries a message saying where it looked or why. The fixture builds a prefix with an
 * empty bin/queldor and a separate working folder, and places() pairs them as find_help_text and
 * read_help_text take them.
 */
#include "pyramid/driver/help.h"

#include "tiff_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A program installed in `prefix`/bin, with or without its help text, and a
// working folder with or without one of its own.
class HelpLookup : public testing::Test {
protected:
  // The program file is written empty: the tests use its path only, from which the installed text
  // is worked out as share/queldor/help.txt under the same prefix.
  HelpLookup() {
    std::filesystem::create_directories(prefix.file("bin"));
    std::filesystem::create_directories(prefix.file("share/queldor"));
    fixture::write_bytes(prefix.file("bin/queldor"), "");
  }

  // The working folder is the fixture's own, not the process's, so these tests show the lookup
  // going by this field rather than by the current directory.
  HelpPlaces places() const {
    return {work.path(), prefix.file("bin/queldor")};
  }
  std::string installed() const {
    return prefix.file("share/queldor/help.txt");
  }

  fixture::TempDir work, prefix;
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
    // Both files are removed before each row, so a file left by an earlier row cannot satisfy a
    // later one; removing a file that is not there is no error.
    std::filesystem::remove(work.file("help.txt"));
    std::filesystem::remove(installed());
    if (row.in_work)
      fixture::write_bytes(work.file("help.txt"), "here\n");
    if (row.installed)
      fixture::write_bytes(installed(), "installed\n");
    // The installed path is only known at run time, so the table holds a marker word, swapped here
    // for installed(); e.g. the row {false, true} expects prefix/share/queldor/help.txt.
    std::optional<std::string> expected = row.found;
    if (expected == "installed")
      expected = installed();
    EXPECT_EQ(find_help_text(places()), expected);
  }
}

TEST_F(HelpLookup, InstalledTextIsFoundFromTheProgramsFolder) {
  EXPECT_EQ(places().installed_help_text(), installed());
  // With no program path there is nowhere to look for an installed text, and the result is an
  // empty string.
  EXPECT_EQ((HelpPlaces{work.path(), ""}).installed_help_text(), "");
  // A folder named help.txt is no help text.
  std::filesystem::create_directories(work.file("help.txt"));
  EXPECT_EQ(find_help_text(places()), std::nullopt);
}

TEST(Help, ThisProgramIsFoundThroughItsOwnFile) {
  const HelpPlaces places = HelpPlaces::of_this_program();
  // of_this_program takes the process's current folder and the running test binary's absolute
  // path.
  EXPECT_EQ(places.working_folder, std::filesystem::current_path().string());
  EXPECT_EQ(std::filesystem::path(places.program).filename(), "help_test");
  EXPECT_TRUE(std::filesystem::path(places.program).is_absolute());
}

TEST_F(HelpLookup, ReadsTheTextItFindsWhateverTheCurrentFolder) {
  fixture::write_bytes(installed(), "installed\n");
  HelpText help = read_help_text(places());
  EXPECT_EQ(help.problem, std::nullopt);
  EXPECT_EQ(help.file, installed());
  EXPECT_EQ(help.text, "installed\n");
  // The working folder's text, by its bare name, from the places' folder
  // rather than the process's.
  const std::string text = "QUELDOR\n\n1. Press \"...\"\n\ttab, \xc3\xa9\n";
  fixture::write_bytes(work.file("help.txt"), text);
  help = read_help_text(places());
  EXPECT_EQ(help.problem, std::nullopt);
  EXPECT_EQ(help.file, "help.txt");
  EXPECT_EQ(help.text, text);
}

TEST_F(HelpLookup, SaysWhereItLookedWhenThereIsNoText) {
  EXPECT_EQ(read_help_text(places()).problem,
            "Help: help.txt is neither in the current folder, " + work.path() +
                ", nor installed as " + installed() + ".");
  EXPECT_EQ(read_help_text({work.path(), ""}).problem,
            "Help: help.txt is neither in the current folder, " + work.path() +
                ", nor among the program's installed files.");
}

TEST_F(HelpLookup, SaysWhyAFoundTextCouldNotBeRead) {
  // Permission bits do not stop the superuser, so the read would succeed and the failure could not
  // be seen.
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads any file";
  fixture::write_bytes(installed(), "installed\n");
  // With no permissions at all the file is still found, since it exists, but opening it fails.
  std::filesystem::permissions(installed(), std::filesystem::perms::none);
  const HelpText help = read_help_text(places());
  // The message carries the system's error text for the failed read, and the text is left empty.
  EXPECT_EQ(help.problem,
            "Help: could not read " + installed() + ": Permission denied.");
  EXPECT_EQ(help.text, "");
}

} // namespace
