#include "stand_ins.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Read by environment() to copy this process's own variables.
extern char **environ;

namespace stand_in {

Tools::Tools(const std::vector<std::string> &names) {
  for (const std::string &name : names)
    if (symlink(SLOW_TOOL_PATH, bin_.file(name).c_str()) != 0)
      throw std::runtime_error("cannot link the stand-in for " + name);
}

std::map<std::string, std::string>
Tools::variables(const std::map<std::string, std::string> &settings) const {
  std::map<std::string, std::string> set = settings;
  const char *path = std::getenv("PATH");
  set["PATH"] = bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
  set["SLOW_TOOL_DIR"] = pids_.path();
  // Only the key's presence matters; any value turns on the preload.
  if (settings.count("SLOW_RENAME_NUMBER")) {
    set["LD_PRELOAD"] = SLOW_RENAME_PATH;
    // A program built with AddressSanitizer wants its runtime loaded first;
    // the stand-in replaces no call of the sanitizer's.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Appends to any ASAN_OPTIONS already set, keeping the user's options ahead of this one.
    set["ASAN_OPTIONS"] = (asan ? std::string(asan) + ":" : std::string()) +
                          "verify_asan_link_order=0";
  }
  return set;
}

std::vector<std::string>
Tools::environment(const std::map<std::string, std::string> &settings) const {
  const std::map<std::string, std::string> set = variables(settings);
  std::vector<std::string> result;
  // Copies each inherited variable unless `set` overrides it, comparing the text before the first
  // '='. This way every overridden name appears exactly once, with its new value.
  for (char **entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!set.count(text.substr(0, text.find('='))))
      result.push_back(text);
  }
  for (const auto &[key, value] : set)
    result.push_back(key + "=" + value);
  return result;
}

pid_t Tools::wait_for_pid(const std::string &name,
                          std::chrono::milliseconds timeout) const {
  const std::string file = held_step::file(pids_.path(), name, "pid");
  if (!fixture::eventually([&] { return fixture::exists(file); }, timeout))
    return 0;
  return static_cast<pid_t>(std::atol(fixture::read_bytes(file).c_str()));
}

void Tools::let_go(const std::string &name) const {
  held_step::write_whole(held_step::file(pids_.path(), name, "go"), "");
}

bool Tools::waited_out(const std::string &name) const {
  return fixture::exists(held_step::file(pids_.path(), name, "waited-out"));
}

OnPath::OnPath(const Tools &tools,
               const std::map<std::string, std::string> &settings) {
  for (const auto &[key, value] : tools.variables(settings)) {
    const char *old = std::getenv(key.c_str());
    // Records the earlier value, or its absence, so the destructor can restore the variable or
    // unset it.
    saved_.emplace_back(key,
                        old ? std::optional<std::string>(old) : std::nullopt);
    setenv(key.c_str(), value.c_str(), 1);
  }
}

OnPath::~OnPath() {
  for (const auto &[key, value] : saved_) {
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
}

Opener::Opener() {
  const char *path = std::getenv("PATH");
  // Kept so the destructor can restore PATH exactly.
  path_ = path ? path : "/usr/bin:/bin";
  const std::string script = folder_.file("xdg-open");
  // Bounded, so that a stand-in no one lets go still ends.
  fixture::write_bytes(script, "#!/bin/sh\ncd '" + folder_.path() +
                                   "' || exit 9\n" + R"sh(
printf '%s\n' "$$" "$@" > record.part && mv record.part record
i=0
while [ ! -e go ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
exit "$(cat go 2>/dev/null || echo 0)"
)sh");
  chmod(script.c_str(), 0755);
  setenv("PATH", (folder_.path() + ":" + path_).c_str(), 1);
}

Opener::~Opener() {
  setenv("PATH", path_.c_str(), 1);
  // Its folder goes with the test, and with it the way to let it go.
  if (fixture::exists(folder_.file("go")))
    return;
  // A zero timeout reads the record only if the script has already started, without waiting for
  // it; the first line is its pid.
  if (const auto lines = started(std::chrono::milliseconds(0)))
    if (!lines->empty())
      kill(static_cast<pid_t>(std::atol(lines->front().c_str())), SIGKILL);
}

std::optional<std::vector<std::string>>
Opener::started(std::chrono::milliseconds timeout) const {
  // Returns nullopt if the record is still absent after `timeout`. Otherwise the first line is the
  // pid and each later line is one argument.
  if (!fixture::eventually([&] { return fixture::exists(record()); }, timeout))
    return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(fixture::read_bytes(record()));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void Opener::let_go(int status) const {
  held_step::write_whole(folder_.file("go"), std::to_string(status));
}

// Returns false only for ESRCH, so a process that exists but refuses the signal (EPERM) counts as
// alive.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

Background::Background(const std::vector<std::string> &command,
                       const std::vector<std::string> &environment) {
  // Copies are needed because posix_spawnp takes non-const char pointers, and the copies must
  // outlive the spawn call.
  std::vector<std::string> strings = command, env = environment;
  std::vector<char *> argv, envp;
  for (std::string &s : strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string &s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, files_.file("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, files_.file("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes a new group whose id is the child's pid, which is why kill(-pid_) reaches the
  // whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(),
                   envp.data()) != 0)
    pid_ = 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
  if (pid_ > 0) {
    // Kills the whole group, then reaps the leader so it does not linger as a zombie.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Background::wait_for_end(std::chrono::milliseconds timeout) {
  int status = 0;
  if (!fixture::eventually(
          [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
    return -1;
  // Once reaped, pid_ is cleared so the destructor does not signal a process group that no longer
  // exists.
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string Background::out() const {
  return fixture::read_bytes(files_.file("out"));
}
std::string Background::err() const {
  return fixture::read_bytes(files_.file("err"));
}

} // namespace stand_in
