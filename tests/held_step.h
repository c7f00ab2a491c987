#pragma once

// A step of a program that a test holds, so that it catches the program in
// the middle of a run at a point it chose rather than at one a timer
// guessed: the program, in the step, writes its pid into FOLDER/NAME.pid and
// waits until the test lets it go (FOLDER/NAME.go). Shared by the stand-ins
// that hold a step (slow_tool.cpp, a tool; slow_rename.cpp, a rename) and by
// the tests' side of them (stand_ins.h).

#include "patience.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace held_step {

inline std::string file(const std::string &folder, const std::string &name,
                        const char *what) {
  return folder + "/" + name + "." + what;
}

inline bool exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// Written whole under another name (one a thread), then renamed, so a
// reader never sees half of it.
inline void write_whole(const std::string &path, const std::string &text) {
  const std::string part =
      path + ".part" +
      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  if (FILE *out = std::fopen(part.c_str(), "w")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(part.c_str(), path.c_str());
  }
}

// Says the step is held and waits to be let go. Should the test never let
// it go, the step goes on once fixture::patience has passed, and
// NAME.waited-out tells the test so.
inline void hold(const std::string &folder, const std::string &name) {
  write_whole(file(folder, name, "pid"),
              std::to_string(static_cast<long>(getpid())) + "\n");
  const std::string go = file(folder, name, "go");
  if (!fixture::eventually([&] { return exists(go); }))
    write_whole(file(folder, name, "waited-out"), "");
}

} // namespace held_step
