// The direct engine counts the memory an image takes before it takes it,
// and a thread it cannot start fails that image alone.

#include "pyramid/direct/band_writer.h"
#include "pyramid/direct/direct_engine.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <tiffio.h>
#include <vector>

namespace {

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

// Allows all it is asked for, and keeps the most.
struct Counting : EngineObserver {
  std::optional<std::string> reserve_memory(std::uint64_t bytes) override {
    most = std::max(most, bytes);
    return std::nullopt;
  }
  std::uint64_t most = 0;
};

struct Counted {
  std::uint64_t bytes = 0;
  std::optional<std::string> failure;
};

// What the direct engine counts for making `dir`/a.tif with 2 levels.
Counted count_making(const fixture::TempDir &dir, const DirectOptions &options) {
  const ImageJob job = fixture::image_job(dir, "a.tif", 2);
  Counting counting;
  DirectEngine engine(
      [](const std::string &, ImageSize, int,
         const PyramidForm &) -> std::optional<std::string> {
        return std::nullopt;
      },
      {}, options);
  const EngineOutcome made = engine.make(job, counting);
  return {counting.most, made.failure};
}

// An 8-bit grey image in strips of 2 rows, with a description of `bytes`
// bytes when not 0.
void write_grey(const std::string &path, std::uint32_t width,
                std::uint32_t height, std::size_t description = 0) {
  fixture::Page page;
  page.width = width;
  page.height = height;
  page.colour = fixture::Colour::grey;
  page.pixels = [](std::uint32_t x, std::uint32_t y) {
    return fixture::Rgba{std::uint8_t(x * 7 + y * 13), 0, 0, 255};
  };
  page.description = std::string(description, 'd');
  fixture::write_tiff(path, {page});
}

// A zlib stream of `raw` in stored blocks, then zeros up to `bytes`: a
// deflate tile that libtiff decodes to `raw` but holds `bytes` of.
std::string padded_zlib(const std::string &raw, std::size_t bytes) {
  std::string out("\x78\x01", 2);
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    out += char(at + n == raw.size() ? 1 : 0);
    out += char(n & 0xff);
    out += char(n >> 8);
    out += char(~n & 0xff);
    out += char((~n >> 8) & 0xff);
    out += raw.substr(at, n);
  }
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) {
    a = (a + std::uint8_t(c)) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = b << 16 | a;
  for (int shift = 24; shift >= 0; shift -= 8)
    out += char((adler >> shift) & 0xff);
  out.resize(std::max(bytes, out.size()), '\0');
  return out;
}

// 8-bit grey in deflate tiles of 64 (zeros, with the predictor the
// engine's deflate tiles have), each stored in as many bytes as libtiff
// reads of a tile: ten times its pixels' and 4096 more.
void write_padded_tiles(const std::string &path, std::uint32_t across) {
  fixture::CraftedTiff crafted;
  crafted.tiled = true;
  crafted.tags = {{256, {64 * across}}, {257, {64}}, {258, {8}},
                  {259, {COMPRESSION_ADOBE_DEFLATE}}, {262, {1}},
                  {277, {1}}, {317, {PREDICTOR_HORIZONTAL}},
                  {322, {64}}, {323, {64}}};
  for (std::uint32_t t = 0; t < across; ++t)
    crafted.pieces.push_back(
        padded_zlib(std::string(64 * 64, '\0'), 10 * 64 * 64 + 4096));
  fixture::write_crafted_tiff(path, crafted);
}

// A JPEG of `width` x `height` grey pixels made by libvips, progressive
// or not.
std::string vips_jpeg(const fixture::TempDir &dir, std::uint32_t width,
                      std::uint32_t height, bool progressive) {
  const std::string image = dir.file("zone.v"), jpeg = dir.file("strip.jpg");
  EXPECT_EQ(fixture::output_of({"vips", "zone", image, std::to_string(width),
                                std::to_string(height), "--uchar"})
                .status,
            0);
  std::vector<std::string> save{"vips", "jpegsave", image, jpeg};
  if (progressive)
    save.push_back("--interlace");
  EXPECT_EQ(fixture::output_of(save).status, 0);
  const std::string bytes = fixture::read_bytes(jpeg);
  std::remove(image.c_str());
  std::remove(jpeg.c_str());
  return bytes;
}

// A grey JPEG TIFF of strips of `width` x `rows`, each progressive or not.
void write_jpeg_strips(const fixture::TempDir &dir, std::uint32_t width,
                       std::uint32_t rows,
                       const std::vector<bool> &progressive) {
  fixture::CraftedTiff crafted;
  crafted.tags = {{256, {width}},
                  {257, {rows * std::uint32_t(progressive.size())}},
                  {258, {8}},
                  {259, {COMPRESSION_JPEG}},
                  {262, {1}},
                  {277, {1}},
                  {278, {rows}}};
  for (const bool p : progressive)
    crafted.pieces.push_back(vips_jpeg(dir, width, rows, p));
  fixture::write_crafted_tiff(dir.file("a.tif"), crafted);
}

// 8-bit RGB in strips whose samples are as good as random: tiles that
// compress to no less than they were.
void write_noise(const std::string &path, std::uint32_t width,
                 std::uint32_t height) {
  fixture::Page page;
  page.width = width;
  page.height = height;
  page.pixels = [](std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = x * 2654435761u ^ (y + 0x9e3779b9u) * 2246822519u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return fixture::Rgba{std::uint8_t(h), std::uint8_t(h >> 8),
                         std::uint8_t(h >> 16), 255};
  };
  page.rows_per_strip = 64;
  fixture::write_tiff(path, {page});
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return 0;
}

} // namespace

// Guards against memory the run holds that its figure left out: the
// description in every handle on the source and in the head, the source's
// own tiles as they are copied, each thread's codec (zstd's alone is
// megabytes), and libjpeg's coefficients of a progressive strip.
TEST(MemoryCount, TheFigureCountsWhatTheRunHolds) {
  const struct {
    const char *what;
    std::function<void(const fixture::TempDir &)> source;
    PyramidForm form;
    int threads;
    std::uint64_t at_least;
  } cases[] = {
      {"a description of 8 MiB, carried as OME-XML",
       [](const fixture::TempDir &d) {
         write_grey(d.file("a.tif"), 64, 64, 8 * MiB);
       },
       [] {
         PyramidForm f;
         f.layout = LevelLayout::subifd;
         return f;
       }(),
       1,
       // The run's handle with its tags, the entries and the head.
       3 * 8 * MiB},
      {"deflate tiles copied, each of ten times its pixels' bytes",
       [](const fixture::TempDir &d) {
         write_padded_tiles(d.file("a.tif"), 64);
       },
       [] {
         PyramidForm f;
         f.compression = Compression::deflate;
         f.tile_side = 64;
         return f;
       }(),
       1,
       // Two rows of 64 such tiles.
       2 * 64 * (10 * 64 * 64 + 4096)},
      {"zstd on three threads",
       [](const fixture::TempDir &d) { write_grey(d.file("a.tif"), 1024, 64); },
       [] {
         PyramidForm f;
         f.compression = Compression::zstd;
         return f;
       }(),
       3,
       // The state zstd's encoder keeps at libtiff's level, on each thread.
       3 * 12 * MiB},
      {"a progressive JPEG strip",
       [](const fixture::TempDir &d) { write_jpeg_strips(d, 2048, 2048, {true}); },
       PyramidForm(), 1,
       // Two bytes a sample, for the whole strip.
       2048 * 2048 * 2},
  };
  for (const auto &c : cases) {
    fixture::TempDir dir;
    c.source(dir);
    const Counted counted = count_making(dir, {c.form, c.threads});
    EXPECT_FALSE(counted.failure) << c.what << ": " << *counted.failure;
    EXPECT_GE(counted.bytes, c.at_least) << c.what;
  }
}

// Guards against memory a compressed run on eight threads holds that its
// figure leaves out: each thread's encoder, with its codec's state and the
// file it encodes into, and the bands' encoded tiles at their largest.
TEST(MemoryCount, TheFigureCoversWhatACompressedRunTakesOnEightThreads) {
  if (fixture::sanitized())
    GTEST_SKIP() << "a sanitizer's shadow memory is resident too";
  fixture::TempDir dir;
  // Sixteen tiles a band: eight threads each encode.
  write_noise(dir.file("a.tif"), 4096, 1024);
  write_grey(dir.file("tiny.tif"), 16, 16);
  const Compression compressions[] = {Compression::lzw, Compression::deflate,
                                      Compression::zstd, Compression::jpeg,
                                      Compression::webp};
  // Measured before anything is made here: a program started from this
  // one is as large as it until it starts. What the program takes of its
  // own, making a pyramid of a tiny image; then each run's most.
  const long own =
      fixture::peak_memory_of_run({"-l", "1", "tiny.tif"}, dir.path());
  ASSERT_GT(own, 0);
  std::vector<long> peaks;
  for (Compression c : compressions)
    peaks.push_back(fixture::peak_memory_of_run(
        {"--compression", compression_name(c), "--threads", "8", "-l", "2",
         "a.tif"},
        dir.path()));
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    SCOPED_TRACE(compression_name(compressions[i]));
    ASSERT_GT(peaks[i], 0) << "the run failed";
    PyramidForm form;
    form.compression = compressions[i];
    const Counted counted = count_making(dir, {form, 8});
    ASSERT_FALSE(counted.failure) << *counted.failure;
    EXPECT_LE(std::uint64_t(peaks[i] - own) * 1024, counted.bytes);
  }
}

// Guards against a JPEG strip of several scans after a first that has one,
// which was decoded whole past what was counted from the first.
TEST(MemoryCount, AStripThatWouldTakeMoreThanCountedIsNotDecoded) {
  fixture::TempDir dir;
  write_jpeg_strips(dir, 512, 256, {false, true});
  const Counted counted = count_making(dir, {PyramidForm(), 1});
  ASSERT_TRUE(counted.failure);
  EXPECT_NE(counted.failure->find(
                "its strip 1 is a JPEG of several scans, which libjpeg "
                "decodes whole in about 256 KiB of memory, more than the "
                "0 KiB counted for one from its first strip"),
            std::string::npos)
      << *counted.failure;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif"}));
}

// Guards against the memory taken before the figure was checked: the
// tables of a header's tiles, and the copies of a description of
// megabytes. Each image is refused before the memory its header claims is
// taken, so a bound on the process (ulimit -v) far below that is not met.
TEST(MemoryCount, AnImageTooLargeIsRefusedBeforeItsMemoryIsTaken) {
  if (fixture::sanitized())
    GTEST_SKIP() << "a sanitizer's address space passes any ulimit -v";
  const struct {
    const char *what;
    std::function<void(const fixture::TempDir &)> source;
    std::vector<std::string> options;
    const char *on_stderr;
  } cases[] = {
      {"100000 x 100000 pixels in tiles of 16, in a file of 123 bytes",
       [](const fixture::TempDir &d) {
         fixture::write_crafted_tiff(
             d.file("a.tif"),
             {{{256, {100000}}, {257, {100000}}, {258, {8}},
               {259, {COMPRESSION_LZW}}, {262, {1}}, {277, {1}},
               {278, {100000}}},
              {"\x80"}});
       },
       {"--tile-size", "16", "--memory", "64M"},
       "a.tif: making it would take about "},
      {"a description of 32 MiB, carried as OME-XML",
       [](const fixture::TempDir &d) {
         write_grey(d.file("a.tif"), 64, 64, 32 * MiB);
       },
       {"--layout", "subifd", "--threads", "1", "--memory", "96M"},
       "a.tif: making it would take about "},
  };
  for (const auto &c : cases) {
    fixture::TempDir dir;
    c.source(dir);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("a.tif");
    const fixture::Output ran = fixture::run_queldor_batch_after(
        "ulimit -v 600000;", arguments, dir.path());
    EXPECT_EQ(ran.status, 1) << c.what << "\n" << ran.err;
    EXPECT_NE(ran.err.find(std::string("queldor-batch: ") + c.on_stderr),
              std::string::npos)
        << c.what << "\n" << ran.err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif"})) << c.what;
  }
}

// Guards against an image's second figure (the run's, once its directories
// are made) added to its first (theirs) rather than put in its place:
// alone, an image whose figures each fit the bound but not together waited
// for ever.
TEST(MemoryCount, AnImageWhoseFiguresEachFitIsMadeAlone) {
  fixture::TempDir dir;
  // About 17 MiB for the directories, then 41 MiB for the run.
  write_grey(dir.file("a.tif"), 64, 64, 8 * MiB);
  const fixture::Output ran =
      fixture::output_of({"timeout", "120", QUELDOR_BATCH_PATH, "--memory",
                          "48M", "--threads", "1", "-l", "2", "a.tif"},
                         dir.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "conv_a.tif\n");
}

// Guards against a band of a few rows of a small level taking a huge page
// of 2 MiB where the figure counted its bytes.
TEST(MemoryCount, ASmallBandTakesTheMemoryCountedForIt) {
  if (fixture::sanitized())
    GTEST_SKIP() << "a sanitizer's shadow of the bands is resident too";
  constexpr std::uint64_t band = 48 << 10;
  EXPECT_EQ(direct::BandMemory::held_bytes(band), band);
  EXPECT_EQ(direct::BandMemory::held_bytes(3 * MiB), 4 * MiB);
  const long before = resident_kib();
  std::vector<std::unique_ptr<direct::BandMemory>> bands;
  for (int i = 0; i < 32; ++i)
    bands.push_back(std::make_unique<direct::BandMemory>(band, "a band"));
  // Their bytes, and as much again for what else the process touches.
  EXPECT_LT(resident_kib() - before, long(2 * 32 * band / 1024));
}

// Guards against a thread the system will not start ending the program
// (std::terminate, status 134) and leaving the hidden file behind. Stacks
// of 64 MiB (or 256 MiB) under a bound on the address space leave room for
// a few threads only.
TEST(Threads, AThreadThatCannotBeStartedFailsItsImageAndLeavesNothing) {
  if (fixture::sanitized())
    GTEST_SKIP() << "a sanitizer's address space passes any ulimit -v";
  {
    // Sixty-four tiles to encode, so sixty-four threads are asked for.
    fixture::TempDir dir;
    write_grey(dir.file("a.tif"), 1024, 16);
    const fixture::Output ran = fixture::run_queldor_batch_after(
        "ulimit -s 65536; ulimit -v 700000;",
        {"--compression", "deflate", "--tile-size", "16", "--threads", "64",
         "-l", "1", "a.tif"},
        dir.path());
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("queldor-batch: a.tif: making it: starting thread "),
              std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find(" of 64 (--threads): cannot start a thread: "),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tif"}));
  }
  {
    // Each image made ends as made or as a failure of its own.
    fixture::TempDir dir;
    std::vector<std::string> arguments{"--jobs", "8", "--threads", "1"};
    for (char name = 'a'; name < 'i'; ++name) {
      write_grey(dir.file(std::string(1, name) + ".tif"), 64, 64);
      arguments.push_back(std::string(1, name) + ".tif");
    }
    const fixture::Output ran = fixture::run_queldor_batch_after(
        "ulimit -s 262144; ulimit -v 1500000;", arguments, dir.path());
    EXPECT_TRUE(ran.status == 0 || ran.status == 1) << ran.status << ran.err;
    EXPECT_NE(ran.err.find("--jobs 8: "), std::string::npos) << ran.err;
    for (char name = 'a'; name < 'i'; ++name) {
      const std::string image = std::string(1, name) + ".tif";
      EXPECT_TRUE(fixture::exists(dir.file("conv_" + image)) ||
                  ran.err.find("queldor-batch: " + image + ": ") !=
                      std::string::npos)
          << image << "\n" << ran.err;
    }
    for (const std::string &name : dir.names())
      EXPECT_NE(name[0], '.') << name;
  }
}
