#pragma once

// How long tests wait for what must happen. Plain C++ only: the stand-ins
// (slow_tool.cpp, slow_rename.cpp) are built without the library.

#include <chrono>
#include <functional>
#include <thread>

namespace fixture {

// Far past what any machine takes, so it only ends a test that would
// otherwise hang, and never decides a result by how fast the machine is.
inline constexpr std::chrono::seconds patience{120};

// Polls until `done` holds, `every` apart; false when it has not within
// `bound`.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds bound = patience,
                       std::chrono::milliseconds every =
                           std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

} // namespace fixture
