// New archives through the C interface: round trips through unzip and our own reader,
// passwords, outputs that exist already, and the questions a host asks before creating.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/tq.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_writer.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

tq_result Create(const fs::path& out, const std::vector<std::string>& inputs, const tq_create_options& o,
                 tq_report* report = nullptr) {
  std::vector<const char*> list;
  for (const std::string& s : inputs) list.push_back(s.c_str());
  return tq_create(out.c_str(), list.data(), list.size(), &o, nullptr, nullptr, report);
}

// Hangul in NFC and NFD, an empty folder, links, empty files and a bigger text.
void MakeTree(const fs::path& top) {
  fs::create_directories(top / "empty folder");
  fs::create_directories(top / "\xed\x95\x9c\xea\xb8\x80");                        // 한글 (NFC)
  fs::create_directories(top / "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab" "nfd");       // 한 in NFD
  testsupport::WriteText(top / "\xed\x95\x9c\xea\xb8\x80" / "note.txt", "hello");
  testsupport::WriteText(top / "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab" "nfd" / "x", "nfd name");
  testsupport::WriteBytes(top / "zero", nullptr, 0);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  testsupport::WriteText(top / "lines.txt", text);
  testsupport::WriteBytes(top / "noise.bin", tqtest::PseudoRandom(300000, 5));
  fs::create_symlink("lines.txt", top / "link");
  fs::create_symlink("../outside", top / "dangling");
}

TEST(Create, RoundTripsThroughUnzipAndOurReader) {
  TempDir dir;
  MakeTree(dir / "tree");
  tq_create_options o;
  tq_create_options_default(&o);
  o.mac_cleanup = 0;  // keep the NFD name as it is, so diff can compare byte for byte
  tq_report* report = tq_report_new();
  ASSERT_EQ(Create(dir / "out.zip", {(dir / "tree").string()}, o, report), TQ_OK);
  EXPECT_STREQ(tq_report_output(report), (dir / "out.zip").c_str());
  EXPECT_EQ(tq_report_files(report), 7u);
  EXPECT_EQ(tq_report_dirs(report), 4u);
  tq_report_free(report);

  auto unzip = testsupport::Run("mkdir " + Quote((dir / "u").string()) + " && cd " + Quote((dir / "u").string()) +
                                " && unzip -q ../out.zip && diff -r --no-dereference ../tree tree");
  EXPECT_EQ(unzip.exitCode, 0) << unzip.output;

  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open((dir / "out.zip").c_str(), nullptr, nullptr, &a), TQ_OK);
  tq_extract_options x;
  tq_extract_options_default(&x);
  fs::create_directory(dir / "ours");
  const std::string dest = (dir / "ours").string();
  x.destination = dest.c_str();
  x.allow_unsafe_links = 1;  // the dangling link points outside on purpose
  EXPECT_EQ(tq_archive_extract(a, &x, nullptr, 0, nullptr, nullptr, nullptr), TQ_OK);
  tq_archive_close(a);
  // The sink makes missing folders under their NFC names; all else comes back as it was.
  auto ours = testsupport::Run("diff -r --no-dereference -x '*nfd' " + Quote((dir / "tree").string()) +
                               " " + Quote((dir / "ours" / "tree").string()));
  EXPECT_EQ(ours.exitCode, 0) << ours.output;
  EXPECT_EQ(testsupport::ReadBytes(dir / "ours" / "tree" / "\xed\x95\x9c" "nfd" / "x").size(), 8u);
}

// A 5 GiB file (sparse, so it costs no disk) needs ZIP64 sizes and offsets: unzip lists it
// and reads the small file placed past 4 GiB, our reader checks the big one's CRC. (unzip's
// own test of 5 GiB takes most of a minute, so the CRC is ours alone.)
TEST(Create, AFileOverFourGiBRoundTripsInZip64) {
  TempDir dir;
  fs::create_directories(dir / "tree");
  const uint64_t size = 5ull << 30;
  {
    const int fd = open((dir / "tree" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    close(fd);
  }
  testsupport::WriteText(dir / "tree" / "small", "after the big one");
  tq_create_options o;
  tq_create_options_default(&o);
  o.level = 1;
  ASSERT_EQ(Create(dir / "big.zip", {(dir / "tree").string()}, o), TQ_OK);
  EXPECT_LT(fs::file_size(dir / "big.zip"), 64u << 20);

  auto listed = testsupport::Run("unzip -Z -l " + Quote((dir / "big.zip").string()));
  EXPECT_NE(listed.output.find(std::to_string(size)), std::string::npos) << listed.output;
  auto small = testsupport::Run("unzip -p " + Quote((dir / "big.zip").string()) + " tree/small");
  EXPECT_EQ(small.output, "after the big one");

  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open((dir / "big.zip").c_str(), nullptr, nullptr, &a), TQ_OK);
  bool found = false;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    ASSERT_TRUE(tq_archive_item(a, i, &info));
    if (std::string(info.path) == "tree/big") {
      found = true;
      EXPECT_EQ(info.size, size);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, nullptr), TQ_OK);
  tq_archive_close(a);
}

TEST(Create, Passwords) {
  TempDir dir;
  testsupport::WriteText(dir / "secret.txt", std::string(1000, 's'));
  tq_create_options o;
  tq_create_options_default(&o);
  o.password = "p\xc3\xa4ss";  // "päss"
  EXPECT_EQ(Create(dir / "refused.zip", {(dir / "secret.txt").string()}, o), TQ_ZIP_PASSWORD_NOT_ASCII);
  EXPECT_FALSE(fs::exists(dir / "refused.zip"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing written";

  o.password = "plain";
  ASSERT_EQ(Create(dir / "aes.zip", {(dir / "secret.txt").string()}, o), TQ_OK);
  tq::OpenParams p;
  p.path = (dir / "aes.zip").string();
  std::unique_ptr<tq::Archive> opened;
  ASSERT_EQ(tq::open_zip(p, opened), TQ_OK);
  auto& zip = static_cast<tq::ZipArchive&>(*opened);
  ASSERT_EQ(zip.entries.size(), 1u);
  EXPECT_EQ(zip.entries[0].method, tq::kZipAes);
  EXPECT_EQ(zip.entries[0].aes_strength, 3) << "kind 0 with a password is AES-256";
  auto t = testsupport::Run("7z t -pplain " + Quote((dir / "aes.zip").string()));
  EXPECT_EQ(t.exitCode, 0) << t.output;

  o.format = TQ_FORMAT_TAR_GZIP;
  EXPECT_EQ(Create(dir / "x.tar.gz", {(dir / "secret.txt").string()}, o), TQ_UNSUPPORTED);
}

TEST(Create, AnExistingOutputIsRefusedAndKept) {
  TempDir dir;
  testsupport::WriteText(dir / "in.txt", "new content");
  testsupport::WriteText(dir / "out.zip", "someone else's file");
  tq_create_options o;
  tq_create_options_default(&o);
  EXPECT_EQ(Create(dir / "out.zip", {(dir / "in.txt").string()}, o), TQ_OUTPUT_EXISTS);
  EXPECT_EQ(testsupport::ReadBytes(dir / "out.zip").size(), 19u) << "left as it was";
  o.existing = 1;
  EXPECT_EQ(Create(dir / "out.zip", {(dir / "in.txt").string()}, o), TQ_OK);
  auto t = testsupport::Run("unzip -tq " + Quote((dir / "out.zip").string()));
  EXPECT_EQ(t.exitCode, 0) << t.output;
}

TEST(Create, ArgumentsRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  tq_create_options o;
  tq_create_options_default(&o);
  const char* empty[] = {"", nullptr, ""};
  const std::string out = (dir / "out.zip").string();
  EXPECT_EQ(tq_create(out.c_str(), empty, 3, &o, nullptr, nullptr, nullptr), TQ_INVALID_ARGUMENT);
  EXPECT_EQ(tq_create(out.c_str(), empty, 0, &o, nullptr, nullptr, nullptr), TQ_INVALID_ARGUMENT);
  EXPECT_EQ(tq_create("", empty, 1, &o, nullptr, nullptr, nullptr), TQ_INVALID_ARGUMENT);
  EXPECT_EQ(tq_create(out.c_str(), empty, 1, nullptr, nullptr, nullptr, nullptr), TQ_INVALID_ARGUMENT);
  const char* missing[] = {"/nonexistent/input"};
  EXPECT_EQ(tq_create(out.c_str(), missing, 1, &o, nullptr, nullptr, nullptr), TQ_CANNOT_OPEN);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  tq_create_options_default(nullptr);  // ignored
}

TEST(Create, ExistingOutputsAndPasswordQuestions) {
  TempDir dir;
  testsupport::WriteText(dir / "a.zip", "x");
  testsupport::WriteText(dir / "b.zip.001", "x");
  testsupport::WriteText(dir / "b.zip.002", "x");
  char first[1] = {'?'};
  EXPECT_EQ(tq_existing_outputs((dir / "a.zip").c_str(), false, first, sizeof first), 1u);
  EXPECT_EQ(first[0], 0) << "a 1-byte buffer holds the empty string";
  char buffer[4096];
  EXPECT_EQ(tq_existing_outputs((dir / "b.zip").c_str(), true, buffer, sizeof buffer), 2u);
  EXPECT_STREQ(buffer, (dir / "b.zip.001").c_str());
  EXPECT_EQ(tq_existing_outputs((dir / "c.zip").c_str(), false, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(tq_existing_outputs(nullptr, false, nullptr, 0), 0u);

  struct Case {
    const char* password;
    bool usable;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"abc ~\x7f", true}, Case{"a\tb", false},
                        Case{"\xc3\xa9", false}, Case{"\x1f", false}})
    EXPECT_EQ(tq_zip_password_usable(c.password), c.usable) << (c.password ? c.password : "(null)");
}

// A compression worker that runs out of memory on a file (the first, one in the middle)
// fails the whole archive with no memory: the process goes on, the writer does not wait for
// that file for ever, and neither a new archive nor a half-written replacement is left.
TEST(Create, WorkerOutOfMemoryLeavesNoArchive) {
  struct Case {
    int file;
    bool replace;
  };
  const Case cases[] = {{0, false}, {4, false}, {7, false}, {4, true}};
  TempDir dir;
  fs::create_directories(dir / "in");
  // Each file larger than the ones before, so no spare buffer fits its output.
  for (int k = 0; k < 8; ++k) {
    std::string text;
    while (text.size() < 65536u * (k + 1) + 123) text += "line " + std::to_string(text.size()) + "\n";
    testsupport::WriteText(dir / "in" / ("f" + std::to_string(k)), text);
  }
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.file) + (c.replace ? ", replacing" : ", new"));
    const fs::path out = dir / "out.zip";
    fs::remove(out);
    if (c.replace) testsupport::WriteText(out, "old archive");
    const std::string target = (dir / "in" / ("f" + std::to_string(c.file))).string();
    std::atomic<bool> refused{false}, onCaller{false};
    tq::set_input_read_hook([&](const std::string& path) {
      if (std::this_thread::get_id() == caller) onCaller = true;
      if (path == target && !refused.exchange(true)) testsupport::RefuseNew(1);
    });
    tq_create_options o;
    tq_create_options_default(&o);
    o.threads = 4;
    o.existing = c.replace ? 1 : 0;
    alarm(60);  // a lost file would hang the test: end it instead
    const tq_result result = Create(out, {(dir / "in").string()}, o);
    alarm(0);
    tq::set_input_read_hook(nullptr);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(onCaller);
    EXPECT_EQ(result, TQ_NO_MEMORY);
    if (c.replace) {
      const std::vector<uint8_t> kept = testsupport::ReadBytes(out);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "old archive");
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    size_t names = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      (void)e;
      ++names;
    }
    EXPECT_EQ(names, c.replace ? 2u : 1u) << "only the inputs' folder and the old archive";
  }
  fs::remove(dir / "out.zip");
  tq_create_options o;
  tq_create_options_default(&o);
  ASSERT_EQ(Create(dir / "out.zip", {(dir / "in").string()}, o), TQ_OK);
  auto t = testsupport::Run("unzip -tq " + Quote((dir / "out.zip").string()));
  EXPECT_EQ(t.exitCode, 0) << t.output;
}

}  // namespace
