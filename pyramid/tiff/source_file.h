// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// A source image opened once. A FIFO or a device is refused without
// waiting on it, and every libtiff handle on the image reads the file this
// one descriptor holds, whatever its name comes to name meanwhile.

#include "pyramid/tiff/libtiff_io.h"

#include <cstdint>
#include <memory>
#include <string>

class SourceFile : public std::enable_shared_from_this<SourceFile> {
  // Only open() makes one, always owned by a shared_ptr, which the handles
  // share.
  struct Key {
    explicit Key() = default;
  };

public:
  SourceFile(Key, std::string path, int fd)
      : path_(std::move(path)), fd_(fd) {}
  // Opens `path` for reading; none, with the reason in `error` ("not a
  // regular file", "cannot be read: CAUSE"), when it cannot be.
  static std::shared_ptr<const SourceFile> open(const std::string &path,
                                                std::string &error);
  ~SourceFile();
  SourceFile(const SourceFile &) = delete;
  SourceFile &operator=(const SourceFile &) = delete;

  const std::string &path() const { return path_; }
  // The file's size now; 0 when it cannot be told.
  std::uint64_t size() const;
  // Its first `bytes` bytes, or as many as it holds (none when it cannot
  // be read).
  std::string head(std::size_t bytes) const;
  // Its `bytes` bytes from `offset`, or as many as it holds there.
  std::string bytes_at(std::uint64_t offset, std::size_t bytes) const;

  // A libtiff handle of its own, with its own place in the file, as
  // open_for_reading gives one (never mapped); errors go to `messages`,
  // which must outlive it. It reads the directory the file stands for:
  // the first, or that of at_directory.
  TiffHandle tiff(LibtiffMessages &messages, const char *extra_mode = "",
                  tmsize_t max_allocation = max_libtiff_allocation) const;

  // The same file, each handle on it reading the directory at `offset`
  // (one of its pages) as if it were the first, and the chain on from it;
  // none, with the reason in `error`, when it cannot be had. Its head()
  // and bytes_at() read the file as it is.
  std::shared_ptr<const SourceFile> at_directory(std::uint64_t offset,
                                                 std::string &error) const;

private:
  std::string path_;
  int fd_;
  // What its handles read for the file's header: the file's own when empty,
  // else one whose first directory is another (at_directory).
  std::string header_;
};
