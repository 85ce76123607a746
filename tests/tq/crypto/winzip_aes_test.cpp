// WinZip AES against OpenSSL's command line (key derivation, AES blocks, HMAC) and against
// archives that 7-Zip writes and reads.
#include "tq/crypto/winzip_aes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;
using testsupport::Quote;
using testsupport::TempDir;

namespace {

// Strengths 1, 2 and 3 give AES keys of 16, 24 and 32 bytes, and the salts below are half of that:
// 8, 12 and 16.
size_t KeyLength(int strength) { return 8 * (strength + 1); }
size_t SaltLength(int strength) { return KeyLength(strength) / 2; }

// Hex lets a password with a space, such as the first one below, pass through the shell without
// quoting.
std::string HexArg(const std::string& s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// PBKDF2-HMAC-SHA1 with 1000 rounds by `openssl kdf`.
std::vector<uint8_t> OpensslPbkdf2(const std::string& password, const std::vector<uint8_t>& salt,
                                   size_t length) {
  // The tool prints the derived bytes as hex text, which FromHex turns back into bytes.
  auto r = testsupport::Run("openssl kdf -keylen " + std::to_string(length) +
                            " -kdfopt digest:SHA1 -kdfopt hexpass:" + HexArg(password) +
                            " -kdfopt hexsalt:" + ToHex(salt.data(), salt.size()) +
                            " -kdfopt iter:1000 PBKDF2");
  // A fatal ASSERT is not possible in a function that returns a value, so a failed run is only
  // recorded here and the caller checks the size of the result.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return FromHex(r.output);
}

// AES-ECB of whole blocks by `openssl enc`.
std::vector<uint8_t> OpensslAesEcb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                                   const TempDir& dir) {
  testsupport::WriteBytes(dir / "ecb.in", in);
  // Without padding the input must be whole 16-byte blocks, and the output then has the same
  // length. AES-192, for example, comes from a 24-byte key times 8.
  auto r =
      testsupport::Run("openssl enc -aes-" + std::to_string(key.size() * 8) + "-ecb -nopad -K " +
                       ToHex(key.data(), key.size()) + " -in " + Quote((dir / "ecb.in").string()) +
                       " -out " + Quote((dir / "ecb.out").string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return testsupport::ReadBytes(dir / "ecb.out");
}

std::vector<uint8_t> OpensslHmacSha1(const std::vector<uint8_t>& key,
                                     const std::vector<uint8_t>& in, const TempDir& dir) {
  testsupport::WriteBytes(dir / "mac.in", in);
  // The raw digest goes through od so that it arrives as hex text. The -v flag matters: without it
  // od replaces repeated lines with an asterisk.
  auto r = testsupport::Run(
      "openssl dgst -sha1 -mac HMAC -macopt hexkey:" + ToHex(key.data(), key.size()) + " -binary " +
      Quote((dir / "mac.in").string()) + " | od -An -v -tx1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return FromHex(r.output);
}

// The derived bytes split into AES key, HMAC key and verifier, each checked against OpenSSL:
// the verifier directly, the AES key through the keystream (AES-ECB of a little-endian
// counter from 1, over more than 256 blocks so the counter carries into its second byte),
// the HMAC key through the 10-byte code over the ciphertext.
TEST(WinZipAes, DerivedKeysMatchOpenssl) {
  const std::string passwords[] = {"correct horse", ""};
  for (int strength = 1; strength <= 3; ++strength) {
    for (const std::string& password : passwords) {
      SCOPED_TRACE("strength " + std::to_string(strength) + " password '" + password + "'");
      TempDir dir;
      const size_t k = KeyLength(strength);
      const auto salt = PseudoRandom(SaltLength(strength), 40 + strength);
      // The layout is AES key, HMAC key, verifier. For strength 1 that is 34 bytes: 0 to 15, 16 to
      // 31, then 32 and 33.
      const auto derived = OpensslPbkdf2(password, salt, 2 * k + 2);
      ASSERT_EQ(derived.size(), 2 * k + 2);

      tq::WinZipAes aes;
      uint8_t verifier[2] = {};
      ASSERT_TRUE(aes.derive(password, strength, salt.data(), verifier));
      EXPECT_EQ(verifier[0], derived[2 * k]);
      EXPECT_EQ(verifier[1], derived[2 * k + 1]);

      const size_t blocks = 300;
      std::vector<uint8_t> counters(blocks * 16, 0);
      for (size_t b = 0; b < blocks; ++b) {
        // Block 0 holds counter 1. Block 255 holds 256, stored as 00 01, and block 299 holds 300,
        // stored as 2c 01; two bytes are enough for this range.
        counters[b * 16] = uint8_t((b + 1) & 0xFF);
        counters[b * 16 + 1] = uint8_t((b + 1) >> 8);
      }
      const std::vector<uint8_t> aesKey(derived.begin(), derived.begin() + k);
      const auto keystream = OpensslAesEcb(aesKey, counters, dir);

      // Encrypting zeros yields the keystream itself, so it can be compared with the ECB output
      // directly. Of the last block only 11 bytes are used.
      std::vector<uint8_t> data(blocks * 16 - 5, 0);  // ends inside a block
      aes.encrypt(data.data(), data.size());
      EXPECT_EQ(data, std::vector<uint8_t>(keystream.begin(), keystream.begin() + data.size()));

      uint8_t code[10];
      aes.finish_mac(code);
      const std::vector<uint8_t> macKey(derived.begin() + k, derived.begin() + 2 * k);
      // The buffer was encrypted in place, so it now holds the ciphertext, which is what the code
      // covers.
      const auto mac = OpensslHmacSha1(macKey, data, dir);
      // SHA-1 gives 20 bytes; the size is checked first because the next line reads the first 10.
      ASSERT_EQ(mac.size(), 20u);
      EXPECT_EQ(std::vector<uint8_t>(code, code + 10),
                std::vector<uint8_t>(mac.begin(), mac.begin() + 10));
    }
  }
}

// Cutting the data into calls of any size gives the same stream as one call.
TEST(WinZipAes, OutputDoesNotDependOnPieceSizes) {
  // Strength 3 takes a 16-byte salt. The single-call run below supplies the stream and code that
  // each pattern has to reproduce.
  const auto salt = PseudoRandom(16, 5);
  const auto plain = PseudoRandom(12345, 6);
  std::vector<uint8_t> whole = plain;
  uint8_t wholeCode[10];
  {
    tq::WinZipAes aes;
    uint8_t v[2];
    ASSERT_TRUE(aes.derive("pieces", 3, salt.data(), v));
    aes.encrypt(whole.data(), whole.size());
    aes.finish_mac(wholeCode);
  }
  // The sizes sit just below, at and just above one block, and two patterns mix sizes, one of them
  // with empty calls that must not move the stream.
  const std::vector<size_t> patterns[] = {
      {1}, {15}, {16}, {17}, {5000}, {0, 3, 0, 16, 1}, {1, 15, 16, 17, 5000}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(::testing::PrintToString(pattern));
    tq::WinZipAes enc, dec;
    uint8_t v[2];
    ASSERT_TRUE(enc.derive("pieces", 3, salt.data(), v));
    // The verifier passed in is the one derive has just written, so the writer has to be keyed
    // before the reader.
    ASSERT_TRUE(dec.init_decrypt("pieces", 3, salt.data(), v));
    std::vector<uint8_t> data = plain;
    ForEachPiece(data, pattern, [&](uint8_t* p, size_t n) { enc.encrypt(p, n); });
    EXPECT_EQ(data, whole);
    uint8_t code[10];
    enc.finish_mac(code);
    EXPECT_EQ(0, std::memcmp(code, wholeCode, 10));
    ForEachPiece(data, pattern, [&](uint8_t* p, size_t n) { dec.decrypt(p, n); });
    EXPECT_EQ(data, plain);
    // The reader is checked against the code of the single-call run, so the MAC it gathers during
    // decryption must not depend on the pieces either.
    EXPECT_TRUE(dec.finish_check(wholeCode));
  }
}

// The code is the first 10 bytes of the HMAC; the other 10 play no part.
TEST(WinZipAes, AuthenticationCodeIsTenBytes) {
  const auto salt = PseudoRandom(8, 9);
  auto data = PseudoRandom(100, 10);
  // Twice the size of the real code, so that the cases can also change bytes behind it; finish_mac
  // fills the first 10 and the fill below the rest.
  uint8_t code[20];
  {
    tq::WinZipAes aes;
    uint8_t v[2];
    ASSERT_TRUE(aes.derive("mac", 1, salt.data(), v));
    aes.encrypt(data.data(), data.size());
    aes.finish_mac(code);
  }
  std::memset(code + 10, 0xA5, 10);
  struct Case {
    int flip;  // byte to change, -1 none
    bool ok;
  } cases[] = {{-1, true}, {0, false}, {9, false}, {10, true}, {19, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flip);
    uint8_t probe[20];
    std::memcpy(probe, code, 20);
    if (c.flip >= 0) probe[c.flip] ^= 0x40;
    // Every case keys a new object and decrypts the ciphertext again, so no result depends on an
    // earlier check.
    tq::WinZipAes aes;
    uint8_t v[2];
    ASSERT_TRUE(aes.derive("mac", 1, salt.data(), v));
    // Decryption overwrites its buffer, and the ciphertext is needed again for the next case.
    auto copy = data;
    aes.decrypt(copy.data(), copy.size());
    EXPECT_EQ(aes.finish_check(probe), c.ok);
  }
}

TEST(WinZipAes, StrengthOutsideOneToThreeIsRefused) {
  // 16 bytes are enough for the largest strength, so a refusal cannot come from a short salt.
  uint8_t salt[16] = {1, 2, 3};
  uint8_t verifier[2] = {0x11, 0x22};
  // 0 and 4 are the nearest values outside the range, and -1 covers negative input. Every entry
  // point that takes a strength has to refuse on its own.
  for (int strength : {0, 4, -1}) {
    SCOPED_TRACE(strength);
    tq::WinZipAes aes;
    uint8_t v[2] = {0x11, 0x22};
    EXPECT_FALSE(aes.derive("pw", strength, salt, v));
    EXPECT_FALSE(aes.init_decrypt("pw", strength, salt, verifier));
    EXPECT_FALSE(aes.init_encrypt("pw", strength, salt, v));
    EXPECT_FALSE(tq::aes_password_ok("pw", strength, salt, verifier));
  }
}

// Entries 7-Zip encrypts with each AES strength, stored and deflated.
struct SevenZipCase {
  const char* method;  // -mem= value
  // Must match the method string, since it is compared with the strength byte in the archive:
  // AES128 is 1, AES192 is 2, AES256 is 3.
  int strength;
  const char* level;  // -mx
};

// GoogleTest finds this by argument lookup and prints it for a failing parameter; it has to stay
// in the same namespace as the type.
void PrintTo(const SevenZipCase& c, std::ostream* os) { *os << c.method << " -mx" << c.level; }

class SevenZipEntries : public ::testing::TestWithParam<SevenZipCase> {};

TEST_P(SevenZipEntries, DecryptAndAuthenticate) {
  const SevenZipCase& c = GetParam();
  TempDir dir;
  const std::string password = "s3ven zip";
  std::string text;
  // Numbered lines repeat enough to compress, while the noise entry hardly can and the third is
  // shorter than one AES block.
  for (int i = 0; i < 900; ++i) text += "entry line " + std::to_string(i * 7) + "\n";
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> originals = {
      {"text.txt", Bytes(text)}, {"noise.bin", PseudoRandom(4099, 21)}, {"tiny.txt", Bytes("xyz")}};
  for (auto& [name, bytes] : originals) testsupport::WriteBytes(dir / name, bytes);
  // Changing into the directory keeps paths out of the archive, so entry names equal the names in
  // the list above and can be looked up by them.
  auto r = testsupport::Run("cd " + Quote(dir.path().string()) +
                            " && 7z a -bd -bso0 -tzip -mem=" + c.method + " -mx=" + c.level +
                            " -p" + Quote(password) + " arch.zip text.txt noise.bin tiny.txt");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto entries = ReadLocalEntries(testsupport::ReadBytes(dir / "arch.zip"));
  ASSERT_EQ(entries.size(), originals.size());
  for (const LocalEntry& e : entries) {
    SCOPED_TRACE(e.name);
    const auto original = std::find_if(originals.begin(), originals.end(),
                                       [&](const auto& o) { return o.first == e.name; });
    ASSERT_NE(original, originals.end());
    // Method 99 only marks the entry as AES encrypted. The real compression method sits in the
    // extra field, after version, vendor and strength, as a little-endian 16-bit value.
    ASSERT_EQ(e.method, 99);
    const auto field = ExtraField(e, 0x9901);
    ASSERT_EQ(field.size(), 7u);
    ASSERT_EQ(field[4], c.strength);
    const uint16_t realMethod = uint16_t(field[5] | field[6] << 8);
    const size_t saltLen = SaltLength(c.strength);
    // Guards the pointer arithmetic below: salt, 2-byte verifier and 10-byte code must fit before
    // the rest is taken as body. For strength 1 that is at least 8 + 2 + 10 = 20 bytes.
    ASSERT_GE(e.data.size(), saltLen + 2 + 10);
    const uint8_t* salt = e.data.data();
    const uint8_t* verifier = salt + saltLen;
    std::vector<uint8_t> body(e.data.begin() + saltLen + 2, e.data.end() - 10);
    const uint8_t* code = e.data.data() + e.data.size() - 10;

    EXPECT_TRUE(tq::aes_password_ok(password, c.strength, salt, verifier));
    tq::WinZipAes aes;
    ASSERT_TRUE(aes.init_decrypt(password, c.strength, salt, verifier));
    // 1000 is not a multiple of 16: the first call stops 8 bytes into a block, and the next has to
    // continue with the rest of that block's keystream.
    for (size_t p = 0; p < body.size(); p += 1000)
      aes.decrypt(body.data() + p, std::min<size_t>(1000, body.size() - p));
    EXPECT_TRUE(aes.finish_check(code));
    // The code is checked over the encrypted bytes, before inflating. Any method but 8 is compared
    // as stored.
    const auto plain = realMethod == 8 ? Inflate(body, e.size) : body;
    EXPECT_EQ(plain, original->second);

    // A wrong password fails the verifier, or in the rare case it passes, the code.
    tq::WinZipAes wrong;
    // The verifier has only 16 bits, so about one wrong password in 65536 gets past it and must
    // then be stopped by the code.
    if (wrong.init_decrypt("s3ven Zip", c.strength, salt, verifier)) {
      std::vector<uint8_t> copy(e.data.begin() + saltLen + 2, e.data.end() - 10);
      wrong.decrypt(copy.data(), copy.size());
      EXPECT_FALSE(wrong.finish_check(code));
    }
  }
}

// Level 0 stores the files, which covers the path without inflating. The level is part of the test
// name because AES256 appears twice and names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Strengths, SevenZipEntries,
    ::testing::Values(SevenZipCase{"AES128", 1, "5"}, SevenZipCase{"AES192", 2, "5"},
                      SevenZipCase{"AES256", 3, "5"}, SevenZipCase{"AES256", 3, "0"}),
    [](const auto& info) { return std::string(info.param.method) + "_mx" + info.param.level; });

// What the writer produces (fresh salt, verifier, ciphertext, code) must pass 7-Zip's test.
TEST(WinZipAes, EncryptedEntriesPassSevenZip) {
  for (int strength = 1; strength <= 3; ++strength) {
    SCOPED_TRACE(strength);
    TempDir dir;
    const std::string password = "wr1ter";
    const auto plain = PseudoRandom(7000, 30 + strength);
    // Sized for strength 3. Lower strengths use only the first 8 or 12 bytes, so the comparison
    // and the record below take just SaltLength bytes.
    uint8_t salt[16];
    uint8_t verifier[2];
    tq::WinZipAes aes;
    ASSERT_TRUE(aes.init_encrypt(password, strength, salt, verifier));
    // A second salt differs: it is random, not derived.
    uint8_t salt2[16], verifier2[2];
    tq::WinZipAes other;
    ASSERT_TRUE(other.init_encrypt(password, strength, salt2, verifier2));
    EXPECT_NE(0, std::memcmp(salt, salt2, SaltLength(strength)));

    std::vector<uint8_t> body = plain;
    for (size_t p = 0; p < body.size(); p += 333)
      aes.encrypt(body.data() + p, std::min<size_t>(333, body.size() - p));
    uint8_t code[10];
    aes.finish_mac(code);

    ZipRecord r;
    r.name = "w.bin";
    // Bit 0 of the flags says that the entry is encrypted.
    r.flags = 1;
    r.method = 99;
    r.crc = Crc32(plain);  // AE-1 keeps the CRC
    r.size = static_cast<uint32_t>(plain.size());
    // Little-endian throughout: id 0x9901, 7 bytes of data, version 1 for AE-1, the vendor
    // letters, the strength, and real method 0 because the body is not compressed.
    r.extra = {0x01, 0x99, 7, 0, 1, 0, 'A', 'E', uint8_t(strength), 0, 0};
    // The stored data must run salt, verifier, ciphertext, code, the same order the reading test
    // takes apart.
    r.data.assign(salt, salt + SaltLength(strength));
    r.data.insert(r.data.end(), verifier, verifier + 2);
    r.data.insert(r.data.end(), body.begin(), body.end());
    r.data.insert(r.data.end(), code, code + 10);
    testsupport::WriteBytes(dir / "w.zip", OneEntryZip(r));
    auto res =
        testsupport::Run("7z x -bd -bso0 -p" + Quote(password) + " -o" +
                         Quote((dir / "x").string()) + " " + Quote((dir / "w.zip").string()));
    ASSERT_EQ(res.exitCode, 0) << res.output;
    EXPECT_EQ(testsupport::ReadBytes(dir / "x" / "w.bin"), plain);

    // 7-Zip does check the code: one changed byte of it is refused.
    r.data[r.data.size() - 3] ^= 1;
    testsupport::WriteBytes(dir / "bad.zip", OneEntryZip(r));
    res = testsupport::Run("7z t -bd -bso0 -bse0 -p" + Quote(password) + " " +
                           Quote((dir / "bad.zip").string()));
    EXPECT_NE(res.exitCode, 0);
  }
}

// A refusing crypto library, one step at a time: reading never authenticates and writing
// never hands out plaintext or a code, whatever the stored code is (also all zeros, the
// value a failed HMAC used to give).
using tq::platform::CryptoStep;

// The fault is set through a free function, not on one cipher object, so it must be cleared on
// every way out. The destructor does that even when a fatal assertion leaves the test early.
struct FailingStep {
  explicit FailingStep(CryptoStep step) { tq::platform::fail_crypto_step_for_testing(step); }
  ~FailingStep() { tq::platform::fail_crypto_step_for_testing(CryptoStep::None); }
};

struct FaultCase {
  const char* label;
  CryptoStep step;
  // True for the steps that keying itself goes through; init then reports the failure, while for
  // the others it succeeds and the fault shows up later.
  bool derive_fails;  // the step is taken while keying
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class CipherFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  const std::vector<uint8_t> salt = PseudoRandom(16, 50);
  const std::vector<uint8_t> plain = PseudoRandom(5000, 51);  // batches and a tail block
};

TEST_P(CipherFault, ReadingNeverAuthenticates) {
  const FaultCase& c = GetParam();
  std::vector<uint8_t> cipher = plain;
  uint8_t code[10];
  uint8_t verifier[2];
  {
    tq::WinZipAes enc;
    ASSERT_TRUE(enc.derive("pw", 3, salt.data(), verifier));
    ASSERT_TRUE(enc.encrypt(cipher.data(), cipher.size()));
    ASSERT_TRUE(enc.finish_mac(code));
  }
  const uint8_t zeros[10] = {};
  for (const uint8_t* stored : {static_cast<const uint8_t*>(code), zeros}) {
    SCOPED_TRACE(stored == zeros ? "all-zero code" : "the right code");
    // Declared inside the loop, so the fault is set again for each stored code and lifted at the
    // end of each round.
    FailingStep failing(c.step);
    tq::WinZipAes dec;
    EXPECT_EQ(dec.init_decrypt("pw", 3, salt.data(), verifier), !c.derive_fails);
    std::vector<uint8_t> data = cipher;
    // Decryption is called even when keying failed, since a caller may miss the first error. Only
    // a fault in the final HMAC step leaves it working, because that step is not reached until the
    // check.
    EXPECT_EQ(dec.decrypt(data.data(), data.size()), c.step == CryptoStep::HmacFinal);
    // With a final-step fault the buffer does hold the right plaintext, so the comparison would
    // fail there; the code check is what must refuse.
    if (c.step != CryptoStep::HmacFinal) {
      EXPECT_NE(data, plain);
    }
    EXPECT_FALSE(dec.finish_check(stored));
  }
}

TEST_P(CipherFault, WritingGivesNoPlaintextAndNoCode) {
  const FaultCase& c = GetParam();
  FailingStep failing(c.step);
  tq::WinZipAes enc;
  uint8_t salt_out[16], verifier[2];
  EXPECT_EQ(enc.init_encrypt("pw", 3, salt_out, verifier), !c.derive_fails);
  std::vector<uint8_t> data = plain;
  const bool encrypted = enc.encrypt(data.data(), data.size());
  if (!encrypted) {
    // A caller that ignores the result would otherwise put plaintext into the archive, so the
    // buffer has to come back as zeros of the same length.
    EXPECT_EQ(data, std::vector<uint8_t>(plain.size(), 0)) << "wiped, not plaintext";
  }
  EXPECT_EQ(encrypted, c.step == CryptoStep::HmacFinal);
  uint8_t code[10];
  // The fill proves that a failed finish_mac actively clears the code; zeros already in the buffer
  // would hide a missing write.
  std::memset(code, 0x5A, sizeof(code));
  EXPECT_FALSE(enc.finish_mac(code));
  EXPECT_EQ(std::vector<uint8_t>(code, code + 10), std::vector<uint8_t>(10, 0));
  // The failure must remain readable after finishing, whichever step caused it, including the last
  // one.
  EXPECT_TRUE(enc.failed());
}

// The flag has to follow the moment a step runs: the first three belong to keying, the other three
// to processing and finishing. Labels become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, CipherFault,
    ::testing::Values(FaultCase{"pbkdf2", CryptoStep::Pbkdf2, true},
                      FaultCase{"aes_key", CryptoStep::AesKey, true},
                      FaultCase{"hmac_init", CryptoStep::HmacInit, true},
                      FaultCase{"aes_block", CryptoStep::AesBlock, false},
                      FaultCase{"hmac_update", CryptoStep::HmacUpdate, false},
                      FaultCase{"hmac_final", CryptoStep::HmacFinal, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A step that fails in the middle of an entry spoils the rest of it, even once the
// library works again.
TEST(WinZipAes, AFailedBlockSpoilsTheRestOfTheEntry) {
  const auto salt = PseudoRandom(8, 52);
  std::vector<uint8_t> data = PseudoRandom(100, 53);
  tq::WinZipAes enc;
  uint8_t v[2];
  ASSERT_TRUE(enc.derive("pw", 1, salt.data(), v));
  // The 100 bytes are split into 0 to 39 before the fault, 40 to 69 during it and 70 to 99 after
  // it.
  ASSERT_TRUE(enc.encrypt(data.data(), 40));
  {
    FailingStep failing(CryptoStep::AesBlock);
    // Byte 40 lies 8 bytes into the third block, so this call needs keystream beyond that block
    // and runs into the failing step.
    EXPECT_FALSE(enc.encrypt(data.data() + 40, 30));
  }
  std::vector<uint8_t> rest(data.begin() + 70, data.end());
  // The fault is lifted by now, so this refusal can only come from the failure the object
  // remembers. Going on would produce an entry with a gap in its stream.
  EXPECT_FALSE(enc.encrypt(rest.data(), rest.size()));
  EXPECT_EQ(rest, std::vector<uint8_t>(rest.size(), 0));
  uint8_t code[10];
  EXPECT_FALSE(enc.finish_mac(code));
}

// Without any fault: a damaged entry whose stored code is all zeros is refused, and an
// object that was never keyed decrypts nothing and authenticates nothing.
TEST(WinZipAes, DamagedOrUnkeyedEntriesDoNotAuthenticate) {
  const auto salt = PseudoRandom(16, 54);
  std::vector<uint8_t> data = PseudoRandom(300, 55);
  uint8_t v[2];
  tq::WinZipAes dec;
  ASSERT_TRUE(dec.derive("pw", 3, salt.data(), v));
  // The change is made before decryption, so the MAC runs over the damaged bytes.
  data[7] ^= 1;
  // Decrypting still succeeds: counter mode cannot notice altered data, and only the final check
  // can.
  EXPECT_TRUE(dec.decrypt(data.data(), data.size()));
  const uint8_t zeros[10] = {};
  EXPECT_FALSE(dec.finish_check(zeros));

  tq::WinZipAes fresh;
  std::vector<uint8_t> buf = PseudoRandom(20, 56);
  EXPECT_FALSE(fresh.decrypt(buf.data(), buf.size()));
  EXPECT_FALSE(fresh.finish_check(zeros));
  uint8_t bad[2];
  // A refused strength must not turn the unkeyed object into a usable one, so the call after it is
  // expected to fail as well.
  EXPECT_FALSE(fresh.derive("pw", 0, salt.data(), bad));
  EXPECT_FALSE(fresh.crypt(buf.data(), buf.size()));
}

}  // namespace
