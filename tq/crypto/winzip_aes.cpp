#include "tq/crypto/winzip_aes.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/Crypto.h"

namespace tq {
namespace {

constexpr uint32_t kIterations = 1000;
constexpr size_t kBlock = 16;
constexpr size_t kBatchBlocks = 256;  // 4096 bytes of counters per call into AES

size_t key_length(int strength) {
  switch (strength) {
    case 1:
      return 16;
    case 2:
      return 24;
    case 3:
      return 32;
    default:
      return 0;
  }
}

// 8, 12 or 16 bytes: half the key.
size_t salt_length(int strength) { return key_length(strength) / 2; }

}  // namespace

WinZipAes::WinZipAes() = default;

WinZipAes::~WinZipAes() {
  plat::WipeMemory(counter_, sizeof(counter_));
  plat::WipeMemory(keystream_, sizeof(keystream_));
  left_ = 0;
}

bool WinZipAes::derive(const std::string& password, int strength, const uint8_t* salt,
                       uint8_t* verifier) {
  const size_t k = key_length(strength);
  if (k == 0) return false;
  uint8_t derived[2 * 32 + 2];
  const size_t n = 2 * k + 2;
  bool ok = platform::pbkdf2_sha1(password.data(), password.size(), salt, salt_length(strength),
                                  kIterations, derived, n);
  if (ok) {
    verifier[0] = derived[2 * k];
    verifier[1] = derived[2 * k + 1];
    ok = encryptor_.set_key(derived, k);
  }
  if (ok) {
    mac_.init(derived + k, k);
    std::memset(counter_, 0, sizeof(counter_));
    counter_[0] = 1;
    plat::WipeMemory(keystream_, sizeof(keystream_));
    left_ = 0;
  }
  plat::WipeMemory(derived, sizeof(derived));
  return ok;
}

bool WinZipAes::init_decrypt(const std::string& password, int strength, const uint8_t* salt,
                             const uint8_t* verifier) {
  uint8_t got[kVerifierSize];
  if (!derive(password, strength, salt, got)) return false;
  return got[0] == verifier[0] && got[1] == verifier[1];
}

bool WinZipAes::init_encrypt(const std::string& password, int strength, uint8_t* salt,
                             uint8_t* verifier) {
  const size_t saltLength = strength == 1 ? 8 : strength == 2 ? 12 : 16;
  platform::random_bytes(salt, saltLength);
  return derive(password, strength, salt, verifier);
}

void WinZipAes::crypt(uint8_t* buf, size_t len) {
  while (left_ > 0 && len > 0) {
    *buf++ ^= keystream_[kBlock - left_];
    --left_;
    --len;
  }
  if (len >= kBlock) {
    uint8_t counters[kBatchBlocks * kBlock];
    uint8_t stream[kBatchBlocks * kBlock];
    size_t used = 0;
    while (len >= kBlock) {
      const size_t blocks = std::min(len / kBlock, kBatchBlocks);
      for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(counters + b * kBlock, counter_, kBlock);
        ctr_inc(counter_);
      }
      const size_t bytes = blocks * kBlock;
      encryptor_.encrypt_blocks(counters, stream, bytes);
      for (size_t i = 0; i < bytes; ++i) buf[i] ^= stream[i];
      used = std::max(used, bytes);
      buf += bytes;
      len -= bytes;
    }
    plat::WipeMemory(stream, used);
  }
  if (len > 0) {
    uint8_t block[kBlock];
    std::memcpy(block, counter_, kBlock);
    ctr_inc(counter_);
    encryptor_.encrypt_blocks(block, keystream_, kBlock);
    for (size_t i = 0; i < len; ++i) buf[i] ^= keystream_[i];
    left_ = kBlock - len;
  }
}

void WinZipAes::decrypt(uint8_t* buf, size_t len) {
  mac_.update(buf, len);
  crypt(buf, len);
}

void WinZipAes::encrypt(uint8_t* buf, size_t len) {
  crypt(buf, len);
  mac_.update(buf, len);
}

bool WinZipAes::finish_check(const uint8_t* code) {
  uint8_t full[20];
  mac_.finish(full);
  return std::memcmp(full, code, kCodeSize) == 0;
}

void WinZipAes::finish_mac(uint8_t* code) {
  uint8_t full[20];
  mac_.finish(full);
  std::memcpy(code, full, kCodeSize);
}

void ctr_inc(uint8_t* counter) {
  for (size_t i = 0; i < kBlock; ++i) {
    if (++counter[i] != 0) break;
  }
}

bool aes_password_ok(const std::string& password, int strength, const uint8_t* salt,
                     const uint8_t* verifier) {
  WinZipAes probe;
  return probe.init_decrypt(password, strength, salt, verifier);
}

}  // namespace tq
