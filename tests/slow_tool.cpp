// Stands in for a tool on PATH, under the tool's own name (a link to this
// program), so a test can catch a run in the middle of a step. When its
// arguments, joined by blanks, hold $SLOW_<NAME>_WHEN (NAME the tool's name
// in capitals) and it is the first such call, it writes a few bytes into its
// last argument when $SLOW_<NAME>_PARTIAL is set (a half-written output),
// and holds the step (held_step.h: $SLOW_TOOL_DIR/<name>.pid, until the test
// lets it go). Then it becomes the real tool, /usr/bin/<name>.
#include "held_step.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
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

} // namespace

int main(int argc, char **argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::string joined;
  for (int i = 1; i < argc; ++i)
    joined += (i > 1 ? " " : "") + std::string(argv[i]);

  const std::string when = setting(name, "WHEN");
  const char *dir = std::getenv("SLOW_TOOL_DIR");
  const std::string folder = dir ? dir : "/tmp";
  if (!when.empty() && joined.find(when) != std::string::npos &&
      !held_step::exists(held_step::file(folder, name, "pid"))) {
    if (!setting(name, "PARTIAL").empty() && argc > 1)
      if (FILE *out = std::fopen(argv[argc - 1], "wb")) {
        std::fputs("partial", out);
        std::fclose(out);
      }
    held_step::hold(folder, name);
  }
  const std::string real = "/usr/bin/" + name;
  execv(real.c_str(), argv);
  std::perror(real.c_str());
  return 127;
}
