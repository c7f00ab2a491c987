// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/source_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One handle's place in the file; its reads are preads, so handles on one
// descriptor never move each other.
struct Cursor {
  std::shared_ptr<const SourceFile> file;
  int fd;
  std::uint64_t at = 0;
  // What the handle reads for the file's first bytes, when not the file's
  // own (SourceFile::at_directory).
  std::string header = {};
};

// Puts the header the cursor reads over what was read at `from`.
void put_header(const Cursor &c, std::uint64_t from, char *buffer,
                tmsize_t done) {
  for (std::uint64_t i = from; i < c.header.size() && i < from + done; ++i)
    buffer[i - from] = c.header[std::size_t(i)];
}

Cursor &cursor(thandle_t handle) { return *static_cast<Cursor *>(handle); }

tmsize_t read_at(thandle_t handle, void *buffer, tmsize_t size) {
  Cursor &c = cursor(handle);
  const std::uint64_t from = c.at;
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(c.fd, static_cast<char *>(buffer) + done,
                                std::size_t(size - done), off_t(c.at));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    done += got;
    c.at += std::uint64_t(got);
  }
  put_header(c, from, static_cast<char *>(buffer), done);
  return done;
}

tmsize_t refuse_write(thandle_t, void *, tmsize_t) {
  errno = EBADF;
  return -1;
}

toff_t size_of(thandle_t handle) {
  struct stat status {};
  return ::fstat(cursor(handle).fd, &status) == 0 ? toff_t(status.st_size) : 0;
}

toff_t seek_to(thandle_t handle, toff_t offset, int whence) {
  Cursor &c = cursor(handle);
  switch (whence) {
  case SEEK_SET:
    c.at = offset;
    break;
  case SEEK_CUR:
    c.at += offset;
    break;
  case SEEK_END:
    c.at = size_of(handle) + offset;
    break;
  default:
    return toff_t(-1);
  }
  return c.at;
}

int close_cursor(thandle_t handle) {
  // Taken back from libtiff, which held it since the open.
  std::unique_ptr<Cursor> gone(static_cast<Cursor *>(handle));
  return 0;
}

int no_map(thandle_t, void **, toff_t *) { return 0; }
void no_unmap(thandle_t, void *, toff_t) {}

} // namespace

std::shared_ptr<const SourceFile> SourceFile::open(const std::string &path,
                                                   std::string &error) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return nullptr;
  }
  auto file = std::make_shared<const SourceFile>(Key(), path, fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return nullptr;
  }
  return file;
}

SourceFile::~SourceFile() { ::close(fd_); }

std::string SourceFile::head(std::size_t bytes) const {
  return bytes_at(0, bytes);
}

std::string SourceFile::bytes_at(std::uint64_t offset,
                                 std::size_t bytes) const {
  std::string text(bytes, '\0');
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got =
        ::pread(fd_, &text[done], bytes - done, off_t(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    done += std::size_t(got);
  }
  text.resize(done);
  return text;
}

std::uint64_t SourceFile::size() const {
  struct stat status {};
  return ::fstat(fd_, &status) == 0 ? std::uint64_t(status.st_size) : 0;
}

TiffHandle SourceFile::tiff(LibtiffMessages &messages, const char *extra_mode,
                            tmsize_t max_allocation) const {
  const OpenOptions options = reading_options(messages, max_allocation);
  if (!options)
    return nullptr;
  auto place =
      std::make_unique<Cursor>(Cursor{shared_from_this(), fd_, 0, header_});
  const std::string mode = std::string("r") + extra_mode;
  TIFF *tif = TIFFClientOpenExt(path_.c_str(), mode.c_str(), place.get(),
                                read_at, refuse_write, seek_to, close_cursor,
                                size_of, no_map, no_unmap, options.get());
  // An open handle closes its cursor when it is closed; a failed open
  // leaves it to us, as TIFFOpen leaves the descriptor.
  if (tif)
    place.release();
  return TiffHandle(tif);
}

std::shared_ptr<const SourceFile>
SourceFile::at_directory(std::uint64_t offset, std::string &error) const {
  // A header that points at the directory, rather than libtiff's
  // TIFFSetSubDirectory, which counts every directory of the chain each
  // time: a source of thousands of pages would take their square.
  std::string header = head(16);
  const bool big = header.size() == 16 && header[2] + header[3] == 43;
  if (header.size() < 8 || (header[0] != 'I' && header[0] != 'M')) {
    error = "cannot be read: its header is gone";
    return nullptr;
  }
  const bool little = header[0] == 'I';
  const int bytes = big ? 8 : 4;
  for (int k = 0; k < bytes; ++k)
    header[std::size_t((big ? 8 : 4) + (little ? k : bytes - 1 - k))] =
        char((offset >> (8 * k)) & 0xFF);
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return nullptr;
  }
  auto file = std::make_shared<SourceFile>(Key(), path_, fd);
  file->header_ = std::move(header);
  return file;
}
