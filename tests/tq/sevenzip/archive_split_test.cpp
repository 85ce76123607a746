// Entries that continue in another volume: extracted or read from the first volume alone,
// from a file whose next volume is missing and from memory. No tool here writes RAR, so the
// volume set (stored entries) is built from the format.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/core/checksum.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsz::Problem;

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
uint32_t Crc(const std::string& s) { return tq::crc32_update(0, s.data(), s.size()); }

// A block: header CRC (low half of the CRC-32 from the type on), type, flags, size, body.
std::string Block(uint8_t type, uint32_t flags, const std::string& body) {
  std::string h;
  h += static_cast<char>(type);
  Put16(h, flags);
  Put16(h, static_cast<uint32_t>(7 + body.size()));
  h += body;
  std::string out;
  Put16(out, Crc(h) & 0xFFFF);
  return out + h;
}

constexpr uint32_t kSplitBefore = 0x01, kSplitAfter = 0x02;

struct Piece {
  std::string name;
  std::string data;      // the part of the entry in this volume
  uint32_t flags = 0;    // kSplitBefore / kSplitAfter
  uint32_t full_crc = 0; // of the whole entry, stored in its last part
  uint32_t full_size = 0;
};

// One volume of a new-style ("name.partN.rar") set.
std::string Volume(bool first, bool more, const std::vector<Piece>& pieces) {
  std::string v = std::string("Rar!\x1A\x07\x00", 7);
  v += Block(0x73, 0x0001 | 0x0010 | (first ? 0x0100 : 0), std::string(6, '\0'));
  for (const Piece& p : pieces) {
    std::string body;
    Put32(body, static_cast<uint32_t>(p.data.size()));
    Put32(body, p.full_size);
    body += '\x03';  // Unix
    Put32(body, (p.flags & kSplitAfter) ? Crc(p.data) : p.full_crc);
    Put32(body, 0x5A9B0000);  // 2025-04-27 00:00 (DOS time)
    body += '\x14';           // version 2.0
    body += '\x30';           // stored
    Put16(body, static_cast<uint32_t>(p.name.size()));
    Put32(body, 0100644);
    body += p.name;
    v += Block(0x74, 0x8000 | p.flags, body) + p.data;
  }
  v += Block(0x7B, more ? 0x0001 : 0, "");
  return v;
}

struct Outcome {
  tq_result result = TQ_OK;
  std::vector<Problem> problems;
};

// Extracts everything into dest, or tests everything when dest is empty.
Outcome ExtractOrTest(tq_archive* a, const std::string& dest) {
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = dest.c_str();
  o.download_mark = 0;
  tq_report* report = tq_report_new();
  Outcome out;
  out.result = dest.empty() ? tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, report)
                            : tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report);
  for (uint64_t i = 0; i < tq_report_count(report); ++i) {
    const char *path = nullptr, *detail = nullptr;
    int32_t kind = 0;
    tq_report_get(report, i, &path, &kind, &detail);
    out.problems.push_back({path ? path : "", kind, detail ? detail : ""});
  }
  tq_report_free(report);
  return out;
}

std::string Slurp(const fs::path& p) {
  const std::vector<uint8_t> bytes = testsupport::ReadBytes(p);
  return std::string(bytes.begin(), bytes.end());
}

int64_t IndexOf(tq_archive* a, const std::string& name) {
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    if (tq_archive_item(a, i, &info) && name == info.path) return static_cast<int64_t>(i);
  }
  return -1;
}

class SzSplit : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    const uint32_t crc = Crc(Whole());
    const uint32_t size = static_cast<uint32_t>(Whole().size());
    const std::string head = Whole().substr(0, 6000), rest = Whole().substr(6000);
    fs::create_directories(P("set"));
    fs::create_directories(P("alone"));
    part1 = Volume(true, true,
                   {{"first.txt", "whole in the first volume\n", 0,
                     Crc("whole in the first volume\n"), 26},
                    {"big.txt", head, kSplitAfter, crc, size}});
    testsupport::WriteText(P("set/x.part1.rar"), part1);
    testsupport::WriteText(P("set/x.part2.rar"),
                           Volume(false, false, {{"big.txt", rest, kSplitBefore, crc, size}}));
    testsupport::WriteText(P("alone/x.part1.rar"), part1);
  }
  static std::string Whole() {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "0123456789";
    return s;
  }
  static std::string Dest(const std::string& name) {
    const fs::path p = P(name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
  }
  static std::string part1;
};
std::string SzSplit::part1;

// The whole set is an ordinary archive: the split entry joins up.
TEST_F(SzSplit, TheWholeSetExtracts) {
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("set/x.part1.rar").c_str(), nullptr, nullptr, &a), TQ_OK);
  const std::string out = Dest("set_out");
  const Outcome o = ExtractOrTest(a, out);
  tq_archive_close(a);
  EXPECT_EQ(o.result, TQ_OK);
  EXPECT_TRUE(o.problems.empty());
  EXPECT_EQ(Slurp(fs::path(out) / "big.txt"), Whole());
  EXPECT_EQ(Slurp(fs::path(out) / "first.txt"), "whole in the first volume\n");
}

// Only the first volume, on disk and in memory: the entry that goes on elsewhere is kept as
// far as it goes and reported as damaged with the missing volume's name; the entry wholly in
// the first volume is extracted cleanly.
TEST_F(SzSplit, AnEntryGoingOnInAMissingVolumeIsReported) {
  struct Case {
    const char* what;
    bool memory;
    const char* volume;
    const char* note;
  };
  const Case cases[] = {
      {"file", false, "x.part2.rar",
       "missing volume x.part2.rar: the files in it and after it are not listed"},
      // The handler asks for the next volume by name from memory too, and the name it
      // missed is the better text.
      {"memory", true, "x.part2.rar",
       "missing volume x.part2.rar: the files in it and after it are not listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq_archive* a = nullptr;
    if (c.memory)
      ASSERT_EQ(tq_archive_open_memory(part1.data(), part1.size(), "x.part1.rar", nullptr, nullptr,
                                       &a),
                TQ_OK);
    else
      ASSERT_EQ(tq_archive_open(P("alone/x.part1.rar").c_str(), nullptr, nullptr, &a), TQ_OK);
    EXPECT_EQ(tq_archive_flags(a) & (TQ_ARCHIVE_DAMAGED | TQ_ARCHIVE_MULTI_VOLUME),
              TQ_ARCHIVE_DAMAGED | TQ_ARCHIVE_MULTI_VOLUME);
    const std::string out = Dest(std::string("alone_out_") + c.what);
    for (const bool testing : {false, true}) {
      SCOPED_TRACE(testing ? "test" : "extract");
      const Outcome o = ExtractOrTest(a, testing ? "" : out);
      EXPECT_EQ(o.result, TQ_FINISHED_WITH_ERRORS);
      // The entry, then the archive's own note.
      ASSERT_EQ(o.problems.size(), 2u);
      EXPECT_EQ(o.problems[0].path, "big.txt");
      EXPECT_EQ(o.problems[0].kind, TQ_PROBLEM_DAMAGED);
      EXPECT_EQ(o.problems[0].detail, std::string("missing volume ") + c.volume +
                                          ": only the part before it was extracted");
      EXPECT_EQ(o.problems[1].path, "x.part1.rar");
      EXPECT_EQ(o.problems[1].kind, TQ_PROBLEM_ARCHIVE);
      EXPECT_EQ(o.problems[1].detail, c.note);
    }
    EXPECT_EQ(Slurp(fs::path(out) / "first.txt"), "whole in the first volume\n");
    const std::string got = Slurp(fs::path(out) / "big.txt");
    EXPECT_LE(got.size(), 6000u);
    EXPECT_EQ(got, Whole().substr(0, got.size()));

    // Reading it gives what the volume holds, never as a clean result.
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool cut = false;
    EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, "big.txt"), 1 << 20, nullptr, nullptr, &data, &size,
                                   &cut),
              TQ_FINISHED_WITH_ERRORS);
    EXPECT_LE(size, 6000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), Whole().substr(0, size));
    tq_free(data);
    data = nullptr;
    EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, "first.txt"), 1 << 20, nullptr, nullptr, &data, &size,
                                   &cut),
              TQ_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "whole in the first volume\n");
    tq_free(data);
    tq_archive_close(a);
  }
}

}  // namespace
