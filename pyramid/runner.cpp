// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#include "pyramid/runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

bool needs_no_quotes(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || std::strchr("@%+=:,./_-", c) != nullptr;
}

RunOutcome outcome_of(int status) {
  if (WIFSIGNALED(status))
    return {RunOutcome::Kind::killed, WTERMSIG(status)};
  return {RunOutcome::Kind::exited, WEXITSTATUS(status)};
}

// A started child that is always waited for, so none is left behind as a
// zombie, whichever way the caller leaves.
class ChildProcess {
public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    if (pid_ > 0)
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
  }

  // Polls the child rather than blocking in waitpid, so the hook can keep a
  // window alive and pass a stop on to the child. The pauses grow from a
  // millisecond, so short commands cost little, to 50 ms, which a window
  // still answers within.
  RunOutcome wait(WaitHook &hook) {
    double pause = 0.001;
    int sent = 0;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return outcome_of(status);
      }
      if (got < 0 && errno != EINTR) {
        const int error = errno;
        pid_ = -1;
        return {RunOutcome::Kind::wait_failed, error};
      }
      const int signal = hook.stop_signal();
      if (signal != 0 && signal != sent) {
        kill(pid_, signal);
        sent = signal;
      }
      hook.pass(pause);
      pause = std::min(pause * 2, 0.05);
    }
  }

private:
  pid_t pid_;
};

// Waits as the hook does, but never stops the program.
class WaitToEnd : public WaitHook {
public:
  explicit WaitToEnd(WaitHook &inner) : inner_(inner) {}
  void pass(double seconds) override { inner_.pass(seconds); }

private:
  WaitHook &inner_;
};

} // namespace

std::string RunOutcome::describe() const {
  switch (kind) {
  case Kind::exited:
    return "exit status " + std::to_string(code);
  case Kind::killed:
    return "killed by signal " + std::to_string(code) + " (" + strsignal(code) +
           ")";
  case Kind::wait_failed:
    return std::string("could not be waited for: ") + std::strerror(code);
  case Kind::not_started:
    break;
  }
  return std::string("could not be started: ") + std::strerror(code);
}

std::string shell_quote(const std::string &argument) {
  bool bare = !argument.empty();
  for (char c : argument)
    bare = bare && needs_no_quotes(c);
  if (bare)
    return argument;
  std::string quoted = "'";
  for (char c : argument) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string trace_line(const Command &command) {
  std::string line;
  for (const std::string &argument : command) {
    if (!line.empty())
      line += ' ';
    line += shell_quote(argument);
  }
  return line;
}

std::string trace_comment(const std::string &text) {
  std::string comment = "# ";
  for (char c : text) {
    comment += c;
    // A terminal takes a carriage return for Enter as well.
    if (c == '\n' || c == '\r')
      comment += "# ";
  }
  return comment;
}

void WaitHook::pass(double seconds) {
  timespec pause{};
  pause.tv_sec = static_cast<time_t>(seconds);
  pause.tv_nsec = static_cast<long>((seconds - pause.tv_sec) * 1e9);
  // A signal ends the sleep early, which is what a stop wants.
  nanosleep(&pause, nullptr);
}

RunOutcome run_command(const Command &command) {
  WaitHook sleep;
  return run_command(command, sleep);
}

RunOutcome run_command(const Command &command, WaitHook &hook) {
  if (command.empty())
    return {RunOutcome::Kind::not_started, EINVAL};
  std::vector<char *> argv;
  for (const std::string &argument : command)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0)
    return {RunOutcome::Kind::not_started, error};
  return ChildProcess(pid).wait(hook);
}

RunOutcome echo_and_run(const Command &command) {
  WaitHook sleep;
  return echo_and_run(command, sleep);
}

RunOutcome echo_and_run(const Command &command, WaitHook &hook) {
  std::cout << trace_line(command) << '\n' << std::flush;
  return run_command(command, hook);
}

RunOutcome EchoingRunner::run(const Command &command) {
  if (!hook_)
    return echo_and_run(command);
  return echo_and_run(command, *hook_);
}

RunOutcome EchoingRunner::run_to_end(const Command &command) {
  WaitHook sleep;
  WaitToEnd to_end(hook_ ? *hook_ : sleep);
  return echo_and_run(command, to_end);
}
