#pragma once

// What the tests of the window share: widgets found inside a window, and the
// window program started as a desktop starts it.

#include "patience.h"

#include <FL/Fl_Group.H>
#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

// Finds a widget of the class, and with the label when one is given, among
// the group's children and theirs.
template <class T> T *find_in(Fl_Group *group, const char *label = nullptr) {
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget *child = group->child(i);
    if (auto *found = dynamic_cast<T *>(child))
      if (!label || (child->label() && !std::strcmp(child->label(), label)))
        return found;
    if (Fl_Group *inner = child->as_group())
      if (T *found = find_in<T>(inner, label))
        return found;
  }
  return nullptr;
}

// The program (the window, unless told), started with the arguments in the
// test's environment; killed and waited for if the test ends while it
// still runs.
class Program {
public:
  explicit Program(const std::vector<std::string> &arguments,
                   const std::string &program = QUELDOR_PATH) {
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &s : strings)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ))
      pid_ = 0;
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The wait status once it has ended, -1 if it runs on after the timeout.
  int wait_for_end(std::chrono::milliseconds timeout = fixture::patience) {
    int status = 0;
    if (!fixture::eventually(
            [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
      return -1;
    pid_ = 0;
    return status;
  }

private:
  pid_t pid_ = 0;
};

