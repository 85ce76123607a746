// The 7z header pre-scan: verdicts on headers written here from the format, archives made
// by 7z, packed headers through our LZMA decoder and through the library, hostile sizes.
#include "tq/sevenzip/header_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/sevenzip_testutil.h"
#include "tq/sevenzip/in_streams.h"
#include "tq/sevenzip/stream_read.h"
#include "tq/sevenzip/sz_lib.h"

namespace {

using namespace tq::sz;
namespace sevenz = tq::sevenz;
using testsz::Num;

constexpr uint64_t kMiB = 1 << 20;

// Values below 0x80 encode to a single byte, so the same call writes property ids, counts and
// sizes alike: N({4, 6, 0}) gives the bytes 04 06 00, while a larger value takes as many bytes as
// the 7z number format needs.
std::string N(std::initializer_list<uint64_t> values) {
  std::string out;
  for (uint64_t v : values) out += Num(v);
  return out;
}

// Main streams of one packed stream and one copy folder holding `streams` files of data.
std::string MainStreams(uint64_t streams) {
  std::string s = N({4, 6, 0, 1, 9, 100, 0});  // kMainStreamsInfo, kPackInfo 0 1 kSize 100 kEnd
  // The zero byte is built as a string of length one because appending the literal "\0" would add
  // nothing, and the fields after it would slide by a byte.
  s += N({7, 11, 1}) + std::string(1, '\0');   // kUnpackInfo kFolder 1, not external
  // The low four bits of the coder's flag byte give the length of its id: 01 announces a one-byte
  // id, and the 00 that follows is that id.
  s += N({1}) + "\x01" + std::string(1, '\0');  // one simple coder, method 00 (copy)
  s += N({12, 100, 0});                          // kCodersUnpackSize 100 kEnd
  // A folder holds one file unless the header says otherwise, so the section is left out for a
  // single stream.
  if (streams != 1) {
    s += N({8, 13, streams, 9});  // kSubStreamsInfo kNumUnpackStream n kSize
    // All sizes but the last are written, since the last is what remains of the folder's 100
    // bytes: 100 streams write 99 ones and leave 1, 3 streams write two ones and leave 98. More
    // than 101 streams would exceed the folder.
    for (uint64_t i = 1; i < streams; ++i) s += Num(1);
    s += Num(0);
  }
  return s + Num(0);
}

// The property is an opaque payload that pads a header to a chosen length. Around the payload
// stand the section id, the type, the size number and the end mark, which makes 5 extra bytes for
// sizes from 128 to 16383 and 6 up to 2 MiB.
std::string ArchiveProperty(size_t size) { return N({2, 25, size}) + std::string(size, 'p') + Num(0); }

// A verdict of 0 lets the header through, 1 marks one beyond the limits and 2 one that cannot be
// parsed or decoded. The scan is kept so that a test can look at its counters as well.
struct Scanned {
  int verdict;
  sevenz::HeaderScan scan;
};

// With no packed data the header begins right after the 32-byte start header, which is where the
// reader is placed. The archive string is declared before the stream, so the bytes behind the
// stream's pointer outlive it.
Scanned ScanPlain(const std::string& header, bool detailed = false) {
  std::string arc = testsz::Archive("", header);
  Ref<InFileStream> s(InFileStream::open_memory(reinterpret_cast<const uint8_t*>(arc.data()), arc.size()));
  sevenz::HeaderScan scan;
  scan.arc_size = arc.size();
  scan.base_size = header.size();
  scan.detailed = detailed;
  // The limit grows with the header. A 100-byte header gets the floor of 1,000,000 items, so a
  // claim of 2,000,000 files is refused. A header one byte short of 1 MiB gets 16,777,200, so
  // 5,000,000 files pass this limit and must be judged by the bits that are left.
  scan.item_limit = std::max<uint64_t>(1000000, 16 * header.size());
  sevenz::Reader r(s.get(), 32, header.size());
  int v = scan.run(r);
  return {v, scan};
}

TEST(HeaderLimit, Table) {
  struct Case {
    uint64_t size, limit;
  };
  // The limit is 64 times the size, held between 64 MiB and 1024 MiB: 0 still gets the floor, 8
  // MiB gives 512 MiB, and from 16 MiB upwards the ceiling holds.
  for (Case c : {Case{0, 64 * kMiB}, Case{kMiB, 64 * kMiB}, Case{8 * kMiB, 512 * kMiB},
                 Case{16 * kMiB, 1024 * kMiB}, Case{16 * kMiB + 1, 1024 * kMiB},
                 Case{UINT64_MAX, 1024 * kMiB}})
    EXPECT_EQ(sevenz::header_limit(c.size), c.limit) << c.size;
}

TEST(HeaderLimit, StreamsTooBig) {
  struct Case {
    const char* name;
    uint64_t total, arc, unpack, model;
    bool tooMany, big;
  };
  // The limit comes from the smaller of the packed total and the archive size, so a claimed total
  // cannot raise it. In the third row 8 MiB would allow 512 MiB, but the 1 MiB archive allows 64
  // MiB and 100 MiB is refused. Exactly 64 MiB still passes, the coder's model memory is held to
  // the same limit, and too_many decides alone even when all sizes are zero.
  for (Case c : {Case{"within", kMiB, 10 * kMiB, 64 * kMiB, 0, false, false},
                 Case{"unpacked beyond", kMiB, 10 * kMiB, 64 * kMiB + 1, 0, false, true},
                 Case{"the smaller of packed and archive", 8 * kMiB, kMiB, 100 * kMiB, 0, false, true},
                 Case{"model beyond", kMiB, 10 * kMiB, 0, 64 * kMiB + 1, false, true},
                 Case{"too many", 0, 0, 0, 0, true, true}}) {
    sevenz::Streams s;
    s.total = c.total;
    s.unpack_sum = c.unpack;
    s.max_model = c.model;
    s.too_many = c.tooMany;
    EXPECT_EQ(sevenz::streams_too_big(s, c.arc), c.big) << c.name;
  }
}

std::string FilesWithBitsLeft(uint64_t left) {
  // 5,000,000 files, 100 with data: the header is padded to 1 MiB before the file count.
  std::string rest = MainStreams(100) + N({5, 5000000}) + std::string(left, '\0');
  // The probe carries a full 1 MiB payload, so its length minus 1 MiB is the overhead of
  // everything else. Taking that and one more byte off the payload gives a header of 1 MiB - 1
  // bytes. This works because both payload sizes need three bytes as a number; a much larger
  // `left` would change that width.
  std::string probe = Num(1) + ArchiveProperty(kMiB) + rest;
  return Num(1) + ArchiveProperty(kMiB - (probe.size() - kMiB) - 1) + rest;
}

// The section id is the only difference between the two uses: 3 stands for the additional streams,
// where 4097 packed streams get verdict 1, and 4 for the main streams, where the same count is
// accepted. Each packed stream is one byte long.
std::string Streams4097(uint64_t where) {
  std::string s = N({where, 6, 0, 4097, 9});
  for (int i = 0; i < 4097; ++i) s += Num(1);
  return Num(1) + s + N({0, 0, 0});  // pack kEnd, streams kEnd, header kEnd
}

// A header whose main streams hold one folder with `outputs` coder outputs.
std::string OneFolder(const std::string& folder, int outputs = 1) {
  // The format stores one unpacked size for each coder output, so a folder of 64 coders must come
  // with 64 sizes or the fields after them would be misread.
  std::string sizes;
  for (int i = 0; i < outputs; ++i) sizes += Num(100);
  return Num(1) + N({4, 6, 0, 1, 9, 100, 0, 7, 11, 1}) + std::string(1, '\0') + folder + Num(12) +
         sizes + N({0, 0, 0});
}

// The coders form a chain. Each has one input and one output, and the pairs bind input i + 1 to
// output i: three coders give (1,0) and (2,1). That leaves input 0 for the packed stream and the
// last output as the folder's result, as the format requires count - 1 bonds.
std::string Coders(int count) {
  std::string f = Num(static_cast<uint64_t>(count));
  // The length is passed because the id byte is zero and would end the literal early.
  for (int i = 0; i < count; ++i) f += std::string("\x01\x00", 2);
  for (int i = 0; i + 1 < count; ++i) f += N({static_cast<uint64_t>(i + 1), static_cast<uint64_t>(i)});
  return f;
}

// Additional streams of one folder: a PPMd coder with its model memory, unpacking to `size`.
std::string ExtraPpmd(uint32_t model, uint64_t size) {
  // The flag byte 23 combines a three-byte id with the bit for attached properties. The five
  // property bytes are the order, 6, and the model memory as a 32-bit number.
  std::string folder = Num(1) + "\x23\x03\x04\x01" + Num(5) + "\x06" + testsz::U32(model);
  return Num(1) + N({3, 6, 0, 1, 9, 100, 0, 7, 11, 1}) + std::string(1, '\0') + folder +
         N({12, size, 0, 0, 0});
}

TEST(HeaderScanVerdicts, Table) {
  struct Case {
    const char* name;
    std::string header;
    bool detailed;
    int verdict;
  };
  // This prefix stops after the names id, so each case below can add its own claimed size and
  // payload.
  std::string names = Num(1) + MainStreams(1) + N({5, 1, 17});
  // Several rows come in pairs on either side of a bound. For 5,000,000 files, 100 of them with
  // data, 10 spare bytes hold 80 bits for the 4,999,900 others, while 624,988 bytes hold
  // 4,999,904. For one file the names may take 2048 bytes plus 1 MiB, so 2 MiB is too much and
  // 4000 bytes fit. The additional streams fall under the 64 MiB floor, which a 2 GiB model or 65
  // MiB of output exceeds.
  const Case cases[] = {
      {"2,000,000 files in 100 bytes", (N({1, 5, 2000000}) + std::string(100, '\0')).substr(0, 100),
       false, 1},
      {"5,000,000 files, bits cannot fit", FilesWithBitsLeft(10), false, 1},
      {"5,000,000 files, bits fit", FilesWithBitsLeft((5000000 - 100 + 7) / 8), false, 0},
      {"4097 packed streams in the additional streams", Streams4097(3), false, 1},
      {"4097 packed streams in the main streams", Streams4097(4), false, 0},
      {"additional PPMd model beyond the limit", ExtraPpmd(0x80000000u, 100), false, 1},
      {"additional PPMd model within", ExtraPpmd(1 << 20, 100), false, 0},
      {"additional streams unpacking beyond the limit", ExtraPpmd(1 << 20, 65 * kMiB), false, 1},
      {"65 coders", OneFolder(Coders(65)), false, 2},
      {"64 coders", OneFolder(Coders(64), 64), false, 0},
      {"9-byte coder id", OneFolder(N({1}) + "\x09" + std::string(9, '\1')), false, 2},
      {"8-byte coder id", OneFolder(N({1}) + "\x08" + std::string(8, '\1')), false, 0},
      {"not a header", N({23, 0}), false, 2},
      {"cut short", MainStreams(3).substr(0, 20), false, 2},
      {"one file", Num(1) + MainStreams(1) + N({5, 1, 0, 0}), true, 0},
      {"names beyond 2048 per file + 1 MiB", names + Num(2 * kMiB) + std::string(2 * kMiB, 'n') + N({0, 0}),
       true, 1},
      {"names within", names + Num(4000) + std::string(4000, 'n') + N({0, 0}), true, 0},
      {"files without their data streams", Num(1) + MainStreams(2) + N({5, 1, 0, 0}), true, 2},
  };
  for (const Case& c : cases) {
    Scanned s = ScanPlain(c.header, c.detailed);
    EXPECT_EQ(s.verdict, c.verdict) << c.name;
  }
}

TEST(HeaderScanReader, NumbersAndBits) {
  // The values sit where the encoding grows: 0x7F takes one byte, 0x80 and 0x3FFF two, 0x4000
  // three and UINT64_MAX nine. The three raw bytes after them serve the bit counts.
  std::string bytes = Num(0x7F) + Num(0x80) + Num(0x3FFF) + Num(0x4000) + Num(UINT64_MAX) +
                      std::string("\xF0\x0F\xFF", 3);
  Ref<MemInStream> s(MemInStream::make(bytes));
  sevenz::Reader r(s.get(), 0, bytes.size());
  EXPECT_EQ(r.number(), 0x7Fu);
  EXPECT_EQ(r.number(), 0x80u);
  EXPECT_EQ(r.number(), 0x3FFFu);
  EXPECT_EQ(r.number(), 0x4000u);
  EXPECT_EQ(r.number(), UINT64_MAX);
  // Bits are taken from the top of each byte: F0 gives four, and the upper half of 0F adds none.
  // Twelve bits still use up two whole bytes, which leaves just the FF unread.
  EXPECT_EQ(r.count_bits(12), 4u) << "the low bits of 0F lie beyond the 12th";
  EXPECT_EQ(r.pos, bytes.size() - 1);
  EXPECT_TRUE(r.ok);
  // Nine bits need two bytes and one is left, so nothing is counted. The failure sticks: the next
  // number gives 0 although the FF is still there.
  EXPECT_EQ(r.count_bits(9), 0u);
  EXPECT_FALSE(r.ok) << "past the limit";
  EXPECT_EQ(r.number(), 0u) << "every later read fails";
}

// What an open does before the library sees a 7z file: the start header, then the header
// scanned in place or unpacked. The limits are the open step's for these archives, worked out
// by hand: every header here is far below 62,500 bytes, so the item limit is its floor of
// 1,000,000, and the header limit is its floor of 64 MiB.
struct Prescan {
  // The value -1 stands until a scan has run, so a test cannot take a skipped scan for a pass.
  int verdict = -1;
  // Verdict 2 alone does not tell a broken structure from data that could not be unpacked; this
  // flag marks the second.
  bool decodeFailed = false;
  sevenz::HeaderScan scan;
  sevenz::Streams streams;
};

Prescan Prescan7z(IInStream* stream, uint64_t arcSize, const std::string* password) {
  Prescan out;
  std::string start = read_stream_at(stream, 0, 32);
  // The fatal assertions return without a value and cannot be used in a function with a result, so
  // a failed check here is recorded and the function goes on.
  EXPECT_EQ(start.size(), 32u);
  uint64_t offset = 0, size = 0;
  // In the start header the offset of the header stands at byte 12 and its size at byte 20, both
  // little-endian. They are copied out because the addresses need not be aligned. The offset
  // counts from the end of these 32 bytes.
  std::memcpy(&offset, start.data() + 12, 8);
  std::memcpy(&size, start.data() + 20, 8);
  uint64_t at = 32 + offset;
  std::string first = read_stream_at(stream, at, 1);
  // The first byte selects the path: 01 is a plain header, which is scanned from that byte on, and
  // 17 an encoded one, whose stream description starts one byte later and is one byte shorter.
  if (first == "\x01") {
    out.scan.arc_size = arcSize;
    out.scan.base_size = size;
    out.scan.item_limit = 1000000;
    sevenz::Reader r(stream, at, size);
    out.verdict = out.scan.run(r);
    return out;
  }
  EXPECT_EQ(first, "\x17");
  sevenz::Reader r(stream, at + 1, size - 1);
  EXPECT_TRUE(sevenz::parse_streams(r, out.streams));
  // The packed total is a claim from the archive, so it is capped by the archive's real size
  // before it serves as the base of the limits.
  uint64_t t = std::min(arcSize, out.streams.total);
  out.scan.arc_size = arcSize;
  out.scan.base_size = t;
  // Headers that claim to unpack beyond 64 MiB are scanned in detail; an unpacked size of 2^62
  // takes this route.
  out.scan.detailed = out.streams.unpack_sum > 64 * kMiB;
  out.scan.item_limit = 1000000;
  out.verdict = sevenz::scan_encoded(stream, 0, at, out.streams, out.scan, password, nullptr,
                                     out.decodeFailed);
  return out;
}

class SevenZipMade : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal form in SetUp keeps the test body from running when the plug-in library is not
    // there.
    ASSERT_TRUE(lib().loaded) << lib().error;
    for (int i = 0; i < 20; ++i)
      testsupport::WriteText(dir / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  }
  Prescan Make(const std::string& options, const std::string* password = nullptr) {
    std::string arc = (dir / "t.7z").string();
    // The command adds to an archive that already exists, so one left from an earlier call would
    // mix two sets of options.
    std::remove(arc.c_str());
    auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && 7z a -bd -bso0 " +
                              options + " t.7z f*.txt");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    int err = 0;
    // The stream stays open in the fixture, so a test can scan the same archive again with another
    // password without packing it anew.
    file = Ref<InFileStream>(InFileStream::open({arc}, err));
    EXPECT_TRUE(file);
    return Prescan7z(file.get(), file->size(), password);
  }
  // Members are destroyed in reverse order, so the stream is released before the folder that holds
  // its archive.
  testsupport::TempDir dir;
  Ref<InFileStream> file;
};

TEST_F(SevenZipMade, PackedHeaderThroughOurDecoder) {
  Prescan p = Make("");
  EXPECT_EQ(p.verdict, 0);
  EXPECT_FALSE(p.decodeFailed);
  EXPECT_FALSE(p.scan.through_library);
  ASSERT_EQ(p.streams.first.props.size(), 5u);
  uint32_t dictionary;
  // The first of the five property bytes holds the literal and position settings; the dictionary
  // size follows as a 32-bit number.
  std::memcpy(&dictionary, p.streams.first.props.data() + 1, 4);
  // Twenty names unpack to under 4 KiB, within the dictionary: the buffer is the 4 KiB floor.
  ASSERT_LT(p.streams.first_sizes.at(0), 4096u);
  // Without this check a dictionary below 4 KiB could not be told apart from the floor as the
  // reason for the buffer size.
  ASSERT_GE(dictionary, 4096u);
  EXPECT_EQ(p.scan.lzma_buffer, 4096u);
  EXPECT_EQ(p.scan.files, 20u);
}

TEST_F(SevenZipMade, PlainHeaderInPlace) {
  // Switching header compression off makes the archive's header begin with 01, so the scan reads
  // it straight from the file.
  Prescan p = Make("-mhc=off");
  EXPECT_EQ(p.verdict, 0);
  EXPECT_EQ(p.scan.files, 20u);
}

TEST_F(SevenZipMade, EncryptedHeaderThroughTheCarrier) {
  const std::string secret = "s3cret";
  // Header encryption adds a cipher that our LZMA decoder does not cover, so the scan goes through
  // the library. Without a password it ends in a decoding failure, not in a verdict on the
  // structure.
  Prescan without = Make("-mhe=on -p" + secret);
  EXPECT_TRUE(without.scan.through_library);
  EXPECT_EQ(without.verdict, 2);
  EXPECT_TRUE(without.decodeFailed);
  Prescan with = Prescan7z(file.get(), file->size(), &secret);
  EXPECT_EQ(with.verdict, 0);
  EXPECT_FALSE(with.decodeFailed);
  EXPECT_EQ(with.scan.files, 20u);
  const std::string wrong = "nope";
  Prescan wrongOne = Prescan7z(file.get(), file->size(), &wrong);
  // A wrong password turns the header into noise, so the test asks for any verdict but 0 and does
  // not fix which.
  EXPECT_NE(wrongOne.verdict, 0);
}

// An encoded header written here: our header packed by xz as raw LZMA, at pack position 0.
struct Encoded {
  std::string archive;
  uint64_t headerAt = 0;
};

Encoded EncodedArchive(const std::string& plain, const std::function<void(testsz::Lzma&)>& spoil,
                       uint64_t claimedSize) {
  testsz::Lzma lz = testsz::LzmaOf(plain);
  // The damage is done before the header is written, so a shortened stream is also recorded with
  // its shorter size. The archive stays consistent, and the fault shows when the data is unpacked.
  // An empty function leaves the stream as packed.
  if (spoil) spoil(lz);
  std::string h = N({23, 6, 0, 1, 9, lz.stream.size(), 0, 7, 11, 1}) + std::string(1, '\0');
  h += Num(1) + "\x23\x03\x01\x01" + Num(5) + lz.props;
  h += N({12, claimedSize, 0, 0});
  Encoded e;
  e.archive = testsz::Archive(lz.stream, h);
  e.headerAt = 32 + lz.stream.size();
  return e;
}

Prescan RunEncoded(const Encoded& e) {
  Ref<InFileStream> s(
      InFileStream::open_memory(reinterpret_cast<const uint8_t*>(e.archive.data()), e.archive.size()));
  return Prescan7z(s.get(), e.archive.size(), nullptr);
}

TEST(EncodedHeader, DictionaryBufferFollowsTheUnpackedSize) {
  struct Case {
    const char* name;
    size_t plainSize;
    uint64_t buffer;
  };
  // The buffer is the smaller of dictionary and unpacked size, but at least 4096 bytes. Against
  // the claimed 1 GiB, a header of 10240 bytes gets 10240 and one of 1024 bytes gets 4096.
  for (Case c : {Case{"10 KiB header", 10240, 10240}, Case{"1 KiB header", 1024, 4096}}) {
    // The seven bytes taken off are the header id, the property's five bytes of framing and the
    // end mark: 10233 + 7 = 10240.
    std::string plain = Num(1) + ArchiveProperty(c.plainSize - 7) + Num(0);
    ASSERT_EQ(plain.size(), c.plainSize);
    // The stream claims a 1 GiB dictionary; the header needs only its own size.
    Encoded e = EncodedArchive(plain, [](testsz::Lzma& lz) { lz.props.replace(1, 4, testsz::U32(1u << 30)); },
                               plain.size());
    Prescan p = RunEncoded(e);
    EXPECT_EQ(p.verdict, 0) << c.name;
    EXPECT_EQ(p.scan.lzma_buffer, c.buffer) << c.name;
  }
}

TEST(EncodedHeader, HostileSizesStayBounded) {
  std::string plain = Num(1) + ArchiveProperty(20000) + Num(0);
  struct Case {
    const char* name;
    std::function<void(testsz::Lzma&)> spoil;
    uint64_t claimed;
    int verdict;
    bool decodeFailed;
  };
  const Case cases[] = {
      {"packed data that ends early", [](testsz::Lzma& lz) { lz.stream.resize(lz.stream.size() / 2); },
       plain.size(), 2, true},
      {"unpacked size of 2^62 over a cut stream",
       [](testsz::Lzma& lz) { lz.stream.resize(lz.stream.size() / 2); }, 1ULL << 62, 2, true},
      {"damaged data", [](testsz::Lzma& lz) { lz.stream[lz.stream.size() / 3] ^= 0x5A; }, plain.size(),
       2, true},
  };
  for (const Case& c : cases) {
    // The clock also covers packing the test data. The bound of five seconds would catch a decoder
    // that works its way towards the claimed 2^62 bytes.
    auto start = std::chrono::steady_clock::now();
    Prescan p = RunEncoded(EncodedArchive(plain, c.spoil, c.claimed));
    EXPECT_EQ(p.verdict, c.verdict) << c.name;
    EXPECT_EQ(p.decodeFailed, c.decodeFailed) << c.name;
    EXPECT_LE(p.scan.lzma_buffer, 64u * 1024) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

TEST(PlainHeader, ClaimingTwoToTheSixtyTwoBytes) {
  std::string header = Num(1) + MainStreams(1) + N({5, 1, 0, 0});
  std::string arc = testsz::Archive("", header);
  // The checksum in the start header is left as it was, since Prescan7z reads nothing but the
  // offset and the size.
  arc.replace(20, 8, testsz::U64(1ULL << 62));  // the next-header size
  Ref<InFileStream> s(InFileStream::open_memory(reinterpret_cast<const uint8_t*>(arc.data()), arc.size()));
  Prescan p = Prescan7z(s.get(), arc.size(), nullptr);
  EXPECT_EQ(p.verdict, 0) << "the structure ends inside the bytes there are";
  p.scan.detailed = true;
  sevenz::Reader r(s.get(), 32, 1ULL << 62);
  sevenz::HeaderScan detailed;
  detailed.arc_size = arc.size();
  detailed.base_size = 1ULL << 62;
  detailed.detailed = true;
  // The item limit is lifted and the detailed scan switched on, so this run shows that the claimed
  // size by itself neither fails the scan nor makes it read on.
  detailed.item_limit = UINT64_MAX;
  EXPECT_EQ(detailed.run(r), 0) << "bytes past the end of the file are counted, never read";
  // Cut inside the structure, the scan fails when the file ends.
  std::string cutArc = arc.substr(0, arc.size() - 3);
  // The header ends in 05 01 00 00. Without its last three bytes the files section is announced
  // but its count is gone, while the claimed size still promises more.
  Ref<InFileStream> cut(InFileStream::open_memory(reinterpret_cast<const uint8_t*>(cutArc.data()), cutArc.size()));
  EXPECT_EQ(Prescan7z(cut.get(), cutArc.size(), nullptr).verdict, 2);
}

TEST(PipeSource, NeverHoldsMoreThanFourMiB) {
  auto pipe = std::make_shared<sevenz::PipeSource>();
  const std::string block = testsz::Pattern(3 * kMiB);
  // Five blocks of 3 MiB go through a pipe that holds at most 4 MiB, so the second block cannot
  // fit beside the first and the producer has to wait for the reader.
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(pipe->write(reinterpret_cast<const uint8_t*>(block.data()), block.size()), S_OK);
    pipe->finish(true);
  });
  std::string got;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    // The pause lets the producer run ahead, so the pipe fills up and the bound is put to the
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t n = pipe->read(buf.data(), buf.size());
    // A read of 0 bytes is the end of the data; the loop relies on the producer having called
    // finish.
    if (n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  producer.join();
  EXPECT_EQ(got.size(), 15 * kMiB);
  // The second block starts at 3 MiB, so matching bytes there show that nothing was lost or
  // doubled between two writes.
  EXPECT_EQ(got.substr(3 * kMiB, 100), block.substr(0, 100));
  EXPECT_LE(pipe->peak(), sevenz::PipeSource::kLimit);
  EXPECT_TRUE(pipe->finished_ok());
}

TEST(PipeSource, HaltReleasesAWaitingProducer) {
  auto pipe = std::make_shared<sevenz::PipeSource>();
  // One write of 5 MiB exceeds the 4 MiB limit and nobody reads, so it cannot complete by itself.
  const std::string block = testsz::Pattern(5 * kMiB);
  HRESULT hr = S_OK;
  std::thread producer([&] { hr = pipe->write(reinterpret_cast<const uint8_t*>(block.data()), block.size()); });
  // The delay gives the producer time to fill the pipe and start waiting before it is halted. The
  // result is read after the join, so the two threads do not race for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pipe->halt();
  producer.join();
  EXPECT_EQ(hr, E_ABORT);
}

TEST(SpliceStream, PartsInOrder) {
  Ref<MemInStream> src(MemInStream::make("0123456789"));
  Ref<sevenz::SpliceStream> s(new sevenz::SpliceStream);
  s->add_bytes("ab");
  s->add_range(src.get(), 3, 4);
  s->add_bytes("yz");
  // The parts lie at 0-1 (ab), 2-5 (3456, from offset 3 of the source) and 6-7 (yz). A read of
  // four bytes at 3 thus takes three from the range and one from the last part, and a read at 8 is
  // at the end.
  EXPECT_EQ(s->size(), 8u);
  EXPECT_EQ(read_stream_at(s.get(), 0, 100), "ab3456yz");
  EXPECT_EQ(read_stream_at(s.get(), 3, 4), "456y");
  EXPECT_EQ(read_stream_at(s.get(), 8, 4), "");
}

}  // namespace

namespace {

// The library carries its own LZMA decoder: ours must never be visible to its symbol lookups.
TEST(OwnLzmaDecoder, NotExported) {
  for (const std::string& binary :
       {std::string("/proc/self/exe"), (testsupport::BinaryDir() / "lib/pellora/libtq.so").string()}) {
    // The dynamic symbol table is what the loader searches, and a definition there could take the
    // place of the library's own function of the same name. The exit code is checked first because
    // the output of a failed command would lack the names too.
    auto r = testsupport::Run("nm -D --defined-only " + testsupport::Quote(binary));
    ASSERT_EQ(r.exitCode, 0) << binary << ": " << r.output;
    EXPECT_EQ(r.output.find("LzmaDec_"), std::string::npos) << binary;
  }
}

}  // namespace
