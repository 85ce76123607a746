// Extraction and testing through the C interface with the real plug-in: round trips of
// 7z and tar kinds against the source tree, a flipped byte found by testing, hostile names
// kept inside the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/core/checksum.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsz::Sh;

class SzExtract : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    Sh("cd " + D() + " && mkdir -p src/d/e && cd src && printf hello > a && : > empty && "
       "head -c 300000 /dev/urandom > d/big && printf x > d/e/f && ln -s a sym && ln a hard && "
       "chmod 750 d/e && cd .. && "
       "(cd src && 7z a -bd -ms=on -snl ../solid.7z . > /dev/null) && "
       "(cd src && 7z a -bd -ms=off -snl ../plain.7z . > /dev/null) && "
       "tar cf t.tar -C src . && gzip -k t.tar && xz -k t.tar && zstd -q -k t.tar");
  }

  static tq_result Extract(const std::string& archive, const std::string& dest,
                           uint64_t* problems = nullptr, const char* password = nullptr) {
    std::vector<testsz::Problem> list;
    const tq_result r = testsz::ExtractC(archive, dest, {0, password, nullptr, &list});
    if (problems) *problems = list.size();
    return r;
  }

  static tq_result Test(const std::string& archive, uint64_t* problems) {
    tq_archive* a = nullptr;
    tq_result r = tq_archive_open(archive.c_str(), nullptr, nullptr, &a);
    if (r != TQ_OK) return r;
    tq_report* report = tq_report_new();
    r = tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, report);
    *problems = tq_report_count(report);
    tq_report_free(report);
    tq_archive_close(a);
    return r;
  }
};

TEST_F(SzExtract, RoundTripsEqualTheSource) {
  for (const char* name : {"solid.7z", "plain.7z", "t.tar", "t.tar.gz", "t.tar.xz", "t.tar.zst"}) {
    SCOPED_TRACE(name);
    const std::string out = P(std::string("out_") + name).string();
    fs::create_directories(out);
    ASSERT_EQ(Extract(P(name).string(), out), TQ_OK);
    auto diff = testsupport::Run("diff -r --no-dereference " + Quote(P("src").string()) + " " +
                                 Quote(out));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    EXPECT_TRUE(fs::is_symlink(fs::path(out) / "sym"));
    EXPECT_EQ(fs::read_symlink(fs::path(out) / "sym"), "a");
    EXPECT_EQ(fs::status(fs::path(out) / "d/e").permissions() & fs::perms::all,
              fs::perms(0750));
    uint64_t problems = 1;
    EXPECT_EQ(Test(P(name).string(), &problems), TQ_OK);
    EXPECT_EQ(problems, 0u);
  }
}

TEST_F(SzExtract, TestingFindsAFlippedByte) {
  // Stored, so the flipped byte reaches the CRC check instead of the decoder.
  Sh("cd " + D() + " && (cd src && 7z a -bd -mx=0 ../flip.7z d/big > /dev/null) && "
     "printf '\\377' | dd of=flip.7z bs=1 seek=1000 conv=notrunc status=none");
  uint64_t problems = 0;
  EXPECT_EQ(Test(P("flip.7z").string(), &problems), TQ_FINISHED_WITH_ERRORS);
  EXPECT_EQ(problems, 1u);
  EXPECT_FALSE(fs::exists(P("d")));
}

TEST_F(SzExtract, HostileNamesStayInside) {
  Sh("cd " + D() + " && mkdir -p h/in && cd h/in && printf bad > x && ln -s /etc/passwd out && "
     "tar cf ../h.tar -P --transform 's,^x$,../x,' x && "
     "tar rf ../h.tar -P --transform 's,^x$,/abs,' x && "
     "tar rf ../h.tar -P --transform 's,^x$,a/../../y,' x && tar rf ../h.tar out");
  const std::string out = P("h/dest").string();
  fs::create_directories(out);
  uint64_t problems = 0;
  const tq_result r = Extract(P("h/h.tar").string(), out, &problems);
  EXPECT_EQ(r, TQ_FINISHED_WITH_ERRORS);
  EXPECT_EQ(problems, 3u);  // "../x", "a/../../y" and the link to /etc/passwd
  EXPECT_FALSE(fs::exists(P("h/x")));
  EXPECT_FALSE(fs::exists(P("h/y")));
  EXPECT_FALSE(fs::exists("/abs"));
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (fs::is_symlink(e.path())) continue;
    const std::string real = fs::canonical(e.path()).string();
    EXPECT_EQ(real.rfind(fs::canonical(out).string(), 0), 0u) << real;
  }
  if (fs::is_symlink(fs::path(out) / "out")) ADD_FAILURE() << "a link out was made";
}

// A wrong password mostly fails at the decoder's first byte, before any file is opened, and
// nothing is written. Now and then (the archive's IV is random) its garbage passes that check:
// the entries are then extracted once more and kept as damaged files whose reports carry the
// password doubt, as `7z x` keeps them. So the LZMA case takes a wrong password that `7z x`
// shows to fail at once, and the other road is shown by stored data, which never fails early.
TEST_F(SzExtract, EncryptedEntries) {
  Sh("cd " + D() + "/src && 7z a -bd -pright ../enc.7z a d/big > /dev/null && "
     "7z a -bd -mx=0 -pright ../enc_stored.7z a d/big > /dev/null");
  const std::string at_once = testsz::Out(
      "cd " + D() + " && for p in wrong wrong1 wrong2 wrong3 wrong4 wrong5; do "
      "rm -rf probe && 7z x -bd -y -p$p -oprobe enc.7z > /dev/null 2>&1; "
      "[ -e probe/d/big ] || { echo $p; break; }; done; rm -rf probe");
  ASSERT_FALSE(at_once.empty());
  struct Case {
    const char* archive;
    const char* password;
    tq_result result;
    bool kept;            // d/big is on disk
    int32_t kind;         // of the report of each entry, when there is one
    const char* detail;
    int32_t flags;
  };
  const std::string wrong = at_once.substr(0, at_once.find('\n'));
  for (Case c : {Case{"enc.7z", "right", TQ_OK, true, 0, "", 0},
                 Case{"enc.7z", wrong.c_str(), TQ_BAD_PASSWORD, false, TQ_PROBLEM_NOT_EXTRACTED,
                      "not extracted: data error", 1},
                 Case{"enc.7z", nullptr, TQ_BAD_PASSWORD, false, TQ_PROBLEM_PASSWORD,
                      "no password", 0},
                 Case{"enc_stored.7z", "wrong", TQ_BAD_PASSWORD, true, TQ_PROBLEM_CRC,
                      "CRC error", 1}}) {
    const std::string label = std::string(c.archive) + "_" + (c.password ? c.password : "none");
    SCOPED_TRACE(label);
    const std::string out = P("out_" + label).string();
    fs::create_directories(out);
    std::vector<testsz::Problem> problems;
    EXPECT_EQ(testsz::ExtractC(P(c.archive).string(), out, {0, c.password, nullptr, &problems}),
              c.result);
    EXPECT_EQ(fs::exists(fs::path(out) / "d/big"), c.kept);
    if (c.result == TQ_OK) {
      EXPECT_TRUE(problems.empty());
      auto cmp = testsupport::Run("cmp " + Quote(P("src/d/big").string()) + " " +
                                  Quote(out + "/d/big"));
      EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
      continue;
    }
    ASSERT_EQ(problems.size(), 2u);
    for (const testsz::Problem& p : problems) {
      SCOPED_TRACE(p.path);
      EXPECT_EQ(p.kind, c.kind);
      EXPECT_EQ(p.detail, c.detail);
      EXPECT_EQ(p.flags, c.flags);
    }
  }
}

// A 7z keeps a link's text as its data, so texts no file system makes are made from a
// regular file: its mode (0600, the only one in the plain header) becomes 0120777, and both
// checksums of the header are written again.
void TurnIntoLink(const fs::path& archive) {
  std::vector<uint8_t> b = testsupport::ReadBytes(archive);
  ASSERT_GE(b.size(), 32u);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const size_t start = 32 + le(12, 8), size = le(20, 8);
  ASSERT_LE(start + size, b.size());
  const uint8_t file_mode[] = {0x20, 0x80, 0x80, 0x81};  // archive bit, mode 0100600
  const auto header = b.begin() + static_cast<std::ptrdiff_t>(start);
  auto at = std::search(header, header + static_cast<std::ptrdiff_t>(size), file_mode, file_mode + 4);
  ASSERT_NE(at, header + static_cast<std::ptrdiff_t>(size));
  ASSERT_EQ(std::search(at + 1, header + static_cast<std::ptrdiff_t>(size), file_mode, file_mode + 4),
            header + static_cast<std::ptrdiff_t>(size));
  at[2] = 0xFF;
  at[3] = 0xA1;
  put32(28, tq::crc32_update(0, b.data() + start, size));
  put32(8, tq::crc32_update(0, b.data() + 12, 20));
  testsupport::WriteBytes(archive, b);
}

TEST_F(SzExtract, LinkTextsNoFileSystemMakes) {
  struct Case {
    const char* name;
    std::string text;
    const char* target;   // of the link made, or null
    const char* problem;  // the one report's text, or null
  };
  const Case cases[] = {
      {"nuls", std::string("target\0\0", 8), "target", nullptr},
      {"empty", "", nullptr, "link target missing"},
      {"long", std::string(65537, 'a'), nullptr, "link target too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = P(std::string("lt_") + c.name);
    fs::create_directories(in);
    testsupport::WriteText(in / "l", c.text);
    Sh("cd " + Quote(in.string()) + " && chmod 600 l && touch -d @1700000000 l && "
       "7z a -bd -mhc=off ../" + c.name + ".7z l > /dev/null");
    const fs::path archive = P(std::string(c.name) + ".7z");
    TurnIntoLink(archive);
    const fs::path out = in / "out";
    fs::create_directories(out);
    std::vector<testsz::Problem> problems;
    EXPECT_EQ(testsz::ExtractC(archive.string(), out.string(), {0, nullptr, nullptr, &problems}),
              c.problem ? TQ_FINISHED_WITH_ERRORS : TQ_OK);
    if (c.target) {
      EXPECT_TRUE(fs::is_symlink(out / "l"));
      EXPECT_EQ(fs::read_symlink(out / "l"), c.target);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(out / "l")));
    }
    ASSERT_EQ(problems.size(), c.problem ? 1u : 0u);
    if (c.problem) {
      EXPECT_EQ(problems[0].kind, TQ_PROBLEM_NOT_EXTRACTED);
      EXPECT_EQ(problems[0].detail, c.problem);
    }
  }
}

// The ZIP reader hands the methods it lacks to the plug-in.
TEST_F(SzExtract, ZipMethodsOfThePlugIn) {
  struct Case {
    const char* name;
    const char* command;
  };
  for (Case c : {Case{"bz.zip", "zip -q -Z bzip2 ../bz.zip a d/big"},
                 Case{"lzma.zip", "7z a -bd -tzip -mm=LZMA ../lzma.zip a d/big > /dev/null"},
                 Case{"ppmd.zip", "7z a -bd -tzip -mm=PPMd ../ppmd.zip a d/big > /dev/null"}}) {
    SCOPED_TRACE(c.name);
    Sh("cd " + D() + "/src && " + c.command);
    const std::string out = P(std::string("z_") + c.name).string();
    fs::create_directories(out);
    ASSERT_EQ(Extract(P(c.name).string(), out), TQ_OK);
    for (const char* f : {"a", "d/big"}) {
      auto cmp = testsupport::Run("cmp " + Quote(P("src").string() + "/" + f) + " " +
                                  Quote(out + "/" + f));
      EXPECT_EQ(cmp.exitCode, 0) << f << cmp.output;
    }
  }
}

// Data that stops decoding part way leaves what was decoded, reported, as `7z x`, `tar -xzf`
// and `gzip -d` leave it: a corrupt LZMA stream in a 7z, a tar.gz cut short, and a .gz with
// bytes after its end, whose file is whole.
TEST_F(SzExtract, DamagedDataKeepsWhatWasDecoded) {
  Sh("cd " + D() + " && mkdir -p dmg/src && seq 1 200000 > dmg/src/n.txt && cd dmg && "
     "(cd src && 7z a -bd -m0=lzma ../lzma.7z n.txt > /dev/null) && "
     "printf '\\377\\377\\377\\377' | dd of=lzma.7z bs=1 seek=5000 conv=notrunc status=none && "
     "tar czf n.tgz -C src n.txt && head -c 150000 n.tgz > cut.tgz && "
     "gzip -c src/n.txt > n.txt.gz && printf 'trailing bytes' >> n.txt.gz");
  const std::string source = testsupport::Run("cat " + Quote(P("dmg/src/n.txt").string())).output;
  struct Case {
    const char* name;
    bool whole;
  };
  for (const Case c : {Case{"lzma.7z", false}, Case{"cut.tgz", false}, Case{"n.txt.gz", true}}) {
    SCOPED_TRACE(c.name);
    const std::string out = P(std::string("dmg/out_") + c.name).string();
    fs::create_directories(out);
    std::vector<testsz::Problem> problems;
    EXPECT_EQ(testsz::ExtractC(P(std::string("dmg/") + c.name).string(), out,
                               {0, nullptr, nullptr, &problems}),
              TQ_FINISHED_WITH_ERRORS);
    bool named = false;
    for (const auto& p : problems) named = named || p.path == "n.txt";
    EXPECT_TRUE(named);
    const fs::path kept = fs::path(out) / "n.txt";
    if (!fs::exists(kept)) {
      ADD_FAILURE() << "nothing kept";
      continue;
    }
    const std::string bytes = testsupport::Run("cat " + Quote(kept.string())).output;
    if (c.whole) {
      EXPECT_EQ(bytes, source);
      continue;
    }
    EXPECT_GT(bytes.size(), 10000u);
    EXPECT_LT(bytes.size(), source.size());
    EXPECT_EQ(bytes.substr(0, 10000), source.substr(0, 10000));
  }
}

}  // namespace
