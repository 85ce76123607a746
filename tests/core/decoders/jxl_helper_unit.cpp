// The JPEG XL decode helper's request and reply, and the alpha-weighted box it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/decoders/modules/jxl/JxlBox.h"
#include "core/decoders/modules/jxl/JxlRequest.h"

namespace {

namespace jh = pellcore::jxlhelper;
namespace jb = pellcore::jxlbox;

jh::Request Good() {
  jh::Request r;
  r.width = 16384;
  r.height = 16384;
  r.channels = 4;
  r.boxW = 256;
  r.boxH = 256;
  r.weighted = true;
  r.inputBytes = 1107042;
  r.residentBytes = uint64_t(2048) << 20;
  r.replyBytes = jh::kReplyHeader + 256 * 256 * 4;
  return r;
}

TEST(JxlHelperRequest, RoundTripsAndRefusesAnythingElse) {
  const std::string good = jh::FormatRequest(Good());
  jh::Request back;
  ASSERT_TRUE(jh::ParseRequest(good.data(), good.size(), back));
  EXPECT_EQ(jh::FormatRequest(back), good);
  EXPECT_EQ(back.boxW, 256u);
  EXPECT_TRUE(back.weighted);
  const char* refused[] = {
      "",
      "pellora-svg 1 16384 16384 4 256 256 1 1107042 2147483648 262176\n",
      "pellora-jxl 1 16384 16384 4 256 256 1 1107042 2147483648 262176",     // no end of line
      "pellora-jxl 1 16384 16384 4 256 256 1 1107042 2147483648 262176\n\n",  // more after it
      "pellora-jxl 1 16384 16384 4 256 256 1 1107042 2147483648 262177\n",    // reply not the box
      "pellora-jxl 1 16384 16384 3 256 256 1 1107042 2147483648 262176\n",    // weighted without alpha
      "pellora-jxl 1 16384 16384 5 256 256 0 1107042 2147483648 262176\n",    // five channels
      "pellora-jxl 1 100 100 4 256 256 1 1107042 2147483648 262176\n",        // box past the picture
      "pellora-jxl 1 65537 16384 4 256 256 1 1107042 2147483648 262176\n",    // side past the rule
      "pellora-jxl 1 016384 16384 4 256 256 1 1107042 2147483648 262176\n",   // leading zero
      "pellora-jxl 1 16384 16384 4 256 256 1 0 2147483648 262176\n",          // no input
      "pellora-jxl 1 16384 16384 4 256 256 1 1107042 99999999999999999999 262176\n",
      "pellora-jxl 1 16384 16384 4 256 256 1 1107042 -1 262176\n",
      "pellora-jxl 1 16384 16384 4 256 256 2 1107042 2147483648 262176\n",    // a flag past 1
      "pellora-jxl 1 16384 16384 9 256 256 0 1107042 2147483648 262176\n",    // a digit past the field's most
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    jh::Request r;
    EXPECT_FALSE(jh::ParseRequest(text, std::strlen(text), r));
  }
}

TEST(JxlHelperReply, HeaderMustMatchTheRequestAndBeMarkedDone) {
  const jh::Request r = Good();
  std::vector<uint8_t> file(size_t(r.replyBytes));
  jh::Reply got;
  EXPECT_FALSE(jh::ReadReply(file.data(), file.size(), r, got));  // never written
  jh::WriteReplyHeader(file.data(), {jh::kReplyMagic, 256, 256, 1});
  EXPECT_TRUE(jh::ReadReply(file.data(), file.size(), r, got));
  EXPECT_FALSE(jh::ReadReply(file.data(), file.size() - 1, r, got));
  jh::WriteReplyHeader(file.data(), {jh::kReplyMagic, 256, 255, 1});
  EXPECT_FALSE(jh::ReadReply(file.data(), file.size(), r, got));
  jh::WriteReplyHeader(file.data(), {jh::kReplyMagic, 256, 256, 0});
  EXPECT_FALSE(jh::ReadReply(file.data(), file.size(), r, got));
}

// A transparent pixel lends no colour to its cell; alpha is the plain mean.
TEST(JxlHelperBox, StraightAlphaIsAveragedWeightedByAlpha) {
  // 4 x 2 RGBA into 2 x 1: left cell one opaque blue and three clear reds; right cell two
  // half-opaque greens and two opaque whites.
  const uint8_t rgba[] = {
      0, 0, 255, 255, 255, 0, 0, 0,   0, 255, 0, 128, 255, 255, 255, 255,
      255, 0, 0, 0,   255, 0, 0, 0,   0, 255, 0, 128, 255, 255, 255, 255,
  };
  uint8_t out[8] = {};
  ASSERT_TRUE(jb::ReduceToBox(rgba, 4, 4, 2, true, {2, 1}, out, nullptr));
  const uint8_t weighted[] = {255, 0, 0, 63, 170, 255, 170, 191};  // B G R A
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(weighted, weighted + 8));
  ASSERT_TRUE(jb::ReduceToBox(rgba, 4, 4, 2, false, {2, 1}, out, nullptr));
  const uint8_t plain[] = {63, 0, 191, 63, 127, 255, 127, 191};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(plain, plain + 8));
  EXPECT_FALSE(jb::ReduceToBox(rgba, 4, 4, 2, true, {5, 1}, out, nullptr));  // larger than the picture
}

}  // namespace
