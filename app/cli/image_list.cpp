// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#include "app/cli/image_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Names a file by device and inode through stat, which follows links, so two paths that reach one
// file (through a link, a hard link or another spelling) get the same id. When stat fails (a
// missing file, no permission) there is no id, and such a path is never matched as a repeat.
std::optional<FileId> file_id(const std::string &path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

// The tidied path, unless it names another file than the path given: "x/.."
// climbs out of where a link x points, not out of x's own folder, and the
// file the user named is the one to make.
std::string path_to_use(const std::string &given) {
  const std::string tidied = tidy_path(given);
  // An unchanged path needs no disk lookups.
  if (tidied == given)
    return tidied;
  const auto given_id = file_id(given), tidied_id = file_id(tidied);
  // The given path is kept only when both paths exist and reach different files; if either cannot
  // be stat'ed, the tidied one is used. Example: with link x pointing to /data/a, "x/../b" is
  // /data/b on disk but tidies to "b"; if both exist and differ, "x/../b" is kept.
  return given_id && tidied_id && *given_id != *tidied_id ? given : tidied;
}

// The folder `place` (relative, clean) under `root`, which is kept as it
// is; see path_to_use.
std::string under(const std::string &root, const fs::path &place) {
  // An empty place (an image directly in root) is root itself, and a root of "." is dropped so
  // paths read "sub/a.tif" rather than "./sub/a.tif".
  if (place.empty())
    return root;
  if (root == ".")
    return place.string();
  return (fs::path(root) / place).string();
}

std::string joined(const std::string &folder, const std::string &name) {
  if (folder == ".")
    return name;
  // A separator is added only when the folder lacks a trailing one, so "/" and "a.tif" give
  // "/a.tif", not "//a.tif".
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Gathers one ImageList over all arguments. seen_ spans every argument, so a file named twice, or
// met both by name and inside a folder, is listed once. take() moves the list out and ends the
// Lister's use.
class Lister {
public:
  explicit Lister(const ListOptions &options) : options_(options) {}

  void add(const std::string &argument) {
    const std::string path = path_to_use(argument);
    std::error_code error;
    // Errors from is_directory are ignored, so a missing or unreadable path is handed on as a
    // file.
    if (fs::is_directory(path, error)) {
      add_folder(path);
      return;
    }
    const fs::path as_path(path);
    const std::string name = as_path.filename().string();
    // A path that is not a folder but ends in "/", "." or ".." (for example "missing/") has no
    // usable file name.
    if (name.empty() || name == "." || name == "..") {
      list_.problems.push_back(argument + ": not a folder");
      return;
    }
    const std::string folder =
        as_path.has_parent_path() ? as_path.parent_path().string() : ".";
    // A file named directly goes into the output folder itself, even with recursive set, and is
    // added without a TIFF extension check.
    add_image(folder, name, options_.output_folder);
  }

  ImageList take() { return std::move(list_); }

private:
  void add_image(const std::string &folder, const std::string &name,
                 const std::optional<std::string> &pyramid_folder) {
    const std::string path = joined(folder, name);
    // A file that cannot be stat'ed is listed anyway and is never treated as a repeat.
    if (const auto id = file_id(path)) {
      // emplace keeps the first path seen for an id; a later path to the same file only adds a
      // note, naming the earlier path when the two differ.
      const auto [at, first] = seen_.emplace(*id, path);
      if (!first) {
        list_.notes.push_back(path + (path == at->second
                                          ? " is listed twice"
                                          : " is the same file as " + at->second) +
                              "; it is made once");
        return;
      }
    }
    list_.images.push_back({folder, name, options_.levels, pyramid_folder});
  }

  void add_folder(const std::string &root) {
    std::vector<fs::path> found;
    collect(root, fs::path(), found);
    // Sorting relative paths element by element orders a folder's images, e.g. "a.tif", then
    // "b/c.tif", then "c.tif".
    std::sort(found.begin(), found.end());
    // A folder that could not be listed also finds nothing, so it gets this note as well as its
    // problem.
    if (found.empty())
      list_.notes.push_back(root + ": holds no .tif or .tiff files" +
                            (options_.recursive ? ", nor do its sub-folders"
                                                : ""));
    for (const fs::path &relative : found) {
      const fs::path place = relative.parent_path();
      std::optional<std::string> pyramid_folder;
      // Each pyramid goes into the same relative place under the output folder: scans/x/a.tif with
      // output folder out goes to out/x.
      if (options_.output_folder)
        pyramid_folder = under(*options_.output_folder, place);
      add_image(under(root, place),
                relative.filename().string(), pyramid_folder);
    }
  }

  // The TIFF files under root/relative, as paths relative to root. Hidden
  // names are passed over, as a shell's * passes them over; so are links
  // to folders (which could lead in a circle) and the output folder.
  void collect(const std::string &root, const fs::path &relative,
               std::vector<fs::path> &found) {
    const fs::path folder = fs::path(root) / relative;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator();
         entries.increment(error)) {
      const fs::directory_entry &entry = *entries;
      const std::string name = entry.path().filename().string();
      std::error_code ignored;
      if (name.empty() || name[0] == '.')
        continue;
      // is_directory follows links, so a link to a folder is caught here and skipped by
      // is_symlink; a link to a file falls through and is listed if its name fits.
      if (entry.is_directory(ignored)) {
        if (options_.recursive && !entry.is_symlink(ignored) &&
            !is_output_folder(entry.path()))
          collect(root, relative / name, found);
        continue;
      }
      if (has_tiff_extension(name))
        found.push_back(relative / name);
    }
    // A listing error ends only this folder: entries found before it are kept, and the error
    // becomes a problem line.
    if (error)
      list_.problems.push_back(tidy_path(folder) +
                               ": cannot be listed: " + error.message());
  }

  // equivalent compares the files on disk, so any spelling of the output folder matches; an error,
  // such as the output folder not existing yet, counts as no match.
  bool is_output_folder(const fs::path &folder) const {
    std::error_code error;
    return options_.output_folder &&
           fs::equivalent(folder, *options_.output_folder, error);
  }

  // A reference, so the ListOptions must outlive the Lister; list_images keeps its copy alive for
  // the Lister's whole use.
  const ListOptions &options_;
  ImageList list_;
  std::map<FileId, std::string> seen_;
};

} // namespace

// lexically_normal can leave a trailing separator ("a/b/.." gives "a/"), which the loop removes
// while keeping a lone "/". An empty input gives an empty result, which becomes ".".
std::string tidy_path(const std::string &path) {
  std::string tidied = fs::path(path).lexically_normal().string();
  while (tidied.size() > 1 && tidied.back() == '/')
    tidied.pop_back();
  return tidied.empty() ? "." : tidied;
}

ImageList list_images(const std::vector<std::string> &arguments,
                      const ListOptions &options) {
  // The output folder is resolved as arguments are, so under() and is_output_folder work from the
  // path the user meant.
  ListOptions tidied = options;
  if (tidied.output_folder)
    tidied.output_folder = path_to_use(*tidied.output_folder);
  Lister lister(tidied);
  for (const std::string &argument : arguments)
    lister.add(argument);
  return lister.take();
}

FileList read_file_list(const std::string &list, bool null_separated) {
  FileList read;
  std::ifstream file;
  if (list != "-") {
    file.open(list, std::ios::binary);
    if (!file) {
      read.error = std::string("cannot be read: ") + std::strerror(errno);
      return read;
    }
  }
  std::istream &in = list == "-" ? std::cin : file;
  const char end = null_separated ? '\0' : '\n';
  const std::string named = list == "-" ? "standard input" : list;
  std::string path;
  // Every entry is counted, empty ones included, so a problem names the entry's place in the list.
  // A last entry with no end is still read, and a final end adds no empty entry. A "\r" before a
  // newline stays part of the path.
  for (std::size_t line = 1; std::getline(in, path, end); ++line) {
    if (path.empty())
      read.problems.push_back(named + (null_separated ? ", entry " : ", line ") +
                              std::to_string(line) + ": names no file");
    else
      read.paths.push_back(path);
  }
  // bad() marks a failed read; reaching the end of input only sets eof and fail, which are not
  // errors here.
  if (in.bad())
    read.error = std::string("cannot be read: ") + std::strerror(errno);
  return read;
}

bool has_tiff_extension(const std::string &name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is the first character (".tif") is hidden, not an extension. "a.TIFF"
  // passes, "a.tif.bak" does not.
  if (dot == std::string::npos || dot == 0)
    return false;
  std::string extension = name.substr(dot + 1);
  for (char &c : extension)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension == "tif" || extension == "tiff";
}
