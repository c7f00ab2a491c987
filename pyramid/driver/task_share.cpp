// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/task_share.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>
#include <utility>

std::vector<int> deal_by_size(const std::vector<std::uint64_t> &sizes,
                              int tasks) {
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return sizes[a] > sizes[b];
                   });
  // Only the first tasks can be given anything: a task is the lightest
  // only once every lower one holds an item, so with M items no task from
  // M on is ever reached, and the queue needs no more than M of them.
  const std::size_t reached =
      std::min(std::size_t(std::max(tasks, 1)), std::max(sizes.size(),
                                                          std::size_t(1)));
  // The lightest task on top, the lowest number first among equals.
  using Load = std::pair<std::uint64_t, int>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
  for (std::size_t task = 0; task < reached; ++task)
    loads.push({0, int(task)});
  std::vector<int> task_of(sizes.size(), 0);
  for (const std::size_t item : order) {
    Load lightest = loads.top();
    loads.pop();
    task_of[item] = lightest.second;
    lightest.first += sizes[item];
    loads.push(lightest);
  }
  return task_of;
}

namespace {

// 64-bit FNV-1a, fixed so that every machine and build gets the same
// value, then mixed (MurmurHash3's finaliser): FNV's low bits depend only
// on the low bits of each byte, so names that differ in one digit would
// otherwise often fall to the same task of an even count.
std::uint64_t name_hash(const std::string &name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

} // namespace

std::vector<int> deal_by_name(const std::vector<std::string> &names,
                              int tasks) {
  std::vector<int> task_of;
  task_of.reserve(names.size());
  for (const std::string &name : names)
    task_of.push_back(int(name_hash(name) % std::uint64_t(std::max(tasks, 1))));
  return task_of;
}
