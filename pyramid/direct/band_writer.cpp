// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/band_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace direct {

using tiff_layout::side;

OutOfMemory::OutOfMemory(std::uint64_t bytes, const std::string &what_for)
    : message_("cannot allocate " + std::to_string(bytes) + " bytes for " +
               what_for) {}

void BandMemory::Freer::operator()(std::uint8_t *bytes) const {
  std::free(bytes);
}

BandMemory::BandMemory(std::uint64_t size, const std::string &what_for,
                       const StopCheck &stopped)
    : size_(std::size_t(size)) {
  constexpr std::size_t huge = std::size_t(2) << 20;
  if (size > SIZE_MAX - huge)
    throw OutOfMemory(size, what_for);
  const std::size_t rounded =
      (std::max<std::size_t>(size_, 1) + huge - 1) / huge * huge;
  bytes_.reset(static_cast<std::uint8_t *>(std::aligned_alloc(huge, rounded)));
  if (!bytes_)
    throw OutOfMemory(size, what_for);
#if defined(MADV_HUGEPAGE)
  (void)::madvise(bytes_.get(), rounded, MADV_HUGEPAGE);
#endif
  constexpr std::size_t piece = std::size_t(64) << 20;
  for (std::size_t at = 0; at < size_; at += piece) {
    if (stopped && stopped())
      throw Stopped();
    std::memset(bytes_.get() + at, 0, std::min(piece, size_ - at));
  }
}

Writer::Running::Running(Writer &writer) : writer_(writer) {
  writer_.thread_ = std::thread([this] { writer_.loop(); });
}

void Writer::write(std::uint64_t offset, const std::uint8_t *data,
                   std::size_t size, Band &band) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++band.writes_pending;
  jobs_.push_back({offset, data, size, &band});
  changed_.notify_all();
}

bool Writer::wait_until_free(Band &band) {
  std::unique_lock<std::mutex> lock(mutex_);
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
    done_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
  return !failed_;
}

void Writer::loop() {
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

// The kernel copies a write into the page cache far faster from memory in
// the processor's cache than from main memory, and a band of tiles is
// megabytes, long since out of the cache when it is whole. So each piece is
// first copied into a small buffer (a fast copy of our own) and written from
// there.
std::string Writer::write_all(const Job &job) {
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

BandBuilder::BandBuilder(const tiff_layout::Directory &d, Writer &writer,
                         const std::string &what_for,
                         const StopCheck &stopped)
    : d_(d), writer_(writer), bands_{Band(d.band_bytes(), what_for, stopped),
                                     Band(d.band_bytes(), what_for, stopped)} {}

void BandBuilder::put_row(std::uint16_t plane, std::uint32_t row,
                          const std::uint8_t *line, std::size_t bytes) {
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

bool BandBuilder::submit(std::uint32_t rows) {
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
    writer_.write(d_.band_offset(band_, p), band.bytes.data() + p * plane_bytes,
                  plane_bytes, band);
  ++band_;
  current_ = (current_ + 1) % kBands;
  return writer_.wait_until_free(bands_[current_]);
}

} // namespace direct
