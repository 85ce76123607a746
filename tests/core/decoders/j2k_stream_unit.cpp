// OpenJPEG's memory stream, the choice of resolution level and the end of the kept levels'
// packets, linked from the module's source.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/decoders/modules/j2k/J2kDecoder.h"
#include "platform/formats/PictureHeaders.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"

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

// A codestream of 200 x 150 with five resolution levels, written by opj_compress.
std::vector<uint8_t> Encoded(const testsupport::TempDir& dir, const std::string& options, const char* name = "t.j2k") {
  return dectest::MakeFile(dir,
                           "/usr/bin/convert -size 200x150 -seed 6 plasma:fractal -depth 8 in.ppm && "
                           "opj_compress -i in.ppm -o " + std::string(name) + " -n 5 " + options + " >/dev/null 2>&1",
                           name);
}

// Walking every packet must end exactly at the codestream's EOC: each header bit and body
// length was read as the encoder wrote it. Fewer levels end earlier.
TEST(J2kStream, KeptLevelsEndWhereTheirPacketsDo) {
  struct Case {
    const char* name;
    const char* options;
  } cases[] = {
      {"one layer, layers first", ""},
      {"three layers, resolutions first", "-p RLCP -r 40,20,10"},
      {"one layer, resolutions then positions", "-p RPCL"},
      {"start of packet markers", "-SOP -p RLCP -r 30,10"},
      {"small code-blocks", "-b 8,8"},
      {"code-block styles that keep one segment", "-M 58"},
      {"lossless", "-I -r 1"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto code = Encoded(dir, c.options);
    ASSERT_GT(code.size(), 100u);
    EXPECT_EQ(KeptLevelsEnd(code.data(), code.size(), 0), code.size() - 2);
    size_t last = code.size();
    for (uint32_t reduce = 1; reduce <= 4; ++reduce) {
      const size_t end = KeptLevelsEnd(code.data(), code.size(), reduce);
      EXPECT_GT(end, 0u) << reduce;
      EXPECT_LT(end, last) << reduce;
      last = end;
    }
    EXPECT_EQ(KeptLevelsEnd(code.data(), code.size(), 5), 0u);  // more levels than the file has
  }
  // In a JP2 file the end counts from the file's start; its codestream box comes last.
  const auto jp2 = Encoded(dir, "", "t.jp2");
  EXPECT_EQ(KeptLevelsEnd(jp2.data(), jp2.size(), 0), jp2.size() - 2);
  EXPECT_GT(KeptLevelsEnd(jp2.data(), jp2.size(), 2), 0u);
}

// Where the format table found the codestream, the end is the one found without it.
TEST(J2kStream, KeptLevelsEndFromTheTableClaim) {
  testsupport::TempDir dir;
  for (const char* name : {"t.j2k", "t.jp2"}) {
    SCOPED_TRACE(name);
    const auto file = Encoded(dir, "", name);
    plat::formats::J2kClaim claim;
    ASSERT_TRUE(plat::formats::ReadJ2kClaim(file.data(), file.size(), claim));
    for (uint32_t reduce = 0; reduce <= 5; ++reduce)
      EXPECT_EQ(KeptLevelsEnd(file.data(), file.size(), reduce, &claim), KeptLevelsEnd(file.data(), file.size(), reduce))
          << reduce;
  }
}

TEST(J2kStream, KeptLevelsEndIsNotGuessedForOtherLayouts) {
  struct Case {
    const char* name;
    const char* options;
    uint32_t reduce;
    bool walked;
  } cases[] = {
      {"several tiles", "-t 64,64", 2, false},
      {"several layers before the resolutions", "-r 40,20,10", 2, false},
      {"positions first", "-p PCRL", 2, false},
      {"components first", "-p CPRL", 2, false},
      {"arithmetic coding bypass", "-M 1", 2, false},
      {"every pass terminated", "-M 4", 2, false},
      {"several precincts in the full level", "-c [64,64],[128,128]", 0, false},
      {"one precinct in each level below", "-c [64,64],[128,128]", 1, true},
      {"end of packet header markers", "-EPH", 2, false},
      {"packets past the first tile-part", "-TP R", 0, false},
      {"the lowest level in the first tile-part", "-TP R", 4, true},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto code = Encoded(dir, c.options);
    const size_t end = KeptLevelsEnd(code.data(), code.size(), c.reduce);
    if (c.walked) {
      EXPECT_GT(end, 0u);
      EXPECT_LT(end, code.size());
    } else {
      EXPECT_EQ(end, 0u);
    }
  }
}

// A tile-part that runs past the data, or packet bytes gone wrong, never give an end beyond it.
TEST(J2kStream, KeptLevelsEndStaysInsideDamagedData) {
  testsupport::TempDir dir;
  const auto code = Encoded(dir, "-p RLCP -r 40,20,10");
  const size_t full = KeptLevelsEnd(code.data(), code.size(), 0);
  ASSERT_EQ(full, code.size() - 2);
  const size_t cut = KeptLevelsEnd(code.data(), code.size() - 3, 2);
  EXPECT_EQ(cut, 0u);  // the tile-part is not whole
  const size_t low = KeptLevelsEnd(code.data(), code.size(), 4);
  ASSERT_GT(low, 0u);
  size_t sod = 0;
  for (size_t i = 0; i + 1 < code.size(); ++i)
    if (code[i] == 0xFF && code[i + 1] == 0x93) {
      sod = i + 2;
      break;
    }
  ASSERT_GT(sod, 0u);
  for (size_t at = sod; at < low; ++at) {
    for (const uint8_t v : {uint8_t(0xFF), uint8_t(0x00), uint8_t(code[at] ^ 0x5A)}) {
      std::vector<uint8_t> bad = code;
      bad[at] = v;
      EXPECT_LE(KeptLevelsEnd(bad.data(), bad.size(), 0), bad.size() - 2) << at;
      EXPECT_LE(KeptLevelsEnd(bad.data(), bad.size(), 4), bad.size()) << at;
    }
  }
}

// A codestream no encoder writes: `comps` components of a w x w picture in one tile, `levels`
// decomposition levels, code-blocks of 2^(2 + cb) samples a side, one layer resolution by
// resolution, and one empty packet (one zero byte) for each resolution of each component.
struct Claim {
  uint32_t comps, width, levels, cb;
};
std::vector<uint8_t> Claimed(const Claim& c) {
  std::vector<uint8_t> out = {0xFF, 0x4F};
  const auto be = [&](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  };
  be(0xFF51, 2);
  be(38 + 3 * c.comps, 2);
  be(0, 2);
  for (uint32_t v : {c.width, c.width, 0u, 0u, c.width, c.width, 0u, 0u}) be(v, 4);
  be(c.comps, 2);
  for (uint32_t i = 0; i < c.comps; ++i) out.insert(out.end(), {7, 1, 1});
  // COD: resolutions first, one layer, no colour transform, reversible filter.
  out.insert(out.end(), {0xFF, 0x52, 0, 12, 0, 1, 0, 1, 0, uint8_t(c.levels), uint8_t(c.cb), uint8_t(c.cb), 0, 1});
  // QCD: no quantisation, an exponent for each band.
  be(0xFF5C, 2);
  be(3 + 3 * c.levels + 1, 2);
  out.push_back(0x40);
  out.insert(out.end(), 3 * c.levels + 1, 0x40);
  const uint32_t packets = (c.levels + 1) * c.comps;
  be(0xFF90, 2);
  be(10, 2);
  be(0, 2);
  be(14 + packets, 4);
  out.insert(out.end(), {0, 1, 0xFF, 0x93});
  out.insert(out.end(), packets, 0);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The walk keeps state for every code-block of a resolution in every component: a header that
// claims many components of small code-blocks is left to the whole stream, not walked.
TEST(J2kStream, KeptLevelsEndIsNotSizedFromHostileClaims) {
  struct Case {
    const char* name;
    Claim claim;
    uint32_t reduce;
    bool walked;
  } cases[] = {
      {"three components of 64 x 64 code-blocks", {3, 1024, 5, 4}, 2, true},
      {"three components of 4 x 4 code-blocks", {3, 1024, 5, 0}, 2, true},
      {"128 components of 4 x 4 code-blocks", {128, 16384, 7, 0}, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto code = Claimed(c.claim);
    const size_t sod = code.size() - 2 - (c.claim.levels + 1) * c.claim.comps;
    const size_t kept = (c.claim.levels + 1 - c.reduce) * c.claim.comps;
    EXPECT_EQ(KeptLevelsEnd(code.data(), code.size(), c.reduce), c.walked ? sod + kept : 0u);
  }
}

// Without memory for its state the walk gives no end, so the whole stream is decoded.
TEST(J2kStream, KeptLevelsEndWithoutMemoryGivesNoEnd) {
  const auto code = Claimed({3, 1024, 5, 4});
  ASSERT_GT(KeptLevelsEnd(code.data(), code.size(), 2), 0u);
  for (int at = 1; at <= 3; ++at) {
    size_t end = 1;
    testsupport::RefuseNew(at);
    EXPECT_NO_THROW(end = KeptLevelsEnd(code.data(), code.size(), 2));
    testsupport::RefuseNew(0);
    EXPECT_EQ(end, 0u) << at;
  }
}

// OpenJPEG decodes every component into 32-bit samples, also those the picture does not show:
// they count against the budget.
TEST(J2kStream, EveryComponentCountsAgainstTheBudget) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", std::string("64"));
  struct Case {
    uint32_t comps;
    bool decoded;
  } cases[] = {{4, true}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comps);
    // 1024 x 1024 in a 256 x 256 box: 256 x 256 decoded, 256 KiB for each component.
    const auto code = Claimed({c.comps, 1024, 5, 4});
    pellcore::J2kDecoder decoder;
    pellcore::ImageData out;
    EXPECT_EQ(decoder.DecodeMemory(code.data(), code.size(), 256, 256, pellcore::ScaleMode::Thumbnail, out, nullptr),
              c.decoded);
    if (c.decoded) {
      EXPECT_EQ(out.width, 256u);
    }
  }
}

}  // namespace
