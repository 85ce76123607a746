// The cipher primitives against the openssl command line tool on the same inputs.
#include "platform/crypto/Crypto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using testsupport::Quote;

using testsupport::TempDir;

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Hex(const std::string& s) {
  return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Lower-case hex digits only, whatever the tool printed around them.
std::string DigitsOf(std::string out) {
  std::transform(out.begin(), out.end(), out.begin(), ::tolower);
  std::string hex;
  for (char c : out)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex += c;
  return hex;
}

// The last whitespace-separated word of the output.
std::string LastWord(const std::string& out) {
  size_t end = out.find_last_not_of(" \n\r\t");
  if (end == std::string::npos) return {};
  size_t start = out.find_last_of(" \t\n=", end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

struct Pbkdf2Case {
  std::string password;
  std::string salt;
  uint32_t rounds;
  size_t length;
};

TEST(Crypto, Pbkdf2HmacSha1MatchesOpenssl) {
  const Pbkdf2Case cases[] = {
      {"password", "salt", 1, 20},
      {"password", "salt", 4096, 20},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25},
      {"secret", "0123456789abcdef", 1000, 66},  // WinZip AES-256: two keys and a verifier
      {"\xed\x95\x9c\xea\xb8\x80", "\x01\x02\x03\x04\x05\x06\x07\x08", 1000, 34},
  };
  for (const Pbkdf2Case& c : cases) {
    std::vector<uint8_t> out(c.length);
    ASSERT_TRUE(plat::Pbkdf2HmacSha1(c.password.data(), c.password.size(),
                                     reinterpret_cast<const uint8_t*>(c.salt.data()),
                                     c.salt.size(), c.rounds, out.data(), out.size()));
    auto r = testsupport::Run("openssl kdf -keylen " + std::to_string(c.length) +
                 " -kdfopt digest:SHA1 -kdfopt hexpass:" + Hex(c.password) +
                 " -kdfopt hexsalt:" + Hex(c.salt) + " -kdfopt iter:" +
                 std::to_string(c.rounds) + " PBKDF2");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Hex(out.data(), out.size()), DigitsOf(r.output)) << c.password << " " << c.rounds;
  }
}

TEST(Crypto, Pbkdf2RefusesZeroRounds) {
  uint8_t out[20];
  EXPECT_FALSE(plat::Pbkdf2HmacSha1("pw", 2, reinterpret_cast<const uint8_t*>("s"), 1, 0, out, 20));
}

TEST(Crypto, AesEcbMatchesOpensslForEveryKeySize) {
  TempDir dir;
  std::vector<uint8_t> plain(64);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  testsupport::WriteBytes(dir / "plain.bin", plain);
  // One encryptor keyed again and again: each key must take effect on its own.
  plat::AesEcbEncryptor aes;
  for (size_t keyLength : {32u, 16u, 24u, 16u}) {
    std::vector<uint8_t> key(keyLength);
    for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(0xA0 + i + keyLength);
    ASSERT_TRUE(aes.SetKey(key.data(), key.size()));
    std::vector<uint8_t> out(plain.size());
    ASSERT_TRUE(aes.EncryptBlocks(plain.data(), out.data(), plain.size()));
    auto r = testsupport::Run("openssl enc -aes-" + std::to_string(keyLength * 8) + "-ecb -nopad -K " +
                 Hex(key.data(), key.size()) + " -in " + Quote((dir / "plain.bin").string()) +
                 " | od -An -tx1 -v");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Hex(out.data(), out.size()), DigitsOf(r.output)) << keyLength;
  }
}

TEST(Crypto, AesRefusesBadKeysAndPartialBlocks) {
  plat::AesEcbEncryptor aes;
  uint8_t key[32] = {1};
  uint8_t in[32] = {}, out[32];
  EXPECT_FALSE(aes.EncryptBlocks(in, out, 16)) << "no key yet";
  EXPECT_FALSE(aes.SetKey(key, 20));
  EXPECT_FALSE(aes.HasKey());
  ASSERT_TRUE(aes.SetKey(key, 16));
  EXPECT_FALSE(aes.EncryptBlocks(in, out, 17));
  // A refused key drops the earlier one rather than encrypting with a stale key.
  EXPECT_FALSE(aes.SetKey(key, 0));
  EXPECT_FALSE(aes.EncryptBlocks(in, out, 16));
}

TEST(Crypto, HmacSha1MatchesOpenssl) {
  struct Case {
    std::string key;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"key", {"The quick brown fox ", "jumps over the lazy dog"}},
      {std::string(100, '\x5c'), {"longer than a block: the key is hashed first"}},
      {"", {"empty key"}},
      {"k", {"", "", "pieces that are empty count for nothing"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    plat::HmacSha1 mac;
    ASSERT_TRUE(mac.Init(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()));
    std::string all;
    for (const std::string& p : c.pieces) {
      ASSERT_TRUE(mac.Update(p.data(), p.size()));
      all += p;
    }
    uint8_t digest[plat::HmacSha1::kDigestSize];
    ASSERT_TRUE(mac.Finish(digest));
    testsupport::WriteText(dir / "data", all);
    // The tool takes no empty key; HMAC pads keys with zeros to the 64-byte block, so a
    // block of zeros is the same key.
    std::string keyOpt = "hexkey:" + (c.key.empty() ? std::string(128, '0') : Hex(c.key));
    auto r = testsupport::Run("openssl dgst -sha1 -mac HMAC -macopt " + Quote(keyOpt) + " " +
                 Quote((dir / "data").string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Hex(digest, sizeof digest), LastWord(r.output)) << c.pieces.back();
  }
}

TEST(Crypto, HmacSha1StartsOverOnInit) {
  // A context re-initialised for the next item must not carry the previous data along.
  plat::HmacSha1 mac;
  uint8_t a[20], b[20];
  const uint8_t key[] = {1, 2, 3};
  ASSERT_TRUE(mac.Init(key, 3));
  ASSERT_TRUE(mac.Update("first", 5));
  ASSERT_TRUE(mac.Init(key, 3));
  ASSERT_TRUE(mac.Update("second", 6));
  ASSERT_TRUE(mac.Finish(a));
  plat::HmacSha1 fresh;
  ASSERT_TRUE(fresh.Init(key, 3));
  ASSERT_TRUE(fresh.Update("second", 6));
  ASSERT_TRUE(fresh.Finish(b));
  EXPECT_EQ(Hex(a, 20), Hex(b, 20));
  EXPECT_FALSE(mac.Update("x", 1)) << "finished: Init is needed again";
}

TEST(Crypto, RandomBytesFillAndWipeClears) {
  uint8_t a[32] = {}, b[32] = {};
  plat::RandomBytes(a, sizeof a);
  plat::RandomBytes(b, sizeof b);
  EXPECT_NE(Hex(a, 32), Hex(b, 32));
  plat::WipeMemory(a, sizeof a);
  EXPECT_EQ(Hex(a, 32), std::string(64, '0'));
}

TEST(Crypto, EqualInConstantTimeComparesEveryByte) {
  const uint8_t base[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    uint8_t other[5];
    size_t length;
    bool equal;
  };
  const Case cases[] = {
      {"same", {1, 2, 3, 4, 5}, 5, true},
      {"first byte", {9, 2, 3, 4, 5}, 5, false},
      {"last byte", {1, 2, 3, 4, 9}, 5, false},
      {"one bit", {1, 2, 3, 4, 4}, 5, false},
      {"difference past the length", {1, 2, 3, 4, 9}, 4, true},
      {"nothing to compare", {9, 9, 9, 9, 9}, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::EqualInConstantTime(base, c.other, c.length), c.equal) << c.name;
}

bool CipherLibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcrypto.so") != std::string::npos) return true;
  return false;
}

// The cipher library is mapped on the first cipher call only: wiping, comparing and random
// bytes, which every archive uses, leave it out. Checked in a fresh run of this test alone,
// since the other tests of this process load it.
TEST(Crypto, CipherLibraryIsLoadedOnFirstCipherUse) {
  if (!getenv("CRYPTO_TEST_FRESH_PROCESS")) {
    const auto r = testsupport::Run(
        "CRYPTO_TEST_FRESH_PROCESS=1 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=Crypto.CipherLibraryIsLoadedOnFirstCipherUse");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return;
  }
  ASSERT_FALSE(CipherLibraryMapped()) << "at start";
  uint8_t a[16] = {1}, b[16] = {1};
  plat::WipeMemory(a, sizeof a);
  plat::RandomBytes(b, sizeof b);
  (void)plat::EqualInConstantTime(a, b, sizeof a);
  { plat::HmacSha1 unused; }
  { plat::AesEcbEncryptor unused; }
  EXPECT_FALSE(CipherLibraryMapped()) << "after wipe, compare, random bytes and construction";
  uint8_t key[20];
  ASSERT_TRUE(plat::Pbkdf2HmacSha1("pw", 2, a, sizeof a, 1, key, sizeof key));
  EXPECT_TRUE(CipherLibraryMapped()) << "after a cipher call";
}

}  // namespace

namespace {

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Without the cipher library every cipher call fails (no crash, nothing keyed) and one log
// line names the library: to an archive the failure would otherwise look like a wrong
// password. Run alone in a fresh process, since the library is opened once per process.
TEST(Crypto, MissingCipherLibraryFailsEveryCallAndSaysWhyOnce) {
  static const char kMissing[] = "libpellora-no-such-cipher.so.3";
  if (!getenv("CRYPTO_TEST_MISSING_LIBRARY")) {
    const auto r = testsupport::Run(
        "CRYPTO_TEST_MISSING_LIBRARY=1 PELLORA_QL_LOG=1 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=Crypto.MissingCipherLibraryFailsEveryCallAndSaysWhyOnce 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(CountOf(r.output, std::string("cipher library ") + kMissing + " not loaded"), 1u) << r.output;
    return;
  }
  plat::SetCipherLibraryForTest(kMissing);
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8}, key[16] = {9};
  uint8_t out[20] = {};
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(plat::Pbkdf2HmacSha1("pw", 2, salt, sizeof salt, 1, out, sizeof out));
    plat::AesEcbEncryptor aes;
    EXPECT_FALSE(aes.SetKey(key, sizeof key));
    EXPECT_FALSE(aes.HasKey());
    uint8_t block[16] = {};
    EXPECT_FALSE(aes.EncryptBlocks(block, block, sizeof block));
    plat::HmacSha1 mac;
    EXPECT_FALSE(mac.Init(key, sizeof key));
    EXPECT_FALSE(mac.Update("x", 1));
    EXPECT_FALSE(mac.Finish(out));
  }
  EXPECT_FALSE(CipherLibraryMapped());
}

}  // namespace
