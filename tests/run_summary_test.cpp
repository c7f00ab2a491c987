// The end of a window run as text, without a display.

#include "app/window/run_summary.h"

#include "tiff_fixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Gives the working directory, or an empty string when getcwd fails, as it does for a path longer
// than the 4096-byte buffer.
std::string current_folder() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Each row gives a report, the run's seconds and bytes, and the exact text. Sizes round up to
// whole KiB, so 12345 bytes shows as 13 KiB and 1 byte as 1 KiB. Three pyramids in /d/x and /d/y
// count as 2 folders.
TEST(RunSummary, SaysWhatWasMadeItsSizeTheTimeWhereAndWhatWasNot) {
  const auto made = [](std::vector<std::string> pyramids) {
    BatchReport report;
    report.made = std::move(pyramids);
    return report;
  };
  // The failed report holds only a problem, so with nothing made the text gives no size. The mixed
  // report fills all four lists, which fixes the order of the sections.
  BatchReport failed;
  failed.problems = {{"/d/a.tif", "no such file"}};
  BatchReport mixed = made({"/d/conv_a.tif"});
  mixed.up_to_date = {"/d/b.tif"};
  mixed.notes = {"/d/a.tif: made by the direct engine"};
  mixed.problems = {{"/d/c.tif", "not a TIFF file"}};
  const struct {
    const char *what;
    BatchReport report;
    RunFacts facts;
    const char *text;
  } rows[] = {
      {"one", made({"/d/conv_a.tif"}), {0.42, 12345},
       "1 pyramid was made, 13 KiB, in 0.4 s.\nIt is /d/conv_a.tif.\n"},
      {"two in one folder", made({"/d/conv_a.tif", "/d/conv_b.tif"}),
       {12.4, 3u << 20},
       "2 pyramids were made, 3 MiB in all, in 12 s.\nThey are in /d.\n"},
      {"two folders", made({"/d/x/conv_a.tif", "/d/y/conv_b.tif", "/d/x/c"}),
       {125, 1},
       "3 pyramids were made, 1 KiB in all, in 2 min 5 s.\n"
       "They are in 2 folders.\n"},
      {"none", failed, {3, 0},
       "0 pyramids were made, in 3.0 s.\n\n"
       "1 image was not made:\n/d/a.tif: no such file\n"},
      {"made, failed, up to date and a note", mixed, {3720, 2048},
       "1 pyramid was made, 2 KiB, in 1 h 2 min.\nIt is /d/conv_a.tif.\n\n"
       "1 image was not made:\n/d/c.tif: not a TIFF file\n"
       "1 image was up to date, not made again\n"
       "/d/a.tif: made by the direct engine\n"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(run_summary(row.report, row.facts), row.text) << row.what;
}

TEST(RunSummary, DurationsAsAPersonReadsThem) {
  const struct {
    double seconds;
    const char *text;
  } rows[] = {
      {0, "0.0 s"},         {0.44, "0.4 s"},      {9.94, "9.9 s"},
      {9.96, "10.0 s"},     {10, "10 s"},         {59.4, "59 s"},
      {59.6, "1 min 0 s"},  {3599, "59 min 59 s"}, {3600, "1 h 0 min"},
      {90061, "25 h 1 min"}, {-1, "0.0 s"},       {std::nan(""), "0.0 s"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(duration_text(row.seconds), row.text) << row.seconds;
}

// Paths in one folder show as bare file names, even one starting with @. Paths in more than one
// folder are shown whole, and an empty list gives no lines.
TEST(RunSummary, TheListNamesFilesInOneFolderAndPathsInSeveral) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines made, shown;
  } rows[] = {
      {{}, {}},
      {{"/d/conv_a.tif"}, {"conv_a.tif"}},
      {{"/d/conv_a.tif", "/d/@b.tif"}, {"conv_a.tif", "@b.tif"}},
      {{"/d/conv_a.tif", "/e/conv_b.tif"}, {"/d/conv_a.tif", "/e/conv_b.tif"}},
  };
  for (const auto &row : rows)
    EXPECT_EQ(made_list(row.made), row.shown)
        << (row.made.empty() ? "none" : row.made.back());
}

// A relative folder is made absolute against the working directory, and "a/../b" is reduced to
// here/b, so "-x" reaches xdg-open as a path. The apostrophe passes unchanged, as the folder is
// one argument, not shell text.
TEST(RunSummary, TheFolderIsOpenedByItsAbsolutePath) {
  const std::string here = current_folder();
  const struct {
    const char *folder;
    std::string opened;
  } rows[] = {
      {"/d/e", "/d/e"},
      // Never read as an option of the opener.
      {"-x", here + "/-x"},
      {"a/../b", here + "/b"},
      {"/d/it's here", "/d/it's here"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(open_folder_command(row.folder),
              (Command{"xdg-open", row.opened}))
        << row.folder;
  EXPECT_EQ(folder_of("/d/conv_a.tif"), "/d");
  EXPECT_EQ(folder_of("conv_a.tif"), ".");
}

// The sizes add up as 3 + 5 = 8 bytes; a missing file adds nothing, and an empty list gives 0.
TEST(RunSummary, TheSizeIsThatOfTheFilesMadeAddedUp) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("a"), "abc");
  fixture::write_bytes(dir.file("b"), "defgh");
  EXPECT_EQ(files_bytes({dir.file("a"), dir.file("b"), dir.file("gone")}), 8u);
  EXPECT_EQ(files_bytes({}), 0u);
}

} // namespace
