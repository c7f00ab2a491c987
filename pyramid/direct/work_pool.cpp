// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/work_pool.h"

#include "util/start_thread.h"

#include <algorithm>

namespace direct {

WorkPool::WorkPool(int threads) {
  // Zero or a negative count still starts one thread.
  const int wanted = std::max(1, threads);
  threads_.reserve(std::size_t(wanted));
  for (int t = 0; t < wanted; ++t) {
    std::thread thread;
    // On the first thread that cannot start, no more are tried; those already running stay in the
    // pool, and threads() counts only them.
    if (auto failure = start_thread(thread, [this, t] { loop(t); })) {
      failure_ = "starting thread " + std::to_string(t + 1) + " of " +
                 std::to_string(wanted) + " (--threads): " + *failure;
      return;
    }
    threads_.push_back(std::move(thread));
  }
}

WorkPool::~WorkPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The loop leaves only once the queue is empty, so tasks already queued still run before the
    // joins.
    stopping_ = true;
    changed_.notify_all();
  }
  for (std::thread &thread : threads_)
    thread.join();
}

void WorkPool::run(Task task) {
  const std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  changed_.notify_one();
}

void WorkPool::run_all(int count,
                       const std::function<void(int index, int worker)> &task) {
  // The queued tasks refer to these locals by reference, so this call must not return before left
  // is zero.
  std::mutex mutex;
  std::condition_variable ended;
  int left = 0;
  const auto wait = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [&] { return left == 0; });
  };
  for (int index = 0; index < count; ++index) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // The count rises before the task is queued, so a task that ends at once cannot bring it to
      // zero early.
      ++left;
    }
    try {
      run([&, index](int worker) {
        task(index, worker);
        const std::lock_guard<std::mutex> lock(mutex);
        if (--left == 0)
          ended.notify_all();
      });
    } catch (...) {
      // The tasks queued use what is on this stack.
      {
        const std::lock_guard<std::mutex> lock(mutex);
        // This undoes the count for the task that was not queued; the wait then keeps the stack
        // alive for the tasks that were.
        --left;
      }
      wait();
      throw;
    }
  }
  wait();
}

void WorkPool::loop(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    // An empty queue here means stopping_ is set.
    if (tasks_.empty())
      return;
    const Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is released while the task runs, so other workers can take tasks and run() can
    // queue new ones meanwhile.
    lock.unlock();
    task(worker);
    lock.lock();
  }
}

} // namespace direct
