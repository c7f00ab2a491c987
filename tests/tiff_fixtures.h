#pragma once

// Small TIFF images made in the test, and a folder that removes itself.

#include "patience.h"
#include "pyramid/batch.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
using Pixels = std::function<Rgba(std::uint32_t x, std::uint32_t y)>;

// How a page's samples are stored.
enum class Colour {
  rgb,
  grey,   // the red channel, as 8-bit grey
  palette // the red channel, as an 8-bit index into palette_colour()
};

struct Page {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Pixels pixels;
  std::uint32_t rows_per_strip = 2;
  bool with_alpha = false;
  Colour colour = Colour::rgb;
  // 2 stores each byte's bits least significant first.
  std::uint16_t fill_order = 1;
};

// The colour of index i in a palette page's colour map.
Rgba palette_colour(std::uint8_t i);

// Writes an uncompressed 8-bit TIFF (RGB, RGBA, grey or palette), one
// directory a page.
void write_tiff(const std::string &path, const std::vector<Page> &pages);

// A black 8-bit RGB TIFF in square tiles; only the first `tiles_written`
// tiles get data (all when negative), the rest have none.
void write_tiled_tiff(const std::string &path, std::uint32_t width,
                      std::uint32_t height, std::uint32_t tile_side,
                      int tiles_written = -1);

// A classic TIFF of one directory put together byte by byte, for headers
// libtiff would refuse to write or that claim more than the file holds.
// Every value is a LONG. The strips' or tiles' data follow the directory,
// and their offsets and byte counts are added; `claimed_bytes`, when set,
// stands for the byte counts.
struct CraftedTiff {
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> tags = {};
  std::vector<std::string> pieces = {}; // each strip's or tile's bytes
  bool tiled = false;
  std::vector<std::uint32_t> claimed_bytes = {};
};
void write_crafted_tiff(const std::string &path, const CraftedTiff &tiff);

// One page of a single colour.
Page uniform(std::uint32_t width, std::uint32_t height, Rgba colour);

std::string read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);

// The pixels of one directory of a TIFF, read with libtiff, top row first,
// as RGB bytes. Fails the test when the file cannot be read.
std::vector<std::uint8_t> read_rgb(const std::string &path, int directory,
                                   std::uint32_t *width = nullptr,
                                   std::uint32_t *height = nullptr);

// The number of directories in a TIFF file; 0 when it cannot be opened.
int directory_count(const std::string &path);

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string &folder);

// A shell command that runs until the file is there (or all patience has
// passed): a program that takes as long as the test chooses, rather than
// some time. The path must need no quoting in the shell.
std::string runs_until_there(const std::string &file);

struct Output {
  int status = -1; // the exit status; -1 when the program did not exit
  std::string out, err;
};

// Runs a program to its end in `folder` (the current one when empty),
// with no input, and keeps what it wrote.
Output output_of(const std::vector<std::string> &command,
                 const std::string &folder = "");

#ifdef QUELDOR_BATCH_PATH
// Runs the queldor-batch of this build with `arguments`, in `folder`.
inline Output run_queldor_batch(const std::vector<std::string> &arguments,
                                const std::string &folder = "") {
  std::vector<std::string> command{QUELDOR_BATCH_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return output_of(command, folder);
}
#endif

// A real run of the batch, its trace kept out of the test's output.
struct BatchOutcome {
  BatchReport report;
  std::string trace;
};
BatchOutcome run_batch_quietly(const BatchSettings &settings);

class TempDir {
public:
  // A new folder under the system's temporary folder; `inner` is appended
  // to its name, so a test can make folders with hostile names.
  explicit TempDir(const std::string &inner = "");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // The names in the folder, sorted.
  std::vector<std::string> names() const { return names_in(path_); }

private:
  std::string root_;
  std::string path_;
};

} // namespace fixture
