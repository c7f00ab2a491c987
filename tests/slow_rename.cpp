// Preloaded into a program by a test (LD_PRELOAD; see stand_in::Tools), it
// stands in for the C library's rename and renameat2 (a swap of two names),
// so the test can catch the program with a file written whole and not yet
// given its name: from the $SLOW_RENAME_NUMBER-th rename the process makes
// on (1 for the first; either call counts), each holds the step
// (held_step.h: $SLOW_TOOL_DIR/rename.pid, until the test lets it go), then
// renames as the real one does. With $SLOW_RENAME_AFTER set, the hold comes
// once the real call is done instead: the name given, the step after it not
// yet taken. The ones before, and those once the test has let go, are the
// real one at once.
#include "held_step.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>

namespace {

using Rename = int (*)(const char *, const char *);
using Rename2 = int (*)(int, const char *, int, const char *, unsigned int);

std::atomic<int> renames{0};
// The hold's own renames (of its pid file) are not the program's.
thread_local bool in_hold = false;

// Whether this call holds.
bool holds() {
  const char *number = std::getenv("SLOW_RENAME_NUMBER");
  const char *folder = std::getenv("SLOW_TOOL_DIR");
  return !in_hold && number && folder && ++renames >= std::atoi(number) &&
         !held_step::exists(held_step::file(folder, "rename", "go"));
}

void hold() {
  in_hold = true;
  held_step::hold(std::getenv("SLOW_TOOL_DIR"), "rename");
  in_hold = false;
}

// The real call, with the hold before or after it.
template <typename Call> int held_around(Call call) {
  const bool held = holds();
  const bool after = std::getenv("SLOW_RENAME_AFTER") != nullptr;
  if (held && !after)
    hold();
  const int result = call();
  const int error = errno;
  if (held && after)
    hold();
  errno = error;
  return result;
}

} // namespace

extern "C" int rename(const char *from, const char *to) {
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (in_hold)
    return real(from, to);
  return held_around([&] { return real(from, to); });
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir,
                         const char *to, unsigned int flags) {
  static const Rename2 real =
      reinterpret_cast<Rename2>(dlsym(RTLD_NEXT, "renameat2"));
  return held_around([&] { return real(from_dir, from, to_dir, to, flags); });
}
