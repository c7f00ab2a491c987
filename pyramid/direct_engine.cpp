#include "pyramid/direct_engine.h"

#include "pyramid/batch.h"
#include "pyramid/halving.h"
#include "pyramid/libtiff_io.h"
#include "pyramid/source_tags.h"
#include "pyramid/tiff_layout.h"
#include "pyramid/tiff_limits.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Failure = std::optional<std::string>;

using tiff_layout::Directory;
using tiff_layout::Entries;
using tiff_layout::repeated;
using tiff_layout::side;

// ---------------------------------------------------------------------------
// Writing: one thread puts finished bands at their places while the other
// reads and reduces.

// Memory a run cannot have: what it was for and how much, for the message.
class OutOfMemory : public std::bad_alloc {
public:
  OutOfMemory(std::uint64_t bytes, const std::string &what_for)
      : message_("cannot allocate " + std::to_string(bytes) + " bytes for " +
                 what_for) {}
  const char *what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

struct Freer {
  void operator()(std::uint8_t *bytes) const { std::free(bytes); }
};

// Zeroed memory for bands, in huge pages where the system gives them: a
// band is megabytes, and touching it first a 4 KiB page at a time costs
// more than filling it.
class BandMemory {
public:
  BandMemory(std::uint64_t size, const std::string &what_for)
      : size_(std::size_t(size)) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (size > SIZE_MAX - huge)
      throw OutOfMemory(size, what_for);
    const std::size_t rounded =
        (std::max<std::size_t>(size_, 1) + huge - 1) / huge * huge;
    bytes_.reset(
        static_cast<std::uint8_t *>(std::aligned_alloc(huge, rounded)));
    if (!bytes_)
      throw OutOfMemory(size, what_for);
#if defined(MADV_HUGEPAGE)
    (void)::madvise(bytes_.get(), rounded, MADV_HUGEPAGE);
#endif
    std::memset(bytes_.get(), 0, size_);
  }
  std::uint8_t *data() { return bytes_.get(); }
  const std::uint8_t *data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

private:
  std::unique_ptr<std::uint8_t[], Freer> bytes_;
  std::size_t size_;
};

// A band of one directory: one row of tiles of every plane, in file order.
struct Band {
  Band(std::uint64_t size, const std::string &what_for)
      : bytes(size, what_for) {}
  BandMemory bytes;
  int writes_pending = 0;
};

class Writer {
public:
  Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Writer() { finish(); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // While it lives, the writer's thread runs; it ends with the thread
  // joined, so what is declared before it outlives every write.
  class Running {
  public:
    explicit Running(Writer &writer) : writer_(writer) {
      writer_.thread_ = std::thread([this] { writer_.loop(); });
    }
    ~Running() { writer_.finish(); }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

  private:
    Writer &writer_;
  };

  void write(std::uint64_t offset, const std::uint8_t *data, std::size_t size,
             Band &band) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++band.writes_pending;
    jobs_.push_back({offset, data, size, &band});
    changed_.notify_all();
  }

  // Waits until the band's bytes are written; false when a write failed.
  bool wait_until_free(Band &band) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return band.writes_pending == 0 || failed_; });
    return !failed_;
  }

  std::string error() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // Writes what is queued and ends the thread; false when a write failed.
  bool finish() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable())
      thread_.join();
    return !failed_;
  }

private:
  struct Job {
    std::uint64_t offset;
    const std::uint8_t *data;
    std::size_t size;
    Band *band;
  };

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty() || done_; });
      if (jobs_.empty())
        return;
      const Job job = jobs_.front();
      jobs_.pop_front();
      const bool skip = failed_;
      lock.unlock();
      std::string error;
      if (!skip)
        error = write_all(job);
      lock.lock();
      if (!error.empty() && !failed_) {
        failed_ = true;
        error_ = error;
      }
      --job.band->writes_pending;
      changed_.notify_all();
    }
  }

  // The kernel copies a write into the page cache far faster from memory
  // in the processor's cache than from main memory, and a band of tiles is
  // megabytes, long since out of the cache when it is whole. So each piece
  // is first copied into a small buffer (a fast copy of our own) and
  // written from there.
  std::string write_all(const Job &job) {
    const std::uint8_t *at = job.data;
    std::size_t left = job.size;
    std::uint64_t offset = job.offset;
    bounce_.resize(kBouncePiece);
    while (left > 0) {
      const std::size_t piece = std::min(left, kBouncePiece);
      std::memcpy(bounce_.data(), at, piece);
      std::size_t written = 0;
      while (written < piece) {
        const ssize_t done = ::pwrite(fd_, bounce_.data() + written,
                                      piece - written, off_t(offset + written));
        if (done < 0 && errno == EINTR)
          continue;
        if (done <= 0) {
          const int cause = done == 0 ? EIO : errno;
          return path_ + ": cannot write " + std::to_string(left - written) +
                 " bytes at offset " + std::to_string(offset + written) + ": " +
                 std::strerror(cause);
        }
        written += std::size_t(done);
      }
      at += piece;
      left -= piece;
      offset += piece;
    }
    return {};
  }

  static constexpr std::size_t kBouncePiece = 256 * 1024;
  std::vector<std::uint8_t> bounce_;
  int fd_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
  std::thread thread_;
};

constexpr int kBands = 2; // one filling, one being written

// Gathers one directory's rows into bands of tiles and hands each full band
// to the writer; two bands, so one fills while the other is written.
class BandBuilder {
public:
  BandBuilder(const Directory &d, Writer &writer, const std::string &what_for)
      : d_(d), writer_(writer), bands_{Band(d.band_bytes(), what_for),
                                       Band(d.band_bytes(), what_for)} {}

  std::uint16_t planes() const { return d_.planes; }

  // Copies row `row` of the band (0..255) of one plane from a row of
  // `bytes` stored bytes.
  void put_row(std::uint16_t plane, std::uint32_t row, const std::uint8_t *line,
               std::size_t bytes) {
    std::uint8_t *band = bands_[current_].bytes.data();
    const std::size_t tile = std::size_t(d_.tile_bytes());
    std::uint8_t *at = band + std::size_t(plane) * d_.across * tile +
                       std::size_t(row) * d_.tile_row_bytes;
    for (std::uint32_t t = 0; t < d_.across; ++t, at += tile) {
      const std::size_t from = std::size_t(t) * d_.tile_row_bytes;
      std::memcpy(at, line + from,
                  std::min<std::size_t>(d_.tile_row_bytes, bytes - from));
    }
  }

  // The current band holds `rows` rows: it goes to the writer, the next is
  // made ready. False when a write has failed.
  bool submit(std::uint32_t rows) {
    Band &band = bands_[current_];
    if (rows < side) {
      // The last band: below the image the tiles hold zeros, not the rows of
      // the band before.
      const std::size_t tile = std::size_t(d_.tile_bytes());
      for (std::size_t t = 0; t < std::size_t(d_.across) * d_.planes; ++t)
        std::memset(band.bytes.data() + t * tile + rows * d_.tile_row_bytes, 0,
                    tile - rows * d_.tile_row_bytes);
    }
    const std::size_t plane_bytes = std::size_t(d_.across) * d_.tile_bytes();
    for (std::uint16_t p = 0; p < d_.planes; ++p)
      writer_.write(d_.band_offset(band_, p),
                    band.bytes.data() + p * plane_bytes, plane_bytes, band);
    ++band_;
    current_ = (current_ + 1) % kBands;
    return writer_.wait_until_free(bands_[current_]);
  }

private:
  const Directory &d_;
  Writer &writer_;
  Band bands_[kBands];
  int current_ = 0;
  std::uint32_t band_ = 0;
};

// A reduced level: takes its rows one by one (8-bit RGB), tiles them, and
// makes the next level's rows from each pair.
class Level {
public:
  Level(const Directory &d, Writer &writer, Level *next,
        const std::string &what_for)
      : d_(d), bands_(d, writer, what_for), next_(next),
        upper_(std::size_t(d.width) * 3) {
    if (next_)
      halved_.resize(std::size_t(next_->d_.width) * 3);
  }

  bool add_row(const std::uint8_t *rgb) {
    bands_.put_row(0, row_, rgb, std::size_t(d_.width) * 3);
    if (next_) {
      if (!have_upper_) {
        std::memcpy(upper_.data(), rgb, upper_.size());
        have_upper_ = true;
      } else {
        halve_rgb_rows(upper_.data(), rgb, next_->d_.width, halved_.data());
        have_upper_ = false;
        if (!next_->add_row(halved_.data()))
          return false;
      }
    }
    if (++row_ < side)
      return true;
    row_ = 0;
    return bands_.submit(side);
  }

  // Sends the last, partial band of this level and of every level below.
  bool finish() {
    if (row_ > 0 && !bands_.submit(row_))
      return false;
    row_ = 0;
    return !next_ || next_->finish();
  }

private:
  const Directory &d_;
  BandBuilder bands_;
  Level *next_;
  std::vector<std::uint8_t> upper_, halved_;
  bool have_upper_ = false;
  std::uint32_t row_ = 0;
};

// ---------------------------------------------------------------------------
// Reading the source.

// The stored rows of every plane, in order, whether the source is in strips
// or tiles.
class SampleRows {
public:
  SampleRows(TIFF *tif, LibtiffMessages &messages, const SourceLayout &src,
             std::uint16_t planes)
      : tif_(tif), messages_(messages), src_(src) {
    row_bytes_ = std::size_t(TIFFScanlineSize64(tif));
    if (src.tiled) {
      tile_row_bytes_ = std::size_t(TIFFTileRowSize64(tif));
      tile_.resize(std::size_t(TIFFTileSize64(tif)));
      cache_.resize(planes);
      cached_.assign(planes, UINT32_MAX);
      for (auto &c : cache_)
        c.resize(row_bytes_ * src.tile_height);
    } else {
      line_.resize(row_bytes_);
    }
  }

  std::size_t row_bytes() const { return row_bytes_; }
  const std::string &error() const { return error_; }

  // The planes of a source in strips are read a band at a time, one after
  // the other; through one handle, each change of plane would decode its
  // strip again from the start up to the row. So each plane past the first
  // gets a handle of its own, which reads its strips in order.
  Failure open_planes(const std::string &path, std::uint16_t planes) {
    if (src_.tiled || planes < 2)
      return std::nullopt;
    for (std::uint16_t p = 1; p < planes; ++p) {
      const std::size_t before = messages_.count();
      TiffHandle handle = open_for_reading(path, messages_, "m");
      if (!handle)
        return "cannot be read: " + messages_.since(before);
      SourceLayout again;
      if (Failure f = read_source_layout(handle.get(), again))
        return f;
      plane_handles_.push_back(std::move(handle));
    }
    return std::nullopt;
  }

  // Stored row y of plane p; nullptr when it cannot be read.
  const std::uint8_t *row(std::uint32_t y, std::uint16_t plane) {
    if (!src_.tiled) {
      TIFF *tif = plane == 0 || plane_handles_.empty()
                      ? tif_
                      : plane_handles_[plane - 1].get();
      const std::size_t before = messages_.count();
      if (TIFFReadScanline(tif, line_.data(), y, plane) < 0 ||
          messages_.count() != before)
        return fail(y, before);
      return line_.data();
    }
    const std::uint32_t tile_row = y / src_.tile_height;
    if (cached_[plane] != tile_row && !load(tile_row, plane, y))
      return nullptr;
    return cache_[plane].data() +
           std::size_t(y - tile_row * src_.tile_height) * row_bytes_;
  }

private:
  bool load(std::uint32_t tile_row, std::uint16_t plane, std::uint32_t y) {
    const std::uint32_t top = tile_row * src_.tile_height;
    const std::uint32_t rows = std::min(src_.tile_height, src_.height - top);
    std::uint8_t *cache = cache_[plane].data();
    for (std::uint32_t x = 0, col = 0; x < src_.width;
         x += src_.tile_width, ++col) {
      const std::size_t before = messages_.count();
      if (TIFFReadTile(tif_, tile_.data(), x, top, 0, plane) < 0 ||
          messages_.count() != before) {
        fail(y, before);
        return false;
      }
      const std::size_t from = std::size_t(col) * tile_row_bytes_;
      const std::size_t bytes = std::min(tile_row_bytes_, row_bytes_ - from);
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(cache + r * row_bytes_ + from,
                    tile_.data() + r * tile_row_bytes_, bytes);
    }
    cached_[plane] = tile_row;
    return true;
  }

  const std::uint8_t *fail(std::uint32_t y, std::size_t before) {
    error_ = "reading the full-size image at row " + std::to_string(y) + ": " +
             messages_.since(before);
    return nullptr;
  }

  TIFF *tif_;
  std::vector<TiffHandle> plane_handles_; // planes 1 and on, in strips
  LibtiffMessages &messages_;
  const SourceLayout &src_;
  std::size_t row_bytes_ = 0, tile_row_bytes_ = 0;
  std::vector<std::uint8_t> line_, tile_;
  std::vector<std::vector<std::uint8_t>> cache_;
  std::vector<std::uint32_t> cached_;
  std::string error_;
};

struct RgbaImageCloser {
  void operator()(TIFFRGBAImage *img) const { TIFFRGBAImageEnd(img); }
};

// libtiff's RGBA read of the source, in the source's own orientation (row 0
// the first stored row), a few rows at a time: the same conversion the
// reducer makes of the working copy. Only for what RgbaConversion does not
// take (separate planes other than 8-bit RGB, LogLuv): it opens the source
// again and decodes whole strips.
class RgbaRows {
public:
  RgbaRows(const std::string &path, const SourceLayout &src)
      : path_(path), messages_(path), src_(src) {}

  Failure open() {
    tif_ = open_for_reading(path_, messages_, "m");
    if (!tif_)
      return "reading it for the levels: cannot open: " + messages_.since(0);
    char emsg[1024] = "";
    if (!TIFFRGBAImageOK(tif_.get(), emsg) ||
        !TIFFRGBAImageBegin(&image_, tif_.get(), 1, emsg))
      return "reading it for the levels: libtiff's RGBA read cannot take "
             "it: " +
             std::string(emsg);
    began_.reset(&image_);
    image_.req_orientation = src_.orientation;
    // Whole strips or tiles at a time where they are small enough, so no
    // piece of the file is decoded twice; an even count, so that the two
    // rows of a level row come in one piece.
    std::uint32_t natural = src_.tiled ? src_.tile_height : src_.rows_per_strip;
    natural = std::max<std::uint32_t>(2, std::min(natural, src_.height));
    if (natural % 2)
      natural *= 2;
    const std::uint64_t budget = std::uint64_t(64) << 20;
    const std::uint64_t row_bytes = std::uint64_t(src_.width) * 4;
    std::uint64_t rows = natural;
    if (rows * row_bytes > budget)
      rows = std::max<std::uint64_t>(2, budget / row_bytes / 2 * 2);
    chunk_ = std::uint32_t(rows);
    raster_.resize(std::size_t(chunk_) * src_.width);
    return std::nullopt;
  }

  // Row y, as raster words; nullptr when it cannot be read.
  const std::uint32_t *row(std::uint32_t y) {
    const std::uint32_t start = y / chunk_ * chunk_;
    if (start != loaded_) {
      const std::uint32_t rows = std::min(chunk_, src_.height - start);
      image_.row_offset = int(start);
      image_.col_offset = 0;
      const std::size_t before = messages_.count();
      if (!TIFFRGBAImageGet(&image_, raster_.data(), src_.width, rows) ||
          messages_.count() != before) {
        error_ = "reading it for the levels: cannot read the rows from " +
                 std::to_string(start) + " as RGBA: " + messages_.since(before);
        return nullptr;
      }
      loaded_ = start;
    }
    return raster_.data() + std::size_t(y - start) * src_.width;
  }
  const std::string &error() const { return error_; }

private:
  std::string path_;
  LibtiffMessages messages_;
  const SourceLayout &src_;
  TiffHandle tif_;
  TIFFRGBAImage image_{};
  std::unique_ptr<TIFFRGBAImage, RgbaImageCloser> began_;
  std::uint32_t chunk_ = 2;
  std::uint32_t loaded_ = UINT32_MAX;
  std::vector<std::uint32_t> raster_;
  std::string error_;
};

// libtiff's RGBA conversion of stored rows the engine has read already: the
// conversion TIFFRGBAImageGet makes (its put routine, with the tables
// TIFFRGBAImageBegin makes of the tags), without its read, which decodes a
// whole strip and each strip again from its start for every piece. For
// contiguous samples, whose pixel rows are whole in one stored row; the
// rows come in the source's own orientation, as RgbaRows gives them.
class RgbaConversion {
public:
  // Whether the conversion can take the samples directory 0 is read as:
  // for LogLuv, TIFFRGBAImageBegin would change how the source decodes.
  static bool fits(const SourceLayout &src) {
    if (src.planar == PLANARCONFIG_SEPARATE && src.samples > 1)
      return separate_rgb(src);
    return src.photometric != PHOTOMETRIC_LOGLUV &&
           src.photometric != PHOTOMETRIC_LOGL;
  }

  // Planar-separate RGB of 8 bits, whose planes are plainly red, green and
  // blue: the one separate layout the tools make, to compare against.
  static bool separate_rgb(const SourceLayout &src) {
    return src.planar == PLANARCONFIG_SEPARATE && src.samples == 3 &&
           src.bits == 8 && src.extra_count == 0 &&
           src.photometric == PHOTOMETRIC_RGB;
  }

  Failure begin(TIFF *tif, const SourceLayout &src) {
    char emsg[1024] = "";
    if (!TIFFRGBAImageOK(tif, emsg) ||
        !TIFFRGBAImageBegin(&image_, tif, 1, emsg))
      return "reading it for the levels: libtiff's RGBA read cannot take "
             "it: " +
             std::string(emsg);
    began_.reset(&image_);
    if (image_.isContig ? !image_.put.contig : !image_.put.separate)
      return std::string("reading it for the levels: libtiff's RGBA read "
                         "has no conversion of its samples");
    width_ = src.width;
    raster_.resize(std::size_t(2) * width_);
    return std::nullopt;
  }

  // Two stored rows, one after the other, as raster words: the upper row
  // first.
  const std::uint32_t *convert(std::uint8_t *two_rows) {
    image_.put.contig(&image_, raster_.data(), 0, 0, width_, 2, 0, 0, two_rows);
    return raster_.data();
  }
  // The same of separate red, green and blue rows, two of each.
  const std::uint32_t *convert(std::uint8_t *red, std::uint8_t *green,
                               std::uint8_t *blue) {
    image_.put.separate(&image_, raster_.data(), 0, 0, width_, 2, 0, 0, red,
                        green, blue, nullptr);
    return raster_.data();
  }

private:
  TIFFRGBAImage image_{};
  std::unique_ptr<TIFFRGBAImage, RgbaImageCloser> began_;
  std::uint32_t width_ = 0;
  std::vector<std::uint32_t> raster_;
};

// ---------------------------------------------------------------------------
// The temporary file the pyramid is written into.

class TemporaryFile {
public:
  ~TemporaryFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty() && !kept_)
      ::unlink(path_.c_str());
  }

  // A new file of a unique name beside `final_path`, hidden by a leading
  // dot; made with O_EXCL, so no other file is ever opened in its place.
  Failure create(const std::string &in_folder, const std::string &full_name) {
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
        return "creating a temporary file " + path + ": " +
               std::strerror(errno);
    }
    return "creating a temporary file in " + in_folder +
           ": every name tried is taken";
  }

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // The dot, a dot before the suffix and the suffix.
  static constexpr std::size_t kAddedBytes = 8;

  // As much of the pyramid's name as leaves room for what is added, so that
  // a name the tools can make is one this engine can make too; cut where a
  // UTF-8 character begins, so the name still reads as the pyramid's.
  static std::string name_part(const std::string &in_folder,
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

  Failure close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return path_ + ": cannot close: " + std::strerror(errno);
    return std::nullopt;
  }

  // Gives the file the pyramid's name, replacing whatever had it.
  Failure rename_to(const std::string &target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return "renaming " + path_ + " to " + target + ": " +
             std::strerror(errno);
    kept_ = true;
    return std::nullopt;
  }

private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Directory 0: the source's samples as stored, with the tags tiffcp
// carries, marked as the full-size image.
Directory full_size_directory(TIFF *tif, const SourceLayout &src) {
  // libjpeg has made RGB of a YCbCr image, as tiffcp has it.
  std::uint16_t photometric = src.photometric;
  if (src.compression == COMPRESSION_JPEG && src.samples == 3)
    photometric = PHOTOMETRIC_RGB;
  const bool separate = src.planar == PLANARCONFIG_SEPARATE && src.samples > 1;
  Directory d = tiff_layout::directory_of(
      src.width, src.height, separate ? src.samples : 1,
      std::uint64_t(src.bits) * (separate ? 1 : src.samples));
  Entries &e = d.entries;
  copy_source_tags(tif, src, e);
  e.longs(TIFFTAG_SUBFILETYPE, {0});
  e.longs(TIFFTAG_IMAGEWIDTH, {src.width});
  e.longs(TIFFTAG_IMAGELENGTH, {src.height});
  e.shorts(TIFFTAG_BITSPERSAMPLE, repeated(src.bits, src.samples));
  e.shorts(TIFFTAG_SAMPLESPERPIXEL, {src.samples});
  e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
  e.shorts(TIFFTAG_PHOTOMETRIC, {photometric});
  e.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
  e.shorts(TIFFTAG_ORIENTATION, {src.orientation});
  e.shorts(TIFFTAG_PLANARCONFIG,
           {separate ? std::uint16_t(PLANARCONFIG_SEPARATE)
                     : std::uint16_t(PLANARCONFIG_CONTIG)});
  return d;
}

// A level: 8-bit RGB in the full-size image's orientation, marked as a
// reduced-resolution image; the tags the tools' level images have.
Directory level_directory(ImageSize size, std::uint16_t orientation) {
  Directory d = tiff_layout::directory_of(size.width, size.height, 1, 24);
  Entries &e = d.entries;
  e.longs(TIFFTAG_SUBFILETYPE, {FILETYPE_REDUCEDIMAGE});
  e.longs(TIFFTAG_IMAGEWIDTH, {size.width});
  e.longs(TIFFTAG_IMAGELENGTH, {size.height});
  e.shorts(TIFFTAG_BITSPERSAMPLE, {8, 8, 8});
  e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
  e.shorts(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_RGB});
  e.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
  e.shorts(TIFFTAG_ORIENTATION, {orientation});
  e.shorts(TIFFTAG_SAMPLESPERPIXEL, {3});
  e.shorts(TIFFTAG_PLANARCONFIG, {PLANARCONFIG_CONTIG});
  e.shorts(TIFFTAG_SAMPLEFORMAT, {1, 1, 1});
  return d;
}

class DirectRun {
public:
  DirectRun(const ImageJob &job, int fd, const std::string &output,
            BatchObserver &observer, LevelOneRead read)
      : job_(job), fd_(fd), output_(output), observer_(observer), read_(read),
        messages_(job.source) {}

  EngineOutcome run() {
    EngineOutcome outcome;
    // The bands grow with the width, which a header may claim to be
    // anything; a thread may not be had.
    try {
      outcome.failure = make(outcome.notes);
    } catch (const OutOfMemory &e) {
      outcome.failure = std::string("making it: ") + e.what();
    } catch (const std::bad_alloc &) {
      outcome.failure = "making it: not enough memory";
    } catch (const std::exception &e) {
      outcome.failure = std::string("making it: ") + e.what();
    }
    return outcome;
  }

private:
  Failure make(std::vector<std::string> &notes) {
    // "m": read, not mapped, so the source does not count as memory of ours.
    const TiffHandle tif = open_for_reading(job_.source, messages_, "m");
    if (!tif)
      return "cannot be read: " + messages_.since(0);
    SourceLayout src;
    if (Failure f = read_source_layout(tif.get(), src))
      return f;
    const int levels = levels_held({src.width, src.height}, job_.levels);
    if (levels < job_.levels)
      notes.push_back(fewer_levels_note(job_.source, levels, job_.levels));

    std::vector<Directory> dirs{full_size_directory(tif.get(), src)};
    for (int level = 1; level <= levels; ++level)
      dirs.push_back(level_directory(level_size({src.width, src.height}, level),
                                     src.orientation));
    // The tools' estimate, so both make BigTIFF of the same images.
    const TiffFormat format = format_for(pyramid_tiff_bytes(
        {src.width, src.height}, job_.info.bytes_per_pixel, levels));
    const tiff_layout::LaidOutFile layout = tiff_layout::lay_out(dirs, format);
    if (!layout.problem.empty())
      return "making it: its header claims " + std::to_string(src.width) +
             " x " + std::to_string(src.height) + " pixels of " +
             std::to_string(src.samples) + " samples of " +
             std::to_string(src.bits) + " bits: " + layout.problem;
    // The estimate holds room for every tag, so this is a fault of ours.
    if (format == TiffFormat::classic &&
        layout.bytes > (std::uint64_t(1) << 32))
      return "making it: internal error: the file was laid out as classic "
             "TIFF, but takes " +
             std::to_string(layout.bytes) + " bytes, past 4 GiB";

    // Every piece of memory the writer reads is made before its thread
    // starts and goes only after the thread is joined.
    Writer writer(fd_, output_);
    Band header(layout.head.size(), "the file's header and directories");
    std::memcpy(header.bytes.data(), layout.head.data(), layout.head.size());
    std::vector<std::unique_ptr<Level>> chain(dirs.size());
    for (std::size_t i = dirs.size() - 1; i >= 1; --i)
      chain[i] = std::make_unique<Level>(
          dirs[i], writer, i + 1 < dirs.size() ? chain[i + 1].get() : nullptr,
          "a row of tiles of level " + std::to_string(i));
    Level *level1 = dirs.size() > 1 ? chain[1].get() : nullptr;
    BandBuilder full(dirs[0], writer, "a row of tiles of the full-size image");
    const Writer::Running running(writer);
    writer.write(0, header.bytes.data(), header.bytes.size(), header);

    Failure failure = stream(tif.get(), src, full, writer, level1);
    if (!failure && level1 && !level1->finish())
      failure = writer.error();
    if (!writer.finish() && !failure)
      failure = writer.error();
    return failure;
  }

  // Reads the source once, top to bottom, a band of tile rows at a time;
  // each band goes to directory 0 and on down the levels.
  Failure stream(TIFF *tif, const SourceLayout &src, BandBuilder &full,
                 Writer &writer, Level *level1) {
    const std::uint16_t planes = full.planes();
    SampleRows samples(tif, messages_, src, planes);
    if (Failure f = samples.open_planes(job_.source, planes))
      return f;
    const bool from_samples =
        read_ == LevelOneRead::automatic && src.bits == 8 &&
        src.extra_count == 0 &&
        ((src.samples == 3 && src.planar == PLANARCONFIG_CONTIG &&
          (src.photometric == PHOTOMETRIC_RGB ||
           src.compression == COMPRESSION_JPEG)) ||
         (src.samples == 1 && src.photometric == PHOTOMETRIC_MINISBLACK));
    const bool grey = src.samples == 1;
    std::unique_ptr<RgbaConversion> convert;
    std::unique_ptr<RgbaRows> rgba;
    if (level1 && !from_samples && RgbaConversion::fits(src)) {
      convert = std::make_unique<RgbaConversion>();
      if (Failure f = convert->begin(tif, src))
        return f;
    } else if (level1 && !from_samples) {
      rgba = std::make_unique<RgbaRows>(job_.source, src);
      if (Failure f = rgba->open())
        return f;
    }
    // Both rows of a pair, for the conversion, which takes them at once;
    // of separate planes, the band's rows of every plane.
    const bool separate = convert && planes > 1;
    std::vector<std::uint8_t> pair(
        convert
            ? (separate ? std::size_t(planes) * side : 2) * samples.row_bytes()
            : 0);
    // The rows, and a share for the check and the rename as with the tools,
    // so that the image is short of done until the driver says it is.
    const double work_rows =
        double(src.height) + std::max<std::uint32_t>(1, src.height / 100);
    const std::uint32_t half = src.width / 2;
    std::vector<std::uint8_t> upper(samples.row_bytes());
    std::vector<std::uint8_t> halved(std::size_t(half) * 3);

    for (std::uint32_t top = 0; top < src.height; top += side) {
      const std::uint32_t rows = std::min(side, src.height - top);
      for (std::uint16_t plane = 0; plane < planes; ++plane)
        for (std::uint32_t r = 0; r < rows; ++r) {
          const std::uint32_t y = top + r;
          const std::uint8_t *line = samples.row(y, plane);
          if (!line)
            return samples.error();
          full.put_row(plane, r, line, samples.row_bytes());
          if (separate) {
            std::memcpy(pair.data() + (std::size_t(plane) * side + r) *
                                          samples.row_bytes(),
                        line, samples.row_bytes());
            continue;
          }
          if (convert) {
            std::memcpy(pair.data() + (y % 2) * samples.row_bytes(), line,
                        samples.row_bytes());
            if (y % 2 == 0)
              continue;
            const std::uint32_t *words = convert->convert(pair.data());
            halve_rgba_rows(words, words + src.width, half, halved.data());
            if (!level1->add_row(halved.data()))
              return writer.error();
            continue;
          }
          if (!level1 || !from_samples)
            continue;
          if (y % 2 == 0) {
            std::memcpy(upper.data(), line, upper.size());
          } else {
            if (grey)
              halve_grey_rows(upper.data(), line, half, halved.data());
            else
              halve_rgb_rows(upper.data(), line, half, halved.data());
            if (!level1->add_row(halved.data()))
              return writer.error();
          }
        }
      if (separate)
        for (std::uint32_t r = 0; r + 1 < rows; r += 2) {
          const auto at = [&](std::uint16_t plane) {
            return pair.data() +
                   (std::size_t(plane) * side + r) * samples.row_bytes();
          };
          const std::uint32_t *words = convert->convert(at(0), at(1), at(2));
          halve_rgba_rows(words, words + src.width, half, halved.data());
          if (!level1->add_row(halved.data()))
            return writer.error();
        }
      if (rgba)
        for (std::uint32_t y = top; y + 1 < top + rows; y += 2) {
          const std::uint32_t *up = rgba->row(y);
          const std::uint32_t *down = up ? rgba->row(y + 1) : nullptr;
          if (!down)
            return rgba->error();
          halve_rgba_rows(up, down, half, halved.data());
          if (!level1->add_row(halved.data()))
            return writer.error();
        }
      if (!full.submit(rows))
        return writer.error();
      observer_.progress(float(double(top + rows) / work_rows));
      if (observer_.stop_requested())
        return std::string("stopped before it was whole");
    }
    return std::nullopt;
  }

  const ImageJob &job_;
  int fd_;
  const std::string &output_;
  BatchObserver &observer_;
  LevelOneRead read_;
  LibtiffMessages messages_;
};

} // namespace

EngineOutcome write_direct_pyramid(const ImageJob &job,
                                   const std::string &output,
                                   BatchObserver &observer, LevelOneRead read) {
  const int fd =
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return {output + ": cannot create: " + std::strerror(errno), {}};
  EngineOutcome outcome = DirectRun(job, fd, output, observer, read).run();
  if (::close(fd) != 0 && !outcome.failure)
    outcome.failure = output + ": cannot close: " + std::strerror(errno);
  return outcome;
}

EngineOutcome DirectEngine::make(const ImageJob &job, BatchObserver &observer) {
  TemporaryFile file;
  EngineOutcome outcome;
  outcome.failure =
      file.create(job.in_folder, job.pyramid.substr(job.in_folder.size()));
  if (outcome.failure)
    return outcome;
  outcome =
      DirectRun(job, file.fd(), file.path(), observer, LevelOneRead::automatic)
          .run();
  if (outcome.failure)
    return outcome;
  if (Failure f = file.close()) {
    outcome.failure = f;
    return outcome;
  }
  const int levels = levels_held(job.info.size, job.levels);
  if (auto problem = check_(file.path(), job.info.size, levels)) {
    outcome.failure = "checking the result: " + file.path() + " " + *problem;
    return outcome;
  }
  outcome.failure = file.rename_to(job.pyramid);
  return outcome;
}
