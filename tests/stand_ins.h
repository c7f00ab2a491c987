#pragma once

// Programs started in the background with stand-ins for the tools on PATH
// (see slow_tool.cpp) or for the rename call (slow_rename.cpp), for tests
// that catch a run in the middle of a step (held_step.h).

#include "held_step.h"
#include "tiff_fixtures.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stand_in {

// A folder of links named after tools, each to the slow stand-in, put first
// on the PATH of the programs started with `environment()`; and the folder
// where the stand-ins tell of the steps they hold.
class Tools {
public:
  explicit Tools(const std::vector<std::string> &names);
  // This process's environment with the folder first on PATH, the stand-ins'
  // pid folder set, and `settings` (such as SLOW_TIFFCP_WHEN) added. With
  // SLOW_RENAME_NUMBER among them, the rename stand-in is preloaded too.
  std::vector<std::string>
  environment(const std::map<std::string, std::string> &settings) const;
  // The pid of the stand-in `name` ("rename" for the rename call) once it
  // holds its step; 0 when none has after `timeout`.
  pid_t wait_for_pid(const std::string &name,
                     std::chrono::milliseconds timeout =
                         fixture::patience) const;
  // The variables `environment` sets: the settings, PATH, SLOW_TOOL_DIR,
  // and those that preload the rename stand-in.
  std::map<std::string, std::string>
  variables(const std::map<std::string, std::string> &settings) const;
  // Lets the held step go on.
  void let_go(const std::string &name) const;
  // Whether the step went on by itself, the test having never let it go.
  bool waited_out(const std::string &name) const;

private:
  fixture::TempDir bin_;
  fixture::TempDir pids_;
};

// The stand-ins first on this process's own PATH, with the settings, while
// it lives; for a test that runs the tools from inside itself.
class OnPath {
public:
  OnPath(const Tools &tools,
         const std::map<std::string, std::string> &settings);
  ~OnPath();
  OnPath(const OnPath &) = delete;
  OnPath &operator=(const OnPath &) = delete;

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A stand-in for the desktop's opener (xdg-open) first on this process's
// PATH while it lives. Started, it writes its pid and arguments, one a line,
// into record(), and then holds until the test lets it go, ending with that
// exit status; it is let go with status 0 when the test ends first.
class Opener {
public:
  Opener();
  ~Opener();
  Opener(const Opener &) = delete;
  Opener &operator=(const Opener &) = delete;

  std::string record() const { return folder_.file("record"); }
  // The pid and the arguments it was started with, once it has been.
  std::optional<std::vector<std::string>>
  started(std::chrono::milliseconds timeout = fixture::patience) const;
  void let_go(int status) const;

private:
  fixture::TempDir folder_;
  std::string path_;
};

// True while a process of that pid exists (a zombie counts).
bool alive(pid_t pid);

// A program started in a process group of its own, its standard output and
// error kept in files; killed, group and all, if the test ends first.
class Background {
public:
  Background(const std::vector<std::string> &command,
             const std::vector<std::string> &environment);
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it has ended; -1 if it runs on after the timeout,
  // -2 if it ended by a signal.
  int wait_for_end(std::chrono::milliseconds timeout = fixture::patience);
  std::string out() const;
  std::string err() const;

private:
  fixture::TempDir files_;
  pid_t pid_ = 0;
};

} // namespace stand_in
