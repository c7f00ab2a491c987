// Measures reduce_level against the cost it cannot avoid, reading every
// strip through TIFFReadRGBAStrip, and the heap it needs as the image grows
// taller. Run by hand (see README.md); it is no test and ctest never runs it.
//
//   reduce_bench [rounds] [scratch folder]

#include "pyramid/tools/reducer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <stdexcept>
#include <string>
#include <tiffio.h>
#include <vector>

// Every heap allocation of the process, libtiff's included, passes through
// these, so the peak of live heap bytes can be read around one call.
// File pages that libtiff maps are not heap and do not count.
extern "C" {
// The C library's own allocator entry points, so the wrappers below can reach the real allocator
// without calling back into themselves.
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace heap {

// Bytes held right now, counted by malloc_usable_size, so the allocator's rounding up of each
// block is included in the figure.
std::atomic<std::size_t> live{0};
// The highest value of live since peak_heap last reset it to live.
std::atomic<std::size_t> peak{0};

// fetch_add returns the old total, so adding the size again gives the new one. For example, with
// live at 100 and a 32-byte block, now is 132. compare_exchange_weak reloads high when it fails,
// so the loop ends once peak is at least now, whichever thread raised it.
void taken(void *p) {
  if (!p)
    return;
  const std::size_t now =
      live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
      malloc_usable_size(p);
  std::size_t high = peak.load(std::memory_order_relaxed);
  while (now > high &&
         !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

// Subtracts the same usable size that taken added. This must run before the block is released,
// which is why free calls it first.
void given_back(void *p) {
  if (p)
    live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

} // namespace heap

extern "C" {

void *malloc(std::size_t size) {
  void *p = __libc_malloc(size);
  heap::taken(p);
  return p;
}

void *calloc(std::size_t count, std::size_t size) {
  void *p = __libc_calloc(count, size);
  heap::taken(p);
  return p;
}

void *realloc(void *old, std::size_t size) {
  // The old size is read before the call because a moved block can no longer be measured. If
  // realloc returns null for a nonzero size, the old block stays and nothing is subtracted. For
  // example, growing a 48-byte block to 96 subtracts 48, then taken adds 96.
  const std::size_t old_size = old ? malloc_usable_size(old) : 0;
  void *p = __libc_realloc(old, size);
  if (p || size == 0) // realloc(p, 0) frees p
    heap::live.fetch_sub(old_size, std::memory_order_relaxed);
  heap::taken(p);
  return p;
}

void free(void *p) {
  heap::given_back(p);
  __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t size) {
  void *p = __libc_memalign(alignment, size);
  heap::taken(p);
  return p;
}

// Both aligned forms go through memalign, so each of their blocks is counted once.
void *aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
  void *p = memalign(alignment, size);
  // On failure *out is left untouched and ENOMEM is returned.
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}

} // extern "C"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Closing in a deleter means every way out of a function, including a throw, closes the file.
struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// A pattern with no two neighbouring pixels alike, cheap to work out again
// when the level is checked.
std::uint8_t sample(std::uint32_t x, std::uint32_t y, int channel) {
  switch (channel) {
  case 0:
    return std::uint8_t(x ^ y);
  case 1:
    return std::uint8_t(3 * x + y);
  default:
    return std::uint8_t((x * y) >> 4);
  }
}

// A working copy as the strip command writes it: uncompressed 8-bit RGB in
// strips of 2 rows.
void write_working_copy(const std::string &path, std::uint32_t width,
                        std::uint32_t height) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  if (!tif)
    throw std::runtime_error("cannot write " + path);
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 2);
  // The buffer holds a full two-row strip. For an odd height the last strip carries one row, and
  // the write length is cut to match. For example, with height 5 the rows are 0, 2 and 4; the last
  // strip is index 2, with rows = 1.
  std::vector<std::uint8_t> strip(std::size_t(width) * 3 * 2);
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint32_t rows = std::min<std::uint32_t>(2, height - row);
    for (std::uint32_t dy = 0; dy < rows; ++dy)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          strip[(std::size_t(dy) * width + x) * 3 + c] = sample(x, row + dy, c);
    if (TIFFWriteEncodedStrip(tif.get(), row / 2, strip.data(),
                              tmsize_t(std::size_t(width) * 3 * rows)) < 0)
      throw std::runtime_error("cannot write a strip of " + path);
  }
}

// The cost that any reducer on libtiff's RGBA strip interface pays.
void read_every_strip(const std::string &path) {
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif)
    throw std::runtime_error("cannot open " + path);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  // One strip of two rows as RGBA words. Strips are read by their first row, and the sides used
  // here (8000, 200, 20000) are all even, so every strip read has two rows.
  std::vector<std::uint32_t> raster(std::size_t(width) * 2);
  for (std::uint32_t row = 0; row + 1 < height; row += 2)
    if (!TIFFReadRGBAStrip(tif.get(), row, raster.data()))
      throw std::runtime_error("cannot read " + path);
}

void reduce(const std::string &copy, const std::string &raw) {
  // A failed result becomes an exception, so main prints its message and exits with 1.
  const ReduceResult result = reduce_level(copy, raw);
  if (!result.ok)
    throw std::runtime_error(result.error);
}

// A steady clock, so changes to the wall clock during a run cannot skew a figure.
template <class Work> double seconds(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5. main ensures rounds is
  // at least 1, so the vector is never empty here.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The level worked out from the pattern itself, against the file.
bool level_is_right(const std::string &raw, std::uint32_t width,
                    std::uint32_t height) {
  std::ifstream in(raw, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  // The expected level is half the size each way. Each pixel is the sum of its four source pixels,
  // each divided by 4 first. So four values of 5 give 1 + 1 + 1 + 1 = 4, not 5, and only a reducer
  // that truncates the same way passes.
  const std::uint32_t w = width / 2, h = height / 2;
  // A file of any other length fails here, a missing one included, since it reads as empty.
  if (got.size() != std::size_t(w) * h * 3)
    return false;
  std::size_t at = 0;
  for (std::uint32_t j = 0; j < h; ++j)
    for (std::uint32_t i = 0; i < w; ++i)
      for (int c = 0; c < 3; ++c) {
        const int v = sample(2 * i, 2 * j, c) / 4 +
                      sample(2 * i + 1, 2 * j, c) / 4 +
                      sample(2 * i, 2 * j + 1, c) / 4 +
                      sample(2 * i + 1, 2 * j + 1, c) / 4;
        // got holds char, so each byte is taken as unsigned before comparing it with the expected
        // value.
        if (std::uint8_t(got[at++]) != v)
          return false;
      }
  return true;
}

void time_against_floor(const fs::path &dir, int rounds) {
  const std::uint32_t side = 8000;
  const std::string copy = (dir / "temp.tif").string();
  const std::string raw = (dir / "temp.ipf").string();
  std::printf("writing a %u x %u working copy...\n", side, side);
  write_working_copy(copy, side, side);

  // One of each first, so both start with the file's pages in memory.
  read_every_strip(copy);
  reduce(copy, raw);
  // The output is checked once, before any timing, so the figures are for a reducer that gives the
  // right level.
  if (!level_is_right(raw, side, side))
    throw std::runtime_error("the level is not the one the pattern gives");

  std::vector<double> floor, reducer;
  for (int i = 0; i < rounds; ++i) {
    // Floor and reducer alternate within each round, so any drift in the machine's state during
    // the run falls on both alike.
    floor.push_back(seconds([&] { read_every_strip(copy); }));
    reducer.push_back(seconds([&] { reduce(copy, raw); }));
    std::printf("  round %d: floor %.3f s, reduce_level %.3f s\n", i + 1,
                floor.back(), reducer.back());
  }
  const double f = median(floor), r = median(reducer);
  // The ratio is reducer over floor. For example, floor 1.2 s and reduce_level 1.5 s give 1.25.
  std::printf("time, %u x %u, median of %d: floor %.3f s, reduce_level "
              "%.3f s, ratio %.2f\n",
              side, side, rounds, f, r, r / f);
  fs::remove(copy);
  fs::remove(raw);
}

// The highest live heap during `work`, above what was live before it.
template <class Work> std::size_t peak_heap(Work work) {
  const std::size_t before = heap::live.load();
  // Resetting peak to the current live makes the result the rise during work alone. For example,
  // 10 MB before and a 14 MB peak give 4 MB.
  heap::peak.store(before);
  work();
  return heap::peak.load() - before;
}

void measure_heap(const fs::path &dir) {
  const std::string copy = (dir / "temp.tif").string();
  const std::string raw = (dir / "temp.ipf").string();
  std::size_t reducer_peaks[2] = {}, floor_peaks[2] = {};
  // The same width at two heights a hundredfold apart, so the growth printed below shows what
  // scales with height.
  const std::uint32_t heights[2] = {200, 20000};
  for (int i = 0; i < 2; ++i) {
    write_working_copy(copy, 2000, heights[i]);
    reduce(copy, raw); // first use of anything cached stays out of the figure
    const std::size_t live_before = heap::live.load();
    reducer_peaks[i] = peak_heap([&] { reduce(copy, raw); });
    if (heap::live.load() != live_before)
      std::printf("  reduce_level left %zd heap bytes behind\n",
                  std::ptrdiff_t(heap::live.load() - live_before));
    // The same file read without reducing, to separate libtiff's own heap from the reducer's.
    floor_peaks[i] = peak_heap([&] { read_every_strip(copy); });
    std::printf("heap, 2000 x %u: reduce_level peak %zu bytes; "
                "TIFFReadRGBAStrip alone %zu bytes; difference %zd\n",
                heights[i], reducer_peaks[i], floor_peaks[i],
                std::ptrdiff_t(reducer_peaks[i] - floor_peaks[i]));
  }
  std::printf("heap growth from 2000 x 200 to 2000 x 20000: reduce_level %zd "
              "bytes, of which libtiff's own reading %zd bytes\n",
              std::ptrdiff_t(reducer_peaks[1] - reducer_peaks[0]),
              std::ptrdiff_t(floor_peaks[1] - floor_peaks[0]));
  fs::remove(copy);
  fs::remove(raw);
}

fs::path make_scratch_folder(const char *under) {
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string. It then names
  // the folder that was made.
  std::string pattern = (under ? fs::path(under) : fs::temp_directory_path()) /
                        "reduce-bench-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a folder from " + pattern);
  return pattern;
}

} // namespace

int main(int argc, char **argv) {
  // atoi gives 0 for text that is not a number, and max raises that to one round. With no argument
  // the count is 7.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  try {
    const fs::path dir = make_scratch_folder(argc > 2 ? argv[2] : nullptr);
    // The destructor runs on normal return and on a caught exception alike. Passing error_code to
    // remove_all keeps it from throwing during cleanup.
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{dir};
    // Heap peaks are measured before the timed rounds, each on its own working copy in the same
    // scratch folder.
    measure_heap(dir);
    time_against_floor(dir, rounds);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "reduce_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
