// Tar sparse members: the records, the map in the data, the expander's pieces, and GNU tar's
// three pax layouts read back through the library.
#include "tq/sevenzip/sparse.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/sevenzip_testutil.h"
#include "tq/sevenzip/decoded_stream.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"

namespace {

using Regions = std::vector<std::pair<uint64_t, uint64_t>>;

// Ends the last line with a newline too, so every row built here holds whole records. The parser
// has no unterminated tail to deal with in this table.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += std::string(l) + "\n";
  return out;
}

// The 0.0 layout repeats its keys: a numbytes record completes the offset record just before it,
// so the order of the lines carries the map. These give regions 0 to 100 and 5000 to 5100, hence
// 200 stored bytes.
const char* const k00[] = {"GNU.sparse.size=10000", "GNU.sparse.numblocks=2", "GNU.sparse.offset=0",
                           "GNU.sparse.numbytes=100", "GNU.sparse.offset=5000",
                           "GNU.sparse.numbytes=100"};

std::string Records00() {
  std::string out;
  for (const char* l : k00) out += std::string(l) + "\n";
  return out;
}

// A row checks three answers separately. The return value says whether sparse records were found,
// `supported` whether they can be expanded, and the segments hold what was read up to the point of
// refusal. A refused map can therefore still list regions, as in the row with 199 stored bytes.
TEST(SparseRecords, Table) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t stored;
    bool found;
    bool supported;
    Regions regions;
  };
  // The lengths add up to 200, which is why rows with these regions pass 200 as the stored size
  // and 199 is refused.
  const Regions two = {{0, 100}, {5000, 100}};
  // The stored size has to match the map. In the 1.0 row it is 712, a 512-byte map block plus 200
  // data bytes, and the regions stay empty because they can be read only from the data. Row order
  // matters: the 1.0 row is used again below by its index, 6.
  const Case cases[] = {
      {"0.0 records", Records00(), 200, true, true, two},
      {"0.0 stored too short", Records00(), 199, true, false, two},
      {"0.1 map", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=2", "GNU.sparse.map=0,100,5000,100"}),
       200, true, true, two},
      {"map against 3 blocks", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=3",
                                      "GNU.sparse.map=0,100,5000,100"}),
       200, true, false, two},
      {"map ending on an offset", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=1",
                                         "GNU.sparse.map=0,100,5000"}),
       200, true, false, {{0, 100}}},
      {"map with an empty element", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=1",
                                           "GNU.sparse.map=0,,100"}),
       200, true, false, {}},
      {"1.0 in the data", Lines({"GNU.sparse.major=1", "GNU.sparse.minor=0", "GNU.sparse.realsize=10000",
                                 "GNU.sparse.name=real"}),
       712, true, true, {}},
      {"SUN.holesdata anywhere", Records00() + "SUN.holesdata=0 100\n", 200, true, false, two},
      {"overlap", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=2",
                         "GNU.sparse.map=0,100,50,100"}),
       200, true, false, {{0, 100}, {50, 100}}},
      {"before the previous end", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=2",
                                         "GNU.sparse.map=5000,100,0,100"}),
       200, true, false, {{5000, 100}, {0, 100}}},
      {"past the real size", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=1",
                                    "GNU.sparse.map=9950,100"}),
       200, true, false, {{9950, 100}}},
      {"zero-length region dropped", Lines({"GNU.sparse.size=10000", "GNU.sparse.numblocks=3",
                                            "GNU.sparse.map=0,100,3000,0,5000,100"}),
       200, true, true, two},
      {"offset twice", Lines({"GNU.sparse.size=10", "GNU.sparse.numblocks=0", "GNU.sparse.offset=0",
                              "GNU.sparse.offset=1"}),
       0, true, false, {}},
      {"numbytes without offset", Lines({"GNU.sparse.size=10", "GNU.sparse.numblocks=1",
                                         "GNU.sparse.numbytes=1"}),
       1, true, false, {{0, 1}}},
      {"no size", Lines({"GNU.sparse.numblocks=0"}), 0, true, false, {}},
      {"number of 20 digits", Lines({"GNU.sparse.size=10000000000000000000"}), 0, true, false, {}},
      {"number at 2^62", Lines({"GNU.sparse.size=4611686018427387904"}), 0, true, false, {}},
      {"marker but no record line", "x GNU.sparse.size 10000\n", 0, false, false, {}},
  };
  // The info is new for every row, so regions or flags of one row cannot make the next one pass.
  for (const Case& c : cases) {
    tq::SparseInfo info;
    EXPECT_EQ(tq::parse_sparse_records(c.text, c.stored, info), c.found) << c.name;
    EXPECT_EQ(info.supported, c.supported) << c.name;
    EXPECT_EQ(info.segments, c.regions) << c.name;
  }
  // Two ways to have no marker: text without any record, and ordinary pax records. Both must
  // return false without touching the caller's info, here seen by the name that was set
  // beforehand.
  tq::SparseInfo kept;
  kept.name = "kept";
  EXPECT_FALSE(tq::parse_sparse_records("short text", 0, kept));
  EXPECT_FALSE(tq::parse_sparse_records("path=some/long/name\nmtime=1\n", 0, kept));
  EXPECT_EQ(kept.name, "kept") << "no marker: the info is left as it was";

  tq::SparseInfo info;
  ASSERT_TRUE(tq::parse_sparse_records(Records00(), 200, info));
  EXPECT_EQ(info.real_size, 10000u);
  EXPECT_EQ(info.stored_size, 200u);
  EXPECT_FALSE(info.map_in_data);
  // This parses into the info already filled by the 0.0 records, so the second call has to replace
  // the earlier `map_in_data`. Index 6 is the row named "1.0 in the data".
  ASSERT_TRUE(tq::parse_sparse_records(cases[6].text, 712, info));
  EXPECT_TRUE(info.map_in_data);
  EXPECT_EQ(info.name, "real");
}

// Tests both sides of the limit: exactly kMaxSparseRegions regions are supported, one more is not.
// The additional empty region shows that the limit counts regions kept, not blocks declared.
TEST(SparseRecords, RegionLimit) {
  for (size_t count : {tq::kMaxSparseRegions, tq::kMaxSparseRegions + 1}) {
    std::string map = "GNU.sparse.map=";
    // One-byte regions at even offsets, "0,1,2,1,4,1,", leave a one-byte hole after each, so they
    // ascend and do not touch. Their stored size is simply `count`.
    for (size_t i = 0; i < count; ++i) map += std::to_string(2 * i) + ",1,";
    map += "0,0";  // one zero-length region more, dropped and not counted
    // Regions must ascend: the zero-length one at 0 would come before; put it at the end.
    map.resize(map.size() - 3);
    // The last real region starts at 2 * count - 2 and ends at 2 * count - 1, so an empty one at 2
    // * count keeps the order. It also lies within the real size of 2 * count + 1 declared below.
    map += std::to_string(2 * count) + ",0";
    // The block number is count + 1 because the empty region is still an element of the map,
    // although it is dropped from the segments.
    std::string text = "GNU.sparse.size=" + std::to_string(2 * count + 1) +
                       "\nGNU.sparse.numblocks=" + std::to_string(count + 1) + "\n" + map + "\n";
    tq::SparseInfo info;
    ASSERT_TRUE(tq::parse_sparse_records(text, count, info));
    // Holds past the limit too: the regions are all listed and `supported` alone tells the caller
    // not to expand them.
    EXPECT_EQ(info.segments.size(), count);
    EXPECT_EQ(info.supported, count <= tq::kMaxSparseRegions) << count;
  }
}

// One call of the expander's sink: the position in the expanded file and the bytes that belong
// there. The comparison lets whole lists of pieces be checked at once.
struct Piece {
  uint64_t at;
  std::string bytes;
  bool operator==(const Piece& o) const { return at == o.at && bytes == o.bytes; }
};

// Feeds the stored bytes in chunks of `step`, the last one shorter if need be, and records what
// reaches the sink. Every feed is expected to return true, for a bad map as well, because the sink
// here does not stop. Bad input shows in `complete` instead.
std::vector<Piece> Expand(const tq::SparseInfo& info, const std::string& stored, size_t step,
                          bool* complete = nullptr) {
  std::vector<Piece> pieces;
  tq::SparseExpander e(info, [&](uint64_t at, const uint8_t* b, size_t n) {
    // The bytes are copied because the pointer is good only while the sink is being called.
    pieces.push_back({at, std::string(reinterpret_cast<const char*>(b), n)});
    return true;
  });
  for (size_t i = 0; i < stored.size(); i += step)
    EXPECT_TRUE(e.feed(reinterpret_cast<const uint8_t*>(stored.data()) + i, std::min(step, stored.size() - i)));
  // Asked after the last chunk, since completeness depends on all regions having received their
  // bytes.
  if (complete) *complete = e.complete();
  return pieces;
}

TEST(SparseExpander, PiecesAndPositions) {
  tq::SparseInfo info;
  ASSERT_TRUE(tq::parse_sparse_records(Records00(), 200, info));
  // The seven bytes after the 200 mapped ones must neither reach the sink nor undo completeness.
  std::string stored = std::string(100, 'a') + std::string(100, 'b') + "ignored";
  bool complete = false;
  // A step larger than the data makes this a single feed, so each region arrives as one piece.
  auto pieces = Expand(info, stored, 1 << 20, &complete);
  EXPECT_EQ(pieces, (std::vector<Piece>{{0, std::string(100, 'a')}, {5000, std::string(100, 'b')}}));
  EXPECT_TRUE(complete);
  // Fed a byte at a time the positions still add up.
  pieces = Expand(info, stored, 1);
  ASSERT_EQ(pieces.size(), 200u);
  // Piece 150 is 50 bytes into the second region, as the first took pieces 0 to 99: 5000 + 50 =
  // 5050.
  EXPECT_EQ(pieces[150].at, 5050u);
}

TEST(SparseExpander, MapInTheData) {
  tq::SparseInfo info;
  ASSERT_TRUE(tq::parse_sparse_records(
      Lines({"GNU.sparse.major=1", "GNU.sparse.minor=0", "GNU.sparse.realsize=10000"}), 712, info));
  // The 1.0 map is decimal lines: the number of regions, then offset and length of each. It takes
  // 17 bytes here and is padded to 512, after which the region data begins. The padding is 'F'
  // rather than zeros, so the expander has to skip it without reading it as part of the map.
  std::string map = "2\n0\n100\n5000\n100\n";
  std::string stored = map + std::string(512 - map.size(), 'F') + std::string(100, 'a') + std::string(100, 'b');
  ASSERT_EQ(stored.size(), 712u);
  // Steps 1 and 7 split numbers between feeds. With 7, one chunk also straddles the end of the
  // map: it covers bytes 511 to 517, one of padding and six of data. Step 4096 passes everything
  // at once.
  for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
    bool complete = false;
    auto pieces = Expand(info, stored, step, &complete);
    std::string at0, at5000;
    // How many pieces arrive depends on the step, so they are joined per region before comparing.
    for (const Piece& p : pieces) (p.at < 5000 ? at0 : at5000) += p.bytes;
    EXPECT_EQ(at0, std::string(100, 'a')) << step;
    EXPECT_EQ(at5000, std::string(100, 'b')) << step;
    EXPECT_TRUE(complete) << step;
  }
  // Maps that must be refused while they are being read. A region needs at least four bytes of
  // map, two lines of a digit and a newline, so 712 stored bytes cannot describe more than 178
  // regions and a count of 179 is already too many.
  struct Bad {
    const char* name;
    std::string map;
  };
  for (const Bad& b : {Bad{"letter", "2\n0\nx\n"}, Bad{"empty line", "2\n\n"},
                       Bad{"count beyond a quarter of the data", "179\n"},
                       Bad{"regions out of order", "2\n5000\n100\n0\n100\n"},
                       Bad{"huge number", "1\n99999999999999999999\n1\n"}}) {
    std::string s = b.map + std::string(512 - b.map.size(), 'F') + std::string(200, 'd');
    s.resize(712);
    // Starts as true, the opposite of the expected answer, so that false has to come from the
    // expander.
    bool complete = true;
    // No piece may come out at all: in the out-of-order map the first region is valid by itself,
    // yet nothing of it may be handed on before the whole map is accepted.
    auto pieces = Expand(info, s, 64, &complete);
    EXPECT_FALSE(complete) << b.name;
    EXPECT_TRUE(pieces.empty()) << b.name;
  }
}

// The two reasons for no output look different to the caller. A sink that returns false makes feed
// return false, while an unsupported info makes feed accept and drop the bytes, so only `complete`
// reveals it.
TEST(SparseExpander, SinkCanStop) {
  tq::SparseInfo info;
  ASSERT_TRUE(tq::parse_sparse_records(Records00(), 200, info));
  tq::SparseExpander e(info, [](uint64_t, const uint8_t*, size_t) { return false; });
  std::string stored(200, 'x');
  EXPECT_FALSE(e.feed(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
  // A default info counts as unsupported, with no parse needed to mark it so.
  tq::SparseInfo unsupported;
  tq::SparseExpander never(unsupported, [](uint64_t, const uint8_t*, size_t) { return true; });
  EXPECT_TRUE(never.feed(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
  EXPECT_FALSE(never.complete());
}

// GNU tar writes the three pax layouts; the library hands over the stored bytes and the
// records as the entry's comment. Expanded by our regions they give the file back.
class TarSparse : public ::testing::TestWithParam<const char*> {};

TEST_P(TarSparse, RoundTripThroughTheLibrary) {
  using namespace tq::sz;
  ASSERT_TRUE(lib().loaded) << lib().error;
  testsupport::TempDir dir;
  std::string src = (dir / "holey").string();
  // The file is a 10 MiB hole with one block of random data at 2000 * 4096 = 8192000. Without
  // conv=notrunc dd would cut the file off after that block and the trailing hole would be gone.
  auto made = testsupport::Run(
      "truncate -s 10M " + testsupport::Quote(src) + " && head -c 4096 /dev/urandom | dd of=" +
      testsupport::Quote(src) + " bs=4096 seek=2000 conv=notrunc status=none");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::string tarPath = (dir / "t.tar").string();
  // tar runs inside the folder so that the member is called plain "holey", which the name checks
  // below rely on.
  auto tarred = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) +
                                 " && tar --format=pax --sparse --sparse-version=" + GetParam() +
                                 " -cf t.tar holey");
  ASSERT_EQ(tarred.exitCode, 0) << tarred.output;

  int err = 0;
  Ref<InFileStream> file(InFileStream::open({tarPath}, err));
  ASSERT_TRUE(file);
  Ref<IInArchive> arc = testsz::OpenHandler("tar", file.get());
  ASSERT_TRUE(arc);
  uint32_t items = 0;
  ASSERT_EQ(arc->GetNumberOfItems(&items), S_OK);
  ASSERT_EQ(items, 1u);
  Prop path, size, comment;
  ASSERT_EQ(arc->GetProperty(0, kpidPath, &path), S_OK);
  ASSERT_EQ(arc->GetProperty(0, kpidSize, &size), S_OK);
  ASSERT_EQ(arc->GetProperty(0, kpidComment, &comment), S_OK);
  std::string name, records;
  uint64_t stored = 0;
  ASSERT_TRUE(path.get_str(name));
  ASSERT_TRUE(size.get_u64(stored));
  ASSERT_TRUE(comment.get_str(records)) << "the sparse records come as the comment";

  tq::SparseInfo info;
  // The listed size serves as the stored size here. For 1.0 it includes the map at the front of
  // the data, which is why the whole decoded stream is fed to the expander later.
  ASSERT_TRUE(tq::parse_sparse_records(records, stored, info)) << records;
  ASSERT_TRUE(info.supported) << records;
  EXPECT_EQ(info.real_size, 10u << 20);
  bool v10 = std::string(GetParam()) == "1.0";
  EXPECT_EQ(info.map_in_data, v10);
  const Regions region = {{2000 * 4096, 4096}};
  EXPECT_EQ(info.segments, v10 ? Regions() : region) << records;
  // The 0.0 layout keeps the real name on the member. The other two put a substitute path there
  // and the real name into a record, so a reader has to take it from `info.name`.
  if (std::string(GetParam()) == "0.0") {
    EXPECT_EQ(name, "holey");
    EXPECT_EQ(stored, 4096u) << "one 4 KiB region of 10 MiB: only the stored bytes are listed";
  } else {
    // A search from the end limited to position 0 is a test for the prefix. The middle of the path
    // is chosen by tar and is not compared; "/holey" is the six characters at the end.
    EXPECT_EQ(name.rfind("./GNUSparseFile.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 6), "/holey") << name;
    EXPECT_EQ(info.name, "holey") << "the real name is in GNU.sparse.name";
  }

  Ref<DecodedStream> decoded(DecodedStream::make(arc.get(), 0));
  // Filled with zeros in advance, because the expander reports only stored regions and the holes
  // are left as they are.
  std::string expanded(info.real_size, '\0');
  tq::SparseExpander e(info, [&](uint64_t at, const uint8_t* b, size_t n) {
    // The offset is checked first so that the subtraction cannot wrap, and comparing n with the
    // remaining room avoids the overflow that at + n could have.
    if (at > expanded.size() || n > expanded.size() - at) return false;
    std::memcpy(&expanded[at], b, n);
    return true;
  });
  std::string buf(1 << 16, '\0');
  uint64_t total = 0;
  // A read may return less than the buffer holds, so only a read of zero bytes ends the loop.
  for (;;) {
    uint32_t got = 0;
    ASSERT_EQ(decoded->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got), S_OK);
    if (got == 0) break;
    total += got;
    ASSERT_TRUE(e.feed(reinterpret_cast<const uint8_t*>(buf.data()), got));
  }
  EXPECT_EQ(total, stored);
  EXPECT_EQ(decoded->result, 0);
  EXPECT_TRUE(e.complete());
  auto original = testsupport::ReadBytes(src);
  // Compared as a bool, so a mismatch does not print two strings of 10 MiB.
  EXPECT_TRUE(expanded == std::string(original.begin(), original.end()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TarSparse, ::testing::Values("0.0", "0.1", "1.0"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "0.1" becomes "v0_1".
                           std::string n = i.param;
                           return "v" + n.substr(0, 1) + "_" + n.substr(2);
                         });

}  // namespace
