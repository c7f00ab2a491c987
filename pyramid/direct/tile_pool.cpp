// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/tile_pool.h"

#include <algorithm>
#include <new>

namespace direct {

TilePool::TilePool(const std::vector<TileEncoder> &encoders, WorkPool &pool)
    : pool_(pool), by_worker_(std::size_t(pool.threads())) {
  for (const TileEncoder &kind : encoders)
    encoders_.push_back(kind.fresh());
}

void TilePool::encode(const std::shared_ptr<EncodedBand> &band) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    band->encoded.resize(band->raw.size());
    band->left = int(band->raw.size());
    queued_ += band->left;
  }
  for (std::size_t t = 0; t < band->raw.size(); ++t) {
    try {
      pool_.run([this, band, t](int worker) { encode_tile(*band, t, worker); });
    } catch (...) {
      // The tiles not queued will not end by themselves.
      for (std::size_t left = t; left < band->raw.size(); ++left)
        end_tile(*band, left, {}, "encoding a tile: not enough memory");
      throw;
    }
  }
}

void TilePool::wait(const EncodedBand &band) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return band.left == 0; });
}

void TilePool::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queued_ == 0; });
}

void TilePool::encode_tile(EncodedBand &band, std::size_t tile, int worker) {
  std::optional<std::string> failure;
  std::vector<std::uint8_t> out;
  // No exception may leave the thread: a tile that cannot be had fails
  // the image.
  try {
    std::vector<TileEncoder> &encoders = by_worker_[std::size_t(worker)];
    if (encoders.empty()) {
      std::vector<TileEncoder> made;
      for (const TileEncoder &kind : encoders_)
        made.push_back(kind.fresh());
      encoders = std::move(made);
    }
    failure = encoders[band.directory].encode(band.raw[tile], out);
  } catch (const std::bad_alloc &) {
    failure = "encoding a tile: not enough memory";
  } catch (const std::exception &e) {
    failure = std::string("encoding a tile: ") + e.what();
  }
  end_tile(band, tile, std::move(out), failure);
}

void TilePool::end_tile(EncodedBand &band, std::size_t tile,
                        std::vector<std::uint8_t> out,
                        const std::optional<std::string> &failure) {
  const std::lock_guard<std::mutex> lock(mutex_);
  band.encoded[tile] = std::move(out);
  if (failure && band.error.empty())
    band.error = *failure;
  --band.left;
  --queued_;
  changed_.notify_all();
}

} // namespace direct
