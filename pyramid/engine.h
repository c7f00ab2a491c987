// pyramid/: what every engine shares: the engine seam, the 2 x 2
// arithmetic, progress, memory, running commands.

#pragma once

// What makes one image's pyramid. The batch driver does what
// every image needs whatever makes it (the checks before it starts,
// progress, the report); an engine turns one checked image into its pyramid
// file. Engines see the driver only through this seam.

#include "pyramid/tiff/tiff_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Told how the making of one image gets on.
class EngineObserver {
public:
  virtual ~EngineObserver() = default;
  // The fraction of the work done.
  virtual void progress(float) {}
  virtual void level_starting() {}
  // Asked between pieces of work; true ends the image being made, which is
  // then cleaned up as after a failure.
  virtual bool stop_requested() { return false; }
  // Asked before the image's memory is allocated: `bytes` in all. Returns
  // why it may not be had (the image is then not made), or none once it is
  // held for this image; it may wait while other images hold it. Asked
  // again as more is known, the new figure replaces the one before.
  virtual std::optional<std::string> reserve_memory(std::uint64_t /*bytes*/) {
    return std::nullopt;
  }
};

// Why the finished file is not the pyramid of `levels` levels over a first
// image of `first` pixels, stored in `form`; empty when it is. Every file
// an engine makes passes it before it takes the pyramid's name.
using PyramidCheck = std::function<std::optional<std::string>(
    const std::string &pyramid, ImageSize first, int levels,
    const PyramidForm &form)>;

// One image that passed the driver's checks.
struct ImageJob {
  // The folder with its trailing separator, as every path of the image
  // begins.
  std::string in_folder;
  // The folder the pyramid is made in, the same way; every file made for
  // it (work files, the hidden file) goes there too. Often in_folder.
  std::string out_folder;
  std::string name;    // the bare file name in that folder
  std::string source;  // the image's path
  std::string pyramid; // the pyramid file's path
  int levels = 0;      // reduced levels asked for
  ImageInfo info;      // the source's first image, as probed
  // The source as it was probed; every read of it goes through this, so a
  // file put in its place meanwhile is never read. None: the engine opens
  // the source itself.
  std::shared_ptr<const SourceFile> file;
};

struct EngineOutcome {
  // Why the pyramid was not made; empty when it was.
  std::optional<std::string> failure;
  // What the user should know even so (levels the image could not hold,
  // files left behind).
  std::vector<std::string> notes;
};

class PyramidEngine {
public:
  virtual ~PyramidEngine() = default;
  // Files of fixed names that making the image writes and removes; one that
  // is already there belongs to the user and keeps the image from starting.
  virtual std::vector<std::string> fixed_files(const ImageJob &job) const = 0;
  // Whether an earlier pyramid file is rewritten where it is (so every
  // other name of it changes too) rather than replaced by a new file.
  virtual bool replaces_in_place() const = 0;
  // Makes the pyramid, telling `observer` how far it has got (progress from
  // 0 to 1 for this image alone). On failure nothing it made is left.
  virtual EngineOutcome make(const ImageJob &job, EngineObserver &observer) = 0;
};

// Whether anything has that name, a dangling link too.
bool name_taken(const std::string &path);

// Level `level` of an image: its size halved that many times.
ImageSize level_size(ImageSize size, int level);

// The levels an image of this size holds of the `asked` ones: a level needs
// a source of at least 2 x 2 pixels.
int levels_held(ImageSize size, int asked);

// The note given when an image holds fewer levels than were asked for.
std::string fewer_levels_note(const std::string &source, int held, int asked);

// The levels that bring an image of this size inside one square tile.
int levels_to_fit_one_tile(std::uint32_t width, std::uint32_t height,
                           std::uint32_t side = tile_side);
