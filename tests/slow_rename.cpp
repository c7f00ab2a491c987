// Preloaded into a program by a test (LD_PRELOAD; see stand_in::Tools), it
// stands in for the C library's rename, so the test can catch the program
// with a file written whole and not yet given its name: from the
// $SLOW_RENAME_NUMBER-th rename the process makes on (1 for the first),
// each holds the step (held_step.h: $SLOW_TOOL_DIR/rename.pid, until the
// test lets it go), then renames as the real one does. The ones before,
// and those once the test has let go, are the real one at once.
#include "held_step.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>

namespace {

using Rename = int (*)(const char *, const char *);

std::atomic<int> renames{0};
// The hold's own renames (of its pid file) are not the program's.
thread_local bool in_hold = false;

} // namespace

extern "C" int rename(const char *from, const char *to) {
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char *number = std::getenv("SLOW_RENAME_NUMBER");
  const char *folder = std::getenv("SLOW_TOOL_DIR");
  if (!in_hold && number && folder && ++renames >= std::atoi(number) &&
      !held_step::exists(held_step::file(folder, "rename", "go"))) {
    in_hold = true;
    held_step::hold(folder, "rename");
    in_hold = false;
  }
  return real(from, to);
}
