/*
 * Checks int2str and str2int against tables of cases. int2str writes plain decimal with no
 * grouping, both int limits included. str2int skips leading whitespace, takes one sign only when
 * digits follow it directly, stops at the first other character, gives 0 when no digit comes, and
 * clamps to INT_MAX or INT_MIN.
 */
#include "util/numtext.h"

#include <climits>
#include <gtest/gtest.h>

TEST(Int2Str, WritesAsAStreamDoes) {
  const struct {
    int value;
    const char *text;
  } cases[] = {
      {0, "0"},
      {12, "12"},
      {-3, "-3"},
      {7, "7"},
      {1000000, "1000000"}, // no grouping
      {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(int2str(c.value), c.text) << c.value;
}

TEST(Str2Int, ReadsAsAStreamDoes) {
  const struct {
    const char *text;
    int value;
  } cases[] = {
      {"4", 4},
      {"12abc", 12},
      {"0x10", 0},
      {"+4", 4},
      {"  -7", -7},
      {"\t\n 9", 9},
      {"007", 7},
      {"abc", 0},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"+", 0},
      {"- 5", 0},
      {"3.9", 3},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999", INT_MIN},
  };
  for (const auto &c : cases)
    EXPECT_EQ(str2int(c.text), c.value) << '"' << c.text << '"';
}
