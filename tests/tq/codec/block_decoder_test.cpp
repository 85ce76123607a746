// The block decoding layer over real Deflate (zlib), bzip2 and LZMA (xz, 7-Zip) data and the
// test-side ALZ bzip2 and AZO writers: decoder choice, finishing rules, the memory budget
// and the password probe.
#include "tq/codec/block_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "alz_bzip2_testutil.h"
#include "azo_testutil.h"
#include "tests/support/TestSupport.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/core/checksum.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;
using testsupport::Quote;
using testsupport::TempDir;
using tq::Codec;

namespace {

// Kept as a 64-bit value so that sizes built from it, such as 400 * kMiB or bit counts, are worked
// out in 64 bits.
constexpr uint64_t kMiB = 1048576;

// Window bits of -15 make zlib write bare Deflate data, with no zlib header or checksum, as ZIP
// entries carry it. The buffer is sized with deflateBound after the stream is set up, so one
// Z_FINISH call has room to reach the end of the stream.
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& in, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Pipes the input through a shell command by way of two files. Only the paths are quoted; the
// command goes to the shell as written, so its options can be several words. A non-zero exit marks
// the test as failed but does not stop it.
std::vector<uint8_t> Tool(const std::string& command, const std::vector<uint8_t>& input) {
  TempDir dir;
  testsupport::WriteBytes(dir / "in", input);
  const auto r = testsupport::Run(command + " < " + Quote((dir / "in").string()) + " > " +
                                  Quote((dir / "out").string()));
  EXPECT_EQ(r.exitCode, 0) << command << ": " << r.output;
  return testsupport::ReadBytes(dir / "out");
}

std::vector<uint8_t> Bzip2(const std::vector<uint8_t>& in) { return Tool("bzip2 -c -9", in); }

// xz's .lzma header (properties, dictionary size, 64-bit size) in the readers' 9-byte form:
// four bytes the layer does not interpret, then the five property bytes.
std::vector<uint8_t> Lzma(const std::vector<uint8_t>& in, const std::string& options = "preset=6") {
  // The .lzma header is 13 bytes: 1 for the properties, 4 for the dictionary size and 8 for the
  // unpacked size. The first 5 are kept, and the size is skipped because the layer gets it as an
  // argument.
  const std::vector<uint8_t> alone = Tool("xz --format=lzma --lzma1=" + options + " -c", in);
  std::vector<uint8_t> v = {0x09, 0x14, 0x05, 0x00};
  v.insert(v.end(), alone.begin(), alone.begin() + 5);
  v.insert(v.end(), alone.begin() + 13, alone.end());
  return v;
}

// Words in an order that never repeats, so that sorting the rotations of a block stays cheap.
std::vector<uint8_t> Text(size_t n) {
  static const char* const kWords[] = {"block", "of", "the", "volume", "set", "entry", "archive", "name",
                                       "size", "packed", "data", "folder", "time", "crc"};
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    // A fixed seed and wrapping 32-bit arithmetic give the same bytes on each call. The text is
    // cut only at the end, so Text(1000) is also the start of Text(3000).
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 14];
    s += (x >> 8) % 5 ? ' ' : '\n';
    if ((x >> 4) % 7 == 0) s += std::to_string(x % 1000);
  }
  // The loop stops after whole words, so the text may run past n and is cut back to exactly n
  // bytes.
  s.resize(n);
  return Bytes(s);
}

// What one decode gave: the layer's own result, the bytes the sink accepted and kept, and the
// number of read calls, failed ones included.
struct Outcome {
  tq::DecodeResult r;
  std::vector<uint8_t> out;
  int reads = 0;
};

// Faults and hooks for the in-memory source and sink. The defaults inject nothing: no read reaches
// past UINT64_MAX and no write has index -1.
struct Io {
  uint64_t fail_after = UINT64_MAX;  // a read reaching beyond this many bytes fails
  int refuse_write = -1;             // the write with this index answers false
  bool keep = true;
  // Called for accepted writes only, while the decoder is still running, so a test can look at the
  // budget in mid-decode.
  std::function<void(size_t)> on_write;
};

// Runs a caller's Decompressor over bytes in memory. Taking the object from outside lets a test
// reuse it between entries, set its cancel flag or look at its dictionary afterwards.
Outcome Decode(tq::Decompressor& d, Codec codec, const std::vector<uint8_t>& packed_bytes, uint64_t packed,
               uint64_t unpacked, const Io& io = {}) {
  Outcome o;
  uint64_t pos = 0;
  int writes = 0;
  o.r = d.run(
      codec, packed, unpacked,
      [&](uint8_t* buf, size_t n) {
        ++o.reads;
        // A read is all or nothing: one that would pass the limit or the end of the data copies
        // nothing and leaves the position alone. A read ending exactly at fail_after still
        // succeeds.
        if (pos + n > io.fail_after || pos + n > packed_bytes.size()) return false;
        std::memcpy(buf, packed_bytes.data() + pos, n);
        pos += n;
        return true;
      },
      [&](const uint8_t* p, size_t n) {
        // The counter moves on for a refused write too, so just the one write with the chosen
        // index is refused.
        if (writes++ == io.refuse_write) return false;
        if (io.on_write) io.on_write(n);
        // With keep off the output is dropped, so a 100 MiB entry need not be held a second time;
        // such tests rely on the CRC and the produced count.
        if (io.keep) o.out.insert(o.out.end(), p, p + n);
        return true;
      });
  return o;
}

// Decodes with a fresh Decompressor, so nothing carries over from an earlier entry, and states the
// packed size as the full length of the data.
Outcome Decode(Codec codec, const std::vector<uint8_t>& data, uint64_t unpacked, const Io& io = {}) {
  tq::Decompressor d;
  return Decode(d, codec, data, data.size(), unpacked, io);
}

// CRC-32 of the first n bytes, for comparing output that stopped early. n must not exceed the
// vector's size.
uint32_t Crc(const std::vector<uint8_t>& v, size_t n) { return tq::crc32_update(0, v.data(), n); }

struct Coded {
  Codec codec;
  std::vector<uint8_t> packed;
};

// Packs the bytes in the form the codec expects. Codecs without a case here, Store among them, get
// the plain bytes unchanged.
Coded CodingFor(Codec codec, const std::vector<uint8_t>& plain) {
  switch (codec) {
    case Codec::Deflate: return {codec, RawDeflate(plain)};
    case Codec::Bzip2: return {codec, Bzip2(plain)};
    case Codec::AlzBzip2: return {codec, EncodeVariant(plain)};
    case Codec::Lzma: return {codec, Lzma(plain)};
    case Codec::Azo: return {codec, AzoCompress(plain)};
    default: return {codec, plain};
  }
}

// The same plain bytes under every codec.
std::vector<std::pair<const char*, Coded>> Codings(const std::vector<uint8_t>& plain) {
  return {{"store", {Codec::Store, plain}},
          {"deflate", {Codec::Deflate, RawDeflate(plain)}},
          {"bzip2", {Codec::Bzip2, Bzip2(plain)}},
          {"alz_bzip2", {Codec::AlzBzip2, EncodeVariant(plain)}},
          {"lzma", {Codec::Lzma, Lzma(plain)}},
          {"azo", {Codec::Azo, AzoCompress(plain)}}};
}

TEST(BlockDecoder, EveryCodecDecodesItsData) {
  const std::vector<uint8_t> plain = Text(300000);
  for (const auto& [name, c] : Codings(plain)) {
    const Outcome o = Decode(c.codec, c.packed, plain.size());
    EXPECT_EQ(o.r.code, 0) << name << ": " << o.r.message;
    EXPECT_TRUE(o.out == plain) << name;
    EXPECT_EQ(o.r.produced, plain.size()) << name;
    // The layer computes this CRC itself as it decodes, so it is checked apart from the output
    // bytes.
    EXPECT_EQ(o.r.crc, Crc(plain, plain.size())) << name;
    EXPECT_EQ(o.r.message, "") << name;
  }
}

TEST(BlockDecoder, OneDecompressorServesEntryAfterEntry) {
  // Small, large and small again: buffers, the inflate stream, the ALZ decoder and the
  // dictionary are reused or dropped between entries without leaking into the next.
  struct Entry {
    std::vector<uint8_t> plain;
    Coded coded;
  };
  std::vector<Entry> entries;
  // Six codings at each of two sizes give 12 entries; the three large ones below make 15.
  for (const size_t n : {size_t(10), size_t(1000)})
    for (const auto& [name, c] : Codings(Text(n))) entries.push_back({Text(n), c});
  const std::vector<uint8_t> big = Text(5 * kMiB);
  entries.push_back({big, {Codec::Store, big}});
  entries.push_back({big, {Codec::Deflate, RawDeflate(big, 1)}});
  entries.push_back({big, {Codec::Lzma, Lzma(big, "preset=0,dict=8MiB")}});
  tq::Decompressor d;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < entries.size(); ++i) {
      // 7 shares no factor with 15, so a round visits each entry once while mixing sizes and
      // codecs: round 0 starts with entries 0, 7, 14, 6, which is small, small, large, small.
      // Round 1 begins one entry later, which changes where the order starts.
      const Entry& e = entries[(i * 7 + round) % entries.size()];
      const Outcome o = Decode(d, e.coded.codec, e.coded.packed, e.coded.packed.size(), e.plain.size());
      EXPECT_EQ(o.r.code, 0) << int(e.coded.codec) << " " << e.plain.size() << ": " << o.r.message;
      EXPECT_TRUE(o.out == e.plain) << int(e.coded.codec) << " " << e.plain.size();
      // The 5 MiB LZMA entry names an 8 MiB dictionary and needs more than 4 MiB, so this holds
      // after it only if the large dictionary was let go when the entry ended.
      EXPECT_LE(d.dict_size(), 4 * kMiB);
    }
  }
}

struct Fixture {
  Codec codec;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> plain;  // what all of packed decodes to
};

// The 100000 bytes made here are the produced count that many rows of the finishing table name.
Fixture Standard(Codec codec) {
  const std::vector<uint8_t> plain = Text(100000);
  return {codec, CodingFor(codec, plain).packed, plain};
}

// Exactly 4 MiB of ALZ bzip2 blocks, the first chunk, and the end mark in the second. The
// decoder reads ahead, so when the second read fails the failure is known by the time the
// last block turns out to hold more than the entry's size.
Fixture FourMiBOfVariantBlocks() {
  // Counted in bits, since the blocks are not byte-aligned: 4 MiB is 33554432 bits.
  const uint64_t target = 4 * kMiB * 8;
  MsbBitWriter w;
  // With two byte values in use, bzip2 numbers the symbols 0 and 1 for runs, 2 for the other byte
  // value and 3 for the end of the block. The symbol lists below are therefore a row of 2s closed
  // by a 3.
  VariantBlock big;  // 20-bit codes: many bits for few symbols
  big.used = std::vector<uint8_t>{'a', 'b'};
  big.flat_length = 20;
  big.origin = 0;
  auto add = [&](const VariantBlock& b) {
    w.put(kVariantBlockMark, 32);
    WriteVariantBlock(w, b);
  };
  VariantBlock last;  // short codes, so that its last symbols need the read-ahead
  last.block = std::vector<uint8_t>(5, 'a');
  // A trial write into a scratch writer measures the last block, so that room for it and its
  // 32-bit mark can be set aside before the large blocks are sized.
  MsbBitWriter probe;
  WriteVariantBlock(probe, last);
  const uint64_t last_bits = 32 + probe.bits();
  // Two large blocks are needed because one would take about 1.67 million symbols, well over the
  // cap of 899999. The first takes half of the room and the second, measured afresh, takes what is
  // left.
  for (int i = 0; i < 2; ++i) {
    // A block holding only its end symbol shows the fixed cost of the header and code tables,
    // which is taken off the room.
    MsbBitWriter empty;
    big.symbols = std::vector<uint16_t>{3};
    WriteVariantBlock(empty, big);
    // The 15000 bits held back are slack; they and the rounding losses are filled later with extra
    // selectors, one bit at a time.
    const uint64_t room = target - w.bits() - 32 - empty.bits() - last_bits - 15000;
    // 20 bits a symbol and a 1-bit selector for every 50 of them.
    const uint64_t symbols = std::min<uint64_t>((i == 0 ? room * 25 : room * 50) / 1001, 899999);
    // 50 symbols cost 50 * 20 + 1 = 1001 bits, so room * 50 / 1001 symbols fill the room, and the
    // factor 25 fills half of it.
    big.symbols = std::vector<uint16_t>(symbols, 2);
    big.symbols->push_back(3);
    add(big);
  }
  // Pads the last block so that it ends exactly on the 4 MiB line, one bit for each extra
  // selector.
  last.extra_selectors = static_cast<uint32_t>(target - w.bits() - last_bits);
  // Had the large blocks taken too much, the subtraction would wrap to a huge count, and this
  // check would catch it.
  EXPECT_LE(last.extra_selectors, 30000u);
  add(last);
  EXPECT_EQ(w.bits(), target);
  w.put(kVariantEndMark, 32);
  Fixture f{Codec::AlzBzip2, w.bytes(), {}};
  // With a size that can't be reached, the decoder runs on to the end mark and hands out all it
  // has. The size mismatch is expected, and the output becomes the fixture's plain data.
  const Outcome whole = Decode(Codec::AlzBzip2, f.packed, UINT64_MAX);
  EXPECT_EQ(whole.r.message, "size mismatch");
  f.plain = whole.out;
  return f;
}

// Wraps the fixture in a function, so the packing tools run inside the test that needs them and
// not while the table of cases is built.
std::function<Fixture()> Std(Codec codec) {
  return [codec] { return Standard(codec); };
}

struct FinishCase {
  const char* label;
  std::function<Fixture()> fixture;
  int delta;  // unpacked = plain size + delta
  Io io;
  int code;
  const char* message;
  // Rows with -102 expect the plain size less 101. The last block is five 'a' bytes, which bzip2's
  // run coding reads as four bytes plus a repeat count of 97, so it unpacks to 101 bytes, and none
  // of them may be handed out.
  int64_t produced;  // -1: the unpacked size; below -1: the plain size + 1 + this
};
// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.label; }

class Finishing : public ::testing::TestWithParam<FinishCase> {};

TEST_P(Finishing, Rules) {
  const FinishCase& c = GetParam();
  const Fixture f = c.fixture();
  // A negative delta works through unsigned wraparound: 100000 + (-1) gives 99999.
  const uint64_t unpacked = f.plain.size() + c.delta;
  tq::Decompressor d;
  const Outcome o = Decode(d, f.codec, f.packed, f.packed.size(), unpacked, c.io);
  EXPECT_EQ(o.r.code, c.code) << o.r.message;
  EXPECT_EQ(o.r.message, c.message);
  const uint64_t produced = c.produced == -1 ? unpacked
                            : c.produced < -1 ? f.plain.size() + 1 + c.produced
                                              : static_cast<uint64_t>(c.produced);
  EXPECT_EQ(o.r.produced, produced);
  // The CRC must cover just the bytes counted as produced, even when the decode failed. The
  // minimum keeps Crc inside the plain data.
  EXPECT_EQ(o.r.crc, Crc(f.plain, std::min<uint64_t>(produced, f.plain.size())));
}

Io FailAfter(uint64_t n) {
  Io io;
  io.fail_after = n;
  return io;
}
Io RefuseFirst() {
  Io io;
  io.refuse_write = 0;
  return io;
}

// Codes in this table: 0 success, 2 bad data, 7 failed read, -1 refused write. Bytes of a refused
// write still count as produced, hence 100000 in those rows. With one byte too many, LZMA stops
// quietly at the stated size, while store, Deflate and bzip2 deliver up to that size and then
// report an error; the ALZ and AZO rows deliver nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Finishing,
    ::testing::Values(
        FinishCase{"store_more_than_expected", Std(Codec::Store), -1, {}, 2, "more data than expected", -1},
        FinishCase{"deflate_more_than_expected", Std(Codec::Deflate), -1, {}, 2, "more data than expected", -1},
        FinishCase{"bzip2_more_than_expected", Std(Codec::Bzip2), -1, {}, 2, "more data than expected", -1},
        FinishCase{"alz_bzip2_more_than_expected", Std(Codec::AlzBzip2), -1, {}, 2, "bzip2 (ALZ): more data than expected",
                   0},
        FinishCase{"lzma_stops_at_unpacked", Std(Codec::Lzma), -1, {}, 0, "", -1},
        FinishCase{"azo_blocks_beyond_unpacked", Std(Codec::Azo), -1, {}, 2, "azo block size is wrong", 0},
        FinishCase{"store_write_refused", Std(Codec::Store), 0, RefuseFirst(), -1, "", 100000},
        FinishCase{"deflate_write_refused", Std(Codec::Deflate), 0, RefuseFirst(), -1, "", 100000},
        FinishCase{"bzip2_write_refused", Std(Codec::Bzip2), 0, RefuseFirst(), -1, "", 100000},
        FinishCase{"alz_bzip2_write_refused", Std(Codec::AlzBzip2), 0, RefuseFirst(), -1, "", 100000},
        FinishCase{"lzma_write_refused", Std(Codec::Lzma), 0, RefuseFirst(), -1, "", 100000},
        FinishCase{"azo_write_refused", Std(Codec::Azo), 0, RefuseFirst(), -1, "", 100000},
        FinishCase{"store_read_fails", Std(Codec::Store), 0, FailAfter(0), 7, "cannot read", 0},
        FinishCase{"deflate_read_fails", Std(Codec::Deflate), 0, FailAfter(0), 7, "cannot read", 0},
        FinishCase{"bzip2_read_fails", Std(Codec::Bzip2), 0, FailAfter(0), 7, "cannot read", 0},
        FinishCase{"lzma_read_fails", Std(Codec::Lzma), 0, FailAfter(0), 7, "cannot read", 0},
        FinishCase{"azo_read_fails", Std(Codec::Azo), 0, FailAfter(0), 7, "cannot read", 0},
        FinishCase{"store_short_output", Std(Codec::Store), 1, {}, 2, "size mismatch", 100000},
        FinishCase{"deflate_short_output", Std(Codec::Deflate), 1, {}, 2, "size mismatch", 100000},
        FinishCase{"bzip2_short_output", Std(Codec::Bzip2), 1, {}, 2, "size mismatch", 100000},
        FinishCase{"alz_bzip2_short_output", Std(Codec::AlzBzip2), 1, {}, 2, "size mismatch", 100000},
        FinishCase{"lzma_short_output", Std(Codec::Lzma), 1, {}, 2, "size mismatch", 100000},
        FinishCase{"azo_short_output", Std(Codec::Azo), 1, {}, 2, "size mismatch", 100000},
        FinishCase{"last_block_over", FourMiBOfVariantBlocks, -1, {}, 2, "bzip2 (ALZ): more data than expected",
                   -102},
        FinishCase{"data_error_after_read_failure", FourMiBOfVariantBlocks, -1, FailAfter(4 * kMiB), 7,
                   "cannot read (archive is truncated or a volume is missing)", -102}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BlockDecoder, ReadFailingHalfWay) {
  // 5 MiB of packed bytes come in two chunks; the second read fails.
  const std::vector<uint8_t> noise = PseudoRandom(5 * kMiB, 11);
  for (const Coded& c : {Coded{Codec::Store, noise}, Coded{Codec::Deflate, RawDeflate(noise, 1)}}) {
    // The first 4 MiB chunk ends inside the limit and the second passes it, which gives the two
    // reads expected below.
    const Outcome o = Decode(c.codec, c.packed, noise.size(), FailAfter(4 * kMiB + 1));
    EXPECT_EQ(o.r.code, 7);
    EXPECT_EQ(o.r.message, "cannot read");
    EXPECT_EQ(o.reads, 2);
    // Noise hardly shrinks, so 4 MiB of packed bytes can give only about 4 MiB of output; the 1000
    // bytes are slack.
    EXPECT_LE(o.r.produced, 4 * kMiB + 1000);
    // What was delivered before the failure must be a correct start of the data.
    EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), noise.begin()));
  }
}

TEST(BlockDecoder, Deflate) {
  const std::vector<uint8_t> plain = Text(200000);
  const std::vector<uint8_t> packed = RawDeflate(plain);
  const std::vector<uint8_t> cut(packed.begin(), packed.begin() + packed.size() / 2);
  EXPECT_EQ(Decode(Codec::Deflate, cut, plain.size()).r.message, "deflate data is truncated");
  // Streaming mode: more than 4 MiB out.
  const std::vector<uint8_t> big = Text(6 * kMiB);
  const std::vector<uint8_t> big_packed = RawDeflate(big);
  const std::vector<uint8_t> big_cut(big_packed.begin(), big_packed.begin() + big_packed.size() / 2);
  const Outcome t = Decode(Codec::Deflate, big_cut, big.size());
  EXPECT_EQ(t.r.code, 2);
  EXPECT_EQ(t.r.message, "deflate data is truncated");
  const Outcome s = Decode(Codec::Deflate, big_packed, big.size());
  EXPECT_EQ(s.r.code, 0) << s.r.message;
  EXPECT_TRUE(s.out == big);
  // One size on each side of 4 MiB, so both the small-entry path and streaming mode meet the bad
  // data.
  for (uint64_t size : {uint64_t(100), uint64_t(5 * kMiB)}) {
    // The low three bits of 0xFF announce a final block of type 3, which Deflate reserves, so the
    // data is wrong from its first byte.
    const Outcome e = Decode(Codec::Deflate, FromHex("FFFFFFFFFFFF"), size);
    EXPECT_EQ(e.r.code, 2);
    EXPECT_EQ(e.r.message, "deflate data error");
  }
}

// The data's signature, not the codec the entry names, picks between the two bzip2 decoders, so
// all four pairings must decode.
TEST(BlockDecoder, Bzip2AndTheVariantSwitchBothWays) {
  const std::vector<uint8_t> plain = Text(50000);
  const std::vector<uint8_t> bz = Bzip2(plain);
  const std::vector<uint8_t> dlz = EncodeVariant(plain);
  struct Case {
    Codec codec;
    const std::vector<uint8_t>* data;
    int code;
    const char* message;
  } cases[] = {
      {Codec::Bzip2, &bz, 0, ""},
      {Codec::Bzip2, &dlz, 0, ""},
      {Codec::AlzBzip2, &bz, 0, ""},
      {Codec::AlzBzip2, &dlz, 0, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = Decode(c.codec, *c.data, plain.size());
    EXPECT_EQ(o.r.code, c.code) << o.r.message;
    EXPECT_TRUE(o.out == plain);
  }
  // Neither signature: each codec keeps its own decoder.
  const std::vector<uint8_t> junk = FromHex("0011223344556677");
  // With no signature to go by, the wording of the error shows which decoder ran.
  EXPECT_EQ(Decode(Codec::Bzip2, junk, 10).r.message, "bzip2 data error");
  EXPECT_EQ(Decode(Codec::AlzBzip2, junk, 10).r.message, "bzip2 (ALZ): bad block mark");
  for (Codec c : {Codec::Bzip2, Codec::AlzBzip2}) {
    const Outcome e = Decode(c, {}, 10);
    EXPECT_EQ(e.r.code, 2);
    EXPECT_EQ(e.r.message, "empty bzip2 data");
  }
  const std::vector<uint8_t> cut(bz.begin(), bz.begin() + bz.size() / 2);
  const Outcome t = Decode(Codec::Bzip2, cut, plain.size());
  EXPECT_EQ(t.r.code, 2);
  EXPECT_EQ(t.r.message, "bzip2 data is truncated");
}

// Each bzip2 run writes a complete stream with its own header and end mark. The decoder must go on
// after the first end mark, or the output would stop at 30000 of 50000 bytes.
TEST(BlockDecoder, ConcatenatedBzip2StreamsDecodeCompletely) {
  const std::vector<uint8_t> a = Text(30000), b = PseudoRandom(20000, 8);
  std::vector<uint8_t> joined = Bzip2(a);
  const std::vector<uint8_t> second = Bzip2(b);
  joined.insert(joined.end(), second.begin(), second.end());
  std::vector<uint8_t> plain = a;
  plain.insert(plain.end(), b.begin(), b.end());
  const Outcome o = Decode(Codec::Bzip2, joined, plain.size());
  EXPECT_EQ(o.r.code, 0) << o.r.message;
  EXPECT_TRUE(o.out == plain);
}

TEST(BlockDecoder, LzmaFromSevenZipZip) {
  // 7-Zip's LZMA in ZIP carries exactly the 9-byte header: version, properties size, properties.
  if (!testsupport::HaveTool("7z")) GTEST_SKIP() << "7z not installed";
  TempDir dir;
  const std::vector<uint8_t> plain = Text(120000);
  testsupport::WriteBytes(dir / "t.txt", plain);
  const auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && 7z a -tzip -mm=LZMA t.zip t.txt");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto entries = ReadLocalEntries(testsupport::ReadBytes(dir / "t.zip"));
  ASSERT_EQ(entries.size(), 1u);
  // 14 is ZIP's method number for LZMA; another value would mean that 7-Zip ignored the option and
  // the decode below would prove nothing.
  ASSERT_EQ(entries[0].method, 14);
  const Outcome o = Decode(Codec::Lzma, entries[0].data, plain.size());
  EXPECT_EQ(o.r.code, 0) << o.r.message;
  EXPECT_TRUE(o.out == plain);
  // This CRC was written by 7-Zip, so it checks the layer against an outside source.
  EXPECT_EQ(o.r.crc, entries[0].crc);
}

TEST(BlockDecoder, LzmaHeaderAndDataErrors) {
  const std::vector<uint8_t> plain = Text(40000);
  const std::vector<uint8_t> good = Lzma(plain);
  // The properties byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is
  // the first bad value. The damaged row starts at byte 9, right behind the header. An entry of
  // size 0 succeeds with a header and no data.
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
    uint64_t unpacked;
    int code;
    const char* message;
  } cases[] = {
      {"nothing_to_unpack", std::vector<uint8_t>(good.begin(), good.begin() + 9), 0, 0, ""},
      {"header_cut", std::vector<uint8_t>(good.begin(), good.begin() + 6), plain.size(), 2, "LZMA header is truncated"},
      {"bad_properties", [&] { auto v = good; v[4] = 225; return v; }(), plain.size(), 2, "bad LZMA properties"},
      {"data_cut", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), plain.size(), 2,
       "LZMA data is truncated"},
      {"data_damaged", [&] { auto v = good; for (size_t i = 9; i < 40; ++i) v[i] = 0xFF; return v; }(), plain.size(),
       2, "LZMA data error"},
  };
  for (const Case& c : cases) {
    const Outcome o = Decode(Codec::Lzma, c.data, c.unpacked);
    EXPECT_EQ(o.r.code, c.code) << c.label << ": " << o.r.message;
    EXPECT_EQ(o.r.message, c.message) << c.label;
  }
}

TEST(BlockDecoder, LzmaDictionaryRules) {
  tq::Decompressor d;
  const std::vector<uint8_t> plain = Text(3000);
  // A 4 GiB dictionary in the header of a 3000-byte entry: the dictionary is sized to the
  // entry, at least 4096 bytes, and kept for the next entry.
  std::vector<uint8_t> v = Lzma(plain);
  // Bytes 5 to 8 hold the dictionary size, low byte first; byte 4 holds the properties. The coded
  // data does not depend on this field, so it can be changed after packing.
  v[5] = v[6] = v[7] = v[8] = 0xFF;
  Outcome o = Decode(d, Codec::Lzma, v, v.size(), plain.size());
  EXPECT_EQ(o.r.code, 0) << o.r.message;
  EXPECT_TRUE(o.out == plain);
  EXPECT_EQ(d.dict_size(), 4096u);

  // 100 MiB with a header naming 64 MiB: the budget holds the dictionary and the table
  // estimate while the entry decodes, and the dictionary goes afterwards.
  const std::vector<uint8_t> zeros(100 * kMiB, 0);
  std::vector<uint8_t> big = Lzma(zeros, "preset=0,dict=1MiB");
  const uint32_t dict = 64 * kMiB;
  // Writes the size low byte first: 64 MiB is 0x04000000, stored as 00 00 00 04.
  for (int i = 0; i < 4; ++i) big[5 + i] = static_cast<uint8_t>(dict >> (8 * i));
  // Unpacks lc + lp from the properties byte. For 0x5D, which is 93, lc is 93 % 9 = 3 and lp is
  // (93 / 9) % 5 = 0, so the sum is 3.
  const int lc_lp = (big[4] % 9) + (big[4] / 9) % 5;
  Io io;
  io.keep = false;
  uint64_t held_seen = 0;
  // Sampled during writes because the hold is given back by the time the decode returns.
  io.on_write = [&](size_t) { held_seen = std::max(held_seen, tq::big_buffer_budget_for_testing().total_held); };
  o = Decode(d, Codec::Lzma, big, big.size(), zeros.size(), io);
  EXPECT_EQ(o.r.code, 0) << o.r.message;
  EXPECT_EQ(o.r.crc, Crc(zeros, zeros.size()));
  // With lc + lp = 3 the table estimate is 12288 + 3968 = 16256 bytes on top of the 64 MiB
  // dictionary.
  EXPECT_EQ(held_seen, dict + (uint64_t(1536) << lc_lp) + 3968);
  // The Decompressor is still alive here, so the memory was released at the end of the entry and
  // not by its destructor.
  EXPECT_EQ(tq::big_buffer_budget_for_testing().total_held, 0u);
  EXPECT_EQ(d.dict_size(), 0u);
}

TEST(BlockDecoder, AzoThroughTheLayer) {
  // A 6 MiB block: reserved in the budget from its header, decoded through the stream
  // driver's own buffers, handed out in 4 MiB pieces.
  std::vector<uint8_t> plain;
  // The pieces are starts of the same text, 1000 to 1006 bytes long, so the block is full of long
  // repeats.
  for (int i = 0; plain.size() < 6 * kMiB; ++i) {
    const auto t = Text(1000 + i % 7);
    plain.insert(plain.end(), t.begin(), t.end());
  }
  plain.resize(6 * kMiB);
  // The block limit is above the data size, so everything lands in a single block.
  const std::vector<uint8_t> stream = AzoCompress(plain, 8 * kMiB);
  Io io;
  uint64_t held_seen = 0;
  std::vector<size_t> pieces;
  io.on_write = [&](size_t n) {
    pieces.push_back(n);
    held_seen = std::max(held_seen, tq::big_buffer_budget_for_testing().total_held);
  };
  const Outcome o = Decode(Codec::Azo, stream, plain.size(), io);
  EXPECT_EQ(o.r.code, 0) << o.r.message;
  EXPECT_TRUE(o.out == plain);
  EXPECT_EQ(held_seen, 6 * kMiB);
  // A full 4 MiB piece and then the 2 MiB that remain.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], 4 * kMiB);
}

TEST(BlockDecoder, HostileAzoSizesAreRefusedBeforeUse) {
  // A version byte, a zero flags byte, one block header with the given sizes, and 64 zero bytes as
  // payload.
  auto stream_with = [](uint32_t u, uint32_t p) {
    std::vector<uint8_t> v = {0x31, 0x00};
    AzoPutHeader(v, u, p);
    v.resize(v.size() + 64, 0);
    return v;
  };
  // 268435457 is 256 MiB plus one byte. The entry size of 1 << 40 keeps the entry limit out of
  // play where another rule is being tested.
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
    uint64_t unpacked;
  } cases[] = {
      {"block_above_256_mib", stream_with(268435457, 100), 1ull << 40},
      {"blocks_beyond_entry", stream_with(1000, 100), 999},
      {"packed_above_unpacked", stream_with(100, 1000), 1ull << 40},
  };
  for (const Case& c : cases) {
    const Outcome o = Decode(Codec::Azo, c.data, c.unpacked);
    EXPECT_EQ(o.r.code, 2) << c.label;
    EXPECT_EQ(o.r.message, "azo block size is wrong") << c.label;
    // The sizes must be checked before any memory is reserved for the block.
    EXPECT_EQ(tq::big_buffer_budget_for_testing().total_held, 0u) << c.label;
  }
  const Outcome e = Decode(Codec::Azo, {0x32, 0x00, 0, 0}, 10);
  EXPECT_EQ(e.r.message, "azo data error");
  std::vector<uint8_t> cut = AzoCompress(Text(20000));
  cut.resize(cut.size() / 2);
  const Outcome t = Decode(Codec::Azo, cut, 20000);
  EXPECT_EQ(t.r.code, 2);
  EXPECT_EQ(t.r.message, "azo data is truncated");
}

TEST(BlockDecoder, GarbageEndsWithAnAnswer) {
  // Noise behind each format's signature: an answer within the size, never a crash or hang.
  const std::vector<std::pair<Codec, std::vector<uint8_t>>> heads = {
      {Codec::Deflate, {}},
      {Codec::Bzip2, Bytes("BZh9")},
      {Codec::AlzBzip2, FromHex("444C5A01")},
      {Codec::Lzma, FromHex("00000000 5D00001000")},
      {Codec::Azo, FromHex("3100 00010000 00000100 00010100")},
  };
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    for (const auto& [codec, head] : heads) {
      std::vector<uint8_t> data = head;
      // From 353 to 4136 bytes of noise. Even the shortest exceeds the 256 packed bytes that the
      // AZO header claims.
      const std::vector<uint8_t> noise = PseudoRandom(256 + seed * 97, seed);
      data.insert(data.end(), noise.begin(), noise.end());
      Io io;
      io.keep = false;
      const Outcome o = Decode(codec, data, 65536, io);
      // The reads can supply all packed bytes, so only success by chance or a data error is
      // acceptable, not a read failure.
      EXPECT_TRUE(o.r.code == 0 || o.r.code == 2) << int(codec) << " seed " << seed << ": " << o.r.message;
      EXPECT_LE(o.r.produced, 65536u);
    }
  }
}

TEST(BlockDecoder, UnsupportedMethod) {
  const Outcome o = Decode(Codec::Unsupported, Bytes("abc"), 3);
  EXPECT_EQ(o.r.code, 4);
  EXPECT_EQ(o.r.message, "unsupported method");
}

// Waits until the budget has put a hold to sleep `count` times in all.
void WaitForSleeps(uint64_t count) {
  while (tq::big_buffer_budget_for_testing().sleeps < count) std::this_thread::yield();
}

TEST(BigBufferBudget, SecondLargeRequestWaitsForTheFirst) {
  constexpr uint64_t k400 = 400 * kMiB;
  // Held by pointer so that the test can release it while the second request is waiting.
  auto first = std::make_unique<tq::BigBufferHold>(nullptr);
  ASSERT_TRUE(first->reserve(k400));  // alone: granted
  // The sleep counter covers the whole process and only grows, so waits are measured from this
  // starting value.
  const uint64_t sleeps = tq::big_buffer_budget_for_testing().sleeps;
  std::atomic<bool> done{false};
  bool granted = false;
  tq::BigBufferHold second(nullptr);
  std::thread t([&] {
    granted = second.reserve(k400);
    done = true;
  });
  WaitForSleeps(sleeps + 2);  // it went to sleep and woke without being granted
  EXPECT_FALSE(done.load());
  first.reset();
  t.join();
  EXPECT_TRUE(granted);
  // The second hold is still in scope, so only the first one's share has gone.
  EXPECT_EQ(tq::big_buffer_budget_for_testing().total_held, k400);
}

TEST(BigBufferBudget, CancelEndsTheWait) {
  tq::BigBufferHold first(nullptr);
  ASSERT_TRUE(first.reserve(400 * kMiB));
  const uint64_t sleeps = tq::big_buffer_budget_for_testing().sleeps;
  std::atomic<bool> cancel{false};
  // Starts as true so that the false expected below can only have come from reserve.
  bool granted = true;
  std::thread t([&] {
    tq::BigBufferHold second(&cancel);
    granted = second.reserve(400 * kMiB);
  });
  WaitForSleeps(sleeps + 1);
  cancel = true;
  t.join();
  EXPECT_FALSE(granted);
  const auto state = tq::big_buffer_budget_for_testing();
  EXPECT_EQ(state.total_held, 400 * kMiB);
  EXPECT_EQ(state.holders, 1);
  // A cancelled request must leave the waiting count as well, since later grants depend on who is
  // waiting.
  EXPECT_EQ(state.waiting, 0);
}

// An operation's progress cancel is a byte with bit 0; it reaches a decoder waiting for the
// budget, so a cancelled extraction does not sit behind another archive's dictionary.
TEST(BigBufferBudget, AProgressCancelEndsADecodersWait) {
  const std::vector<uint8_t> zeros(6 * kMiB, 0);
  const std::vector<uint8_t> packed = Lzma(zeros, "preset=0,dict=8MiB");
  tq::BigBufferHold other(nullptr);
  // Takes the whole budget, so the decoder's dictionary request has to wait.
  ASSERT_TRUE(other.reserve(tq::BigBufferHold::kBudget));
  const uint64_t sleeps = tq::big_buffer_budget_for_testing().sleeps;
  std::atomic<uint8_t> cancel{0};
  Outcome o;
  std::thread t([&] {
    tq::Decompressor d;
    d.cancel = &cancel;
    o = Decode(d, Codec::Lzma, packed, packed.size(), zeros.size());
  });
  WaitForSleeps(sleeps + 1);
  cancel = 2;  // other bits are not a cancel
  // A further sleep shows the decoder went back to waiting instead of giving up.
  WaitForSleeps(sleeps + 2);
  // 3 has bit 0 set, which is the cancel; the decode then ends with -1 and no output.
  cancel = 3;
  t.join();
  EXPECT_EQ(o.r.code, -1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(tq::big_buffer_budget_for_testing().holders, 1);
}

// Two holders that both wait to grow would block each other for good. When the other holders are
// all waiting, a request is therefore granted even past the budget.
TEST(BigBufferBudget, GrantedWhenEveryOtherHolderWaitsToGrow) {
  tq::BigBufferHold a(nullptr);
  auto b = std::make_unique<tq::BigBufferHold>(nullptr);
  ASSERT_TRUE(a.reserve(300 * kMiB));
  ASSERT_TRUE(b->reserve(200 * kMiB));
  std::atomic<bool> a_done{false};
  std::thread t([&] {
    // reserve names the new total, not an addition: a asks to go from 300 to 400 MiB, and with b's
    // 200 that does not fit.
    EXPECT_TRUE(a.reserve(400 * kMiB));
    a_done = true;
  });
  while (tq::big_buffer_budget_for_testing().waiting < 1) std::this_thread::yield();
  // a waits to grow, so b grows at once past the budget...
  ASSERT_TRUE(b->reserve(400 * kMiB));
  // a still counts with the 300 MiB it had, plus b's 400.
  EXPECT_EQ(tq::big_buffer_budget_for_testing().total_held, 700 * kMiB);
  // ...and a keeps waiting until b lets go.
  const uint64_t sleeps = tq::big_buffer_budget_for_testing().sleeps;
  WaitForSleeps(sleeps + 1);
  EXPECT_FALSE(a_done.load());
  b.reset();
  t.join();
  EXPECT_EQ(tq::big_buffer_budget_for_testing().total_held, 400 * kMiB);
}

// The password probe over an encrypted block in a memory image.
struct ProbeCase {
  const char* label;
  Codec codec;
  size_t size;
  bool check_crc;
  const char* password;  // the block is encrypted with "right"
  bool good_crc;
  // 1 when the password fits, 0 when it doesn't, -1 when the block can't tell.
  int answer;
  size_t claimed = 0;  // the unpacked size the entry states, when not the data's own
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// The reader keeps a reference to the image, so the image must outlive it and stay unchanged in
// size.
tq::ByteRange Over(const std::vector<uint8_t>& image) {
  return {image.size(), [&image](void* dst, uint64_t n, uint64_t pos) {
            // Testing pos first keeps image.size() - pos from wrapping, and subtracting avoids the
            // overflow that pos + n could have.
            if (pos > image.size() || n > image.size() - pos) return false;
            std::memcpy(dst, image.data() + pos, n);
            return true;
          }};
}

TEST_P(Probe, Answer) {
  const ProbeCase& c = GetParam();
  // The large cases use noise so that the packed block stays large too; text would shrink.
  const std::vector<uint8_t> plain = c.size > 4 * kMiB ? PseudoRandom(c.size, 2) : Text(c.size);
  std::vector<uint8_t> packed = c.codec == Codec::Deflate ? RawDeflate(plain, 1) : plain;
  tq::ZipCrypto enc;
  enc.init("right");
  enc.encrypt(packed.data(), packed.size());
  // 100 filler bytes put the block at a non-zero offset, so a probe that ignored the position
  // would read the wrong bytes.
  std::vector<uint8_t> image(100, 0x55);
  image.insert(image.end(), packed.begin(), packed.end());
  const tq::ByteRange reader = Over(image);
  // The cipher's keys change with each byte, so decryption needs its own object, started from the
  // tried password and fed the bytes in order.
  tq::ZipCrypto dec;
  dec.init(c.password);
  // Flipping one bit gives a CRC that can't match the data.
  const uint32_t crc = Crc(plain, plain.size()) ^ (c.good_crc ? 0 : 1);
  const size_t unpacked = c.claimed ? c.claimed : plain.size();
  const int answer = tq::probe_block(reader, c.codec, 100, packed.size(), unpacked, crc, c.check_crc,
                                     [&](uint8_t* p, size_t n) { dec.decrypt(p, n); }, nullptr);
  EXPECT_EQ(answer, c.answer);
}

// Stored bytes have no structure to judge, so they need a small block and a usable CRC to give an
// answer; two bytes are too few even then. Deflate data can be judged by whether it decodes, so a
// large block gets an answer without its CRC.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(ProbeCase{"small_store_without_crc", Codec::Store, 1000, false, "right", true, -1},
                      ProbeCase{"small_store_right_key", Codec::Store, 1000, true, "right", true, 1},
                      ProbeCase{"small_store_wrong_key", Codec::Store, 1000, true, "wrong", true, 0},
                      ProbeCase{"small_store_crc_differs", Codec::Store, 1000, true, "right", false, 0},
                      ProbeCase{"two_bytes_cannot_tell", Codec::Store, 2, true, "right", true, -1},
                      ProbeCase{"small_deflate_right_key", Codec::Deflate, 5000, true, "right", true, 1},
                      ProbeCase{"small_deflate_wrong_key", Codec::Deflate, 5000, true, "wrong", true, 0},
                      ProbeCase{"unsupported", Codec::Unsupported, 1000, true, "right", true, -1},
                      ProbeCase{"large_store", Codec::Store, 5 * kMiB, true, "right", true, -1},
                      ProbeCase{"large_deflate_first_mebibyte", Codec::Deflate, 5 * kMiB, false, "right", true, 1},
                      ProbeCase{"large_deflate_wrong_key", Codec::Deflate, 5 * kMiB, false, "wrong", true, 0},
                      // Only the first mebibyte is judged: a stream that stops short after it
                      // still proves the password.
                      ProbeCase{"large_deflate_short_after_the_first_mebibyte", Codec::Deflate,
                                3 * kMiB / 2, false, "right", true, 1, 5 * kMiB},
                      ProbeCase{"large_deflate_short_before_the_first_mebibyte", Codec::Deflate,
                                kMiB / 2, false, "right", true, 0, 5 * kMiB}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Probe, BlockBeyondTheReaderCannotTell) {
  std::vector<uint8_t> image = Text(1000);
  const tq::ByteRange reader = Over(image);
  // Bytes 500 to 1000 are asked for but the image ends at 999, one byte short; the next call
  // starts beyond the end. Both answer -1, so missing data is not reported as a wrong password.
  EXPECT_EQ(tq::probe_block(reader, Codec::Store, 500, 501, 501, 0, true, nullptr, nullptr), -1);
  EXPECT_EQ(tq::probe_block(reader, Codec::Store, 2000, 10, 10, 0, true, nullptr, nullptr), -1);
}

}  // namespace
