// The direct engine's parts, each alone: the writer of bands, the reader of
// the source's stored rows, the temporary file.

#include "pyramid/direct/band_writer.h"
#include "pyramid/direct/pyramid_layout.h"
#include "pyramid/direct/sample_rows.h"
#include "pyramid/direct/temporary_file.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/tiff_limits.h"

#include "tiff_fixtures.h"
#include "util/descriptor.h"

#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <tiffio.h>
#include <unistd.h>

using namespace direct;

namespace {

// Each sample is worked out from its place, so any test can recompute the expected value instead
// of storing the image; the cast wraps modulo 256, e.g. x=2, y=1, channel 1 gives 6+7+50 = 63.
std::uint8_t sample_at(std::uint32_t x, std::uint32_t y, int channel) {
  return std::uint8_t(x * 3 + y * 7 + channel * 50);
}

// These are the tags shared by write_rgb and the BigTIFF case: three 8-bit samples per pixel,
// stored interleaved (contiguous).
void set_rgb_header(TIFF *tif, std::uint32_t width, std::uint32_t height) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// An uncompressed 8-bit RGB image of sample_at's samples, in tiles of
// `tile` pixels a side, or in strips when `tile` is 0.
void write_rgb(const std::string &path, std::uint32_t width,
               std::uint32_t height, std::uint32_t tile) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  set_rgb_header(tif, width, height);
  // Fills `count` pixels of row y starting at column `from`, writing 0 for any pixel past the
  // width or height. This is how edge tiles get their padding: with width 70 and tile 16, the last
  // tile starts at x=64, so columns 70..79 come out 0.
  auto row = [&](std::uint32_t y, std::uint8_t *at, std::uint32_t from,
                 std::uint32_t count) {
    for (std::uint32_t x = from; x < from + count; ++x)
      for (int c = 0; c < 3; ++c)
        *at++ = x < width && y < height ? sample_at(x, y, c) : 0;
  };
  if (tile == 0) {
    // With 5 rows per strip, a 23-row image has 5 strips, and the last one holds only 3 rows, so a
    // short final strip is read as well.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
    std::vector<std::uint8_t> line(width * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      row(y, line.data(), 0, width);
      TIFFWriteScanline(tif, line.data(), y, 0);
    }
  } else {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    // One tile-sized buffer is reused for every tile. Each tile is written full size, padding
    // included, as TIFF tiles always are.
    std::vector<std::uint8_t> data(tile * tile * 3);
    for (std::uint32_t ty = 0; ty < height; ty += tile)
      for (std::uint32_t tx = 0; tx < width; tx += tile) {
        for (std::uint32_t r = 0; r < tile; ++r)
          row(ty + r, data.data() + r * tile * 3, tx, tile);
        TIFFWriteTile(tif, data.data(), tx, ty, 0, 0);
      }
  }
  TIFFClose(tif);
}

} // namespace

// A 300-pixel-wide band spans two 256-pixel tiles. Its 10 rows must land in the first 10 rows of
// both tiles, with zeros everywhere else.
TEST(BandWriter, PutsEachRowOfABandInItsTiles) {
  fixture::TempDir dir;
  const std::string path = dir.file("bands");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  // 300 x 10 pixels of RGB: two tiles across, one band.
  tiff_layout::Directory d = tiff_layout::directory_of(300, 10, 1, 24);
  {
    Writer writer(fd, path);
    BandBuilder band(d, writer, "the test's band");
    const Writer::Running running(writer);
    std::vector<std::uint8_t> line(300 * 3);
    for (std::uint32_t y = 0; y < 10; ++y) {
      for (std::uint32_t x = 0; x < 300; ++x)
        for (int c = 0; c < 3; ++c)
          line[x * 3 + c] = sample_at(x, y, c);
      band.put_row(0, y, line.data(), line.size());
    }
    // submit is given the number of rows put into the band, here all 10.
    EXPECT_TRUE(band.submit(10));
    EXPECT_TRUE(writer.finish()) << writer.error();
  }
  ::close(fd);
  const std::string bytes = fixture::read_bytes(path);
  // The file holds two full tiles one after the other: 2 × 256 × 256 pixels × 3 bytes = 393216
  // bytes.
  ASSERT_EQ(bytes.size(), 2u * 256 * 256 * 3);
  for (std::uint32_t t = 0; t < 2; ++t)
    for (std::uint32_t r = 0; r < 256; ++r)
      for (std::uint32_t x = 0; x < 256; ++x)
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t image_x = t * 256 + x;
          // The second tile covers image columns 256..511, so from its column 44 onward only
          // padding (0) is expected, as is every row from 10 down.
          const std::uint8_t expected =
              r < 10 && image_x < 300 ? sample_at(image_x, r, c) : 0;
          // Tiles are stored back to back, each as 256 rows of 256 pixels. For example, t=1, r=0,
          // x=0, c=0 gives 256·256·3 = 196608, the first byte of the second tile.
          const std::size_t at = ((t * 256 + r) * 256 + x) * 3 + c;
          ASSERT_EQ(std::uint8_t(bytes[at]), expected)
              << "tile " << t << " row " << r << " column " << x;
        }
}

TEST(BandWriter, AFailedWriteNamesTheFileTheOffsetAndTheCause) {
  // Every write to /dev/full fails with ENOSPC, so the first tile write is made to fail.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  // A 20 × 20 image of 8-bit samples fits in one 256 × 256 tile, which is the 65536 bytes named in
  // the expected message.
  tiff_layout::Directory d = tiff_layout::directory_of(20, 20, 1, 8);
  Writer writer(fd, "/dev/full");
  BandBuilder band(d, writer, "the test's band");
  {
    const Writer::Running running(writer);
    // Nothing was put, yet the band's tile is still written. The result is not checked here,
    // because the failure is expected to come out of finish.
    band.submit(20);
    EXPECT_FALSE(writer.finish());
  }
  // The message joins the path, the byte count, the file offset and the system's error text.
  EXPECT_EQ(writer.error(), "/dev/full: cannot write 65536 bytes at offset "
                            "0: No space left on device");
  ::close(fd);
}

TEST(BandWriter, MemoryThatCannotBeHadNamesWhatItWasFor) {
  // More than any address space, so refused without asking the allocator
  // (which the sanitizers would report).
  try {
    BandMemory too_much(UINT64_MAX, "a row of tiles of level 3");
    FAIL() << "allocated";
  } catch (const OutOfMemory &e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot allocate " + std::to_string(UINT64_MAX) +
                  " bytes for a row of tiles of level 3");
  }
}

// Guards against a stop unseen while gigabytes of bands are zeroed.
TEST(BandWriter, AStopIsSeenWhileMemoryIsMadeReady) {
  int asked = 0;
  // The stop check answers "no" the first time and "yes" the second. Stopped must be thrown, and
  // asked must end at exactly 2: the check is repeated while the memory is prepared, and nothing
  // more is asked after the first "yes".
  EXPECT_THROW(BandMemory(std::uint64_t(256) << 20, "a row of tiles",
                          [&] { return ++asked > 1; }),
               Stopped);
  EXPECT_EQ(asked, 2);
}

// The cases cover one layout each: strips; a single tile larger than the image; and 16-pixel
// tiles, where 70 × 40 gives 5 tiles across (the last holding 6 real columns) and 3 down (the last
// holding 8 real rows).
TEST(SampleRows, GivesTheStoredRowsOfStripsAndTilesAlike) {
  const struct {
    const char *what;
    std::uint32_t width, height, tile;
  } cases[] = {
      {"strips", 70, 23, 0},
      {"tiles wider and taller than the image", 70, 23, 128},
      {"several tiles each way, cut at the edges", 70, 40, 16},
  };
  for (const auto &c : cases) {
    fixture::TempDir dir;
    write_rgb(dir.file("a.tif"), c.width, c.height, c.tile);
    LibtiffMessages messages(dir.file("a.tif"));
    TiffHandle tif = open_for_reading(dir.file("a.tif"), messages);
    ASSERT_TRUE(tif) << c.what;
    SourceLayout src;
    // A false result here means the layout was read without error.
    ASSERT_FALSE(read_source_layout(tif.get(), src)) << c.what;
    SampleRows rows(tif.get(), messages, src, 1);
    // A row holds exactly width × 3 bytes (210 for width 70), so no tile padding may show up in
    // it.
    ASSERT_EQ(rows.row_bytes(), c.width * 3) << c.what;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      // row gives null on failure, with the reason in error().
      const std::uint8_t *line = rows.row(y, 0);
      ASSERT_NE(line, nullptr) << c.what << ": " << rows.error();
      for (std::uint32_t x = 0; x < c.width; ++x)
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(line[x * 3 + ch], sample_at(x, y, ch))
              << c.what << ": row " << y << " column " << x;
    }
  }
}

// Guards against tiles whose rows end inside a byte (1-bit samples in tiles
// 4 pixels wide) copied a byte a tile: past the end of the row, and each
// tile's pixels at the wrong place.
TEST(SampleRows, PutsTilesWhoseRowsEndInsideAByteAtTheirBits) {
  // With 4-pixel tiles, a 37-pixel width makes 10 tiles across, the last holding one real column,
  // and 9 rows make 3 tile rows, the last holding one real row. Each tile row is 4 bits, padded
  // out to a whole byte.
  const std::uint32_t width = 37, height = 9, side = 4;
  // The pattern repeats only every 7 pixels, so it never lines up with the 4-pixel tiles or the
  // 8-pixel bytes, and a bit put in the wrong place changes the result.
  auto bit_at = [](std::uint32_t x, std::uint32_t y) {
    return (x * 5 + y * 3) % 7 < 3;
  };
  fixture::CraftedTiff crafted;
  crafted.tiled = true;
  // These are standard TIFF tag numbers: width, length, 1 bit per sample, no compression,
  // min-is-black, 1 sample per pixel, and the tile width and length.
  crafted.tags = {{256, {width}}, {257, {height}}, {258, {1}}, {259, {1}},
                  {262, {1}},     {277, {1}},      {322, {side}}, {323, {side}}};
  for (std::uint32_t ty = 0; ty < height; ty += side)
    for (std::uint32_t tx = 0; tx < width; tx += side) {
      std::string tile;
      // Each tile row is one byte, with pixel i at mask 0x80 >> i, so the first pixel is the most
      // significant bit.
      for (std::uint32_t r = 0; r < side; ++r) {
        std::uint8_t byte = 0;
        for (std::uint32_t i = 0; i < side; ++i)
          if (bit_at(tx + i, ty + r))
            byte |= std::uint8_t(0x80 >> i);
        tile += char(byte);
      }
      // Tiles are pushed in row-major order, one piece per tile: 30 pieces in all.
      crafted.pieces.push_back(tile);
    }
  fixture::TempDir dir;
  write_crafted_tiff(dir.file("bits.tif"), crafted);
  LibtiffMessages messages(dir.file("bits.tif"));
  TiffHandle tif = open_for_reading(dir.file("bits.tif"), messages);
  ASSERT_TRUE(tif) << messages.since(0);
  SourceLayout src;
  ASSERT_FALSE(read_source_layout(tif.get(), src));
  SampleRows rows(tif.get(), messages, src, 1);
  // Stored rows are packed at 8 pixels per byte: ceil(37 / 8) = 5 bytes.
  ASSERT_EQ(rows.row_bytes(), 5u);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t *line = rows.row(y, 0);
    ASSERT_NE(line, nullptr) << rows.error();
    for (std::uint32_t x = 0; x < width; ++x)
      ASSERT_EQ(bool(line[x / 8] & (0x80 >> (x % 8))), bit_at(x, y))
          << "row " << y << " column " << x;
  }
}

TEST(TemporaryFile, IsHiddenBesideThePyramidAndGoesUnlessRenamed) {
  fixture::TempDir dir;
  const std::string folder = dir.path() + "/";
  {
    TemporaryFile file;
    // create signals success by returning false.
    ASSERT_FALSE(file.create(folder, "conv_a.tif"));
    const std::vector<std::string> names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    // The name is a dot, then the target name, then a fixed tag, 20 bytes in all for "conv_a.tif",
    // followed by 6 more characters, making 26.
    EXPECT_EQ(names[0].substr(0, 20), ".conv_a.tif.queldor-");
    EXPECT_EQ(names[0].size(), 26u);
    // The file already begins with a little-endian TIFF header as soon as it is made.
    EXPECT_EQ(fixture::read_bytes(file.path()).substr(0, 4),
              std::string("II*\0", 4))
        << "it does not begin as a TIFF from the start";
    EXPECT_EQ(file.path(), folder + names[0]);
  }
  // If the file was not renamed, it is removed when its TemporaryFile goes out of scope.
  EXPECT_TRUE(dir.names().empty()) << "left behind";
  {
    TemporaryFile file;
    ASSERT_FALSE(file.create(folder, "conv_a.tif"));
    ASSERT_FALSE(file.close());
    // Once closed and renamed, the file is kept under the target's name, and nothing else remains.
    ASSERT_FALSE(file.rename_to(folder + "conv_a.tif"));
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"conv_a.tif"});
}

TEST(TemporaryFile, ALongNameIsCutWhereACharacterBegins) {
  fixture::TempDir dir;
  // 2-byte characters, so a cut at an odd byte would split one.
  std::string name;
  // With NAME_MAX 255, the loop stops at 252 bytes (126 two-byte characters), so the name with
  // ".tif" is 256 bytes, one too long.
  while (name.size() < NAME_MAX - 4)
    name += "\xc3\xa9";
  name += ".tif";
  const std::string part = TemporaryFile::name_part(dir.path(), name);
  // The part kept, plus the bytes the temporary name adds around it, must fit in one file name.
  EXPECT_LE(part.size() + TemporaryFile::kAddedBytes, std::size_t(NAME_MAX));
  // The name is built only from 2-byte characters starting at byte 0, so an even length means the
  // cut fell between two characters.
  EXPECT_EQ(part.size() % 2, 0u) << "a character was split";
  EXPECT_EQ(name.compare(0, part.size(), part), 0);
  // A name that already fits is returned unchanged.
  EXPECT_EQ(TemporaryFile::name_part(dir.path(), "conv_a.tif"), "conv_a.tif");
}

// Guards against a description of megabytes (OME-XML) in an image the
// estimate puts just below 4 GiB: it was refused as an internal error.
TEST(PyramidLayout, TagsThatPassClassicTiffMakeItBigTiff) {
  // 38400 × 37120 pixels, exactly 150 × 145 tiles of 256, which the estimate alone places in
  // classic TIFF.
  const std::uint32_t width = 256 * 150, height = 256 * 145;
  ASSERT_EQ(format_for(pyramid_tiff_bytes({width, height}, 3, 0)),
            TiffFormat::classic);
  fixture::TempDir dir;
  {
    TIFF *tif = TIFFOpen(dir.file("a.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    set_rgb_header(tif, width, height);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    const std::string description(20'000'000, 'x');
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    // Only the header counts here: a strip of one byte stands for the
    // pixels.
    char byte = 0;
    // A single raw byte is written as the strip, so the 20 MB description is what makes the file
    // large.
    TIFFWriteRawStrip(tif, 0, &byte, 1);
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
  }
  LibtiffMessages messages(dir.file("a.tif"));
  TiffHandle tif = open_for_reading(dir.file("a.tif"), messages);
  ASSERT_TRUE(tif) << messages.since(0);
  SourceLayout src;
  ASSERT_FALSE(read_source_layout(tif.get(), src));
  PyramidLayout layout;
  // lay_out_pyramid returns a failure text only when it fails, so an empty result means the layout
  // was made.
  const auto failure = lay_out_pyramid(tif.get(), src, 3, 0, PyramidForm(), layout);
  ASSERT_FALSE(failure) << *failure;
  // Once the description is counted, the file is larger than classic TIFF allows.
  EXPECT_GT(layout.file.bytes, classic_tiff_limit);
  ASSERT_GE(layout.file.head.size(), 4u);
  // Byte 2 of a little-endian header is the version number, and 43 is BigTIFF's.
  EXPECT_EQ(layout.file.head[2], 43) << "not BigTIFF";
}

// Regression: any unlocked ".NAME.XXXXXX" went, a user's backup and
// rsync's temporary file among them; only what this engine made may go.
TEST(TemporaryFile, RemovesOnlyHiddenFilesThatNoLiveRunHolds) {
  fixture::TempDir dir, elsewhere;
  const std::string folder = dir.path() + "/";
  // The link's target lies outside the folder; its content is checked at the end to show the link
  // was not followed.
  fixture::write_bytes(elsewhere.file("target"), "not ours");
  // An 8-byte little-endian TIFF header, with the first directory at offset 8.
  const std::string tiff_head("II*\0\x08\0\0\0", 8);
  const struct {
    const char *name;
    const char *kind; // what is made under the name
    // Entries that give no bytes hold this text.
    std::string bytes = "yours";
  } kept[] = {
      {".conv_a.tif.queldor-link01", "a link to a regular file"},
      {".conv_a.tif.queldor-fifo01", "a FIFO"},
      {".conv_a.tif.queldor-fold01", "a folder"},
      {".conv_a.tif.queldor-abcde", "a file", tiff_head},
      {".conv_a.tif.queldor-abcdefg", "a file", tiff_head},
      {".conv_a.tif.queldor-abc-de", "a file", tiff_head},
      {".conv_a.tif.queldor-abc.de", "a file", tiff_head},
      {".conv_b.tif.queldor-abcdef", "a file", tiff_head},
      {"conv_a.tif.queldor-abcdef", "a file", tiff_head},
      {"..conv_a.tif.queldor-abcdef", "a file", tiff_head},
      // A user's own backup, and rsync's temporary file of a TIFF it copies
      // in: the names other programs give.
      {".conv_a.tif.backup", "a file"},
      {".conv_a.tif.Ab3dE9", "a file", tiff_head},
      // The name alone is not enough.
      {".conv_a.tif.queldor-Xy7zQ1", "a file", "a text of the user's"},
      {".conv_a.tif.queldor-Xy7zQ2", "a file", ""},
  };
  for (const auto &k : kept) {
    const std::string path = folder + k.name;
    const std::string kind = k.kind;
    if (kind == "a file")
      fixture::write_bytes(path, k.bytes);
    else if (kind == "a FIFO")
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else if (kind == "a folder")
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else
      ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), path.c_str()), 0);
  }
  // This is the only name that matches exactly: hidden, the right target, the fixed tag, 6 letters
  // and digits, a regular file, and TIFF content.
  fixture::write_bytes(folder + ".conv_a.tif.queldor-Ab3dE9", tiff_head);
  TemporaryFile written, closed;
  ASSERT_FALSE(written.create(folder, "conv_a.tif"));
  ASSERT_FALSE(closed.create(folder, "conv_a.tif"));
  // Two files still held by this run: one still open, one closed but not renamed. Both must
  // survive.
  ASSERT_FALSE(closed.close()) << "written, not yet renamed";

  const std::vector<std::string> notes =
      TemporaryFile::remove_left_files(folder, "conv_a.tif");

  // A single note is expected. It names the removed path and its size, 8 bytes.
  EXPECT_EQ(notes, std::vector<std::string>{
                       folder + ".conv_a.tif.queldor-Ab3dE9: removed, a hidden "
                                "file of 8 bytes left by a run that was killed "
                                "before it finished"});
  EXPECT_FALSE(fixture::exists(folder + ".conv_a.tif.queldor-Ab3dE9"));
  EXPECT_TRUE(fixture::exists(written.path())) << "a live run's file went";
  EXPECT_TRUE(fixture::exists(closed.path())) << "a live run's file went";
  for (const auto &k : kept)
    EXPECT_EQ(::access((folder + k.name).c_str(), F_OK), 0) << k.name;
  EXPECT_EQ(fixture::read_bytes(elsewhere.file("target")), "not ours");
  // 14 kept names plus the 2 live files; the one removed file is gone.
  EXPECT_EQ(dir.names().size(), std::size(kept) + 2);
}

// The earlier pyramid keeps its bytes; one with pages still to be written
// keeps them unwritten, as dropping them would first write a file about to go.
TEST(TemporaryFile, DropsOnlyAnEarlierFilesCleanCache) {
  fixture::TempDir dir;
  const std::string clean = dir.path() + "/clean.tif",
                    dirty = dir.path() + "/dirty.tif",
                    fifo = dir.path() + "/fifo.tif";
  const std::string bytes(1 << 20, 'q');
  fixture::write_bytes(clean, bytes);
  const Descriptor clean_fd(::open(clean.c_str(), O_RDONLY));
  // fsync leaves the clean file's cached pages clean. The dirty file is never synced, so its pages
  // stay dirty.
  ASSERT_EQ(::fsync(clean_fd.get()), 0);
  fixture::write_bytes(dirty, bytes);
  const Descriptor dirty_fd(::open(dirty.c_str(), O_RDONLY));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::optional<platform::CachedPages> before =
      platform::cached_pages(clean_fd.get());
  if (!before)
    GTEST_SKIP() << "the system cannot tell what the page cache holds";
  struct statfs where {};
  ASSERT_EQ(::statfs(clean.c_str(), &where), 0);
  // The check means nothing where the cache is the file itself, or where the clean file's pages
  // are not cached and clean.
  if (where.f_type == TMPFS_MAGIC || before->dirty != 0 || before->held == 0)
    GTEST_SKIP() << "this file system's pages are the file (tmpfs)";
  TemporaryFile::drop_earlier_cache(clean);
  TemporaryFile::drop_earlier_cache(dirty);
  TemporaryFile::drop_earlier_cache(fifo); // returns at once
  // The clean file's pages are dropped from the cache, yet its content still reads back whole from
  // disk.
  EXPECT_EQ(platform::cached_pages(clean_fd.get())->held, 0u);
  EXPECT_EQ(fixture::read_bytes(clean), bytes);
  // Pages still dirty show that drop_earlier_cache did not write the file out before leaving it.
  EXPECT_GT(platform::cached_pages(dirty_fd.get())->dirty, 0u)
      << "its pages were sent to disk";
}

TEST(TemporaryFile, WithoutSyncNoFlushIsAsked) {
  // A real fsync of no descriptor fails; one left out cannot.
  EXPECT_EQ(FileCalls::syncing(true).fsync(-1), -1);
  EXPECT_EQ(FileCalls::syncing(false).fsync(-1), 0);
}
