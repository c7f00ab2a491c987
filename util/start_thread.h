// util/: small helpers that know nothing of images.

#pragma once

// Starting a thread as a step that can fail. std::thread reports a thread
// the system will not start (too many threads, no room for its stack under
// a memory limit) by throwing; while other threads of the same owner run,
// that exception ends the program. Here it is a message instead.

#include <functional>
#include <optional>
#include <string>
#include <thread>

// Starts `body` on `thread` (which must not be running); the cause when it
// cannot be started ("cannot start a thread: Resource temporarily
// unavailable"), none when it is.
std::optional<std::string> start_thread(std::thread &thread,
                                        std::function<void()> body);
