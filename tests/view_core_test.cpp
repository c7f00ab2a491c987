// The viewer's FLTK-free part: a TIFF's levels found in every form the
// project writes, each tile decoded as libtiff decodes it, a view drawn
// from the right level, broken input told and not fatal, the cache held to
// its bound.

#include "app/window/view_arguments.h"
#include "app/window/view_frame.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>

namespace {

using fixture::TempDir;

// A pattern with detail at every scale, so a wrong tile or level shows.
fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {std::uint8_t(x * 7 + y * 3),
          std::uint8_t(((x / 16 + y / 16) % 2) * 200 + 20),
          std::uint8_t((x * y) % 251), 255};
}

// A pyramid made by queldor-batch of an image made here.
std::string make_pyramid(const TempDir &dir, const std::string &name,
                         const std::vector<std::string> &options) {
  std::vector<std::string> arguments = options;
  arguments.push_back(dir.file(name));
  const fixture::Output made = fixture::run_queldor_batch(arguments);
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  return dir.file("conv_" + name);
}

std::string rgb_pyramid(const TempDir &dir, const std::vector<std::string> &options,
                        std::uint32_t width = 1024, std::uint32_t height = 768) {
  fixture::write_tiff(dir.file("rgb.tif"), {{width, height, pattern, 16}});
  return make_pyramid(dir, "rgb.tif", options);
}

ViewImage opened(const std::string &path,
                 std::uint64_t cache = default_cache_bytes) {
  ViewOpening o = open_view_image(path, cache);
  if (!o.image)
    ADD_FAILURE() << o.error;
  return o.image ? std::move(*o.image) : ViewImage{};
}

// Draws the view, reading every tile it asks for on this thread, until it
// is complete (or asks for nothing more).
Frame drawn(const ViewImage &image, TileCache &cache, const Viewport &view) {
  LevelReader reader(image);
  Frame frame = compose(image, cache, view);
  for (int round = 0; round < 4 && !frame.wanted.empty(); ++round) {
    for (const TileKey &key : frame.wanted)
      cache.put(key, std::make_shared<DecodedTile>(
                         read_tile(reader, image, key.level, key.tx, key.ty)));
    frame = compose(image, cache, view);
  }
  return frame;
}

// One directory of the file (a SubIFD when `subifd` is set), as libtiff's
// RGBA reader gives it: RGBA, top row first.
std::vector<std::uint32_t> libtiff_rgba(const std::string &path,
                                        const ViewLevel &level) {
  LibtiffMessages messages(path);
  const TiffHandle tif = open_for_reading(path, messages);
  EXPECT_TRUE(tif) << messages.since(0);
  std::vector<std::uint32_t> raster(std::size_t(level.width) * level.height);
  if (!tif)
    return raster;
  EXPECT_TRUE(level.subifd_offset
                  ? TIFFSetSubDirectory(tif.get(), level.subifd_offset)
                  : TIFFSetDirectory(tif.get(), level.directory));
  EXPECT_TRUE(TIFFReadRGBAImageOriented(tif.get(), level.width, level.height,
                                        raster.data(), ORIENTATION_TOPLEFT, 0))
      << messages.since(0);
  return raster;
}

// A view of `level` at its own scale, one level pixel to one screen pixel,
// with level pixel (left, top) at the top left of the view.
Viewport level_view(const ViewImage &image, std::size_t level, int left,
                    int top, int width, int height) {
  const ViewLevel &full = image.levels[0], &l = image.levels[level];
  Viewport v;
  v.zoom = double(l.width) / full.width;
  v.width = width;
  v.height = height;
  v.cx = (left + width / 2.0) / v.zoom;
  v.cy = (top + height / 2.0) / v.zoom;
  return v;
}

// The largest difference between the frame and the level's region as
// libtiff reads it, over the frame's pixels that lie in the level.
int largest_difference(const Frame &frame, const std::vector<std::uint32_t> &raster,
                       const ViewLevel &level, int left, int top,
                       int columns = 1 << 30) {
  int most = 0;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < std::min(columns, frame.width); ++x) {
      const std::int64_t lx = left + x, ly = top + y;
      if (lx >= level.width || ly >= level.height)
        continue;
      const std::uint32_t p = raster[std::size_t(ly) * level.width + lx];
      const std::uint8_t *got = &frame.rgb[(std::size_t(y) * frame.width + x) * 3];
      most = std::max({most, std::abs(got[0] - int(TIFFGetR(p))),
                       std::abs(got[1] - int(TIFFGetG(p))),
                       std::abs(got[2] - int(TIFFGetB(p)))});
    }
  return most;
}

// The largest difference between a view of the file's full-size image at
// 1:1, drawn with every tile, and libtiff's reading of the same region.
int drawn_against_libtiff(const std::string &path, const ViewImage &image,
                          int left, int top, int width, int height) {
  TileCache cache(default_cache_bytes);
  const Frame frame =
      drawn(image, cache, level_view(image, 0, left, top, width, height));
  EXPECT_TRUE(frame.complete);
  return largest_difference(frame, libtiff_rgba(path, image.levels[0]),
                            image.levels[0], left, top);
}

TEST(ViewLevels, EveryFormAndCompressionShowsEachLevelAsLibtiffReadsIt) {
  // 8-bit samples are shown as they decode, so the bound is 0 for every
  // codec: the viewer and libtiff's reader decode the same bytes alike.
  const char *forms[] = {"pages", "subifd", "both"};
  const char *codecs[] = {"none", "lzw", "deflate", "zstd", "jpeg", "webp"};
  for (const char *form : forms)
    for (const char *codec : codecs) {
      SCOPED_TRACE(std::string(form) + ", " + codec);
      TempDir dir;
      const std::string pyramid =
          rgb_pyramid(dir, {"--layout", form, "--compression", codec});
      const ViewImage image = opened(pyramid);
      ASSERT_EQ(image.levels.size(), 3u);
      EXPECT_EQ(image.levels[1].width, 512u);
      EXPECT_EQ(image.levels[2].height, 192u);
      EXPECT_FALSE(image.range.mapped);
      // SubIFDs are read as such in the subifd form.
      EXPECT_EQ(image.levels[1].subifd_offset != 0,
                std::string(form) == "subifd");
      TileCache cache(default_cache_bytes);
      for (std::size_t level = 0; level < 3; ++level) {
        const int left = level == 2 ? 0 : 200, top = level == 2 ? 0 : 100;
        const Frame frame =
            drawn(image, cache, level_view(image, level, left, top, 300, 200));
        EXPECT_EQ(frame.level, level);
        EXPECT_TRUE(frame.complete);
        EXPECT_EQ(largest_difference(frame, libtiff_rgba(pyramid, image.levels[level]),
                                     image.levels[level], left, top),
                  0)
            << "level " << level;
      }
    }
}

TEST(ViewLevels, TheLevelDrawnIsTheSmallestAtOrAboveTheZoom) {
  TempDir dir;
  const ViewImage image = opened(rgb_pyramid(dir, {}));
  const struct {
    double zoom;
    std::size_t level;
  } rows[] = {{4, 0}, {1, 0}, {0.51, 0}, {0.5, 1}, {0.3, 1}, {0.25, 2}, {0.01, 2}};
  for (const auto &row : rows) {
    Viewport v = fitted(image, 400, 300);
    v.zoom = row.zoom;
    EXPECT_EQ(level_for(image, v, default_cache_bytes), row.level) << row.zoom;
  }
}

TEST(ViewLevels, ATileNotYetReadIsDrawnFromACoarserLevelInMemory) {
  TempDir dir;
  const std::string pyramid = rgb_pyramid(dir, {"--compression", "lzw"});
  const ViewImage image = opened(pyramid);
  ASSERT_EQ(image.levels.size(), 3u);
  TileCache cache(default_cache_bytes);
  // Only the smallest level is in memory (its one tile).
  LevelReader reader(image);
  cache.put({image.id, 2, 0, 0},
            std::make_shared<DecodedTile>(read_tile(reader, image, 2, 0, 0)));
  const Viewport view = level_view(image, 0, 300, 200, 400, 300);
  const Frame frame = compose(image, cache, view);
  EXPECT_EQ(frame.level, 0u);
  EXPECT_FALSE(frame.complete);
  EXPECT_EQ(frame.wanted.size(), 4u); // tiles 1..2 x 0..1 of level 0
  // Each screen pixel is the smallest level's pixel under it, a quarter
  // the size.
  const auto coarse = libtiff_rgba(pyramid, image.levels[2]);
  int wrong = 0;
  for (int y = 0; y < 300; y += 7)
    for (int x = 0; x < 400; x += 7) {
      const std::uint32_t p = coarse[std::size_t((200 + y) / 4) * 256 + (300 + x) / 4];
      const std::uint8_t *got = &frame.rgb[(std::size_t(y) * 400 + x) * 3];
      wrong += got[0] != TIFFGetR(p) || got[1] != TIFFGetG(p) || got[2] != TIFFGetB(p);
    }
  EXPECT_EQ(wrong, 0);
}

// A source of one sample a pixel, of 16 bits or floating point.
std::string grey_source(const TempDir &dir, std::uint16_t bits,
                        std::uint16_t format) {
  fixture::SampleImage s;
  s.width = 600;
  s.height = 400;
  s.bits = bits;
  s.format = format;
  for (std::uint32_t y = 0; y < s.height; ++y)
    for (std::uint32_t x = 0; x < s.width; ++x) {
      const double v = 1000 + (x * 5 + y * 3) % 3000;
      if (format == SAMPLEFORMAT_IEEEFP) {
        const float f = float(v / 4000.0 - 0.5);
        const auto *b = reinterpret_cast<const std::uint8_t *>(&f);
        s.bytes.insert(s.bytes.end(), b, b + 4);
      } else {
        const auto u = std::uint16_t(v);
        const auto *b = reinterpret_cast<const std::uint8_t *>(&u);
        s.bytes.insert(s.bytes.end(), b, b + 2);
      }
    }
  fixture::write_samples(dir.file("grey.tif"), s);
  return make_pyramid(dir, "grey.tif", {"--compression", "deflate"});
}

// The samples of level pixel (x, y), read with libtiff tile by tile.
double stored_sample(TIFF *tif, std::uint32_t x, std::uint32_t y,
                     std::uint16_t bits) {
  std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tif)));
  std::uint32_t side = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &side);
  TIFFReadTile(tif, tile.data(), x, y, 0, 0);
  const std::size_t at = (std::size_t(y % side) * side + x % side) * (bits / 8);
  if (bits == 32) {
    float f;
    std::memcpy(&f, &tile[at], 4);
    return f;
  }
  std::uint16_t u;
  std::memcpy(&u, &tile[at], 2);
  return u;
}

TEST(ViewLevels, SixteenBitAndFloatAreShownByTheImagesRange) {
  // Within 1: the range maps samples to 0..255, rounded to the nearest.
  const struct {
    std::uint16_t bits, format;
    double low, high; // the source's values
  } rows[] = {{16, SAMPLEFORMAT_UINT, 1000, 3999},
              {32, SAMPLEFORMAT_IEEEFP, 1000 / 4000.0 - 0.5, 3999 / 4000.0 - 0.5}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.bits);
    TempDir dir;
    const std::string pyramid = grey_source(dir, row.bits, row.format);
    const ViewImage image = opened(pyramid);
    ASSERT_GE(image.levels.size(), 2u);
    ASSERT_TRUE(image.range.mapped);
    // Found in the smallest level, whose means stay inside the source's.
    EXPECT_GE(image.range.low, row.low);
    EXPECT_LE(image.range.high, row.high);
    EXPECT_LT(image.range.low, row.low + (row.high - row.low) * 0.2);
    EXPECT_GT(image.range.high, row.high - (row.high - row.low) * 0.2);
    TileCache cache(default_cache_bytes);
    const Frame frame = drawn(image, cache, level_view(image, 1, 10, 20, 200, 150));
    ASSERT_TRUE(frame.complete);
    LibtiffMessages messages(pyramid);
    const TiffHandle tif = open_for_reading(pyramid, messages);
    ASSERT_TRUE(TIFFSetDirectory(tif.get(), 1));
    int most = 0;
    for (int y = 0; y < 150; y += 7)
      for (int x = 0; x < 200; x += 5) {
        const double v = stored_sample(tif.get(), 10 + x, 20 + y, row.bits);
        const double expected = std::clamp(
            (v - image.range.low) / (image.range.high - image.range.low) * 255, 0.0, 255.0);
        most = std::max(most, int(std::abs(frame.rgb[(std::size_t(y) * 200 + x) * 3] - expected) + 0.5));
      }
    EXPECT_LE(most, 1);
    EXPECT_NE(status_text(image, cache, fitted(image, 200, 150), frame, 5, 5, true)
                  .find("shown from"),
              std::string::npos);
  }
}

TEST(ViewLevels, AlphaIsDrawnOverACheckerboard) {
  TempDir dir;
  // Opaque on the left, half transparent in the middle, clear on the right.
  fixture::Page page{600, 400, [](std::uint32_t x, std::uint32_t y) {
                       fixture::Rgba p = pattern(x, y);
                       p.a = x < 200 ? 255 : x < 400 ? 128 : 0;
                       return p;
                     }};
  page.with_alpha = true;
  fixture::write_tiff(dir.file("rgba.tif"), {page});
  const std::string pyramid = make_pyramid(dir, "rgba.tif", {"--compression", "zstd"});
  const ViewImage image = opened(pyramid);
  ASSERT_EQ(image.samples.alpha, 3);
  TileCache cache(default_cache_bytes);
  const Frame frame = drawn(image, cache, level_view(image, 0, 0, 0, 600, 400));
  ASSERT_TRUE(frame.complete);
  const auto raster = libtiff_rgba(pyramid, image.levels[0]);
  int most = 0;
  for (int y = 0; y < 400; y += 3)
    for (int x = 0; x < 600; x += 3) {
      const std::uint32_t p = raster[std::size_t(y) * 600 + x];
      // libtiff's reader premultiplies: its colour plus the board's share.
      const int board = ((x >> 3) ^ (y >> 3)) & 1 ? 204 : 153;
      const int expected = int(TIFFGetR(p)) + board * (255 - int(TIFFGetA(p))) / 255;
      most = std::max(most, std::abs(frame.rgb[(std::size_t(y) * 600 + x) * 3] - expected));
    }
  EXPECT_LE(most, 2);
}

TEST(ViewLevels, GreyPaletteAndCmykTilesDecodeAsLibtiffsReaderDoes) {
  const struct {
    const char *what;
    std::uint16_t samples, photometric;
  } rows[] = {{"grey", 1, PHOTOMETRIC_MINISBLACK},
              {"white is zero", 1, PHOTOMETRIC_MINISWHITE},
              {"palette", 1, PHOTOMETRIC_PALETTE},
              {"cmyk", 4, PHOTOMETRIC_SEPARATED},
              {"rgb", 3, PHOTOMETRIC_RGB}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    fixture::SampleImage s;
    s.width = 70;
    s.height = 50;
    s.samples = row.samples;
    s.photometric = row.photometric;
    for (std::uint32_t y = 0; y < s.height; ++y)
      for (std::uint32_t x = 0; x < s.width; ++x)
        for (std::uint16_t c = 0; c < s.samples; ++c)
          s.bytes.push_back(std::uint8_t(x * 3 + y * 5 + c * 60));
    fixture::Storage storage;
    storage.tile_side = 16;
    fixture::write_samples(dir.file("a.tif"), s, storage);
    const ViewImage image = opened(dir.file("a.tif"));
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_EQ(drawn_against_libtiff(dir.file("a.tif"), image, 0, 0, 70, 50), 0);
  }
}

TEST(ViewLevels, OtherSamplesAreShownThroughLibtiffsRgbaReader) {
  // 1-, 2- and 4-bit samples in strips, read whole; YCbCr without JPEG in
  // tiles (deflate: the fixture's uncompressed YCbCr tiles claim more bytes
  // than libtiff reads unmapped), read tile by tile.
  const struct {
    std::uint16_t bits, photometric;
  } rows[] = {{1, PHOTOMETRIC_MINISWHITE}, {4, PHOTOMETRIC_PALETTE},
              {2, PHOTOMETRIC_MINISBLACK}, {8, PHOTOMETRIC_YCBCR}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.bits);
    TempDir dir;
    const std::string path = dir.file("a.tif");
    if (row.photometric == PHOTOMETRIC_YCBCR) {
      fixture::Ycbcr ycbcr;
      ycbcr.width = 70;
      ycbcr.height = 50;
      ycbcr.h = ycbcr.v = 2;
      ycbcr.tile_side = 16;
      ycbcr.compression = COMPRESSION_ADOBE_DEFLATE;
      fixture::write_ycbcr(path, ycbcr);
    } else {
      fixture::SampleImage s;
      s.width = 70;
      s.height = 50;
      s.bits = row.bits;
      s.photometric = row.photometric;
      const std::size_t row_bytes = (s.width * s.bits + 7) / 8;
      for (std::size_t i = 0; i < row_bytes * s.height; ++i)
        s.bytes.push_back(std::uint8_t(i * 37 + i / row_bytes));
      fixture::write_samples(path, s);
    }
    const ViewImage image = opened(path);
    ASSERT_EQ(image.levels.size(), 1u);
    EXPECT_TRUE(image.samples.rgba_reader);
    EXPECT_EQ(image.levels[0].tiled, row.photometric == PHOTOMETRIC_YCBCR);
    EXPECT_EQ(drawn_against_libtiff(path, image, 0, 0, 70, 50), 0);
  }
}

TEST(ViewLevels, AnImageInStripsOpensWhenItFitsTheCacheAndIsToldWhenNot) {
  TempDir dir;
  fixture::write_tiff(dir.file("strips.tif"), {{900, 700, pattern, 16}});
  const ViewImage image = opened(dir.file("strips.tif"));
  ASSERT_EQ(image.levels.size(), 1u);
  EXPECT_FALSE(image.levels[0].tiled);
  EXPECT_EQ(drawn_against_libtiff(dir.file("strips.tif"), image, 100, 50, 400, 300), 0);
  // 3000 x 3000 pixels take 60 MiB decoded, more than a quarter of the
  // least cache.
  fixture::write_tiff(dir.file("big.tif"), {fixture::uniform(3000, 3000, {1, 2, 3})});
  const ViewOpening big = open_view_image(dir.file("big.tif"), least_cache_bytes);
  ASSERT_FALSE(big.image);
  EXPECT_EQ(big.error.rfind(dir.file("big.tif") + ": cannot be shown: it is stored in strips", 0), 0u)
      << big.error;
  EXPECT_NE(big.error.find("--cache"), std::string::npos) << big.error;
}

// Where tile `tile` of directory `directory` is stored, and its bytes.
std::pair<std::uint64_t, std::uint64_t> tile_place(const std::string &path,
                                                   tdir_t directory, ttile_t tile) {
  LibtiffMessages messages(path);
  const TiffHandle tif = open_for_reading(path, messages);
  TIFFSetDirectory(tif.get(), directory);
  return {TIFFGetStrileOffset(tif.get(), tile), TIFFGetStrileByteCount(tif.get(), tile)};
}

TEST(ViewLevels, ABrokenTileIsAMarkedPlaceholderAndItsMessageNamesTheFile) {
  TempDir dir;
  const std::string pyramid = rgb_pyramid(dir, {"--compression", "deflate"});
  // Tile 1 of directory 0 (its second in the top row) becomes noise.
  const auto [offset, bytes] = tile_place(pyramid, 0, 1);
  std::string data = fixture::read_bytes(pyramid);
  for (std::uint64_t i = 0; i < bytes; ++i)
    data[offset + i] = char(i * 131 + 7);
  fixture::write_bytes(pyramid, data);
  const ViewImage image = opened(pyramid);
  auto cache = std::make_shared<TileCache>(default_cache_bytes);
  const Viewport view = level_view(image, 0, 0, 0, 600, 200);
  {
    auto image_ptr = std::make_shared<const ViewImage>(image);
    TileLoader loader(image_ptr, cache, [] {}, 2);
    loader.want(compose(image, *cache, view).wanted);
    ASSERT_TRUE(fixture::eventually([&] { return loader.idle(); }));
    const std::vector<std::string> failures = loader.take_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("conv_rgb.tif: tile 1,0 of level 0 (1024 x 768) "
                                "cannot be read: ",
                                0),
              0u)
        << failures[0];
    // Told once: asked again, the tile in memory is not read again.
    loader.want(compose(image, *cache, view).wanted);
    EXPECT_TRUE(fixture::eventually([&] { return loader.idle(); }));
    EXPECT_TRUE(loader.take_failures().empty());
  }
  const Frame frame = compose(image, *cache, view);
  EXPECT_TRUE(frame.complete);
  ASSERT_EQ(frame.failed.size(), 1u);
  // Inside the broken tile: the two stripe colours only; beside it, the
  // image.
  for (int x = 256; x < 512; x += 9) {
    const std::uint8_t *p = &frame.rgb[(std::size_t(50) * 600 + x) * 3];
    EXPECT_TRUE(std::equal(p, p + 3, frame_colours.broken[0]) ||
                std::equal(p, p + 3, frame_colours.broken[1]))
        << x;
  }
  EXPECT_EQ(largest_difference(frame, libtiff_rgba(pyramid, image.levels[0]),
                               image.levels[0], 0, 0, 256),
            0);
}

TEST(ViewLevels, BadInputIsToldNamingTheFileAndNeverCrashes) {
  TempDir dir;
  const std::string pyramid = rgb_pyramid(dir, {"--compression", "lzw"});
  const std::string whole = fixture::read_bytes(pyramid);
  fixture::write_bytes(dir.file("short.tif"), whole.substr(0, 100));
  fixture::write_bytes(dir.file("half.tif"), whole.substr(0, whole.size() / 2));
  fixture::write_bytes(dir.file("png.tif"), "\x89PNG\r\n\x1a\n" + std::string(100, 'x'));
  fixture::write_bytes(dir.file("empty.tif"), "");
  const struct {
    const char *name;
    const char *error; // the start of the message after the path; null: opens
  } rows[] = {
      {"short.tif", ": cannot be read as a TIFF: "},
      {"png.tif", ": not a TIFF file: it looks like a PNG image"},
      {"empty.tif", ": not a TIFF file"},
      {"missing.tif", ": cannot be read: No such file or directory"},
      {"half.tif", nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const ViewOpening o = open_view_image(dir.file(row.name), default_cache_bytes);
    if (row.error) {
      EXPECT_FALSE(o.image);
      EXPECT_EQ(o.error.rfind(dir.file(row.name) + row.error, 0), 0u) << o.error;
      continue;
    }
    // Cut short, its tiles past the end cannot be read: each is told.
    ASSERT_TRUE(o.image) << o.error;
    TileCache cache(default_cache_bytes);
    const Frame frame = drawn(*o.image, cache, level_view(*o.image, 0, 0, 0, 1024, 768));
    EXPECT_TRUE(frame.complete);
    ASSERT_FALSE(frame.failed.empty());
    const TilePtr tile = cache.find(frame.failed.back());
    EXPECT_EQ(tile->error.rfind("half.tif: tile ", 0), 0u) << tile->error;
  }
}

// The process's peak resident set so far.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ViewLevels, AHeaderClaimingFourBillionPixelsASideTakesNoMoreMemory) {
  const long peak_before = peak_kib();
  TempDir dir;
  const std::uint32_t huge = 4000000000u;
  fixture::CraftedTiff crafted;
  crafted.tiled = true;
  crafted.tags = {{TIFFTAG_IMAGEWIDTH, {huge}},   {TIFFTAG_IMAGELENGTH, {huge}},
                  {TIFFTAG_BITSPERSAMPLE, {8}},   {TIFFTAG_COMPRESSION, {1}},
                  {TIFFTAG_PHOTOMETRIC, {1}},     {TIFFTAG_SAMPLESPERPIXEL, {1}},
                  {TIFFTAG_TILEWIDTH, {256}},     {TIFFTAG_TILELENGTH, {256}}};
  crafted.pieces = {std::string(65536, '\x80')};
  fixture::write_crafted_tiff(dir.file("huge.tif"), crafted);
  // A header in strips claiming as much.
  fixture::CraftedTiff strips = crafted;
  strips.tiled = false;
  strips.tags.resize(6);
  strips.tags.push_back({TIFFTAG_ROWSPERSTRIP, {1}});
  fixture::write_crafted_tiff(dir.file("strips.tif"), strips);
  // Four billion wide and a thousand high: 62.5 million tiles.
  fixture::CraftedTiff wide = crafted;
  wide.tags[1].second = {1000};
  fixture::write_crafted_tiff(dir.file("wide.tif"), wide);
  for (const char *name : {"huge.tif", "strips.tif", "wide.tif"}) {
    SCOPED_TRACE(name);
    const ViewOpening o = open_view_image(dir.file(name), default_cache_bytes);
    if (!o.image) {
      EXPECT_EQ(o.error.rfind(dir.file(name) + ": ", 0), 0u) << o.error;
          continue;
    }
    TileCache cache(default_cache_bytes);
    const Viewport fit = fitted(*o.image, 800, 600);
    Frame frame = drawn(*o.image, cache, fit);
    EXPECT_NE(frame.problem, "") << "the fit needs every tile";
    EXPECT_TRUE(frame.wanted.empty());
    Viewport close = fit;
    close.zoom = 1;
    frame = drawn(*o.image, cache, close);
    EXPECT_TRUE(frame.complete);
    EXPECT_LE(cache.peak_bytes(), cache.bound());
  }
  // A deflate tile claiming a gigabyte in a file of 64 KiB.
  fixture::CraftedTiff claiming = crafted;
  claiming.tags[0].second = claiming.tags[1].second = {256};
  claiming.tags[3].second = {COMPRESSION_ADOBE_DEFLATE};
  claiming.claimed_bytes = {1u << 30};
  fixture::write_crafted_tiff(dir.file("claims.tif"), claiming);
  const ViewImage image = opened(dir.file("claims.tif"));
  ASSERT_EQ(image.levels.size(), 1u);
  LevelReader reader(image);
  const DecodedTile tile = read_tile(reader, image, 0, 0, 0);
  EXPECT_EQ(tile.error.rfind("claims.tif: tile 0,0 of level 0 (256 x 256) cannot be read: ", 0), 0u)
      << tile.error;
  // Sanitizers keep memory of their own.
  if (!fixture::sanitized()) {
    EXPECT_LT(peak_kib() - peak_before, 100 * 1024) << "KiB more at the peak";
  }
}

TEST(ViewLevels, AFileReplacedWhileOpenIsShownAsItWasAndSaidSo) {
  TempDir dir;
  const std::string pyramid = rgb_pyramid(dir, {});
  const ViewImage image = opened(pyramid);
  EXPECT_FALSE(image.change());
  fixture::write_bytes(dir.file("other"), "not a tiff");
  ASSERT_EQ(std::rename(dir.file("other").c_str(), pyramid.c_str()), 0);
  ASSERT_TRUE(image.change());
  EXPECT_NE(image.change()->find("replaced"), std::string::npos);
  auto cache = std::make_shared<TileCache>(default_cache_bytes);
  {
    TileLoader loader(std::make_shared<const ViewImage>(image), cache, [] {}, 1);
    const Viewport view = level_view(image, 1, 0, 0, 512, 384);
    loader.want(compose(image, *cache, view).wanted);
    ASSERT_TRUE(fixture::eventually([&] { return loader.idle(); }));
    const Frame frame = compose(image, *cache, view);
    EXPECT_TRUE(frame.complete);
    EXPECT_TRUE(frame.failed.empty());
    EXPECT_EQ(loader.take_failures(),
              std::vector<std::string>{"conv_rgb.tif: it was replaced since it "
                                       "was opened; the file as it was is shown"});
  }
  // Changed in place, its tiles fail, and the message says why.
  TempDir other_dir;
  const ViewImage again = opened(rgb_pyramid(other_dir, {}));
  fixture::write_bytes(again.path, fixture::read_bytes(again.path).substr(0, 4096));
  TileCache other(default_cache_bytes);
  const Frame broken = drawn(again, other, level_view(again, 0, 0, 0, 512, 384));
  ASSERT_FALSE(broken.failed.empty());
  EXPECT_NE(other.find(broken.failed[0])->error.find("changed since it was opened"),
            std::string::npos)
      << other.find(broken.failed[0])->error;
}

TEST(ViewCache, APanAcrossALargePyramidStaysWithinTheCache) {
  TempDir dir;
  const std::string pyramid =
      rgb_pyramid(dir, {"--compression", "deflate"}, 4096, 4096);
  auto image = std::make_shared<const ViewImage>(opened(pyramid));
  auto cache = std::make_shared<TileCache>(least_cache_bytes);
  TileLoader loader(image, cache, [] {}, 3);
  Viewport view = level_view(*image, 0, 0, 0, 640, 480);
  std::uint64_t frames_complete = 0;
  for (int step = 0; step < 40; ++step) {
    view = panned(view, -97, -83);
    // Each view is asked for twice; the first's tiles not begun are dropped.
    loader.want(compose(*image, *cache, view).wanted);
    loader.want(compose(*image, *cache, view).wanted);
    ASSERT_TRUE(fixture::eventually([&] { return loader.idle(); }));
    frames_complete += compose(*image, *cache, view).complete;
    EXPECT_LE(cache->bytes(), cache->bound());
  }
  EXPECT_EQ(frames_complete, 40u);
  EXPECT_LE(cache->peak_bytes(), cache->bound());
  // The pan read more than the cache holds.
  EXPECT_GT(loader.tiles_read() * image->tile_bytes(0), cache->bound());
}

TEST(ViewCache, TheLeastRecentlyUsedTileGoesFirst) {
  TileCache cache(3000);
  const auto tile = [] {
    auto t = std::make_shared<DecodedTile>();
    t->rgba.resize(900);
    return t;
  };
  const TileKey a{0, 0, 0, 0}, b{0, 0, 1, 0}, c{0, 0, 2, 0}, d{0, 0, 3, 0};
  cache.put(a, tile());
  cache.put(b, tile());
  cache.put(c, tile());
  EXPECT_TRUE(cache.find(a));
  cache.put(d, tile());
  EXPECT_TRUE(cache.has(a));
  EXPECT_FALSE(cache.has(b));
  EXPECT_TRUE(cache.has(c) && cache.has(d));
  EXPECT_LE(cache.bytes(), 3000u);
}

TEST(ViewArgumentsTest, CacheSizesFilesAndMistakes) {
  const struct {
    std::vector<std::string> arguments;
    std::uint64_t cache;
    std::size_t files;
    const char *error;
  } rows[] = {
      {{"a.tif", "b.tif"}, 256u << 20, 2, nullptr},
      {{"--cache", "1G", "a.tif"}, 1u << 30, 1, nullptr},
      {{"--cache=64M", "--", "-odd.tif"}, 64u << 20, 1, nullptr},
      {{"--cache", "8M", "a.tif"}, 0, 0, "--cache must be at least 16 MiB, not 8M"},
      {{"--cache", "lots", "a.tif"}, 0, 0, "--cache takes a size such as 512M or 2G, not 'lots'"},
      {{"--cache"}, 0, 0, "--cache needs a size, such as 512M"},
      {{"--zoom", "a.tif"}, 0, 0, "unknown option '--zoom'"},
      {{}, 0, 0, "no file given"},
  };
  for (const auto &row : rows) {
    const ViewArguments parsed = parse_view_arguments(row.arguments);
    if (row.error) {
      EXPECT_EQ(parsed.error.value_or(""), row.error);
      continue;
    }
    EXPECT_FALSE(parsed.error) << *parsed.error;
    EXPECT_EQ(parsed.cache_bytes, row.cache);
    EXPECT_EQ(parsed.files.size(), row.files);
  }
}

} // namespace
