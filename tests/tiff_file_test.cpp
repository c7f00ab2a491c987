/*
 * Tests the TIFF checks: not_a_pyramid judges a file found at a pyramid's output name, probe_image
 * reads the first image's size and bytes a pixel, file_kind_problem names a non-TIFF from its
 * first bytes, and pyramid_problem checks a finished pyramid's directories, sizes, tiling and
 * tiles. Fixture files come from the libtiff helpers here and in the fixtures, or from one real
 * batch run in make_pyramid. Each table row writes its own file in a fresh temporary folder. Most
 * expected messages are compared as prefixes, so any text that libtiff adds after them may vary.
 */
#include "pyramid/driver/batch.h"
#include "pyramid/tiff/file_kind.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/tiff_file.h"

#include "tiff_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

namespace {

// Each pixel's colour depends on its position, so a misplaced pixel shows. The casts wrap values
// above 255, and alpha is always opaque.
fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 5),
          static_cast<std::uint8_t>(x + y), 255};
}

// A pyramid made by a real run of the batch.
void make_pyramid(const fixture::TempDir &dir, std::uint32_t w, std::uint32_t h,
                  int levels) {
  // The source is a single page written in strips. The batch then converts a.tif into conv_a.tif
  // in the same folder, using the "conv_" prefix.
  fixture::write_tiff(dir.file("a.tif"), {{w, h, pattern}});
  EchoingRunner runner;
  BatchObserver observer;
  // Anything the run prints to stdout is captured and thrown away, which keeps the test output
  // quiet.
  testing::internal::CaptureStdout();
  const BatchReport report =
      run_batch(same_folder_batch(levels, dir.path(), {"a.tif"}, "conv_"),
                runner, observer);
  testing::internal::GetCapturedStdout();
  // In a void helper, an ASSERT only returns from the helper, so the calling test goes on.
  // describe(report) puts the batch's problems in the failure message.
  ASSERT_TRUE(report.problems.empty()) << describe(report);
}

// One directory of an 8-bit grey TIFF of 32 x 32 pixels; `sub_ifds`
// directories after it are its SubIFDs.
struct Directory {
  // When false, the directory is written as one strip of 32 rows instead of four 16 x 16 tiles.
  bool tiled = true;
  // Written as TIFFTAG_SUBFILETYPE: 0 marks a full image, FILETYPE_REDUCEDIMAGE a level and
  // FILETYPE_PAGE a page.
  std::uint32_t subfile_type = 0;
  // The number of SubIFD offsets to declare; libtiff then writes that many following directories
  // as SubIFDs of this one.
  std::uint16_t sub_ifds = 0;
};

// Writes each entry, in the order given, as a directory of 32 x 32 pixels, every pixel 7.
void write_directories(const std::string &path,
                       const std::vector<Directory> &directories) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tif);
  for (const Directory &d : directories) {
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, 32);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, 32);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif.get(), TIFFTAG_SUBFILETYPE, d.subfile_type);
    // Zero placeholders; libtiff fills in each SubIFD's offset as those directories are written.
    std::vector<toff_t> sub_ifds(d.sub_ifds, 0);
    if (d.sub_ifds > 0)
      TIFFSetField(tif.get(), TIFFTAG_SUBIFD, d.sub_ifds, sub_ifds.data());
    std::vector<std::uint8_t> pixels(32 * 32, 7);
    if (d.tiled) {
      TIFFSetField(tif.get(), TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(tif.get(), TIFFTAG_TILELENGTH, 16);
      // Four 16 x 16 tiles, each written from the first 256 bytes of the same buffer.
      for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tif.get()); ++t)
        ASSERT_GE(TIFFWriteEncodedTile(tif.get(), t, pixels.data(), 256), 0);
    } else {
      // One strip holds all 32 rows, which is 1024 bytes.
      TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 32);
      ASSERT_GE(TIFFWriteEncodedStrip(tif.get(), 0, pixels.data(), 1024), 0);
    }
    // Ends the directory. While SubIFDs are pending, the next directories written become those
    // SubIFDs.
    ASSERT_TRUE(TIFFWriteDirectory(tif.get()));
  }
}

// A deflate-compressed pyramid of one level over 300 x 200 pixels of grey,
// whose tiles in directory `bad` are not deflate streams.
void write_deflate_pyramid(const std::string &path, int bad) {
  TiffHandle tif(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tif);
  TIFF *t = tif.get();
  // Directory 0 is 300 x 200 and directory 1 is shifted to 150 x 100. In 256 x 256 tiles,
  // directory 0 has two tiles and directory 1 has one.
  for (int d = 0; d < 2; ++d) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, d == 0 ? 0 : FILETYPE_REDUCEDIMAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 300 >> d);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 200 >> d);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
    // Every good tile is a full tile of zero bytes, which deflate encodes on write.
    std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)), 0);
    const std::string junk = "these bytes are not a deflate stream";
    // In directory `bad`, each tile is written raw, so the junk is stored as the tile's compressed
    // bytes and fails only when decoded. Passing -1 matches no directory and leaves every tile
    // good.
    for (std::uint32_t i = 0; i < TIFFNumberOfTiles(t); ++i)
      ASSERT_GE(d == bad ? TIFFWriteRawTile(t, i, const_cast<char *>(junk.data()),
                                            tmsize_t(junk.size()))
                         : TIFFWriteEncodedTile(t, i, tile.data(),
                                                tmsize_t(tile.size())),
                0);
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
}

} // namespace

// Only a pyramid may be replaced at a pyramid's name: the file's kind, as
// the message that keeps it names it.
TEST(TiffFile, OnlyATiledTiffOfReducedLevelsIsAPyramid) {
  // The Directory fields are tiled, subfile_type and sub_ifds. So level is a tiled reduced image,
  // page is a tiled FILETYPE_PAGE, and with_levels_below is a full image that owns the next two
  // directories as SubIFDs.
  const Directory full, level{true, FILETYPE_REDUCEDIMAGE};
  const Directory strips{false}, page{true, FILETYPE_PAGE};
  const Directory with_levels_below{true, 0, 2};
  // In the page row and the SubIFD row alike, the faulty directory is the third one written, and
  // the messages number it 2.
  const struct {
    const char *what;
    std::vector<Directory> directories; // none: `bytes` are the file
    const char *is;                     // nullptr: a pyramid
    std::string bytes = "";
  } rows[] = {
      {"no levels", {full}, nullptr},
      {"levels in pages", {full, level, level}, nullptr},
      {"levels in SubIFDs", {with_levels_below, level, level}, nullptr},
      {"in strips", {strips}, "a TIFF in strips"},
      {"a level in strips", {full, level, {false, FILETYPE_REDUCEDIMAGE}},
       "a TIFF whose directory 2 is in strips"},
      {"tiled pages", {full, page},
       "a TIFF of several images: its directory 1 is not a reduced-resolution "
       "level"},
      {"a SubIFD in strips",
       {with_levels_below, level, {false, FILETYPE_REDUCEDIMAGE}},
       "a TIFF whose SubIFD 2 is in strips"},
      {"a SubIFD that is no level", {with_levels_below, level, full},
       "a TIFF of several images: its SubIFD 2 is not a reduced-resolution "
       "level"},
      {"text", {}, "not a TIFF file: it looks like text", "notes\n"},
      {"empty", {}, "not a TIFF file: it is empty"},
      {"a damaged TIFF", {}, "a TIFF file that cannot be read: ",
       std::string("II*\0\xff\xff\xff\x0f", 8)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fixture::TempDir dir;
    const std::string path = dir.file("conv_a.tif");
    if (row.directories.empty())
      fixture::write_bytes(path, row.bytes);
    else
      write_directories(path, row.directories);
    // A nullptr row expects a pyramid, shown by the same marker that value_or gives, so both sides
    // of the compare are strings.
    const std::string expected = row.is ? row.is : "(a pyramid)";
    const std::string is = not_a_pyramid(path).value_or("(a pyramid)");
    // Only the expected length is compared, so the damaged-TIFF row may carry libtiff's own text
    // after its prefix.
    EXPECT_EQ(is.substr(0, expected.size()), expected) << is;
  }
  // Not waited on.
  fixture::TempDir dir;
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The expected
  // message therefore has to come without the file being read.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(not_a_pyramid(dir.file("fifo")).value_or("(a pyramid)"),
            "not a regular file");
}

// rgb.tif holds two pages, and the expected 7 x 5 shows that only the first is probed. rgba.tif's
// alpha sample gives 4 bytes a pixel.
TEST(TiffFile, ProbeTellsTheFirstImage) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("rgb.tif"),
                      {{7, 5, pattern}, fixture::uniform(3, 2, {})});
  fixture::Page rgba{4, 6, pattern, 2, true};
  fixture::write_tiff(dir.file("rgba.tif"), {rgba});
  fixture::write_bytes(dir.file("text.tif"), "hello");
  const struct {
    const char *name;
    std::uint32_t width, height, bytes_per_pixel;
    const char *error;
  } cases[] = {
      {"rgb.tif", 7, 5, 3, ""},
      {"rgba.tif", 4, 6, 4, ""},
      {"text.tif", 0, 0, 0, "not a TIFF file: it looks like text"},
      {"missing.tif", 0, 0, 0, "cannot be read: "},
  };
  for (const auto &c : cases) {
    const ImageProbe probe = probe_image(dir.file(c.name));
    // An empty error string marks a case expected to probe. Otherwise info must be absent and the
    // error must begin with the expected text.
    if (*c.error) {
      EXPECT_FALSE(probe.info) << c.name;
      // rfind at position 0 checks only for a prefix, so the reason after "cannot be read: " may
      // vary.
      EXPECT_EQ(probe.error.rfind(c.error, 0), 0u) << probe.error;
      continue;
    }
    ASSERT_TRUE(probe.info) << c.name << ": " << probe.error;
    EXPECT_EQ(probe.info->size.width, c.width) << c.name;
    EXPECT_EQ(probe.info->size.height, c.height) << c.name;
    EXPECT_EQ(probe.info->bytes_per_pixel, c.bytes_per_pixel) << c.name;
  }
}

// A file given by mistake is named for what it looks like, not for
// libtiff's "bad magic number"; a TIFF header, even of a broken file, is
// left to libtiff.
TEST(TiffFile, AFileThatIsNoTiffIsNamedForWhatItLooksLike) {
  using namespace std::string_literals;
  // The s literals keep embedded NUL bytes, which a plain char pointer would cut off at the first
  // zero.
  const struct {
    std::string head;
    const char *problem; // nullptr: taken as a TIFF
  } cases[] = {
      {"II*\0\x08\0\0\0"s, nullptr},
      {"MM\0*\0\0\0\x08"s, nullptr},
      {"II+\0\x08\0\0\0"s, nullptr},
      {"MM\0+"s, nullptr},
      {"MM\0"s, "not a TIFF file: it does not begin as a TIFF file does"},
      {"", "not a TIFF file: it is empty"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "not a TIFF file: it looks like a PNG image"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "not a TIFF file: it looks like a JPEG image"},
      {"GIF89a\x01\0"s, "not a TIFF file: it looks like a GIF image"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "not a TIFF file: it looks like a WebP image"},
      {"\0\0\0\x0cjP  \r\n\x87\n"s, "not a TIFF file: it looks like a JPEG 2000 image"},
      {"%PDF-1.7\n"s, "not a TIFF file: it looks like a PDF document"},
      {"<html><body>404"s, "not a TIFF file: it looks like text"},
      {"\x01\x02\x03\x04"s, "not a TIFF file: it does not begin as a TIFF file does"},
  };
  // Each result is compared whole, so every message must match exactly.
  for (const auto &c : cases) {
    const auto problem = file_kind_problem(c.head);
    EXPECT_EQ(problem.value_or("(a TIFF)"), c.problem ? c.problem : "(a TIFF)")
        << testing::PrintToString(c.head);
  }
}

TEST(TiffFile, PyramidCheck) {
  fixture::TempDir dir;
  // Builds a.tif, a strip image, and conv_a.tif, a real 300 x 200 pyramid of 2 levels.
  make_pyramid(dir, 300, 200, 2);
  const std::string pyramid = dir.file("conv_a.tif");
  const std::string bytes = fixture::read_bytes(pyramid);
  // Dropping the last 5000 bytes cuts into the final level, so only 2 of the 3 expected
  // directories can be read.
  fixture::write_bytes(dir.file("cut.tif"),
                       bytes.substr(0, bytes.size() - 5000));
  // Tile 1 never written: its byte count is 0.
  fixture::write_tiled_tiff(dir.file("empty.tif"), 300, 200, 256, 1);
  // -1 matches no directory, so every tile is deflate-encoded.
  write_deflate_pyramid(dir.file("deflate.tif"), -1);
  write_deflate_pyramid(dir.file("bad0.tif"), 0);
  write_deflate_pyramid(dir.file("bad1.tif"), 1);
  // Cases that check the deflate files pass this form; all other cases use the default
  // PyramidForm.
  PyramidForm deflate;
  deflate.compression = Compression::deflate;
  deflate.samples = LevelSamples::keep;

  // levels counts reduced levels, so the problem texts expect levels + 1 directories: 2 levels is
  // 3, and 3 levels is 4.
  const struct {
    const char *what;
    std::string file;
    ImageSize first;
    int levels;
    const char *problem; // "" for none
    PyramidForm form = {};
  } cases[] = {
      {"a good pyramid", pyramid, {300, 200}, 2, ""},
      {"a missing level",
       pyramid,
       {300, 200},
       3,
       "holds 3 of its 4 directories"},
      {"a level too many",
       pyramid,
       {300, 200},
       1,
       "holds more than the 2 directories it should"},
      {"another size",
       pyramid,
       {301, 200},
       2,
       "directory 0 is 300 x 200 pixels, not 301 x 200"},
      {"a truncated last level",
       dir.file("cut.tif"),
       {300, 200},
       2,
       "holds 2 of its 3 directories"},
      {"tiles never written",
       dir.file("empty.tif"),
       {300, 200},
       0,
       "directory 0 has tile 1 missing or cut short (the file ends early)"},
      {"not tiled",
       dir.file("a.tif"),
       {300, 200},
       0,
       "directory 0 is not in 256 x 256 tiles"},
      {"no file", dir.file("none.tif"), {300, 200}, 0, "cannot be read: "},
      {"a good deflate pyramid", dir.file("deflate.tif"), {300, 200}, 1, "",
       deflate},
      // Regression: tiles that do not decode (copied in another bit order)
      // passed, as no tile was decoded.
      {"directory 0's tiles do not decode",
       dir.file("bad0.tif"),
       {300, 200},
       1,
       "directory 0 has tile 0 that cannot be decoded: ",
       deflate},
      {"a level's tiles do not decode",
       dir.file("bad1.tif"),
       {300, 200},
       1,
       "directory 1 has tile 0 that cannot be decoded: ",
       deflate},
  };
  for (const auto &c : cases) {
    const auto problem = pyramid_problem(c.file, c.first, c.levels, c.form);
    // An empty problem text expects none. *problem in the failure message is evaluated only when
    // the expectation fails, which is when problem holds a value.
    if (!*c.problem) {
      EXPECT_FALSE(problem) << c.what << ": " << *problem;
      continue;
    }
    ASSERT_TRUE(problem) << c.what;
    EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << c.what << ": " << *problem;
  }
}
