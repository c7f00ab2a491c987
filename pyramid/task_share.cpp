// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#include "pyramid/task_share.h"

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
  // The lightest task on top, the lowest number first among equals.
  using Load = std::pair<std::uint64_t, int>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
  for (int task = 0; task < std::max(tasks, 1); ++task)
    loads.push({0, task});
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
