/*
 * Installs the build once into a temporary prefix shared by the suite and checks what lands there:
 * exactly the three programs, the help text, two desktop entries and three man pages, with the
 * programs executable and reporting the build's version. Desktop entries go through
 * desktop-file-validate and man pages through groff. Each page must render without warnings and
 * name the options its program's usage text names. Two further tests run make as a dry run to see
 * what the run and test targets build, and start the window program under unset, empty and
 * unreachable DISPLAY values to check its error text.
 */
#include "app/cli/batch_cli.h"
#include "app/window/view_arguments.h"

#include "install_into.h"
#include "tiff_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One install into a temporary prefix, shared by the tests of the suite.
class Install : public testing::Test {
protected:
  // The prefix is held in a static so one install serves every test of the suite;
  // TearDownTestSuite deletes the folder with it.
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

// Every entry under `folder` that is not a directory, by its path relative to it, e.g.
// "bin/queldor"; a set, so the comparison does not depend on the order the iterator visits them
// in.
std::set<std::string> files_below(const std::string &folder) {
  std::set<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory())
      files.insert(fs::relative(entry.path(), folder).string());
  return files;
}

TEST_F(Install, PutsTheProgramsAndTheirFilesUnderThePrefixAndNothingElse) {
  const std::set<std::string> expected = {
      "bin/queldor", "bin/queldor-batch", "bin/queldor-view",
      "share/queldor/help.txt", "share/applications/queldor.desktop",
      "share/applications/queldor-view.desktop",
      "share/man/man1/queldor-batch.1", "share/man/man1/queldor.1",
      "share/man/man1/queldor-view.1"};
  // An exact comparison, so a file the install adds beyond the list fails the test as surely as
  // one it leaves out.
  EXPECT_EQ(files_below(file("")), expected);
  for (const char *program :
       {"bin/queldor", "bin/queldor-batch", "bin/queldor-view"})
    EXPECT_EQ(access(file(program).c_str(), X_OK), 0) << program;
  EXPECT_EQ(fixture::read_bytes(file("share/queldor/help.txt")),
            fixture::read_bytes(SOURCE_DIR "/help.txt"));
  const fixture::Output version =
      fixture::output_of({file("bin/queldor-batch"), "--version"});
  // The version macro is joined to the literals around it, giving the exact line the program must
  // print.
  EXPECT_EQ(version.out, "queldor-batch " QUELDOR_VERSION "\n");
}

// The desktop entry's text, once desktop-file-validate finds nothing to
// say of it.
std::string validated_desktop_entry(const std::string &entry) {
  // desktop-file-validate exits 0 and prints nothing for an entry it finds no fault with;
  // requiring empty output makes its hints and warnings fail the test too.
  SCOPED_TRACE(entry);
  const fixture::Output checked =
      fixture::output_of({"desktop-file-validate", entry});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out + checked.err, "");
  return fixture::read_bytes(entry);
}

TEST_F(Install, DesktopEntryIsValidAndStartsTheWindow) {
  // The newlines on both sides hold Exec to a line of its own, so an Exec line with other words on
  // it does not match.
  EXPECT_NE(validated_desktop_entry(file("share/applications/queldor.desktop"))
                .find("\nExec=queldor\n"),
            std::string::npos);
}

TEST_F(Install, TheViewersDesktopEntryOpensTiffImages) {
  const std::string text =
      validated_desktop_entry(file("share/applications/queldor-view.desktop"));
  // %F lets the desktop pass any number of files to the viewer.
  EXPECT_NE(text.find("\nExec=queldor-view %F\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=image/tiff;\n"), std::string::npos) << text;
  const fixture::Output version =
      fixture::output_of({file("bin/queldor-view"), "--version"});
  EXPECT_EQ(version.out, "queldor-view " QUELDOR_VERSION "\n");
}

// The man page as groff renders it, in plain text without the overstriking
// that marks bold and italics, once it is seen to render without a warning
// and to have the headings.
std::string rendered_man_page(const std::string &page,
                              const std::vector<std::string> &headings) {
  SCOPED_TRACE(page);
  // -z throws the formatted output away and -ww turns on every warning, so this run only gathers
  // warnings on standard error; the second run renders the text.
  const fixture::Output checked =
      fixture::output_of({"groff", "-man", "-Tascii", "-ww", "-z", page});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "") << "groff's warnings";
  const std::string text =
      fixture::output_of({"groff", "-man", "-Tascii", "-P-cbou", page}).out;
  for (const std::string &heading : headings)
    EXPECT_NE(text.find("\n" + heading + "\n"), std::string::npos) << heading;
  return text;
}

// How many options ("-h", "--cache") the usage text names; each must be
// in the man page's text too.
int options_named_in(const std::string &usage, const std::string &text) {
  // An option is one or two dashes and lowercase letters after the start of the text, a space, a
  // comma or a bracket, so a hyphen inside a word is not taken; e.g. "[-h]" gives "-h" and "
  // --cache" gives "--cache".
  const std::regex option("(^|[ ,\\[])(--?[a-z]*)");
  int options = 0;
  // The counter goes up with the iterator, so it counts every match, whether or not the page names
  // it.
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it, ++options)
    EXPECT_NE(text.find((*it)[2].str()), std::string::npos) << (*it)[2];
  return options;
}

TEST_F(Install, ManPageRendersCleanlyAndNamesWhatTheUsageTextNames) {
  const std::string text =
      rendered_man_page(file("share/man/man1/queldor-batch.1"),
                        {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES"});
  // Every option of the usage text, and the value it takes.
  EXPECT_GE(options_named_in(cli_usage, text), 7);
  for (const char *words :
       {"N|auto", "TEXT", "default auto", "default conv_", "256 x 256 tile"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

TEST_F(Install, TheWindowsManPageRendersCleanlyAndSaysWhereHelpLooks) {
  const std::string text = rendered_man_page(
      file("share/man/man1/queldor.1"),
      {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES", "SEE ALSO"});
  for (const char *words : {"queldor - ", "share/queldor/help.txt", "*.tiff",
                            "Escape", "queldor-batch(1)"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

TEST_F(Install, TheViewersManPageRendersCleanlyAndNamesItsOptionsAndKeys) {
  const std::string text = rendered_man_page(
      file("share/man/man1/queldor-view.1"),
      {"NAME", "SYNOPSIS", "OPTIONS", "KEYS AND MOUSE", "EXIT STATUS"});
  EXPECT_GE(options_named_in(view_usage, text), 4);
  for (const char *words : {"--cache SIZE", "256M", "Escape", "queldor(1)"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

using fixture::lines_of;

// Regression: make run built every test (about 3 minutes) before the
// window appeared; make test still builds and runs everything.
TEST(Make, RunBuildsTheProgramsAloneAndTestBuildsEverything) {
  // Runs make -n in the source folder with BUILD=b and gives back the cmake --build lines it would
  // run and every line it printed.
  const auto builds = [](const char *target) {
    // As a make of its own, whatever make the tests run under.
    const fixture::Output planned = fixture::output_of(
        {"env", "-u", "MAKEFLAGS", "-u", "MAKELEVEL", "-u", "MFLAGS", "make",
         "-n", "--no-print-directory", target, "BUILD=b"},
        SOURCE_DIR);
    // env -u drops the variables a parent make passes down, so this dry run is not joined to the
    // make the tests run under and prints its own commands.
    EXPECT_EQ(planned.status, 0) << planned.err;
    std::vector<std::string> built;
    for (const std::string &line : lines_of(planned.out))
      if (line.rfind("cmake --build ", 0) == 0)
        built.push_back(line);
    return std::make_pair(built, lines_of(planned.out));
  };
  const auto [run_builds, run_lines] = builds("run");
  ASSERT_EQ(run_builds.size(), 1u);
  // run builds the window and batch programs by name, not the tests.
  EXPECT_NE(run_builds[0].find(" --target queldor queldor-batch"),
            std::string::npos)
      << run_builds[0];
  // The last command run starts the program from the folder BUILD names.
  EXPECT_EQ(run_lines.back(), "b/queldor");
  const auto [test_builds, test_lines] = builds("test");
  ASSERT_EQ(test_builds.size(), 1u);
  // No --target means cmake builds every target, the tests among them.
  EXPECT_EQ(test_builds[0].find("--target"), std::string::npos)
      << test_builds[0];
  EXPECT_EQ(test_lines.back(), "scripts/run-tests.sh b");
}

// Regression: without a display the window ended with FLTK's bare
// "Can't open display:".
TEST(WindowProgram, WithoutADisplaySaysWhatIsMissing) {
  // Each row gives env the arguments that unset DISPLAY, set it empty or point it at a display no
  // server answers on, with the message expected for it.
  const struct {
    std::vector<std::string> environment;
    const char *err;
  } rows[] = {
      {{"-u", "DISPLAY"},
       "queldor: no display: set DISPLAY (or run under xvfb-run)\n"},
      {{"DISPLAY="},
       "queldor: no display: set DISPLAY (or run under xvfb-run)\n"},
      {{"DISPLAY=:4711"},
       "queldor: cannot open the display :4711: no X server answers there "
       "(set DISPLAY to one that runs, or run under xvfb-run)\n"},
  };
  for (const auto &row : rows) {
    std::vector<std::string> command = {"env"};
    command.insert(command.end(), row.environment.begin(),
                   row.environment.end());
    command.push_back(BUILD_DIR "/queldor");
    const fixture::Output ran = fixture::output_of(command);
    // Every case exits with 1; only the message differs.
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, row.err);
  }
}

} // namespace
