#pragma once

#include "pyramid/commands.h"

#include <string>

// How a started program ended.
struct RunOutcome {
  enum class Kind { exited, killed, not_started };
  Kind kind = Kind::exited;
  // The exit status, the signal number, or the errno of the failed start.
  int code = 0;

  bool succeeded() const { return kind == Kind::exited && code == 0; }
  // "exit status 1", "killed by signal 9 (Killed)",
  // "could not be started: No such file or directory".
  std::string describe() const;
};

// One argument as a POSIX shell reads it back unchanged: bare when it holds
// only characters without meaning to the shell, single-quoted otherwise.
std::string shell_quote(const std::string &argument);

// The command as one line that can be pasted into a terminal.
std::string trace_line(const Command &command);

// Starts the program (found on PATH) with the command's arguments, no shell
// in between, and waits for it.
RunOutcome run_command(const Command &command);

// Writes the trace line and a line end to standard output, flushes, then
// runs the command.
RunOutcome echo_and_run(const Command &command);

// What a run uses to carry out its commands; tests record them instead.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  virtual RunOutcome run(const Command &command) = 0;
};

class EchoingRunner : public CommandRunner {
public:
  RunOutcome run(const Command &command) override {
    return echo_and_run(command);
  }
};
