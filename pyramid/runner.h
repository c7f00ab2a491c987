// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A program and its arguments. Every path is one argument, whatever it
// holds; nothing is ever given to a shell.
using Command = std::vector<std::string>;

// How a started program ended.
struct RunOutcome {
  // wait_failed: it was started, but how it ended cannot be known (with
  // SIGCHLD ignored the system reaps the children itself).
  enum class Kind { exited, killed, not_started, wait_failed };
  Kind kind = Kind::exited;
  // The exit status, the signal number, or the errno of the failed start or
  // wait.
  int code = 0;

  bool succeeded() const { return kind == Kind::exited && code == 0; }
  // "exit status 1", "killed by signal 9 (Killed)",
  // "could not be started: No such file or directory",
  // "could not be waited for: No child processes".
  std::string describe() const;
};

// One argument as a POSIX shell reads it back unchanged: bare when it holds
// only characters without meaning to the shell, single-quoted otherwise.
std::string shell_quote(const std::string &argument);

// The command as one line that can be pasted into a terminal.
std::string trace_line(const Command &command);

// The text as a comment of the trace, "# " first: every line break in it
// (a file name may hold one) is followed by "# " too, so that no part of it
// runs when the trace is pasted into a shell. No line end at the end.
std::string trace_comment(const std::string &text);

// What the caller does while a started program runs: the wait polls the
// program, and in between hands the time to this.
class WaitHook {
public:
  virtual ~WaitHook() = default;
  // Spends about `seconds` on the caller's own work, such as a window's
  // events; returning sooner is fine. Sleeps by default.
  virtual void pass(double seconds);
  // The signal to send the program so that it ends early; 0 while it should
  // run on. Each signal is sent once per program.
  virtual int stop_signal() { return 0; }
};

// Starts the program (found on PATH) with the command's arguments, no shell
// in between, and waits for it.
RunOutcome run_command(const Command &command);
RunOutcome run_command(const Command &command, WaitHook &hook);

// What a program wrote while it ran, and how it ended.
struct CapturedRun {
  RunOutcome outcome;
  std::string out, err;
};

// Runs the program as run_command does, with no input, and keeps what it
// writes to standard output and error (for the commands whose answer the
// caller reads, such as a scheduler's).
CapturedRun run_captured(const Command &command);

// Programs started to run on their own, such as a file manager the user
// closes when they like: never waited for, so the caller (a window) goes on
// at once, but reaped once they have ended, so that none stays a zombie.
class BackgroundPrograms {
public:
  BackgroundPrograms() = default;
  // Those still running are left to run: the system reaps them once this
  // process has ended.
  ~BackgroundPrograms() { reap(); }
  BackgroundPrograms(const BackgroundPrograms &) = delete;
  BackgroundPrograms &operator=(const BackgroundPrograms &) = delete;

  // Starts the program (found on PATH) with the command's arguments, no
  // shell in between; how it failed to start, none when it started.
  std::optional<RunOutcome> start(const Command &command);

  struct Ended {
    Command command;
    RunOutcome outcome;
  };
  // The programs that have ended since the last look, and how; it never
  // waits for one that runs.
  std::vector<Ended> reap();

  bool any_running() const { return !running_.empty(); }

private:
  std::vector<std::pair<pid_t, Command>> running_;
};

// Whether a program of that name would be found on PATH and could be run.
bool on_path(const std::string &program);

// Writes the trace line and a line end to standard output, flushes, then
// runs the command.
RunOutcome echo_and_run(const Command &command);
RunOutcome echo_and_run(const Command &command, WaitHook &hook);

// What a run uses to carry out its commands; tests record them instead.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  virtual RunOutcome run(const Command &command) = 0;
  // For a command that must end on its own even when the run is being
  // stopped, such as a delete of the clean-up: it is sent no signal.
  virtual RunOutcome run_to_end(const Command &command) { return run(command); }
};

class EchoingRunner : public CommandRunner {
public:
  EchoingRunner() = default;
  // The hook must outlive the runner.
  explicit EchoingRunner(WaitHook &hook) : hook_(&hook) {}

  RunOutcome run(const Command &command) override;
  RunOutcome run_to_end(const Command &command) override;

private:
  WaitHook *hook_ = nullptr;
};
