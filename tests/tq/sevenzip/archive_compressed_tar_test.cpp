// Compressed tars larger than the decoded stream's head, through the C interface: opened,
// listed, extracted and read by item equal to the source, decoding the stream once while
// the spool holds it, and again for each later pass when it cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tests/tq/sevenzip/sevenzip_testutil.h"
#include "tq/api/handle.h"
#include "tq/sevenzip/decoded_stream.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsz::Names;
using testsz::Sh;

// Builds one tar and its three compressed forms once for the suite; the tests read them and write
// elsewhere.
class SzCompressedTar : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    // Each compressor keeps its input, so the next can still read t.tar. The names list drops the
    // slash tar puts after folders and is sorted, the form the test compares with Names.
    ArchiveSuite::SetUpTestSuite();
    // "big" reaches far past the 1 MiB head; "z" lies after it.
    Sh("cd " + D() + " && mkdir -p src/d/e && cd src && printf hello > a && "
       "head -c 2500000 /dev/urandom > big && head -c 600000 /dev/urandom > d/mid && "
       "printf x > d/e/f && printf zz > z && ln -s a sym && cd .. && "
       "tar cf t.tar -C src a big d sym z && gzip -k t.tar && xz -k t.tar && zstd -q -k t.tar && "
       "tar tf t.tar | sed 's,/$,,' | sort > names");
  }
};

// Returns the position of the item with exactly this path, or -1 when there is none.
int64_t Index(tq_archive* a, const std::string& path) {
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    if (tq_archive_item(a, i, &info) && path == info.path) return static_cast<int64_t>(i);
  }
  return -1;
}

// Copies the item into a string and frees the buffer it was given. The 1 GiB limit lies far above
// the test data, and truncated starts as true so that the check fails if the call leaves it unset.
std::string ReadItem(tq_archive* a, const std::string& path) {
  const int64_t i = Index(a, path);
  EXPECT_GE(i, 0) << path;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool truncated = true;
  EXPECT_EQ(tq_archive_read_item(a, static_cast<uint64_t>(i), 1 << 30, nullptr, nullptr, &data,
                                 &size, &truncated),
            TQ_OK)
      << path;
  EXPECT_FALSE(truncated) << path;
  std::string out(reinterpret_cast<const char*>(data), size);
  tq_free(data);
  return out;
}

std::string FileText(const fs::path& p) {
  const auto b = testsupport::ReadBytes(p.string());
  return std::string(b.begin(), b.end());
}

// Runs each archive with a working spool and with three ways of losing it. Losing the spool may
// cost extra decoding passes but must not change a result or cause an error.
TEST_F(SzCompressedTar, OpenedListedExtractedAndReadEqualTheSource) {
  const std::string names = testsz::Out("cat " + Quote(P("names").string()));
  const std::string tmp = P("tmp").string();
  fs::create_directories(tmp);
  // The largest offset, which no write here reaches, so it switches the fault off.
  const uint64_t off = ~uint64_t(0);
  const uint64_t cap = tq::sz::spool_cap.load();
  struct Mode {
    const char* name;
    std::optional<std::string> tmpdir;
    uint64_t cap;
    // Offset at which writing the spool fails, far below the size of the tar, so it strikes while
    // opening decodes the stream.
    uint64_t faultAt;
    bool spooled;
  };
  const Mode modes[] = {
      {"spooled", tmp, cap, off, true},
      {"no spool", tmp, 0, off, false},
      {"TMPDIR missing", tmp + "/missing", cap, off, false},
      {"write error", tmp, cap, 100000, false},
  };
  const std::string big = FileText(P("src/big"));
  const std::string mid = FileText(P("src/d/mid"));
  int run = 0;
  for (const char* archive : {"t.tar.xz", "t.tar.gz", "t.tar.zst"}) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(archive) + ", " + m.name);
      testsupport::ScopedEnv env("TMPDIR", m.tmpdir);
      // Set before opening, because opening decodes the whole stream and settles whether a spool
      // exists.
      testsz::SpoolSeams seams(m.cap, m.faultAt);
      tq_archive* a = nullptr;
      ASSERT_EQ(tq_archive_open(P(archive).c_str(), nullptr, nullptr, &a), TQ_OK);
      tq::sz::spool_write_fault_at = off;
      tq::sz::DecodedStream* ds = testsz::Sz(a->archive).decoded;
      ASSERT_NE(ds, nullptr);
      EXPECT_EQ(ds->passes, 1u) << "opening decodes once";
      EXPECT_TRUE(ds->ended);
      EXPECT_EQ(ds->result, 0);
      // After a write error the spool must count as empty, although bytes before the fault were
      // stored: a partial one cannot serve later passes.
      EXPECT_EQ(ds->spool_end(), m.spooled ? ds->total : 0u);
      EXPECT_EQ(tq_archive_flags(a) & 0x40u, 0u) << "the listing is certain";

      std::string listed;
      for (const std::string& n : Names(a)) listed += n + "\n";
      EXPECT_EQ(listed, names);

      const std::string out = P("out" + std::to_string(run++)).string();
      fs::create_directories(out);
      tq_extract_options o;
      tq_extract_options_default(&o);
      o.destination = out.c_str();
      o.download_mark = 0;
      tq_report* report = tq_report_new();
      EXPECT_EQ(tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report), TQ_OK);
      EXPECT_EQ(tq_report_count(report), 0u);
      tq_report_free(report);
      auto diff = testsupport::Run("diff -r --no-dereference " + Quote(P("src").string()) + " " +
                                   Quote(out));
      EXPECT_EQ(diff.exitCode, 0) << diff.output;
      // Without a spool, extraction decodes the stream again, making 2 passes.
      EXPECT_EQ(ds->passes, m.spooled ? 1u : 2u) << "after extraction";

      EXPECT_EQ(ReadItem(a, "z"), "zz");
      EXPECT_TRUE(ReadItem(a, "big") == big);
      EXPECT_TRUE(ReadItem(a, "d/mid") == mid);
      // Each of the three reads costs one more pass without a spool: 2 + 3 = 5.
      EXPECT_EQ(ds->passes, m.spooled ? 1u : 5u) << "after reading items";
      tq_archive_close(a);
    }
  }
  // Also shows that the missing TMPDIR folder was not created.
  EXPECT_TRUE(fs::is_empty(tmp)) << "no spool left behind";
}

}  // namespace
