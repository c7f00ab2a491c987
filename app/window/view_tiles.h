// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#pragma once

// Decoded tiles kept in memory up to a bound, and the threads that read the
// tiles the view asks for.

#include "app/window/view_image.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The cache the viewer keeps unless told otherwise (--cache).
constexpr std::uint64_t default_cache_bytes = std::uint64_t(256) << 20;
// The least it works with: a window's tiles twice over.
constexpr std::uint64_t least_cache_bytes = std::uint64_t(16) << 20;

// A tile of a level of an image (ViewImage::id).
struct TileKey {
  std::uint32_t image = 0, level = 0, tx = 0, ty = 0;
  bool operator==(const TileKey &o) const {
    return image == o.image && level == o.level && tx == o.tx && ty == o.ty;
  }
};
struct TileKeyHash {
  std::size_t operator()(const TileKey &k) const {
    return std::hash<std::uint64_t>()(
        (std::uint64_t(k.image) << 48) ^ (std::uint64_t(k.level) << 56) ^
        (std::uint64_t(k.ty) << 28) ^ k.tx);
  }
};

using TilePtr = std::shared_ptr<const DecodedTile>;

// The tiles most recently used, in at most `bound` bytes: a tile put in
// pushes out the least recently used. Any thread may use it.
class TileCache {
public:
  explicit TileCache(std::uint64_t bound) : bound_(bound) {}

  // The tile, marked as used now; null when it is not kept.
  TilePtr find(const TileKey &key);
  void put(const TileKey &key, TilePtr tile);
  bool has(const TileKey &key) const;

  std::uint64_t bound() const { return bound_; }
  std::uint64_t bytes() const;
  // The most bytes it has held.
  std::uint64_t peak_bytes() const;

private:
  using Entry = std::pair<TileKey, TilePtr>;
  const std::uint64_t bound_;
  mutable std::mutex mutex_;
  std::list<Entry> used_; // most recent first
  std::unordered_map<TileKey, std::list<Entry>::iterator, TileKeyHash> index_;
  std::uint64_t bytes_ = 0, peak_ = 0;
};

// Threads that read tiles into the cache, each with a libtiff handle of its
// own. They belong to no one: a loader that goes tells them to stop, and
// they end after the tile in hand, so whoever drops it never waits on the
// file.
class TileLoader {
public:
  // `arrived` is called on a reader thread after each tile is put in the
  // cache (or has failed).
  TileLoader(std::shared_ptr<const ViewImage> image,
             std::shared_ptr<TileCache> cache, std::function<void()> arrived,
             unsigned threads);
  ~TileLoader();
  TileLoader(const TileLoader &) = delete;
  TileLoader &operator=(const TileLoader &) = delete;

  // The tiles wanted now, most wanted first. Tiles asked for before and
  // not begun are no longer wanted, and are not read.
  void want(std::vector<TileKey> keys);
  // Why tiles could not be read, each once, since the last call.
  std::vector<std::string> take_failures();
  // Why the threads could not start; none when they did.
  const std::optional<std::string> &problem() const { return problem_; }
  // No tile is waiting or being read.
  bool idle() const;
  // Tiles read so far, failed ones too.
  std::uint64_t tiles_read() const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
  std::optional<std::string> problem_;
};
