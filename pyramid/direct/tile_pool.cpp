// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/tile_pool.h"

#include <algorithm>
#include <new>

namespace direct {

TilePool::TilePool(const std::vector<TileEncoder> &encoders, int threads) {
  for (const TileEncoder &kind : encoders)
    encoders_.push_back(kind.fresh());
  for (int t = 0; t < std::max(1, threads); ++t)
    threads_.emplace_back([this] { loop(); });
}

void TilePool::encode(const std::shared_ptr<EncodedBand> &band) {
  const std::lock_guard<std::mutex> lock(mutex_);
  band->encoded.resize(band->raw.size());
  band->left = int(band->raw.size());
  for (std::size_t t = 0; t < band->raw.size(); ++t)
    tasks_.push_back({band, t});
  changed_.notify_all();
}

void TilePool::wait(const EncodedBand &band) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return band.left == 0; });
}

void TilePool::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  for (std::thread &thread : threads_)
    if (thread.joinable())
      thread.join();
}

void TilePool::loop() {
  // This thread's own, for every directory.
  std::vector<TileEncoder> encoders;
  for (const TileEncoder &kind : encoders_)
    encoders.push_back(kind.fresh());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    if (tasks_.empty())
      return;
    const Task task = tasks_.front();
    tasks_.pop_front();
    EncodedBand &band = *task.band;
    lock.unlock();
    std::optional<std::string> failure;
    std::vector<std::uint8_t> out;
    // No exception may leave the thread: a tile that cannot be had fails
    // the image.
    try {
      failure = encoders[band.directory].encode(band.raw[task.tile], out);
    } catch (const std::bad_alloc &) {
      failure = "encoding a tile: not enough memory";
    } catch (const std::exception &e) {
      failure = std::string("encoding a tile: ") + e.what();
    }
    lock.lock();
    band.encoded[task.tile] = std::move(out);
    if (failure && band.error.empty())
      band.error = *failure;
    --band.left;
    changed_.notify_all();
  }
}

} // namespace direct
