// OpenJPEG's memory stream and the choice of resolution level, linked from the module's source.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/decoders/modules/j2k/J2kDecoder.h"

namespace {

using namespace pellcore::j2k;

TEST(J2kStream, ReadSkipAndSeekStayInsideTheData) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryStream s{bytes, sizeof bytes, 0};
  uint8_t buf[16] = {};
  EXPECT_EQ(StreamRead(buf, 4, &s), 4u);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(StreamRead(buf, 16, &s), 6u);  // only what is left
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(StreamRead(buf, 1, &s), size_t(-1));  // at the end
  EXPECT_EQ(s.position, 10u);

  EXPECT_TRUE(StreamSeek(10, &s));
  EXPECT_FALSE(StreamSeek(11, &s));  // beyond the end
  EXPECT_FALSE(StreamSeek(-1, &s));
  EXPECT_EQ(s.position, 10u);
  EXPECT_TRUE(StreamSeek(2, &s));

  EXPECT_EQ(StreamSkip(5, &s), 5);
  EXPECT_EQ(StreamSkip(100, &s), 3);  // clamped to the end
  EXPECT_EQ(s.position, 10u);
  EXPECT_EQ(StreamSkip(INT64_MAX, &s), 0);
  EXPECT_EQ(StreamSkip(-4, &s), -4);
  EXPECT_EQ(StreamSkip(-100, &s), -6);  // clamped to the start
  EXPECT_EQ(StreamSkip(INT64_MIN, &s), 0);
  EXPECT_EQ(s.position, 0u);
}

TEST(J2kStream, ReduceKeepsThePictureAtLeastAsBigAsItsFit) {
  struct Case {
    uint32_t w, h, levels, maxW, maxH;
    uint64_t budget;
    uint32_t reduce;
  } cases[] = {
      {4000, 3000, 6, 256, 256, 0, 3},       // 500 x 375 covers 256 x 192; 250 would not
      {4000, 3000, 6, 250, 250, 0, 4},       // 250 x 188 covers 250 x 187.5
      {4000, 3000, 3, 64, 64, 0, 2},         // no more levels than the file has
      {4000, 3000, 6, 0, 0, 0, 0},           // no box
      {4000, 3000, 6, 8000, 8000, 0, 0},     // the box is bigger
      {4000, 3000, 1, 64, 64, 0, 0},         // a single level
      {4000, 3000, 6, 0, 0, 4000 * 3000, 1}, // the budget alone
      {5, 3, 6, 1, 1, 0, 5},                 // sides round up and stay at least 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " box " << c.maxW << " budget " << c.budget);
    EXPECT_EQ(ReduceFor(c.w, c.h, c.levels, c.maxW, c.maxH, c.budget), c.reduce);
  }
}

// A thumbnail box gets a few threads; a full picture gets up to eight.
TEST(J2kStream, ThreadsFollowTheBox) {
  struct Case {
    uint32_t maxW, maxH;
    unsigned cores, threads;
  } cases[] = {
      {256, 256, 15, 4},    // a thumbnail's level is at most 512 x 512
      {64, 64, 15, 1},      // never none
      {1024, 1024, 15, 8},  // at most 8
      {1024, 1024, 3, 3},   // at most the cores
      {0, 0, 15, 8},        // no box: the whole picture
      {0, 0, 2, 2},
      {0, 0, 0, 1},         // cores unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxW << "x" << c.maxH << " on " << c.cores);
    EXPECT_EQ(ThreadsFor(c.maxW, c.maxH, c.cores), c.threads);
  }
}

}  // namespace
