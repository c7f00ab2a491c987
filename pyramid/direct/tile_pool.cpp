// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/tile_pool.h"

#include <algorithm>
#include <new>

namespace direct {

// Finds each sample's kind by a linear search of the kinds so far, so kinds are numbered in order
// of first appearance: samples {A, B, A} give kinds {A, B} and the result {0, 1, 0}.
std::vector<std::size_t> encoder_kinds(const std::vector<TileSamples> &samples,
                                       std::vector<TileSamples> &kinds) {
  kinds.clear();
  std::vector<std::size_t> kind_of;
  for (const TileSamples &s : samples) {
    const auto at = std::find(kinds.begin(), kinds.end(), s);
    // The index is taken before any push: for a new sample it equals kinds.size(), which is the
    // index the push below gives it.
    kind_of.push_back(std::size_t(at - kinds.begin()));
    if (at == kinds.end())
      kinds.push_back(s);
  }
  return kind_of;
}

namespace {

std::vector<std::size_t> kinds_of(const std::vector<TileEncoder> &encoders) {
  std::vector<TileSamples> samples, kinds;
  for (const TileEncoder &encoder : encoders)
    samples.push_back(encoder.samples());
  return encoder_kinds(samples, kinds);
}

} // namespace

// A directory is the first of its kind exactly when its kind equals the count of encoders made so
// far, because kinds are numbered in first-appearance order: with {0, 1, 0}, directories 0 and 1
// add an encoder and directory 2 adds none.
TilePool::TilePool(const std::vector<TileEncoder> &encoders, WorkPool &pool)
    : pool_(pool), kind_of_(kinds_of(encoders)),
      by_worker_(std::size_t(pool.threads())) {
  for (std::size_t d = 0; d < encoders.size(); ++d)
    if (kind_of_[d] == encoders_.size())
      encoders_.push_back(encoders[d].fresh());
}

void TilePool::encode(const std::shared_ptr<EncodedBand> &band) {
  {
    // Counts are set before any tile is queued, so a tile that ends at once cannot make left reach
    // zero while others are still to come.
    const std::lock_guard<std::mutex> lock(mutex_);
    band->encoded.resize(band->raw.size());
    band->left = int(band->raw.size());
    queued_ += band->left;
  }
  for (std::size_t t = 0; t < band->raw.size(); ++t) {
    try {
      // The lambda holds its own copy of the shared pointer, so the band lives until its last tile
      // ends.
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
  // The condition is shared by every band and by stop(), so it wakes on any tile's end and checks
  // this band's count again.
  changed_.wait(lock, [&] { return band.left == 0; });
}

void TilePool::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The destructor calls this, so no queued task still uses the encoders or the mutex when they
  // are destroyed.
  changed_.wait(lock, [&] { return queued_ == 0; });
}

void TilePool::encode_tile(EncodedBand &band, std::size_t tile, int worker) {
  std::optional<std::string> failure;
  std::vector<std::uint8_t> out;
  // No exception may leave the thread: a tile that cannot be had fails
  // the image.
  try {
    std::vector<TileEncoder> &encoders = by_worker_[std::size_t(worker)];
    // Copies are made on the thread's first tile, one per kind, from the encoders built in the
    // constructor.
    if (encoders.empty()) {
      std::vector<TileEncoder> made;
      for (const TileEncoder &kind : encoders_)
        made.push_back(kind.fresh());
      encoders = std::move(made);
    }
    failure = encoders[kind_of_[band.directory]].encode(band.raw[tile], out);
  } catch (const std::bad_alloc &) {
    failure = "encoding a tile: not enough memory";
  } catch (const std::exception &e) {
    failure = std::string("encoding a tile: ") + e.what();
  }
  // This runs on failure too, so the counts always drop and the waiters wake.
  end_tile(band, tile, std::move(out), failure);
}

void TilePool::end_tile(EncodedBand &band, std::size_t tile,
                        std::vector<std::uint8_t> out,
                        const std::optional<std::string> &failure) {
  const std::lock_guard<std::mutex> lock(mutex_);
  band.encoded[tile] = std::move(out);
  // Only the first failure to end is kept, which need not be the lowest tile.
  if (failure && band.error.empty())
    band.error = *failure;
  --band.left;
  --queued_;
  // notify_all is used because waiters for different bands and stop() share this condition.
  changed_.notify_all();
}

} // namespace direct
