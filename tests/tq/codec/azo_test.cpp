// The AZO decoder: hand-worked streams, streams from the test-side writer, the driver's
// answers, the x86 filter and allocation failures.
#include "tq/codec/azo.h"

#include <gtest/gtest.h>

#include <string>

#include "azo_testutil.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;

namespace {

// Holds the last code the decoder answered and the bytes it delivered. The codes seen here are 1
// when the end marker was reached, 0 when more input or output space is needed, and negative
// values for errors.
struct Outcome {
  int result = 0;
  std::vector<uint8_t> out;
};

// One call with all input and `room` bytes of output space.
Outcome OneCall(const std::vector<uint8_t>& stream, uint32_t room) {
  // len goes in as the space available and comes back as the number of bytes written, so the
  // second resize cuts the buffer to the real output. A refused stream must therefore leave len at
  // 0 to compare equal to an empty expectation.
  Outcome o;
  o.out.resize(room);
  uint32_t len = room;
  o.result = AZO_BufferDecompress(reinterpret_cast<char*>(o.out.data()), &len,
                                  reinterpret_cast<const char*>(stream.data()), static_cast<uint32_t>(stream.size()));
  o.out.resize(len);
  return o;
}

// Input and output in pieces of the given sizes, until the driver stops moving.
Outcome Pieces(const std::vector<uint8_t>& stream, uint32_t in_piece, uint32_t out_piece) {
  // The handle carries the decoder's state from one call to the next, while the stream structure
  // is rebuilt each time. Both piece sizes must be above zero, or the loop could make no progress.
  Outcome o;
  void* h = nullptr;
  EXPECT_EQ(AZO_DecompressInit(&h), 0);
  size_t pos = 0;
  std::vector<uint8_t> buf(out_piece);
  for (;;) {
    AZO_Stream s;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(in_piece, stream.size() - pos));
    s.in = stream.data() + pos;
    s.in_avail = n;
    s.out = buf.data();
    s.out_avail = out_piece;
    o.result = AZO_Decompress(h, &s);
    // The decoder lowers in_avail by what it took, and unread bytes are offered again in the next
    // round because pos moves only by that amount.
    pos += n - s.in_avail;
    const uint32_t made = out_piece - s.out_avail;
    o.out.insert(o.out.end(), buf.begin(), buf.begin() + made);
    if (o.result != 0) break;
    // A truncated stream keeps answering 0, so that code alone cannot end the loop. It ends once a
    // call neither takes nor makes a byte and no input is left. Output still held inside the
    // decoder is drained first, because such a call has made above zero.
    if (made == 0 && n - s.in_avail == 0 && pos == stream.size()) break;
  }
  AZO_DecompressEnd(h);
  return o;
}

// The check word is filled in as the XOR of the two sizes, so Header(5, 5) ends in 00000000 and
// Header(12, 4) in 00000008. Cases that need a wrong check word spell the header out in hex
// instead.
std::vector<uint8_t> Header(uint32_t u, uint32_t p) {
  std::vector<uint8_t> v;
  AzoPutHeader(v, u, p);
  return v;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// The end marker is a block header whose three words are all zero; zero sizes also XOR to a zero
// check word.
const std::vector<uint8_t> kEnd(12, 0);

TEST(Azo, Version) { EXPECT_EQ(AZO_Version(), 256); }

struct DriverCase {
  const char* label;
  // Starts with the two stream header bytes, the version 0x31 and the filter flag, before any
  // block header.
  std::vector<uint8_t> stream;
  uint32_t room;
  int result;
  std::vector<uint8_t> out;
};
// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of dumping the stream's bytes.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.label; }

std::vector<DriverCase> DriverCases() {
  const auto hello = Bytes("hello");
  // Expected errors are -5 for the version byte, -6 for a block header and -4 for a block body. In
  // unpacked_below_packed the check word is right, since 4 ^ 5 = 1, so the refusal comes from the
  // sizes alone. Equal sizes mean a stored block. A compressed one must save at least 8 bytes: 12
  // and 4 pass, while 10 and 5 are refused.
  return {
      {"end_marker_only", FromHex("3100 000000000000000000000000"), 16, 1, {}},
      {"wrong_version", FromHex("3200 000000000000000000000000"), 16, -5, {}},
      {"check_word_wrong", Cat({FromHex("3100 00000005 00000005 00000001"), hello, kEnd}), 16, -6, {}},
      {"unpacked_below_packed", Cat({FromHex("3100 00000004 00000005 00000001"), hello, kEnd}), 16, -6, {}},
      {"stored_block", Cat({FromHex("3100"), Header(5, 5), hello, kEnd}), 16, 1, hello},
      {"stored_blocks_in_a_row", Cat({FromHex("3100"), Header(5, 5), hello, Header(2, 2), Bytes("!!"), kEnd}), 16, 1,
       Bytes("hello!!")},
      {"packed_just_below_unpacked", Cat({FromHex("3100"), Header(10, 5), hello, kEnd}), 16, -4, {}},
      // An all-zero payload keeps the code value at the interval's bottom: every decision
      // is 0, so every item is a literal and every literal bit 0. Four payload bytes are
      // the 32 bits the decoder loads first; later bits read past the end are not counted.
      {"zero_payload_is_zero_bytes", Cat({FromHex("3100"), Header(12, 4), FromHex("00000000"), kEnd}), 16, 1,
       std::vector<uint8_t>(12, 0)},
      {"end_by_zero_packed_size", Cat({FromHex("3100"), Header(5, 0), Bytes("junk")}), 16, 1, {}},
      {"bytes_after_the_end_never_read", Cat({FromHex("3100"), kEnd, FromHex("FFFFFFFF")}), 16, 1, {}},
      {"starved_of_input_in_header", FromHex("3100 000000"), 16, 0, {}},
      {"starved_of_input_in_payload", Cat({FromHex("3100"), Header(5, 5), Bytes("hel")}), 16, 0, {}},
      {"no_end_marker", Cat({FromHex("3100"), Header(5, 5), hello}), 16, 0, hello},
      {"starved_of_output", Cat({FromHex("3100"), Header(5, 5), hello, kEnd}), 4, 0, Bytes("hell")},
  };
}

class Driver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(Driver, Answers) {
  const DriverCase& c = GetParam();
  const Outcome o = OneCall(c.stream, c.room);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.out, c.out);
  // The same answer when everything trickles in a byte at a time.
  const Outcome p = Pieces(c.stream, 1, 1);
  // Pieces hands out fresh output space in each round, so it never runs out as OneCall does. With
  // room 4, "hello" stops at "hell" in one call but completes bytewise. Cases without a spare byte
  // of room are therefore left out of the comparison.
  if (c.room >= c.out.size() + 1) {
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.out, c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Driver, ::testing::ValuesIn(DriverCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The counter wraps after 97 entries, so longer texts repeat themselves at a distance as well as
// within each entry. The last entry is cut to give exactly n bytes.
std::vector<uint8_t> TextOf(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "entry " + std::to_string(i % 97) + " of the archive listing; ";
  s.resize(n);
  return Bytes(s);
}

struct RoundCase {
  const char* label;
  std::vector<uint8_t> data;
  uint32_t block;
  bool x86;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.label; }

std::vector<uint8_t> FarRepeats() {
  // A random stretch repeated far away: distances with many extra bits.
  std::vector<uint8_t> v = PseudoRandom(70000, 5);
  // The first copy starts at offset 270000, a distance that takes 16 extra bits from the stretch
  // at offset 0. The second copy can use distance 5000. The case's block size of 1 << 20 keeps all
  // 280000 bytes in one block, which matters because matches do not cross blocks.
  auto again = std::vector<uint8_t>(v.begin(), v.begin() + 5000);
  auto gap = PseudoRandom(200000, 6);
  v.insert(v.end(), gap.begin(), gap.end());
  v.insert(v.end(), again.begin(), again.end());
  v.insert(v.end(), again.begin(), again.end());
  return v;
}

std::vector<uint8_t> Calls() {
  // Code with E8/E9 operands, as the x86 filter expects.
  std::vector<uint8_t> v;
  for (uint32_t i = 0; i < 20000; ++i) {
    v.push_back(i % 3 ? 0xE8 : 0xE9);
    // Operands run from 0x1000 to 0x1FC0 in steps of 64, so just 64 different values occur and
    // their top byte is 0, which the filter needs before it converts an operand. They are stored
    // least significant byte first.
    const uint32_t target = 0x1000 + (i * 64) % 4096;
    for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(target >> (8 * k)));
    v.push_back(0x90);
  }
  return v;
}

std::vector<RoundCase> RoundCases() {
  std::vector<uint8_t> runs;
  // Runs grow from 3000 to 32000 bytes, just under the longest codable match of 32793, so one
  // match at distance 1 can cover the rest of a run.
  for (int i = 0; i < 30; ++i) runs.insert(runs.end(), 3000 + i * 1000, static_cast<uint8_t>(i));
  std::vector<uint8_t> bytes;
  for (int r = 0; r < 64; ++r)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<uint8_t>(b * 7 + r));
  // The ramps step by 7, which is odd, so each row of 256 holds every byte value once. The
  // 4096-byte blocks split 50000 bytes into 13 blocks, the last one short.
  return {
      {"text", TextOf(100000), 1u << 20, false},
      {"text_small_blocks", TextOf(50000), 4096, false},
      {"long_runs", runs, 1u << 20, false},
      {"byte_ramps", bytes, 1u << 20, false},
      {"far_repeats", FarRepeats(), 1u << 20, false},
      {"x86_calls", Calls(), 1u << 20, true},
  };
}

class RoundTrip : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundTrip, OneCallAndBytewiseAgree) {
  const RoundCase& c = GetParam();
  const std::vector<uint8_t> stream = AzoCompress(c.data, c.block, c.x86);
  // A stream made of stored blocks would be longer than the data because of its headers. This
  // makes sure that compressed blocks are really being decoded.
  ASSERT_LT(stream.size(), c.data.size());
  const Outcome one = OneCall(stream, static_cast<uint32_t>(c.data.size()));
  EXPECT_EQ(one.result, 1);
  // The vectors are compared inside EXPECT_TRUE so that a failure does not print a hundred
  // thousand bytes.
  EXPECT_TRUE(one.out == c.data);
  // These piece sizes do not divide the block sizes, so input and output pieces end in the middle
  // of headers, payloads and matches.
  const Outcome odd = Pieces(stream, 777, 1001);
  EXPECT_EQ(odd.result, 1);
  EXPECT_TRUE(odd.out == c.data);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, ::testing::ValuesIn(RoundCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Azo, OneByteAtATimeEqualsOneCall) {
  const std::vector<uint8_t> data = TextOf(6000);
  const std::vector<uint8_t> stream =
      AzoStreamOf({{data}, {Bytes("stored part"), true}, {TextOf(3000)}}, false);
  // The blocks hold 6000, 11 and 3000 bytes, 9011 in all, so room for 10000 lets the decoder reach
  // the end marker. The stored block in the middle makes it switch modes twice within one stream.
  const Outcome one = OneCall(stream, 10000);
  const Outcome bytewise = Pieces(stream, 1, 1);
  EXPECT_EQ(one.result, 1);
  EXPECT_EQ(bytewise.result, one.result);
  EXPECT_TRUE(bytewise.out == one.out);
  EXPECT_EQ(one.out.size(), 6000u + 11u + 3000u);
}

TEST(Azo, DestinationOneByteShortAnswersZero) {
  const std::vector<uint8_t> data = TextOf(5000);
  const std::vector<uint8_t> stream = AzoCompress(data);
  const Outcome o = OneCall(stream, 4999);
  // A full destination is not an error: the answer is 0, as for missing input, and the bytes that
  // fit have been delivered.
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.out == std::vector<uint8_t>(data.begin(), data.begin() + 4999));
}

// A compressed block from explicit ops, framed as a one-block stream.
std::vector<uint8_t> OpsStream(const std::vector<AzoOp>& ops, uint32_t size, int extra_payload = 0) {
  std::vector<uint8_t> payload = AzoEncodeBlock(ops, size);
  // The extra zeros are counted in the packed size, so the header stays consistent and only the
  // block body can be the reason for a refusal.
  payload.insert(payload.end(), extra_payload, 0);
  return Cat({FromHex("3100"), Header(size, static_cast<uint32_t>(payload.size())), payload, kEnd});
}

// The fields are given by position: kind, literal byte, distance, length, dictionary index. Those
// not given keep the defaults of AzoOp.
AzoOp Lit(uint8_t b) { return {AzoOp::Literal, b}; }
AzoOp Match(uint32_t d, uint32_t l) { return {AzoOp::Match, 0, d, l}; }
AzoOp Dict(uint32_t i) { return {AzoOp::Dictionary, 0, 0, 0, i}; }

struct OpsCase {
  const char* label;
  std::vector<AzoOp> ops;
  uint32_t size;
  int result;
  std::string out;  // when result is 1
};
void PrintTo(const OpsCase& c, std::ostream* os) { *os << c.label; }

// Gives n copies of s, not two.
std::string Twice(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<OpsCase> OpsCases() {
  // Eight literals come first, so the op under test starts at position 8.
  std::vector<AzoOp> abc = {Lit('a'), Lit('b'), Lit('c'), Lit('d'), Lit('e'), Lit('f'), Lit('g'), Lit('h')};
  auto with = [&](std::initializer_list<AzoOp> more) {
    std::vector<AzoOp> v = abc;
    v.insert(v.end(), more);
    return v;
  };
  // Start entry i copies i + 2 bytes from position 0. Dict(3) therefore gives "abcde" and a total
  // of 8 + 5 + 100 = 113, while Dict(127) ends at 8 + 129 = 137, one past 136. Match(9, 100)
  // reaches one byte before the block, and Match(1, 101) ends at 109 in a block of 108.
  return {
      {"overlapping_match_repeats", with({Match(2, 100)}), 108, 1, "abcdefgh" + Twice("gh", 50)},
      {"start_entry_copies_from_byte_0", with({Dict(3), Match(1, 100)}), 113, 1, "abcdefghabcde" + std::string(100, 'e')},
      {"distance_beyond_position", with({Match(9, 100)}), 108, -4, ""},
      {"length_past_block_end", with({Match(1, 101)}), 108, -4, ""},
      {"start_entry_past_block_end", with({Dict(127)}), 136, -4, ""},
      {"block_one_byte_short_of_ops", with({Match(1, 100)}), 107, -4, ""},
  };
}

class Matches : public ::testing::TestWithParam<OpsCase> {};

TEST_P(Matches, Bounds) {
  const OpsCase& c = GetParam();
  // The 16 spare bytes rule out a full destination, which would answer 0 and hide the -4 of a bad
  // op.
  const Outcome o = OneCall(OpsStream(c.ops, c.size), c.size + 16);
  EXPECT_EQ(o.result, c.result);
  if (c.result == 1) { EXPECT_EQ(std::string(o.out.begin(), o.out.end()), c.out); }
}

INSTANTIATE_TEST_SUITE_P(Cases, Matches, ::testing::ValuesIn(OpsCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Azo, ConsumedBitsMustMatchPackedSize) {
  const std::vector<AzoOp> ops = {Lit('x'), Lit('y'), Match(2, 200)};
  // The ops fill 2 + 200 = 202 bytes. With added payload bytes the same output would decode, yet
  // the block is refused because the bits consumed no longer account for the packed size.
  EXPECT_EQ(OneCall(OpsStream(ops, 202), 300).result, 1);
  EXPECT_EQ(OneCall(OpsStream(ops, 202, 1), 300).result, -4);
  EXPECT_EQ(OneCall(OpsStream(ops, 202, 5), 300).result, -4);
}

struct FilterCase {
  const char* label;
  const char* in;
  const char* out;  // decode direction
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class X86Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(X86Filter, Decode) {
  const FilterCase& c = GetParam();
  std::vector<uint8_t> buf = FromHex(c.in);
  // The last argument chooses the direction: false decodes, true encodes. Decoding subtracts the
  // opcode's position from the operand that follows it.
  AZO::x86Filter(buf.data(), static_cast<uint32_t>(buf.size()), false);
  EXPECT_EQ(ToHex(buf.data(), buf.size()), ToHex(FromHex(c.out).data(), FromHex(c.out).size()));
  // Encoding gives the input back.
  AZO::x86Filter(buf.data(), static_cast<uint32_t>(buf.size()), true);
  EXPECT_EQ(ToHex(buf.data(), buf.size()), ToHex(FromHex(c.in).data(), FromHex(c.in).size()));
}

// At position 3 the operand 0x10 becomes 0x0D; at position 5, 2 becomes -3, stored as FDFFFFFF.
// Operands with top byte 00 or FF are converted, so a negative result can be turned back. In
// top_byte_neither_skips_four the first operand has top byte 12 and is skipped whole, so the E8
// inside it is not taken as an opcode. In back_to_back_calls the second operand becomes 0x100 - 5
// = 0xFB.
INSTANTIATE_TEST_SUITE_P(
    Cases, X86Filter,
    ::testing::Values(
        FilterCase{"shorter_than_five", "E8100000", "E8100000"},
        FilterCase{"at_position_0", "E810000000", "E810000000"},
        FilterCase{"at_position_3", "909090E81000000090", "909090E80D00000090"},
        FilterCase{"result_below_zero", "9090909090E80200000090", "9090909090E8FDFFFFFF90"},
        FilterCase{"jump_with_ff_top", "90E9100000FF90", "90E90F0000FF90"},
        FilterCase{"top_byte_neither_skips_four", "E8E8050012000000909090", "E8E8050012000000909090"},
        FilterCase{"opcode_in_last_four_bytes", "90E8010000", "90E8010000"},
        FilterCase{"back_to_back_calls", "E800010000E800010000", "E800010000E8FB000000"}),
    [](const auto& info) { return std::string(info.param.label); });

// Allocation hooks that fail from the n-th call on and count what is outstanding.
struct Hooks {
  // The default lies far above any real number of calls, so nothing fails and the hooks only
  // count.
  int fail_from = 1 << 30;
  int calls = 0;
  int outstanding = 0;
};

void* HookAlloc(void* opaque, uint32_t size) {
  auto* h = static_cast<Hooks*>(opaque);
  // Failed requests are counted as calls but not as outstanding, so once fail_from is reached,
  // later requests fail too.
  if (++h->calls >= h->fail_from) return nullptr;
  ++h->outstanding;
  return ::operator new(size);
}

void HookFree(void* opaque, void* block) {
  --static_cast<Hooks*>(opaque)->outstanding;
  ::operator delete(block);
}

struct HookScope {
  // The hooks are not tied to a handle, so the destructor must take them out again before the
  // Hooks object they point to goes away.
  explicit HookScope(Hooks* h) { AZO_Allocator(HookAlloc, HookFree, h); }
  ~HookScope() { AZO_Allocator(nullptr, nullptr, nullptr); }
};

TEST(Azo, FailingAllocator) {
  // A compressed block fed in pieces needs the state, the model and both buffers.
  const std::vector<uint8_t> stream = AzoCompress(TextOf(20000));
  Hooks all;
  {
    HookScope scope(&all);
    const Outcome o = Pieces(stream, 100, 100);
    EXPECT_EQ(o.result, 1);
  }
  EXPECT_EQ(all.outstanding, 0);
  // The clean run tells how many allocations there are to fail. The count depends on the stream
  // and the piece sizes, so the loop below uses the same stream and pieces of 100.
  const int needed = all.calls;
  ASSERT_GE(needed, 4);

  Hooks first;
  first.fail_from = 1;
  {
    HookScope scope(&first);
    // The handle starts with a non-null value to prove that a failed init overwrites it with null.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(AZO_DecompressInit(&h), -2);
    EXPECT_EQ(h, nullptr);
  }

  // Starts at 2 because a failure of the first allocation already stops AZO_DecompressInit, as
  // checked above.
  for (int n = 2; n <= needed; ++n) {
    Hooks hooks;
    hooks.fail_from = n;
    {
      HookScope scope(&hooks);
      void* h = nullptr;
      ASSERT_EQ(AZO_DecompressInit(&h), 0);
      int result = 0;
      size_t pos = 0;
      std::vector<uint8_t> buf(100);
      while (result == 0 && pos < stream.size()) {
        AZO_Stream s;
        s.in = stream.data() + pos;
        s.in_avail = static_cast<uint32_t>(std::min<size_t>(100, stream.size() - pos));
        s.out = buf.data();
        s.out_avail = 100;
        const uint32_t before = s.in_avail;
        result = AZO_Decompress(h, &s);
        pos += before - s.in_avail;
      }
      EXPECT_EQ(result, -2) << "failing from allocation " << n;
      AZO_Stream s;
      // Even the full stream offered again from its first byte gets -2, so the error stays with
      // the handle. Ending the handle still succeeds and must release whatever was obtained before
      // the failure.
      s.in = stream.data();
      s.in_avail = static_cast<uint32_t>(stream.size());
      s.out = buf.data();
      s.out_avail = 100;
      EXPECT_EQ(AZO_Decompress(h, &s), -2) << "stays failed";
      EXPECT_EQ(AZO_DecompressEnd(h), 0);
    }
    EXPECT_EQ(hooks.outstanding, 0) << "failing from allocation " << n;
  }
}

TEST(Azo, NullArguments) {
  AZO_Stream s;
  // Each call has a single null argument and usable values for the rest, so -1 can only come from
  // that one.
  EXPECT_EQ(AZO_DecompressInit(nullptr), -1);
  EXPECT_EQ(AZO_Decompress(nullptr, &s), -1);
  void* h = nullptr;
  ASSERT_EQ(AZO_DecompressInit(&h), 0);
  EXPECT_EQ(AZO_Decompress(h, nullptr), -1);
  EXPECT_EQ(AZO_DecompressEnd(h), 0);
  EXPECT_EQ(AZO_DecompressEnd(nullptr), -1);
  uint32_t len = 4;
  char dst[4];
  EXPECT_EQ(AZO_BufferDecompress(nullptr, &len, "1", 1), -1);
  EXPECT_EQ(AZO_BufferDecompress(dst, nullptr, "1", 1), -1);
  EXPECT_EQ(AZO_BufferDecompress(dst, &len, nullptr, 1), -1);
}

TEST(Azo, CodeTables) {
  // The first extra-bit codes, and the largest distance and length.
  const uint32_t dist[] = {1, 2, 20, 21, 23, 25, 27, 29, 33, 37, 41, 45, 53};
  const uint32_t dist_code[] = {0, 1, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  for (size_t i = 0; i < std::size(dist); ++i) EXPECT_EQ(AZO::MATCH_DIST_CODE_TABLE[dist_code[i]], dist[i]);
  // From code 20 on, four codes share each extra-bit width, and the codes of width k start at 13 +
  // 4 * 2^k: 21 for k = 1, 29 for k = 2. Code 127 is the fourth of width 27, which gives 13 + 7 *
  // 2^27.
  EXPECT_EQ(AZO::MATCH_DIST_CODE_TABLE[127], 7u * (1u << 27) + 13);
  EXPECT_EQ(AZO::MATCH_DIST_EXTRABIT_TABLE[127], 27u);
  const uint32_t len[] = {2, 41, 42, 44, 56, 58, 62};
  const uint32_t len_code[] = {0, 39, 40, 41, 47, 48, 49};
  for (size_t i = 0; i < std::size(len); ++i) EXPECT_EQ(AZO::MATCH_LENGTH_CODE_TABLE[len_code[i]], len[i]);
  // From code 40 on, eight codes share each width. With 11 extra bits the largest length is 30746
  // + 2047 = 32793.
  EXPECT_EQ(AZO::MATCH_LENGTH_CODE_TABLE[127], 30746u);
  EXPECT_EQ(AZO::MATCH_LENGTH_EXTRABIT_TABLE[127], 11u);
}

TEST(Azo, DamagedPayloadsEndWithAnAnswer) {
  // Every single-bit flip of a small stream: a result, within the output space.
  const std::vector<uint8_t> data = TextOf(3000);
  const std::vector<uint8_t> stream = AzoCompress(data);
  // Begins after the two stream header bytes, so -5 cannot occur. The step of 5 has no common
  // factor with 8, so the flips reach every bit position within a byte.
  for (size_t bit = 16; bit < stream.size() * 8; bit += 5) {
    std::vector<uint8_t> bad = stream;
    bad[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    const Outcome o = OneCall(bad, 4000);
    // A flip may still decode to the end with wrong bytes, so the output is not compared.
    EXPECT_TRUE(o.result == 1 || o.result == 0 || o.result == -4 || o.result == -6) << "bit " << bit;
  }
}

}  // namespace
