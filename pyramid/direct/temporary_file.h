// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The hidden file a pyramid is written into, which takes the
// pyramid's name only when it is whole.

#include "pyramid/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace direct {

// The calls that decide what a power loss leaves of a replaced pyramid; a
// test puts stand-ins here to see their order or to make one fail.
struct FileCalls {
  std::function<int(int fd)> fsync = ::fsync;
  std::function<int(const char *from, const char *to)> rename = ::rename;
  // Swaps the names of the finished file and the earlier pyramid.
  std::function<int(const char *a, const char *b)> exchange =
      platform::exchange_names;
  // Asked as bands are written, so that the flush at the end finds most of
  // the file on disk already.
  std::function<void(int fd, std::uint64_t at, std::uint64_t bytes)>
      start_writeback = platform::start_writeback;

  // The real calls; with `sync` false, no flush to disk: faster, but after
  // a power loss the pyramid's name may hold a file cut short, or none.
  static FileCalls syncing(bool sync) {
    FileCalls calls;
    if (!sync) {
      calls.fsync = [](int) { return 0; };
      calls.start_writeback = nullptr;
    }
    return calls;
  }
};

class TemporaryFile {
public:
  explicit TemporaryFile(FileCalls calls = {}) : calls_(std::move(calls)) {}
  // Closes the file and, unless it was renamed, removes it.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  // A new file of a unique name in `in_folder` (which ends in the path
  // separator), hidden by a leading dot: ".NAME.queldor-XXXXXX" for the
  // pyramid named `full_name` there. Made with O_EXCL, so no other file is
  // ever opened in its place, and locked (flock) until it is renamed or
  // removed, so that no other run takes it for one left by a killed run;
  // it begins as a TIFF file from the start. Open for reading too, so
  // that a work file's bytes can be copied out of it.
  std::optional<std::string> create(const std::string &in_folder,
                                    const std::string &full_name);

  int fd() const { return fd_; }
  // The bytes create() has written: a file's own bytes may follow.
  static constexpr std::uint64_t kBegunBytes = 8;
  const std::string &path() const { return path_; }

  // The dot, a dot before the suffix and the suffix (the program's marker
  // and six letters or digits).
  static constexpr std::size_t kAddedBytes = 16;

  // As much of the pyramid's name as leaves room for what is added, so that
  // a name the tools can make is one this engine can make too; cut where a
  // UTF-8 character begins, so the name still reads as the pyramid's.
  static std::string name_part(const std::string &in_folder,
                               const std::string &name);

  // Removes the hidden files of the pyramid `full_name` in `in_folder` that
  // no live run holds: a run killed outright (SIGKILL, a power loss) leaves
  // its file behind. Only a regular file of exactly create()'s name that
  // begins as a TIFF file goes: never one by its name alone. One note for
  // each file removed, or that could not be.
  static std::vector<std::string>
  remove_left_files(const std::string &in_folder, const std::string &full_name);

  // Flushes what was written to disk and closes the descriptor written
  // through; the file stays locked.
  std::optional<std::string> close();

  // Gives the file the pyramid's name, replacing whatever had it, and
  // flushes the folder, so that after a power loss the name holds the
  // earlier file or the whole new one. An earlier file is swapped with it
  // and then removed, not renamed over: some file systems (ext4) flush the
  // new file before a rename that replaces another.
  std::optional<std::string> rename_to(const std::string &target);

  // Gives back the page cache's copy of the earlier file that `target`
  // names, which rename_to() swaps out and removes, before the new file is
  // written: the new file's pages then take memory the system has just had
  // back, which on a virtual machine is far faster to write into than
  // memory the guest has not touched for a while, and the removal has no
  // cached pages left to drop. Nothing where that file is not a regular
  // one, or has pages still to be written.
  static void drop_earlier_cache(const std::string &target);

  const FileCalls &calls() const { return calls_; }

private:
  std::optional<std::string> exchange_with(const std::string &target,
                                           bool &exchanged);
  std::optional<std::string> take(int fd, const std::string &path,
                                  bool &name_lost);
  std::optional<std::string> sync_folder(const std::string &target);

  FileCalls calls_;
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  // A second descriptor of the same open file, which holds its lock from
  // the close of the one written through until the rename.
  int lock_fd_ = -1;
  bool kept_ = false;
};

} // namespace direct
