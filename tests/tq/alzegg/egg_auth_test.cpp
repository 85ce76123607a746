// EGG entries under AES or LEA carry a 10-byte authentication code (HMAC-SHA1 over the
// ciphertext, keyed as WinZip AES keys it): one that does not fit the data is damaged data,
// also when every CRC agrees; ZipCrypto has no code and stays checked by its CRCs alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "archive_testutil.h"
#include "egg_writer_testutil.h"
#include "tests/support/TestSupport.h"
#include "tq/alzegg/egg_archive.h"
#include "tq/alzegg/openers.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/tq.h"

namespace {

using eggtest::Archive;
using eggtest::Build;
using eggtest::Bytes;
using eggtest::File;
using testsupport::TempDir;
using archtest::Extract;
using archtest::Handle;
using archtest::Report;
using archtest::Text;
using archtest::Tree;

File F(uint32_t id, const std::string& name, Bytes content, int crypt, bool wrong_code) {
  File f;
  f.id = id;
  f.name = name;
  f.content = std::move(content);
  f.crypt.method = crypt;
  f.crypt.password = "s3cret";
  f.crypt.wrong_code = wrong_code;
  return f;
}

TEST(EggAuthentication, ACodeThatDoesNotFitIsDamagedData) {
  // AES-128, AES-256, LEA-128 and LEA-256 in both numberings.
  for (int m : {1, 2, 5, 6, 16, 32}) {
    SCOPED_TRACE(m);
    TempDir dir;
    Archive a;
    a.files = {F(1, "bad.txt", Text(70000, 7), m, true), F(2, "good.txt", Text(3000, 8), m, false)};
    a.files[0].block = 30000;
    const bool streamed = m == 2 || m == 6;  // one AES and one LEA item above 4 MiB
    if (streamed) a.files.push_back(F(3, "big.bin", Text(5 << 20, 9), m, true));
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(tq_archive_open_memory(b.data(), b.size(), "t.egg", nullptr, nullptr, &h.a), TQ_OK);
    Report report;
    EXPECT_EQ(Extract(h.a, dir / "out", report.r, "s3cret"), TQ_FINISHED_WITH_ERRORS);
    std::vector<std::pair<int32_t, std::string>> want = {
        {TQ_PROBLEM_DAMAGED, "bad.txt: authentication code mismatch"}};
    if (streamed) want.push_back({TQ_PROBLEM_DAMAGED, "big.bin: authentication code mismatch"});
    EXPECT_EQ(report.entries(), want);
    EXPECT_EQ(Tree(dir / "out").at("good.txt"), std::string(a.files[1].content.begin(), a.files[1].content.end()));
    // Read into memory whole, the same code speaks; cut at a limit, it cannot.
    for (const auto& [index, limit, want_result] :
         {std::tuple<uint64_t, uint64_t, tq_result>{0, 1 << 20, TQ_FINISHED_WITH_ERRORS},
          {1, 1 << 20, TQ_OK},
          {0, 1000, TQ_OK}}) {
      uint8_t* data = nullptr;
      uint64_t size = 0;
      bool cut = false;
      EXPECT_EQ(tq_archive_read_item(h.a, index, limit, nullptr, nullptr, &data, &size, &cut),
                want_result)
          << index << " " << limit;
      tq_free(data);
    }
  }
}

TEST(EggAuthentication, ASolidStreamsCodeSpeaksForTheItemsItCovers) {
  // AES-256 and LEA-256 streams in three blocks: the code covers the whole stream.
  for (int m : {2, 6}) {
    for (bool wrong : {true, false}) {
      SCOPED_TRACE(std::to_string(m) + (wrong ? " wrong" : " fitting"));
      TempDir dir;
      Archive a;
      a.solid = true;
      a.solid_block = 20000;
      a.files = {F(1, "a.txt", Text(25000, 1), -1, false), F(2, "b.txt", Text(30000, 2), -1, false),
                 F(3, "c.txt", Text(4000, 3), -1, false)};
      a.crypt.method = m;
      a.crypt.password = "s3cret";
      a.crypt.wrong_code = wrong;
      Handle h;
      const Bytes b = Build(a);
      ASSERT_EQ(tq_archive_open_memory(b.data(), b.size(), "t.egg", nullptr, nullptr, &h.a), TQ_OK);
      Report report;
      EXPECT_EQ(Extract(h.a, dir / "out", report.r, "s3cret"), wrong ? TQ_FINISHED_WITH_ERRORS : TQ_OK);
      std::vector<std::pair<int32_t, std::string>> want;
      if (wrong)
        want = {{TQ_PROBLEM_DAMAGED, "a.txt: authentication code mismatch"},
                {TQ_PROBLEM_DAMAGED, "b.txt: authentication code mismatch"},
                {TQ_PROBLEM_DAMAGED, "c.txt: authentication code mismatch"}};
      EXPECT_EQ(report.entries(), want);
      if (!wrong) {
        EXPECT_EQ(Tree(dir / "out").at("c.txt"), std::string(a.files[2].content.begin(), a.files[2].content.end()));
      }
      // Read into memory: the last item, read whole, goes through the whole stream and the code
      // speaks; an item that ends earlier, or a cut read, stops before the stream's end.
      for (const auto& [index, limit, want_result] :
           {std::tuple<uint64_t, uint64_t, tq_result>{2, 1 << 20, wrong ? TQ_FINISHED_WITH_ERRORS : TQ_OK},
            {2, 1000, TQ_OK},
            {0, 1 << 20, TQ_OK}}) {
        uint8_t* data = nullptr;
        uint64_t size = 0;
        bool cut = false;
        EXPECT_EQ(tq_archive_read_item(h.a, index, limit, nullptr, nullptr, &data, &size, &cut), want_result)
            << index << " " << limit;
        tq_free(data);
      }
    }
  }
}

TEST(EggAuthentication, ACancelWhileTheCodeIsStillToComeKeepsTheItemsOfJudgedBlocks) {
  // 20000-byte blocks: a ends in block 0, b in block 2, c in block 3, where the cancel comes.
  Archive a;
  a.solid = true;
  a.solid_block = 20000;
  a.files = {F(1, "a.txt", Text(15000, 1), -1, false), F(2, "b.txt", Text(30000, 2), -1, false),
             F(3, "c.txt", Text(20000, 3), -1, false)};
  a.crypt.method = 2;
  a.crypt.password = "s3cret";
  const Bytes b = Build(a);
  tq::OpenParams params;
  params.memory = b.data();
  params.memory_size = b.size();
  params.password = "s3cret";
  std::unique_ptr<tq::Archive> opened;
  ASSERT_EQ(tq::open_egg(params, opened), TQ_OK);
  auto* egg = static_cast<tq::EggArchive*>(opened.get());
  ASSERT_EQ(egg->solid_blocks.size(), 4u);
  // Older files under the same names: a replacement is written aside and put in place when
  // the item is finished, so an item given up leaves the old file.
  TempDir dir;
  std::filesystem::create_directories(dir / "out");
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    eggtest::WriteFile((dir / "out" / name).string(), {'o', 'l', 'd'});
  tq::SinkConfig config;
  config.destination = (dir / "out").string();
  config.conflict = TQ_CONFLICT_REPLACE;
  tq::OpEnv env(nullptr, nullptr, nullptr);
  egg->on_solid_decode = [&](size_t block) {
    if (block == 3) env.progress->cancel.store(1);
  };
  {
    tq::ExtractSink sink(config, env);
    EXPECT_EQ(egg->extract({0, 1, 2}, sink, env), TQ_CANCELLED);
    sink.finish();
  }
  const std::map<std::string, std::string> want = {
      {"a.txt", std::string(a.files[0].content.begin(), a.files[0].content.end())},
      {"b.txt", std::string(a.files[1].content.begin(), a.files[1].content.end())},
      {"c.txt", "old"}};
  EXPECT_EQ(Tree(dir / "out"), want);
}

TEST(EggAuthentication, ZipCryptoHasNoCodeToCheck) {
  TempDir dir;
  Archive a;
  a.files = {F(1, "z.txt", Text(5000, 3), 0, true)};
  Handle h;
  const Bytes b = Build(a);
  ASSERT_EQ(tq_archive_open_memory(b.data(), b.size(), "t.egg", nullptr, nullptr, &h.a), TQ_OK);
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r, "s3cret"), TQ_OK);
  EXPECT_TRUE(report.entries().empty());
}

}  // namespace
