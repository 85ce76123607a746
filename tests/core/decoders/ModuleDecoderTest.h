// The fixture of the decoders that live in modules: each is reached through the roster, as
// the loader reaches it, with colour management off so pixels compare with other decoders.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "core/Pellcore.h"
#include "core/loader/ImageFormats.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace dectest {

class ModuleDecoderTest : public ::testing::Test {
 protected:
  // format: the label of the decoder's row in the format table.
  explicit ModuleDecoderTest(const char* format) : format_(format) {}
  void SetUp() override;
  void TearDown() override;
  bool Decode(const std::vector<uint8_t>& file, pellcore::ImageData& out, const pellcore::CancelToken* token = nullptr,
              uint32_t box = 64);
  // Decodes file with a slot armed for the CICP kind and frees the bytes (and the decoder)
  // before running the step the decoder stored, which must be `name` and must attach the
  // side channel.
  void ExpectDeferredSideChannel(std::vector<uint8_t> file, const char* name);
  // Decodes a red-then-blue sequence: the first picture (red) must come out, marked as asked.
  void ExpectRedFirstPicture(const std::vector<uint8_t>& file, bool animated);
  // Every case must be refused.
  struct HostileCase {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  void ExpectRefused(const std::vector<HostileCase>& cases, bool noPixels);
  // One log session per process, so the cases also pass when the binary runs them all.
  static LogCapture& Log();

  testsupport::TempDir dir_;

 private:
  const char* format_;
};

}  // namespace dectest
