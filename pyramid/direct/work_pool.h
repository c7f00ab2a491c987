// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#pragma once

// The threads of one image's run, shared by whatever it hands them:
// decoding the source and encoding tiles. A task is told which of the
// threads runs it, so that it can keep state of that thread's own (a
// libtiff handle, an encoder) without locks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace direct {

class WorkPool {
public:
  using Task = std::function<void(int worker)>;

  // Starts `threads` threads, or as many as the system starts of them:
  // failure() then says why the others were not.
  explicit WorkPool(int threads);
  ~WorkPool();
  WorkPool(const WorkPool &) = delete;
  WorkPool &operator=(const WorkPool &) = delete;

  int threads() const { return int(threads_.size()); }
  // Why not every thread asked for could be started; none when all were.
  const std::optional<std::string> &failure() const { return failure_; }

  // Queues `task`; the tasks start in the order they were queued. A task
  // must not throw, and whatever it uses must outlive it: its owner waits
  // for it to end.
  void run(Task task);

  // Runs `count` tasks, task(index, worker) for each index, and returns
  // when every one has ended. Not for a task of the pool itself, which
  // would wait for threads that may all be waiting.
  void run_all(int count,
               const std::function<void(int index, int worker)> &task);

private:
  void loop(int worker);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::optional<std::string> failure_;
};

} // namespace direct
