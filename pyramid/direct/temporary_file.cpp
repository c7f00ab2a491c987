// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/temporary_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace direct {

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0)
    ::close(fd_);
  if (!path_.empty() && !kept_)
    ::unlink(path_.c_str());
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
    std::string suffix;
    for (int i = 0; i < 6; ++i)
      suffix += letters[random() % 62];
    const std::string path = in_folder + "." + name + "." + suffix;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = path;
      return std::nullopt;
    }
    if (errno != EEXIST)
      return "creating a temporary file " + path + ": " + std::strerror(errno);
  }
  return "creating a temporary file in " + in_folder +
         ": every name tried is taken";
}

std::string TemporaryFile::name_part(const std::string &in_folder,
                                     const std::string &name) {
  const long limit =
      ::pathconf(in_folder.empty() ? "." : in_folder.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? std::size_t(limit) : NAME_MAX;
  if (name.size() + kAddedBytes <= name_max)
    return name;
  std::size_t keep = name_max > kAddedBytes ? name_max - kAddedBytes : 0;
  while (keep > 0 && (std::uint8_t(name[keep]) & 0xC0) == 0x80)
    --keep;
  return name.substr(0, keep);
}

std::optional<std::string> TemporaryFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    return path_ + ": cannot close: " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> TemporaryFile::rename_to(const std::string &target) {
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return "renaming " + path_ + " to " + target + ": " + std::strerror(errno);
  kept_ = true;
  return std::nullopt;
}

} // namespace direct
