// The folders' includes point down or sideways only: the front ends use
// the library, the driver uses the engines, the engines use the format,
// and nothing below reaches back up.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every source file of the program, by its path from the project root, with
// the project headers it includes.
std::map<std::string, std::vector<std::string>> project_includes() {
  const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::map<std::string, std::vector<std::string>> includes;
  for (const char *top : {"app", "pyramid", "util"})
    for (const auto &entry :
         fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / top)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp")
        continue;
      const std::string file =
          fs::relative(entry.path(), SOURCE_DIR).generic_string();
      std::ifstream in(entry.path());
      std::string line;
      std::smatch m;
      auto &list = includes[file];
      while (std::getline(in, line))
        if (std::regex_search(line, m, include_line))
          list.push_back(m[1]);
    }
  return includes;
}

// The folder a path is in: "pyramid/tiff" for "pyramid/tiff/tiff_file.h".
std::string room(const std::string &path) {
  return fs::path(path).parent_path().generic_string();
}

} // namespace

TEST(Layout, NoFolderIncludesOneAboveIt) {
  // What each folder's files may not include, and why.
  const struct {
    const char *from;
    std::set<std::string> not_to; // folders, or single headers
    const char *why;
  } rules[] = {
      {"util", {"app", "pyramid", "pyramid/driver", "pyramid/tools",
                "pyramid/direct", "pyramid/tiff"},
       "the helpers know nothing of images"},
      {"pyramid/tiff", {"pyramid", "pyramid/driver", "pyramid/tools",
                        "pyramid/direct"},
       "the format knows no engine and no driver"},
      {"pyramid/tools", {"pyramid/driver", "pyramid/direct"},
       "an engine sees the driver only through pyramid/engine.h"},
      {"pyramid/direct", {"pyramid/driver", "pyramid/tools"},
       "an engine sees the driver only through pyramid/engine.h"},
      {"pyramid", {"pyramid/driver"},
       "what the engines share knows no driver"},
      {"app/cli", {"app/window"}, "the command line knows no window"},
      {"app/slurm", {"app/window"}, "the Slurm front end knows no window"},
  };
  const auto includes = project_includes();
  ASSERT_GT(includes.size(), 20u) << "the sources were not found";
  for (const auto &[file, list] : includes)
    for (const auto &rule : rules) {
      if (room(file) != rule.from)
        continue;
      for (const std::string &header : list)
        EXPECT_TRUE(rule.not_to.count(room(header)) == 0 &&
                    rule.not_to.count(header) == 0)
            << file << " includes " << header << ": " << rule.why;
    }
  const auto in_app = [](const std::string &path) {
    return path.rfind("app/", 0) == 0;
  };
  for (const auto &[file, list] : includes)
    for (const std::string &header : list)
      EXPECT_TRUE(in_app(file) || !in_app(header))
          << file << " includes " << header
          << ": the front ends use the library, not it them";
}

TEST(Layout, NoIncludeCycle) {
  const auto includes = project_includes();
  // Depth first; a header met again while it is still open closes a cycle.
  std::map<std::string, int> state; // 1 open, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string &)> visit = [&](const std::string &f) {
    state[f] = 1;
    path.push_back(f);
    const auto found = includes.find(f);
    if (found != includes.end())
      for (const std::string &header : found->second) {
        if (state[header] == 1) {
          std::string cycle;
          for (auto at = std::find(path.begin(), path.end(), header);
               at != path.end(); ++at)
            cycle += *at + " -> ";
          ADD_FAILURE() << "include cycle: " << cycle << header;
        } else if (state[header] == 0) {
          visit(header);
        }
      }
    path.pop_back();
    state[f] = 2;
  };
  for (const auto &entry : includes)
    if (state[entry.first] == 0)
      visit(entry.first);
}
