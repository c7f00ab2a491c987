// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#include "pyramid/memory.h"

#include "util/saturating.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

// Estimates and rations memory. It reads MemAvailable from /proc/meminfo, sizes a tools run at
// twice the image's pixel bytes, refuses when that exceeds what is available, and formats byte
// counts. MemoryBudget lets images share one bound: take blocks until the requested bytes fit
// beside those already held, and give_back wakes the waiters.
std::optional<std::uint64_t> available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string key, unit;
    std::uint64_t value = 0;
    // A line that does not parse as key, number and unit, or whose unit is not kB, is skipped;
    // with no matching line the result is none.
    if (fields >> key >> value >> unit && key == "MemAvailable:" &&
        unit == "kB")
      return value * 1024;
  }
  return std::nullopt;
}

std::uint64_t tools_run_memory_bytes(const ImageInfo &image) {
  using saturating::times;
  const std::uint64_t pixels = times(image.size.width, image.size.height);
  // For example, 1000 x 1000 pixels at 3 bytes per pixel gives 6,000,000 bytes.
  return times(times(2, pixels), image.bytes_per_pixel);
}

std::optional<std::string>
tools_run_memory_problem(const ImageInfo &image,
                         std::optional<std::uint64_t> available) {
  const std::uint64_t needed = tools_run_memory_bytes(image);
  // With no figure for available memory there is nothing to object to.
  if (!available || needed <= *available)
    return std::nullopt;
  return "its tools run would need about " + mebibytes(needed) +
         " of memory (tiffcp holds twice the image), and " +
         mebibytes(*available) + " is available";
}

std::string mebibytes(std::uint64_t bytes) {
  // Under 1 MiB the size is shown in KiB rounded up: 1500 bytes gives 2 KiB.
  if (bytes < (std::uint64_t(1) << 20))
    return std::to_string((bytes + 1023) >> 10) + " KiB";
  // Rounded up without adding first, which would wrap at UINT64_MAX.
  const std::uint64_t mib = bytes >> 20;
  // For example, 1,572,864 bytes gives 1 whole MiB plus 1 for the remainder, so 2 MiB.
  return std::to_string(mib + ((bytes & ((1u << 20) - 1)) != 0)) + " MiB";
}

std::optional<std::string>
MemoryBudget::take(std::uint64_t bytes, const std::function<bool()> &stopped) {
  // With no bound every request is granted and nothing is counted; give_back skips the count as
  // well.
  if (!bound_)
    return std::nullopt;
  // A request larger than the whole bound could never fit, so it fails at once rather than
  // waiting.
  if (bytes > *bound_)
    return "making it would take about " + mebibytes(bytes) +
           " of memory, more than the " + mebibytes(*bound_) +
           (set_by_user_ ? " the run may use (--memory)"
                         : " available to the run");
  std::unique_lock<std::mutex> lock(mutex_);
  // Alone it fits, so it waits for the others' memory however long.
  while (held_ > 0 && held_ + bytes > *bound_) {
    if (stopped())
      return std::string("stopped before it was whole");
    // The timed wait makes stopped() get asked every 100 ms even when no give_back comes.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  held_ += bytes;
  return std::nullopt;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  if (!bound_)
    return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Clamped, so giving back more than is held leaves zero rather than wrapping.
  held_ -= std::min(held_, bytes);
  changed_.notify_all();
}
