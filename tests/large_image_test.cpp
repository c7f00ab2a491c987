// Regression: tiffcp refuses by default to hold more than 256 MiB, and it
// holds a whole image while it tiles, so larger images made no pyramid.

#include "pyramid/driver/batch.h"

#include "tiff_fixtures.h"

#include <gtest/gtest.h>

TEST(LargeImage, AnImageAbove256MiBIsMade) {
  const std::uint32_t side = 9500; // 9500 x 9500 x 3 bytes: 258 MiB
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("big.tif"),
                      {fixture::uniform(side, side, {200, 101, 50})});
  const BatchReport report =
      fixture::run_batch_quietly(
          same_folder_batch(1, dir.path(), {"big.tif"}, "conv_"))
          .report;

  EXPECT_TRUE(report.problems.empty()) << describe(report);
  const std::string pyramid = dir.file("conv_big.tif");
  ASSERT_EQ(fixture::directory_count(pyramid), 2);
  std::uint32_t w = 0, h = 0;
  const auto level = fixture::read_rgb(pyramid, 1, &w, &h);
  EXPECT_EQ(w, side / 2);
  EXPECT_EQ(h, side / 2);
  ASSERT_EQ(level.size(), std::size_t(w) * h * 3);
  // Each channel: 4 x (c / 4) rounded down.
  for (std::size_t i = 0; i < level.size(); i += 3)
    ASSERT_TRUE(level[i] == 200 && level[i + 1] == 100 && level[i + 2] == 48)
        << "pixel " << i / 3;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.tif", "conv_big.tif"}));
}
