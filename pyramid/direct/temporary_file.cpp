// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/temporary_file.h"

#include "pyramid/tiff/file_kind.h"
#include "util/descriptor.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

namespace direct {

namespace {

using Failure = std::optional<std::string>;

std::string folder_or_here(const std::string &in_folder) {
  return in_folder.empty() ? "." : in_folder;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Not isalnum: the locale must not widen what a suffix may hold.
bool is_suffix_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// What stands between the pyramid's name and the random letters: ".NAME."
// and six letters alone is how rsync and others name their own files, and
// a user's backup (".conv_a.tif.backup") looks the same.
constexpr char marker[] = "queldor-";
constexpr std::size_t marker_bytes = sizeof marker - 1;
constexpr std::size_t suffix_bytes = 6;
static_assert(TemporaryFile::kAddedBytes == 2 + marker_bytes + suffix_bytes,
              "the dots, the marker and the letters");

// What create() writes first, before anything else can see the file: the
// header of a TIFF file that holds no image yet. The file then begins as a
// TIFF does from its first moment to its last, and a file that does not is
// no file of this engine's, whatever its name.
const char placeholder_header[TemporaryFile::kBegunBytes] = {'I', 'I', 42, 0,
                                                             0,   0,   0,  0};

// ".NAME.", the marker and six letters or digits, exactly as create() names
// a file.
bool is_hidden_name(const std::string &entry, const std::string &start) {
  const std::size_t marked = start.size() + marker_bytes;
  if (entry.size() != marked + suffix_bytes ||
      entry.compare(0, start.size(), start) ||
      entry.compare(start.size(), marker_bytes, marker))
    return false;
  for (std::size_t i = marked; i < entry.size(); ++i)
    if (!is_suffix_letter(entry[i]))
      return false;
  return true;
}

std::vector<std::string> names_starting(const std::string &folder,
                                        const std::string &start) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()),
                                                 ::closedir);
  if (!dir)
    return names;
  while (const dirent *entry = ::readdir(dir.get()))
    if (is_hidden_name(entry->d_name, start))
      names.push_back(entry->d_name);
  return names;
}

// Whether the open file begins as a TIFF file does, as every file create()
// made does.
bool begins_as_ours(int fd) {
  char head[4];
  return ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
         begins_as_tiff(std::string(head, sizeof head));
}

// Removes `path` when it is a regular file that no run holds locked, that
// begins as this engine's files do, and it still is when it goes; anything
// else is left as it is. Opened without following a link and without
// waiting on a FIFO.
std::optional<std::string> remove_if_left(const std::string &path) {
  const Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {};
  if (file.get() < 0 || ::fstat(file.get(), &held) != 0 ||
      !S_ISREG(held.st_mode))
    return std::nullopt;
  // Busy: a live run writes it. Failing otherwise (a file system without
  // flock), a live run cannot be told from a dead one, so it stays.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 ||
      !begins_as_ours(file.get()))
    return std::nullopt;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !same_file(held, named))
    return std::nullopt;
  const std::string what = "a hidden file of " +
                           std::to_string(held.st_size) +
                           " bytes left by a run that was killed before it "
                           "finished";
  if (::unlink(path.c_str()) != 0)
    return path + ": cannot be removed (" + std::strerror(errno) + "), " + what;
  return path + ": removed, " + what;
}

} // namespace

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0)
    ::close(fd_);
  // Removed while still locked, so no other run takes it for a left one.
  if (!path_.empty() && !kept_)
    ::unlink(path_.c_str());
  if (lock_fd_ >= 0)
    ::close(lock_fd_);
}

std::optional<std::string> TemporaryFile::create(const std::string &in_folder,
                                                 const std::string &full_name) {
  const std::string name = name_part(in_folder, full_name);
  std::random_device seed;
  std::mt19937_64 random(
      seed() ^ (std::uint64_t(::getpid()) << 32) ^
      std::uint64_t(reinterpret_cast<std::uintptr_t>(this)));
  const char *letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = marker;
    for (std::size_t i = 0; i < suffix_bytes; ++i)
      suffix += letters[random() % 62];
    const std::string path = in_folder + "." + name + "." + suffix;
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return "creating a temporary file " + path + ": " + std::strerror(errno);
    if (fd < 0)
      continue;
    bool name_lost = false;
    if (Failure f = take(fd, path, name_lost))
      return f;
    if (name_lost)
      continue;
    folder_ = in_folder;
    return std::nullopt;
  }
  return "creating a temporary file in " + in_folder +
         ": every name tried is taken";
}

// Locks the new file and begins it as a TIFF. Should another process have
// removed it in the moment before the lock (an older run's clearing went by
// the name alone), `name_lost` asks for another name.
std::optional<std::string> TemporaryFile::take(int fd, const std::string &path,
                                               bool &name_lost) {
  Descriptor file(fd);
  int locked;
  do
    locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  // A file system without flock: the file is made unlocked, and other runs
  // leave every such file alone, as they cannot lock it either.
  struct stat held {}, named {};
  if (locked == 0 && (::fstat(fd, &held) != 0 ||
                      ::lstat(path.c_str(), &named) != 0 ||
                      !same_file(held, named))) {
    name_lost = true;
    return std::nullopt;
  }
  errno = 0;
  const bool begun =
      ::pwrite(fd, placeholder_header, sizeof placeholder_header, 0) ==
      ssize_t(sizeof placeholder_header);
  const int lock_fd = begun ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (lock_fd < 0) {
    // A short write sets no errno: the file system is full.
    const int error = errno != 0 ? errno : ENOSPC;
    ::unlink(path.c_str());
    return "creating a temporary file " + path + ": " + std::strerror(error);
  }
  fd_ = file.release();
  lock_fd_ = lock_fd;
  path_ = path;
  return std::nullopt;
}

std::string TemporaryFile::name_part(const std::string &in_folder,
                                     const std::string &name) {
  const long limit = ::pathconf(folder_or_here(in_folder).c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? std::size_t(limit) : NAME_MAX;
  if (name.size() + kAddedBytes <= name_max)
    return name;
  std::size_t keep = name_max > kAddedBytes ? name_max - kAddedBytes : 0;
  while (keep > 0 && (std::uint8_t(name[keep]) & 0xC0) == 0x80)
    --keep;
  return name.substr(0, keep);
}

std::vector<std::string>
TemporaryFile::remove_left_files(const std::string &in_folder,
                                 const std::string &full_name) {
  const std::string start = "." + name_part(in_folder, full_name) + ".";
  std::vector<std::string> notes;
  for (const std::string &entry :
       names_starting(folder_or_here(in_folder), start))
    if (Failure note = remove_if_left(in_folder + entry))
      notes.push_back(*note);
  return notes;
}

std::optional<std::string> TemporaryFile::close() {
  const int fd = std::exchange(fd_, -1);
  // EINVAL: this file system has no flush to disk to give.
  if (calls_.fsync(fd) != 0 && errno != EINVAL) {
    const int error = errno;
    ::close(fd);
    return path_ + ": cannot flush it to disk: " + std::strerror(error);
  }
  if (::close(fd) != 0)
    return path_ + ": cannot close: " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> TemporaryFile::rename_to(const std::string &target) {
  bool exchanged = false;
  if (Failure f = exchange_with(target, exchanged))
    return f;
  if (!exchanged &&
      calls_.rename(path_.c_str(), target.c_str()) != 0)
    return "renaming " + path_ + " to " + target + ": " + std::strerror(errno);
  kept_ = true;
  return sync_folder(target);
}

// Where the target is a regular file, the names are swapped, and the
// earlier file, now of the hidden name, is removed: killed in between, the
// run leaves it to the next run's clearing, as it is unlocked and begins as
// a TIFF. `exchanged` is false where there was nothing to swap with or the
// file system cannot swap.
std::optional<std::string>
TemporaryFile::exchange_with(const std::string &target, bool &exchanged) {
  struct stat earlier {};
  if (::lstat(target.c_str(), &earlier) != 0 || !S_ISREG(earlier.st_mode))
    return std::nullopt;
  if (calls_.exchange(path_.c_str(), target.c_str()) != 0) {
    if (platform::cannot_exchange(errno))
      return std::nullopt;
    return "renaming " + path_ + " to " + target +
           " (its name swapped with the earlier file's): " +
           std::strerror(errno);
  }
  exchanged = true;
  kept_ = true;
  // Gone already: another run in the folder cleared it.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return target + ": the new pyramid has its name, but the earlier one, "
                    "now " +
           path_ + ", cannot be removed: " + std::strerror(errno);
  return std::nullopt;
}

void TemporaryFile::drop_earlier_cache(const std::string &target) {
  const Descriptor earlier(
      ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {};
  if (earlier.get() >= 0 && ::fstat(earlier.get(), &held) == 0 &&
      S_ISREG(held.st_mode))
    platform::drop_clean_cache(earlier.get());
}

// The rename is the folder's to keep; until the folder is on disk a power
// loss may bring the earlier file back, or no file at all.
std::optional<std::string>
TemporaryFile::sync_folder(const std::string &target) {
  const std::string folder = folder_or_here(folder_);
  const Descriptor dir(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || (calls_.fsync(dir.get()) != 0 && errno != EINVAL))
    return target + ": the new pyramid has its name, but its folder " +
           folder + " cannot be flushed to disk (" + std::strerror(errno) +
           "), so a power loss may yet undo the rename";
  return std::nullopt;
}

} // namespace direct
