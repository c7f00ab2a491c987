// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#include "pyramid/runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The caller's environment, handed on unchanged to each program posix_spawnp starts.
extern char **environ;

namespace {

// Letters, digits and these marks mean nothing to a POSIX shell, so an argument of them alone
// needs no quotes.
bool needs_no_quotes(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || std::strchr("@%+=:,./_-", c) != nullptr;
}

// waitpid is never asked about stopped children here, so a status that is not a death by signal is
// an exit.
RunOutcome outcome_of(int status) {
  if (WIFSIGNALED(status))
    return {RunOutcome::Kind::killed, WTERMSIG(status)};
  return {RunOutcome::Kind::exited, WEXITSTATUS(status)};
}

// The command as the argument vector a program is started with; it points
// into the command, which must outlive it.
std::vector<char *> argument_vector(const Command &command) {
  std::vector<char *> argv;
  for (const std::string &argument : command)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A started child that is always waited for, so none is left behind as a
// zombie, whichever way the caller leaves.
class ChildProcess {
public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    // A child already reaped by wait has pid_ -1 and is not waited for again; otherwise this
    // blocks until it ends, retrying a wait a signal broke off.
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
      // ECHILD, for one, when the system reaps children itself; the child is then given up, as no
      // wait can tell how it ended.
      if (got < 0 && errno != EINTR) {
        const int error = errno;
        pid_ = -1;
        return {RunOutcome::Kind::wait_failed, error};
      }
      const int signal = hook.stop_signal();
      // A hook that moves from SIGINT to SIGTERM gets the second sent too, while the same signal
      // returned on every poll is sent only once.
      if (signal != 0 && signal != sent) {
        kill(pid_, signal);
        sent = signal;
      }
      hook.pass(pause);
      // The pauses run 1, 2, 4, 8, 16, 32 ms, then stay at 50 ms.
      pause = std::min(pause * 2, 0.05);
    }
  }

private:
  pid_t pid_;
};

// A pipe's two ends, each closed with it; neither is inherited by a program
// started, except as the descriptor it is given.
class Pipe {
public:
  Pipe() {
    // Both ends stay -1 on failure, so made() is false and errno still tells why.
    if (::pipe2(ends_, O_CLOEXEC) != 0)
      ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    close_reading();
    close_writing();
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;

  bool made() const { return ends_[0] >= 0; }
  int reading() const { return ends_[0]; }
  int writing() const { return ends_[1]; }
  void close_reading() { close_end(0); }
  void close_writing() { close_end(1); }

private:
  void close_end(int end) {
    if (ends_[end] >= 0)
      ::close(ends_[end]);
    ends_[end] = -1;
  }
  int ends_[2];
};

// Reads both pipes until each is at its end, so a program that fills one
// while the other is read is never stuck.
void read_to_end(Pipe &out, Pipe &err, std::string &out_text,
                 std::string &err_text) {
  Pipe *pipes[2] = {&out, &err};
  std::string *texts[2] = {&out_text, &err_text};
  for (;;) {
    pollfd polled[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (pipes[i]->reading() >= 0) {
        polled[count] = {pipes[i]->reading(), POLLIN, 0};
        which[count++] = i;
      }
    if (count == 0)
      return;
    // No timeout: poll blocks until a pipe has data or is closed; a failure other than an
    // interrupt keeps what was read so far.
    if (::poll(polled, nfds_t(count), -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    for (int p = 0; p < count; ++p) {
      // A hang-up sets revents too, so the read below finds end of file and closes that end.
      if (polled[p].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::read(polled[p].fd, buffer, sizeof buffer);
      // End of file, or a read error other than an interrupt, closes the end, so it is not polled
      // again and the loop ends once both are closed.
      if (got > 0)
        texts[which[p]]->append(buffer, std::size_t(got));
      else if (got == 0 || errno != EINTR)
        pipes[which[p]]->close_reading();
    }
  }
}

// Waits as the hook does, but never stops the program.
class WaitToEnd : public WaitHook {
public:
  // stop_signal is not overridden, so the base's 0 keeps the program running while the inner
  // hook's pass still runs.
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
  // An empty argument is never bare, so it becomes '' and stays one argument.
  bool bare = !argument.empty();
  for (char c : argument)
    bare = bare && needs_no_quotes(c);
  if (bare)
    return argument;
  std::string quoted = "'";
  for (char c : argument) {
    // A quote cannot stand inside single quotes: it closes them, adds an escaped quote and
    // reopens, so it's becomes 'it'\''s'.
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
  // For example, a, a line end, b becomes # a, a line end, # b.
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
  // An empty command has no program to start.
  if (command.empty())
    return {RunOutcome::Kind::not_started, EINVAL};
  std::vector<char *> argv = argument_vector(command);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0)
    return {RunOutcome::Kind::not_started, error};
  return ChildProcess(pid).wait(hook);
}

CapturedRun run_captured(const Command &command) {
  CapturedRun run;
  if (command.empty()) {
    run.outcome = {RunOutcome::Kind::not_started, EINVAL};
    return run;
  }
  std::vector<char *> argv = argument_vector(command);
  Pipe out, err;
  if (!out.made() || !err.made()) {
    run.outcome = {RunOutcome::Kind::not_started, errno};
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No input: a program that reads it finds its end at once rather than waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // Duplicated onto 1 and 2, the ends lose close-on-exec in the child; the pipes' own descriptors
  // close at exec.
  posix_spawn_file_actions_adddup2(&actions, out.writing(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.writing(), STDERR_FILENO);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    run.outcome = {RunOutcome::Kind::not_started, error};
    return run;
  }
  // Wrapped before the reads, so the child is waited for however this returns.
  ChildProcess child(pid);
  // The parent's write ends must close, or the reads never see end of file while this process
  // holds them.
  out.close_writing();
  err.close_writing();
  read_to_end(out, err, run.out, run.err);
  WaitHook sleep;
  // Both pipes are drained first, so the child cannot block on a full pipe while it is waited for;
  // the default hook sleeps and sends no stop.
  run.outcome = child.wait(sleep);
  return run;
}

std::optional<RunOutcome> BackgroundPrograms::start(const Command &command) {
  if (command.empty())
    return RunOutcome{RunOutcome::Kind::not_started, EINVAL};
  std::vector<char *> argv = argument_vector(command);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0)
    return RunOutcome{RunOutcome::Kind::not_started, error};
  running_.emplace_back(pid, command);
  return std::nullopt;
}

std::vector<BackgroundPrograms::Ended> BackgroundPrograms::reap() {
  std::vector<Ended> ended;
  for (auto program = running_.begin(); program != running_.end();) {
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(program->first, &status, WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    // 0: still running, kept for a later look.
    if (got == 0) {
      ++program;
      continue;
    }
    // A failed wait, such as ECHILD when the system reaped it, still removes the program, reported
    // as wait_failed with that errno.
    const RunOutcome outcome =
        got == program->first
            ? outcome_of(status)
            : RunOutcome{RunOutcome::Kind::wait_failed, errno};
    ended.push_back({program->second, outcome});
    program = running_.erase(program);
  }
  return ended;
}

bool on_path(const std::string &program) {
  const auto runnable = [](const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  // A name with a slash is a path: checked as it stands, with no search.
  if (program.find('/') != std::string::npos)
    return runnable(program);
  const char *path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    // The last folder has no colon after it: find gives npos, and min turns that into the string's
    // end.
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    // An empty entry means the current folder: in /bin::/usr/bin the middle one is tried as
    // ./program.
    if (runnable((folder.empty() ? "." : folder) + "/" + program))
      return true;
    if (end == folders.size())
      return false;
    start = end + 1;
  }
}

RunOutcome echo_and_run(const Command &command) {
  WaitHook sleep;
  return echo_and_run(command, sleep);
}

RunOutcome echo_and_run(const Command &command, WaitHook &hook) {
  // Flushed before the start, so the trace line comes out ahead of anything the program writes.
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
  // The wrapper keeps the hook's pass, so a window is still answered, but never sends the stop.
  WaitToEnd to_end(hook_ ? *hook_ : sleep);
  return echo_and_run(command, to_end);
}
