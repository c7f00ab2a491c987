#pragma once

// Small TIFF images made in the test, and a folder that removes itself.

#include "patience.h"
#include "pyramid/driver/batch.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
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
  std::string description = ""; // none when empty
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

// An earlier pyramid, such as a run replaces: a small tiled TIFF of one
// directory. Returns its bytes, to tell whether it is still there.
std::string write_earlier_pyramid(const std::string &path);

// One directory's samples, stored together in the machine's byte order.
struct SampleImage {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 8;
  std::uint16_t format = 1;      // SAMPLEFORMAT_UINT, _INT, _IEEEFP
  std::uint16_t photometric = 1; // PHOTOMETRIC_MINISBLACK
  std::vector<std::uint8_t> bytes; // pixel after pixel, however stored
  std::uint16_t extra = 0; // the last sample's kind, if it is extra
  // Stored a plane a sample, in strips (whole bytes a sample only).
  bool separate_planes = false;
};

// How a fixture's samples are stored in the file, as libtiff writes them.
struct Storage {
  const char *mode = "w"; // "wb": big-endian, "wl": little-endian
  std::uint16_t compression = 1; // COMPRESSION_NONE
  std::uint16_t predictor = 1;   // PREDICTOR_NONE
  std::uint16_t fill_order = 1;  // 2: each byte's bits least significant first
  std::uint32_t tile_side = 0;   // 0: in strips of 16 rows
};

// Writes a TIFF of one directory of `image`, stored as `storage` says; a
// palette image gets a colour map of as many colours as its bits give.
void write_samples(const std::string &path, const SampleImage &image,
                   const Storage &storage = {});

// An 8-bit YCbCr image stored as libtiff stores it, in blocks of h x v
// pixels: each block's lumas, then its Cb and Cr (those of its top left
// pixel). Its colours stay well inside RGB's range.
struct Ycbcr {
  std::uint32_t width = 0, height = 0;
  std::uint16_t h = 1, v = 1;    // the subsampling
  std::uint16_t compression = 1; // COMPRESSION_NONE
  std::uint32_t tile_side = 0;   // 0: in strips of 32 rows
  // ReferenceBlackWhite; libtiff's default when empty.
  std::vector<float> reference = {};
  std::uint16_t predictor = 1; // PREDICTOR_NONE
};
void write_ycbcr(const std::string &path, const Ycbcr &image);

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

// The text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// Runs a program to its end in `folder` (the current one when empty),
// with no input, and keeps what it wrote.
Output output_of(const std::vector<std::string> &command,
                 const std::string &folder = "");

// Runs a program to its end in `folder`, its output dropped; the most
// memory it held at once, in KiB, or -1 when it did not exit 0.
long peak_memory_of(std::vector<std::string> command,
                    const std::string &folder);

#ifdef QUELDOR_BATCH_PATH
// The same of the queldor-batch of this build with `arguments`.
inline long peak_memory_of_run(const std::vector<std::string> &arguments,
                               const std::string &folder) {
  std::vector<std::string> command{QUELDOR_BATCH_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return peak_memory_of(std::move(command), folder);
}

// Runs the queldor-batch of this build with `arguments`, in `folder`.
inline Output run_queldor_batch(const std::vector<std::string> &arguments,
                                const std::string &folder = "") {
  std::vector<std::string> command{QUELDOR_BATCH_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return output_of(command, folder);
}

// The same, after the shell commands `limits` ("ulimit -f 400;"), which
// bound it alone.
inline Output run_queldor_batch_after(const std::string &limits,
                                      const std::vector<std::string> &arguments,
                                      const std::string &folder = "") {
  std::string line = limits + " exec \"$0\"";
  for (std::size_t i = 0; i < arguments.size(); ++i)
    line += " \"${" + std::to_string(i + 1) + "}\"";
  std::vector<std::string> command{"sh", "-c", line, QUELDOR_BATCH_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return output_of(command, folder);
}
#endif

// Whether this build runs under a sanitizer, which reserves terabytes of
// address space: a bound on it (ulimit -v) cannot be tested there.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A real run of the batch, its trace kept out of the test's output.
struct BatchOutcome {
  BatchReport report;
  std::string trace;
};
BatchOutcome run_batch_quietly(const BatchSettings &settings);

class TempDir;

// The job of making `name` in `dir`, as the batch driver gives it to an
// engine, with `levels` levels: the source probed (a test fails when it
// cannot be).
ImageJob image_job(const TempDir &dir, const std::string &name, int levels);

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
