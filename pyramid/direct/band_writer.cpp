// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/band_writer.h"

#include "pyramid/platform.h"
#include "util/saturating.h"
#include "util/start_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace direct {

// The message names the byte count and the purpose given by the caller, so a failed allocation
// says which buffer and how large.
OutOfMemory::OutOfMemory(std::uint64_t bytes, const std::string &what_for)
    : message_("cannot allocate " + std::to_string(bytes) + " bytes for " +
               what_for) {}

// The memory comes from std::aligned_alloc, so std::free is the matching release.
void BandMemory::Freer::operator()(std::uint8_t *bytes) const {
  std::free(bytes);
}

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kPage = std::size_t(4) << 10;

// Rounds up to a multiple of `to` with saturating arithmetic, so a size near the top of the range
// stays at the maximum instead of wrapping. For example, 5000 rounded to 4096 gives 8192.
std::uint64_t round_up(std::uint64_t size, std::uint64_t to) {
  return saturating::times((saturating::plus(size, to - 1)) / to, to);
}

} // namespace

// A size of 0 counts as 1 byte, so even an empty band holds one page. Sizes below 2 MiB round to 4
// KiB pages, and larger ones to 2 MiB. For example, 1 MiB stays 1 MiB, and 3 MiB becomes 4 MiB.
std::uint64_t BandMemory::held_bytes(std::uint64_t size) {
  const std::uint64_t at_least = std::max<std::uint64_t>(size, 1);
  return round_up(at_least, at_least < kHugePage ? kPage : kHugePage);
}

BandMemory::BandMemory(std::uint64_t size, const std::string &what_for,
                       const StopCheck &stopped)
    : size_(std::size_t(size)) {
  const std::uint64_t held = held_bytes(size);
  // Refuses any size whose rounded total would come within a huge page of SIZE_MAX, so the
  // std::size_t cast below cannot truncate.
  if (held > SIZE_MAX - kHugePage)
    throw OutOfMemory(size, what_for);
  // Smaller than a huge page, it keeps to small pages: a huge one would be
  // all taken for a band of a few rows of a small level.
  const bool huge = held >= kHugePage;
  // `held` is always a multiple of the alignment chosen here, as std::aligned_alloc requires. A
  // size just under 2 MiB rounds to exactly 2 MiB, and that is still a multiple of the huge
  // alignment.
  bytes_.reset(static_cast<std::uint8_t *>(
      std::aligned_alloc(huge ? kHugePage : kPage, std::size_t(held))));
  if (!bytes_)
    throw OutOfMemory(size, what_for);
#if defined(MADV_HUGEPAGE)
  // The hint's result is ignored: without huge pages the memory still works, only with small
  // pages.
  if (huge)
    (void)::madvise(bytes_.get(), std::size_t(held), MADV_HUGEPAGE);
#endif
  constexpr std::size_t piece = std::size_t(64) << 20;
  // The memory is zeroed 64 MiB at a time, with a stop check between pieces, so a request to stop
  // is seen within one piece. Only `size_` bytes are zeroed, not the rounded-up tail.
  for (std::size_t at = 0; at < size_; at += piece) {
    if (stopped && stopped())
      throw Stopped();
    std::memset(bytes_.get() + at, 0, std::min(piece, size_ - at));
  }
}

// Merges writes into one run while each begins where the last ended. A write elsewhere first hands
// over the run gathered so far, and a run reaching 4 MiB is handed over at once. With no
// StartWriteback given, nothing is tracked.
void Writeback::wrote(std::uint64_t at, std::uint64_t bytes) {
  if (!start_)
    return;
  if (bytes_ > 0 && at != at_ + bytes_)
    flush();
  if (bytes_ == 0)
    at_ = at;
  bytes_ += bytes;
  if (bytes_ >= kPiece)
    flush();
}

// Empties the run even when there is no StartWriteback, so `bytes_` never carries over.
void Writeback::flush() {
  if (start_ && bytes_ > 0)
    start_(fd_, at_, bytes_);
  bytes_ = 0;
}

Writer::Writer(int fd, std::string path,
               std::unique_ptr<TileEncoding> encoding,
               StartWriteback writeback)
    : fd_(fd), path_(std::move(path)), encoding_(std::move(encoding)),
      writeback_(fd, std::move(writeback)) {
  if (!encoding_)
    return;
  // Every tile's offset and byte count start at zero, one table per directory, sized by that
  // directory's tile count.
  for (std::uint64_t tiles : encoding_->tiles) {
    offsets_.emplace_back(std::size_t(tiles), 0);
    counts_.emplace_back(std::size_t(tiles), 0);
  }
  // Tiles are appended from `first_at` in the output. When tiles wait aside, they are appended
  // from `aside_at` in the work file.
  end_ = encoding_->first_at;
  aside_end_ = encoding_->aside_at;
}

// The encoding pool must exist before the thread starts, since a queued job may call place_tiles
// at once.
Writer::Running::Running(Writer &writer) : writer_(writer) {
  if (writer_.encoding_)
    writer_.pool_ = std::make_unique<TilePool>(writer_.encoding_->encoders,
                                               *writer_.encoding_->pool);
  // If the thread cannot start, the writer is marked failed with the cause. wait_until_free then
  // returns false instead of waiting forever on a queue nothing drains.
  if (auto failure = start_thread(writer_.thread_, [this] { writer_.loop(); })) {
    const std::lock_guard<std::mutex> lock(writer_.mutex_);
    writer_.failed_ = true;
    writer_.error_ = "making it: starting its writing thread: " + *failure;
  }
}

bool Writer::Running::started() const { return writer_.thread_.joinable(); }

void Writer::write(std::uint64_t offset, const std::uint8_t *data,
                   std::size_t size, Band &band) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The count rises under the lock before the job is queued, so a wait_until_free on this band
  // cannot see zero while the write is still pending. `data` must stay valid until that count
  // falls.
  ++band.writes_pending;
  jobs_.push_back({offset, data, size, &band, nullptr});
  changed_.notify_all();
}

void Writer::write_tiles(Band &band, std::size_t directory,
                         std::vector<std::uint32_t> index,
                         std::vector<const std::uint8_t *> raw) {
  auto tiles = std::make_shared<EncodedBand>();
  tiles->directory = directory;
  tiles->index = std::move(index);
  tiles->raw = std::move(raw);
  // Encoding starts on the pool before the job is queued. The writer thread later waits on these
  // tiles in place_tiles, so encoding overlaps with writing earlier bands.
  pool_->encode(tiles);
  const std::lock_guard<std::mutex> lock(mutex_);
  ++band.writes_pending;
  jobs_.push_back({0, nullptr, 0, &band, tiles});
  changed_.notify_all();
}

void Writer::write_encoded(Band &band, std::size_t directory,
                           std::vector<std::uint32_t> index,
                           std::vector<std::vector<std::uint8_t>> tiles) {
  auto encoded = std::make_shared<EncodedBand>();
  encoded->directory = directory;
  encoded->index = std::move(index);
  encoded->encoded = std::move(tiles);
  const std::lock_guard<std::mutex> lock(mutex_);
  ++band.writes_pending;
  jobs_.push_back({0, nullptr, 0, &band, encoded});
  changed_.notify_all();
}

bool Writer::wait_until_free(Band &band) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns once every queued write of the band has ended, or as soon as any write has failed.
  changed_.wait(lock, [&] { return band.writes_pending == 0 || failed_; });
  return !failed_;
}

std::string Writer::error() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool Writer::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Setting `done_` lets loop return, but only after the queue is empty, so every queued job
    // still runs before the join below.
    done_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
  if (pool_)
    pool_->stop();
  // The tables are written at most once, and only after the thread has been joined and no write
  // failed. give_up sets `tables_written_` beforehand to skip this step.
  if (encoding_ && !failed_ && !tables_written_) {
    tables_written_ = true;
    std::string error = place_aside_tiles();
    if (error.empty())
      error = write_tables();
    if (!error.empty()) {
      failed_ = true;
      error_ = error;
    }
  }
  // Hands over any run still gathered, including the table writes just made.
  writeback_.flush();
  return !failed_;
}

void Writer::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !jobs_.empty() || done_; });
    // The queue is empty here only when `done_` is set, so this is the only way the thread ends.
    if (jobs_.empty())
      return;
    const Job job = jobs_.front();
    jobs_.pop_front();
    // After a failure, later jobs are skipped but still counted down, so waiters on their bands
    // wake up.
    const bool skip = failed_;
    // The lock is released during the write so other threads can queue jobs and wait meanwhile.
    lock.unlock();
    std::string error;
    if (!skip)
      error = do_job(job);
    lock.lock();
    // Only the first error is kept. Later errors are dropped.
    if (!error.empty() && !failed_) {
      failed_ = true;
      error_ = error;
    }
    --job.band->writes_pending;
    changed_.notify_all();
  }
}

// Written straight from the band: a copy of it through a small buffer the
// processor's cache holds, so that the kernel's copy reads from the cache,
// costs the writing thread more than the kernel's copy saves (and that
// thread alone writes the file: writes into one file wait for each other
// in the kernel).
std::string Writer::do_job(const Job &job) {
  if (job.tiles)
    return place_tiles(*job.tiles);
  return write_all(job.offset, job.data, job.size);
}

// Waits for the band's tiles, then appends them in their order.
std::string Writer::place_tiles(EncodedBand &tiles) {
  // Tiles are placed in job order, so each band's tiles land after those of every band queued
  // before it.
  pool_->wait(tiles);
  if (!tiles.error.empty())
    return path_ + ": " + tiles.error;
  const bool aside = encoding_->aside_fd >= 0;
  for (std::size_t t = 0; t < tiles.encoded.size(); ++t) {
    const std::vector<std::uint8_t> &bytes = tiles.encoded[t];
    // `end_` counts waiting tiles too, so this check applies to the tile's final place in the
    // output file, not its place in the work file.
    if (!encoding_->big && end_ + bytes.size() > UINT32_MAX)
      return path_ + ": its compressed tiles pass the 4 GiB that classic "
                     "TIFF holds";
    const std::uint64_t at = aside ? aside_end_ : end_;
    if (std::string error =
            aside ? write_all(encoding_->aside_fd, encoding_->aside_path, at,
                              bytes.data(), bytes.size())
                  : write_all(at, bytes.data(), bytes.size());
        !error.empty())
      return error;
    // While tiles wait aside, the recorded offset is the one in the work file. place_aside_tiles
    // rewrites it later.
    offsets_[tiles.directory][tiles.index[t]] = at;
    counts_[tiles.directory][tiles.index[t]] = bytes.size();
    end_ += bytes.size();
    if (aside)
      aside_end_ += bytes.size();
    // Freed at once: the band's encoded tiles are the memory that waits.
    std::vector<std::uint8_t>().swap(tiles.encoded[t]);
  }
  return {};
}

// The tiles waiting in the work file, into the file after its head, one
// directory after another in the file's order and each directory's in the
// order of their numbers; each run of tiles that follow one another there
// (a band, mostly) in one copy.
std::string Writer::place_aside_tiles() {
  if (encoding_->aside_fd < 0)
    return {};
  // `to` walks the output file from `first_at`, and each recorded offset is replaced by that
  // tile's final place. A run breaks wherever a tile does not start where the previous tile ended
  // in the work file. The initial empty run copies nothing.
  std::uint64_t to = encoding_->first_at;
  std::uint64_t run_from = 0, run_to = to, run_bytes = 0;
  for (std::size_t d : encoding_->order)
    for (std::size_t i = 0; i < offsets_[d].size(); ++i) {
      if (offsets_[d][i] != run_from + run_bytes) {
        if (std::string error = copy_aside(run_from, run_to, run_bytes);
            !error.empty())
          return error;
        run_from = offsets_[d][i];
        run_to = to;
        run_bytes = 0;
      }
      run_bytes += counts_[d][i];
      offsets_[d][i] = to;
      to += counts_[d][i];
    }
  // Copies the last run, which the loop never closes.
  return copy_aside(run_from, run_to, run_bytes);
}

// Where the system cannot copy between the files itself, the bytes go
// through memory.
std::string Writer::copy_aside(std::uint64_t from, std::uint64_t to,
                               std::uint64_t bytes) {
  const int aside = encoding_->aside_fd;
  while (bytes > 0) {
    // Each call copies at most 1 GiB. A call that copies less simply advances the loop by what it
    // did.
    const std::size_t piece =
        std::size_t(std::min<std::uint64_t>(bytes, std::uint64_t(1) << 30));
    ssize_t done = platform::copy_file_part(aside, from, fd_, to, piece);
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                     errno == EOPNOTSUPP)) {
      std::vector<std::uint8_t> part(std::min<std::size_t>(piece, 1 << 20));
      done = ::pread(aside, part.data(), part.size(), off_t(from));
      if (done > 0)
        if (std::string error = write_all(fd_, path_, to, part.data(),
                                          std::size_t(done));
            !error.empty())
          return error;
    }
    if (done <= 0) {
      // A copy or read of 0 bytes is reported as EIO, since errno carries no cause then.
      const int cause = done == 0 ? EIO : errno;
      return encoding_->aside_path + ": cannot copy " + std::to_string(bytes) +
             " bytes of tiles at offset " + std::to_string(from) + " into " +
             path_ + ": " + std::strerror(cause);
    }
    writeback_.wrote(to, std::uint64_t(done));
    from += std::uint64_t(done);
    to += std::uint64_t(done);
    bytes -= std::uint64_t(done);
  }
  return {};
}

// Every directory's tile places, into the tables laid out for them.
std::string Writer::write_tables() {
  for (std::size_t d = 0; d < offsets_.size(); ++d) {
    const tiff_layout::TilePlaces &places = encoding_->places[d];
    // The directory's own tables, then its copies' (the same values).
    std::vector<std::pair<const std::vector<std::uint64_t> *, std::uint64_t>>
        tables{{&offsets_[d], places.offsets_at},
               {&counts_[d], places.counts_at}};
    for (const auto &[offsets_at, counts_at] : places.copies) {
      tables.emplace_back(&offsets_[d], offsets_at);
      tables.emplace_back(&counts_[d], counts_at);
    }
    for (const auto &[values, at] : tables) {
      std::vector<std::uint8_t> bytes(values->size() * places.value_bytes);
      for (std::size_t i = 0; i < values->size(); ++i) {
        // Each value is stored as 8 bytes or truncated to 4, in host byte order.
        if (places.value_bytes == 8) {
          std::memcpy(&bytes[i * 8], &(*values)[i], 8);
        } else {
          const std::uint32_t value = std::uint32_t((*values)[i]);
          std::memcpy(&bytes[i * 4], &value, 4);
        }
      }
      if (std::string error = write_all(at, bytes.data(), bytes.size());
          !error.empty())
        return error;
    }
  }
  return {};
}

std::string Writer::write_all(int fd, const std::string &path,
                              std::uint64_t offset, const std::uint8_t *data,
                              std::size_t size) {
  std::size_t written = 0;
  // Retries partial writes and EINTR until every byte is written. A write of 0 bytes is reported
  // as EIO.
  while (written < size) {
    const ssize_t done =
        ::pwrite(fd, data + written, size - written, off_t(offset + written));
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0) {
      const int cause = done == 0 ? EIO : errno;
      return path + ": cannot write " + std::to_string(size - written) +
             " bytes at offset " + std::to_string(offset + written) + ": " +
             std::strerror(cause);
    }
    written += std::size_t(done);
  }
  return {};
}

BandBuilder::BandBuilder(const tiff_layout::Directory &d, Writer &writer,
                         const std::string &what_for,
                         const StopCheck &stopped)
    : d_(d), writer_(writer), bands_{Band(d.band_bytes(), what_for, stopped),
                                     Band(d.band_bytes(), what_for, stopped)} {}

void BandBuilder::put_row(std::uint16_t plane, std::uint32_t row,
                          const std::uint8_t *line, std::size_t from,
                          std::size_t to) {
  // A band holds plane after plane, each `across` tiles of `side` rows. Row `row` of tile t begins
  // `row * tile_row` bytes into that tile.
  std::uint8_t *band = bands_[current_].bytes.data();
  const std::size_t tile = std::size_t(d_.tile_bytes());
  const std::size_t tile_row = std::size_t(d_.tile_row_bytes);
  std::uint8_t *rows = band + std::size_t(plane) * d_.across * tile +
                       std::size_t(row) * tile_row;
  while (from < to) {
    // Splits [from, to) at tile-row boundaries. For example, with tile_row 256, from 300 and to
    // 700, the first pass copies 212 bytes into tile 1 at byte 44, and the next copies 188 bytes
    // into tile 2 at byte 0.
    const std::size_t t = from / tile_row, in_tile = from - t * tile_row;
    const std::size_t bytes = std::min(tile_row - in_tile, to - from);
    std::memcpy(rows + t * tile + in_tile, line + from, bytes);
    from += bytes;
  }
}

std::uint8_t *BandBuilder::pixel(std::uint32_t row, std::uint32_t x) {
  // For example, with 3 samples of 8 bits, a side of 256 and x = 260, the pixel is in tile 1 at
  // bit 96, which is byte 12 of that tile's row.
  const std::uint64_t bits =
      std::uint64_t(d_.samples.samples) * d_.samples.bits * (x % d_.side);
  return bands_[current_].bytes.data() +
         std::size_t(x / d_.side) * std::size_t(d_.tile_bytes()) +
         std::size_t(row) * std::size_t(d_.tile_row_bytes) +
         std::size_t(bits / 8);
}

std::uint8_t *BandBuilder::tile(std::uint16_t plane, std::uint32_t column) {
  return bands_[current_].bytes.data() +
         (std::size_t(plane) * d_.across + column) *
             std::size_t(d_.tile_bytes());
}

bool BandBuilder::submit(std::uint32_t rows) {
  Band &band = bands_[current_];
  if (rows < d_.side) {
    // The last band: below the image the tiles hold zeros, not the rows of
    // the band before.
    const std::size_t tile = std::size_t(d_.tile_bytes());
    // For example, with 100 rows of a 256-row side, each tile of every plane is zeroed from row
    // 100 to its end.
    for (std::size_t t = 0; t < std::size_t(d_.across) * d_.planes; ++t)
      std::memset(band.bytes.data() + t * tile + rows * d_.tile_row_bytes, 0,
                  tile - rows * d_.tile_row_bytes);
  }
  const std::size_t plane_bytes = std::size_t(d_.across) * d_.tile_bytes();
  if (writer_.encodes()) {
    std::vector<std::uint32_t> index;
    std::vector<const std::uint8_t *> raw;
    for (std::uint16_t p = 0; p < d_.planes; ++p)
      for (std::uint32_t t = 0; t < d_.across; ++t) {
        // Tiles are numbered plane by plane, each plane's `down` bands of `across` tiles. For
        // example, with across 4 and down 3, band 1, plane 0, column 2 is tile 6.
        index.push_back((std::uint32_t(p) * d_.down + band_) * d_.across + t);
        raw.push_back(band.bytes.data() + p * plane_bytes +
                      std::size_t(t) * d_.tile_bytes());
      }
    writer_.write_tiles(band, d_.number, std::move(index), std::move(raw));
  } else {
    // Without encoding, each plane's row of tiles is one contiguous run, written at that band's
    // place for the plane.
    for (std::uint16_t p = 0; p < d_.planes; ++p)
      writer_.write(d_.band_offset(band_, p),
                    band.bytes.data() + p * plane_bytes, plane_bytes, band);
  }
  ++band_;
  current_ = (current_ + 1) % kBands;
  // Switches to the other band and waits until its earlier writes have ended, so the rows about to
  // be put into it cannot overwrite bytes still queued.
  return writer_.wait_until_free(bands_[current_]);
}

} // namespace direct
