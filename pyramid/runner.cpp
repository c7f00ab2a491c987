#include "pyramid/runner.h"

#include <cerrno>
#include <cstring>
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

// A started child that is always waited for, so none is left behind as a
// zombie, whichever way the caller leaves.
class ChildProcess {
public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    if (pid_ > 0)
      wait();
  }

  RunOutcome wait() {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0)
      return {RunOutcome::Kind::not_started, errno};
    if (WIFSIGNALED(status))
      return {RunOutcome::Kind::killed, WTERMSIG(status)};
    return {RunOutcome::Kind::exited, WEXITSTATUS(status)};
  }

private:
  pid_t pid_;
};

} // namespace

std::string RunOutcome::describe() const {
  switch (kind) {
  case Kind::exited:
    return "exit status " + std::to_string(code);
  case Kind::killed:
    return "killed by signal " + std::to_string(code) + " (" + strsignal(code) +
           ")";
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

RunOutcome run_command(const Command &command) {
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
  return ChildProcess(pid).wait();
}

RunOutcome echo_and_run(const Command &command) {
  std::cout << trace_line(command) << '\n' << std::flush;
  return run_command(command);
}
