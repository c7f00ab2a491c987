#include "pyramid/progress.h"

#include <gtest/gtest.h>

TEST(Progress, EachStepWeighsTheBytesItReadsAndWrites) {
  // 1000 x 750 RGB: 2 250 000 bytes; level 1 500 x 375 is 562 500,
  // level 2 250 x 187 is 140 250.
  const ImageSize image{1000, 750};
  const struct {
    WorkStep step;
    int level;
    std::uint64_t bytes;
  } rows[] = {
      {WorkStep::strip_copy, 1, 4500000},
      {WorkStep::reduce, 1, 2812500},
      {WorkStep::wrap, 1, 1125000},
      {WorkStep::mark, 1, 0},
      {WorkStep::tile_level, 1, 1125000},
      {WorkStep::strip_copy, 2, 1125000},
      {WorkStep::reduce, 2, 702750},
      {WorkStep::wrap, 2, 280500},
      {WorkStep::tile_level, 2, 280500},
      {WorkStep::tile_full_size, 0, 4500000},
      {WorkStep::assemble, 0, 5905500},
  };
  std::uint64_t sum = 0;
  for (const auto &row : rows) {
    EXPECT_EQ(work_bytes(row.step, image, 3, row.level, 2), row.bytes)
        << "step " << static_cast<int>(row.step) << " level " << row.level;
    sum += row.bytes;
  }
  // The check and the clean-up get a hundredth on top.
  EXPECT_EQ(image_work_bytes(image, 3, 2), sum + sum / 100);
}

TEST(Progress, TheFullSizeImageCountsWithItsOwnSamples) {
  // 16-bit RGBA at full size, 8-bit RGB in the levels.
  EXPECT_EQ(work_bytes(WorkStep::tile_full_size, {10, 10}, 8, 0, 1), 1600u);
  EXPECT_EQ(work_bytes(WorkStep::strip_copy, {10, 10}, 8, 1, 1), 1600u);
  EXPECT_EQ(work_bytes(WorkStep::reduce, {10, 10}, 8, 1, 1), 800u + 75u);
  EXPECT_EQ(work_bytes(WorkStep::assemble, {10, 10}, 8, 0, 1),
            2 * (800u + 75u));
}

TEST(Progress, LevelsAnImageCannotHoldWeighNothing) {
  // 3 x 3 holds one level, whatever is asked for; 1 x 1 none.
  EXPECT_EQ(image_work_bytes({3, 3}, 3, 40000), image_work_bytes({3, 3}, 3, 1));
  EXPECT_EQ(image_work_bytes({1, 1}, 3, 5), image_work_bytes({1, 1}, 3, 0));
  EXPECT_GT(image_work_bytes({1, 1}, 3, 0), 0u);
}

// Regression: the bar stood at full while the full-size tiling and the
// assemble were still to come.
TEST(Progress, TheFullSizeStepsAreMuchOfARun) {
  const ImageSize image{16000, 16000};
  const std::uint64_t full_size =
      work_bytes(WorkStep::tile_full_size, image, 3, 0, 4) +
      work_bytes(WorkStep::assemble, image, 3, 0, 4);
  const double share = double(full_size) / image_work_bytes(image, 3, 4);
  EXPECT_GT(share, 0.4);
  EXPECT_LT(share, 0.6);
}
