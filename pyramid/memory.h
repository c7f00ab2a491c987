// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

// How much memory a run may count on.

#include "pyramid/tiff/tiff_file.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// MemAvailable of /proc/meminfo, in bytes; none when it cannot be read.
std::optional<std::uint64_t> available_memory_bytes();

// The memory a tools run of this image needs at its peak: tiffcp holds
// about twice the full-size image while it tiles it.
std::uint64_t tools_run_memory_bytes(const ImageInfo &image);

// Why the tools should not make this image, given the memory available;
// empty when they may (also when the available memory is unknown).
std::optional<std::string>
tools_run_memory_problem(const ImageInfo &image,
                         std::optional<std::uint64_t> available);

// The memory the images made at once share. Each image takes what it needs
// before it allocates and gives it back when it is done.
class MemoryBudget {
public:
  // `bound`: none for no bound. `set_by_user` words the message.
  MemoryBudget(std::optional<std::uint64_t> bound, bool set_by_user)
      : bound_(bound), set_by_user_(set_by_user) {}

  // Takes `bytes`, waiting while the other images hold too much of the
  // bound; a failure, with the figures, when `bytes` alone pass it or when
  // `stopped` says so while it waits.
  std::optional<std::string> take(std::uint64_t bytes,
                                  const std::function<bool()> &stopped);
  void give_back(std::uint64_t bytes);

private:
  std::optional<std::uint64_t> bound_;
  bool set_by_user_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
};

// Whole mebibytes for messages, "1536 MiB"; kibibytes below one.
std::string mebibytes(std::uint64_t bytes);
