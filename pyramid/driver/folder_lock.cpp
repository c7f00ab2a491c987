// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/folder_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FolderLock::Outcome FolderLock::try_take(const std::string &folder, Mode mode) {
  release();
  // O_CLOEXEC: a tool started by the run must not hold the lock on after
  // the run has ended.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_code_ = errno;
    error_ = std::strerror(errno);
    return Outcome::failed;
  }
  int result;
  do {
    result = flock(fd, (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (result < 0 && errno == EINTR);
  if (result == 0) {
    fd_ = fd;
    return Outcome::held;
  }
  error_code_ = errno;
  error_ = std::strerror(errno);
  close(fd);
  return errno == EWOULDBLOCK ? Outcome::busy : Outcome::failed;
}

void FolderLock::release() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}
