/*
 * Runs real child processes to check that each argument reaches the program byte for byte, and
 * that the echoed trace lines and trace comments, pasted into sh, give back the same arguments and
 * run nothing more. RunOutcome must tell a normal exit, a signal, a failed start and a failed wait
 * apart. A WaitHook must be called in short slices and may pass a stop signal on to the child.
 * Output is read through gtest's stdout capture, so the child's output lands in this process's
 * stdout.
 */
#include "pyramid/runner.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each entry would be split, expanded, globbed or read as an option if it went through a shell or
// a naive split: quotes, command substitution, a newline, non-ASCII text, a leading dash and an
// empty string among them.
const std::vector<std::string> hostile_arguments = {
    "a b",  "it's",  "say \"hi\"", "$(touch /tmp/pwned)", "a;b",
    "`id`", "*.tif", "two\nlines", "back\\slash",         "Zdjęcia ąę",
    "-x",   "",      "a,1.tif"};

// Wraps each argument in brackets, so an empty argument shows as "[]" and a dropped or merged one
// changes the text.
std::string expected_echo_output(const std::vector<std::string> &arguments) {
  std::string out;
  for (const std::string &a : arguments)
    out += "[" + a + "]\n";
  return out;
}

} // namespace

// The command is run as an argument vector, so the echo helper must print the list exactly.
TEST(Runner, EveryArgumentArrivesUnchanged) {
  Command command{ECHO_ARGS_PATH};
  command.insert(command.end(), hostile_arguments.begin(),
                 hostile_arguments.end());
  CaptureStdout();
  const RunOutcome outcome = run_command(command);
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  EXPECT_EQ(out, expected_echo_output(hostile_arguments));
}

// trace_line must quote every argument so that sh -c, reading it back, rebuilds the same vector,
// newline and empty string included.
TEST(Runner, TraceLinePastedIntoAShellGivesTheSameArguments) {
  Command command{ECHO_ARGS_PATH};
  command.insert(command.end(), hostile_arguments.begin(),
                 hostile_arguments.end());
  CaptureStdout();
  run_command({"sh", "-c", trace_line(command)});
  EXPECT_EQ(GetCapturedStdout(), expected_echo_output(hostile_arguments));
}

// Regression: a file name with a line break put a bare command in the trace.
TEST(Runner, ATraceCommentPastedIntoAShellRunsNothing) {
  // Each line break starts a new "# " line. In "\r\n" the \r stays on the first line, and a
  // trailing newline or empty text still leaves a bare "# ".
  const struct {
    std::string text;
    std::string comment;
  } cases[] = {
      {"the run was stopped", "# the run was stopped"},
      {"/d/x\ntouch PWNED\n.tif was not finished",
       "# /d/x\n# touch PWNED\n# .tif was not finished"},
      {"a\r\necho PWNED", "# a\r# \n# echo PWNED"},
      {"ends\n", "# ends\n# "},
      {"", "# "},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(trace_comment(c.text), c.comment) << c.text;
    CaptureStdout();
    // The appended echo must be the only output, which shows that no line of the text escaped its
    // comment.
    run_command({"sh", "-c", trace_comment(c.text) + "\necho after"});
    EXPECT_EQ(GetCapturedStdout(), "after\n") << c.text;
  }
}

// The echo is printed before the program runs, quoting only the argument that needs it.
TEST(Runner, EchoComesFirstThenTheProgramsOutput) {
  CaptureStdout();
  const RunOutcome outcome = echo_and_run({ECHO_ARGS_PATH, "a b", "c"});
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(out, std::string(ECHO_ARGS_PATH) + " 'a b' c\n[a b]\n[c]\n");
}

// kill -KILL $$ kills the shell itself, so the outcome is killed with SIGKILL. A missing program
// gives not_started with ENOENT as its code. Only an exit with status 0 counts as success.
TEST(Runner, ReportsHowAProgramEnded) {
  const struct {
    Command command;
    RunOutcome::Kind kind;
    int code;
    const char *described;
  } cases[] = {
      {{"true"}, RunOutcome::Kind::exited, 0, "exit status 0"},
      {{"sh", "-c", "exit 3"}, RunOutcome::Kind::exited, 3, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"},
       RunOutcome::Kind::killed,
       SIGKILL,
       "killed by signal 9 (Killed)"},
      {{"queldor-no-such-program"},
       RunOutcome::Kind::not_started,
       ENOENT,
       "could not be started: No such file or directory"},
  };
  for (const auto &c : cases) {
    const RunOutcome outcome = run_command(c.command);
    EXPECT_EQ(outcome.kind, c.kind) << c.command[0];
    EXPECT_EQ(outcome.code, c.code) << c.command[0];
    EXPECT_EQ(outcome.describe(), c.described);
    EXPECT_EQ(outcome.succeeded(),
              c.code == 0 && c.kind == RunOutcome::Kind::exited);
  }
}

// Regression: a failed wait was reported as a failed start.
TEST(Runner, AFailedWaitIsToldAsSuch) {
  // With SIGCHLD ignored, finished children are reaped without a wait, so the wait fails with
  // ECHILD and must be told as wait_failed. The saved action is put back at once, so later tests
  // wait normally.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &saved);
  const RunOutcome outcome = run_command({"true"});
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::wait_failed);
  EXPECT_EQ(outcome.describe(), "could not be waited for: No child processes");
}

// The echo comes before the start is tried, so it appears even when the program is missing.
TEST(Runner, MissingProgramIsStillEchoed) {
  CaptureStdout();
  const RunOutcome outcome = echo_and_run({"queldor-no-such-program", "x y"});
  EXPECT_EQ(GetCapturedStdout(), "queldor-no-such-program 'x y'\n");
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::not_started);
}

namespace {

// Counts the waits, and asks for a stop with `signal` after `after` of them.
// The program it is given, run_until_passes(n), ends after n of them.
struct CountingHook : WaitHook {
  // On the ends_after-th pass it creates the file the child waits for, so the child ends only
  // after that many passes.
  void pass(double seconds) override {
    if (++passes == ends_after)
      fixture::write_bytes(end.file("end"), "");
    longest = std::max(longest, seconds);
    WaitHook::pass(seconds);
  }
  // With the defaults, after 0 and signal 0, this returns 0 on every pass and no stop is asked
  // for.
  int stop_signal() override { return passes >= after ? signal : 0; }
  Command run_until_passes(int n) {
    ends_after = n;
    return {"sh", "-c", fixture::runs_until_there(end.file("end"))};
  }
  int passes = 0;
  double longest = 0;
  int after = 0;
  int signal = 0;
  int ends_after = 0;
  fixture::TempDir end;
};

} // namespace

// Ten passes must come, and none may be longer than 0.05 s.
TEST(Runner, TheWaitHandsItsTimeToTheHookInShortPieces) {
  CountingHook hook;
  const RunOutcome outcome = run_command(hook.run_until_passes(10), hook);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  EXPECT_GE(hook.passes, 10);
  EXPECT_LE(hook.longest, 0.05);
}

// After three passes the hook asks for the signal; sleep 20 must then end killed by that very
// signal.
TEST(Runner, AStopIsPassedOnToTheProgram) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    CountingHook hook;
    hook.after = 3;
    hook.signal = signal;
    // Killed by the signal: not waited out, which would end it with 0.
    const RunOutcome outcome = run_command({"sleep", "20"}, hook);
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::killed) << outcome.describe();
    EXPECT_EQ(outcome.code, signal);
  }
}

// stop_signal asks for SIGTERM from the first pass, yet run_to_end must ignore it and let the
// child end after three passes, while run with the same hook stops sleep 20.
TEST(Runner, ACommandRunToItsEndGetsNoStop) {
  CountingHook hook;
  hook.signal = SIGTERM;
  EchoingRunner runner(hook);
  CaptureStdout();
  const RunOutcome outcome = runner.run_to_end(hook.run_until_passes(3));
  EXPECT_EQ(GetCapturedStdout().rfind("sh -c ", 0), 0u);
  // It ends only once the hook's own work has been done three times.
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  CaptureStdout();
  EXPECT_EQ(runner.run({"sleep", "20"}).kind, RunOutcome::Kind::killed);
  // Discards the echo of the sleep command.
  GetCapturedStdout();
}
