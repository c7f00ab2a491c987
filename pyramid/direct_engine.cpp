#include "pyramid/direct_engine.h"

#include "pyramid/batch.h"
#include "pyramid/halving.h"
#include "pyramid/libtiff_io.h"
#include "pyramid/platform.h"
#include "pyramid/tiff_limits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Failure = std::optional<std::string>;

constexpr std::uint32_t side = tile_side;

// ---------------------------------------------------------------------------
// Directory entries, gathered as typed values and laid out later.

enum FieldType : std::uint16_t {
  type_byte = 1,
  type_ascii = 2,
  type_short = 3,
  type_long = 4,
  type_rational = 5,
  type_undefined = 7,
  type_double = 12,
  type_long8 = 16,
};

std::size_t type_bytes(std::uint16_t type) {
  switch (type) {
  case type_short:
    return 2;
  case type_long:
    return 4;
  case type_rational:
  case type_double:
  case type_long8:
    return 8;
  default:
    return 1;
  }
}

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> data; // in the machine's byte order
};

// The closest fraction of 32-bit parts, by continued fractions.
std::pair<std::uint32_t, std::uint32_t> to_rational(double value) {
  if (!(value > 0))
    return {0, 1};
  if (value >= 4294967295.0)
    return {4294967295u, 1};
  std::uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = value;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(x);
    const std::uint64_t ai = std::uint64_t(a);
    const std::uint64_t p2 = ai * p1 + p0, q2 = ai * q1 + q0;
    if (p2 > 0xFFFFFFFFu || q2 > 0xFFFFFFFFu)
      break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    if (x - a < 1e-12 || std::fabs(double(p1) / double(q1) - value) <
                             1e-15 * value)
      break;
    x = 1 / (x - a);
  }
  return {std::uint32_t(p1), std::uint32_t(q1)};
}

class Entries {
public:
  template <typename T>
  void values(std::uint16_t tag, std::uint16_t type, const std::vector<T> &v) {
    Entry e{tag, type, v.size(), {}};
    e.data.resize(v.size() * sizeof(T));
    if (!v.empty())
      std::memcpy(e.data.data(), v.data(), e.data.size());
    add(std::move(e));
  }
  void shorts(std::uint16_t tag, const std::vector<std::uint16_t> &v) {
    values(tag, type_short, v);
  }
  void longs(std::uint16_t tag, const std::vector<std::uint32_t> &v) {
    values(tag, type_long, v);
  }
  void doubles(std::uint16_t tag, const std::vector<double> &v) {
    values(tag, type_double, v);
  }
  void rationals(std::uint16_t tag, const std::vector<double> &v) {
    std::vector<std::uint32_t> parts;
    for (double value : v) {
      const auto r = to_rational(value);
      parts.push_back(r.first);
      parts.push_back(r.second);
    }
    Entry e{tag, type_rational, v.size(), {}};
    e.data.resize(parts.size() * 4);
    std::memcpy(e.data.data(), parts.data(), e.data.size());
    add(std::move(e));
  }
  void ascii(std::uint16_t tag, const char *text, std::size_t length) {
    Entry e{tag, type_ascii, length + 1, {}};
    e.data.assign(text, text + length);
    e.data.push_back(0);
    add(std::move(e));
  }
  void ascii(std::uint16_t tag, const char *text) {
    ascii(tag, text, std::strlen(text));
  }
  void bytes(std::uint16_t tag, std::uint16_t type, const void *data,
             std::size_t size) {
    Entry e{tag, type, size, {}};
    const auto *at = static_cast<const std::uint8_t *>(data);
    e.data.assign(at, at + size);
    add(std::move(e));
  }

  // In ascending tag order, as a directory must hold them.
  std::vector<Entry> sorted() const {
    std::vector<Entry> out = list_;
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    return out;
  }

private:
  void add(Entry e) {
    list_.erase(std::remove_if(list_.begin(), list_.end(),
                               [&](const Entry &o) { return o.tag == e.tag; }),
                list_.end());
    list_.push_back(std::move(e));
  }
  std::vector<Entry> list_;
};

// ---------------------------------------------------------------------------
// The source's first directory, as the tools copy it.

struct SourceLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = 0, orientation = ORIENTATION_TOPLEFT;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  std::uint32_t tile_width = 0, tile_height = 0, rows_per_strip = 0;
  std::uint16_t extra_count = 0;
};

template <typename T> std::vector<T> repeated(T value, std::uint16_t count) {
  return std::vector<T>(count, value);
}

// The tags tiffcp carries from the source, with the values libtiff reads.
// The size, sample layout, compression, tiling and the subfile type are the
// pyramid's own and set by the caller.
void copy_source_tags(TIFF *in, const SourceLayout &src, Entries &out) {
  std::uint16_t u16 = 0, a16 = 0, b16 = 0;
  float f = 0;
  float *floats = nullptr;
  double d = 0;
  char *text = nullptr;
  const std::uint16_t spp = src.samples;

  const auto copy_short = [&](std::uint16_t tag) {
    if (TIFFGetField(in, tag, &u16))
      out.shorts(tag, {u16});
  };
  const auto copy_ascii = [&](std::uint16_t tag) {
    if (TIFFGetField(in, tag, &text) && text)
      out.ascii(tag, text);
  };
  const auto copy_rational = [&](std::uint16_t tag) {
    if (TIFFGetField(in, tag, &f))
      out.rationals(tag, {f});
  };
  const auto copy_rationals = [&](std::uint16_t tag, int count) {
    if (TIFFGetField(in, tag, &floats) && floats)
      out.rationals(tag, std::vector<double>(floats, floats + count));
  };
  const auto copy_pair = [&](std::uint16_t tag) {
    if (TIFFGetField(in, tag, &a16, &b16))
      out.shorts(tag, {a16, b16});
  };
  const auto copy_per_sample_double = [&](std::uint16_t tag) {
    if (TIFFGetField(in, tag, &d))
      out.doubles(tag, repeated(d, spp));
  };

  copy_short(TIFFTAG_THRESHHOLDING);
  copy_ascii(TIFFTAG_DOCUMENTNAME);
  copy_ascii(TIFFTAG_IMAGEDESCRIPTION);
  copy_ascii(TIFFTAG_MAKE);
  copy_ascii(TIFFTAG_MODEL);
  if (TIFFGetField(in, TIFFTAG_MINSAMPLEVALUE, &u16))
    out.shorts(TIFFTAG_MINSAMPLEVALUE, repeated(u16, spp));
  if (TIFFGetField(in, TIFFTAG_MAXSAMPLEVALUE, &u16))
    out.shorts(TIFFTAG_MAXSAMPLEVALUE, repeated(u16, spp));
  copy_rational(TIFFTAG_XRESOLUTION);
  copy_rational(TIFFTAG_YRESOLUTION);
  copy_ascii(TIFFTAG_PAGENAME);
  copy_rational(TIFFTAG_XPOSITION);
  copy_rational(TIFFTAG_YPOSITION);
  copy_short(TIFFTAG_RESOLUTIONUNIT);
  copy_ascii(TIFFTAG_SOFTWARE);
  copy_ascii(TIFFTAG_DATETIME);
  copy_ascii(TIFFTAG_ARTIST);
  copy_ascii(TIFFTAG_HOSTCOMPUTER);
  copy_rationals(TIFFTAG_WHITEPOINT, 2);
  copy_rationals(TIFFTAG_PRIMARYCHROMATICITIES, 6);
  copy_pair(TIFFTAG_HALFTONEHINTS);
  copy_short(TIFFTAG_INKSET);
  copy_pair(TIFFTAG_DOTRANGE);
  copy_ascii(TIFFTAG_TARGETPRINTER);
  if (TIFFGetField(in, TIFFTAG_SAMPLEFORMAT, &u16))
    out.shorts(TIFFTAG_SAMPLEFORMAT, repeated(u16, spp));
  copy_rationals(TIFFTAG_YCBCRCOEFFICIENTS, 3);
  copy_pair(TIFFTAG_YCBCRSUBSAMPLING);
  copy_short(TIFFTAG_YCBCRPOSITIONING);
  copy_rationals(TIFFTAG_REFERENCEBLACKWHITE, 6);
  {
    std::uint16_t count = 0;
    std::uint16_t *types = nullptr;
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &count, &types) && count)
      out.shorts(TIFFTAG_EXTRASAMPLES,
                 std::vector<std::uint16_t>(types, types + count));
  }
  copy_per_sample_double(TIFFTAG_SMINSAMPLEVALUE);
  copy_per_sample_double(TIFFTAG_SMAXSAMPLEVALUE);
  if (TIFFGetField(in, TIFFTAG_STONITS, &d))
    out.doubles(TIFFTAG_STONITS, {d});
  {
    std::uint32_t length = 0;
    void *profile = nullptr;
    if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &length, &profile) && profile)
      out.bytes(TIFFTAG_ICCPROFILE, type_undefined, profile, length);
  }
  {
    std::uint16_t inks = 0;
    if (TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &inks)) {
      out.shorts(TIFFTAG_NUMBEROFINKS, {inks});
      char *names = nullptr;
      if (TIFFGetField(in, TIFFTAG_INKNAMES, &names) && names) {
        std::size_t length = 0;
        for (std::uint16_t i = 0; i < inks; ++i)
          length += std::strlen(names + length) + 1;
        out.bytes(TIFFTAG_INKNAMES, type_ascii, names, length);
      }
    }
  }
  if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &a16, &b16))
    out.shorts(TIFFTAG_PAGENUMBER, {a16, b16});
  if (spp <= 4 && src.bits <= 16) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &red, &green, &blue) &&
        red) {
      const std::size_t n = std::size_t(1) << src.bits;
      std::vector<std::uint16_t> all(red, red + n);
      if (spp - src.extra_count > 1 && green && blue) {
        all.insert(all.end(), green, green + n);
        all.insert(all.end(), blue, blue + n);
      }
      out.shorts(TIFFTAG_TRANSFERFUNCTION, all);
    }
  }
  if (src.bits <= 16) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue) && red) {
      const std::size_t n = std::size_t(1) << src.bits;
      std::vector<std::uint16_t> all(red, red + n);
      all.insert(all.end(), green, green + n);
      all.insert(all.end(), blue, blue + n);
      out.shorts(TIFFTAG_COLORMAP, all);
    }
  }
}

// ---------------------------------------------------------------------------
// The file's layout: every directory's place and every tile's, known before
// any pixel is read.

struct Directory {
  std::uint32_t width = 0, height = 0;
  std::uint16_t planes = 1;         // 1, or the samples when planar separate
  std::uint32_t tile_row_bytes = 0; // one row of one tile of one plane
  std::uint32_t across = 0, down = 0;
  Entries entries;
  std::uint64_t data_offset = 0;

  std::uint64_t tile_bytes() const {
    return std::uint64_t(tile_row_bytes) * side;
  }
  std::uint64_t tiles() const { return std::uint64_t(across) * down * planes; }
  // Where band `band` (one row of tiles) of plane `plane` starts.
  std::uint64_t band_offset(std::uint32_t band, std::uint16_t plane) const {
    return data_offset +
           (std::uint64_t(plane) * down + band) * across * tile_bytes();
  }
  std::size_t band_bytes() const {
    return std::size_t(across) * tile_bytes() * planes;
  }
};

Directory directory_of(std::uint32_t width, std::uint32_t height,
                       std::uint16_t planes, std::uint64_t bits_per_pixel) {
  Directory d;
  d.width = width;
  d.height = height;
  d.planes = planes;
  d.tile_row_bytes = std::uint32_t((side * bits_per_pixel + 7) / 8);
  d.across = (width + side - 1) / side;
  d.down = (height + side - 1) / side;
  return d;
}

void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
void put64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v) {
  std::memcpy(&b[at], &v, 8);
}

std::uint64_t align(std::uint64_t at, std::uint64_t to) {
  return (at + to - 1) / to * to;
}

// Header and directories, with every tile's offset filled in; the pixel data
// follows them. Each directory's data_offset is set here.
class FileLayout {
public:
  FileLayout(std::vector<Directory> &directories, TiffFormat format)
      : big_(format == TiffFormat::big) {
    // First the size of each directory with its values, which does not
    // depend on where anything is.
    std::uint64_t at = big_ ? 16 : 8;
    std::vector<std::vector<Entry>> all;
    std::vector<std::uint64_t> ifd_at;
    for (Directory &d : directories) {
      all.push_back(with_tiles(d));
      at = align(at, 8);
      ifd_at.push_back(at);
      at += ifd_bytes(all.back());
    }
    std::uint64_t data = align(at, 4096);
    for (Directory &d : directories) {
      d.data_offset = data;
      data += d.tiles() * d.tile_bytes();
    }
    file_bytes_ = data;
    // Then everything, now that the tiles have their places.
    bytes_.assign(std::size_t(at), 0);
    const char *order = host_is_little_endian() ? "II" : "MM";
    std::memcpy(&bytes_[0], order, 2);
    if (big_) {
      put16(bytes_, 2, 43);
      put16(bytes_, 4, 8);
      put16(bytes_, 6, 0);
      put64(bytes_, 8, ifd_at[0]);
    } else {
      put16(bytes_, 2, 42);
      put32(bytes_, 4, std::uint32_t(ifd_at[0]));
    }
    for (std::size_t i = 0; i < directories.size(); ++i) {
      fill_offsets(all[i], directories[i]);
      const std::uint64_t next = i + 1 < directories.size() ? ifd_at[i + 1] : 0;
      write_ifd(all[i], ifd_at[i], next);
    }
  }

  const std::vector<std::uint8_t> &header_bytes() const { return bytes_; }
  std::uint64_t file_bytes() const { return file_bytes_; }

private:
  static bool host_is_little_endian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }

  std::vector<Entry> with_tiles(const Directory &d) const {
    Entries e = d.entries;
    e.longs(TIFFTAG_TILEWIDTH, {side});
    e.longs(TIFFTAG_TILELENGTH, {side});
    const std::size_t n = std::size_t(d.tiles());
    const std::uint16_t type = big_ ? type_long8 : type_long;
    Entry offsets{TIFFTAG_TILEOFFSETS, type, n, {}};
    offsets.data.resize(n * type_bytes(type));
    Entry counts{TIFFTAG_TILEBYTECOUNTS, type, n, {}};
    counts.data.resize(n * type_bytes(type));
    std::vector<Entry> list = e.sorted();
    list.push_back(std::move(offsets));
    list.push_back(std::move(counts));
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    return list;
  }

  std::size_t inline_bytes() const { return big_ ? 8 : 4; }

  std::uint64_t ifd_bytes(const std::vector<Entry> &list) const {
    std::uint64_t bytes = big_ ? 8 + 20 * list.size() + 8 : 2 + 12 * list.size() + 4;
    for (const Entry &e : list)
      if (e.data.size() > inline_bytes())
        bytes = align(bytes, 8) + e.data.size();
    return align(bytes, 8);
  }

  void fill_offsets(std::vector<Entry> &list, const Directory &d) const {
    for (Entry &e : list) {
      if (e.tag != TIFFTAG_TILEOFFSETS && e.tag != TIFFTAG_TILEBYTECOUNTS)
        continue;
      for (std::size_t i = 0; i < e.count; ++i) {
        const std::uint64_t value = e.tag == TIFFTAG_TILEOFFSETS
                                        ? d.data_offset + i * d.tile_bytes()
                                        : d.tile_bytes();
        if (big_)
          put64(e.data, i * 8, value);
        else
          put32(e.data, i * 4, std::uint32_t(value));
      }
    }
  }

  void write_ifd(const std::vector<Entry> &list, std::uint64_t at,
                 std::uint64_t next) {
    const std::size_t entry_bytes = big_ ? 20 : 12;
    std::size_t head = std::size_t(at);
    std::uint64_t extra = at + (big_ ? 8 + 20 * list.size() + 8
                                     : 2 + 12 * list.size() + 4);
    if (big_)
      put64(bytes_, head, list.size());
    else
      put16(bytes_, head, std::uint16_t(list.size()));
    head += big_ ? 8 : 2;
    for (const Entry &e : list) {
      put16(bytes_, head, e.tag);
      put16(bytes_, head + 2, e.type);
      if (big_)
        put64(bytes_, head + 4, e.count);
      else
        put32(bytes_, head + 4, std::uint32_t(e.count));
      const std::size_t value_at = head + (big_ ? 12 : 8);
      if (e.data.size() <= inline_bytes()) {
        if (!e.data.empty())
          std::memcpy(&bytes_[value_at], e.data.data(), e.data.size());
      } else {
        extra = align(extra, 8);
        std::memcpy(&bytes_[std::size_t(extra)], e.data.data(), e.data.size());
        if (big_)
          put64(bytes_, value_at, extra);
        else
          put32(bytes_, value_at, std::uint32_t(extra));
        extra += e.data.size();
      }
      head += entry_bytes;
    }
    if (big_)
      put64(bytes_, head, next);
    else
      put32(bytes_, head, std::uint32_t(next));
  }

  bool big_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t file_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Writing: one thread puts finished bands at their places while the other
// reads and reduces.

// A band of one directory: one row of tiles of every plane, in file order.
struct Band {
  std::vector<std::uint8_t> bytes;
  int writes_pending = 0;
};

class Writer {
public:
  Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Writer() { finish(); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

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

  bool failed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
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
                                      piece - written,
                                      off_t(offset + written));
        if (done < 0 && errno == EINTR)
          continue;
        if (done <= 0) {
          const int cause = done == 0 ? EIO : errno;
          return path_ + ": cannot write " + std::to_string(left - written) +
                 " bytes at offset " + std::to_string(offset + written) +
                 ": " + std::strerror(cause);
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

constexpr int kBands = 2;

// Gathers one directory's rows into bands of tiles and hands each full band
// to the writer; two bands, so one fills while the other is written.
class BandBuilder {
public:
  BandBuilder(const Directory &d, Writer &writer) : d_(d), writer_(writer) {
    for (Band &band : bands_)
      band.bytes.assign(d.band_bytes(), 0);
  }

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
      std::memcpy(at, line + from, std::min<std::size_t>(d_.tile_row_bytes,
                                                         bytes - from));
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
  Level(const Directory &d, Writer &writer, Level *next)
      : d_(d), bands_(d, writer), next_(next),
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
  SampleRows(TIFF *tif, LibtiffMessages &messages, const std::string &path,
             const SourceLayout &src, std::uint16_t planes)
      : tif_(tif), messages_(messages), path_(path), src_(src) {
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

  // Stored row y of plane p; nullptr when it cannot be read.
  const std::uint8_t *row(std::uint32_t y, std::uint16_t plane) {
    if (!src_.tiled) {
      const std::size_t before = messages_.count();
      if (TIFFReadScanline(tif_, line_.data(), y, plane) < 0 ||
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
    error_ = path_ + ": cannot read the row " + std::to_string(y) + ": " +
             messages_.since(before);
    return nullptr;
  }

  TIFF *tif_;
  LibtiffMessages &messages_;
  const std::string &path_;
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
// reducer makes of the working copy.
class RgbaRows {
public:
  RgbaRows(const std::string &path, const SourceLayout &src)
      : path_(path), messages_(path), src_(src) {}

  Failure open() {
    tif_ = open_for_reading(path_, messages_, "m");
    if (!tif_)
      return path_ + ": cannot open: " + messages_.since(0);
    char emsg[1024] = "";
    if (!TIFFRGBAImageOK(tif_.get(), emsg) ||
        !TIFFRGBAImageBegin(&image_, tif_.get(), 1, emsg))
      return path_ + ": cannot read it as RGBA: " + std::string(emsg);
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
        error_ = path_ + ": cannot read the rows from " +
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
  Failure create(const std::string &in_folder, const std::string &name) {
    std::random_device seed;
    std::mt19937_64 random(seed() ^ (std::uint64_t(::getpid()) << 32) ^
                           std::uint64_t(reinterpret_cast<std::uintptr_t>(this)));
    const char *letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string suffix;
      for (int i = 0; i < 6; ++i)
        suffix += letters[random() % 62];
      const std::string path = in_folder + "." + name + "." + suffix;
      const int fd = ::open(path.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

// ---------------------------------------------------------------------------
// One image.

Failure source_layout(TIFF *tif, const std::string &path, SourceLayout &src) {
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &src.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &src.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &src.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &src.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &src.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &src.orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &src.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &src.photometric))
    return path + ": cannot be read: it has no photometric interpretation";
  {
    std::uint16_t *types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &src.extra_count, &types);
  }
  src.tiled = TIFFIsTiled(tif);
  if (src.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &src.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &src.tile_height);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &src.rows_per_strip);
  }
  if (src.width == 0 || src.height == 0)
    return path + ": cannot be read: it has no pixels";
  if (src.compression == COMPRESSION_JPEG) {
    // As tiffcp does: libjpeg gives RGB of a YCbCr image.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else if (src.photometric == PHOTOMETRIC_YCBCR) {
    std::uint16_t h = 1, v = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    if (h != 1 || v != 1)
      return path + ": cannot copy its full-size image: its YCbCr samples "
                    "are subsampled (as tiffcp, the direct engine copies "
                    "only whole samples)";
  }
  return std::nullopt;
}

class DirectRun {
public:
  DirectRun(const ImageJob &job, int fd, const std::string &output,
            BatchObserver &observer, LevelOneRead read)
      : job_(job), fd_(fd), output_(output), observer_(observer),
        read_(read), messages_(job.source) {}

  EngineOutcome run() {
    EngineOutcome outcome;
    outcome.failure = make(outcome.notes);
    return outcome;
  }

private:
  Failure make(std::vector<std::string> &notes) {
    // "m": read, not mapped, so the source does not count as memory of ours.
    const TiffHandle tif = open_for_reading(job_.source, messages_, "m");
    if (!tif)
      return job_.source + ": cannot open: " + messages_.since(0);
    SourceLayout src;
    if (Failure f = source_layout(tif.get(), job_.source, src))
      return f;
    const int levels = levels_held({src.width, src.height}, job_.levels);
    if (levels < job_.levels)
      notes.push_back(fewer_levels_note(job_.source, levels, job_.levels));

    // Directory 0: the source's samples as stored.
    std::uint16_t photometric = src.photometric;
    if (src.compression == COMPRESSION_JPEG && src.samples == 3)
      photometric = PHOTOMETRIC_RGB;
    const bool separate =
        src.planar == PLANARCONFIG_SEPARATE && src.samples > 1;
    const std::uint16_t planes = separate ? src.samples : 1;
    std::vector<Directory> dirs;
    dirs.push_back(directory_of(src.width, src.height, planes,
                                std::uint64_t(src.bits) *
                                    (separate ? 1 : src.samples)));
    Entries &e0 = dirs[0].entries;
    copy_source_tags(tif.get(), src, e0);
    e0.longs(TIFFTAG_SUBFILETYPE, {0});
    e0.longs(TIFFTAG_IMAGEWIDTH, {src.width});
    e0.longs(TIFFTAG_IMAGELENGTH, {src.height});
    e0.shorts(TIFFTAG_BITSPERSAMPLE, repeated(src.bits, src.samples));
    e0.shorts(TIFFTAG_SAMPLESPERPIXEL, {src.samples});
    e0.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
    e0.shorts(TIFFTAG_PHOTOMETRIC, {photometric});
    e0.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
    e0.shorts(TIFFTAG_ORIENTATION, {src.orientation});
    e0.shorts(TIFFTAG_PLANARCONFIG, {separate ? std::uint16_t(PLANARCONFIG_SEPARATE)
                                              : std::uint16_t(PLANARCONFIG_CONTIG)});

    // The levels: 8-bit RGB, marked as reduced-resolution images.
    std::uint64_t bytes =
        tiled_tiff_bytes({src.width, src.height}, job_.info.bytes_per_pixel);
    for (int level = 1; level <= levels; ++level) {
      const ImageSize size = level_size({src.width, src.height}, level);
      dirs.push_back(directory_of(size.width, size.height, 1, 24));
      Entries &e = dirs.back().entries;
      e.longs(TIFFTAG_SUBFILETYPE, {FILETYPE_REDUCEDIMAGE});
      e.longs(TIFFTAG_IMAGEWIDTH, {size.width});
      e.longs(TIFFTAG_IMAGELENGTH, {size.height});
      e.shorts(TIFFTAG_BITSPERSAMPLE, {8, 8, 8});
      e.shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
      e.shorts(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_RGB});
      e.shorts(TIFFTAG_FILLORDER, {FILLORDER_MSB2LSB});
      e.shorts(TIFFTAG_ORIENTATION, {src.orientation});
      e.shorts(TIFFTAG_SAMPLESPERPIXEL, {3});
      e.shorts(TIFFTAG_PLANARCONFIG, {PLANARCONFIG_CONTIG});
      e.shorts(TIFFTAG_SAMPLEFORMAT, {1, 1, 1});
      bytes += tiled_tiff_bytes(size, 3);
    }
    const TiffFormat format = format_for(bytes);
    const FileLayout layout(dirs, format);
    if (format == TiffFormat::classic &&
        layout.file_bytes() > (std::uint64_t(1) << 32))
      return output_ + ": the file would pass 4 GiB, too large for classic "
                       "TIFF";

    Writer writer(fd_, output_);
    Band header{layout.header_bytes(), 0};
    writer.write(0, header.bytes.data(), header.bytes.size(), header);
    std::vector<std::unique_ptr<Level>> chain(dirs.size());
    for (std::size_t i = dirs.size() - 1; i >= 1; --i)
      chain[i] = std::make_unique<Level>(
          dirs[i], writer, i + 1 < dirs.size() ? chain[i + 1].get() : nullptr);
    Level *level1 = dirs.size() > 1 ? chain[1].get() : nullptr;
    BandBuilder full(dirs[0], writer);
    // Whatever happens, the writer is done with every band before the bands
    // go.
    struct Drain {
      Writer &writer;
      ~Drain() { writer.finish(); }
    } drain{writer};

    Failure failure = stream(tif.get(), src, full, writer, level1);
    if (!failure && level1 && !level1->finish())
      failure = writer.error();
    if (!writer.finish() && (!failure || failure->empty()))
      failure = writer.error();
    return failure;
  }

  // Reads the source once, top to bottom, a band of tile rows at a time;
  // each band goes to directory 0 and on down the levels.
  Failure stream(TIFF *tif, const SourceLayout &src, BandBuilder &full,
                 Writer &writer, Level *level1) {
    const std::uint16_t planes = full.planes();
    SampleRows samples(tif, messages_, job_.source, src, planes);
    const bool from_samples =
        read_ == LevelOneRead::automatic && src.bits == 8 &&
        src.extra_count == 0 &&
        ((src.samples == 3 && src.planar == PLANARCONFIG_CONTIG &&
          (src.photometric == PHOTOMETRIC_RGB ||
           src.compression == COMPRESSION_JPEG)) ||
         (src.samples == 1 && src.photometric == PHOTOMETRIC_MINISBLACK));
    const bool grey = src.samples == 1;
    std::unique_ptr<RgbaRows> rgba;
    if (level1 && !from_samples) {
      rgba = std::make_unique<RgbaRows>(job_.source, src);
      if (Failure f = rgba->open())
        return f;
    }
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
      if (job_.levels >= 1)
        observer_.progress(float(double(top + rows) / src.height));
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

EngineOutcome write_direct_pyramid(const ImageJob &job, const std::string &output,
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
  outcome = DirectRun(job, file.fd(), file.path(), observer,
                      LevelOneRead::automatic)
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
