// The direct engine decodes its source on several threads: the pyramid is
// the same file whatever the thread count, holds what a plain one-strip
// copy of the source gives, and a piece that cannot be decoded fails the
// image alone.

#include "pyramid/driver/batch.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

struct Source {
  const char *what;
  std::uint32_t width, height;
  std::uint16_t compression;
  std::uint32_t tile_side = 0;      // 0: in strips
  std::uint32_t rows_per_strip = 16;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t samples = 3, bits = 8;
  std::uint16_t predictor = PREDICTOR_NONE;
  int directories = 4; // the pyramid's: 3 levels where the size holds them
};

// A slowly changing image with some grain, so the codecs have work.
std::uint16_t sample(std::uint32_t x, std::uint32_t y, std::uint32_t s,
                     std::uint16_t bits) {
  const double v = 0.5 + 0.4 * std::sin(x / 37.0 + s) * std::cos(y / 53.0 - s);
  const double grain = double((x * 7 + y * 13 + s * 5) % 11) / 200;
  return std::uint16_t((v + grain) * ((1u << bits) - 1) / 1.1);
}

// Writes the rows [top, top + rows) of plane `plane` (every sample when
// contiguous) into `to`.
void fill_rows(const Source &src, std::uint32_t x0, std::uint32_t top,
               std::uint32_t width, std::uint32_t rows, int plane,
               std::uint8_t *to) {
  const std::uint16_t per_pixel = plane < 0 ? src.samples : 1;
  std::size_t i = 0;
  for (std::uint32_t y = top; y < top + rows; ++y)
    for (std::uint32_t x = x0; x < x0 + width; ++x)
      for (std::uint16_t s = 0; s < per_pixel; ++s, ++i) {
        const std::uint16_t v =
            sample(x, y, plane < 0 ? s : std::uint32_t(plane), src.bits);
        if (src.bits == 16)
          std::memcpy(to + 2 * i, &v, 2);
        else
          to[i] = std::uint8_t(v);
      }
}

void write_source(const std::string &path, const Source &src) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tif);
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, src.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, src.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, src.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, src.samples);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, src.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, src.compression);
  if (src.predictor != PREDICTOR_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, src.predictor);
  if (src.compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 src.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  }
  const bool separate = src.planar == PLANARCONFIG_SEPARATE;
  const int planes = separate ? src.samples : 1;
  if (src.tile_side) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, src.tile_side);
    TIFFSetField(t, TIFFTAG_TILELENGTH, src.tile_side);
    std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < src.height; y += src.tile_side)
        for (std::uint32_t x = 0; x < src.width; x += src.tile_side) {
          fill_rows(src, x, y, src.tile_side, src.tile_side,
                    separate ? p : -1, tile.data());
          ASSERT_GE(TIFFWriteTile(t, tile.data(), x, y, 0, std::uint16_t(p)),
                    0);
        }
    return;
  }
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, src.rows_per_strip);
  std::vector<std::uint8_t> strip(std::size_t(TIFFStripSize(t)));
  for (int p = 0; p < planes; ++p)
    for (std::uint32_t y = 0; y < src.height; y += src.rows_per_strip) {
      const std::uint32_t rows = std::min(src.rows_per_strip, src.height - y);
      fill_rows(src, 0, y, src.width, rows, separate ? p : -1, strip.data());
      const tmsize_t bytes = tmsize_t(rows) * TIFFScanlineSize(t);
      ASSERT_GE(TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y, std::uint16_t(p)),
                                      strip.data(), bytes),
                0);
    }
}

BatchReport make(const fixture::TempDir &dir,
                 const std::vector<std::string> &names,
                 const std::string &prefix, int threads) {
  BatchSettings settings = same_folder_batch(3, dir.path(), names, prefix);
  settings.engine = EngineChoice::direct;
  settings.threads = threads;
  return fixture::run_batch_quietly(settings).report;
}

// Halves the byte count of strip `strip` in the file's only directory (a
// classic little-endian TIFF of many strips): its data then ends half way.
void cut_strip_half_way(const std::string &path, std::uint32_t strip) {
  std::string bytes = fixture::read_bytes(path);
  const auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, &bytes[at], 2);
    return v;
  };
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  const std::size_t ifd = u32(4);
  for (std::uint16_t e = 0; e < u16(ifd); ++e) {
    const std::size_t entry = ifd + 2 + 12 * std::size_t(e);
    if (u16(entry) != TIFFTAG_STRIPBYTECOUNTS)
      continue;
    ASSERT_EQ(u16(entry + 2), TIFF_LONG);
    const std::size_t at = u32(entry + 8) + 4 * std::size_t(strip);
    const std::uint32_t half = u32(at) / 2;
    std::memcpy(&bytes[at], &half, 4);
    fixture::write_bytes(path, bytes);
    return;
  }
  FAIL() << path << " has no strip byte counts";
}

} // namespace

TEST(ParallelDecoding, PyramidsAreTheSameWhateverTheThreadCount) {
  const Source sources[] = {
      {"JPEG in tiles of 256", 1100, 900, COMPRESSION_JPEG, 256},
      {"LZW in strips of 16 rows", 1000, 1000, COMPRESSION_LZW, 0, 16,
       PLANARCONFIG_CONTIG, 3, 8, PREDICTOR_HORIZONTAL},
      {"deflate in tiles of 512", 1300, 1100, COMPRESSION_ADOBE_DEFLATE, 512},
      {"planar-separate RGB, LZW strips of 8 rows", 700, 600, COMPRESSION_LZW,
       0, 8, PLANARCONFIG_SEPARATE},
      {"planar-separate 16-bit RGB, deflate tiles of 128", 600, 500,
       COMPRESSION_ADOBE_DEFLATE, 128, 0, PLANARCONFIG_SEPARATE, 3, 16},
      {"one large LZW strip", 600, 500, COMPRESSION_LZW, 0, 500},
      {"grey, a row a strip", 300, 1200, COMPRESSION_ADOBE_DEFLATE, 0, 1,
       PLANARCONFIG_CONTIG, 1},
      {"strips taller than a band", 900, 1000, COMPRESSION_LZW, 0, 300},
      {"JPEG in tiles of 512, a size no tile divides", 1300, 1037,
       COMPRESSION_JPEG, 512},
      {"uncompressed tiles of 128", 1000, 777, COMPRESSION_NONE, 128},
      {"uncompressed strips, a size no tile divides", 1537, 771,
       COMPRESSION_NONE, 0, 64},
      {"one column", 1, 700, COMPRESSION_NONE, 0, 64, PLANARCONFIG_CONTIG, 3, 8,
       PREDICTOR_NONE, 1},
      {"one row", 900, 1, COMPRESSION_LZW, 0, 1, PLANARCONFIG_CONTIG, 3, 8,
       PREDICTOR_NONE, 1},
      {"two rows", 3000, 2, COMPRESSION_NONE, 0, 1, PLANARCONFIG_CONTIG, 3, 8,
       PREDICTOR_NONE, 2},
  };
  for (const Source &src : sources) {
    SCOPED_TRACE(src.what);
    fixture::TempDir dir;
    write_source(dir.file("a.tif"), src);
    // The reference: the same samples in one uncompressed strip, which is
    // read a row at a time. JPEG's are the samples libtiff decodes.
    if (src.compression == COMPRESSION_JPEG) {
      const fixture::Output plain = fixture::output_of(
          {"tiffcp", "-c", "none", "-r", std::to_string(src.height), "--",
           dir.file("a.tif"), dir.file("plain.tif")});
      ASSERT_EQ(plain.status, 0) << plain.err;
    } else {
      Source plain = src;
      plain.compression = COMPRESSION_NONE;
      plain.predictor = PREDICTOR_NONE;
      plain.tile_side = 0;
      plain.rows_per_strip = src.height;
      write_source(dir.file("plain.tif"), plain);
    }
    const BatchReport reference = make(dir, {"plain.tif"}, "conv_", 1);
    ASSERT_TRUE(reference.problems.empty()) << describe(reference);
    std::string first;
    for (int threads : {1, 2, 8}) {
      const std::string prefix = "t" + std::to_string(threads) + "_";
      const BatchReport report = make(dir, {"a.tif"}, prefix, threads);
      ASSERT_TRUE(report.problems.empty()) << describe(report);
      const std::string bytes = fixture::read_bytes(dir.file(prefix + "a.tif"));
      if (first.empty())
        first = bytes;
      EXPECT_TRUE(bytes == first) << threads << " threads";
    }
    const int directories = fixture::directory_count(dir.file("t1_a.tif"));
    ASSERT_EQ(directories, src.directories);
    for (int d = 0; d < directories; ++d)
      EXPECT_TRUE(fixture::read_rgb(dir.file("t1_a.tif"), d) ==
                  fixture::read_rgb(dir.file("conv_plain.tif"), d))
          << "directory " << d;
  }
}

// A strip whose data ends half way fails its image, named with its rows, the
// same with any thread count; nothing of it is left and the batch goes on.
TEST(ParallelDecoding, AStripThatFailsHalfWayFailsItsImageAlone) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fixture::TempDir dir;
    const Source src{"deflate strips", 800, 900, COMPRESSION_ADOBE_DEFLATE};
    write_source(dir.file("a.tif"), src);
    write_source(dir.file("b.tif"), src);
    cut_strip_half_way(dir.file("a.tif"), 30);
    const BatchReport report = make(dir, {"a.tif", "b.tif"}, "conv_", threads);
    ASSERT_EQ(report.problems.size(), 1u) << describe(report);
    EXPECT_EQ(report.problems[0].image, dir.file("a.tif"));
    EXPECT_NE(report.problems[0].reason.find(
                  "its strip 30 (rows 480 to 495) cannot be decoded"),
              std::string::npos)
        << report.problems[0].reason;
    EXPECT_EQ(report.made, std::vector<std::string>{dir.file("conv_b.tif")});
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"a.tif", "b.tif", "conv_b.tif"}));
  }
}

namespace {

// Every tile of each directory of `path`, as stored, one after another.
std::vector<std::string> stored_tiles(const std::string &path) {
  std::vector<std::string> directories;
  TiffHandle tif(TIFFOpen(path.c_str(), "r"));
  if (!tif)
    return directories;
  do {
    std::string bytes;
    std::vector<char> tile(std::size_t(TIFFTileSize(tif.get())));
    for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tif.get()); ++t) {
      const tmsize_t got =
          TIFFReadRawTile(tif.get(), t, tile.data(), tmsize_t(tile.size()));
      bytes.append(tile.data(), std::size_t(std::max<tmsize_t>(0, got)));
    }
    directories.push_back(bytes);
  } while (TIFFReadDirectory(tif.get()));
  return directories;
}

// A slowly changing image of `image`'s size and samples, with some grain.
fixture::SampleImage graded(fixture::SampleImage image) {
  const std::size_t bytes = std::size_t(image.width) * image.height *
                            image.samples * image.bits / 8;
  image.bytes.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::size_t pixel = i / (image.samples * image.bits / 8);
    const std::uint32_t x = std::uint32_t(pixel % image.width),
                        y = std::uint32_t(pixel / image.width);
    image.bytes[i] = std::uint8_t(sample(x, y, std::uint32_t(i % 3), 8) ^
                                  (image.bits == 16 ? i % 7 : 0));
  }
  return image;
}

struct TiledSource {
  const char *what;
  std::uint32_t width, height;
  std::uint16_t samples, bits, photometric;
  std::uint16_t compression;
  bool ycbcr = false; // 2 x 2 subsampled YCbCr of the size instead
};

// The source in tiles of 256, or in strips (tile_side 0).
void write_tiled_source(const std::string &path, const TiledSource &src,
                        std::uint32_t tile_side) {
  if (src.ycbcr) {
    fixture::Ycbcr image;
    image.width = src.width;
    image.height = src.height;
    image.h = image.v = 2;
    image.compression = src.compression;
    image.tile_side = tile_side;
    return fixture::write_ycbcr(path, image);
  }
  fixture::SampleImage image;
  image.width = src.width;
  image.height = src.height;
  image.samples = src.samples;
  image.bits = src.bits;
  image.photometric = src.photometric;
  fixture::Storage storage;
  storage.compression = src.compression;
  storage.tile_side = tile_side;
  fixture::write_samples(path, graded(image), storage);
}

} // namespace

// Tiles of the pyramid's own side are decoded straight into its tiles: the
// pyramid's tiles, every level's, are the bytes the same samples in strips
// give (and, JPEG, those of its decoded copy), whatever the thread count.
TEST(ParallelDecoding, SourceTilesOfThePyramidsSideMakeTheTilesOfItsRows) {
  const TiledSource sources[] = {
      {"RGB, uncompressed, a size no tile divides", 1000, 777, 3, 8, 2,
       COMPRESSION_NONE},
      {"RGB, deflate", 1300, 600, 3, 8, 2, COMPRESSION_ADOBE_DEFLATE},
      {"RGB, JPEG", 700, 530, 3, 8, 2, COMPRESSION_JPEG},
      {"grey, deflate", 600, 300, 1, 8, 1, COMPRESSION_ADOBE_DEFLATE},
      {"grey, JPEG", 513, 257, 1, 8, 1, COMPRESSION_JPEG},
      // Level 1 of these is made of their rows converted, as they are read.
      {"16-bit RGB, deflate", 700, 530, 3, 16, 2,
       COMPRESSION_ADOBE_DEFLATE},
      {"16-bit grey, uncompressed, one tile and a column", 257, 256, 1, 16, 1,
       COMPRESSION_NONE},
      {"palette, deflate", 600, 520, 1, 8, 3, COMPRESSION_ADOBE_DEFLATE},
      // Its rows are libtiff's RGB of it, not the tiles as decoded.
      {"YCbCr 2 x 2, uncompressed", 530, 600, 3, 8, 2, COMPRESSION_NONE, true},
  };
  for (const TiledSource &src : sources) {
    SCOPED_TRACE(src.what);
    fixture::TempDir dir;
    write_tiled_source(dir.file("a.tif"), src, 256);
    if (src.compression == COMPRESSION_JPEG) {
      const fixture::Output plain = fixture::output_of(
          {"tiffcp", "-c", "none", "-s", "-r", "16", "--", dir.file("a.tif"),
           dir.file("plain.tif")});
      ASSERT_EQ(plain.status, 0) << plain.err;
    } else {
      write_tiled_source(dir.file("plain.tif"), src, 0);
    }
    const BatchReport reference = make(dir, {"plain.tif"}, "conv_", 2);
    ASSERT_TRUE(reference.problems.empty()) << describe(reference);
    const std::vector<std::string> expected =
        stored_tiles(dir.file("conv_plain.tif"));
    ASSERT_GE(expected.size(), 2u);
    for (int threads : {1, 2, 8}) {
      const std::string prefix = "t" + std::to_string(threads) + "_";
      const BatchReport report = make(dir, {"a.tif"}, prefix, threads);
      ASSERT_TRUE(report.problems.empty()) << describe(report);
      EXPECT_TRUE(stored_tiles(dir.file(prefix + "a.tif")) == expected)
          << threads << " threads";
    }
  }
}
