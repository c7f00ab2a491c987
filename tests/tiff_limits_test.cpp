/*
 * Checks the size estimates for stripped and tiled TIFFs, the classic-or-BigTIFF choice made from
 * them, and the saturating arithmetic beneath both. Each test is a table of cases checked in one
 * loop, with a label or the input streamed into every failure so the failing row can be told
 * apart. The expected values show the rules the estimates keep: tiles are 256 x 256, edge tiles
 * are padded to full size, and each strip or tile adds 8 bytes.
 */
#include "pyramid/tiff/tiff_limits.h"

#include "pyramid/memory.h"
#include "util/saturating.h"

#include <gtest/gtest.h>

// Worked: 1000 x 750 at 3 bytes is 2250000 bytes of samples, and strips of 2 rows make 375 strips.
// 10 x 5 at 4 bytes is 200 bytes in 3 strips, the last holding one row. A 1 x 1 image still costs
// a whole 256 x 256 x 3 = 196608-byte tile.
TEST(TiffLimits, FileSizes) {
  const struct {
    const char *what;
    std::uint64_t bytes, expected;
  } cases[] = {
      {"strips of 2 rows", stripped_tiff_bytes({1000, 750}, 3),
       2250000 + 375 * 8},
      {"an odd last strip", stripped_tiff_bytes({10, 5}, 4), 200 + 3 * 8},
      {"one tile", tiled_tiff_bytes({1, 1}, 3), 196608 + 8},
      {"edge tiles padded", tiled_tiff_bytes({257, 256}, 3), 2 * (196608 + 8)},
      {"16-bit RGBA", tiled_tiff_bytes({512, 512}, 8), 4 * (524288 + 8)},
      {"a claimed size past 64 bits",
       tiled_tiff_bytes({UINT32_MAX, UINT32_MAX}, 8), UINT64_MAX},
      {"a claimed size past 64 bits, in strips",
       stripped_tiff_bytes({UINT32_MAX, UINT32_MAX}, 8), UINT64_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.bytes, c.expected) << c.what;
}

// The switch falls 16 MiB below 4 GiB, so 4294967296 - 16777216 = 4278190080 is the first size
// given BigTIFF. 37000 pixels need 145 tiles a side, or 21025 tiles of 196616 bytes, 4133851400
// bytes in all, which is under the switch. 38000 pixels need 149 tiles a side, which is over it.
TEST(TiffLimits, BigTiffOnlyWhereClassicTiffCouldOverflow) {
  const std::uint64_t four_gib = std::uint64_t(1) << 32;
  const std::uint64_t room = std::uint64_t(16) << 20;
  const struct {
    std::uint64_t bytes;
    TiffFormat format;
  } cases[] = {
      {0, TiffFormat::classic},
      {four_gib / 2, TiffFormat::classic},
      {four_gib - room - 1, TiffFormat::classic},
      {four_gib - room, TiffFormat::big},
      {four_gib, TiffFormat::big},
      {UINT64_MAX, TiffFormat::big},
      // 37000 x 37000 RGB tiles: 4.1 GB, just under the limit.
      {tiled_tiff_bytes({37000, 37000}, 3), TiffFormat::classic},
      {tiled_tiff_bytes({38000, 38000}, 3), TiffFormat::big},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.format, format_for(c.bytes)) << c.bytes;
}

// The levels' bytes are added to the full image's. 37000 x 37000 alone stays classic, and two more
// levels push it past the switch.
TEST(TiffLimits, APyramidIsBigTiffWhenItsTilesCouldPass4GiB) {
  const struct {
    ImageSize full;
    std::uint32_t bytes_per_pixel;
    int levels;
    TiffFormat format;
  } cases[] = {
      {{1000, 1000}, 3, 4, TiffFormat::classic},
      {{37000, 37000}, 3, 0, TiffFormat::classic}, // 4.11e9 bytes of tiles
      {{37000, 37000}, 3, 2, TiffFormat::big},     // the levels tip it over
      {{40000, 37000}, 3, 2, TiffFormat::big},
      {{60000, 60000}, 1, 0, TiffFormat::classic},
      {{70000, 70000}, 1, 0, TiffFormat::big},
  };
  for (const auto &c : cases)
    EXPECT_EQ(
        format_for(pyramid_tiff_bytes(c.full, c.bytes_per_pixel, c.levels)),
        c.format)
        << c.full.width << " x " << c.full.height << ", " << c.levels;
}

// Guards against sizes a header claims wrapping past 64 bits into small
// numbers: a product or sum that does not fit is UINT64_MAX.
TEST(TiffLimits, SizesPast64BitsSaturate) {
  // huge holds about 2^63 pixels of 3 bytes, so its bytes alone pass 64 bits. The "sum that fits"
  // lands exactly on UINT64_MAX (2^63 - 1 + 2^63), so it cannot tell saturation from a true
  // result; the next case does.
  const std::uint64_t big = std::uint64_t(1) << 63;
  const ImageInfo huge{{UINT32_MAX, std::uint32_t(1) << 31}, 3};
  const struct {
    const char *what;
    std::uint64_t value, expected;
  } cases[] = {
      {"a product that fits", saturating::times(1u << 20, 1u << 20),
       std::uint64_t(1) << 40},
      {"a product past 64 bits", saturating::times(big, 2), UINT64_MAX},
      {"a product with zero", saturating::times(0, UINT64_MAX), 0},
      {"a sum that fits", saturating::plus(big - 1, big), UINT64_MAX},
      {"a sum past 64 bits", saturating::plus(big, big), UINT64_MAX},
      {"a tools run of an image that fits",
       tools_run_memory_bytes({{1000, 500}, 3}), 3000000},
      {"a tools run of twice an image past 64 bits",
       tools_run_memory_bytes(huge), UINT64_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.value, c.expected) << c.what;
  // So the window gives such an image to the direct engine.
  EXPECT_EQ(tools_run_memory_problem(huge, std::uint64_t(24) << 30)
                .value_or("")
                .substr(0, 47),
            "its tools run would need about 17592186044416 M");
  // UINT64_MAX / 2^20 is just under 2^44 = 17592186044416, so mebibytes does not truncate. This is
  // the figure in the 47-character prefix checked above.
  EXPECT_EQ(mebibytes(UINT64_MAX), "17592186044416 MiB");
}
