// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// Encoding tiles on worker threads. A band's tiles are handed over together;
// the writer waits for a band and places its tiles in the order they were
// handed over, so the file is the same whatever the thread count.

#include "pyramid/tiff/tile_codec.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace direct {

// One band's tiles, encoded as the pool gets to them.
struct EncodedBand {
  std::size_t directory = 0;            // its index in the file
  std::vector<std::uint32_t> index;     // each tile's number in the directory
  std::vector<const std::uint8_t *> raw; // each tile, uncompressed
  std::vector<std::vector<std::uint8_t>> encoded;
  std::string error; // the first tile that could not be encoded, and why
  int left = 0;      // tiles not yet encoded (guarded by the pool)
};

class TilePool {
public:
  // `encoders`: one per directory, the kind each thread makes its own of.
  TilePool(const std::vector<TileEncoder> &encoders, int threads);
  ~TilePool() { stop(); }
  TilePool(const TilePool &) = delete;
  TilePool &operator=(const TilePool &) = delete;

  // Queues the band's tiles.
  void encode(const std::shared_ptr<EncodedBand> &band);
  // Waits until every tile of the band is encoded (or has failed).
  void wait(const EncodedBand &band);
  // Ends the threads once the queue is empty.
  void stop();

private:
  struct Task {
    std::shared_ptr<EncodedBand> band;
    std::size_t tile;
  };
  void loop();

  std::vector<TileEncoder> encoders_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace direct
