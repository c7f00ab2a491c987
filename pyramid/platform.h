// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

// Everything that differs between the platforms this tool runs on sits here,
// so a port touches this file alone.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace platform {

// Separator between a folder and a file name in every path a run builds.
constexpr char path_separator = '/';

// Program and fixed arguments that delete one file; the file follows them.
// "-f" keeps a missing file from being an error; "--" keeps a name that
// begins with '-' from being read as an option.
inline std::vector<std::string> delete_program() { return {"rm", "-f", "--"}; }

// Program that shows a folder to the user in the desktop's file manager;
// the folder follows it. It takes no "--", so the folder given must not
// begin with '-'.
inline std::string folder_opener() { return "xdg-open"; }

// A link to the running program's own file, which tells where it was
// installed however it was started.
inline std::string own_program_link() { return "/proc/self/exe"; }

// Where an installed program's data lies, seen from the folder of the
// program: bin/queldor reads share/queldor/. The install rules in
// CMakeLists.txt put the files there.
inline std::string installed_data_folder() { return "../share/queldor"; }

// The cores this process may run on: those a scheduler bound it to (a
// Slurm task, taskset, a cpuset), or else every core of the machine.
inline int usable_cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return CPU_COUNT(&cores);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Copies up to `bytes` bytes at `from_at` in the file `from` to `to_at` in
// `to` without passing them through this process, where the system can;
// what was copied, or -1 with errno set (ENOSYS, EXDEV, EINVAL or
// EOPNOTSUPP where it cannot: the caller then copies through memory).
inline ssize_t copy_file_part(int from, std::uint64_t from_at, int to,
                              std::uint64_t to_at, std::size_t bytes) {
  loff_t in = loff_t(from_at), out = loff_t(to_at);
  return ::copy_file_range(from, &in, to, &out, bytes, 0);
}

// Starts writing the file's pages of `bytes` bytes at `at` to disk, and
// does not wait for them: a flush later finds them written, or on their
// way. Nothing where the file system cannot.
inline void start_writeback(int fd, std::uint64_t at, std::uint64_t bytes) {
  (void)::sync_file_range(fd, off64_t(at), off64_t(bytes),
                          SYNC_FILE_RANGE_WRITE);
}

// What the page cache holds of a file, in pages: all of them, those changed
// and not yet written to disk, and those on their way there.
struct CachedPages {
  std::uint64_t held = 0;
  std::uint64_t dirty = 0;
  std::uint64_t writing = 0;
};

// The file's pages in the page cache; nothing where the system cannot tell
// (Linux before 6.5 has no cachestat, and the C library no wrapper for it).
inline std::optional<CachedPages> cached_pages(int fd) {
  struct Range {
    std::uint64_t at, bytes;
  } whole{0, 0};
  struct Stat {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } stat{};
#ifdef SYS_cachestat
  constexpr long cachestat_call = SYS_cachestat;
#else
  constexpr long cachestat_call = 451; // headers older than the call: its
                                       // number on x86-64 and arm64 alike
#endif
  if (::syscall(cachestat_call, fd, &whole, &stat, 0) != 0)
    return std::nullopt;
  return CachedPages{stat.cache, stat.dirty, stat.writeback};
}

// Gives the page cache's copy of a file back to the system, where every page
// of it is on disk already; a file with pages still to be written keeps them,
// as dropping them would first write them. The file's bytes stay as they
// are: a later read finds them on disk.
inline void drop_clean_cache(int fd) {
  const std::optional<CachedPages> pages = cached_pages(fd);
  if (pages && pages->held > 0 && pages->dirty == 0 && pages->writing == 0)
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Swaps the names of two files in one step: each name always holds one of
// the two. -1 with errno set on failure; EINVAL, ENOSYS or EOPNOTSUPP where
// the file system or the system cannot.
inline int exchange_names(const char *a, const char *b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

// Whether a failed exchange_names says that it cannot be done here, rather
// than that these files cannot.
inline bool cannot_exchange(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace platform
