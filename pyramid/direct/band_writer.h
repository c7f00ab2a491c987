// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// Writing. One thread puts finished bands at their places in
// the file while the others read, tile and reduce.

#include "pyramid/direct/tile_pool.h"
#include "pyramid/tiff/tiff_layout.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace direct {

// Memory a run cannot have: what it was for and how much, for the message.
class OutOfMemory : public std::bad_alloc {
public:
  OutOfMemory(std::uint64_t bytes, const std::string &what_for);
  const char *what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

// Asked while memory is made ready; true ends the run.
using StopCheck = std::function<bool()>;

// The run was asked to stop while its memory was made ready.
class Stopped : public std::exception {
public:
  const char *what() const noexcept override {
    return "stopped before it was whole";
  }
};

// Zeroed memory for bands, in huge pages where the system gives them: a
// band is often megabytes, and touching it first a 4 KiB page at a time
// costs more than filling it.
class BandMemory {
public:
  // Throws OutOfMemory when the memory cannot be had, and Stopped when
  // `stopped` says so while it is zeroed (gigabytes take seconds).
  BandMemory(std::uint64_t size, const std::string &what_for,
             const StopCheck &stopped = nullptr);
  // The memory a band of `size` bytes takes, its pages whole: what the run
  // counts for it.
  static std::uint64_t held_bytes(std::uint64_t size);
  std::uint8_t *data() { return bytes_.get(); }
  const std::uint8_t *data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

private:
  struct Freer {
    void operator()(std::uint8_t *bytes) const;
  };
  std::unique_ptr<std::uint8_t[], Freer> bytes_;
  std::size_t size_;
};

// A band of one directory: one row of tiles of every plane, in file order.
struct Band {
  Band(std::uint64_t size, const std::string &what_for,
       const StopCheck &stopped = nullptr)
      : bytes(size, what_for, stopped) {}
  BandMemory bytes;
  int writes_pending = 0;
};

// How a file of compressed tiles is written: each band's tiles encoded in
// a pool of threads, then appended one after another from `first_at`; the
// tables of their places, laid out in the head, are filled in at the end.
struct TileEncoding {
  WorkPool *pool = nullptr; // the run's threads, which encode
  std::vector<TileEncoder> encoders;           // one per directory
  std::vector<tiff_layout::TilePlaces> places; // one per directory
  std::vector<std::uint64_t> tiles;            // each directory's count
  std::uint64_t first_at = 0;
  bool big = false; // BigTIFF: offsets past 4 GiB may be held
  // Where the tiles wait until the last is encoded, when the directories'
  // tiles are to follow one another in `order` (tiff_layout::data_order)
  // rather than as they come: every level's bands come in turns with
  // directory 0's to the end, and no directory's size is known before
  // then. A work file of the run's, written from `aside_at`; -1 for none.
  int aside_fd = -1;
  std::string aside_path;
  std::uint64_t aside_at = 0;
  std::vector<std::size_t> order;
};

// Starts the writeback of `bytes` bytes at `at` in the file `fd`.
using StartWriteback =
    std::function<void(int fd, std::uint64_t at, std::uint64_t bytes)>;

// Hands what was written to a StartWriteback a few megabytes at a time,
// each run of bytes that follow one another in one call: many calls of a
// tile each would cost more than they give.
class Writeback {
public:
  Writeback(int fd, StartWriteback start)
      : fd_(fd), start_(std::move(start)) {}
  void wrote(std::uint64_t at, std::uint64_t bytes);
  // Hands over what is left.
  void flush();

private:
  static constexpr std::uint64_t kPiece = std::uint64_t(4) << 20;
  int fd_;
  StartWriteback start_;
  std::uint64_t at_ = 0, bytes_ = 0;
};

// Writes pieces of bands at their offsets in the file, on a thread of its
// own; or, given a TileEncoding, encodes bands' tiles and places them. The
// first failed write is kept and every later one skipped. What it writes
// into the file goes to `writeback` as it is written.
class Writer {
public:
  Writer(int fd, std::string path,
         std::unique_ptr<TileEncoding> encoding = nullptr,
         StartWriteback writeback = nullptr);
  ~Writer() { finish(); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // While it lives, the writer's thread runs; it ends with the thread
  // joined, so what is declared before it outlives every write.
  class Running {
  public:
    // A thread that cannot be started fails the writer, with the cause.
    explicit Running(Writer &writer);
    ~Running() { writer_.finish(); }
    bool started() const;
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

  private:
    Writer &writer_;
  };

  // Queues `size` bytes at `data`, part of `band`, for `offset`.
  void write(std::uint64_t offset, const std::uint8_t *data, std::size_t size,
             Band &band);

  // Whether tiles are encoded (then bands go through write_tiles).
  bool encodes() const { return encoding_ != nullptr; }
  // Queues the tiles of `band`, each `raw` (uncompressed) with its number
  // in directory `directory`, to be encoded and placed in the order given.
  void write_tiles(Band &band, std::size_t directory,
                   std::vector<std::uint32_t> index,
                   std::vector<const std::uint8_t *> raw);
  // Queues tiles encoded already (a source's own), placed as write_tiles
  // places them; `band` is free once they are written.
  void write_encoded(Band &band, std::size_t directory,
                     std::vector<std::uint32_t> index,
                     std::vector<std::vector<std::uint8_t>> tiles);

  // Waits until the band's bytes are written; false when a write failed.
  bool wait_until_free(Band &band);

  // What the failed write said: the file, the bytes, the offset, the cause.
  std::string error();

  // Writes what is queued and ends the thread; false when a write failed.
  bool finish();
  // The file will not be whole (the run stopped or failed): finish leaves
  // the tiles waiting aside where they are and the tables unwritten.
  void give_up() { tables_written_ = true; }

private:
  struct Job {
    std::uint64_t offset;
    const std::uint8_t *data;
    std::size_t size;
    Band *band;
    std::shared_ptr<EncodedBand> tiles; // set for write_tiles
  };

  void loop();
  std::string do_job(const Job &job);
  std::string place_tiles(EncodedBand &tiles);
  std::string place_aside_tiles();
  std::string copy_aside(std::uint64_t from, std::uint64_t to,
                         std::uint64_t bytes);
  std::string write_tables();
  std::string write_all(std::uint64_t offset, const std::uint8_t *data,
                        std::size_t size) {
    std::string error = write_all(fd_, path_, offset, data, size);
    if (error.empty())
      writeback_.wrote(offset, size);
    return error;
  }
  std::string write_all(int fd, const std::string &path, std::uint64_t offset,
                        const std::uint8_t *data, std::size_t size);

  int fd_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
  std::unique_ptr<TileEncoding> encoding_;
  std::unique_ptr<TilePool> pool_;
  // Where each directory's tiles were placed (in the work file, while they
  // wait there), and their sizes; the end of the file so far, counting the
  // tiles waiting, and of the work file.
  std::vector<std::vector<std::uint64_t>> offsets_, counts_;
  std::uint64_t end_ = 0;
  std::uint64_t aside_end_ = 0;
  bool tables_written_ = false;
  Writeback writeback_;
  std::thread thread_;
};

// Gathers one directory's rows into bands of tiles and hands each full band
// to the writer; two bands, so one fills while the other is written.
class BandBuilder {
public:
  BandBuilder(const tiff_layout::Directory &d, Writer &writer,
              const std::string &what_for, const StopCheck &stopped = nullptr);

  std::uint16_t planes() const { return d_.planes; }
  // The rows of a band: the tiles' side.
  std::uint32_t side() const { return d_.side; }
  const tiff_layout::Directory &directory() const { return d_; }

  // Copies row `row` of the band (0..255) of one plane from a row of
  // `bytes` stored bytes; or of those its bytes [from, to) alone.
  void put_row(std::uint16_t plane, std::uint32_t row, const std::uint8_t *line,
               std::size_t bytes) {
    put_row(plane, row, line, 0, bytes);
  }
  void put_row(std::uint16_t plane, std::uint32_t row, const std::uint8_t *line,
               std::size_t from, std::size_t to);
  // Where pixel `x` of row `row` of the band filling is, in plane 0; the
  // pixels of a tile's row follow one another. `x` begins a byte.
  std::uint8_t *pixel(std::uint32_t row, std::uint32_t x);
  // Tile `column` of `plane` of the band filling.
  std::uint8_t *tile(std::uint16_t plane, std::uint32_t column);

  // The current band holds `rows` rows: it goes to the writer, the next is
  // made ready. False when a write has failed.
  bool submit(std::uint32_t rows);

private:
  static constexpr int kBands = 2; // one filling, one being written

  const tiff_layout::Directory &d_;
  Writer &writer_;
  Band bands_[kBands];
  int current_ = 0;
  std::uint32_t band_ = 0;
};

} // namespace direct
