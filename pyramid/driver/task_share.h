// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// Sharing one list of images among tasks that run apart (a scheduler's
// array, GNU parallel), each making its own share, with no word between
// them. A share must not depend on anything that can change while the
// tasks run one after another: a deal by size is made once and kept (a run
// folder keeps it); tasks that keep nothing deal by the images' paths.

#include <cstdint>
#include <string>
#include <vector>

// Task `task` of `tasks`, counted from 0.
struct TaskShare {
  int task = 0;
  int tasks = 1;
};

// The task each item goes to: the largest first, each to the task with the
// fewest bytes so far (the lowest such task on a tie), items of equal size
// in their order. Depends on nothing but the sizes and their order; takes
// memory for the items, not for the tasks.
std::vector<int> deal_by_size(const std::vector<std::uint64_t> &sizes,
                              int tasks);

// The task each name goes to, from the name alone (a hash of its bytes
// that is the same on every machine): a name's task does not change when
// other names come or go, or when any file changes.
std::vector<int> deal_by_name(const std::vector<std::string> &names,
                              int tasks);
