// The ZIP reader's password tests: byte forms, header tests, trial decodes and evidence.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/TestSupport.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/ops/op_env.h"
#include "tq/core/codepage.h"
#include "tq/zip/zip_archive.h"
#include "zip_builder_testutil.h"

namespace {

using namespace ziptest;
using testsupport::Quote;
using testsupport::TempDir;

// The result goes back to the caller because gtest's fatal ASSERT macros compile only in functions
// returning void; each test asserts TQ_OK itself.
tq_result OpenFile(tq::ZipArchive& zip, const std::string& path) {
  tq::OpenParams p;
  p.path = path;
  return zip.open(p);
}

// A missing path fails the test without stopping it, and the caller goes on with index 0. The
// index is also used on `zip.entries`, so both vectors must keep the same order.
size_t IndexOf(const tq::ZipArchive& zip, const std::string& path) {
  for (size_t i = 0; i < zip.items.size(); ++i)
    if (zip.items[i].path == path) return i;
  ADD_FAILURE() << "no item " << path;
  return 0;
}

TEST(ZipPasswordForms, AsciiIsOneFormOthersEachOnce) {
  tq::ZipArchive zip;
  EXPECT_EQ(zip.password_forms("secret 123"), std::vector<std::string>{"secret 123"});

  // Both strings spell the same two syllables: `nfc` as two composed code points in 6 bytes, `nfd`
  // as six conjoining jamo in 18 bytes.
  const std::string nfc = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
  const std::string nfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";
  std::string cp949;
  ASSERT_TRUE(tq::encode_codepage(nfc, 949, cp949));
  for (const std::string& typed : {nfc, nfd}) {
    const std::vector<std::string> forms = zip.password_forms(typed);
    ASSERT_FALSE(forms.empty());
    // The composed form leads even when the decomposed one was typed.
    EXPECT_EQ(forms.front(), nfc);
    EXPECT_NE(std::find(forms.begin(), forms.end(), cp949), forms.end());
    EXPECT_NE(std::find(forms.begin(), forms.end(), typed), forms.end());
    // adjacent_find sees only neighbouring equals, so duplicates are sought in a sorted copy.
    std::vector<std::string> sorted = forms;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (const std::string& f : forms) EXPECT_FALSE(f.empty());
  }
}

class ZipPasswordArchives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string d = Quote(dir->path().string());
    // The && chain stops at the first failing command, whose exit code the assertion below sees.
    // Base64 turns 4,800,000 random bytes into 6,400,000 characters of 6 bits each, so Deflate can
    // save only about a quarter and `big` stays large when packed.
    auto r = testsupport::Run(
        "cd " + d + " && printf ab > two && head -c 100 /dev/urandom > hundred && "
        "yes pellora | head -c 300000 > text && head -c 4800000 /dev/urandom | base64 -w0 > big && "
        "zip -q -P right -0 stored.zip two hundred && zip -q -P right -9 deflated.zip text && "
        "7z a -tzip -mm=Deflate -mem=AES256 -pright -mx=1 aes.zip big two hundred > /dev/null");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string At(const std::string& name) { return (dir->path() / name).string(); }
  static TempDir* dir;
};
TempDir* ZipPasswordArchives::dir = nullptr;

TEST_F(ZipPasswordArchives, TrialDecodes) {
  struct Case {
    const char* archive;
    const char* item;
    const char* password;
    // 1 means the data decodes under the password, 0 that it does not, -1 that the trial cannot
    // tell.
    int want;
  };
  const std::vector<Case> cases = {
      {"stored.zip", "two", "right", -1},  // two bytes never prove a password
      {"stored.zip", "hundred", "right", 1},
      {"stored.zip", "hundred", "wrong", 0},
      {"deflated.zip", "text", "right", 1},
      {"deflated.zip", "text", "wrong", 0},
      {"aes.zip", "big", "right", 1},  // AE-2 Deflate with CRC 0: its start inflates cleanly
      {"aes.zip", "big", "wrong", 0},
      {"aes.zip", "hundred", "right", 1},
      {"aes.zip", "two", "wrong", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.item + " " + c.password);
    tq::ZipArchive zip;
    ASSERT_EQ(OpenFile(zip, At(c.archive)), TQ_OK);
    const size_t i = IndexOf(zip, c.item);
    EXPECT_EQ(zip.password_decodes(i, c.password), c.want);
    // Only the right password has a certain answer here: the header test compares one byte for
    // ZipCrypto and two for AES, so a wrong password passes it now and then, about once in 256 for
    // ZipCrypto.
    if (std::string(c.password) == "right") {
      EXPECT_TRUE(zip.password_matches(i, c.password));
    }
  }
}

TEST_F(ZipPasswordArchives, AesEntriesAreAe2WithoutCrc) {
  tq::ZipArchive zip;
  ASSERT_EQ(OpenFile(zip, At("aes.zip")), TQ_OK);
  const tq::ZipEntry& e = zip.entries[IndexOf(zip, "big")];
  ASSERT_EQ(e.aes_version, 2);
  // The `big` rows of TrialDecodes rest on this size; a smaller file would no longer cover an
  // entry above the limit.
  EXPECT_GT(e.packed_size, tq::kZipSmallLimit);
  EXPECT_EQ(e.aes_method, tq::kZipDeflate);
  EXPECT_EQ(e.crc, 0u);
  EXPECT_FALSE(zip.items[IndexOf(zip, "big")].flags & tq::kItemCrcKnown);
  EXPECT_TRUE(zip.items[IndexOf(zip, "big")].flags & tq::kItemEncrypted);
}

TEST_F(ZipPasswordArchives, SevenZipTestOfAnEntry) {
  tq::ZipArchive zip;
  ASSERT_EQ(OpenFile(zip, At("stored.zip")), TQ_OK);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  // Starts as true so that the check below proves the call cleared it.
  bool cancelled = true;
  // Item 0 is `two`, the entry whose trial decode gives -1 even for the right password.
  EXPECT_EQ(zip.check_with_7zip(0, "right", env, cancelled), TQ_OK);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(zip.check_with_7zip(IndexOf(zip, "hundred"), "wrong", env, cancelled),
            TQ_NOT_ARCHIVE);
}

// Twenty entries encrypted with `password` whose headers check but whose stored CRCs are
// wrong: every header test passes, every trial decode fails.
Bytes DeceivingArchive(const std::string& password, size_t count) {
  Layout l;
  for (size_t i = 0; i < count; ++i) {
    Entry e;
    e.name = "e" + std::to_string(i);
    e.flags = 0x0009;  // encrypted, descriptor: the check byte is the time's high byte
    e.crc = 0x12345678;
    Bytes plain(200, static_cast<uint8_t>('a' + i));
    tq::ZipCrypto zc;
    // The keys change with each byte processed, so they are set afresh per entry, and the header
    // must be made before the data is encrypted.
    zc.init(password);
    uint8_t header[12];
    zc.make_header(header, static_cast<uint8_t>(e.dos_time >> 8));
    zc.encrypt(plain.data(), plain.size());
    // The stored data is 12 header bytes plus 200 encrypted ones, 212 in all, while `size` below
    // counts the plain 200.
    e.data.assign(header, header + 12);
    e.data.insert(e.data.end(), plain.begin(), plain.end());
    e.size = 200;
    l.entries.push_back(e);
  }
  return Build(l);
}

TEST(ZipPasswordEvidence, HeadersPassingWhileTrialsFailCannotTell) {
  const Bytes b = DeceivingArchive("close", 20);
  tq::ZipArchive zip;
  tq::OpenParams p;
  // `b` is declared before `zip` and so destroyed after it, which keeps these bytes valid for the
  // archive's whole life.
  p.memory = b.data();
  p.memory_size = b.size();
  ASSERT_EQ(zip.open(p), TQ_OK);
  for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(zip.password_matches(i, "close"));
  EXPECT_EQ(zip.password_decodes(0, "close"), 0);
  // Twenty one-byte checks passing by chance is a 1 in 256^20 event, yet the trial decode fails;
  // the two signs contradict each other, so the answer is neither yes nor no.
  EXPECT_EQ(zip.password_evidence("close"), -1);
}

TEST(ZipPasswordEvidence, TwentyRealEntries) {
  TempDir d;
  const std::string q = Quote(d.path().string());
  ASSERT_EQ(testsupport::Run("cd " + q +
                             " && for i in $(seq 1 20); do yes file$i | head -c 3000 > f$i; done"
                             " && zip -q -P right many.zip f*")
                .exitCode,
            0);
  tq::ZipArchive zip;
  ASSERT_EQ(OpenFile(zip, (d / "many.zip").string()), TQ_OK);
  EXPECT_EQ(zip.password_evidence("right"), 1);
  // Both 0 and -1 are accepted: zip puts random bytes into the encryption headers, so how many of
  // the twenty checks a wrong password passes can differ from run to run.
  EXPECT_NE(zip.password_evidence("wrong"), 1);
  // Too few entries to tell.
  TempDir e;
  const std::string qe = Quote(e.path().string());
  ASSERT_EQ(testsupport::Run("cd " + qe + " && echo one > a && zip -q -P right few.zip a").exitCode,
            0);
  tq::ZipArchive few;
  ASSERT_EQ(OpenFile(few, (e / "few.zip").string()), TQ_OK);
  EXPECT_EQ(few.password_evidence("wrong"), -1);
}

}  // namespace
