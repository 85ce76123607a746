// A progressive JPEG keeps every DCT coefficient of the whole frame in memory, whatever the
// scale it is decoded at: a few hundred bytes that claim a huge frame must not get that
// memory beyond the decode budget.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/loader/ImageLoader.h"
#include "core/decoders/JpegDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

using pellcore::ScaleMode;

// A real progressive JPEG from ImageMagick with the frame header's size rewritten. Its
// 450 KB of scans could hold 8000 x 8000 (a bit per block), so only the budget refuses that.
std::vector<uint8_t> ProgressiveClaiming(const testsupport::TempDir& dir, uint16_t w, uint16_t h) {
  auto bytes = dectest::MakeFile(
      dir, "/usr/bin/convert -seed 1 -size 1024x768 plasma: -interlace JPEG -quality 95 p.jpg", "p.jpg");
  for (size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC2) {
      bytes[i + 5] = uint8_t(h >> 8);
      bytes[i + 6] = uint8_t(h);
      bytes[i + 7] = uint8_t(w >> 8);
      bytes[i + 8] = uint8_t(w);
      return bytes;
    }
  }
  ADD_FAILURE() << "no progressive frame header";
  return {};
}

struct Case {
  const char* name;
  uint16_t w, h;
  bool withToken;
  bool decodes;
};

// Budget 64 MiB; the coefficients take about width x height x components x 2 bytes.
const Case kCases[] = {
    {"claims_8000x8000", 8000, 8000, false, false},
    {"claims_8000x8000_with_token", 8000, 8000, true, false},
    {"claims_60000x60000", 60000, 60000, false, false},  // nor can its data hold that
    {"claims_2000x1500_fits", 2000, 1500, false, true},
    {"claims_2000x1500_fits_with_token", 2000, 1500, true, true},
};

class JpegProgressiveBudget : public ::testing::TestWithParam<Case> {};

TEST_P(JpegProgressiveBudget, CoefficientsStayWithinTheBudget) {
  const Case& c = GetParam();
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  testsupport::TempDir dir;
  const auto bytes = ProgressiveClaiming(dir, c.w, c.h);
  ASSERT_FALSE(bytes.empty());
  std::atomic<uint64_t> epoch{1}, generation{1};
  pellcore::CancelToken token;
  token.epochNow = &epoch;
  token.epochAtRequest = 1;
  token.generationNow = &generation;
  token.generationAtRequest = 1;
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  // A thumbnail box: the output at 1/8 fits the budget in every case.
  EXPECT_EQ(dec.DecodeMemory(bytes.data(), bytes.size(), 256, 256, ScaleMode::Thumbnail, out,
                             c.withToken ? &token : nullptr),
            c.decodes);
  if (!c.decodes) {
    // Nor does the loader's fallback to the platform decoder take that memory.
    pellcore::ImageData viaLoader;
    EXPECT_FALSE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 256, 256, ScaleMode::Thumbnail,
                                               viaLoader, nullptr, c.withToken ? &token : nullptr, L"jpg"));
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, JpegProgressiveBudget, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
