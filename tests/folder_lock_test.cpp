/*
 * Tests a folder lock by holding it in this process and probing from a forked child, whose own
 * descriptor counts as another run. The held folder must look busy to others until release or
 * scope exit, and locking must add no file. A missing path or a plain file must fail with ENOENT
 * or ENOTDIR, and two shared holders meet while any pair with an exclusive one finds it busy.
 */
#include "pyramid/driver/folder_lock.h"

#include "tiff_fixtures.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether another process (a flock is per open file, so a child's open of
// its own counts as another run) finds the folder busy.
bool busy_for_another_process(const std::string &folder) {
  // The child exits 0 only on busy, so a child that failed or died reads as not busy.
  const pid_t child = fork();
  if (child == 0) {
    FolderLock lock;
    _exit(lock.try_take(folder) == FolderLock::Outcome::busy ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(FolderLock, KeepsOtherRunsOutUntilReleasedAndLeavesNoFile) {
  fixture::TempDir dir;
  {
    FolderLock lock;
    ASSERT_EQ(lock.try_take(dir.path()), FolderLock::Outcome::held)
        << lock.error();
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(busy_for_another_process(dir.path()));
    EXPECT_TRUE(dir.names().empty());
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(busy_for_another_process(dir.path()));
    // Retaken so the block's end, not release(), must free it for the last check.
    ASSERT_EQ(lock.try_take(dir.path()), FolderLock::Outcome::held);
  }
  // Released when it goes.
  EXPECT_FALSE(busy_for_another_process(dir.path()));
}

TEST(FolderLock, AFolderThatIsNotThereCannotBeLocked) {
  fixture::TempDir dir;
  fixture::write_bytes(dir.file("file"), "x");
  const struct {
    std::string path;
    int error;
  } rows[] = {{dir.file("missing"), ENOENT}, {dir.file("file"), ENOTDIR}};
  for (const auto &row : rows) {
    FolderLock lock;
    EXPECT_EQ(lock.try_take(row.path), FolderLock::Outcome::failed) << row.path;
    EXPECT_EQ(lock.error_code(), row.error) << row.path;
    EXPECT_FALSE(lock.error().empty());
    EXPECT_FALSE(lock.held());
  }
}

TEST(FolderLock, SharedHoldersMeetButKeepAnExclusiveOneOut) {
  fixture::TempDir dir;
  using Mode = FolderLock::Mode;
  using Outcome = FolderLock::Outcome;
  const struct {
    Mode first, second;
    Outcome outcome;
  } rows[] = {
      {Mode::shared, Mode::shared, Outcome::held},
      {Mode::shared, Mode::exclusive, Outcome::busy},
      {Mode::exclusive, Mode::shared, Outcome::busy},
      {Mode::exclusive, Mode::exclusive, Outcome::busy},
  };
  for (const auto &row : rows) {
    // Declared in the loop so each row's locks go before the next row starts on a free folder.
    FolderLock first, second;
    ASSERT_EQ(first.try_take(dir.path(), row.first), Outcome::held);
    // Each on a descriptor of its own, as two runs are.
    EXPECT_EQ(second.try_take(dir.path(), row.second), row.outcome)
        << int(row.first) << " then " << int(row.second);
  }
}
