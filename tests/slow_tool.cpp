// Stands in for a tool on PATH, under the tool's own name (a link to this
// program), so a test can catch a run in the middle of a step. When its
// arguments, joined by blanks, hold $SLOW_<NAME>_WHEN (NAME the tool's name
// in capitals) and it is the first such call, it writes its pid into
// $SLOW_TOOL_DIR/<name>.pid, writes a few bytes into its last argument when
// $SLOW_<NAME>_PARTIAL is set (a half-written output), and waits
// $SLOW_<NAME>_SECONDS (default 30). Then it becomes the real tool,
// /usr/bin/<name>.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

std::string setting(const std::string &name, const std::string &what) {
  std::string key = "SLOW_";
  for (char c : name)
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  key += "_" + what;
  const char *value = std::getenv(key.c_str());
  return value ? value : "";
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

} // namespace

int main(int argc, char **argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::string joined;
  for (int i = 1; i < argc; ++i)
    joined += (i > 1 ? " " : "") + std::string(argv[i]);

  const std::string when = setting(name, "WHEN");
  const char *dir = std::getenv("SLOW_TOOL_DIR");
  const std::string pid_file =
      std::string(dir ? dir : "/tmp") + "/" + name + ".pid";
  if (!when.empty() && joined.find(when) != std::string::npos &&
      !exists(pid_file)) {
    if (!setting(name, "PARTIAL").empty() && argc > 1)
      if (FILE *out = std::fopen(argv[argc - 1], "wb")) {
        std::fputs("partial", out);
        std::fclose(out);
      }
    // Written whole under another name, then renamed, so a reader never
    // sees half a number.
    const std::string part = pid_file + ".part";
    if (FILE *out = std::fopen(part.c_str(), "w")) {
      std::fprintf(out, "%ld\n", static_cast<long>(getpid()));
      std::fclose(out);
      std::rename(part.c_str(), pid_file.c_str());
    }
    const std::string seconds = setting(name, "SECONDS");
    timespec pause{seconds.empty() ? 30 : std::atoi(seconds.c_str()), 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  const std::string real = "/usr/bin/" + name;
  execv(real.c_str(), argv);
  std::perror(real.c_str());
  return 127;
}
