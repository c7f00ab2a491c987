// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/decoded_rows.h"

#include "pyramid/tiff/source_memory.h"
#include "util/saturating.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace direct {

namespace {

// Above this a block is decoded a row at a time instead, as the few rows
// of a strip this large would hold memory for nothing.
constexpr std::uint64_t kMostBlockBytes = std::uint64_t(64) << 20;

// Tiles smaller than this go to a thread a few at a time, so that handing
// them over costs little beside decoding them.
constexpr std::uint64_t kLeastTaskBytes = std::uint64_t(64) << 10;

// The range is inclusive. For example, top 64 with 64 rows gives "rows 64 to 127".
std::string rows_text(std::uint32_t top, std::uint32_t rows) {
  return "rows " + std::to_string(top) + " to " +
         std::to_string(top + rows - 1);
}

} // namespace

DecodeBlocks::DecodeBlocks(TIFF *tif, const SourceFile &file,
                           const SourceLayout &src, std::uint16_t planes,
                           std::uint32_t side)
    : src(src), planes(planes),
      row_bytes(std::size_t(TIFFScanlineSize64(tif))) {
  // A block is one source strip or one row of tiles, clamped to between 1 row and the image
  // height. For example, a height of 1000 with 64-row strips gives 16 blocks.
  rows = src.tiled ? src.tile_height : src.rows_per_strip;
  rows = std::max<std::uint32_t>(1, std::min(rows, src.height));
  count = std::uint32_t((std::uint64_t(src.height) + rows - 1) / rows);
  // A band spans at most this many blocks, one more when it does not begin
  // on one; as many again are decoded ahead while it is read.
  const std::uint32_t per_band = (side + rows - 1) / rows;
  in_flight = std::min(count, 2 * per_band + 1);
  using saturating::times;
  block_bytes = times(times(row_bytes, rows), planes);
  pieces = piece_count(tif);
  raw_bytes = 0;
  // `raw_bytes` is the largest stored piece, the most one handle reads at a time.
  for (std::uint32_t i = 0; i < pieces; ++i)
    raw_bytes = std::max(raw_bytes, TIFFGetStrileByteCount(tif, i));
  tile_bytes = src.tiled ? std::uint64_t(TIFFTileSize64(tif)) : 0;
  whole_piece = jpeg_whole_piece_bytes(file, tif, 0);
  tag_bytes = directory_value_bytes(file, tif);
}

bool DecodeBlocks::suit() const {
  // The decoder is not used when the source is read as RGBA, when it is a single block, or when a
  // block exceeds 64 MiB.
  return !src.rgba_read && count > 1 && block_bytes <= kMostBlockBytes;
}

std::uint64_t DecodeBlocks::memory_bytes(int threads) const {
  using saturating::plus;
  using saturating::times;
  // Each handle holds every piece's offset and byte count, the piece it
  // reads as stored, its tags, and its own state.
  const std::uint64_t handle =
      plus(plus(plus(times(pieces, 16), raw_bytes), plus(whole_piece, tag_bytes)),
           plus(tile_bytes, std::uint64_t(64) << 10));
  // The decoded slots are counted with their pages rounded up, plus one handle's estimate per
  // thread.
  return plus(BandMemory::held_bytes(times(block_bytes, in_flight)),
              times(handle, threads));
}

std::optional<std::string>
open_source_handles(const SourceFile &file, const SourceLayout &src,
                    int count, std::uint64_t tile_bytes,
                    std::vector<std::unique_ptr<SourceHandle>> &handles) {
  // Each thread gets its own reopened handle. If its layout differs from `src`, the file changed
  // since it was first read. On failure, handles opened earlier stay in `handles`.
  for (int t = 0; t < count; ++t) {
    auto handle = std::make_unique<SourceHandle>(file.path());
    handle->tif = file.tiff(handle->messages, "m");
    if (!handle->tif)
      return "cannot be read: " + handle->messages.since(0);
    SourceLayout again;
    if (auto failure = read_source_layout(handle->tif.get(), again))
      return failure;
    if (again != src)
      return std::string("reading the full-size image: ") + changed_while_read;
    handle->tile.resize(std::size_t(tile_bytes));
    handles.push_back(std::move(handle));
  }
  return std::nullopt;
}

std::optional<std::string> decode_tile(const SourceFile &file, SourceHandle &h,
                                       std::uint64_t whole_piece,
                                       std::uint32_t x, std::uint32_t top,
                                       std::uint32_t rows, std::uint16_t plane,
                                       std::uint8_t *to) {
  TIFF *tif = h.tif.get();
  const std::uint32_t tile = TIFFComputeTile(tif, x, top, 0, plane);
  if (auto problem = whole_piece_problem(file, tif, tile, whole_piece))
    return problem;
  const std::size_t before = h.messages.count();
  // A size of -1 reads the whole tile. Any new libtiff message fails the tile even when the read
  // returned success.
  if (TIFFReadEncodedTile(tif, tile, to, tmsize_t(-1)) >= 0 &&
      h.messages.count() == before)
    return std::nullopt;
  return "reading the full-size image: its tile " + std::to_string(tile) +
         " (" + rows_text(top, rows) + ", from column " + std::to_string(x) +
         ") cannot be decoded: " + h.messages.since(before);
}

std::uint64_t DecodeBlocks::useful_threads() const {
  // A strip source counts as one column. The result is how many pieces can be decoded at once.
  const std::uint64_t across =
      src.tiled ? (std::uint64_t(src.width) + src.tile_width - 1) /
                      src.tile_width
                : 1;
  return std::uint64_t(in_flight) * planes * across;
}

DecodedRows::DecodedRows(const SourceFile &file, const DecodeBlocks &blocks,
                         WorkPool &pool)
    : file_(file), blocks_(blocks), pool_(pool) {}

DecodedRows::~DecodedRows() {
  // Cancelling makes tasks not yet begun return at once. The wait ensures no task still writes
  // into slots or memory this destructor is about to free.
  std::unique_lock<std::mutex> lock(mutex_);
  cancelled_ = true;
  changed_.wait(lock, [&] {
    return std::all_of(slots_.begin(), slots_.end(),
                       [](const Slot &s) { return s.left == 0; });
  });
}

std::optional<std::string> DecodedRows::open() {
  if (auto failure = open_source_handles(file_, blocks_.src, pool_.threads(),
                                         blocks_.tile_bytes, threads_))
    return failure;
  // All slots share one zeroed allocation, each `block_bytes` long, indexed by block number modulo
  // the slot count.
  memory_ = std::make_unique<BandMemory>(
      saturating::times(blocks_.block_bytes, blocks_.in_flight),
      "the source's rows decoded ahead");
  slots_.resize(blocks_.in_flight);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    slots_[i].bytes = memory_->data() + i * std::size_t(blocks_.block_bytes);
  begin_band(0);
  return std::nullopt;
}

void DecodedRows::begin_band(std::uint32_t top) {
  // Queues up to `slots_.size()` blocks from the band's first block. `queued_` only grows. For
  // example, top 512 with 64-row blocks and 9 slots queues up to block 16.
  const std::uint32_t first = top / blocks_.rows;
  const std::uint32_t end =
      std::min<std::uint64_t>(blocks_.count, std::uint64_t(first) + slots_.size());
  while (queued_ < end)
    queue(queued_++);
}

// The tiles of a row go to a thread a few at a time; where their rows do
// not end on a byte, neighbours share bytes, and one thread takes the row.
int DecodedRows::tasks_per_block() const {
  const SourceLayout &src = blocks_.src;
  if (!src.tiled)
    return blocks_.planes;
  const std::uint64_t across =
      (std::uint64_t(src.width) + src.tile_width - 1) / src.tile_width;
  const std::uint64_t pixel_bits =
      std::uint64_t(src.bits) *
      (src.planar == PLANARCONFIG_SEPARATE ? 1 : src.samples);
  // Tiles whose rows do not end on a byte go one plane per task.
  if (std::uint64_t(src.tile_width) * pixel_bits % 8 != 0)
    return blocks_.planes;
  // Tiles smaller than 64 KiB are grouped so that a task holds at least 64 KiB. For example, 40
  // tiles of 256 bytes make one task per plane, while 40 tiles of 192 KiB make 40 tasks per plane.
  const std::uint64_t together =
      std::max<std::uint64_t>(1, kLeastTaskBytes / std::max<std::uint64_t>(
                                                       1, blocks_.tile_bytes));
  return int(std::min<std::uint64_t>(across, (across + together - 1) / together)) *
         blocks_.planes;
}

void DecodedRows::queue(std::uint32_t block) {
  Slot &slot = slots_[block % slots_.size()];
  const int tasks = tasks_per_block();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The slot's earlier block, `block - slots`, must have finished decoding before the slot is
    // reused. `left` is reset under the lock so wait_for cannot see the new block as finished.
    changed_.wait(lock, [&] { return slot.left == 0; });
    slot.block = block;
    slot.left = tasks;
    // SIZE_MAX means no task has failed yet, so any failing task's index is smaller.
    slot.failed = SIZE_MAX;
    slot.error.clear();
  }
  for (int task = 0; task < tasks; ++task) {
    try {
      pool_.run([this, &slot, block, task](int worker) {
        end_task(slot, task, decode(slot, block, task, worker));
      });
    } catch (...) {
      // The tasks not queued will not end by themselves.
      for (int left = task; left < tasks; ++left)
        end_task(slot, left, "reading the full-size image: not enough memory");
      throw;
    }
  }
}

std::optional<std::string> DecodedRows::decode(Slot &slot,
                                               std::uint32_t block, int task,
                                               int worker) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
      return std::nullopt;
  }
  // No exception may leave the thread: a block that cannot be decoded
  // fails the image.
  try {
    Thread &t = *threads_[std::size_t(worker)];
    const SourceLayout &src = blocks_.src;
    // Tasks are numbered plane by plane. Strips have one task per plane. For tiles, task k covers
    // columns [k*each, k*each+each) of its plane. For example, 40 columns in 3 tasks gives 14, 14
    // and 12 columns.
    const int per_plane = tasks_per_block() / blocks_.planes;
    const auto plane = std::uint16_t(task / per_plane);
    if (!src.tiled)
      return decode_strip(slot, block, plane, t);
    const std::uint32_t across =
        (src.width + src.tile_width - 1) / src.tile_width;
    const std::uint32_t each = (across + per_plane - 1) / per_plane;
    const std::uint32_t first = std::uint32_t(task % per_plane) * each;
    return decode_tiles(slot, block, plane, first,
                        std::min(across, first + each), t);
  } catch (const std::bad_alloc &) {
    return std::string("reading the full-size image: not enough memory");
  } catch (const std::exception &e) {
    return std::string("reading the full-size image: ") + e.what();
  }
}

// Of the tasks that failed, the first in the block's order is reported, so
// that the message is the same whichever thread got there first.
void DecodedRows::end_task(Slot &slot, int task,
                           const std::optional<std::string> &failure) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The smallest failing task index wins, whatever order tasks end in.
  if (failure && std::size_t(task) < slot.failed) {
    slot.failed = std::size_t(task);
    slot.error = *failure;
  }
  --slot.left;
  changed_.notify_all();
}

std::uint8_t *DecodedRows::rows_of(Slot &slot, std::uint16_t plane) const {
  // Each plane's rows fill `rows * row_bytes` bytes of the slot, planes one after another.
  return slot.bytes + std::size_t(plane) * blocks_.rows * blocks_.row_bytes;
}

std::optional<std::string>
DecodedRows::decode_strip(Slot &slot, std::uint32_t block,
                          std::uint16_t plane, Thread &t) {
  const std::uint32_t top = block * blocks_.rows;
  // The last block may hold fewer rows than `rows`. For example, a height of 1000 with 64-row
  // blocks leaves 40 rows in block 15.
  const std::uint32_t rows = std::min(blocks_.rows, blocks_.src.height - top);
  const tmsize_t bytes = tmsize_t(rows) * tmsize_t(blocks_.row_bytes);
  const std::uint32_t strip = TIFFComputeStrip(t.tif.get(), top, plane);
  if (auto problem = whole_piece_problem(file_, t.tif.get(), strip,
                                         blocks_.whole_piece))
    return problem;
  const std::size_t before = t.messages.count();
  const tmsize_t got =
      TIFFReadEncodedStrip(t.tif.get(), strip, rows_of(slot, plane), bytes);
  // A read that returns fewer bytes than the rows take fails, and the message says how many bytes
  // it got.
  if (got == bytes && t.messages.count() == before)
    return std::nullopt;
  std::string cause =
      got < 0 || t.messages.count() != before
          ? t.messages.since(before)
          : "it holds " + std::to_string(got) + " bytes of the " +
                std::to_string(bytes) + " its rows take";
  return "reading the full-size image: its strip " + std::to_string(strip) +
         " (" + rows_text(top, rows) + ") cannot be decoded: " + cause;
}

std::optional<std::string>
DecodedRows::decode_tiles(Slot &slot, std::uint32_t block,
                          std::uint16_t plane, std::uint32_t first,
                          std::uint32_t last, Thread &t) {
  const SourceLayout &src = blocks_.src;
  const std::uint32_t top = block * blocks_.rows;
  const std::uint32_t rows = std::min(blocks_.rows, src.height - top);
  const std::uint64_t pixel_bits =
      std::uint64_t(src.bits) *
      (src.planar == PLANARCONFIG_SEPARATE ? 1 : src.samples);
  const bool bit_by_bit = std::uint64_t(src.tile_width) * pixel_bits % 8 != 0;
  std::uint8_t *to = rows_of(slot, plane);
  // Where tile rows do not end on a byte, tiles are placed bit by bit, so the destination rows are
  // zeroed first.
  if (bit_by_bit)
    std::memset(to, 0, std::size_t(rows) * blocks_.row_bytes);
  const std::size_t tile_row_bytes = std::size_t(TIFFTileRowSize64(t.tif.get()));
  for (std::uint32_t column = first; column < last; ++column) {
    const std::uint64_t x = std::uint64_t(column) * src.tile_width;
    if (auto problem = decode_tile(file_, t, blocks_.whole_piece,
                                   std::uint32_t(x), top, rows, plane,
                                   t.tile.data()))
      return problem;
    // Clips the last column. For example, a width of 1000 with 256-wide tiles gives column 3 only
    // 232 pixels.
    const std::uint64_t pixels =
        std::min<std::uint64_t>(src.tile_width, src.width - x);
    place_tile_rows(t.tile.data(), tile_row_bytes, rows, to, blocks_.row_bytes,
                    x * pixel_bits, pixels * pixel_bits, bit_by_bit);
  }
  return std::nullopt;
}

const DecodedRows::Slot &DecodedRows::wait_for(std::uint32_t block) {
  Slot &slot = slots_[block % slots_.size()];
  std::unique_lock<std::mutex> lock(mutex_);
  // Matching `block` rules out the slot's earlier or later occupant. `left` at zero means every
  // task of the block has ended.
  changed_.wait(lock, [&] { return slot.block == block && slot.left == 0; });
  return slot;
}

const std::uint8_t *DecodedRows::row(std::uint32_t y, std::uint16_t plane) {
  const std::uint32_t block = y / blocks_.rows;
  // Only blocks still held in the slots can be read. For example, with 9 slots and 17 blocks
  // queued, blocks 8 to 16 are allowed, and block 7's slot already holds block 16.
  if (block >= queued_ || block + slots_.size() < queued_) {
    error_ = "reading the full-size image: row " + std::to_string(y) +
             " was asked for out of turn";
    return nullptr;
  }
  const Slot &slot = wait_for(block);
  if (!slot.error.empty()) {
    error_ = slot.error;
    return nullptr;
  }
  // Skips to the plane's rows in the slot, then to row y's position within its block.
  return slot.bytes +
         (std::size_t(plane) * blocks_.rows + (y - block * blocks_.rows)) *
             blocks_.row_bytes;
}

} // namespace direct
