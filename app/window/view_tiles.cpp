// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#include "app/window/view_tiles.h"

#include "util/start_thread.h"

#include <thread>

// Keeps decoded tiles in a byte-bounded least-recently-used cache and fills it from detached
// reader threads. TileCache pairs a list ordered most recent first with a hash index of list
// positions, all under one mutex. TileLoader's Shared holds the queue of wanted keys, the keys
// being read, and the failures. want replaces the queue, and each thread's loop takes keys through
// next, reads the tile, puts it in the cache and reports through done. The destructor only sets
// stopping and wakes the threads, which keep Shared alive through their own shared_ptr.
TilePtr TileCache::find(const TileKey &key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end())
    return nullptr;
  // splice moves the entry to the front without invalidating the iterator held in index_, so the
  // index needs no update.
  used_.splice(used_.begin(), used_, found->second);
  return found->second->second;
}

bool TileCache::has(const TileKey &key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return index_.count(key) != 0;
}

void TileCache::put(const TileKey &key, TilePtr tile) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A key already kept is left as it is: the new tile is dropped and bytes_ is unchanged.
  if (index_.count(key))
    return;
  bytes_ += tile->bytes();
  used_.emplace_front(key, std::move(tile));
  index_[key] = used_.begin();
  // Evicts from the back, the least recently used, but never the last entry: with a 16 MiB bound
  // and one 20 MiB tile the loop stops at one entry, leaving bytes_ above the bound.
  while (bytes_ > bound_ && used_.size() > 1) {
    bytes_ -= used_.back().second->bytes();
    index_.erase(used_.back().first);
    used_.pop_back();
  }
  // Taken after eviction, so the peak counts bytes held, not the sum before eviction.
  peak_ = std::max(peak_, bytes_);
}

std::uint64_t TileCache::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::uint64_t TileCache::peak_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

struct TileLoader::Shared {
  std::shared_ptr<const ViewImage> image;
  std::shared_ptr<TileCache> cache;
  std::function<void()> arrived;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<TileKey> waiting;
  std::unordered_set<TileKey, TileKeyHash> busy;
  std::vector<std::string> failures;
  std::uint64_t read = 0;
  bool stopping = false;
  bool change_told = false;

  // The next tile to read, taken from the queue; none once stopped.
  std::optional<TileKey> next() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || !waiting.empty(); });
      if (stopping)
        return std::nullopt;
      const TileKey key = waiting.front();
      waiting.pop_front();
      // Skips keys another thread is reading or the cache already holds, so a key repeated in the
      // queue or wanted again is read once.
      if (!busy.count(key) && !cache->has(key)) {
        busy.insert(key);
        return key;
      }
    }
  }

  void done(const TileKey &key, const std::string &error) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      busy.erase(key);
      ++read;
      if (!error.empty())
        failures.push_back(error);
      // Once stopping is set, arrived is not called.
      if (stopping)
        return;
    }
    arrived();
  }

  // Tells, once, that the file is no longer what was opened. Looked at
  // now and then: a stat per tile would cost more than some tiles.
  void look_for_change(std::uint64_t reads) {
    // Reads are counted from 1, so the check runs on reads 1, 17, 33 and so on.
    if (reads % 16 != 1)
      return;
    const std::optional<std::string> change = image->change();
    if (!change)
      return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (change_told)
      return;
    change_told = true;
    failures.push_back(file_name_of(image->path) + ": " + *change);
  }

  static void loop(std::shared_ptr<Shared> self) {
    // One reader per thread, so no handle is shared between threads.
    LevelReader reader(*self->image);
    std::uint64_t reads = 0;
    while (const std::optional<TileKey> key = self->next()) {
      auto tile = std::make_shared<DecodedTile>(
          read_tile(reader, *self->image, key->level, key->tx, key->ty));
      // Copied before the tile is moved into the cache.
      const std::string error = tile->error;
      self->cache->put(*key, std::move(tile));
      self->look_for_change(++reads);
      self->done(*key, error);
    }
  }
};

TileLoader::TileLoader(std::shared_ptr<const ViewImage> image,
                       std::shared_ptr<TileCache> cache,
                       std::function<void()> arrived, unsigned threads)
    : shared_(std::make_shared<Shared>()) {
  shared_->image = std::move(image);
  shared_->cache = std::move(cache);
  shared_->arrived = std::move(arrived);
  // At least one thread even when zero is asked. If a later thread fails to start, those already
  // running are kept and problem_ stays empty; only a failure of the first is reported.
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    std::thread thread;
    const auto shared = shared_;
    if (auto failure = start_thread(thread, [shared] { Shared::loop(shared); })) {
      if (t == 0)
        problem_ = *failure;
      break;
    }
    thread.detach();
  }
}

TileLoader::~TileLoader() {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    // Threads waiting in next wake and return; a thread mid-read finishes its tile and puts it in
    // the cache first.
    shared_->waiting.clear();
  }
  shared_->changed.notify_all();
}

void TileLoader::want(std::vector<TileKey> keys) {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    // Earlier waiting keys are dropped; keys already in busy are still read.
    shared_->waiting.assign(keys.begin(), keys.end());
  }
  shared_->changed.notify_all();
}

std::vector<std::string> TileLoader::take_failures() {
  std::vector<std::string> taken;
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  taken.swap(shared_->failures);
  return taken;
}

bool TileLoader::idle() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  // Both sets must be empty, since a key being read has already left waiting.
  return shared_->waiting.empty() && shared_->busy.empty();
}

std::uint64_t TileLoader::tiles_read() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->read;
}
