/*
 * Runs a table of name pairs through the comparison in both directions, so that each expected
 * order also holds with its sign reversed when the arguments are swapped.
 */
#include <gtest/gtest.h>

#include "platform/unicode/NameCollation.h"

namespace {

struct Case {
  const char* a;
  const char* b;
  int sign;
};

TEST(LocalizedStandardCompare, Table) {
  const Case cases[] = {
      {"2.png", "10.jpg", -1},          {"9.jpg", "10.jpg", -1},        {"img9.jpg", "img010.jpg", -1},
      {"a/2.jpg", "b/1.jpg", -1},       {"ch2/1.jpg", "ch10/1.jpg", -1}, {"Page", "page", 0},
      {"cover.JPG", "Cover.jpg", 0},    {"a.jpg", "b.jpg", -1},         {"\xC3\xA9t\xC3\xA9", "z", -1},
      {"b", "\xC3\xA9", -1},            {"", "a", -1},                  {"x10", "x9", 1},
  };
  for (const auto& c : cases) {
    const int got = plat::LocalizedStandardCompare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the size of the returned number does not matter.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    const int back = plat::LocalizedStandardCompare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
