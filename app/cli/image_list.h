// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#pragma once

// The images queldor-batch's arguments stand for: files as they are named,
// folders for the TIFF files in them.

#include "pyramid/driver/batch.h"

#include <optional>
#include <string>
#include <vector>

struct ListOptions {
  // Folders given stand for the TIFF files of their sub-folders too.
  bool recursive = false;
  // Every pyramid goes here (under a recursive folder, into the same
  // relative place); none: beside its image.
  std::optional<std::string> output_folder;
  std::optional<int> levels;
};

struct ImageList {
  std::vector<BatchImage> images;
  // What the user should know: a file listed twice, a folder with no images.
  std::vector<std::string> notes;
  // Arguments, or folders in them, that could not be read: each an image
  // (or more) not made, as "path: cause".
  std::vector<std::string> problems;
};

// The path as given, tidied without looking at the disk: no "." parts, no
// "x/../", no doubled or trailing separators. "." for the working folder.
std::string tidy_path(const std::string &path);

// The images, in the order given, a folder's in sorted order; a file met
// again (the same device and inode) is left out with a note.
ImageList list_images(const std::vector<std::string> &arguments,
                      const ListOptions &options);

// The paths a list file holds (--files-from), each standing as an argument
// would.
struct FileList {
  std::vector<std::string> paths;
  // Lines that name nothing (empty ones), each an image not made.
  std::vector<std::string> problems;
  // Why the list cannot be read at all.
  std::optional<std::string> error;
};

// One path a line, or each ended by NUL when `null_separated`; the last
// needs no end. "-" reads standard input.
FileList read_file_list(const std::string &list, bool null_separated);

// Whether the name ends in .tif or .tiff, in any case.
bool has_tiff_extension(const std::string &name);
