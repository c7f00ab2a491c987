// Feeds arbitrary bytes to the direct engine as a source image, the whole
// way the batch driver takes one: probe, job, DirectEngine::make with the
// driver's check. Besides the sanitizers' own checks it holds the engine to
// its promises:
//  - made: the pyramid passes pyramid_problem for the levels the image
//    holds, and no hidden temporary file is left beside it;
//  - not made: a message says why, and neither a pyramid nor a temporary
//    file is left.
// The level count comes from the input's last byte, so the fuzzer tries
// both `--levels auto` and small fixed counts; the form of the pyramid (the
// compression, the tile side, the threads) from the byte before.
//
// Built and run by fuzz/run.sh.

#include "pyramid/batch.h"
#include "pyramid/direct/direct_engine.h"
#include "pyramid/engine.h"
#include "pyramid/tiff/tiff_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kSource = "a.tif";
const char *const kPyramid = "conv_a.tif";

std::string folder; // with its trailing '/', as ImageJob has it
// About the pixels of the source made before a large image is stopped.
constexpr double kPixelsMade = 8 << 20;
bool verbose = false;

[[noreturn]] void broken(const char *what, const std::string &detail) {
  std::fprintf(stderr, "direct_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

void require(bool holds, const char *what, const std::string &detail) {
  if (!holds)
    broken(what, detail);
}

std::vector<std::string> names_in_folder() {
  std::vector<std::string> names;
  DIR *dir = ::opendir(folder.c_str());
  require(dir != nullptr, "cannot list the folder", folder);
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Every run starts in an empty folder, so what one input leaves cannot be
// blamed on the next.
void empty_folder() {
  for (const std::string &name : names_in_folder())
    ::unlink((folder + name).c_str());
}

void write_input(const std::uint8_t *data, std::size_t size) {
  const std::string path = folder + kSource;
  std::FILE *file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "cannot write the input", path);
  require(size == 0 || std::fwrite(data, 1, size, file) == size,
          "cannot write the input", path);
  require(std::fclose(file) == 0, "cannot write the input", path);
}

// The names in the folder besides the source, as one line for a message.
std::string others_left() {
  std::string text;
  for (const std::string &name : names_in_folder())
    if (name != kSource)
      text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool is_temporary(const std::string &name) {
  const std::string start = std::string(".") + kPyramid + ".";
  return name.rfind(start, 0) == 0;
}

// The byte before the last picks the form: the compression, the tile side
// (small ones too, so that images of a few pixels span several tiles), the
// quality, lossless WebP and the thread count; the one before it the
// levels' samples, rounding and layout.
DirectOptions options_for(const std::uint8_t *data, std::size_t size) {
  const std::uint8_t b = size > 1 ? data[size - 2] : 0;
  static const Compression compressions[] = {
      Compression::none, Compression::lzw,  Compression::deflate,
      Compression::zstd, Compression::jpeg, Compression::webp};
  static const std::uint32_t sides[] = {256, 16, 32, 64};
  DirectOptions options;
  PyramidForm &form = options.form;
  form.compression = compressions[b % 6];
  form.tile_side = sides[(b / 6) % 4];
  form.quality = 1 + (b / 24) % 100;
  form.lossless = (b / 24) % 2 == 1;
  options.threads = 1 + (b / 48) % 2;
  // The byte before that: the levels' samples, their rounding and where
  // they stand.
  const std::uint8_t c = size > 2 ? data[size - 3] : 0;
  form.samples = c % 2 ? LevelSamples::keep : LevelSamples::rgb8;
  form.rounding = (c / 2) % 2 ? Rounding::nearest : Rounding::floor;
  static const LevelLayout layouts[] = {LevelLayout::pages, LevelLayout::subifd,
                                        LevelLayout::both};
  form.layout = layouts[(c / 4) % 3];
  return options;
}

// The last byte picks the level count: odd, what `--levels auto` gives;
// even, 1 to 3 levels, so the level chain is exercised on small images too.
int levels_for(const std::uint8_t *data, std::size_t size, ImageSize image,
               std::uint32_t side) {
  const std::uint8_t last = size > 0 ? data[size - 1] : 0;
  if (last & 1)
    return levels_to_fit_one_tile(image.width, image.height, side);
  return 1 + (last >> 1) % 3;
}

void check_made(const ImageJob &job, const PyramidForm &form) {
  for (const std::string &name : names_in_folder())
    require(!is_temporary(name), "made, but a temporary file is left", name);
  const int levels = levels_held(job.info.size, job.levels);
  if (auto problem = pyramid_problem(job.pyramid, job.info.size, levels, form))
    broken("made, but the pyramid is not one", *problem);
}

void check_failed(const EngineOutcome &outcome) {
  require(!outcome.failure->empty(), "failed without a message",
          others_left());
  const std::string left = others_left();
  require(left.empty(), "failed, but files are left", left);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Warnings would only flood the log; the engine collects errors through
  // handlers of its own whatever the global ones are.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  verbose = std::getenv("DIRECT_FUZZ_VERBOSE") != nullptr;
  const char *base = std::getenv("DIRECT_FUZZ_DIR");
  std::string pattern =
      std::string(base ? base : "/tmp") + "/direct-fuzz-XXXXXX";
  require(::mkdtemp(pattern.data()) != nullptr, "cannot make a folder",
          pattern);
  folder = pattern + "/";
  std::atexit([] {
    empty_folder();
    ::rmdir(folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  empty_folder();
  write_input(data, size);
  ImageJob job;
  job.in_folder = folder;
  job.out_folder = folder;
  job.name = kSource;
  job.source = folder + kSource;
  job.pyramid = folder + kPyramid;
  // As the driver: an image that cannot be probed is not started.
  const ImageProbe probe = probe_image(job.source);
  if (!probe.info) {
    require(!probe.error.empty(), "probe failed without a message", "");
    return 0;
  }
  job.info = *probe.info;
  job.file = probe.file;
  const DirectOptions made = options_for(data, size);
  job.levels =
      levels_for(data, size, job.info.size, made.form.tile_side);

  // As the driver bounds a run's memory (--memory), here below libFuzzer's
  // own limit, so that an image past it is an ordinary failure. A few bytes
  // of PackBits can claim a hundred million pixels, which take seconds to
  // make; such an image is stopped, as a user's stop would, once a few
  // million are done, so that the fuzzer spends its time on many inputs and
  // the stop's clean-up is tried too.
  struct Bounded : BatchObserver {
    MemoryBudget budget{std::uint64_t(1) << 30, true};
    double pixels = 0;
    double done = 0;
    std::optional<std::string> reserve_memory(std::uint64_t bytes) override {
      return budget.take(bytes, [] { return false; });
    }
    void progress(float value) override { done = value; }
    double limit = kPixelsMade;
    bool stop_requested() override { return done * pixels > limit; }
  } observer;
  observer.pixels = double(job.info.size.width) * job.info.size.height;
  // Small tiles cost per tile: as many of them as of 64 x 64.
  const double side = made.form.tile_side;
  observer.limit = std::min(kPixelsMade, kPixelsMade * side * side / 4096);
  DirectEngine engine(pyramid_problem, {}, made);
  const EngineOutcome outcome = engine.make(job, observer);
  // DIRECT_FUZZ_VERBOSE=1 tells each input's end, to see which seeds make
  // a pyramid and why the others do not.
  if (verbose)
    std::fprintf(stderr, "direct_fuzz: %u x %u, %d levels, %s in %u: %s\n",
                 job.info.size.width, job.info.size.height, job.levels,
                 compression_name(made.form.compression),
                 made.form.tile_side,
                 outcome.failure ? outcome.failure->c_str() : "made");
  if (outcome.failure)
    check_failed(outcome);
  else
    check_made(job, made.form);
  empty_folder();
  return 0;
}
