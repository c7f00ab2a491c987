// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// Encoding tiles on the run's threads. A band's tiles are handed over
// together; the writer waits for a band and places its tiles in the order
// they were handed over, so the file is the same whatever the thread count.

#include "pyramid/direct/work_pool.h"
#include "pyramid/tiff/tile_codec.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Each directory's kind of tiles, of `samples` (one per directory), and in
// `kinds` the kinds: directories of the same samples share an encoder on
// each thread, as an encoder's codec holds megabytes.
std::vector<std::size_t> encoder_kinds(const std::vector<TileSamples> &samples,
                                       std::vector<TileSamples> &kinds);

class TilePool {
public:
  // `encoders`: one per directory, of the kinds each thread of `pool`
  // makes its own of, one encoder a kind.
  TilePool(const std::vector<TileEncoder> &encoders, WorkPool &pool);
  ~TilePool() { stop(); }
  TilePool(const TilePool &) = delete;
  TilePool &operator=(const TilePool &) = delete;

  // Queues the band's tiles.
  void encode(const std::shared_ptr<EncodedBand> &band);
  // Waits until every tile of the band is encoded (or has failed).
  void wait(const EncodedBand &band);
  // Waits until every tile queued is encoded.
  void stop();

private:
  void encode_tile(EncodedBand &band, std::size_t tile, int worker);
  void end_tile(EncodedBand &band, std::size_t tile,
                std::vector<std::uint8_t> out,
                const std::optional<std::string> &failure);

  std::vector<TileEncoder> encoders_; // one a kind
  WorkPool &pool_;
  std::vector<std::size_t> kind_of_; // each directory's kind
  // Each thread's own encoders, one a kind, made on its first tile; only
  // that thread touches them.
  std::vector<std::vector<TileEncoder>> by_worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int queued_ = 0; // tiles not yet encoded, of every band
};

} // namespace direct
