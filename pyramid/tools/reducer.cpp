// pyramid/tools/: the traced engine: libtiff's tools, one command after
// another, with the level reducer between them.

#include "pyramid/tools/reducer.h"

#include "pyramid/halving.h"
#include "pyramid/tiff/libtiff_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kStripRows = 2;

// Level bytes are gathered and written in pieces of this size: large enough
// that the system calls cost nothing next to decoding, small enough that
// memory stays a matter of the width alone.
constexpr std::size_t kWriteChunkBytes = 256 * 1024;

// No single allocation of libtiff's may exceed this: room for the 2-row strip
// of the widest accepted image at 16 bits per sample with alpha, while a
// damaged header cannot make libtiff ask for gigabytes.
constexpr tmsize_t kMaxLibtiffAllocation = tmsize_t(512) << 20;

constexpr std::uint64_t kMaxStripBufferBytes =
    std::uint64_t(kMaxReducibleWidth) * kStripRows * sizeof(std::uint32_t);
static_assert(kMaxStripBufferBytes <=
                  std::uint64_t(std::numeric_limits<tmsize_t>::max()),
              "the strip buffer of the widest image must fit in a tmsize_t");
static_assert(kMaxStripBufferBytes <=
                  std::uint64_t(std::numeric_limits<std::size_t>::max()),
              "the strip buffer of the widest image must fit in a size_t");

ReduceResult failure(std::string error) {
  ReduceResult result;
  result.error = std::move(error);
  return result;
}

struct TiffMemoryFreer {
  void operator()(std::uint32_t *words) const { _TIFFfree(words); }
};
using StripBuffer = std::unique_ptr<std::uint32_t[], TiffMemoryFreer>;

// "c": without it libtiff re-cuts a lone uncompressed strip into strips of
// its own choosing, and a 2-row image wider than about 2700 pixels would
// come back as strips of 1 row.
TiffHandle open_working_copy(const std::string &path,
                             LibtiffMessages &messages) {
  return open_for_reading(path, messages, "c", kMaxLibtiffAllocation);
}

// Empty when the strips can be read into a buffer of 2 rows; otherwise why
// they cannot.
std::string layout_problem(TIFF *tif, ImageSize size) {
  if (size.width > kMaxReducibleWidth)
    return "width " + std::to_string(size.width) + " is beyond the " +
           std::to_string(kMaxReducibleWidth) + " pixels the reducer takes";
  // The RGBA reader would take tiles too, but only strips of 2 rows are
  // read one level row at a time.
  if (TIFFIsTiled(tif))
    return "it is tiled, not in strips of " + std::to_string(kStripRows) +
           " rows";
  // Below 2 rows no strip is read at all.
  if (size.height < kStripRows)
    return {};
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // A strip claiming more rows than the image has holds only the image's.
  const std::uint32_t rows = std::min(rows_per_strip, size.height);
  if (rows != kStripRows)
    return "rows per strip is " + std::to_string(rows) + ", not " +
           std::to_string(kStripRows);
  return {};
}

// The raw level file, written in large pieces through a descriptor so that
// every write and the close can be checked.
//
// The new level overwrites the old one from the start and the file is cut to
// the new length at the end, rather than cut to zero length when opened:
// truncating a file that has just been written is costly (on ext4 about
// 30 ms for a 48 MB level, more than the reduction itself), overwriting its
// pages is not. Either way the file holds nothing but the new level.
class LevelFile {
public:
  explicit LevelFile(std::string path) : path_(std::move(path)) {}
  ~LevelFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  LevelFile(const LevelFile &) = delete;
  LevelFile &operator=(const LevelFile &) = delete;

  const std::string &error() const { return error_; }

  // Opens the file for writing from its start, creating it when missing.
  bool create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0)
      return fail("cannot create");
    struct stat status;
    // Only a regular file can be cut; a device or a pipe has no length.
    regular_ = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    pending_.resize(kWriteChunkBytes);
    return true;
  }

  // Room for the next `size` bytes of the file, or nullptr when the bytes
  // before them could not be written.
  std::uint8_t *next_bytes(std::size_t size) {
    if (pending_.size() - used_ < size) {
      if (!flush())
        return nullptr;
      if (pending_.size() < size)
        pending_.resize(size);
    }
    std::uint8_t *at = pending_.data() + used_;
    used_ += size;
    return at;
  }

  // Writes what is pending, drops whatever the file held beyond it, and
  // closes it.
  bool close() {
    bool ok = flush();
    if (ok && regular_ && ::ftruncate(fd_, off_t(written_)) != 0)
      ok = fail("cannot cut to length");
    if (::close(std::exchange(fd_, -1)) != 0 && ok)
      ok = fail("cannot close");
    return ok;
  }

  // Leaves the file empty, so that a partial level, or the level before,
  // is never taken for the one that failed.
  void discard() {
    used_ = 0;
    if (!regular_)
      return;
    if (fd_ >= 0)
      (void)::ftruncate(fd_, 0);
    else
      (void)::truncate(path_.c_str(), 0);
  }

private:
  bool flush() {
    const std::uint8_t *at = pending_.data();
    std::size_t left = used_;
    while (left > 0) {
      const ssize_t done = ::write(fd_, at, left);
      if (done < 0 && errno == EINTR)
        continue;
      if (done <= 0) {
        if (done == 0)
          errno = EIO;
        return fail("cannot write");
      }
      at += done;
      left -= std::size_t(done);
      written_ += std::uint64_t(done);
    }
    used_ = 0;
    return true;
  }

  bool fail(const char *step) {
    error_ = path_ + ": " + step + ": " + std::strerror(errno);
    return false;
  }

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  std::vector<std::uint8_t> pending_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::string error_;
};

// One level row from one strip. The strip is read in the file's own
// orientation, so the raster holds its rows and columns as stored: its first
// row is the strip's first stored row.
void reduce_strip(const std::uint32_t *raster, std::uint32_t width,
                  std::uint8_t *rgb) {
  const std::uint32_t *upper = raster;
  const std::uint32_t *lower = raster + width;
  halve_rgba_rows(upper, lower, width / 2, rgb);
}

// Reads 2-row strips as RGBA rasters with their rows and columns as stored.
// TIFFReadRGBAStrip turns each strip towards a display orientation of its
// own, with its first row at the bottom, and for Orientation tags that put
// column 0 on the right (2, 3, 6, 7) mirrors every row: levels made from
// that no longer match the full-size image, which is copied as stored.
// Asking for the file's own orientation leaves the raster as stored. One
// reader serves every strip, as TIFFReadRGBAStrip's setting up is per call.
class StoredOrderReader {
public:
  StoredOrderReader(TIFF *tif, LibtiffMessages &messages) {
    char reason[1024] = "";
    const std::size_t before = messages.count();
    if (!TIFFRGBAImageOK(tif, reason) ||
        !TIFFRGBAImageBegin(&image_, tif, 1, reason)) {
      problem_ = reason[0] ? reason : messages.since(before);
      return;
    }
    began_ = true;
    image_.req_orientation = image_.orientation;
  }
  ~StoredOrderReader() {
    if (began_)
      TIFFRGBAImageEnd(&image_);
  }
  StoredOrderReader(const StoredOrderReader &) = delete;
  StoredOrderReader &operator=(const StoredOrderReader &) = delete;

  bool ready() const { return began_; }
  const std::string &problem() const { return problem_; }

  // The strip whose first row is `row`, into a raster of `width` x 2.
  bool read_strip(std::uint32_t row, std::uint32_t width,
                  std::uint32_t *raster) {
    image_.row_offset = int(row);
    image_.col_offset = 0;
    return TIFFRGBAImageGet(&image_, raster, width, kStripRows) != 0;
  }

private:
  TIFFRGBAImage image_{};
  bool began_ = false;
  std::string problem_;
};

ReduceResult reduce_into(const std::string &path, LevelFile &level) {
  LibtiffMessages messages(path);
  const TiffHandle tif = open_working_copy(path, messages);
  if (!tif)
    return failure(path + ": cannot open: " + messages.since(0));

  ImageSize size;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &size.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &size.height))
    return failure(path + ": cannot reduce: no image width or length");
  const std::string problem = layout_problem(tif.get(), size);
  if (!problem.empty())
    return failure(path + ": cannot reduce: " + problem);

  // At least one word, so that a zero width still gets a buffer.
  const std::size_t buffer_bytes =
      std::size_t(std::max(size.width, std::uint32_t(1))) * kStripRows *
      sizeof(std::uint32_t);
  const StripBuffer raster(
      static_cast<std::uint32_t *>(_TIFFmalloc(tmsize_t(buffer_bytes))));
  if (!raster)
    return failure(path + ": cannot allocate a strip buffer of " +
                   std::to_string(buffer_bytes) + " bytes");

  // An image of one row has no level row to read, whatever it holds.
  StoredOrderReader reader(tif.get(), messages);
  if (size.height >= kStripRows && !reader.ready())
    return failure(path + ": cannot read: " + reader.problem());
  const std::size_t row_bytes = std::size_t(size.width / 2) * 3;
  for (std::uint32_t row = 0; row + 1 < size.height; row += kStripRows) {
    const std::size_t before = messages.count();
    // Stop at the first damaged piece: a strip with holes is no level.
    if (!reader.read_strip(row, size.width, raster.get()) ||
        messages.count() != before)
      return failure(path + ": cannot read the strip at row " +
                     std::to_string(row) + ": " + messages.since(before));
    if (row_bytes == 0)
      continue;
    std::uint8_t *rgb = level.next_bytes(row_bytes);
    if (!rgb)
      return failure(level.error());
    reduce_strip(raster.get(), size.width, rgb);
  }

  ReduceResult result;
  result.ok = true;
  result.source = size;
  return result;
}

} // namespace

ReduceResult reduce_level(const std::string &working_copy,
                          const std::string &raw_level_file) {
  // The raw level file is opened first, so that whatever fails after it the
  // file can be emptied: a failed call never leaves an earlier level behind
  // for the wrap step.
  LevelFile level(raw_level_file);
  if (!level.create())
    return failure(level.error());
  ReduceResult result = reduce_into(working_copy, level);
  if (result.ok && !level.close())
    result = failure(level.error());
  if (!result.ok)
    level.discard();
  return result;
}
