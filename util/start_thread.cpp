// util/: small helpers that know nothing of images.

#include "util/start_thread.h"

#include <new>
#include <system_error>

std::optional<std::string> start_thread(std::thread &thread,
                                        std::function<void()> body) {
  // `thread` is assigned only when the new thread started.
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error &e) {
    // The message comes from the error code, for example when the system has no room for another
    // thread.
    return "cannot start a thread: " + e.code().message();
  } catch (const std::bad_alloc &) {
    return std::string("cannot start a thread: not enough memory");
  }
  return std::nullopt;
}
