// The gain-map box walk of the JPEG XL decoder, over boxes built here from their layout, and
// a request going stale while the decoder works.
#include <gtest/gtest.h>
#include <jxl/decode.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/decoders/modules/jxl/JxlDecoder.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes Box(const char* type, const Bytes& payload) {
  Bytes b;
  Be(b, payload.size() + 8, 4);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// version, metadata length and bytes, colour-encoding length, alternate ICC length and bytes,
// then the gain-map codestream.
Bytes Jhgm(uint8_t version, const Bytes& meta, uint8_t colourEncoding, const Bytes& icc, const Bytes& code) {
  Bytes p = {version};
  Be(p, meta.size(), 2);
  p.insert(p.end(), meta.begin(), meta.end());
  p.push_back(colourEncoding);
  Be(p, icc.size(), 4);
  p.insert(p.end(), icc.begin(), icc.end());
  p.insert(p.end(), code.begin(), code.end());
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(JhgmBox, WalkAndLayout) {
  const Bytes sig = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  const Bytes ftyp = Box("ftyp", {'j', 'x', 'l', ' ', 0, 0, 0, 0, 'j', 'x', 'l', ' '});
  const Bytes meta = {1, 2, 3, 4, 5}, code = {0xFF, 0x0A, 9, 9};
  const Bytes good = Jhgm(0, meta, 0, {}, code);
  Bytes wide = {0, 0, 0, 1, 'j', 'h', 'g', 'm'};  // 64-bit size after the type
  Be(wide, good.size() + 16, 8);
  wide.insert(wide.end(), good.begin(), good.end());
  Bytes toEnd = {0, 0, 0, 0, 'j', 'h', 'g', 'm'};  // size 0: runs to the end of the file
  toEnd.insert(toEnd.end(), good.begin(), good.end());
  Bytes overlong = Box("jhgm", good);
  overlong[3] += 1;

  struct Case {
    const char* name;
    Bytes file;
    bool found;
    size_t metaAt, metaSize, codeSize;  // offsets into the file
  } cases[] = {
      {"after other boxes", Cat({sig, ftyp, Box("jhgm", good)}), true, 12 + 20 + 8 + 3, 5, 4},
      {"with an alternate ICC", Cat({sig, ftyp, Box("jhgm", Jhgm(0, meta, 0, {7, 7, 7}, code))}), true, 43, 5, 4},
      {"64-bit box size", Cat({sig, wide}), true, 12 + 16 + 3, 5, 4},
      {"box to the end", Cat({sig, toEnd}), true, 12 + 8 + 3, 5, 4},
      {"version 1", Cat({sig, Box("jhgm", Jhgm(1, meta, 0, {}, code))}), false, 0, 0, 0},
      {"colour encoding present", Cat({sig, Box("jhgm", Jhgm(0, meta, 1, {}, code))}), false, 0, 0, 0},
      {"one-byte codestream", Cat({sig, Box("jhgm", Jhgm(0, meta, 0, {}, {0xFF}))}), false, 0, 0, 0},
      {"ICC longer than the box", Cat({sig, Box("jhgm", Jhgm(0, meta, 0, {}, code))}), false, 0, 0, 0},
      {"metadata longer than the box", Cat({sig, Box("jhgm", Bytes{0, 0x40, 0, 1, 2, 3, 4, 5, 6, 7, 8})}), false, 0, 0,
       0},
      {"payload of 9 bytes", Cat({sig, Box("jhgm", Bytes{0, 0, 1, 1, 0, 0, 0, 0, 0})}), false, 0, 0, 0},
      {"box size past the end", Cat({sig, overlong}), false, 0, 0, 0},
      {"box size below its header", Cat({Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, Box("jhgm", good)}), false, 0, 0, 0},
      {"no box", Cat({sig, ftyp}), false, 0, 0, 0},
      {"11 bytes", Bytes(sig.begin(), sig.begin() + 11), false, 0, 0, 0},
  };
  // The ICC length of this case claims more than is left.
  cases[7].file[cases[7].file.size() - code.size() - 1] = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::JhgmRef ref;
    ASSERT_EQ(pellcore::FindJhgmBox(c.file.data(), c.file.size(), ref), c.found);
    if (!c.found) continue;
    EXPECT_EQ(ref.metadata, c.file.data() + c.metaAt);
    EXPECT_EQ(ref.metadataSize, c.metaSize);
    EXPECT_EQ(ref.codestreamSize, c.codeSize);
    EXPECT_EQ(ref.codestream + ref.codestreamSize, c.file.data() + c.file.size());
    EXPECT_EQ(ref.codestream[0], 0xFF);
  }
}

std::atomic<uint64_t> g_generation{1};
int g_moveAt = -1;  // the libjxl event after which the generation moves
void MoveGeneration(int status) {
  if (status == g_moveAt) g_generation = 2;
}

// The generation moves after the colour encoding or the image itself arrived: the decode that
// was under way fails with no picture; with the generation left alone the same file decodes.
TEST(JxlStaleMidDecode, GenerationMovingWhileDecodingFails) {
  testsupport::TempDir dir;
  const std::string in = "cd " + testsupport::Quote(dir.path().string()) + " && ";
  ASSERT_EQ(std::system((in + "/usr/bin/convert -size 48x32 gradient:red-blue a.png && cjxl -q 90 a.png a.jxl "
                               ">/dev/null 2>&1").c_str()),
            0);
  const Bytes file = testsupport::ReadBytes(dir.path() / "a.jxl");
  ASSERT_FALSE(file.empty());
  pellcore::CancelToken token;
  token.generationNow = &g_generation;
  token.generationAtRequest = 1;
  pellcore::SetJxlEventHookForTesting(MoveGeneration);
  for (int at : {-1, int(JXL_DEC_BASIC_INFO), int(JXL_DEC_COLOR_ENCODING)}) {
    SCOPED_TRACE(at);
    g_generation = 1;
    g_moveAt = at;
    pellcore::JxlImageDecoder decoder;
    pellcore::ImageData out;
    const bool ok = decoder.DecodeMemory(file.data(), file.size(), 64, 64, pellcore::ScaleMode{}, out, &token);
    EXPECT_EQ(ok, at < 0);
    EXPECT_EQ(g_generation.load(), at < 0 ? 1u : 2u);  // the move happened inside the decode
    EXPECT_EQ(out.pixels != nullptr, at < 0);
  }
  pellcore::SetJxlEventHookForTesting(nullptr);
}

}  // namespace
