// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#pragma once

// Sharing one list of images among tasks that run apart (a scheduler's
// array, GNU parallel), each making its own share, with no word between
// them: each works the shares out alone, and all get the same answer.

#include <cstdint>
#include <vector>

// Task `task` of `tasks`, counted from 0.
struct TaskShare {
  int task = 0;
  int tasks = 1;
};

// The task each item goes to: the largest first, each to the task with the
// fewest bytes so far (the lowest such task on a tie), items of equal size
// in their order. Depends on nothing but the sizes and their order.
std::vector<int> deal_by_size(const std::vector<std::uint64_t> &sizes,
                              int tasks);
