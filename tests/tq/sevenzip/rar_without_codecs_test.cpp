// RAR archives when the plug-in library has no RAR codec module (its codecs folder is an
// empty one here): listing works, decoding answers the unsupported method, never a password
// question, and extraction leaves no empty files for entries it could not decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/core/platform.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsz::Out;
using testsz::Problem;
using testsz::Sh;

int64_t IndexOf(tq_archive* a, const std::string& name) {
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    if (tq_archive_item(a, i, &info) && name == info.path) return static_cast<int64_t>(i);
  }
  return -1;
}

int gAsked = 0;
bool AnswerRight(void*, const char*, const char*, int32_t, char* buffer, uint64_t, bool*) {
  ++gAsked;
  std::strcpy(buffer, "right");
  return true;
}

class SzRarWithoutCodecs : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    codecs = new testsupport::TempDir;
    // Before the library is bound: the binding reads the folder once per process.
    tq::platform::set_sevenzip_codecs_folder_for_test(codecs->path().string());
    ArchiveSuite::SetUpTestSuite();
    Sh("cd " + D() + " && mkdir -p tree/sub && "
       "for i in $(seq 1 2000); do echo \"line $i\"; done > tree/text.txt && "
       "printf 'a second page\\n' > tree/sub/page.txt && : > tree/empty && cd tree && "
       "rar a -idq -r -m3 ../compressed.rar . && rar a -idq -r -m3 -pright ../data.rar . && "
       "rar a -idq -r -m0 ../stored.rar . && cd .. && mkdir mixed && cd mixed && "
       "for i in 1 2 3 4; do seq 1 3000 > c$i.txt; done && head -c 50000 /dev/urandom > s.bin && "
       "rar a -idq -m3 -pright ../mixed.rar c1.txt c2.txt c3.txt c4.txt && "
       "rar a -idq -m0 -pright ../mixed.rar s.bin");
  }
  static void TearDownTestSuite() {
    ArchiveSuite::TearDownTestSuite();
    delete codecs;
    codecs = nullptr;
  }
  static testsupport::TempDir* codecs;
};
testsupport::TempDir* SzRarWithoutCodecs::codecs = nullptr;

TEST_F(SzRarWithoutCodecs, TheTextAndTheLogSayRarOnlyLists) {
  EXPECT_FALSE(tq::sz::lib().codecs.has_rar);
  const std::string text = "RAR listing only: no RAR codec module in " + codecs->path().string();
  EXPECT_EQ(tq::sevenzip_codecs_info(), text);
  // The first RAR opened in the process says it in the log, and only the first.
  for (const char* line : {"[tq] ", ""}) {
    ::testing::internal::CaptureStderr();
    tq_archive* a = nullptr;
    EXPECT_EQ(tq_archive_open(P("compressed.rar").string().c_str(), nullptr, nullptr, &a), TQ_OK);
    tq_archive_close(a);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), *line ? line + text + "\n" : "");
  }
}

TEST_F(SzRarWithoutCodecs, ListingWorksAndReadingAnswersTheMethod) {
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("compressed.rar").string().c_str(), nullptr, nullptr, &a), TQ_OK);
  std::vector<std::string> want;
  for (const std::string& line : {std::string("empty"), std::string("sub"),
                                  std::string("sub/page.txt"), std::string("text.txt")})
    want.push_back(line);
  EXPECT_EQ(testsz::Names(a), want);

  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, "text.txt"), 1 << 20, nullptr, nullptr, &data, &size, &cut),
            TQ_FINISHED_WITH_ERRORS);
  tq_free(data);

  // Through the batch reader the report names the cause.
  const uint32_t index = static_cast<uint32_t>(IndexOf(a, "text.txt"));
  tq_report* report = tq_report_new();
  tq_read_options o;
  tq_read_options_default(&o);
  int delivered = 0;
  auto take = [](void* user, uint32_t, uint8_t* bytes, uint64_t) {
    ++*static_cast<int*>(user);
    tq_free(bytes);
    return true;
  };
  EXPECT_NE(tq_archive_read_items(a, &index, 1, &o, take, &delivered, nullptr, nullptr, report), TQ_OK);
  EXPECT_EQ(delivered, 0);
  ASSERT_EQ(tq_report_count(report), 1u);
  const char *path = nullptr, *detail = nullptr;
  int32_t kind = 0;
  tq_report_get(report, 0, &path, &kind, &detail);
  EXPECT_STREQ(detail, "unsupported method");
  tq_report_free(report);
  tq_archive_close(a);
}

TEST_F(SzRarWithoutCodecs, StoredEntriesNeedNoCodec) {
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("stored.rar").string().c_str(), nullptr, nullptr, &a), TQ_OK);
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, "sub/page.txt"), 1 << 20, nullptr, nullptr, &data, &size, &cut),
            TQ_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "a second page\n");
  tq_free(data);
  tq_archive_close(a);
}

TEST_F(SzRarWithoutCodecs, ExtractionLeavesNothingItCouldNotDecode) {
  // One thread writes as it decodes; more hand the data to the writer pool.
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const fs::path out = P("out" + std::to_string(threads));
    std::vector<Problem> problems;
    EXPECT_EQ(testsz::ExtractC(P("compressed.rar").string(), out.string(), {threads, nullptr, nullptr, &problems}),
              TQ_FINISHED_WITH_ERRORS);
    std::vector<std::string> failed;
    for (const Problem& p : problems) {
      EXPECT_EQ(p.detail, "unsupported method") << p.path;
      failed.push_back(p.path);
  }
  std::sort(failed.begin(), failed.end());
  // rar stores a page that small: the library copies it without any codec.
  EXPECT_EQ(failed, std::vector<std::string>{"text.txt"});
  EXPECT_FALSE(fs::exists(out / "text.txt"));
  EXPECT_EQ(testsupport::ReadBytes(out / "sub/page.txt").size(), 14u);
  EXPECT_EQ(fs::file_size(out / "empty"), 0u);
  for (const auto& e : fs::recursive_directory_iterator(out))
    EXPECT_TRUE(e.path().filename() == "empty" || e.path().filename() == "sub" ||
                e.path().filename() == "page.txt")
        << e.path();
  }
}

TEST_F(SzRarWithoutCodecs, AnEncryptedEntryAnswersTheMethodNotThePassword) {
  tq_open_options o{};
  o.password = "right";
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("data.rar").string().c_str(), &o, nullptr, &a), TQ_OK);
  tq_callbacks asks{};
  asks.password = AnswerRight;
  gAsked = 0;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, "text.txt"), 1 << 20, &asks, nullptr, &data, &size, &cut),
            TQ_UNSUPPORTED);
  tq_free(data);
  EXPECT_EQ(gAsked, 0) << "no answer could help";
  tq_archive_close(a);

  // A password nobody gave and nobody can judge: still the method, and no question.
  ASSERT_EQ(tq_archive_open(P("data.rar").string().c_str(), nullptr, nullptr, &a), TQ_OK);
  tq_archive_add_password(a, "right");
  data = nullptr;
  EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, "text.txt"), 1 << 20, &asks, nullptr, &data, &size, &cut),
            TQ_UNSUPPORTED);
  tq_free(data);
  tq_archive_close(a);
}

// Compressed entries first, which the library cannot decode, then a stored one that it copies
// itself: the compressed ones, sampled first, cannot judge a password, but the stored entry
// can, so reading it decides, and only a method that fails on the entry read is the answer.
TEST_F(SzRarWithoutCodecs, AStoredEntryReadsBesideEntriesThatCannotJudgeThePassword) {
  const std::string want = Out("unrar p -inul -pright " + testsupport::Quote(P("mixed.rar").string()) + " s.bin");
  ASSERT_EQ(want.size(), 50000u);
  struct Case {
    const char* entry;
    const char* given;  // at open; null: none
    bool provider;      // answers "right"
    tq_result result;
  };
  for (const Case& c : {Case{"s.bin", "right", false, TQ_OK}, Case{"s.bin", nullptr, true, TQ_OK},
                        Case{"s.bin", "wrong", false, TQ_BAD_PASSWORD},
                        Case{"c4.txt", "right", false, TQ_UNSUPPORTED}}) {
    SCOPED_TRACE(std::string(c.entry) + " " + (c.given ? c.given : "-") + (c.provider ? " asks" : ""));
    tq_open_options o{};
    o.password = c.given;
    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open(P("mixed.rar").string().c_str(), &o, nullptr, &a), TQ_OK);
    tq_callbacks asks{};
    if (c.provider) asks.password = AnswerRight;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool cut = false;
    EXPECT_EQ(tq_archive_read_item(a, IndexOf(a, c.entry), 1 << 20, &asks, nullptr, &data, &size, &cut),
              c.result);
    if (c.result == TQ_OK) EXPECT_TRUE(std::string(reinterpret_cast<char*>(data), size) == want) << size;
    tq_free(data);
    tq_archive_close(a);
  }
}

}  // namespace
