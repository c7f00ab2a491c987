#include "pyramid/tools/reducer.h"
#include "pyramid/runner.h"

#include "tiff_fixtures.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

using fixture::Page;
using fixture::Rgba;

namespace {

// The level as it must come out, worked from the page's own coordinates:
// level pixel (i, j) from columns 2i, 2i + 1 of rows 2j, 2j + 1.
std::string expected_level(const Page &page) {
  std::string rgb;
  for (std::uint32_t j = 0; j < page.height / 2; ++j)
    for (std::uint32_t i = 0; i < page.width / 2; ++i) {
      const Rgba block[] = {
          page.pixels(2 * i, 2 * j), page.pixels(2 * i + 1, 2 * j),
          page.pixels(2 * i, 2 * j + 1), page.pixels(2 * i + 1, 2 * j + 1)};
      int r = 0, g = 0, b = 0;
      for (const Rgba &p : block) {
        r += p.r / 4;
        g += p.g / 4;
        b += p.b / 4;
      }
      rgb += {char(r), char(g), char(b)};
    }
  return rgb;
}

// A 2 x 2 page whose four pixels hold one channel's samples a, b, c, d, in
// a different order for each channel: every channel must come to the same
// value, as the sum does not depend on the order.
Page block_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t s[] = {a, b, c, d};
  return {2, 2, [s](std::uint32_t x, std::uint32_t y) {
            const int k = int(y * 2 + x);
            return Rgba{s[k], s[(k + 1) % 4], s[3 - k]};
          }};
}

// Each channel's sample in a pixel of its own: (200,0,0) and (0,100,0) in
// the lower row, (0,0,40) and (0,0,0) in the upper one.
Page channels_apart() {
  return {2, 2, [](std::uint32_t x, std::uint32_t y) {
            if (y == 1)
              return x == 0 ? Rgba{200, 0, 0} : Rgba{0, 100, 0};
            return x == 0 ? Rgba{0, 0, 40} : Rgba{0, 0, 0};
          }};
}

// Red rises with the column, green with the row: a level written with its
// rows or its pixels in the wrong order, or pairing the wrong rows or
// columns, is caught.
Rgba ramp(std::uint32_t x, std::uint32_t y) {
  return {std::uint8_t(x * 40 % 256), std::uint8_t(y * 60 % 256), 200};
}

Page ramp_page(std::uint32_t width, std::uint32_t height) {
  return {width, height, ramp};
}

Page grey(std::uint32_t width, std::uint32_t height, std::uint8_t v) {
  return fixture::uniform(width, height, {v, v, v});
}

// Gives every pixel its own alpha, stored as associated alpha: libtiff puts
// such samples into the raster unchanged, alpha in the top byte of each word,
// where unassociated alpha would be multiplied into the colours first.
Page with_alpha(Page page) {
  const fixture::Pixels colour = page.pixels;
  page.pixels = [colour](std::uint32_t x, std::uint32_t y) {
    Rgba p = colour(x, y);
    p.a = std::uint8_t(x * 97 + y * 31 + 255);
    return p;
  };
  page.with_alpha = true;
  return page;
}

void write_page(const std::string &path, const Page &page) {
  fixture::write_tiff(path, {page});
  if (!page.with_alpha)
    return;
  std::unique_ptr<TIFF, void (*)(TIFF *)> tif(TIFFOpen(path.c_str(), "r+"),
                                              TIFFClose);
  ASSERT_TRUE(tif);
  const std::uint16_t associated = EXTRASAMPLE_ASSOCALPHA;
  ASSERT_TRUE(TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, &associated));
  ASSERT_TRUE(TIFFRewriteDirectory(tif.get()));
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values)
    s += char(v);
  return s;
}

struct LevelCase {
  const char *name;
  Page page;
  std::size_t size;
  // When not empty, the file's exact content.
  std::string exact;
};

TEST(ReduceLevel, WritesTheHalfSizeLevel) {
  const Page odd_edges{5, 5, [](std::uint32_t x, std::uint32_t y) {
                         const std::uint8_t v = x == 4 || y == 4 ? 255 : 8;
                         return Rgba{v, v, v};
                       }};
  const LevelCase cases[] = {
      {"3 3 3 3", block_of(3, 3, 3, 3), 3, bytes({0, 0, 0})},
      {"255 x 4", block_of(255, 255, 255, 255), 3, bytes({252, 252, 252})},
      {"10 11 12 13", block_of(10, 11, 12, 13), 3, bytes({10, 10, 10})},
      {"0 0 0 255", block_of(0, 0, 0, 255), 3, bytes({63, 63, 63})},
      {"4 x 4", block_of(4, 4, 4, 4), 3, bytes({4, 4, 4})},
      {"channels apart", channels_apart(), 3, bytes({50, 25, 10})},
      {"ramp 4 x 4", ramp_page(4, 4), 12,
       bytes({20, 30, 200, 100, 30, 200, 20, 150, 200, 100, 150, 200})},
      {"ramp 10 x 8", ramp_page(10, 8), 60, ""},
      {"5 x 5, last row and column dropped", odd_edges, 12,
       std::string(12, char(8))},
      {"1001 x 751", ramp_page(1001, 751), 562500, ""},
      {"1 x 6", grey(1, 6, 9), 0, ""},
      {"6 x 1", grey(6, 1, 9), 0, ""},
      {"uniform 255", grey(4, 2, 255), 6, std::string(6, char(252))},
      {"uniform 252", grey(4, 2, 252), 6, std::string(6, char(252))},
      {"uniform 127", grey(4, 2, 127), 6, std::string(6, char(124))},
      {"uniform 124", grey(4, 2, 124), 6, std::string(6, char(124))},
      {"uniform 128", grey(4, 2, 128), 6, std::string(6, char(128))},
      {"uniform 3", grey(4, 2, 3), 6, std::string(6, char(0))},
      {"alpha ignored", with_alpha(ramp_page(6, 4)), 18, ""},
      {"alpha ignored, white", with_alpha(grey(2, 2, 255)), 3,
       bytes({252, 252, 252})},
  };
  fixture::TempDir dir;
  const std::string copy = dir.file("temp.tif"), raw = dir.file("temp.ipf");
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.name);
    write_page(copy, c.page);
    const ReduceResult result = reduce_level(copy, raw);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.source.width, c.page.width);
    EXPECT_EQ(result.source.height, c.page.height);
    const std::string level = fixture::read_bytes(raw);
    EXPECT_EQ(level.size(), c.size);
    const std::string expected = expected_level(c.page);
    EXPECT_TRUE(level == expected)
        << "first difference at byte "
        << std::mismatch(level.begin(), level.end(), expected.begin(),
                         expected.end())
                   .first -
               level.begin();
    if (!c.exact.empty()) {
      EXPECT_EQ(level, c.exact);
    }
  }
}

// Regression: TIFFReadRGBAStrip turned each strip towards its own display
// orientation, so for Orientation tags that put column 0 on the right every
// level row came out mirrored against the stored image. The level must be
// the reduction of the raster as stored, row 0 and column 0 first, whatever
// the tag says; a wrong order of the level's rows or columns shows here.
TEST(ReduceLevel, ReducesTheRasterAsStoredWhateverItsOrientation) {
  fixture::TempDir dir;
  const std::string copy = dir.file("temp.tif"), raw = dir.file("temp.ipf");
  const Page page = ramp_page(10, 6);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    write_page(copy, page);
    const RunOutcome tagged = run_command(
        {"tiffset", "-s", "274", std::to_string(orientation), copy});
    ASSERT_TRUE(tagged.succeeded()) << tagged.describe();
    const ReduceResult result = reduce_level(copy, raw);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.source.width, 10u);
    EXPECT_EQ(result.source.height, 6u);
    EXPECT_EQ(fixture::read_bytes(raw), expected_level(page));
  }
}

// Regression: the raw level file must be cut on every call, not overwritten
// in place.
TEST(ReduceLevel, ASmallerLevelReplacesTheWholeFile) {
  fixture::TempDir dir;
  const std::string copy = dir.file("temp.tif"), raw = dir.file("temp.ipf");
  fixture::write_tiff(copy, {grey(8, 8, 40)});
  ASSERT_TRUE(reduce_level(copy, raw).ok);
  fixture::write_tiff(copy, {grey(4, 4, 40)});
  ASSERT_TRUE(reduce_level(copy, raw).ok);
  EXPECT_EQ(fixture::read_bytes(raw), std::string(12, char(40)));
}

// A classic little-endian TIFF of one 8-bit grey strip of 2 rows whose
// header is all there is: the strip may lie beyond the end of the file.
std::string bare_header(std::uint32_t width, std::uint32_t strip_offset,
                        std::uint32_t strip_bytes) {
  std::string tiff = "II*";
  tiff += '\0';
  auto put = [&tiff](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i)
      tiff += char(v >> (8 * i));
  };
  put(8, 4);
  const std::uint32_t entries[][3] = {
      {256, 4, width}, {257, 4, 2}, {258, 3, 8},
      {259, 3, 1},     {262, 3, 1}, {273, 4, strip_offset},
      {277, 3, 1},     {278, 4, 2}, {279, 4, strip_bytes},
  };
  put(std::size(entries), 2);
  for (const auto &e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(1, 4);
    put(e[2], e[1] == 3 ? 2 : 4);
    if (e[1] == 3)
      put(0, 2);
  }
  put(0, 4);
  return tiff;
}

// An image in deflated strips of 2 rows whose strip at `bad_row` is
// overwritten with bytes that no inflater accepts.
void write_with_damaged_strip(const std::string &path, const Page &page,
                              std::uint32_t bad_row) {
  using Handle = std::unique_ptr<TIFF, void (*)(TIFF *)>;
  {
    Handle tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
    ASSERT_TRUE(tif);
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 2);
    std::vector<std::uint8_t> row(std::size_t(page.width) * 3);
    for (std::uint32_t y = 0; y < page.height; ++y) {
      for (std::uint32_t x = 0; x < page.width; ++x) {
        const Rgba p = page.pixels(x, y);
        row[3 * x] = p.r;
        row[3 * x + 1] = p.g;
        row[3 * x + 2] = p.b;
      }
      ASSERT_GE(TIFFWriteScanline(tif.get(), row.data(), y, 0), 0);
    }
  }
  std::uint64_t offset = 0, size = 0;
  {
    Handle tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
    ASSERT_TRUE(tif);
    offset = TIFFGetStrileOffset(tif.get(), bad_row / 2);
    size = TIFFGetStrileByteCount(tif.get(), bad_row / 2);
  }
  std::string file = fixture::read_bytes(path);
  ASSERT_LE(offset + size, file.size());
  file.replace(offset, size, size, char(0xFF));
  fixture::write_bytes(path, file);
}

struct FailureCase {
  const char *name;
  // Makes the working copy in the folder and gives back the two paths.
  std::function<void(const fixture::TempDir &, std::string &copy,
                     std::string &raw)>
      prepare;
  // The message names this path (the working copy's when empty)...
  bool names_raw;
  // ...and holds these words.
  std::vector<std::string> words;
};

TEST(ReduceLevel, FailsWithAMessageNamingTheFileAndTheCause) {
  const auto good_copy = [](const fixture::TempDir &d, std::string &copy) {
    copy = d.file("temp.tif");
    fixture::write_tiff(copy, {grey(8, 8, 40)});
  };
  const FailureCase cases[] = {
      {"missing working copy",
       [](auto &d, auto &copy, auto &) { copy = d.file("nothing.tif"); },
       false,
       {"cannot open", "No such file or directory"}},
      {"not a TIFF",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         fixture::write_bytes(copy, "plain text, not an image\n");
       },
       false,
       {"cannot open", "Not a TIFF"}},
      {"raw level file in a missing folder",
       [&](auto &d, auto &copy, auto &raw) {
         good_copy(d, copy);
         raw = d.file("gone/temp.ipf");
       },
       true,
       {"cannot create", "No such file or directory"}},
      {"raw level file under a regular file",
       [&](auto &d, auto &copy, auto &raw) {
         good_copy(d, copy);
         raw = copy + "/temp.ipf";
       },
       true,
       {"cannot create", "Not a directory"}},
      {"raw level file on a full device",
       [&](auto &d, auto &copy, auto &raw) {
         good_copy(d, copy);
         raw = "/dev/full";
       },
       true,
       {"cannot write", "No space left on device"}},
      {"strips of 3 rows",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         Page page = grey(8, 8, 40);
         page.rows_per_strip = 3;
         fixture::write_tiff(copy, {page});
       },
       false,
       {"cannot reduce", "rows per strip is 3, not 2"}},
      {"strips of 1 row",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         Page page = grey(8, 8, 40);
         page.rows_per_strip = 1;
         fixture::write_tiff(copy, {page});
       },
       false,
       {"cannot reduce", "rows per strip is 1, not 2"}},
      {"tiled",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         fixture::write_tiled_tiff(copy, 32, 32, 16);
       },
       false,
       {"cannot reduce", "it is tiled, not in strips of 2 rows"}},
      {"damaged strip after a quarter MiB of level",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         write_with_damaged_strip(copy, ramp_page(1024, 600), 400);
       },
       false,
       {"cannot read the strip at row 400", "Decoding error"}},
      {"strip beyond the end of the file",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         fixture::write_bytes(copy, bare_header(64, 4096, 128));
       },
       false,
       {"cannot read the strip at row 0", "Read error"}},
      {"wider than the reducer takes",
       [](auto &d, auto &copy, auto &) {
         copy = d.file("temp.tif");
         fixture::write_bytes(copy,
                              bare_header(kMaxReducibleWidth + 1, 8, 1000));
       },
       false,
       {"cannot reduce", "width 33554433 is beyond"}},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    std::string copy, raw = dir.file("temp.ipf");
    c.prepare(dir, copy, raw);
    const bool raw_is_plain_file = raw != "/dev/full" && !c.names_raw;
    if (raw_is_plain_file)
      fixture::write_bytes(raw, "an earlier level");
    const ReduceResult result = reduce_level(copy, raw);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind((c.names_raw ? raw : copy) + ": ", 0), 0u)
        << result.error;
    for (const std::string &word : c.words)
      EXPECT_NE(result.error.find(word), std::string::npos) << result.error;
    if (raw_is_plain_file) {
      EXPECT_EQ(fixture::read_bytes(raw), "") << "an earlier level survived";
    }
  }
}

} // namespace
