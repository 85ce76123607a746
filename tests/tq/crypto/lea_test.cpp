// LEA against the standard's published vectors and the Crypto++ implementation.
#include "tq/crypto/lea.h"

#include <cryptopp/lea.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tq/crypto/winzip_aes.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;

namespace {

// Both pointers are raw: the block must offer 16 readable bytes, one LEA block, and Crypto++
// throws on a key that is not 16, 24 or 32 bytes long.
std::vector<uint8_t> OracleEncrypt(const std::vector<uint8_t>& key, const uint8_t* block) {
  CryptoPP::LEA::Encryption e(key.data(), key.size());
  std::vector<uint8_t> out(16);
  e.ProcessBlock(block, out.data());
  return out;
}

// Crypto++'s counter mode counts the IV up big-endian; ours starts from zero.
std::vector<uint8_t> OracleCtr(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
  const uint8_t iv[16] = {};
  CryptoPP::CTR_Mode<CryptoPP::LEA>::Encryption e(key.data(), key.size(), iv);
  std::vector<uint8_t> out(in.size());
  // Counter mode only XORs a keystream over the input, so nothing is padded and the output is as
  // long as the input.
  e.ProcessData(out.data(), in.data(), in.size());
  return out;
}

// The test vectors of the standard (KS X 3246, one per key length).
TEST(Lea, PublishedVectors) {
  struct Vector {
    const char *key, *plain, *cipher;
  } vectors[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
       "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
       "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key);
    const auto key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
    LeaKey k{};
    lea_set_key(&k, key.data(), static_cast<uint32_t>(key.size()));
    // Two extra key bytes cost one more round: 16 bytes give 8 + 16 = 24 rounds, 24 give 28 and 32
    // give 32.
    EXPECT_EQ(k.rounds, key.size() / 2 + 16);
    uint8_t out[16], back[16];
    lea_encrypt(out, plain.data(), &k);
    EXPECT_EQ(ToHex(out, 16), ToHex(cipher.data(), 16));
    // Decryption reuses the same key schedule and writes to a separate buffer, because the
    // ciphertext is needed once more below.
    lea_decrypt(back, out, &k);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain.data(), 16));
    // Crypto++ is held to the published vector too, which justifies using it as the reference for
    // the pseudo-random keys in the next test.
    EXPECT_EQ(ToHex(out, 16), ToHex(OracleEncrypt(key, plain.data()).data(), 16));
  }
}

// Many keys and blocks of every length against Crypto++, and decryption inverts.
TEST(Lea, BlocksMatchCryptopp) {
  for (uint32_t length : {16u, 24u, 32u}) {
    for (uint32_t seed = 0; seed < 64; ++seed) {
      SCOPED_TRACE(std::to_string(length) + "/" + std::to_string(seed));
      // No key seed comes up twice across the lengths: seeds step by 3, while the lengths differ
      // by 8 or 16, neither a multiple of 3.
      const auto key = PseudoRandom(length, 1000 + seed * 3 + length);
      const auto block = PseudoRandom(16, 5000 + seed);
      LeaKey k{};
      lea_set_key(&k, key.data(), length);
      uint8_t out[16], back[16], once[16];
      lea_encrypt(out, block.data(), &k);
      ASSERT_EQ(ToHex(out, 16), ToHex(OracleEncrypt(key, block.data()).data(), 16));
      lea_decrypt(back, out, &k);
      ASSERT_EQ(0, std::memcmp(back, block.data(), 16));
      // The one-call form takes the raw key and builds its own schedule, so it has to agree with
      // the two-step result above.
      ASSERT_TRUE(tq::lea_encrypt_block(key.data(), length, block.data(), once));
      ASSERT_EQ(0, std::memcmp(once, out, 16));
    }
  }
}

TEST(Lea, SetKeyIgnoresBadArguments) {
  const auto key = PseudoRandom(32, 1);
  LeaKey k;
  // A known fill makes any write by a refused call visible in the comparison below.
  std::memset(&k, 0x5C, sizeof(k));
  LeaKey before = k;
  // Each call breaks one rule: a length that is not 16, 24 or 32, no key, no schedule. The last
  // has nothing to compare, so it passes by returning at all.
  lea_set_key(&k, key.data(), 20);
  lea_set_key(&k, nullptr, 16);
  lea_set_key(nullptr, key.data(), 16);
  EXPECT_EQ(0, std::memcmp(&k, &before, sizeof(k)));

  uint8_t out[16];
  std::memset(out, 0x77, 16);
  // The 32 key bytes double as the input block, so only the length 20 can be the cause of the
  // refusal, and the output must keep its fill.
  EXPECT_FALSE(tq::lea_encrypt_block(key.data(), 20, key.data(), out));
  for (uint8_t b : out) EXPECT_EQ(b, 0x77);
}

// Counter mode equals Crypto++'s CTR with a zero IV, however the data is cut.
TEST(Lea, CounterModeMatchesCryptopp) {
  // 100000 exceeds the 4133 bytes of data. The last pattern mixes in empty calls, and its 5 and 11
  // together end exactly on a block boundary.
  const std::vector<size_t> patterns[] = {
      {100000}, {1}, {15}, {16}, {17}, {1000}, {0, 5, 0, 11, 16, 17}};
  for (size_t length : {16u, 24u, 32u}) {
    const auto key = PseudoRandom(length, 77 + length);
    // 4133 bytes are 258 whole blocks and 5 bytes more, so the counter passes 255 and carries into
    // its second byte, and the stream ends inside a block.
    const auto plain = PseudoRandom(4133, 78);
    const auto expected = OracleCtr(key, plain);
    for (const auto& pattern : patterns) {
      SCOPED_TRACE(std::to_string(length) + " " + ::testing::PrintToString(pattern));
      tq::LeaCtr ctr;
      ASSERT_TRUE(ctr.init(key.data(), length));
      auto data = plain;
      ForEachPiece(data, pattern, [&](uint8_t* p, size_t n) { ctr.crypt(p, n); });
      EXPECT_EQ(data, expected);
      // A second init restarts the stream, and the same call decrypts.
      ASSERT_TRUE(ctr.init(key.data(), length));
      // This pass is a single call whatever the pattern was, so pieces of one size must be
      // readable with another.
      ctr.crypt(data.data(), data.size());
      EXPECT_EQ(data, plain);
    }
  }
}

TEST(Lea, CounterModeWithoutKeyDoesNothing) {
  const auto key = PseudoRandom(20, 3);
  tq::LeaCtr ctr;
  auto data = PseudoRandom(40, 4);
  const auto before = data;
  ctr.crypt(data.data(), data.size());  // never initialised
  EXPECT_EQ(data, before);
  // A refused key length must leave the object unkeyed, so the next call still changes nothing.
  EXPECT_FALSE(ctr.init(key.data(), 20));
  ctr.crypt(data.data(), data.size());
  EXPECT_EQ(data, before);
  // The length is valid here, which leaves the null key as the only reason to refuse.
  EXPECT_FALSE(ctr.init(nullptr, 16));
}

// Both 128-bit counters: the little-endian one of WinZip AES and the big-endian one of LEA.
TEST(Counters, IncrementCarriesAndWraps) {
  // Strings list the bytes in memory order. In the little-endian third case, ff ff 01 becomes 00
  // 00 02: two bytes wrap and the carry ends in the third. The big-endian cases carry from the
  // right end towards the left, and all ff wraps to zero in both.
  struct Case {
    const char *before, *after;
  } le[] = {{"00000000000000000000000000000000", "01000000000000000000000000000000"},
            {"ff000000000000000000000000000000", "00010000000000000000000000000000"},
            {"ffff0100000000000000000000000000", "00000200000000000000000000000000"},
            {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"}},
    be[] = {{"00000000000000000000000000000000", "00000000000000000000000000000001"},
            {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
            {"00000000000000000000000000ffffff", "00000000000000000000000001000000"},
            {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"}};
  for (const Case& c : le) {
    // The increment works in place on a decoded copy, so the table text stays usable for the
    // failure message.
    auto v = FromHex(c.before);
    tq::ctr_inc(v.data());
    EXPECT_EQ(ToHex(v.data(), 16), c.after) << "little-endian " << c.before;
  }
  for (const Case& c : be) {
    auto v = FromHex(c.before);
    tq::ctr_inc_be(v.data());
    EXPECT_EQ(ToHex(v.data(), 16), c.after) << "big-endian " << c.before;
  }
}

}  // namespace
