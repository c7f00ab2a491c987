// app/window/: the window, the front end the desktop starts. This file is
// the part of its end message that needs no toolkit, so that it can be
// tested without a display.

#include "app/window/run_summary.h"

#include "pyramid/memory.h"
#include "pyramid/platform.h"
#include "util/numtext.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

const char *const nothing_chosen_message =
    "No image is chosen: choose the images to make pyramids of with the "
    "\"...\" button first.";

namespace {

// Every made pyramid lies in this folder; empty when they lie in several.
std::string one_folder_of(const std::vector<std::string> &made) {
  // Reads front() before the loop, so it needs at least one path: where_made reaches it only with
  // more than one pyramid, and made_list only with a non-empty list. The first comparison is the
  // first path with itself.
  const std::string first = folder_of(made.front());
  for (const std::string &pyramid : made)
    if (folder_of(pyramid) != first)
      return "";
  return first;
}

// Where the pyramids are, as a sentence.
std::string where_made(const std::vector<std::string> &made) {
  if (made.size() == 1)
    return "It is " + made.front() + ".";
  const std::string folder = one_folder_of(made);
  if (!folder.empty())
    return "They are in " + folder + ".";
  // Each distinct folder is kept once, in the order first met: a/x.tif, b/y.tif and a/z.tif count
  // as two folders.
  std::vector<std::string> folders;
  for (const std::string &pyramid : made)
    if (std::find(folders.begin(), folders.end(), folder_of(pyramid)) ==
        folders.end())
      folders.push_back(folder_of(pyramid));
  return "They are in " + counted(folders.size(), "folder", "folders") + ".";
}

} // namespace

std::string run_summary(const BatchReport &report, const RunFacts &facts) {
  const std::size_t made = report.made.size();
  std::string text =
      counted(made, "pyramid was made", "pyramids were made") + ", ";
  // The size appears only when something was made, and "in all" only when more than one was.
  if (made > 0)
    text += mebibytes(facts.bytes_made) + (made > 1 ? " in all, " : ", ");
  text += "in " + duration_text(facts.seconds) + ".\n";
  if (made > 0)
    text += where_made(report.made) + "\n";
  // The failures and notes come after a blank line, and only when describe gives any.
  const std::string details = describe(report);
  if (!details.empty())
    text += "\n" + details;
  return text;
}

std::uint64_t files_bytes(const std::vector<std::string> &files) {
  std::uint64_t bytes = 0;
  for (const std::string &file : files) {
    std::error_code error;
    // The error_code overload does not throw: a missing or unreadable file sets error and adds
    // nothing.
    const std::uintmax_t size = fs::file_size(file, error);
    if (!error)
      bytes += size;
  }
  return bytes;
}

std::string duration_text(double seconds) {
  // Written as a negated comparison so that NaN, as well as a negative time, becomes 0.
  if (!(seconds >= 0))
    seconds = 0;
  if (seconds < 10) {
    // Under ten seconds the tenths are rounded once and then split: 3.46 gives 35, shown as "3.5
    // s", and 9.96 gives 100, shown as "10.0 s".
    const long tenths = std::lround(seconds * 10);
    return int2str(int(tenths / 10)) + "." + int2str(int(tenths % 10)) + " s";
  }
  const long whole = std::lround(seconds);
  if (whole < 60)
    return int2str(int(whole)) + " s";
  // 125.4 rounds to 125, giving "2 min 5 s".
  if (whole < 3600)
    return int2str(int(whole / 60)) + " min " + int2str(int(whole % 60)) +
           " s";
  // From an hour up the seconds are dropped: 3725 gives "1 h 2 min". The hours go through
  // to_string because whole / 3600 is a long.
  return std::to_string(whole / 3600) + " h " +
         int2str(int(whole % 3600 / 60)) + " min";
}

std::string folder_of(const std::string &file) {
  const std::string folder = fs::path(file).parent_path().string();
  // A bare file name has an empty parent path, so "." stands for the current folder.
  return folder.empty() ? "." : folder;
}

std::vector<std::string> made_list(const std::vector<std::string> &made) {
  // Whole paths are kept when the list is empty or the pyramids lie in several folders, since then
  // no one folder is named that bare names could be read against.
  if (made.empty() || one_folder_of(made).empty())
    return made;
  std::vector<std::string> names;
  for (const std::string &pyramid : made)
    names.push_back(fs::path(pyramid).filename().string());
  return names;
}

Command open_folder_command(const std::string &folder) {
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  // When no absolute path can be had, the "./" prefix still keeps a leading '-' from being read as
  // an option.
  if (error)
    return {platform::folder_opener(), "./" + folder};
  // lexically_normal drops "." and ".." parts without touching the file system, so
  // "/w/./out/../pyr" becomes "/w/pyr".
  return {platform::folder_opener(), absolute.lexically_normal().string()};
}
