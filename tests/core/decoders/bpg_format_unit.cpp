// The BPG container reader, linked from the module's source, over files the test muxer writes
// field by field.
#include <gtest/gtest.h>

#include "core/decoders/modules/bpg/BpgFormat.h"
#include "tests/core/decoders/BpgWriter.h"

namespace {

using dectest::BpgFields;
namespace bpg = pellcore::bpg;

// Sizes 8..16 for coding blocks, 4..8 for transforms, intra depth 1, SAO and strong intra
// smoothing on: ue 0, 1, 0, 1, 1, flags 1 0 1 0.
const std::vector<uint8_t> kCompact = {0x02, 0xAA, 0x54};
// A four-byte start code, then NAL header 0x28 0x01: type (0x28 >> 1) & 63 = 20, an IDR slice, at
// layer 0. The two payload bytes are no real slice; ParseHeader accepts the file all the same, so
// these tests need no encoder.
const std::vector<uint8_t> kSlice = {0, 0, 0, 1, 0x28, 0x01, 0xAF, 0x00};

BpgFields Base() {
  BpgFields f;
  f.width = 640;
  f.height = 480;
  return f;
}

TEST(BpgHeader, FieldsAreRead) {
  // The rows reach the variable-length numbers as well as the flags. A height of 1 << 31 takes
  // five 7-bit groups, the 200-byte tag needs a two-group length (1 x 128 + 72), and the last tag
  // has no payload.
  struct Case {
    const char* name;
    BpgFields fields;
  } cases[] = {
      {"plain", Base()},
      {"grey 14-bit", [] { auto f = Base(); f.pixelFormat = 0; f.bitDepth = 14; return f; }()},
      {"4:2:2 video siting, BT.2020, limited", [] { auto f = Base(); f.pixelFormat = 5; f.colorSpace = 4; f.limitedRange = true; return f; }()},
      {"4:4:4 YCgCo 10-bit", [] { auto f = Base(); f.pixelFormat = 3; f.colorSpace = 2; f.bitDepth = 10; return f; }()},
      {"alpha", [] { auto f = Base(); f.alpha1 = true; return f; }()},
      {"premultiplied alpha, animation", [] { auto f = Base(); f.alpha1 = f.alpha2 = true; f.animation = true; return f; }()},
      {"large sides", [] { auto f = Base(); f.width = 300000; f.height = 1u << 31; return f; }()},
      {"extension tags", [] { auto f = Base(); f.extensions = {{1, {'I', 'I', 42, 0}}, {2, std::vector<uint8_t>(200, 7)}, {3, {}}}; return f; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& f = c.fields;
    // The alpha plane's compact header goes in only when alpha1 is set, ahead of the colour one. A
    // flag without its header is refused in MalformedContainersAreRefused.
    const auto file = dectest::MuxBpg(f, f.alpha1 ? kCompact : std::vector<uint8_t>{}, kCompact, kSlice);
    bpg::Header h;
    ASSERT_TRUE(bpg::ParseHeader(file.data(), file.size(), h));
    EXPECT_EQ(h.pixelFormat, f.pixelFormat);
    EXPECT_EQ(h.alpha1, f.alpha1);
    EXPECT_EQ(h.alpha2, f.alpha2);
    EXPECT_EQ(h.Premultiplied(), f.alpha1 && f.alpha2);
    EXPECT_EQ(h.bitDepth, f.bitDepth);
    EXPECT_EQ(h.colorSpace, f.colorSpace);
    EXPECT_EQ(h.limitedRange, f.limitedRange);
    EXPECT_EQ(h.animation, f.animation);
    EXPECT_EQ(h.width, f.width);
    EXPECT_EQ(h.height, f.height);
    EXPECT_EQ(h.hasAlphaPlane, f.alpha1);
    // Fatal on a mismatch, because the loop below indexes h.extensions by the count of tags
    // written. The length check inside it is fatal too, as it bounds what std::equal reads from
    // the file.
    ASSERT_EQ(h.extensions.size(), f.extensions.size());
    for (size_t i = 0; i < f.extensions.size(); ++i) {
      EXPECT_EQ(h.extensions[i].tag, f.extensions[i].first);
      ASSERT_EQ(h.extensions[i].length, f.extensions[i].second.size());
      // Extensions are kept as offsets from the start of the file, not as copies, so the file's
      // bytes must outlive the use of h.
      EXPECT_TRUE(std::equal(f.extensions[i].second.begin(), f.extensions[i].second.end(),
                             file.begin() + long(h.extensions[i].offset)));
    }
    const auto& hevc = h.colourHevc;
    // The fields hold the coded values, not sizes: 0 + 3 gives 8-sample coding blocks and a
    // difference of 1 gives 16; for transforms 0 + 2 gives 4 and a difference of 1 gives 8.
    EXPECT_EQ(hevc.log2MinCbMinus3, 0u);
    EXPECT_EQ(hevc.log2DiffMaxMinCb, 1u);
    EXPECT_EQ(hevc.log2MinTbMinus2, 0u);
    EXPECT_EQ(hevc.log2DiffMaxMinTb, 1u);
    EXPECT_EQ(hevc.maxTransformDepthIntra, 1u);
    EXPECT_TRUE(hevc.sao);
    EXPECT_FALSE(hevc.pcm);
    EXPECT_TRUE(hevc.strongIntraSmoothing);
    // The NAL units follow both compact headers.
    EXPECT_EQ(h.dataLength, kSlice.size());
    EXPECT_TRUE(std::equal(kSlice.begin(), kSlice.end(), file.begin() + long(h.dataOffset)));
  }
}

TEST(BpgHeader, MalformedContainersAreRefused) {
  // The same file as the "plain" row of FieldsAreRead, which parses. A row made by changing one
  // byte of it is therefore refused for that byte.
  const auto good = dectest::MuxBpg(Base(), {}, kCompact, kSlice);
  const auto with = [&](size_t at, uint8_t v) {
    auto f = good;
    f[at] = v;
    return f;
  };
  BpgFields zero = Base();
  zero.height = 0;
  BpgFields ext = Base();
  ext.extensions = {{1, {1, 2, 3}}};
  auto extLong = dectest::MuxBpg(ext, {}, kCompact, kSlice);
  // Offset 11 follows from 4 signature bytes, 2 flag bytes, 2 each for 640 (0x85 0x00) and 480
  // (0x83 0x60), and 1 for the data length. 0x7F has its top bit clear, so it is a whole number,
  // 127.
  extLong[11] = 0x7F;  // the tag list claims more bytes than the file has
  // Some rows in numbers: low bits 7 mean 7 + 8 = 15 bits a sample; 0x80 0x01 spells 1 in two
  // groups where one will do; a compact length of 0x40 promises 64 bytes and one follows; 0x11
  // 0x00 opens with ue 7, so the smallest coding block would be 2^(7 + 3) = 1024. The "cut" row
  // loses the slice and the last byte of the compact header.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no signature", with(0, 'b')},
      {"pixel format 6", with(4, uint8_t(6 << 5))},
      {"15-bit samples", with(4, uint8_t(1 << 5 | 7))},
      {"alpha2 alone (CMYK)", with(5, uint8_t(good[5] | 0x04))},
      {"colour space 6", with(5, uint8_t(6 << 4))},
      {"zero height", dectest::MuxBpg(zero, {}, kCompact, kSlice)},
      {"a number of six groups", {'B', 'P', 'G', 0xFB, 0x20, 0, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 1, 1}},
      {"a number with a leading zero group", {'B', 'P', 'G', 0xFB, 0x20, 0, 0x80, 0x01, 1, 1}},
      {"extension beyond the end", extLong},
      {"alpha flagged, one header", dectest::MuxBpg([] { auto f = Base(); f.alpha1 = true; return f; }(), {}, kCompact, kSlice)},
      {"no data after the headers", dectest::MuxBpg(Base(), {}, kCompact, {})},
      {"compact header beyond the end", dectest::MuxBpg(Base(), {}, {0x40, 0xAA}, {})},
      {"coding blocks above 64", dectest::MuxBpg(Base(), {}, {0x02, 0x11, 0x00}, kSlice)},
      {"cut", std::vector<uint8_t>(good.begin(), good.end() - long(kSlice.size()) - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bpg::Header h;
    EXPECT_FALSE(bpg::ParseHeader(c.bytes.data(), c.bytes.size(), h));
  }
}

TEST(BpgHeader, PlanesSplitByLayer) {
  // An alpha slice at layer 1, then a colour slice at layer 0.
  const std::vector<uint8_t> data = {0, 0, 1, 0x28, 0x09, 0xAA, 0, 0, 0, 1, 0x28, 0x01, 0xBB, 0xCC};
  // The layer sits in the upper five bits of the second NAL header byte: 0x09 is layer 1, 0x01
  // layer 0 and 0x11 layer 2, each with the low three bits at 1.
  bpg::Planes p;
  ASSERT_TRUE(bpg::SplitPlanes(data.data(), data.size(), p));
  EXPECT_EQ(p.alpha, (std::vector<uint8_t>{0, 0, 0, 1, 0x28, 0x01, 0xAA}));  // taken to layer 0
  EXPECT_EQ(p.colour, (std::vector<uint8_t>{0, 0, 0, 1, 0x28, 0x01, 0xBB, 0xCC}));
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {0, 0, 1, 0x42, 0x01, 0x01},  // an SPS of its own
           {0, 0, 1, 0x28, 0x11, 0xAA},  // layer 2
           {0, 0, 1, 0x28},              // a NAL header cut short
           {1, 2, 3, 4},                 // no start code
       }) {
    EXPECT_FALSE(bpg::SplitPlanes(bad.data(), bad.size(), p));
  }
}

// The rebuilt parameter sets: VPS, SPS, PPS, each behind a four-byte start code.
TEST(BpgHeader, ParameterSetsAreRebuilt) {
  bpg::Header h;
  const auto file = dectest::MuxBpg(Base(), {}, kCompact, kSlice);
  ASSERT_TRUE(bpg::ParseHeader(file.data(), file.size(), h));
  // The size is an argument of its own, apart from the 640 x 480 in the header. 641 and 479 are
  // not multiples of the 8-sample coding block.
  const auto sets = bpg::BuildParameterSets(h.colourHevc, 641, 479, 8, 1);
  std::vector<uint32_t> types;
  // Every offset is tried, and i + 4 stays below the size because the type is read from the byte
  // after the start code. Emulation prevention keeps 0, 0, 1 out of NAL payloads, so a match is a
  // real unit.
  for (size_t i = 0; i + 4 < sets.size(); ++i)
    if (sets[i] == 0 && sets[i + 1] == 0 && sets[i + 2] == 0 && sets[i + 3] == 1) types.push_back((sets[i + 4] >> 1) & 63);
  EXPECT_EQ(types, (std::vector<uint32_t>{32, 33, 34}));
  // The picture parameter set every BPG stream is written against.
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x44, 0x01, 0xC0, 0x71, 0x81, 0x12};
  EXPECT_TRUE(std::equal(pps.begin(), pps.end(), sets.end() - long(pps.size())));
}

}  // namespace
