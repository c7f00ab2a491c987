// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// Directory 0's stored rows decoded ahead of their use on the run's
// threads, whole strips or tiles at a time. Each thread reads through a
// libtiff handle of its own (a handle is never shared between threads),
// and the rows are handed on in order, so what is made of them is the same
// whatever the thread count.

#include "pyramid/direct/band_writer.h"
#include "pyramid/direct/sample_rows.h"
#include "pyramid/direct/work_pool.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/source_file.h"
#include "pyramid/tiff/source_tags.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace direct {

// How the source's rows fall into the pieces libtiff decodes whole: a
// block is the rows of one strip, or of one row of tiles, of every plane.
struct DecodeBlocks {
  DecodeBlocks(TIFF *tif, const SourceFile &file, const SourceLayout &src,
               std::uint16_t planes, std::uint32_t side);

  // Whether decoding ahead suits the source: more than one piece, each
  // small enough for several to be held at once. A source in one strip is
  // read a row at a time, on one thread, and one read through libtiff's
  // RGBA read (rgba_read) as that read gives it.
  bool suit() const;
  // The most the blocks in flight and each thread's handle hold at once.
  std::uint64_t memory_bytes(int threads) const;
  // Past this many threads, more find nothing to decode.
  std::uint64_t useful_threads() const;

  const SourceLayout &src;
  std::uint16_t planes;
  std::size_t row_bytes;    // of one stored row of one plane
  std::uint32_t rows;       // of a block, the last perhaps fewer
  std::uint32_t count;      // blocks of the image
  std::uint32_t in_flight;  // blocks held: two bands' worth and one more
  std::uint64_t block_bytes;
  std::uint64_t pieces;     // strips or tiles of the file
  std::uint64_t raw_bytes;  // the largest piece as stored
  std::uint64_t tile_bytes; // one decoded tile; 0 in strips
  // What libjpeg holds to decode one piece, counted from the first (see
  // jpeg_whole_piece_bytes); a piece that would take more is not decoded.
  std::uint64_t whole_piece;
  // What each handle on the source holds of its tags' values.
  std::uint64_t tag_bytes;
};

// A libtiff handle on the source of one of the run's threads (a handle is
// never shared between threads), what it says, and a tile decoded.
struct SourceHandle {
  explicit SourceHandle(const std::string &path) : messages(path) {}
  LibtiffMessages messages;
  TiffHandle tif;
  std::vector<std::uint8_t> tile;
};

// A handle for each of `count` threads, each of which must show the layout
// `src` did, with room for a decoded tile of `tile_bytes`.
std::optional<std::string>
open_source_handles(const SourceFile &file, const SourceLayout &src,
                    int count, std::uint64_t tile_bytes,
                    std::vector<std::unique_ptr<SourceHandle>> &handles);

// Decodes the source's tile of `plane` at column `x` of the tile row from
// `top` (its `rows` rows in the image) into `to`, through `h`; a JPEG that
// would take more than `whole_piece` to decode is refused. Says why not.
std::optional<std::string> decode_tile(const SourceFile &file, SourceHandle &h,
                                       std::uint64_t whole_piece,
                                       std::uint32_t x, std::uint32_t top,
                                       std::uint32_t rows, std::uint16_t plane,
                                       std::uint8_t *to);

class DecodedRows : public StoredRows {
public:
  DecodedRows(const SourceFile &file, const DecodeBlocks &blocks,
              WorkPool &pool);
  // Waits for the decoding queued to end: its tasks write into the blocks.
  ~DecodedRows() override;
  DecodedRows(const DecodedRows &) = delete;
  DecodedRows &operator=(const DecodedRows &) = delete;

  // Opens a handle for each thread of the pool, each of which must show
  // the layout the first did, and starts decoding from the top.
  std::optional<std::string> open();

  std::size_t row_bytes() const override { return blocks_.row_bytes; }
  void begin_band(std::uint32_t top) override;
  const std::uint8_t *row(std::uint32_t y, std::uint16_t plane) override;
  bool rows_held() const override { return true; }
  const std::string &error() const override { return error_; }

private:
  using Thread = SourceHandle;
  struct Slot {
    std::uint8_t *bytes = nullptr; // in memory_

    std::uint32_t block = UINT32_MAX;
    int left = 0;             // its tasks not yet ended (guarded)
    std::size_t failed = SIZE_MAX; // the first task that failed, and why
    std::string error;
  };

  void queue(std::uint32_t block);
  int tasks_per_block() const;
  std::optional<std::string> decode(Slot &slot, std::uint32_t block,
                                    int task, int worker);
  void end_task(Slot &slot, int task,
                const std::optional<std::string> &failure);
  std::optional<std::string> decode_strip(Slot &slot, std::uint32_t block,
                                          std::uint16_t plane, Thread &t);
  std::optional<std::string> decode_tiles(Slot &slot, std::uint32_t block,
                                          std::uint16_t plane,
                                          std::uint32_t first,
                                          std::uint32_t last, Thread &t);
  std::uint8_t *rows_of(Slot &slot, std::uint16_t plane) const;
  const Slot &wait_for(std::uint32_t block);

  const SourceFile &file_;
  const DecodeBlocks &blocks_;
  WorkPool &pool_;
  std::vector<std::unique_ptr<Thread>> threads_;
  // Every block in flight, one after another: one allocation, as band
  // memory comes in huge pages.
  std::unique_ptr<BandMemory> memory_;
  std::vector<Slot> slots_;
  std::uint32_t queued_ = 0; // blocks queued so far, from the top
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::string error_;
};

} // namespace direct
