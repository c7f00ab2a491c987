// Feeds arbitrary bytes to the direct engine as a source image, the whole
// way the batch driver takes one: probe, job, DirectEngine::make with the
// driver's check. Besides the sanitizers' own checks it holds the engine to
// its promises:
//  - made: the pyramid passes pyramid_problem for the levels the image
//    holds, no hidden temporary file is left beside it, and, in a form that
//    keeps the samples, directory 0 shows the picture the source shows;
//  - not made: a message says why, and neither a pyramid nor a temporary
//    file is left.
// The input's last three bytes choose the pyramid asked for (form_bytes.h):
// the level count, the compression, tile side, threads, the levels'
// samples, rounding, reduction and layout; so the seeds (make_seeds.cpp) each ask for
// a form, and the fuzzer tries the others.
//
// Built and run by fuzz/run.sh.

#include "fuzz/form_bytes.h"
#include "pyramid/driver/batch.h"
#include "pyramid/direct/direct_engine.h"
#include "pyramid/direct/pyramid_layout.h"
#include "pyramid/engine.h"
#include "pyramid/tiff/source_planes.h"
#include "pyramid/tiff/source_tags.h"
#include "pyramid/tiff/tiff_file.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <utility>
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

DirectOptions options_for(const fuzz_form::Choice &choice) {
  static const LevelLayout layouts[] = {LevelLayout::pages, LevelLayout::subifd,
                                        LevelLayout::both};
  DirectOptions options;
  PyramidForm &form = options.form;
  form.compression = Compression(choice.compression);
  form.tile_side = fuzz_form::sides[choice.side];
  form.quality = choice.quality;
  form.lossless = choice.lossless;
  form.samples = choice.keep_samples ? LevelSamples::keep : LevelSamples::rgb8;
  form.rounding = choice.nearest ? Rounding::nearest : Rounding::floor;
  form.layout = layouts[choice.layout];
  form.reduce = ReduceRule(choice.reduce);
  // Every plane is a pyramid of its own only as SubIFDs.
  if (choice.all_planes && form.has_subifds())
    form.planes = PlanePick::all;
  options.threads = choice.threads;
  return options;
}

int levels_for(const fuzz_form::Choice &choice, ImageSize image,
               std::uint32_t side) {
  if (choice.auto_levels)
    return levels_to_fit_one_tile(image.width, image.height, side);
  return choice.levels;
}

struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};

// A strip or tile decoded twice, into memory filled first with zeros and
// then with ones: libtiff can say a piece is whole yet leave bytes of it
// unwritten (a deflate stream whose checksum is wrong, read by
// libdeflate), and what is then there is no part of the image.
template <typename Read>
bool decoded_whole(std::vector<std::uint8_t> &piece, Read read) {
  std::fill(piece.begin(), piece.end(), 0);
  const tmsize_t got = read(piece.data());
  if (got < 0)
    return false;
  std::vector<std::uint8_t> again(piece.size(), 0xff);
  return read(again.data()) == got &&
         std::equal(piece.begin(), piece.begin() + got, again.begin());
}

// Directory 0's samples as libtiff decodes them, each row of each plane
// after the other, whether in strips or in tiles (JPEG's YCbCr as RGB).
// None where libtiff cannot decode them whole, or they take more than
// `most` bytes, or rows are not whole bytes in a tile (a tile width libtiff
// reads with a warning), or the engine would not read them.
std::optional<std::vector<std::uint8_t>> samples_of(const std::string &path,
                                                    std::uint64_t most) {
  std::unique_ptr<TIFF, TiffCloser> owned(TIFFOpen(path.c_str(), "r"));
  TIFF *tif = owned.get();
  // The engine's own reading of the tags, which has JPEG give RGB. What it
  // reads through libtiff's RGBA reader (subsampled YCbCr, LogLuv) is no
  // longer its stored samples, so there is nothing here to compare.
  SourceLayout src;
  if (!tif || read_source_layout(tif, src) || src.rgba_read)
    return std::nullopt;
  const std::uint32_t width = src.width, height = src.height;
  const std::uint16_t bits = src.bits, samples = src.samples,
                      planar = src.planar;
  const bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
  const std::uint64_t planes = separate ? samples : 1;
  const std::uint64_t row_bits =
      std::uint64_t(width) * bits * (separate ? 1 : samples);
  const std::uint64_t row = (row_bits + 7) / 8;
  if (width == 0 || height == 0 || row * height * planes > most)
    return std::nullopt;
  std::vector<std::uint8_t> all(row * height * planes);
  const auto put = [&](std::uint64_t plane, std::uint32_t y, std::uint64_t x,
                       const std::uint8_t *from, std::uint64_t bytes) {
    std::uint8_t *to = all.data() + (plane * height + y) * row + x;
    std::copy(from, from + std::min(bytes, row - x), to);
  };
  if (src.tiled) {
    const std::uint32_t tw = src.tile_width, th = src.tile_height;
    const std::uint64_t tile_row = std::uint64_t(TIFFTileRowSize64(tif));
    if (tw == 0 || th == 0 || (std::uint64_t(tw) * bits * (separate ? 1 : samples)) % 8)
      return std::nullopt;
    std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize64(tif)));
    for (std::uint64_t plane = 0; plane < planes; ++plane)
      for (std::uint32_t y0 = 0; y0 < height; y0 += th)
        for (std::uint32_t x0 = 0; x0 < width; x0 += tw) {
          const ttile_t t = TIFFComputeTile(tif, x0, y0, 0, tstrile_t(plane));
          if (!decoded_whole(tile, [&](std::uint8_t *to) {
                return TIFFReadEncodedTile(tif, t, to, tmsize_t(tile.size()));
              }))
            return std::nullopt;
          const std::uint64_t x = std::uint64_t(x0) * bits *
                                  (separate ? 1 : samples) / 8;
          for (std::uint32_t r = 0; r < th && y0 + r < height; ++r)
            put(plane, y0 + r, x, tile.data() + r * tile_row, tile_row);
        }
    return all;
  }
  const std::uint32_t rows_per_strip =
      std::max<std::uint32_t>(1, std::min(src.rows_per_strip, height));
  std::vector<std::uint8_t> strip(std::size_t(TIFFStripSize64(tif)));
  for (std::uint64_t plane = 0; plane < planes; ++plane)
    for (std::uint32_t y0 = 0; y0 < height; y0 += rows_per_strip) {
      const tstrip_t s = TIFFComputeStrip(tif, y0, tsample_t(plane));
      if (!decoded_whole(strip, [&](std::uint8_t *to) {
            return TIFFReadEncodedStrip(tif, s, to, tmsize_t(strip.size()));
          }))
        return std::nullopt;
      for (std::uint32_t r = 0; r < rows_per_strip && y0 + r < height; ++r)
        put(plane, y0 + r, 0, strip.data() + r * row, row);
    }
  // The engine reads a strip whole, or a row at a time; where the two
  // differ (PackBits runs that cross rows), the strip means nothing sure.
  std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize64(tif)));
  for (std::uint64_t plane = 0; plane < planes; ++plane)
    for (std::uint32_t y = 0; y < height; ++y)
      if (line.size() != row ||
          TIFFReadScanline(tif, line.data(), y, std::uint16_t(plane)) < 0 ||
          !std::equal(line.begin(), line.end(),
                      all.begin() + std::ptrdiff_t((plane * height + y) * row)))
        return std::nullopt;
  return all;
}

// Whether the bytes of the two differ where it matters: everywhere, but
// for WebP, whose lossless form keeps no colour under a fully transparent
// pixel (WebP takes 8-bit RGBA only, stored together).
bool same_samples(const std::vector<std::uint8_t> &source,
                  const std::vector<std::uint8_t> &made, const PyramidForm &form,
                  std::size_t pixel_bytes, std::size_t &at) {
  const bool masked = form.compression == Compression::webp && pixel_bytes == 4;
  for (at = 0; at < source.size(); ++at)
    if (source[at] != made[at] &&
        !(masked && at % 4 != 3 && source[at - at % 4 + 3] == 0))
      return false;
  return true;
}

// In a form that keeps the samples, directory 0 holds the source's samples
// as they are: decoded, both give the same bytes, wherever libtiff can
// decode the source. For images small enough to read whole quickly.
void check_full_size(const ImageJob &job, const PyramidForm &form) {
  constexpr std::uint64_t kMostBytes = std::uint64_t(64) << 20;
  if (!form.keeps_samples())
    return;
  const auto source = samples_of(job.source, kMostBytes);
  if (!source)
    return;
  const auto made = samples_of(job.pyramid, kMostBytes);
  require(made.has_value(), "made, but directory 0 cannot be decoded",
          job.pyramid);
  require(made->size() == source->size(),
          "made, but directory 0 holds samples of another size", job.pyramid);
  const std::size_t pixel_bytes =
      source->size() / (std::size_t(job.info.size.width) * job.info.size.height);
  std::size_t at = 0;
  if (!same_samples(*source, *made, form, pixel_bytes, at)) {
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "byte %zu of the decoded samples is %u in the source, %u in "
                  "directory 0",
                  at, unsigned((*source)[at]), unsigned((*made)[at]));
    broken("made, but directory 0 holds other samples", detail);
  }
}

// The form the image was made in: the asked one, or its lossless fallback
// where the asked codec cannot hold the source.
PyramidForm form_made(const ImageJob &job, const PyramidForm &asked,
                      int levels) {
  PyramidForm made = asked;
  LibtiffMessages messages(job.source);
  TiffHandle tif = open_for_reading(job.source, messages);
  SourceLayout src;
  require(tif && !read_source_layout(tif.get(), src),
          "made, but its source cannot be read again", job.source);
  std::optional<std::string> fell_back;
  direct::form_for_source(src, levels, made, fell_back);
  if (made.planes == PlanePick::all) {
    SourcePlanes planes;
    require(!read_source_planes(*job.file, planes),
            "made, but its planes cannot be read again", job.source);
    made.plane_count = planes.count();
  }
  return made;
}

void check_made(const ImageJob &job, const PyramidForm &asked) {
  for (const std::string &name : names_in_folder())
    require(!is_temporary(name), "made, but a temporary file is left", name);
  const int levels = levels_held(job.info.size, job.levels);
  const PyramidForm form = form_made(job, asked, levels);
  if (auto problem = pyramid_problem(job.pyramid, job.info.size, levels, form))
    broken("made, but the pyramid is not one", *problem);
  check_full_size(job, form);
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
  const fuzz_form::Choice choice = fuzz_form::decode(data, size);
  const DirectOptions made = options_for(choice);
  job.levels = levels_for(choice, job.info.size, made.form.tile_side);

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
    // A second figure replaces the first, as in the driver: added to it, an
    // image whose figures each fit but not together would wait for ever.
    std::uint64_t held = 0;
    std::optional<std::string> reserve_memory(std::uint64_t bytes) override {
      budget.give_back(std::exchange(held, 0));
      auto failure = budget.take(bytes, [] { return false; });
      if (!failure)
        held = bytes;
      return failure;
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
    std::fprintf(stderr,
                 "direct_fuzz: %u x %u, %d levels, %s in %u, %s %s %s %s, "
                 "%s planes, %d threads: %s\n",
                 job.info.size.width, job.info.size.height, job.levels,
                 compression_name(made.form.compression), made.form.tile_side,
                 samples_name(made.form.samples),
                 rounding_name(made.form.rounding),
                 reduce_name(made.form.reduce), layout_name(made.form.layout),
                 planes_name(made.form.planes), made.threads,
                 outcome.failure ? outcome.failure->c_str() : "made");
  if (outcome.failure)
    check_failed(outcome);
  else
    check_made(job, made.form);
  empty_folder();
  return 0;
}
