// The run folder's own checks, apart from Slurm.
#include "app/slurm/run_folder.h"

#include <gtest/gtest.h>

// A run folder and its files are trusted only when they are the user's
// own and no one else may write them; checked on the status alone, so that
// a folder of another user needs no second user to test.
TEST(RunFolder, TrustsOnlyWhatIsTheUsersOwnAndWrittenByNoOneElse) {
  const uid_t user = 1000;
  const struct {
    mode_t type, mode;
    uid_t owner;
    bool folder;
    const char *problem; // none: trusted
  } rows[] = {
      {S_IFDIR, 0700, user, true, nullptr},
      {S_IFDIR, 0755, user, true, nullptr},
      {S_IFDIR, 0720, user, true,
       "/r may be written by others than its owner (mode 0720)"},
      {S_IFDIR, 0702, user, true,
       "/r may be written by others than its owner (mode 0702)"},
      // Sticky or not, others may put files in it.
      {S_IFDIR, 01777, user, true,
       "/r may be written by others than its owner (mode 1777)"},
      {S_IFDIR, 0700, 1234, true, "/r belongs to another user (uid 1234)"},
      // Root's tasks read no other user's folder either.
      {S_IFDIR, 0700, 0, true, "/r belongs to another user (uid 0)"},
      {S_IFREG, 0700, user, true, "/r is not a folder"},
      {S_IFREG, 0600, user, false, nullptr},
      {S_IFREG, 0644, user, false, nullptr},
      {S_IFREG, 0660, user, false,
       "/r may be written by others than its owner (mode 0660)"},
      {S_IFREG, 0600, 1234, false, "/r belongs to another user (uid 1234)"},
      {S_IFIFO, 0600, user, false, "/r is not a plain file"},
      {S_IFDIR, 0700, user, false, "/r is not a plain file"},
  };
  for (const auto &row : rows) {
    struct stat status {};
    status.st_mode = row.type | row.mode;
    status.st_uid = row.owner;
    const auto problem =
        run_folder::trust_problem("/r", status, user, row.folder);
    EXPECT_EQ(problem.value_or("(trusted)"),
              row.problem ? row.problem : "(trusted)")
        << std::oct << row.type << " " << row.mode << " uid " << std::dec
        << row.owner;
  }
}

// The folder's path as sbatch's --output pattern reads it back.
TEST(RunFolder, TheTasksOutputPatternEscapesTheFoldersPath) {
  const struct {
    const char *folder, *pattern;
  } rows[] = {
      {"/r", "/r/task-%a.out"},
      {"/r%j/%%a", "/r%%j/%%%%a/task-%a.out"},
      // A backslash turns every replacement off; "\\" stands for one.
      {"/r\\x%j", "/r\\\\x%j/tasks.out"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(run_folder::task_output_pattern(row.folder), row.pattern)
        << row.folder;
}
