// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The hidden file a pyramid is written into, which takes the
// pyramid's name only when it is whole.

#include <cstddef>
#include <optional>
#include <string>

namespace direct {

class TemporaryFile {
public:
  TemporaryFile() = default;
  // Closes the file and, unless it was renamed, removes it.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  // A new file of a unique name in `in_folder` (which ends in the path
  // separator), hidden by a leading dot: ".NAME.XXXXXX" for the pyramid
  // named `full_name` there. Made with O_EXCL, so no other file is ever
  // opened in its place.
  std::optional<std::string> create(const std::string &in_folder,
                                    const std::string &full_name);

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // The dot, a dot before the suffix and the suffix.
  static constexpr std::size_t kAddedBytes = 8;

  // As much of the pyramid's name as leaves room for what is added, so that
  // a name the tools can make is one this engine can make too; cut where a
  // UTF-8 character begins, so the name still reads as the pyramid's.
  static std::string name_part(const std::string &in_folder,
                               const std::string &name);

  std::optional<std::string> close();

  // Gives the file the pyramid's name, replacing whatever had it.
  std::optional<std::string> rename_to(const std::string &target);

private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

} // namespace direct
