// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// Keeps two runs out of one folder at the same time: the tools' work files
// have fixed names there, so two runs in one folder would write each other's
// files.
//
// The lock is an exclusive flock on the folder itself, opened read-only.
// That leaves no file of ours in the user's folder, and the kernel drops it
// however the process ends, SIGKILL and power loss included, so no stale
// lock ever has to be cleared by hand. A lock file would need removing, and
// removing it races with a run that has just opened it.

#include <string>

class FolderLock {
public:
  enum class Outcome {
    held,   // this run now holds the folder
    busy,   // another run holds it
    failed, // it cannot be locked; error() says why
  };

  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

  // Exclusive: no other run in the folder (the tools' work files have fixed
  // names). Shared: other shared holders are welcome, so images whose files
  // cannot collide are made at once, while a run of the tools is kept out.
  enum class Mode { exclusive, shared };

  // Tries once, without waiting; a lock held before is released first.
  Outcome try_take(const std::string &folder, Mode mode = Mode::exclusive);
  void release();

  bool held() const { return fd_ >= 0; }
  const std::string &error() const { return error_; }
  // The errno of the last failure.
  int error_code() const { return error_code_; }

private:
  int fd_ = -1;
  std::string error_;
  int error_code_ = 0;
};
