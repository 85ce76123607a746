// The traditional ZIP cipher against archives written and read by Info-ZIP and 7-Zip.
#include "tq/crypto/zip_crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;
using testsupport::Quote;
using testsupport::TempDir;

namespace {

constexpr size_t kHeader = 12;

// data/zipcloak.zip: `zip -X` of notes.txt (deflated), noise.bin (stored) and ab.txt, then
// encrypted in place by Info-ZIP's zipcloak, which knows each CRC and so clears bit 3.
const char* kCloakPassword = "Cl0ak pass";

std::vector<uint8_t> CloakFixture() {
  return testsupport::ReadBytes(testsupport::SourceDir() / "tests/tq/crypto/data/zipcloak.zip");
}

// The check byte a reader compares with decrypted header byte 11.
uint8_t CheckByte(const LocalEntry& e) {
  return (e.flags & 8) ? uint8_t(e.dos_time >> 8) : uint8_t(e.crc >> 24);
}

std::vector<uint8_t> Unpack(const LocalEntry& e, std::vector<uint8_t> plain) {
  return e.method == 8 ? Inflate(plain, e.size) : plain;
}

struct Source {
  const char* label;
  bool bit3;  // what the tool writes, so that both check-byte rules are covered
  // Builds the archive in dir from the files it wrote there; empty for the fixture.
  const char* command;
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.label; }

class RealArchives : public ::testing::TestWithParam<Source> {};

TEST_P(RealArchives, DecryptWithTheFormatsCheckByte) {
  const Source& src = GetParam();
  TempDir dir;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> originals;
  std::vector<uint8_t> zip;
  std::string password = kCloakPassword;
  if (!src.command) {
    zip = CloakFixture();
  } else {
    password = "pa55 w0rd";
    std::string text;
    for (int i = 0; i < 400; ++i) text += "row " + std::to_string(i) + " of the table\n";
    originals = {
        {"text.txt", Bytes(text)}, {"noise.bin", PseudoRandom(5000, 3)}, {"one.txt", Bytes("1")}};
    for (auto& [name, bytes] : originals) testsupport::WriteBytes(dir / name, bytes);
    auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && " + src.command +
                              Quote(password) + " arch.zip text.txt noise.bin one.txt");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    zip = testsupport::ReadBytes(dir / "arch.zip");
  }
  const auto entries = ReadLocalEntries(zip);
  ASSERT_EQ(entries.size(), 3u);
  bool sawDeflate = false;
  for (const LocalEntry& e : entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(e.flags & 1);
    ASSERT_EQ(bool(e.flags & 8), src.bit3);
    ASSERT_GE(e.data.size(), kHeader);
    sawDeflate |= e.method == 8;
    const uint8_t check = CheckByte(e);
    EXPECT_TRUE(tq::zipcrypto_password_ok(password, e.data.data(), check));

    tq::ZipCrypto c;
    c.init(password);
    std::vector<uint8_t> header(e.data.begin(), e.data.begin() + kHeader);
    ASSERT_TRUE(c.check_header(header.data(), check));
    std::vector<uint8_t> body(e.data.begin() + kHeader, e.data.end());
    // In uneven pieces, as a reader feeds it.
    for (size_t p = 0; p < body.size(); p += 7)
      c.decrypt(body.data() + p, std::min<size_t>(7, body.size() - p));
    const auto plain = Unpack(e, body);
    EXPECT_EQ(plain.size(), e.size);
    EXPECT_EQ(Crc32(plain), e.crc);
    for (auto& [name, bytes] : originals) {
      if (name == e.name) {
        EXPECT_EQ(plain, bytes);
      }
    }
  }
  EXPECT_TRUE(sawDeflate);
}

INSTANTIATE_TEST_SUITE_P(Tools, RealArchives,
                         ::testing::Values(Source{"InfoZipZip", true, "zip -q -X -P "},
                                           Source{"InfoZipCloak", false, nullptr},
                                           Source{"SevenZip", false,
                                                  "7z a -bd -bso0 -tzip -mem=ZipCrypto -p"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ZipCrypto, FailedHeaderCheckStillAdvancesTheKeys) {
  const auto entries = ReadLocalEntries(CloakFixture());
  ASSERT_EQ(entries.size(), 3u);
  const LocalEntry& e = entries[1];  // noise.bin, stored
  ASSERT_EQ(e.method, 0);
  const uint8_t check = CheckByte(e);

  tq::ZipCrypto good, bad;
  good.init(kCloakPassword);
  bad.init(kCloakPassword);
  std::vector<uint8_t> h1(e.data.begin(), e.data.begin() + kHeader), h2 = h1;
  ASSERT_TRUE(good.check_header(h1.data(), check));
  EXPECT_FALSE(bad.check_header(h2.data(), uint8_t(check ^ 0xFF)));
  EXPECT_EQ(h2, h1);  // decrypted in place all the same
  EXPECT_NE(h2, std::vector<uint8_t>(e.data.begin(), e.data.begin() + kHeader));
  EXPECT_EQ(bad.key0, good.key0);
  EXPECT_EQ(bad.key1, good.key1);
  EXPECT_EQ(bad.key2, good.key2);
  std::vector<uint8_t> body(e.data.begin() + kHeader, e.data.end());
  bad.decrypt(body.data(), body.size());
  EXPECT_EQ(Crc32(body), e.crc);
}

TEST(ZipCrypto, PasswordTestChangesNothing) {
  const auto entries = ReadLocalEntries(CloakFixture());
  ASSERT_FALSE(entries.empty());
  const LocalEntry& e = entries[0];
  const std::vector<uint8_t> before = e.data;
  const uint8_t check = CheckByte(e);
  struct Case {
    std::string password;
    uint8_t check;
    bool ok;
  } cases[] = {{kCloakPassword, check, true},
               {kCloakPassword, uint8_t(check ^ 0x01), false},
               {"cl0ak pass", check, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(tq::zipcrypto_password_ok(c.password, e.data.data(), c.check), c.ok);
    EXPECT_EQ(e.data, before);
  }
  // Twice in a row gives the same answer: no state is carried between calls.
  EXPECT_TRUE(tq::zipcrypto_password_ok(kCloakPassword, e.data.data(), check));
}

TEST(ZipCrypto, EmptyPasswordLeavesTheStartKeys) {
  tq::ZipCrypto c;
  c.init("");
  EXPECT_EQ(c.key0, 0x12345678u);
  EXPECT_EQ(c.key1, 0x23456789u);
  EXPECT_EQ(c.key2, 0x34567890u);
  // A NUL byte is a password byte like any other.
  tq::ZipCrypto nul;
  nul.init(std::string(1, '\0'));
  EXPECT_NE(nul.key0, c.key0);
}

// What the writer produces must open in Info-ZIP's unzip.
TEST(ZipCrypto, EncryptedEntriesOpenInUnzip) {
  const std::string passwords[] = {"secret", "\xed\x95\x9c\xea\xb8\x80 pass", std::string(90, 'k')};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    TempDir dir;
    const auto plain = PseudoRandom(3001, 11);
    ZipRecord r;
    r.name = "payload.bin";
    r.flags = 1;
    r.method = 0;
    r.crc = Crc32(plain);
    r.size = static_cast<uint32_t>(plain.size());
    tq::ZipCrypto c;
    c.init(password);
    uint8_t header[kHeader];
    c.make_header(header, uint8_t(r.crc >> 24));
    std::vector<uint8_t> body = plain;
    for (size_t p = 0; p < body.size(); p += 1000)
      c.encrypt(body.data() + p, std::min<size_t>(1000, body.size() - p));
    r.data.assign(header, header + kHeader);
    r.data.insert(r.data.end(), body.begin(), body.end());
    testsupport::WriteBytes(dir / "out.zip", OneEntryZip(r));
    auto res =
        testsupport::Run("unzip -qq -P " + Quote(password) + " -d " + Quote((dir / "x").string()) +
                         " " + Quote((dir / "out.zip").string()));
    ASSERT_EQ(res.exitCode, 0) << res.output;
    EXPECT_EQ(testsupport::ReadBytes(dir / "x" / "payload.bin"), plain);
    // And our own reader side takes it back.
    EXPECT_TRUE(tq::zipcrypto_password_ok(password, r.data.data(), uint8_t(r.crc >> 24)));
  }
}

}  // namespace
