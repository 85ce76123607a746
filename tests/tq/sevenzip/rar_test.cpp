// RAR archives made here by rar, read through the plug-in library and its RAR codec module,
// and checked against unrar: listing, reading into memory, extraction, volume sets and
// passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsz::Out;
using testsz::Problem;
using testsz::Sh;

// Splits on newlines, drops empty lines and sorts the rest, so that tool output compares with
// another sorted list whatever order the tool printed. A last line without a newline still counts:
// "b\n\na" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The outcome of one read, with the bytes already copied out of the library's buffer, so nobody
// has to free anything.
struct Read {
  tq_result result = TQ_OK;
  std::string bytes;
};

// Reads one entry into memory with a limit of 1 << 26 bytes (64 MiB), far above any entry made
// here, so a result cut short is itself a failure. The bytes stay empty when no buffer comes back.
// The checks on content and result code are left to the caller.
Read ReadItem(tq_archive* a, uint64_t index, const tq_callbacks* callbacks = nullptr) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  Read r;
  r.result = tq_archive_read_item(a, index, 1 << 26, callbacks, nullptr, &data, &size, &cut);
  if (data) r.bytes.assign(reinterpret_cast<char*>(data), size);
  tq_free(data);
  EXPECT_FALSE(cut);
  return r;
}

// Looks an entry up by its exact path inside the archive. Returns -1 when no entry has it, which
// would turn into a huge index if it were passed on as uint64_t.
int64_t IndexOf(tq_archive* a, const std::string& name) {
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    if (tq_archive_item(a, i, &info) && name == info.path) return static_cast<int64_t>(i);
  }
  return -1;
}

// A password callback that answers from a list and counts the questions.
struct Answers {
  std::vector<std::string> words;  // the last one repeats; empty: gives up
  int asked = 0;
  // The table keeps a pointer to this object as its user value, so the object must stay alive and
  // in place for as long as the table is in use. The lambda captures nothing, which is what lets
  // it convert to a plain function pointer.
  tq_callbacks table() {
    tq_callbacks c{};
    c.user = this;
    c.password = [](void* user, const char*, const char*, int32_t, char* buffer, uint64_t capacity,
                    bool*) {
      auto* self = static_cast<Answers*>(user);
      // Counted before anything can return, so a question that gets no answer counts too.
      ++self->asked;
      if (self->words.empty()) return false;
      // The index stops at the last word. With {"wrong", "right"} the first question takes index
      // 0, the second index 1, and a third min(2, 1) = 1, "right" again.
      const std::string& w = self->words[std::min<size_t>(self->asked - 1, self->words.size() - 1)];
      // The terminating zero needs room as well: "right" takes a capacity of at least 6.
      if (w.size() + 1 > capacity) return false;
      std::copy(w.begin(), w.end(), buffer);
      buffer[w.size()] = 0;
      return true;
    };
    return c;
  }
};

class SzRar : public testsz::ArchiveSuite {
 protected:
  // Builds one tree and packs it six ways: stored, compressed, solid, split into volumes, and
  // twice with the password "right". With -p only the data is encrypted and the names can be
  // listed by anyone; with -hp the headers are encrypted too, so even opening needs the password.
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    // Pages of text that compress, random bytes that do not, a folder, an empty file and
    // names outside ASCII; the random file is large enough to cross 100 KiB volumes.
    Sh("cd " + D() + " && mkdir -p tree/sub/deep && head -c 300000 /dev/urandom > tree/big.bin && "
       "for i in $(seq 1 4000); do echo \"line $i of a page that compresses\"; done > tree/text.txt && "
       ": > tree/empty && printf 'hi\\n' > 'tree/sub/Ünïcødé ファイル.txt' && "
       "printf 'deep\\n' > tree/sub/deep/x.txt && cd tree && "
       "rar a -idq -r -m0 ../stored.rar . && rar a -idq -r -m3 ../compressed.rar . && "
       "rar a -idq -r -m5 -s ../solid.rar . && rar a -idq -r -m0 -v100k ../vol.rar . && "
       "rar a -idq -r -m3 -pright ../data.rar . && rar a -idq -r -m3 -hpright ../names.rar .");
  }

  // The full path of a file in the suite's folder, quoted for use in a shell command.
  static std::string Q(const std::string& name) { return testsupport::Quote(P(name).string()); }
};

TEST_F(SzRar, TheCodecModuleIsHandedToTheLibrary) {
  const std::string info = tq::sevenzip_codecs_info();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(info.rfind("Codecs 25.00 (/usr/lib/p7zip/Codecs/Rar.so):", 0), 0u) << info;
  // The methods 7z i lists for the module, in its order.
  std::string listed;
  // sed keeps the section from "Codecs:" to the next blank line, and awk prints the last field of
  // the rows whose first column is 1. Each name gets a space in front, to match the text after the
  // colon.
  for (const std::string& line : Lines(Out("7z i | sed -n '/^Codecs:/,/^$/p' | awk '$1 == 1 {print $NF}'")))
    listed += " " + line;
  EXPECT_NE(listed, "");
  EXPECT_EQ(info.substr(info.find(':') + 1), listed);
  EXPECT_TRUE(tq::sz::lib().codecs.has_rar);
  EXPECT_EQ(tq_7zip_codecs_info(), info);
}

TEST_F(SzRar, ListReadAndExtractAsUnrarDoes) {
  for (const char* name : {"stored.rar", "compressed.rar", "solid.rar", "vol.part1.rar",
                           "vol.part2.rar", "vol.part3.rar"}) {
    SCOPED_TRACE(name);
    const std::string base = fs::path(name).stem().string();
    // unrar reads a volume set from its first volume, and lists one volume's entries only.
    const bool volume = base.rfind("vol.", 0) == 0;
    // All three volume names are checked against the same extraction, started from part 1, because
    // opening any volume must give the whole set.
    const std::string first = volume ? "vol.part1.rar" : name;
    const fs::path oracle = P("oracle-" + base), ours = P("ours-" + base);
    Sh("rm -rf " + testsupport::Quote(oracle.string()) + " && mkdir -p " +
       testsupport::Quote(oracle.string()) + " && cd " + testsupport::Quote(oracle.string()) +
       " && unrar x -idq -o+ " + Q(first));

    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open(P(name).string().c_str(), nullptr, nullptr, &a), TQ_OK);
    // The volume set was packed from the same tree as stored.rar, so that archive's listing
    // supplies the full list of names for it.
    EXPECT_EQ(testsz::Names(a), Lines(Out("unrar lb " + Q(volume ? "stored.rar" : name))));
    EXPECT_EQ((tq_archive_flags(a) & TQ_ARCHIVE_SOLID) != 0, base == "solid");
    for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
      tq_item_info info;
      ASSERT_TRUE(tq_archive_item(a, i, &info));
      // A folder has no bytes to compare; the diff of the two trees below covers folders.
      if (info.flags & TQ_ITEM_FOLDER) continue;
      SCOPED_TRACE(info.path);
      const Read r = ReadItem(a, i);
      EXPECT_EQ(r.result, TQ_OK);
      const std::vector<uint8_t> want = testsupport::ReadBytes(oracle / info.path);
      EXPECT_EQ(r.bytes, std::string(want.begin(), want.end()));
    }
    tq_archive_close(a);

    std::vector<Problem> problems;
    // The second pass goes through extraction to disk instead of memory, with its own list of
    // problems.
    EXPECT_EQ(testsz::ExtractC(P(name).string(), ours.string(), {0, nullptr, nullptr, &problems}),
              TQ_OK);
    // The streamed message is evaluated only when the check fails, and then problems[0] exists.
    EXPECT_TRUE(problems.empty()) << problems[0].path << ": " << problems[0].detail;
    // diff -r exits with an error on differing content and also on an entry present in just one of
    // the trees, so both missing and surplus files show.
    Sh("diff -r " + testsupport::Quote(oracle.string()) + " " + testsupport::Quote(ours.string()));
  }
}

TEST_F(SzRar, AVolumeSetOpensFromAnyVolume) {
  for (const char* name : {"vol.part1.rar", "vol.part2.rar", "vol.part3.rar"}) {
    SCOPED_TRACE(name);
    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open(P(name).string().c_str(), nullptr, nullptr, &a), TQ_OK);
    EXPECT_NE(tq_archive_flags(a) & TQ_ARCHIVE_MULTI_VOLUME, 0u);
    std::vector<std::string> volumes;
    for (uint64_t v = 0; v < tq_archive_volume_count(a); ++v)
      volumes.push_back(fs::path(tq_archive_volume_path(a, v)).filename().string());
    // The volumes must come in name order whichever one was opened: starting from part 2 still
    // reports part 1 first.
    EXPECT_EQ(volumes, Lines(Out("cd " + D() + " && ls vol.part*.rar")));
    // Stored without compression, big.bin (300000 bytes) and text.txt (142893) come to 442893
    // bytes, more than four volumes of 102400, so part 3 is certain to exist.
    EXPECT_GE(volumes.size(), 3u);
    tq_archive_close(a);
  }
}

TEST_F(SzRar, DataPasswords) {
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("data.rar").string().c_str(), nullptr, nullptr, &a), TQ_OK);
  // No password has been given yet: the names of this archive are not encrypted.
  EXPECT_EQ(testsz::Names(a), Lines(Out("unrar lb " + Q("data.rar"))));
  const int64_t text = IndexOf(a, "text.txt");
  ASSERT_GE(text, 0);
  const std::string want = Out("unrar p -inul -pright " + Q("data.rar") + " text.txt");

  EXPECT_EQ(ReadItem(a, text).result, TQ_BAD_PASSWORD) << "no password and nobody to ask";
  Answers wrong{{"wrong"}};
  tq_callbacks asks = wrong.table();
  // The archive stays open across the failed reads, so this also shows that a refused password
  // does not spoil later attempts.
  EXPECT_EQ(ReadItem(a, text, &asks).result, TQ_BAD_PASSWORD);
  EXPECT_GE(wrong.asked, 2) << "a refused answer is asked again";
  Answers right{{"wrong", "right"}};
  asks = right.table();
  const Read r = ReadItem(a, text, &asks);
  EXPECT_EQ(r.result, TQ_OK);
  EXPECT_EQ(r.bytes, want);
  // Exactly two: "wrong" is refused once, "right" is accepted, and the accepted password is not
  // asked for again during the read.
  EXPECT_EQ(right.asked, 2);
  tq_archive_close(a);

  std::vector<Problem> problems;
  EXPECT_EQ(testsz::ExtractC(P("data.rar").string(), P("data-wrong").string(),
                             {0, "wrong", nullptr, &problems}),
            TQ_BAD_PASSWORD);
  EXPECT_FALSE(problems.empty());
  EXPECT_FALSE(fs::exists(P("data-wrong/text.txt"))) << "nothing is left for an entry never decoded";
  problems.clear();
  EXPECT_EQ(testsz::ExtractC(P("data.rar").string(), P("data-right").string(),
                             {0, "right", nullptr, &problems}),
            TQ_OK);
  EXPECT_TRUE(problems.empty());
  Sh("mkdir -p " + Q("data-oracle") + " && cd " + Q("data-oracle") + " && unrar x -idq -pright " +
     Q("data.rar") + " && diff -r . " + Q("data-right"));
}

TEST_F(SzRar, HeaderPasswords) {
  tq_archive* a = nullptr;
  // With encrypted headers the failure comes from opening, not from reading an entry, and the
  // handle must stay null.
  EXPECT_EQ(tq_archive_open(P("names.rar").string().c_str(), nullptr, nullptr, &a), TQ_BAD_PASSWORD);
  EXPECT_EQ(a, nullptr);
  tq_open_options o{};
  o.password = "wrong";
  EXPECT_EQ(tq_archive_open(P("names.rar").string().c_str(), &o, nullptr, &a), TQ_BAD_PASSWORD);
  Answers wrong{{"wrong"}};
  tq_callbacks asks = wrong.table();
  EXPECT_EQ(tq_archive_open(P("names.rar").string().c_str(), nullptr, &asks, &a), TQ_BAD_PASSWORD);
  EXPECT_GE(wrong.asked, 2);

  o.password = "right";
  ASSERT_EQ(tq_archive_open(P("names.rar").string().c_str(), &o, nullptr, &a), TQ_OK);
  EXPECT_NE(tq_archive_flags(a) & TQ_ARCHIVE_ENCRYPTED_LIST, 0u);
  EXPECT_EQ(testsz::Names(a), Lines(Out("unrar lb -pright " + Q("names.rar"))));
  const int64_t text = IndexOf(a, "sub/Ünïcødé ファイル.txt");
  ASSERT_GE(text, 0);
  // No callbacks here: the password given at opening must serve for the data as well.
  const Read r = ReadItem(a, text);
  EXPECT_EQ(r.result, TQ_OK);
  EXPECT_EQ(r.bytes, "hi\n");
  tq_archive_close(a);
}

TEST_F(SzRar, ADamagedEntryWithTheRightPasswordIsDamage) {
  // One small entry and one large, each encrypted; a byte in the middle of the large one's
  // data is changed, which leaves every header whole.
  Sh("cd " + D() + " && mkdir -p dmg && printf 'small page\\n' > dmg/a.txt && "
     "head -c 200000 /dev/urandom > dmg/b.bin && cd dmg && rar a -idq -m0 -pright ../dmg.rar a.txt b.bin && "
     "cd .. && size=$(stat -c %s dmg.rar) && printf '\\377\\0\\377' | "
     "dd of=dmg.rar bs=1 seek=$((size / 2)) conv=notrunc status=none");
  EXPECT_NE(testsupport::Run("unrar t -idq -pright " + Q("dmg.rar")).exitCode, 0) << "unrar sees the damage";
  tq_open_options o{};
  o.password = "right";
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("dmg.rar").string().c_str(), &o, nullptr, &a), TQ_OK);
  // The password is right, so a failed check on the data must be reported as damage and not as
  // TQ_BAD_PASSWORD.
  EXPECT_EQ(ReadItem(a, IndexOf(a, "b.bin")).result, TQ_FINISHED_WITH_ERRORS);
  // Read after the damaged entry on purpose: one bad entry must not affect another one in the same
  // open archive.
  const Read small = ReadItem(a, IndexOf(a, "a.txt"));
  EXPECT_EQ(small.result, TQ_OK);
  EXPECT_EQ(small.bytes, "small page\n");
  tq_archive_close(a);

  std::vector<Problem> problems;
  EXPECT_EQ(testsz::ExtractC(P("dmg.rar").string(), P("dmg-out").string(), {0, "right", nullptr, &problems}),
            TQ_FINISHED_WITH_ERRORS);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "b.bin");
  EXPECT_NE(problems[0].kind, TQ_PROBLEM_PASSWORD) << problems[0].detail;
  // "small page\n" is 11 bytes, so the undamaged entry was written in full.
  EXPECT_EQ(testsupport::ReadBytes(P("dmg-out/a.txt")).size(), 11u);
}

}  // namespace
