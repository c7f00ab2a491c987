#include "app/batch_cli.h"

#include "install_into.h"
#include "tiff_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One install into a temporary prefix, shared by the tests of the suite.
class Install : public testing::Test {
protected:
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<fixture::TempDir>();
    const fixture::Output installed = install_into(prefix_->path());
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }
  static void TearDownTestSuite() { prefix_.reset(); }

  static std::string file(const std::string &name) {
    return prefix_->file(name);
  }

private:
  static std::unique_ptr<fixture::TempDir> prefix_;
};

std::unique_ptr<fixture::TempDir> Install::prefix_;

std::set<std::string> files_below(const std::string &folder) {
  std::set<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory())
      files.insert(fs::relative(entry.path(), folder).string());
  return files;
}

TEST_F(Install, PutsTheProgramsAndTheirFilesUnderThePrefixAndNothingElse) {
  const std::set<std::string> expected = {
      "bin/queldor", "bin/queldor-batch", "share/queldor/help.txt",
      "share/applications/queldor.desktop", "share/man/man1/queldor-batch.1"};
  EXPECT_EQ(files_below(file("")), expected);
  for (const char *program : {"bin/queldor", "bin/queldor-batch"})
    EXPECT_EQ(access(file(program).c_str(), X_OK), 0) << program;
  EXPECT_EQ(fixture::read_bytes(file("share/queldor/help.txt")),
            fixture::read_bytes(SOURCE_DIR "/help.txt"));
  const fixture::Output version =
      fixture::output_of({file("bin/queldor-batch"), "--version"});
  EXPECT_EQ(version.out, "queldor-batch " QUELDOR_VERSION "\n");
}

TEST_F(Install, DesktopEntryIsValidAndStartsTheWindow) {
  const std::string entry = file("share/applications/queldor.desktop");
  const fixture::Output checked =
      fixture::output_of({"desktop-file-validate", entry});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_NE(fixture::read_bytes(entry).find("\nExec=queldor\n"),
            std::string::npos);
}

TEST_F(Install, ManPageRendersCleanlyAndNamesWhatTheUsageTextNames) {
  const std::string page = file("share/man/man1/queldor-batch.1");
  const fixture::Output checked =
      fixture::output_of({"groff", "-man", "-Tascii", "-ww", "-z", page});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "") << "groff's warnings";
  // Plain text, without the overstriking that marks bold and italics.
  const std::string text =
      fixture::output_of({"groff", "-man", "-Tascii", "-P-cbou", page}).out;
  for (const char *heading :
       {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES"})
    EXPECT_NE(text.find("\n" + std::string(heading) + "\n"), std::string::npos)
        << heading;
  // Every option of the usage text, and the value it takes.
  const std::string usage = cli_usage;
  const std::regex option("(^|[ ,\\[])(--?[a-z]*)");
  int options = 0;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it, ++options)
    EXPECT_NE(text.find((*it)[2].str()), std::string::npos) << (*it)[2];
  EXPECT_GE(options, 7);
  for (const char *words :
       {"N|auto", "TEXT", "default auto", "default conv_", "256 x 256 tile"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

} // namespace
