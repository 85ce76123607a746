// The ALZ bzip2 variant: real bzip2 output rewritten into the variant's framing, blocks from
// the test-side writer, one hand-worked stream, and the damaged forms the decoder refuses.
#include "tq/codec/alz_bzip2.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "alz_bzip2_testutil.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;
using testsupport::Quote;
using testsupport::TempDir;

namespace {

struct Outcome {
  int code = 0;
  uint64_t produced = 0;
  std::string error;
  std::vector<uint8_t> out;
  uint64_t out_size = 0;  // counted even when the bytes are not kept
};

struct Feed {
  size_t chunk = 0;            // 0: everything as the first chunk
  bool fail_at_end = false;    // the input callback fails instead of reporting the end
  bool keep = true;            // keep the output bytes
  std::function<bool(size_t)> refuse;  // out refuses the call with this index
};

Outcome Decode(tq::AlzBzip2Decoder& dec, const std::vector<uint8_t>& data, uint64_t expected,
               const Feed& feed = {}) {
  Outcome o;
  size_t pos = feed.chunk ? std::min(feed.chunk, data.size()) : data.size();
  tq::AlzBzip2Decoder::More more = [&](const uint8_t*& p, size_t& n) {
    if (pos >= data.size()) {
      p = nullptr;
      n = 0;
      return !feed.fail_at_end;
    }
    n = std::min(feed.chunk ? feed.chunk : data.size(), data.size() - pos);
    p = data.data() + pos;
    pos += n;
    return true;
  };
  size_t calls = 0;
  tq::AlzBzip2Decoder::Out out = [&](const uint8_t* p, size_t n) {
    if (feed.refuse && feed.refuse(calls++)) return false;
    if (feed.keep) o.out.insert(o.out.end(), p, p + n);
    o.out_size += n;
    return true;
  };
  const size_t first = feed.chunk ? std::min(feed.chunk, data.size()) : data.size();
  o.code = dec.run(data.data(), first, more, expected, out, o.produced, o.error);
  return o;
}

Outcome Decode(const std::vector<uint8_t>& data, uint64_t expected, const Feed& feed = {}) {
  tq::AlzBzip2Decoder dec;
  return Decode(dec, data, expected, feed);
}

std::vector<uint8_t> Stream(const std::vector<VariantBlock>& blocks, bool end_mark = true) {
  MsbBitWriter w;
  for (const auto& b : blocks) {
    w.put(kVariantBlockMark, 32);
    WriteVariantBlock(w, b);
  }
  if (end_mark) w.put(kVariantEndMark, 32);
  return w.bytes();
}

std::vector<uint8_t> Repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

std::vector<uint8_t> Text(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i)
    s += "line " + std::to_string(i * 7919 % 1000) + ": the quick brown fox jumps over the lazy dog\n";
  return Bytes(s);
}

// The hand-worked stream below up to its selectors: the block mark, origin 0, the one byte
// used, 2 tables and 1 selector.
MsbBitWriter OneByteHead() {
  MsbBitWriter w;
  w.put(kVariantBlockMark, 32);
  w.put(0, 24);
  w.put(0x0200, 16);
  w.put(0x4000, 16);
  w.put(2, 3);
  w.put(1, 15);
  return w;
}

// The hand-worked stream below, with other symbol bits: the three symbols have the codes
// 00, 01 and 10, so 11 matches no code.
std::vector<uint8_t> OneByteStream(uint32_t symbol_bits, int n, bool end_mark = true) {
  MsbBitWriter w = OneByteHead();
  w.put(0, 1);
  w.put(0b00010000, 8);
  w.put(0b00010000, 8);
  w.put(symbol_bits, n);
  if (end_mark) w.put(kVariantEndMark, 32);
  return w.bytes();
}

TEST(AlzBzip2, HandWorkedStreamOfOneByte) {
  // "a": origin 0; range 6 used, value 1 in it; 2 tables, 1 selector (0); both tables
  // start at length 2 and keep it for RUNA, RUNB and end of block; symbols RUNA (00),
  // end of block (10); end mark; one pad bit.
  const std::vector<uint8_t> data =
      FromHex("444C5A01 000000 0200 4000 4000 4202 0488 98B4 04");
  const Outcome o = Decode(data, 1);
  EXPECT_EQ(o.code, 0) << o.error;
  EXPECT_EQ(o.out, Bytes("a"));
  EXPECT_EQ(o.produced, 1u);
  EXPECT_EQ(OneByteStream(0b0010, 4), data);
}

TEST(AlzBzip2, JustTheEndMarkDecodesToNothing) {
  const Outcome o = Decode(FromHex("444C5A02"), 0);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.produced, 0u);
  EXPECT_TRUE(o.out.empty());
}

struct ToolCase {
  const char* label;
  std::vector<uint8_t> (*data)();
  const char* level;
  size_t chunk;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

class FromBzip2Tool : public ::testing::TestWithParam<ToolCase> {};

// The variant shares bzip2's block coding, so the blocks of the real tool, reframed, must
// decode to the tool's input.
TEST_P(FromBzip2Tool, DecodesToTheOriginal) {
  const ToolCase& c = GetParam();
  if (!testsupport::HaveTool("bzip2")) GTEST_SKIP() << "bzip2 not installed";
  TempDir dir;
  const std::vector<uint8_t> original = c.data();
  testsupport::WriteBytes(dir / "in", original);
  const auto r = testsupport::Run("bzip2 -k " + std::string(c.level) + " " + Quote((dir / "in").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<uint8_t> variant = VariantFromBzip2(testsupport::ReadBytes(dir / "in.bz2"));
  Feed feed;
  feed.chunk = c.chunk;
  const Outcome o = Decode(variant, original.size(), feed);
  ASSERT_EQ(o.code, 0) << o.error;
  EXPECT_EQ(o.produced, original.size());
  EXPECT_TRUE(o.out == original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromBzip2Tool,
    ::testing::Values(ToolCase{"text_whole", [] { return Text(3000); }, "-9", 0},
                      ToolCase{"text_three_blocks_bytewise", [] { return Text(6000); }, "-1", 1},
                      ToolCase{"noise_odd_chunks", [] { return PseudoRandom(250000, 4); }, "-1", 4093},
                      ToolCase{"long_runs", [] {
                                 std::vector<uint8_t> v;
                                 for (int i = 0; i < 200; ++i) {
                                   auto run = Repeat(static_cast<uint8_t>(i * 37), 100 + i * 13);
                                   v.insert(v.end(), run.begin(), run.end());
                                 }
                                 return v;
                               }, "-9", 0},
                      ToolCase{"all_byte_values", [] {
                                 std::vector<uint8_t> v;
                                 for (int r = 0; r < 40; ++r)
                                   for (int b = 0; b < 256; ++b) v.push_back(static_cast<uint8_t>(b ^ r));
                                 return v;
                               }, "-9", 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AlzBzip2, OwnWriterRoundTripsAcrossUnalignedMarks) {
  // Small blocks put the marks at every bit position; runs exercise the count bytes.
  std::vector<uint8_t> data = Text(40);
  auto run = Repeat('z', 1000);
  data.insert(data.end(), run.begin(), run.end());
  auto noise = PseudoRandom(3000, 9);
  data.insert(data.end(), noise.begin(), noise.end());
  const std::vector<uint8_t> stream = EncodeVariant(data, 997);
  for (size_t chunk : {size_t(0), size_t(1), size_t(5)}) {
    Feed feed;
    feed.chunk = chunk;
    const Outcome o = Decode(stream, data.size(), feed);
    ASSERT_EQ(o.code, 0) << o.error << " chunk " << chunk;
    EXPECT_TRUE(o.out == data) << "chunk " << chunk;
  }
}

TEST(AlzBzip2, DecoderIsReusedAfterAnError) {
  tq::AlzBzip2Decoder dec;
  const std::vector<uint8_t> good = EncodeVariant(Text(50));
  EXPECT_EQ(Decode(dec, FromHex("444C5A09"), 10).code, 1);
  const Outcome o = Decode(dec, good, Text(50).size());
  EXPECT_EQ(o.code, 0) << o.error;
  EXPECT_TRUE(o.out == Text(50));
}

// One block of n copies of 'a' (plus an optional different byte) as a single run.
VariantBlock RunBlock(size_t n, bool then_other) {
  VariantBlock b;
  b.block = Repeat('a', n);
  if (then_other) b.block.push_back('b');
  // Spelled out so that no transform of a 900,001-byte block has to be sorted.
  std::vector<uint16_t> syms;
  for (size_t z = n; z > 0;) {
    if (z & 1) {
      syms.push_back(0);
      z = (z - 1) / 2;
    } else {
      syms.push_back(1);
      z = (z - 2) / 2;
    }
  }
  if (then_other) syms.push_back(2);
  syms.push_back(static_cast<uint16_t>(then_other ? 3 : 2));
  b.symbols = syms;
  b.origin = 0;
  b.block.clear();
  b.used = then_other ? std::vector<uint8_t>{'a', 'b'} : std::vector<uint8_t>{'a'};
  return b;
}

struct ErrorCase {
  const char* label;
  std::function<std::vector<uint8_t>()> data;
  uint64_t expected;
  Feed feed;
  int code;
  const char* error;  // after the prefix; null: no message
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

std::vector<uint8_t> OneBlock(const VariantBlock& b, bool end = true) { return Stream({b}, end); }

VariantBlock TextBlock() {
  VariantBlock b;
  b.block = RunLengthStage(Text(3));
  return b;
}

// A one-block stream whose single run is spelled with n zero symbols.
std::vector<uint8_t> RunOfZeroSymbols(size_t n) {
  VariantBlock b = RunBlock(1, false);
  b.symbols = std::vector<uint16_t>(n, 0);
  b.symbols->push_back(2);
  return OneBlock(b);
}

// A one-block stream of TextBlock() as tweak leaves it.
std::function<std::vector<uint8_t>()> TextBlockWith(void (*tweak)(VariantBlock&)) {
  return [tweak] {
    VariantBlock b = TextBlock();
    tweak(b);
    return OneBlock(b);
  };
}

std::vector<ErrorCase> ErrorCases() {
  Feed fail;
  fail.fail_at_end = true;
  Feed refuse;
  refuse.refuse = [](size_t) { return true; };
  const uint64_t text3 = Text(3).size();
  return {
      {"bad_first_mark", [] { return FromHex("444C5A03 00000000"); }, 0, {}, 1, "bad block mark"},
      {"padding_before_next_mark",
       [] {
         MsbBitWriter w;
         w.put(kVariantBlockMark, 32);
         WriteVariantBlock(w, TextBlock());
         w.bit(0);
         w.put(kVariantEndMark, 32);
         return w.bytes();
       },
       text3, {}, 1, "bad block mark"},
      {"end_mark_missing", [] { return OneBlock(TextBlock(), false); }, text3, {}, 1, "end mark missing"},
      {"end_mark_missing_read_failed", [] { return OneBlock(TextBlock(), false); }, text3, fail, 2, "cannot read"},
      {"truncated_in_block", [] { auto v = OneBlock(TextBlock()); v.resize(20); return v; }, text3, {}, 1, "truncated"},
      {"truncated_in_block_read_failed", [] { auto v = OneBlock(TextBlock()); v.resize(20); return v; }, text3, fail, 2,
       "cannot read"},
      {"block_of_900000_accepted", [] { return OneBlock(RunBlock(900000, false)); }, 101 * 180000, {}, 0, nullptr},
      {"run_to_900001_refused", [] { return OneBlock(RunBlock(900001, false)); }, UINT64_MAX, {}, 1, "block too big"},
      {"byte_after_900000_refused", [] { return OneBlock(RunBlock(900000, true)); }, UINT64_MAX, {}, 1,
       "block too big"},
      {"run_of_22_symbols", [] { return RunOfZeroSymbols(22); }, UINT64_MAX, {}, 1, "run too long"},
      {"run_of_21_symbols_too_big", [] { return RunOfZeroSymbols(21); }, UINT64_MAX, {}, 1, "block too big"},
      {"output_exactly_expected", [] { return OneBlock(TextBlock()); }, text3, {}, 0, nullptr},
      {"output_one_byte_over", [] { return OneBlock(TextBlock()); }, text3 - 1, {}, 1, "more data than expected"},
      {"out_refuses", [] { return OneBlock(TextBlock()); }, text3, refuse, -1, nullptr},
      {"no_symbols",
       TextBlockWith([](VariantBlock& b) { b.used = std::vector<uint8_t>{}; }), text3, {}, 1, "no symbols"},
      {"one_table", TextBlockWith([](VariantBlock& b) { b.groups = 1; }), text3, {}, 1, "bad tables"},
      {"seven_tables", TextBlockWith([](VariantBlock& b) { b.groups = 7; }), text3, {}, 1, "bad tables"},
      {"no_selectors", TextBlockWith([](VariantBlock& b) { b.selector_count = 0; }), text3, {}, 1, "bad tables"},
      {"selector_reaches_table_count",
       [] {
         MsbBitWriter w = OneByteHead();
         w.put(0b110, 3);  // unary 2 with two tables
         return w.bytes();
       },
       1, {}, 1, "bad selector"},
      {"code_length_zero",
       TextBlockWith([](VariantBlock& b) { b.first_length = 0; }), text3, {}, 1, "bad code length"},
      {"code_length_21", TextBlockWith([](VariantBlock& b) { b.first_length = 21; }), text3, {}, 1, "bad code length"},
      {"more_symbols_than_selectors",
       [] {
         VariantBlock b;
         b.block = RunLengthStage(PseudoRandom(200, 2));
         b.selector_count = 1;
         return OneBlock(b);
       },
       UINT64_MAX, {}, 1, "too many symbols"},
      {"selectors_beyond_18002_dropped",
       TextBlockWith([](VariantBlock& b) { b.extra_selectors = 18010; }), text3, {}, 0, nullptr},
      {"origin_at_block_size",
       TextBlockWith([](VariantBlock& b) { b.origin = static_cast<uint32_t>(b.block.size()); }), UINT64_MAX, {}, 1,
       "bad origin pointer"},
      {"code_no_table_has", [] { return OneByteStream(0b11, 2); }, 1, {}, 1, "bad code"},
      {"code_cut_by_the_end", [] { return OneByteStream(0b00, 2, false); }, 1, {}, 1, "truncated"},
  };
}

class VariantErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(VariantErrors, Answer) {
  const ErrorCase& c = GetParam();
  Feed feed = c.feed;
  feed.keep = false;
  const Outcome o = Decode(c.data(), c.expected, feed);
  EXPECT_EQ(o.code, c.code) << o.error;
  if (c.error) {
    EXPECT_EQ(o.error, std::string("bzip2 (ALZ): ") + c.error);
  } else {
    EXPECT_EQ(o.error, "");
  }
  if (c.code == 0) {
    EXPECT_EQ(o.produced, c.expected);
  }
  // A refused chunk was handed over, so it counts.
  if (c.code != -1) {
    EXPECT_EQ(o.produced, o.out_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VariantErrors, ::testing::ValuesIn(ErrorCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(AlzBzip2, LargeBlockIsHandedOutInMebibyteChunks) {
  // 900,000 transform bytes of 'a' make 18,180,000 output bytes: full 1 MiB chunks, then
  // the remainder.
  std::vector<size_t> sizes;
  tq::AlzBzip2Decoder dec;
  const std::vector<uint8_t> data = OneBlock(RunBlock(900000, false));
  uint64_t produced = 0;
  std::string error;
  const int r = dec.run(
      data.data(), data.size(), [](const uint8_t*&, size_t& n) { n = 0; return true; }, UINT64_MAX,
      [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
          if (p[i] != 'a') return false;
        sizes.push_back(n);
        return true;
      },
      produced, error);
  ASSERT_EQ(r, 0) << error;
  ASSERT_EQ(sizes.size(), 18u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1048576u);
  EXPECT_EQ(sizes.back(), 18180000u - 17 * 1048576u);
}

TEST(AlzBzip2, HostileStreamsEndWithAnAnswer) {
  // Flipped bits in a valid stream: every outcome is a result code, never a crash or hang.
  const std::vector<uint8_t> good = EncodeVariant(Text(30), 600);
  tq::AlzBzip2Decoder dec;
  for (size_t bit = 0; bit < good.size() * 8; bit += 3) {
    std::vector<uint8_t> bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    Feed feed;
    feed.keep = false;
    const Outcome o = Decode(dec, bad, Text(30).size(), feed);
    EXPECT_TRUE(o.code == 0 || o.code == 1) << "bit " << bit;
    EXPECT_LE(o.produced, Text(30).size());
  }
}

}  // namespace
